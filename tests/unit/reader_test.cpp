// The input reader: refills, the end of the input and the cut-off past it, read failures, and
// the buffer sizes the stream set-up settles on.
#include "input/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/pushback.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "state/open_file.h"
#include "progress/progress.h"
#include "support/streams.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;

// Every byte value, so that nothing is interpreted on the way.
std::string every_byte(size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) out += static_cast<char>((i * 37 + 11) % 256);
  return out;
}

class ReaderTest : public test::ConversionTest {
 protected:
  void TearDown() override {
    ConversionTest::TearDown();
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
  }
  static std::string read_by_next(ConversionState& s) {
    std::string got;
    for (int16_t b = next_input_byte(s); b >= 0; b = next_input_byte(s)) {
      got += static_cast<char>(b);
    }
    return got;
  }
  // Reads in calls of `chunk`; returns the bytes and the result of every call.
  static std::string read_in_chunks(ConversionState& s, int16_t chunk, std::vector<int16_t>* n) {
    std::string got;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk));
    for (;;) {
      const int16_t r = read_input_bytes(s, buf.data(), chunk);
      n->push_back(r);
      if (r <= 0) return got;
      got.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(r));
    }
  }
};

// The last byte is delivered normally and its refill already knows the end: the count is 1.
TEST_F(ReaderTest, TheLastByteIsDeliveredAndTheEndIsKnownAtOnce) {
  for (size_t length : {size_t{8192}, size_t{8193}, size_t{16384}, size_t{1}, size_t{0}}) {
    SCOPED_TRACE(length);
    {
      auto s = test::fresh_state();
      const std::string input = every_byte(length);
      test::Streams streams(*s, box, input);
      ASSERT_TRUE(streams.ready());
      std::string got;
      while (got.size() < length) {
        const int16_t b = next_input_byte(*s);
        ASSERT_GE(b, 0) << "at " << got.size();
        got += static_cast<char>(b);
      }
      EXPECT_EQ(got, input);
      EXPECT_EQ(s->reader.end_count, length > 0 ? 1 : 0);
      EXPECT_EQ(next_input_byte(*s), -1);
      EXPECT_EQ(s->reader.end_count, length > 0 ? 3 : 2);
      EXPECT_EQ(s->warning_flag, 0);
    }
    expect_no_leaks();
  }
}

TEST_F(ReaderTest, ReadBytesStopsAfterTheLastByteThenGivesASpaceAndZero) {
  struct Case {
    size_t length;
    int16_t chunk;
    std::vector<int16_t> results;
  };
  const Case cases[] = {
      {2, 3, {2, 0}},
      {5, 5, {5, 0}},
      {0, 4, {0}},
      {8193, 4096, {4096, 4096, 1, 0}},
      {100, 7, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes in calls of " << c.chunk);
    {
      auto s = test::fresh_state();
      const std::string input = every_byte(c.length);
      test::Streams streams(*s, box, input, c.length > 200 ? 8192 : 64);
      ASSERT_TRUE(streams.ready());
      std::vector<int16_t> results;
      EXPECT_EQ(read_in_chunks(*s, c.chunk, &results), input);
      EXPECT_EQ(results, c.results);
      uint8_t first = 'x';
      EXPECT_EQ(read_input_bytes(*s, &first, 1), 0);
      EXPECT_EQ(first, ' ') << "the end stores a space";
      EXPECT_EQ(read_input_bytes(*s, &first, 0), 0);
    }
    expect_no_leaks();
  }
}

// After the last byte 24 calls are quiet; the 25th and every later one warn, and reading on
// with read_input_bytes is refused.  Both routines share the count.
TEST_F(ReaderTest, CallersThatKeepReadingPastTheEndAreCutOff) {
  enum class Via { next, read, alternating };
  for (Via via : {Via::next, Via::read, Via::alternating}) {
    SCOPED_TRACE(static_cast<int>(via));
    auto s = test::fresh_state();
    test::Streams streams(*s, box, "AB");
    ASSERT_TRUE(streams.ready());
    uint8_t two[2];
    ASSERT_EQ(read_input_bytes(*s, two, 2), 2);
    for (int call = 1; call <= 40; ++call) {
      const bool use_next = via == Via::next || (via == Via::alternating && call % 2 == 0);
      uint8_t byte = 0;
      const int16_t r = use_next ? next_input_byte(*s) : read_input_bytes(*s, &byte, 1);
      const bool cut_off = call >= 25;
      EXPECT_EQ(r, use_next || cut_off ? -1 : 0) << "call " << call;
      EXPECT_EQ(s->warning_flag, cut_off ? 1 : 0) << "call " << call;
      ASSERT_EQ(s->abort_flag, 0);
    }
    // The count stops growing instead of wrapping round to quiet values again.
    for (int call = 0; call < 40000; ++call) {
      uint8_t byte;
      ASSERT_EQ(read_input_bytes(*s, &byte, 1), -1) << "call " << 41 + call;
    }
  }
}

TEST_F(ReaderTest, PushedBackBytesComeFirstAndLeaveTheEndCountAlone) {
  test::Streams streams(*state, box, "A");
  ASSERT_TRUE(streams.ready());
  EXPECT_EQ(next_input_byte(*state), 'A');
  EXPECT_EQ(next_input_byte(*state), -1);
  const int16_t count = state->reader.end_count;
  push_back_byte(*state, 'Q');
  push_back_byte(*state, 'R');
  EXPECT_EQ(next_input_byte(*state), 'R');
  uint8_t got[3] = {};
  EXPECT_EQ(read_input_bytes(*state, got, 3), 0) << "Q, then the end";
  EXPECT_EQ(got[0], 'Q');
  EXPECT_EQ(got[1], ' ');
  EXPECT_EQ(state->reader.end_count, count + 2) << "only the read that met the end counted";
}

// next_input_byte counts each byte it takes from the buffer, the end included; pushed-back
// bytes and read_input_bytes leave the count to their callers.
TEST_F(ReaderTest, OnlyNextInputByteAdvancesTheProgressByItself) {
  test::Streams streams(*state, box, "ABCDEF");
  ASSERT_TRUE(streams.ready());
  state->progress.callback = nullptr;
  progress_begin(*state, 1'000'000);
  uint8_t got[3];
  read_input_bytes(*state, got, 3);
  EXPECT_EQ(state->progress.count, 0);
  next_input_byte(*state);
  push_back_byte(*state, 'D');
  next_input_byte(*state);
  EXPECT_EQ(state->progress.count, 1);
  read_by_next(*state);
  EXPECT_EQ(state->progress.count, 4) << "E, F and the call that met the end";
}

// The heap capacities at which a requested 8192 settles on each size.  A failed pushback
// store is not retried at a smaller size, so just below each step the set-up fails.
TEST_F(ReaderTest, AShortHeapGivesTheNextSmallerSize) {
  struct Case {
    int32_t heap_bytes;
    int16_t buffer_size;  // 0: the set-up fails
  };
  const Case cases[] = {
      {platform::kArenaBytes, 8192},
      {26208, 8192},
      {26200, 0},
      {25152, 6144},
      {20064, 6144},
      {20056, 0},
      {19008, 4096},
      {13920, 4096},
      {13912, 0},
      {12864, 2048},
      {7776, 2048},
      {7768, 0},
      {6720, 0},
  };
  const std::string input = every_byte(10000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heap_bytes);
    auto s = test::fresh_state();
    ASSERT_TRUE(platform::heap_set_capacity(s->heap, c.heap_bytes));
    {
      test::Streams streams(*s, box, input);
      EXPECT_EQ(streams.ready(), c.buffer_size != 0);
      if (c.buffer_size == 0) {
        EXPECT_EQ(platform::heap_live_blocks(s->heap), 1) << "only the work buffer is left";
      } else {
        EXPECT_EQ(s->reader.buffer_size, c.buffer_size);
        EXPECT_EQ(s->pushback.capacity, 1024);
        EXPECT_EQ(read_by_next(*s), input);
      }
    }
    EXPECT_EQ(platform::heap_live_blocks(s->heap), 0);
    EXPECT_EQ(platform::open_file_count(s->files), 0);
  }
}

TEST_F(ReaderTest, ASmallRequestAlsoSizesThePushbackStoreAndStepsByAQuarter) {
  {
    test::Streams streams(*state, box, "x", 600);
    ASSERT_TRUE(streams.ready());
    EXPECT_EQ(state->reader.buffer_size, 600);
    EXPECT_EQ(state->pushback.capacity, 600);
  }
  {
    // The work buffer is the first block; the second of the first attempt fails.
    platform::fault_arm(FaultOp::alloc, 3);
    test::Streams streams(*state, box, "x", 600);
    ASSERT_TRUE(streams.ready());
    EXPECT_EQ(state->reader.buffer_size, 450);
    EXPECT_EQ(state->pushback.capacity, 600);
  }
  {
    platform::fault_arm(FaultOp::alloc, 2, FaultKind::fail, true);
    test::Streams streams(*state, box, "x", 600);
    EXPECT_FALSE(streams.ready());
    EXPECT_EQ(platform::fault_calls(FaultOp::alloc), 1 + 4 * 3) << "600, 450, 300 and 150";
    EXPECT_EQ(platform::heap_live_blocks(state->heap), 1);
  }
}

// open_streams on its own: nothing stays allocated when it fails.
TEST_F(ReaderTest, AFailedSetUpGivesItsCodeAndKeepsNothing) {
  struct Case {
    const char* what;
    FaultOp op;
    int nth;
    int16_t result;
  };
  const Case cases[] = {
      {"first read fails", FaultOp::read, 1, 2},
      {"pushback store", FaultOp::alloc, 4, -1},
      {"every buffer", FaultOp::alloc, 1, -1},
  };
  box.write("IN", "text");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = test::fresh_state();
    const FileHandle in = open_file(*s, box.path("IN").c_str(), 1);
    const FileHandle out = open_file(*s, box.path("OUT").c_str(), 2);
    platform::fault_arm(c.op, c.nth, FaultKind::fail, c.op == FaultOp::alloc && c.nth == 1);
    EXPECT_EQ(open_streams(*s, in, out, 8192), c.result);
    platform::fault_clear();
    EXPECT_EQ(platform::heap_live_blocks(s->heap), 0);
    EXPECT_EQ(s->reader.buffer, nullptr);
    platform::file_close(s->files, in);
    platform::file_close(s->files, out);
  }
}

// A read that fails while refilling: read_input_bytes hands the failure up without latching
// and keeps the bytes it stored; next_input_byte latches error 2 and reports the end.  The
// byte whose refill failed is not delivered.
TEST_F(ReaderTest, AFailedRefillStopsTheReadAndOnlyTheSingleByteReadLatches) {
  const std::string input = every_byte(100);
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "next_input_byte" : "read_input_bytes");
    auto s = test::fresh_state();
    test::Streams streams(*s, box, input, 64);
    ASSERT_TRUE(streams.ready());
    std::vector<uint8_t> got(61);
    ASSERT_EQ(read_input_bytes(*s, got.data(), 61), 61);
    platform::fault_arm(FaultOp::read, 1);
    if (single) {
      EXPECT_EQ(next_input_byte(*s), input[61] & 0xFF);
      EXPECT_EQ(next_input_byte(*s), input[62] & 0xFF);
      EXPECT_EQ(next_input_byte(*s), -1) << "the 64th byte's refill failed";
      EXPECT_EQ(s->abort_flag, 1);
    } else {
      uint8_t five[5] = {};
      EXPECT_LT(read_input_bytes(*s, five, 5), 0);
      EXPECT_EQ(five[0], input[61] & 0xFF);
      EXPECT_EQ(five[1], input[62] & 0xFF);
      EXPECT_EQ(s->abort_flag, 0) << "nothing latched";
    }
    EXPECT_TRUE(platform::fault_fired());
  }
}

// A refill that stores nothing is an end for that call only: the next call refills again and
// reading goes on with the file's remaining bytes.  Short reads lose nothing either.
TEST_F(ReaderTest, ReadsThatStoreNothingOrLessLoseNoByte) {
  const std::string input = every_byte(1000);
  struct Case {
    const char* what;
    int nth;
    FaultKind kind;
    bool persistent;
  };
  const Case cases[] = {
      {"the refill after a last buffered byte stores nothing", 2, FaultKind::store_nothing, false},
      {"the first refill stores nothing", 1, FaultKind::store_nothing, false},
      {"every read is short", 1, FaultKind::store_part, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto s = test::fresh_state();
      platform::fault_arm(FaultOp::read, c.nth, c.kind, c.persistent);
      test::Streams streams(*s, box, input, 64);
      ASSERT_TRUE(streams.ready());
      std::string got;
      int ends = 0;
      while (got.size() < input.size() && ends < 3) {
        const int16_t b = next_input_byte(*s);
        if (b < 0) {
          ++ends;
          continue;
        }
        got += static_cast<char>(b);
      }
      EXPECT_EQ(got, input);
      EXPECT_EQ(s->abort_flag, 0);
      EXPECT_EQ(s->warning_flag, 0);
    }
    expect_no_leaks();
  }
}

// A refill that fails once the buffer has run dry.
TEST_F(ReaderTest, AFailedRefillOfAnEmptyBuffer) {
  for (bool single : {false, true}) {
    auto s = test::fresh_state();
    test::Streams streams(*s, box, "ABC", 64);
    ASSERT_TRUE(streams.ready());
    platform::fault_arm(FaultOp::read, 1, FaultKind::store_nothing);
    uint8_t got[3];
    ASSERT_EQ(read_input_bytes(*s, got, 3), 3) << "C's refill stored nothing: the end, for now";
    platform::fault_arm(FaultOp::read, 1);
    if (single) {
      EXPECT_EQ(next_input_byte(*s), -1);
      EXPECT_EQ(s->abort_flag, 1);
    } else {
      EXPECT_LT(read_input_bytes(*s, got, 1), 0);
      EXPECT_EQ(s->abort_flag, 0);
    }
  }
}

}  // namespace
}  // namespace jqr
