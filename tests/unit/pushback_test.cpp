// The pushback store: bytes returned to the input come back newest first, before the file's own
// bytes, at any depth; a byte that cannot be kept fails the run instead of vanishing.
#include "input/pushback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "input/fields.h"
#include "input/reader.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "spill/spill.h"
#include "state/input_position.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;
using test::Bytes;

std::string pattern(size_t count) {
  std::string bytes(count, '\0');
  uint32_t x = 7;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

class PushbackTest : public test::ConversionTest {
 protected:
  void TearDown() override {
    streams_.reset();
    test::ConversionTest::TearDown();
  }

  void open(const std::string& input, int16_t buffer_size = 8192) {
    streams_.reset();
    streams_ = std::make_unique<test::Streams>(*state, box, input, buffer_size);
    ASSERT_TRUE(streams_->ready());
  }

  // Pushes `bytes` so that they are read back in the order they stand.
  void push_to_read(const std::string& bytes) {
    for (size_t i = bytes.size(); i > 0; --i) {
      EXPECT_EQ(push_back_byte(*state, static_cast<uint8_t>(bytes[i - 1])), 0);
    }
  }

  std::string read_all() {
    std::string bytes;
    for (int16_t b = next_input_byte(*state); b >= 0; b = next_input_byte(*state)) {
      bytes.push_back(static_cast<char>(b));
    }
    return bytes;
  }

  const PushbackState& store() const { return state->pushback; }

  std::unique_ptr<test::Streams> streams_;
};

TEST_F(PushbackTest, ReturnedBytesComeBackNewestFirstThenTheFile) {
  open("xyz");
  for (const char c : std::string("ABC")) push_back_byte(*state, c);
  EXPECT_EQ(read_all(), "CBAxyz");

  open("xyz");
  push_back_byte(*state, 256 + 65);  // only the low 8 bits are kept
  push_back_byte(*state, 0xFF);
  push_back_byte(*state, 0);
  uint8_t taken[5] = {};
  EXPECT_EQ(read_input_bytes(*state, taken, 5), 5);
  EXPECT_EQ((Bytes{std::string(reinterpret_cast<char*>(taken), 5)}),
            (Bytes{std::string{'\0', '\xff', 'A', 'x', 'y'}}));
}

struct DepthCase {
  int16_t buffer_size;
  int16_t capacity;  // 1024, or the buffer size when that is smaller
  size_t depth;
};

// 200000 bytes go through the spill buffer and its temporary file; every one comes back, in
// exactly the reverse order, and then the file's own bytes.
TEST_F(PushbackTest, DepthFarBeyondTheStoreKeepsEveryByteInOrder) {
  for (const DepthCase c :
       {DepthCase{8192, 1024, 200'000}, DepthCase{600, 600, 200'000},
        DepthCase{8192, 1024, 1024 + 2047}, DepthCase{8192, 1024, 1024 + 2048}}) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer_size << ", depth " << c.depth);
    open("file", c.buffer_size);
    ASSERT_EQ(store().capacity, c.capacity);
    const int32_t heap_in_use = platform::heap_bytes_in_use(state->heap);
    const std::string bytes = pattern(c.depth);
    push_to_read(bytes);
    EXPECT_EQ(store().count, c.capacity + 1);
    EXPECT_EQ(box.temp_files().size(), c.depth - static_cast<size_t>(c.capacity) >= 2048 ? 1u : 0u);
    EXPECT_EQ(Bytes{read_all()}, Bytes{bytes + "file"});
    EXPECT_EQ(store().count, 0);
    EXPECT_EQ(store().spill_id, -1);
    EXPECT_EQ(state->spills.live, 0);
    EXPECT_EQ(platform::heap_bytes_in_use(state->heap), heap_in_use);
    EXPECT_TRUE(box.temp_files().empty());
    EXPECT_EQ(state->abort_flag, 0);
  }
}

TEST_F(PushbackTest, TheSpillBufferComesOnlyWithTheByteBeyondTheCapacity) {
  open("");
  push_to_read(std::string(1024, 'a'));
  EXPECT_EQ(store().count, 1024);
  EXPECT_EQ(store().spill_id, -1);
  EXPECT_EQ(state->spills.live, 0);
  push_back_byte(*state, 'b');
  EXPECT_EQ(store().count, 1025);
  EXPECT_GE(store().spill_id, 0);
  EXPECT_EQ(state->spills.live, 1);
  EXPECT_EQ(read_all(), "b" + std::string(1024, 'a'));
}

// 1024 + 1 pushes, one take from the spill buffer, one push into the same (now empty) buffer,
// then two takes: that byte, and then the 1024th byte pushed, from the store.
TEST_F(PushbackTest, APushBetweenTakesGoesIntoTheSameSpillBuffer) {
  open("");
  std::string pushed = pattern(1024);
  pushed[1023] = 'L';
  for (const char c : pushed) push_back_byte(*state, static_cast<uint8_t>(c));
  push_back_byte(*state, 'S');
  const int16_t spill_id = store().spill_id;
  EXPECT_EQ(next_input_byte(*state), 'S');
  EXPECT_EQ(store().count, 1025) << "an emptied spill buffer stays until a take finds it empty";
  push_back_byte(*state, 'T');
  EXPECT_EQ(store().spill_id, spill_id);
  EXPECT_EQ(next_input_byte(*state), 'T');
  EXPECT_EQ(next_input_byte(*state), 'L');
  EXPECT_EQ(store().count, 1023);
  EXPECT_EQ(store().spill_id, -1);
  EXPECT_EQ(state->spills.live, 0);
}

// Bytes given back count as not consumed, at any depth of the store and its spill buffer, until
// they are taken again.
TEST_F(PushbackTest, ReturnedBytesCountAsNotConsumedUntilTakenAgain) {
  const std::string file = pattern(6000);
  open(file, 2048);
  std::string taken;
  const auto take = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) taken.push_back(static_cast<char>(next_input_byte(*state)));
  };
  const auto give_back = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      push_back_byte(*state, static_cast<uint8_t>(taken.back()));
      taken.pop_back();
    }
  };
  take(5000);  // across two refills of the 2048-byte buffer
  EXPECT_EQ(input_consumed(*state), 5000u);
  give_back(1024 + 3000);  // the store full, the rest in its spill buffer and temporary file
  ASSERT_GE(store().spill_id, 0);
  EXPECT_EQ(input_consumed(*state), 976u);
  take(2000);
  EXPECT_EQ(input_consumed(*state), 2976u);
  give_back(7);
  EXPECT_EQ(input_consumed(*state), 2969u);
  take(2500);  // the spill buffer runs dry and goes; the store follows
  EXPECT_EQ(store().spill_id, -1);
  EXPECT_EQ(input_consumed(*state), 5469u);
  take(531);
  EXPECT_EQ(Bytes{taken}, Bytes{file});
  EXPECT_EQ(next_input_byte(*state), -1);
  EXPECT_EQ(input_consumed(*state), 6000u) << "the end of the input consumes nothing";
}

TEST_F(PushbackTest, TakingReturnedBytesNeitherAdvancesProgressNorCountsTheEnd) {
  open("ab");
  EXPECT_EQ(read_all(), "ab");
  const int16_t end_count = state->reader.end_count;
  state->progress.threshold = 1'000'000;  // no percentage step in the way
  const int64_t progress = state->progress.count;
  push_to_read("zy");
  EXPECT_EQ(next_input_byte(*state), 'z');
  uint8_t byte = 0;
  EXPECT_EQ(read_input_bytes(*state, &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(state->progress.count, progress);
  EXPECT_EQ(state->reader.end_count, end_count);
  EXPECT_EQ(next_input_byte(*state), -1) << "the end comes back once the store is empty";
}

// A field reader that meets the RS returns it on top of a store that has spilled; the token
// still closes exactly once.
TEST_F(PushbackTest, AnRsReturnedOnTopOfASpilledStoreClosesTheTokenOnce) {
  open("after");
  const std::string deep(3000, 'x');
  push_to_read("12" + std::string(1, test::US) + "34" + std::string(1, test::RS) + deep);
  ASSERT_GE(store().spill_id, 0);
  EXPECT_EQ(read_decimal_field(*state), 12);
  EXPECT_EQ(read_decimal_field(*state), 34);
  EXPECT_EQ(read_decimal_field(*state), -1);
  EXPECT_EQ(skip_token_rest(*state), 0);
  EXPECT_EQ(read_all(), deep + "after");
}

// With the store full and no spill buffer to be had (all 74 taken, or no memory), the byte
// cannot be kept: the run is made to fail rather than lose it unnoticed.
TEST_F(PushbackTest, AFullStoreWithoutASpillBufferLatchesAHardError) {
  for (const bool registry_full : {true, false}) {
    SCOPED_TRACE(registry_full ? "74 buffers live" : "no memory");
    open("file");
    int16_t taken[kMaxLiveSpills];
    int taken_count = 0;
    if (registry_full) {
      for (int16_t id = spill_create(*state, 16); id >= 0; id = spill_create(*state, 16)) {
        taken[taken_count++] = id;
      }
      ASSERT_EQ(taken_count, kMaxLiveSpills);
    }
    const std::string kept = pattern(1024);
    push_to_read(kept);
    EXPECT_EQ(state->abort_flag, 0);
    if (!registry_full) platform::fault_arm(FaultOp::alloc, 1, FaultKind::fail, true);
    EXPECT_EQ(push_back_byte(*state, 'X'), 0);
    platform::fault_clear();
    EXPECT_EQ(state->abort_flag, 1);
    EXPECT_EQ(store().spill_id, -1);
    EXPECT_EQ(store().count, 1024);
    EXPECT_EQ(Bytes{read_all()}, Bytes{kept + "file"});
    for (int i = 0; i < taken_count; ++i) spill_free(*state, taken[i]);
  }
}

// The temporary file of a deep store fails (creating it, writing to it, reading it back): the
// error is latched, no byte is made up, and nothing is left when the streams are released.
TEST_F(PushbackTest, AFailingTemporaryFileIsLatchedAndLeavesNothing) {
  struct Case {
    FaultOp op;
    FaultKind kind;
    bool while_reading;
    bool persistent;  // a delete that never succeeds must leave its file; once is enough here
  };
  const Case cases[] = {
      {FaultOp::open, FaultKind::fail, false, true},
      {FaultOp::write, FaultKind::store_nothing, false, true},
      {FaultOp::write, FaultKind::store_part, false, true},
      {FaultOp::read, FaultKind::store_part, true, true},
      {FaultOp::read, FaultKind::fail, true, true},
      {FaultOp::remove, FaultKind::fail, true, false},
  };
  const std::string bytes = pattern(1024 + 6000);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    open("");
    if (!c.while_reading) platform::fault_arm(c.op, 1, c.kind, c.persistent);
    push_to_read(bytes);
    if (c.while_reading) platform::fault_arm(c.op, 1, c.kind, c.persistent);
    const std::string read = read_all();
    platform::fault_clear();
    EXPECT_EQ(state->abort_flag, 1);
    EXPECT_LE(read.size(), bytes.size());
    EXPECT_EQ(Bytes{read.substr(read.size() - 1024)}, Bytes{bytes.substr(bytes.size() - 1024)})
        << "the store's own bytes come last, whole";
    streams_.reset();
    EXPECT_EQ(platform::heap_live_blocks(state->heap), 0);
    EXPECT_EQ(platform::open_file_count(state->files), 0);
    EXPECT_EQ(state->spills.live, 0);
    EXPECT_TRUE(box.temp_files().empty());
  }
}

// A run that stops early releases the streams with bytes still returned: the spill buffer and
// its temporary file go with them.
TEST_F(PushbackTest, ReleasingTheStreamsFreesTheSpillBufferAndItsFile) {
  open("file");
  push_to_read(pattern(10'000));
  ASSERT_EQ(box.temp_files().size(), 1u);
  release_streams(*state);
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_TRUE(box.temp_files().empty());
  EXPECT_EQ(store().spill_id, -1);
  EXPECT_EQ(store().count, 0);
}

}  // namespace
}  // namespace jqr
