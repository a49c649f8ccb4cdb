// Spill buffers under arbitrary sequences of puts, pops, nexts, frees and re-creations, with
// sizes that spill many times, each buffer checked against a double-ended queue.  Every buffer
// is released at the end, after which no memory, handle or temporary file may be left.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "fuzz_support.h"
#include "platform/heap.h"
#include "spill/spill.h"

namespace {

using jqr::fuzz::require;

constexpr int kMaxBuffers = 4;
constexpr size_t kBlocksKept = 30000;
constexpr int16_t kSizes[] = {2, 3, 5, 8, 128, 512, 2048, 130};

struct Buffer {
  int16_t id = -1;
  int16_t size = 0;
  std::deque<uint8_t> model;
  size_t puts = 0;  // since the buffer was created
};

void create(jqr::ConversionState& s, Buffer& b) {
  b.id = jqr::spill_create(s, b.size);
  require(b.id >= 0, "a spill buffer can be created");
  b.model.clear();
  b.puts = 0;
}

void take(jqr::ConversionState& s, Buffer& b, bool newest) {
  int expected = -1;
  if (!b.model.empty()) {
    expected = newest ? b.model.back() : b.model.front();
    newest ? b.model.pop_back() : b.model.pop_front();
  }
  const int16_t got = newest ? jqr::spill_pop(s, b.id) : jqr::spill_next(s, b.id);
  require(got == expected,
          newest ? "spill_pop gives the newest byte" : "spill_next gives the oldest",
          "got " + std::to_string(got) + " expected " + std::to_string(expected));
}

void run_operation(jqr::ConversionState& s, Buffer& b, jqr::fuzz::InputCursor& in, uint8_t op,
                   uint32_t& counter) {
  const int amount = (op >> 4) == 0 ? in.word() % 6000 : (op >> 4);
  switch ((op >> 2) & 3) {
    case 0:
      // The block count is 16 bits wide: a buffer's file holds at most 32767 blocks, and a spill
      // beyond that is refused with a latched error rather than wrapping round.  A file grows
      // until it is read empty, so the puts of a buffer's whole life stay below that.
      for (int k = 0; k < amount && b.puts < kBlocksKept * (b.size / 2u); ++k, ++b.puts) {
        const auto byte = static_cast<uint8_t>(counter * 7 + (counter >> 8));
        ++counter;
        require(jqr::spill_put(s, byte, b.id) == 0, "spill_put succeeds on a sound disk");
        b.model.push_back(byte);
      }
      break;
    case 1:
      for (int k = 0; k < amount; ++k) take(s, b, false);
      break;
    case 2:
      for (int k = 0; k < amount; ++k) take(s, b, true);
      break;
    default:
      jqr::spill_free(s, b.id);
      create(s, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  jqr::fuzz::InputCursor in(data, size);
  jqr::ConversionState& s = jqr::fuzz::loaded_state();
  const std::string intermediate = jqr::fuzz::work_path("JQR99INT.TMP");
  std::snprintf(s.options.intermediate_path, sizeof s.options.intermediate_path, "%s",
                intermediate.c_str());
  const int count = 1 + in.byte() % kMaxBuffers;
  Buffer buffers[kMaxBuffers];
  for (int i = 0; i < count; ++i) {
    const uint8_t pick = in.byte();
    buffers[i].size = pick < 128 ? kSizes[pick % 8] : static_cast<int16_t>(2 + in.word() % 2200);
    create(s, buffers[i]);
  }
  uint32_t counter = 0;
  for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
    const uint8_t op = in.byte();
    run_operation(s, buffers[op % count], in, op, counter);
  }
  // Whatever is left comes out in put order.
  for (int i = 0; i < count; ++i) {
    while (!buffers[i].model.empty()) take(s, buffers[i], false);
    take(s, buffers[i], false);
  }
  require(s.abort_flag == 0, "no hard error on a sound disk");
  for (int i = 0; i < count; ++i) jqr::spill_free(s, buffers[i].id);
  require(s.spills.live == 0, "every spill buffer released");
  jqr::fuzz::require_no_leaks(s, "spill");
  return 0;
}
