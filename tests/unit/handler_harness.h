// Runs one handler on real streams: the intermediate file standing right after the token's
// three characters, the row that the command table gives the code, and, when asked, a write
// that fails at a chosen byte of the handler's output or a read of the intermediate file that
// fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "input/reader.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"
#include "translate/command_table.h"
#include "translate/handlers.h"

namespace jqr::test {

// The bytes of a token after its three characters: each field and its US, then the RS.
inline std::string token_rest(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view field : fields) {
    out += field;
    out += US;
  }
  out += RS;
  return out;
}

inline std::string repeated_fields(int count, std::string_view field) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += field;
    out += US;
  }
  return out;
}

struct HandlerCall {
  Handler handler;
  uint16_t code;
  std::string input;  // from right after the token characters
  std::function<void(ConversionState&)> prepare = {};
  int fail_write_at = 0;        // > 0: the write that stores this byte of the output fails
  bool fail_next_read = false;  // the next read of the intermediate file fails
  int16_t buffer_size = 64;     // small, so that buffers switch within a test
};

struct HandlerOutcome {
  int16_t result = -1;
  Bytes output;  // the handler's own bytes (defined only when no write failed)
  Bytes rest;    // the input that the handler left unread
};

class HandlerTest : public ConversionTest {
 protected:
  HandlerOutcome run(const HandlerCall& call) {
    Streams streams(*state, box, call.input, call.buffer_size);
    EXPECT_TRUE(streams.ready());
    const CommandRow* row = find_command(call.code);
    EXPECT_NE(row, nullptr) << call.code;
    if (!streams.ready() || row == nullptr) return {};
    if (call.prepare) call.prepare(*state);
    const size_t filler = call.fail_write_at > 0 ? fill_before_failing_write(call) : 0;
    if (call.fail_next_read) platform::fault_arm(platform::FaultOp::read, 1);
    HandlerOutcome outcome;
    outcome.result =
        call.handler(*state, streams.output(), streams.input(), streams.work(), call.code, *row);
    platform::fault_clear();
    outcome.rest.data = rest_of_input();
    const std::string written = streams.finish();
    outcome.output.data = written.size() >= filler ? written.substr(filler) : std::string{};
    return outcome;
  }

  // Two buffers' worth less `fail_write_at` bytes: A is then full and pending, and the byte that
  // fills B writes A to the file, which fails.
  size_t fill_before_failing_write(const HandlerCall& call) {
    const size_t count = 2 * static_cast<size_t>(call.buffer_size) - call.fail_write_at;
    const std::string filler(count, '.');
    write_output_bytes(*state, reinterpret_cast<const uint8_t*>(filler.data()),
                       static_cast<int16_t>(count));
    platform::fault_arm(platform::FaultOp::write, 1);
    return count;
  }

  std::string rest_of_input() {
    std::string rest;
    for (int16_t byte = next_input_byte(*state); byte >= 0; byte = next_input_byte(*state)) {
      rest += static_cast<char>(byte);
    }
    return rest;
  }
};

}  // namespace jqr::test
