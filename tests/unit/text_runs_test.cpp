// The text-run scanner against the plain rule, byte by byte: every stopping byte at every place
// of runs that cross the scanner's word and vector steps, with limits cutting them anywhere.
#include "input/text_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace jqr {
namespace {

bool is_text(uint8_t byte, bool stop_at_hash) {
  return byte >= 0x20 && byte <= 0x7F && !(stop_at_hash && byte == '#');
}

int16_t model_length(const std::vector<uint8_t>& bytes, int16_t limit, bool stop_at_hash) {
  int16_t n = 0;
  while (n < limit && is_text(bytes[static_cast<size_t>(n)], stop_at_hash)) ++n;
  return n;
}

template <bool kStopAtHash>
void check_every_place(uint8_t stop) {
  constexpr int16_t kRun = 200;  // past three 64-byte steps and the words after them
  for (int16_t at = 0; at < kRun; ++at) {
    std::vector<uint8_t> bytes(kRun + 16, 'a');
    bytes[static_cast<size_t>(at)] = stop;
    // Text bytes at both ends of the range and a '#' ahead of the stop.
    if (at > 2) bytes[static_cast<size_t>(at - 1)] = 0x7F;
    if (at > 3) bytes[static_cast<size_t>(at - 2)] = 0x20;
    if (!kStopAtHash && at > 4) bytes[static_cast<size_t>(at - 3)] = '#';
    for (const int16_t limit :
         {kRun, static_cast<int16_t>(at + 1), at, static_cast<int16_t>(at / 2), int16_t{0}}) {
      ASSERT_EQ(text_run_length<kStopAtHash>(bytes.data(), limit),
                model_length(bytes, limit, kStopAtHash))
          << "stop " << int{stop} << " at " << at << ", limit " << limit;
    }
  }
}

TEST(TextRunsTest, EveryStoppingByteEndsTheRunWhereverItStands) {
  for (const uint8_t stop :
       {uint8_t{0x00}, uint8_t{0x1B}, uint8_t{0x1F}, uint8_t{0x80}, uint8_t{0xFF}}) {
    check_every_place<false>(stop);
    check_every_place<true>(stop);
  }
  check_every_place<true>('#');
}

TEST(TextRunsTest, RunWithoutAStopEndsAtTheLimit) {
  std::vector<uint8_t> bytes(8192 + 16, 'x');
  for (const int16_t limit : {int16_t{8192}, int16_t{8191}, int16_t{64}, int16_t{7}}) {
    EXPECT_EQ(text_run_length<false>(bytes.data(), limit), limit);
    EXPECT_EQ(text_run_length<true>(bytes.data(), limit), limit);
  }
}

}  // namespace
}  // namespace jqr
