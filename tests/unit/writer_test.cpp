// The Navy DIF writer: held-back buffers, the order of writes, failures and their codes.
#include "output/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "support/notation.h"
#include "support/streams.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;

constexpr int16_t kSize = 8192;

std::string pattern(int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 23);
  return out;
}

class WriterTest : public test::ConversionTest {
 protected:
  void put_all(const std::string& data) {
    for (char c : data) put_output_byte(*state, static_cast<uint8_t>(c));
  }
  int16_t write(const std::string& data) {
    return write_output_bytes(*state, reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<int16_t>(data.size()));
  }
  std::string on_disk() const { return box.read("OUT.DIF"); }
};

// How much of the output has reached the file while it is written, and in which writes.
TEST_F(WriterTest, AFullBufferWaitsUntilTheOtherOneFills) {
  struct Case {
    int64_t length;
    int64_t on_disk_before_finish;
    int16_t current;
    int16_t pending_a, pending_b;
    int64_t writes_by_finish;
  };
  const Case cases[] = {
      {100, 0, 0, 0, 0, 1},            // shorter than a buffer: one write at the end
      {kSize, 0, 1, 1, 0, 1},          // A full and held back, B current and empty
      {2 * kSize, kSize, 0, 0, 1, 1},  // A written, B held back, A current and empty
      {20000, kSize, 0, 0, 1, 2},      // B's 8192 bytes, then A's used part
      {3 * kSize + 1, 2 * kSize, 1, 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    {
      auto s = test::fresh_state();
      test::Streams streams(*s, box, "");
      ASSERT_TRUE(streams.ready());
      const std::string data = pattern(c.length);
      for (char ch : data) put_output_byte(*s, static_cast<uint8_t>(ch));
      EXPECT_EQ(static_cast<int64_t>(box.read("OUT.DIF").size()), c.on_disk_before_finish);
      EXPECT_EQ(s->writer.current, c.current);
      EXPECT_EQ(s->writer.pending[0], c.pending_a);
      EXPECT_EQ(s->writer.pending[1], c.pending_b);
      EXPECT_EQ(s->writer.byte_count, c.length);
      platform::fault_clear();
      EXPECT_EQ(streams.finish(), data);
      EXPECT_EQ(platform::fault_calls(FaultOp::write), c.writes_by_finish);
    }
    expect_no_leaks();
  }
}

TEST_F(WriterTest, WriteBytesReturnsTheCountAndCountsInCountingMode) {
  test::Streams streams(*state, box, "");
  ASSERT_TRUE(streams.ready());
  EXPECT_EQ(write("ABCDE"), 5);
  EXPECT_EQ(write(""), 0);
  EXPECT_EQ(state->writer.byte_count, 5);
  state->writer.counting_mode = 1;
  state->writer.counted_bytes = 0;
  EXPECT_EQ(write("FG"), 2);
  EXPECT_EQ(put_output_byte(*state, 'H'), 0);
  EXPECT_EQ(state->writer.counted_bytes, 3);
  state->writer.counting_mode = 0;
  write("I");
  EXPECT_EQ(state->writer.counted_bytes, 3) << "counted only in counting mode";
  EXPECT_EQ(streams.finish(), "ABCDEFGHI");
}

// The output byte count is not held to 16 or 32 bits.
TEST_F(WriterTest, TheByteCountKeepsCountingPastSixteenAndThirtyTwoBits) {
  test::Streams streams(*state, box, "", 2048);
  ASSERT_TRUE(streams.ready());
  const std::string data = pattern(70000);
  put_all(data);
  EXPECT_EQ(state->writer.byte_count, 70000);
  state->writer.byte_count = INT32_MAX;
  write("xy");
  EXPECT_EQ(state->writer.byte_count, int64_t{INT32_MAX} + 2);
  state->writer.byte_count = UINT32_MAX;
  write("z");
  EXPECT_EQ(state->writer.byte_count, int64_t{UINT32_MAX} + 1);
  EXPECT_EQ(streams.finish(), data + "xyz");
}

// A write at a buffer switch that fails, stores nothing or stores only part of the buffer.
TEST_F(WriterTest, FailedSwitchWritesGiveTheirCodesAndLatch) {
  struct Case {
    const char* what;
    FaultKind kind;
    int16_t put_result;    // put_output_byte on the byte that fills the buffer
    int16_t write_result;  // write_output_bytes on the same byte
    int16_t latched_abort;
  };
  const Case cases[] = {
      {"fails", FaultKind::fail, 4, -1, 1},
      {"stores nothing", FaultKind::store_nothing, 10, 0, 1},
      {"stores part of the buffer", FaultKind::store_part, 4, -1, 1},
  };
  constexpr int16_t kSmall = 64;
  for (const Case& c : cases) {
    for (bool single : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (single ? ", put_output_byte" : ", write_output_bytes"));
      {
        auto s = test::fresh_state();
        test::Streams streams(*s, box, "", kSmall);
        ASSERT_TRUE(streams.ready());
        for (int i = 0; i < 2 * kSmall - 1; ++i) put_output_byte(*s, 'a');
        platform::fault_arm(FaultOp::write, 1, c.kind);
        const uint8_t last = 'b';
        const int16_t result =
            single ? put_output_byte(*s, last) : write_output_bytes(*s, &last, 1);
        EXPECT_EQ(result, single ? c.put_result : c.write_result);
        EXPECT_TRUE(platform::fault_fired());
        EXPECT_EQ(s->abort_flag, c.latched_abort);
        EXPECT_EQ(s->warning_flag, 0);
        EXPECT_EQ(s->writer.pending[0], 0) << "the lost buffer is no longer held back";
        // The writer stays usable: no byte lands outside the buffers.
        for (int i = 0; i < 3 * kSmall; ++i) {
          put_output_byte(*s, 'c');
          ASSERT_LT(s->writer.write_pos, s->writer.limit);
        }
        streams.finish();
      }
      expect_no_leaks();
    }
  }
}

// Counting mode adds the whole count before storing; a failure on the third byte stops there.
TEST_F(WriterTest, AFailureInsideWriteBytesStopsAtThatByte) {
  constexpr int16_t kSmall = 64;
  test::Streams streams(*state, box, "", kSmall);
  ASSERT_TRUE(streams.ready());
  for (int i = 0; i < 2 * kSmall - 3; ++i) put_output_byte(*state, 'a');
  state->writer.counting_mode = 1;
  state->writer.counted_bytes = 0;
  const int64_t count_before = state->writer.byte_count;
  platform::fault_arm(FaultOp::write, 1);
  EXPECT_EQ(write("12345"), -1);
  EXPECT_EQ(state->writer.counted_bytes, 5);
  EXPECT_EQ(state->writer.byte_count, count_before + 3);
  EXPECT_EQ(state->writer.write_pos, 0) << "the fourth and fifth bytes were not stored";
}

// The final flush latches each failed write and carries on with the next one, then releases
// the stream memory whatever happened.
TEST_F(WriterTest, FinishLatchesEachFailedWriteAndCarriesOn) {
  struct Case {
    const char* what;
    int64_t length;
    int nth_write;  // of the writes made by finish_output
    FaultKind kind;
    int64_t writes;  // writes finish_output makes in all
    size_t on_disk;  // bytes in the file afterwards
  };
  const Case cases[] = {
      {"the held-back buffer fails", 20000, 1, FaultKind::fail, 2, 20000 - kSize},
      {"the held-back buffer stores nothing", 20000, 1, FaultKind::store_nothing, 2, 20000 - kSize},
      {"the used part fails", 20000, 2, FaultKind::fail, 2, 2 * kSize},
      {"the used part is written short", 100, 1, FaultKind::store_part, 1, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto s = test::fresh_state();
      test::Streams streams(*s, box, "");
      ASSERT_TRUE(streams.ready());
      for (char ch : pattern(c.length)) put_output_byte(*s, static_cast<uint8_t>(ch));
      platform::fault_arm(FaultOp::write, c.nth_write, c.kind);
      EXPECT_EQ(finish_output(*s), 0);
      EXPECT_EQ(platform::fault_calls(FaultOp::write), c.writes);
      EXPECT_EQ(s->abort_flag, 1);
      EXPECT_EQ(s->warning_flag, 0);
      EXPECT_EQ(s->reader.buffer, nullptr);
      EXPECT_EQ(s->writer.buffers[0], nullptr);
      EXPECT_EQ(s->writer.buffers[1], nullptr);
      EXPECT_EQ(s->pushback.store, nullptr);
      EXPECT_EQ(streams.finish().size(), c.on_disk);
      EXPECT_EQ(platform::fault_calls(FaultOp::write), c.writes)
          << "a second finish writes nothing";
    }
    expect_no_leaks();
  }
}

}  // namespace
}  // namespace jqr
