// The one line the program prints for each result code of a conversion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/delivery.h"
#include "jqr18t.h"

namespace jqr::cli {

// Exit statuses of the program's own, beside the filter's result codes 0 to 14.
inline constexpr int kUsageError = 64;     // the command line is wrong
inline constexpr int kNotationError = 65;  // the readable notation does not parse

// A run that went to its end, after which the filter deletes its input (0, 12 or 13).
inline bool completed(int code) {
  return code == JQRT_OK || code == JQRT_CONVERTED_WARNINGS || code == JQRT_ABORTED;
}

// A run whose output is the converted document (0 or 12).
inline bool converted(int code) {
  return code == JQRT_OK || code == JQRT_CONVERTED_WARNINGS;
}

// What the message of a result names and knows.
struct ResultContext {
  std::string input;       // the intermediate file as the user named it
  std::string output;      // the Navy DIF file as the user named it
  std::string list;        // the exception list, when one was asked for
  bool cancelled = false;  // the user interrupted the run
  int error = 0;           // errno behind the failure, 0 when not known
  // For a malformed escape: the ESC's offset in the input, and the bytes around it in the
  // readable notation on one line (empty when they could not be read).
  std::optional<uint64_t> escape_offset;
  std::string escape_window;
  Delivery delivery = Delivery::replace;  // how the output was to reach its path
};

// One line without the program name or a line end; empty for result 0.
std::string describe_result(int16_t code, const ResultContext& context);

// `path` quoted for a message, as message_name() shows it; "-" reads as standard input or
// output.
std::string quoted_path(const std::string& path, bool is_output);

}  // namespace jqr::cli
