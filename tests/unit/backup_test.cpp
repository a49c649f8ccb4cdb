// Taking bytes back out of the Navy DIF output: within a buffer, into the held-back buffer,
// and from the file, at every buffer size the stream set-up can choose.
#include "output/backup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "output/writer.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/streams.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;

// The byte put at position i: a prime period, so no buffer boundary lines up with the pattern
// and every byte taken back tells where it came from.
uint8_t byte_at(int64_t i) {
  return static_cast<uint8_t>(i % 251);
}

std::string pattern(int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += static_cast<char>(byte_at(i));
  return out;
}

// (current buffer, A pending, B pending), as the writer's states are named.
struct Shape {
  int16_t current;
  int16_t pending_a;
  int16_t pending_b;
  bool operator==(const Shape&) const = default;
};
constexpr int16_t A = 0;
constexpr int16_t B = 1;

void PrintTo(const Shape& s, std::ostream* os) {
  *os << (s.current == A ? "A" : "B") << " current, pending A=" << s.pending_a
      << " B=" << s.pending_b;
}

Shape shape_of(const ConversionState& s) {
  return {s.writer.current, s.writer.pending[A], s.writer.pending[B]};
}

// The heap capacities that make a requested 8192 come out at each smaller size (the 500-byte
// work buffer of the streams fixture included).
struct SizeCase {
  int32_t heap_bytes;
  int16_t buffer_size;
};
constexpr SizeCase kSizes[] = {
    {platform::kArenaBytes, 8192},
    {25152, 6144},
    {19008, 4096},
    {12864, 2048},
};

class BackupTest : public test::ConversionTest, public ::testing::WithParamInterface<SizeCase> {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, GetParam().heap_bytes));
    streams = std::make_unique<test::Streams>(*state, box, "");
    ASSERT_TRUE(streams->ready());
    ASSERT_EQ(state->reader.buffer_size, GetParam().buffer_size);
    size = state->reader.buffer_size;
  }
  void TearDown() override {
    streams.reset();
    ConversionTest::TearDown();
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
  }

  void put(int64_t from, int64_t count) {
    for (int64_t i = from; i < from + count; ++i) put_output_byte(*state, byte_at(i));
  }
  // Takes back `count` bytes, expecting the bytes put at positions last, last - 1, ...
  void take_back_expecting(int64_t last, int64_t count) {
    for (int64_t i = last; i > last - count; --i) {
      ASSERT_EQ(take_back_output_byte(*state), byte_at(i)) << "byte put at " << i;
    }
  }
  int64_t file_accesses() const {
    return platform::fault_calls(FaultOp::read) + platform::fault_calls(FaultOp::seek);
  }

  std::unique_ptr<test::Streams> streams;
  int64_t size = 0;
};

TEST_P(BackupTest, TakesBackInReverseUntilNothingIsLeft) {
  write_output_bytes(*state, reinterpret_cast<const uint8_t*>("AB"), 2);
  EXPECT_EQ(take_back_output_byte(*state), 'B');
  EXPECT_EQ(take_back_output_byte(*state), 'A');
  EXPECT_EQ(take_back_output_byte(*state), -1);
  EXPECT_EQ(take_back_output_byte(*state), -1) << "nothing changes once empty";
  EXPECT_EQ(state->writer.byte_count, 0);
  platform::fault_clear();
  EXPECT_EQ(streams->finish(), "");
  EXPECT_EQ(platform::fault_calls(FaultOp::write), 0) << "nothing to write";
}

TEST_P(BackupTest, StepIntoTheHeldBackBufferWithoutFileAccess) {
  put(0, size + 1);
  const Shape before = shape_of(*state);
  const int16_t pos_before = state->writer.write_pos;
  platform::fault_clear();  // counts file calls from here
  take_back_expecting(size, 2);
  EXPECT_EQ(shape_of(*state), (Shape{A, 1, 0})) << "A is current again and still held back";
  EXPECT_EQ(file_accesses(), 0);
  put(size - 1, 2);
  EXPECT_EQ(shape_of(*state), before);
  EXPECT_EQ(state->writer.write_pos, pos_before);
  EXPECT_EQ(state->writer.byte_count, size + 1);
  EXPECT_EQ(streams->finish(), pattern(size + 1));
}

TEST_P(BackupTest, CountingModeFollowsEveryByteTakenBack) {
  put(0, size + 3);
  state->writer.counting_mode = 1;
  state->writer.counted_bytes = 10;
  take_back_expecting(size + 2, 4);  // across the buffer boundary
  EXPECT_EQ(state->writer.counted_bytes, 6);
  state->writer.counting_mode = 0;
  take_back_expecting(size - 2, 1);
  EXPECT_EQ(state->writer.counted_bytes, 6) << "outside counting mode the count stays";
}

// Every crossing of the state table, in one walk back over four buffers' worth of output, of
// which the first three have gone to the file.
TEST_P(BackupTest, EveryCrossingOfTheStateTable) {
  put(0, 4 * size);
  ASSERT_EQ(shape_of(*state), (Shape{A, 0, 1}));
  struct Crossing {
    const char* row;
    Shape before;
    Shape after;
    int64_t reads;  // whole buffers read back from the file
  };
  const Crossing crossings[] = {
      {"A current, B pending: into B in memory", {A, 0, 1}, {B, 0, 1}, 0},
      {"B current and pending: A read back", {B, 0, 1}, {A, 0, 0}, 1},
      {"A current after a read-back: B read back", {A, 0, 0}, {B, 0, 0}, 1},
      {"B current after a read-back: A read back", {B, 0, 0}, {A, 0, 0}, 1},
  };
  int64_t last = 4 * size - 1;
  for (const Crossing& c : crossings) {
    SCOPED_TRACE(c.row);
    ASSERT_EQ(state->writer.write_pos, 0);
    ASSERT_EQ(shape_of(*state), c.before);
    platform::fault_clear();
    take_back_expecting(last, 1);
    EXPECT_EQ(shape_of(*state), c.after);
    EXPECT_EQ(platform::fault_calls(FaultOp::read), c.reads);
    EXPECT_EQ(platform::fault_calls(FaultOp::seek), 2 * c.reads) << "back, read, back again";
    take_back_expecting(last - 1, size - 1);
    last -= size;
  }
  EXPECT_EQ(take_back_output_byte(*state), -1);
  EXPECT_EQ(state->writer.byte_count, 0);
  // The rewritten bytes replace the old ones in place, and nothing of the old copy is left.
  put(0, 3);
  EXPECT_EQ(streams->finish(), pattern(3));
}

TEST_P(BackupTest, TheOtherTwoInMemoryRows) {
  put(0, size);  // B current, A pending
  ASSERT_EQ(shape_of(*state), (Shape{B, 1, 0}));
  take_back_expecting(size - 1, 1);
  EXPECT_EQ(shape_of(*state), (Shape{A, 1, 0}));

  put(size - 1, 2 * size + 1);  // A and B go to the file, A is held back again
  ASSERT_EQ(shape_of(*state), (Shape{B, 1, 0}));
  take_back_expecting(3 * size - 1, size);
  ASSERT_EQ(shape_of(*state), (Shape{A, 1, 0}));
  ASSERT_EQ(state->writer.write_pos, 0);
  platform::fault_clear();
  take_back_expecting(2 * size - 1, 1);
  EXPECT_EQ(shape_of(*state), (Shape{B, 0, 0})) << "A current and pending: B read back";
  EXPECT_EQ(platform::fault_calls(FaultOp::read), 1);
  EXPECT_EQ(streams->finish(), pattern(2 * size - 1));
}

// The example of a read-back followed by new bytes that overwrite the buffer in place.
TEST_P(BackupTest, ReadBackThenNewBytesReplaceTheOldCopy) {
  put(0, 2 * size + 5);
  take_back_expecting(2 * size + 4, 5 + size);
  platform::fault_clear();
  take_back_expecting(size - 1, 1);
  EXPECT_EQ(platform::fault_calls(FaultOp::read), 1);
  const std::string fresh = "xyz";
  write_output_bytes(*state, reinterpret_cast<const uint8_t*>(fresh.data()), 3);
  EXPECT_EQ(streams->finish(), pattern(size - 1) + fresh);
}

// A run that ends before the read-back buffer has filled again must not keep the tail of the
// buffer's earlier copy in the file.
TEST_P(BackupTest, TheFileEndsAtTheLastBytePutAfterAReadBack) {
  put(0, 2 * size + 5);
  take_back_expecting(2 * size + 4, 5 + size + 10);
  EXPECT_EQ(streams->finish(), pattern(size - 10));
}

INSTANTIATE_TEST_SUITE_P(EveryBufferSize, BackupTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) {
                           return "Size" + std::to_string(info.param.buffer_size);
                         });

// A failed move of the file position or a short read-back: -1, the damage latched as a write
// error so the run cannot be reported as converted, and the writer still usable.
class BackupFailureTest : public test::ConversionTest {};

TEST_F(BackupFailureTest, FailedMovesAndShortReadsGiveMinusOneAndLatch) {
  struct Case {
    const char* what;
    FaultOp op;
    int nth;
    FaultKind kind;
  };
  const Case cases[] = {
      {"first move back fails", FaultOp::seek, 1, FaultKind::fail},
      {"read fails", FaultOp::read, 1, FaultKind::fail},
      {"read stores nothing", FaultOp::read, 1, FaultKind::store_nothing},
      {"read comes back short", FaultOp::read, 1, FaultKind::store_part},
      {"second move back fails", FaultOp::seek, 2, FaultKind::fail},
  };
  constexpr int16_t kSize = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto s = test::fresh_state();
      test::Streams streams(*s, box, "", kSize);
      ASSERT_TRUE(streams.ready());
      for (int i = 0; i < 2 * kSize + 1; ++i) put_output_byte(*s, byte_at(i));
      for (int i = 0; i < 1 + kSize; ++i) take_back_output_byte(*s);
      ASSERT_EQ(s->abort_flag, 0);
      platform::fault_arm(c.op, c.nth, c.kind);
      EXPECT_EQ(take_back_output_byte(*s), -1);
      EXPECT_TRUE(platform::fault_fired());
      EXPECT_EQ(s->abort_flag, 1);
      EXPECT_EQ(s->writer.byte_count, kSize) << "nothing was taken";
      platform::fault_clear();
      // The writer goes on without running past its buffers.
      for (int i = 0; i < 3 * kSize; ++i) {
        put_output_byte(*s, 'x');
        ASSERT_LT(s->writer.write_pos, s->writer.limit);
      }
      streams.finish();
    }
    expect_no_leaks();
  }
}

// When the old tail cannot be cut off, the file would hold bytes never put: latched.
TEST_F(BackupFailureTest, AFailedCutAfterAReadBackLatchesAWriteError) {
  constexpr int16_t kSize = 64;
  test::Streams streams(*state, box, "", kSize);
  ASSERT_TRUE(streams.ready());
  for (int i = 0; i < 2 * kSize + 5; ++i) put_output_byte(*state, byte_at(i));
  for (int i = 0; i < 5 + kSize + 10; ++i) take_back_output_byte(*state);
  ASSERT_EQ(state->abort_flag, 0);
  platform::fault_arm(FaultOp::write, 2);  // the used part goes out, then the cut fails
  streams.finish();
  EXPECT_TRUE(platform::fault_fired());
  EXPECT_EQ(state->abort_flag, 1);
}

}  // namespace
}  // namespace jqr
