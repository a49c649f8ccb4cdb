// Spill buffers: both reading orders across many spills, the temporary files they make and
// delete, the registry, short heaps and every failure of the temporary file.
#include "spill/spill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using platform::FaultKind;
using platform::FaultOp;

enum class Order { queue, stack };  // spill_next and spill_pop

const char* name_of(Order order) {
  return order == Order::queue ? "queue" : "stack";
}

// Bytes without a short period, so that a block put back at the wrong place shows.
std::string pattern(size_t count, uint32_t seed = 1) {
  std::string bytes(count, '\0');
  uint32_t x = seed;
  for (char& c : bytes) {
    // A linear congruential step modulo 2^32. The low bits of such a generator repeat quickly, the
    // lowest one every two steps, so the byte is taken from bits 16 to 23.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return bytes;
}

// Tells whether part can be made from whole by leaving bytes out. Taking the earliest match for
// each byte is enough, because an earlier match leaves more of whole for the bytes that follow. An
// empty part passes.
bool is_subsequence(const std::string& part, const std::string& whole) {
  size_t at = 0;
  for (const char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

class SpillTest : public test::ConversionTest {
 protected:
  void SetUp() override {
    test::ConversionTest::SetUp();
    // Temporary files are made beside the intermediate file, so this path keeps them inside the
    // sandbox, where temp_files() can list them.
    set_intermediate(box.path("JQR99INT.TMP"));
  }

  void TearDown() override {
    // Kept entries may be directories with files in them, hence remove_all. The heap gets its full
    // capacity back for the sake of the tests that shorten it.
    for (const std::string& name : kept_) std::filesystem::remove_all(box.path(name));
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
    test::ConversionTest::TearDown();
  }

  void set_intermediate(const std::string& path) {
    std::strcpy(state->options.intermediate_path, path.c_str());
  }

  void fix_clock(uint8_t minute, uint8_t second, uint8_t hundredths) {
    clock_ = platform::DateTime{2, 12, 5, 19, 10, minute, second, hundredths};
    platform::set_clock_override(&clock_);
  }

  // An entry of the sandbox that the test made itself and removes before the leak check.
  void keep(const std::string& name) { kept_.push_back(name); }

  // The id must belong to a live buffer, because the slot's pointer is followed without a check.
  const SpillBuffer& record(int16_t id) const { return *state->spills.slots[id]; }

  // The first non-zero result of the puts, or 0.
  int16_t put_all(int16_t id, const std::string& bytes) {
    // The puts go on after a failure, so a test can also see what the buffer holds once an error
    // has been latched.
    int16_t first_failure = 0;
    for (const char c : bytes) {
      const int16_t result = spill_put(*state, static_cast<uint8_t>(c), id);
      if (first_failure == 0) first_failure = result;
    }
    return first_failure;
  }

  // Takes bytes until at_most is reached or the buffer reports that it is empty. A full drain
  // makes one call more than there are bytes, and that call has an effect: a queue found empty
  // starts again at its first position. A take that stops at at_most does not make it.
  std::string take(int16_t id, Order order, size_t at_most = SIZE_MAX) {
    std::string bytes;
    while (bytes.size() < at_most) {
      const int16_t b = order == Order::queue ? spill_next(*state, id) : spill_pop(*state, id);
      if (b < 0) break;
      EXPECT_LE(b, 255);
      bytes.push_back(static_cast<char>(b));
    }
    return bytes;
  }

  platform::DateTime clock_{};
  std::vector<std::string> kept_;
};

std::string reversed(std::string bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

TEST_F(SpillTest, BothOrdersHoldAcrossManySpills) {
  for (const int16_t size : {int16_t{2}, int16_t{7}, int16_t{512}, int16_t{2048}}) {
    // The buffer is two halves of equal size, so an odd size loses a byte: 7 gives two blocks of 3
    // and a capacity of 6.
    const int capacity = size / 2 * 2;
    for (const int count :
         {capacity - 1, capacity, capacity + 1, 3 * capacity / 2, 20 * capacity}) {
      for (const Order order : {Order::queue, Order::stack}) {
        SCOPED_TRACE(::testing::Message()
                     << "size " << size << ", " << count << " bytes, " << name_of(order));
        const int16_t id = spill_create(*state, size);
        ASSERT_GE(id, 0);
        const std::string bytes = pattern(static_cast<size_t>(count), static_cast<uint32_t>(count));
        ASSERT_EQ(put_all(id, bytes), 0);
        // The put that brings the count up to the capacity is the one that spills. With size 512,
        // 511 bytes stay in memory and the 512th makes the file.
        EXPECT_EQ(box.temp_files().size(), count < capacity ? 0u : 1u);
        const std::string expected = order == Order::queue ? bytes : reversed(bytes);
        EXPECT_EQ(test::Bytes{take(id, order)}, test::Bytes{expected});
        // Both ends must agree that nothing is left, whichever order emptied the buffer.
        EXPECT_EQ(spill_next(*state, id), -1);
        EXPECT_EQ(spill_pop(*state, id), -1);
        EXPECT_TRUE(box.temp_files().empty()) << "the file outlived its last block";
        spill_free(*state, id);
        EXPECT_EQ(state->abort_flag, 0);
      }
    }
  }
}

TEST_F(SpillTest, TheSpillingPutWritesTheUpperHalfAsBlockZero) {
  fix_clock(0, 5, 9);
  struct Case {
    int16_t size;
    size_t first_byte;  // 0-based position in the put order of the block's first byte
  };
  // With size 512 the lower half keeps the first 255 bytes, 0 to 254, and the upper half holds
  // bytes 255 to 510. The 512th put writes that upper half to the file and then stores its own
  // byte, 511. So 256 bytes are in the file and 255 + 1 = 256 remain in memory, which is the value
  // of used checked below. Size 2048 gives 1023 in the same way.
  for (const Case c : {Case{512, 255}, Case{2048, 1023}}) {
    SCOPED_TRACE(c.size);
    const int16_t id = spill_create(*state, c.size);
    const std::string bytes = pattern(static_cast<size_t>(c.size));
    put_all(id, bytes.substr(0, bytes.size() - 1));
    EXPECT_TRUE(box.temp_files().empty()) << "a buffer below its capacity touched the disk";
    put_all(id, bytes.substr(bytes.size() - 1));
    // The clock stands still, yet both sizes get this name, because freeing the first buffer
    // deleted its file before the second one spills.
    ASSERT_EQ(box.temp_files(), std::vector<std::string>{"JQ059.TMP"});
    const size_t block = static_cast<size_t>(c.size / 2);
    EXPECT_EQ(test::Bytes{box.read("JQ059.TMP")}, test::Bytes{bytes.substr(c.first_byte, block)});
    EXPECT_EQ(record(id).spilled_blocks, 1);
    EXPECT_EQ(record(id).used, c.size / 2);
    spill_free(*state, id);
    EXPECT_TRUE(box.temp_files().empty());
  }
}

// A double-ended queue is what a spill buffer must behave as, whatever the mix of operations.
TEST_F(SpillTest, AnyMixOfPutsPopsAndNextsMatchesADoubleEndedQueue) {
  for (const int16_t size : {int16_t{2}, int16_t{7}, int16_t{64}, int16_t{512}}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << ", seed " << seed);
      const int16_t id = spill_create(*state, size);
      ASSERT_GE(id, 0);
      // Taken after the create, so it includes the buffer itself. The same figure at the end shows
      // that content beyond the capacity went to the file and not to the heap.
      const int32_t heap_in_use = platform::heap_bytes_in_use(state->heap);
      std::mt19937 random(seed);
      std::deque<uint8_t> model;
      for (int step = 0; step < 30000; ++step) {
        // Picks 0 to 4 put, 5 to 7 take the oldest byte, and 8 and 9 take the newest, so both ends
        // move and blocks come back from the file for either order. A take from an empty buffer is
        // a valid step too and must give -1.
        const uint32_t pick = random() % 10;
        if (pick < 5) {  // puts outweigh takes so that the buffer keeps spilling
          const auto byte = static_cast<uint8_t>(random());
          ASSERT_EQ(spill_put(*state, byte, id), 0);
          model.push_back(byte);
        } else if (pick < 8) {
          const int16_t expected = model.empty() ? -1 : model.front();
          if (!model.empty()) model.pop_front();
          ASSERT_EQ(spill_next(*state, id), expected) << "step " << step;
        } else {
          const int16_t expected = model.empty() ? -1 : model.back();
          if (!model.empty()) model.pop_back();
          ASSERT_EQ(spill_pop(*state, id), expected) << "step " << step;
        }
        if (step % 100 == 0) {
          // All blocks of one buffer share a single file, however many there are.
          ASSERT_LE(box.temp_files().size(), 1u);
        }
      }
      EXPECT_EQ(platform::heap_bytes_in_use(state->heap), heap_in_use)
          << "memory grew with the content";
      // The final drain compares what the random steps left behind, including blocks still in the
      // file.
      const std::string rest = take(id, Order::queue);
      EXPECT_EQ(test::Bytes{rest}, test::Bytes{std::string(model.begin(), model.end())});
      EXPECT_TRUE(box.temp_files().empty());
      spill_free(*state, id);
      EXPECT_EQ(state->abort_flag, 0);
    }
  }
}

// The run forms beside single puts and takes on a twin buffer: every run must return the bytes,
// and leave the record (positions and file blocks), that as many single calls leave.
TEST_F(SpillTest, RunsOfPutsAndTakesMatchSingleCallsOnATwinBuffer) {
  auto record_fields = [this](int16_t id) {
    const SpillBuffer& b = record(id);
    return std::vector<int32_t>{b.used, b.read_pos, b.spilled_blocks, b.reloaded_blocks};
  };
  for (const int16_t size : {int16_t{2}, int16_t{7}, int16_t{64}, int16_t{512}}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << ", seed " << seed);
      const int16_t runs = spill_create(*state, size);
      const int16_t singles = spill_create(*state, size);
      ASSERT_GE(runs, 0);
      ASSERT_GE(singles, 0);
      std::mt19937 random(seed);
      for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        const uint32_t pick = random() % 10;
        if (pick < 5) {
          const std::string bytes = pattern(1 + random() % (2 * size + 3), random());
          const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
          const auto count = static_cast<int32_t>(bytes.size());
          const int32_t stored = spill_put_run(*state, data, count, runs);
          ASSERT_GE(stored, 0);
          ASSERT_LE(stored, count);
          for (int32_t k = 0; k < stored; ++k) ASSERT_EQ(spill_put(*state, data[k], singles), 0);
          ASSERT_EQ(record_fields(runs), record_fields(singles)) << "a run put spilled";
          if (stored < count) {
            ASSERT_EQ(spill_put(*state, data[stored], runs),
                      spill_put(*state, data[stored], singles));
          }
        } else if (pick < 8) {
          int32_t available = 0;
          const uint8_t* run = spill_next_run(*state, runs, &available);
          const int32_t taken =
              available == 0 ? 0 : static_cast<int32_t>(random() % (available + 1));
          for (int32_t k = 0; k < taken; ++k) ASSERT_EQ(spill_next(*state, singles), run[k]);
          if (taken > 0) spill_skip(*state, runs, taken);
          ASSERT_EQ(record_fields(runs), record_fields(singles)) << "a run take went too far";
          ASSERT_EQ(spill_next(*state, runs), spill_next(*state, singles));
        } else {
          ASSERT_EQ(spill_pop(*state, runs), spill_pop(*state, singles));
        }
        ASSERT_EQ(record_fields(runs), record_fields(singles));
      }
      EXPECT_EQ(test::Bytes{take(runs, Order::queue)}, test::Bytes{take(singles, Order::queue)});
      spill_free(*state, runs);
      spill_free(*state, singles);
      EXPECT_TRUE(box.temp_files().empty());
      EXPECT_EQ(state->abort_flag, 0);
    }
  }
}

// The column capture takes the newest byte of a column back and may put it back again, while the
// buffer is later read first in, first out: at every fill level that must change nothing.
TEST_F(SpillTest, APopAndAPutOfTheSameByteLeaveAQueueAsItWas) {
  for (int count = 1; count <= 40; ++count) {
    // read_first stays below count, so there is at least one byte left for the pop.
    for (int read_first = 0; read_first < count; read_first += 3) {
      SCOPED_TRACE(::testing::Message() << count << " bytes, " << read_first << " read first");
      const int16_t id = spill_create(*state, 8);
      const std::string bytes = pattern(static_cast<size_t>(count), static_cast<uint32_t>(count));
      put_all(id, bytes);
      std::string out = take(id, Order::queue, static_cast<size_t>(read_first));
      // With size 8 the puts numbered 8, 12, 16 and so on are the ones that spill. At those counts
      // the newest byte is alone in the upper half, and the pop takes the buffer back to the edge
      // of the block in the file.
      const int16_t newest = spill_pop(*state, id);
      ASSERT_EQ(newest, static_cast<uint8_t>(bytes.back()));
      spill_put(*state, newest, id);
      out += take(id, Order::queue);
      EXPECT_EQ(test::Bytes{out}, test::Bytes{bytes});
      EXPECT_TRUE(box.temp_files().empty());
      spill_free(*state, id);
    }
  }
}

// Reading first in, first out brings file blocks back into the lower half; pops that follow must
// not bring those blocks back a second time when they reach them in the file.
TEST_F(SpillTest, PopsAfterNextsReturnEachByteOnce) {
  for (int count = 8; count <= 40; ++count) {
    // Reading all of the bytes first is included; the pops must then find nothing.
    for (int read_first = 0; read_first <= count; ++read_first) {
      SCOPED_TRACE(::testing::Message() << count << " bytes, " << read_first << " read first");
      const int16_t id = spill_create(*state, 8);
      const std::string bytes = pattern(static_cast<size_t>(count), static_cast<uint32_t>(count));
      put_all(id, bytes);
      // With 12 bytes, memory holds 0, 1, 2 and 11, and the file holds 3 to 6 and 7 to 10. Reading
      // four bytes brings the first block back to yield byte 3. The pops must then give 11, fetch
      // 10 to 7 from the file, and find 6, 5 and 4 in memory. Fetching the first block again would
      // repeat bytes.
      const std::string front = take(id, Order::queue, static_cast<size_t>(read_first));
      ASSERT_EQ(test::Bytes{front}, test::Bytes{bytes.substr(0, front.size())});
      EXPECT_EQ(test::Bytes{take(id, Order::stack)},
                test::Bytes{reversed(bytes.substr(static_cast<size_t>(read_first)))});
      EXPECT_TRUE(box.temp_files().empty());
      spill_free(*state, id);
    }
  }
}

TEST_F(SpillTest, AQueueFoundEmptyStartsAgainAtTheFirstPosition) {
  const int16_t id = spill_create(*state, 512);
  // 300 bytes stay below the capacity of 512, so no file is involved. If the positions went on
  // from 300 after the drain, about 212 further puts would already reach the end and spill, and
  // the 511 puts below could not all stay in memory.
  put_all(id, pattern(300));
  EXPECT_EQ(take(id, Order::queue).size(), 300u);
  EXPECT_EQ(spill_next(*state, id), -1);
  const std::string bytes = pattern(512, 7);
  put_all(id, bytes.substr(0, 511));
  EXPECT_TRUE(box.temp_files().empty()) << "511 bytes fit again after the reset";
  put_all(id, bytes.substr(511));
  EXPECT_EQ(box.temp_files().size(), 1u);
  EXPECT_EQ(test::Bytes{take(id, Order::queue)}, test::Bytes{bytes});
  spill_free(*state, id);
}

TEST_F(SpillTest, TheRegistryHolds74BuffersAndReusesTheLowestSlot) {
  for (int16_t expected = 0; expected < kMaxLiveSpills; ++expected) {
    // On an empty registry the ids come in order from 0.
    ASSERT_EQ(spill_create(*state, 16), expected);
  }
  EXPECT_EQ(state->spills.live, kMaxLiveSpills);
  // The limit is on live buffers, and it refuses one more although a slot is still empty.
  EXPECT_EQ(spill_create(*state, 16), -1);
  EXPECT_EQ(state->spills.slots[kSpillSlots - 1], nullptr) << "the 75th slot stays empty";
  spill_free(*state, 5);
  EXPECT_EQ(spill_create(*state, 16), 5);
  for (int16_t id = 0; id < kMaxLiveSpills; ++id) spill_free(*state, id);
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_EQ(platform::heap_live_blocks(state->heap), 0);
}

TEST_F(SpillTest, FreeingAnEmptyOrUnknownSlotChangesNothing) {
  const int16_t id = spill_create(*state, 16);
  // The ids cover both sides of the table: -1 lies before it, 1 and 74 are slots within it that
  // hold no buffer, and 75 and 1000 lie past its end.
  for (const int16_t other : {int16_t{-1}, int16_t{1}, int16_t{74}, int16_t{75}, int16_t{1000}}) {
    EXPECT_EQ(spill_free(*state, other), 0);
  }
  // The live count must not drop for a free that found nothing, or the registry would admit too
  // many buffers later.
  EXPECT_EQ(state->spills.live, 1);
  spill_free(*state, id);
  EXPECT_EQ(spill_free(*state, id), 0) << "a second free of the same id";
  EXPECT_EQ(state->spills.live, 0);
}

TEST_F(SpillTest, FreeingABufferDeletesAFileThatStillHoldsUnreadBlocks) {
  for (const Order order : {Order::queue, Order::stack}) {
    SCOPED_TRACE(name_of(order));
    const int16_t id = spill_create(*state, 64);
    // 1000 bytes in blocks of 32 send 30 blocks to the file and leave 40 bytes in memory. Taking
    // 40 from either end reaches into the file but leaves most of it unread.
    put_all(id, pattern(1000));
    take(id, order, 40);
    ASSERT_EQ(box.temp_files().size(), 1u);
    spill_free(*state, id);
    EXPECT_TRUE(box.temp_files().empty());
  }
}

TEST_F(SpillTest, ASizeBelowTwoGivesNoBuffer) {
  // The size is split into two halves, so a size of 1 would give blocks of no bytes. Zero and
  // negative sizes are refused in the same way, with no slot and no memory taken.
  for (const int16_t size : {int16_t{1}, int16_t{0}, int16_t{-128}, int16_t{INT16_MIN}}) {
    EXPECT_EQ(spill_create(*state, size), -1) << size;
  }
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_EQ(platform::heap_live_blocks(state->heap), 0);
}

// A block needs the size, 100 bytes for the record and the heap's 8-byte header, rounded to 8.
TEST_F(SpillTest, AShortHeapLowersTheSizeInStepsOf128) {
  struct Case {
    int32_t heap;
    int16_t requested;
    int16_t block_size;  // -1: no buffer at all
  };
  // 2048 + 100 + 8 = 2156 rounds up to 2160, so a heap of 2160 is just enough for the full size.
  // At 2152 the request drops by 128 to 1920, which needs 2032 and gives halves of 960. The
  // smallest size, 128, needs 240; at 232 that fails too, and the next step would be 0, so there
  // is no buffer.
  const Case cases[] = {
      {platform::kArenaBytes, 2048, 1024},
      {2160, 2048, 1024},
      {2152, 2048, 960},
      {2100, 2048, 960},
      {1100, 2048, 448},
      {240, 2048, 64},
      {232, 2048, -1},
      {624, 512, 256},
      {616, 512, 192},
      {240, 512, 64},
      {230, 512, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "heap " << c.heap << ", size " << c.requested);
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, c.heap));
    const int16_t id = spill_create(*state, c.requested);
    if (c.block_size < 0) {
      EXPECT_EQ(id, -1);
      EXPECT_EQ(platform::heap_live_blocks(state->heap), 0);
      EXPECT_EQ(state->spills.live, 0);
      continue;
    }
    ASSERT_GE(id, 0);
    EXPECT_EQ(record(id).block_size, c.block_size);
    // The capacity follows the size that was really allocated and not the one requested.
    EXPECT_EQ(record(id).capacity, 2 * c.block_size);
    // The buffer really holds only that much: one byte more than capacity - 1 spills.
    const std::string bytes = pattern(static_cast<size_t>(2 * c.block_size));
    put_all(id, bytes.substr(0, bytes.size() - 1));
    EXPECT_TRUE(box.temp_files().empty());
    put_all(id, bytes.substr(bytes.size() - 1));
    EXPECT_EQ(box.temp_files().size(), 1u);
    EXPECT_EQ(test::Bytes{take(id, Order::stack)}, test::Bytes{reversed(bytes)});
    spill_free(*state, id);
  }
}

TEST_F(SpillTest, AFailedAllocationFallsBackToASmallerBufferOrGivesNone) {
  // The heap has room, but the first attempt is made to fail. The second asks for 2048 - 128 =
  // 1920 bytes, in halves of 960.
  platform::fault_arm(FaultOp::alloc, 1);
  const int16_t id = spill_create(*state, 2048);
  ASSERT_GE(id, 0);
  EXPECT_EQ(record(id).block_size, 960);
  spill_free(*state, id);

  // Now each attempt fails. The steps from 2048 down to 128 are 2048 / 128 = 16 calls, after which
  // the create gives up and leaves no slot in use.
  platform::fault_arm(FaultOp::alloc, 1, FaultKind::fail, true);
  EXPECT_EQ(spill_create(*state, 2048), -1);
  EXPECT_EQ(platform::fault_calls(FaultOp::alloc), 16) << "2048 down to 128";
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_EQ(platform::heap_live_blocks(state->heap), 0);
}

TEST_F(SpillTest, FilesAreNamedByTheClockBesideTheIntermediateFile) {
  fix_clock(0, 5, 9);
  const int16_t first = spill_create(*state, 8);
  const int16_t second = spill_create(*state, 8);
  put_all(first, pattern(8));
  EXPECT_EQ(box.temp_files(), std::vector<std::string>{"JQ059.TMP"});
  // The clock has not moved and the first buffer's file holds JQ059.TMP, so the second buffer
  // moves on to hundredths 10.
  put_all(second, pattern(8));
  std::vector<std::string> names = box.temp_files();
  // The order of a directory listing is not fixed, so the names are sorted first. As text, JQ0510
  // comes before JQ059.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"JQ0510.TMP", "JQ059.TMP"}));
  // Freeing one buffer must delete its own file and leave the other's in place.
  spill_free(*state, second);
  EXPECT_EQ(box.temp_files(), std::vector<std::string>{"JQ059.TMP"});
  // Once its last block is back, the file goes; the next spill starts a new file of that name.
  take(first, Order::queue);
  EXPECT_TRUE(box.temp_files().empty());
  put_all(first, pattern(8, 5));
  EXPECT_EQ(box.temp_files(), std::vector<std::string>{"JQ059.TMP"});
  spill_free(*state, first);
}

// A directory name of 200 characters makes the whole path long. Both the create and the later
// delete must use all of it, so the file is looked for at its exact path before and after the
// drain.
TEST_F(SpillTest, ALongDirectoryPartIsKeptWhole) {
  const std::string directory = box.path(std::string(200, 'd'));
  std::filesystem::create_directory(directory);
  keep(std::string(200, 'd'));
  set_intermediate(directory + "/JQR99INT.TMP");
  fix_clock(0, 5, 9);
  const int16_t id = spill_create(*state, 8);
  const std::string bytes = pattern(100);
  put_all(id, bytes);
  EXPECT_TRUE(std::filesystem::exists(directory + "/JQ059.TMP"));
  EXPECT_EQ(test::Bytes{take(id, Order::queue)}, test::Bytes{bytes});
  EXPECT_FALSE(std::filesystem::exists(directory + "/JQ059.TMP"));
  spill_free(*state, id);
  EXPECT_EQ(state->abort_flag, 0);
}

// A spill never opens what already holds a candidate name: not a file, not through a link, not
// a directory.  Such a name is passed over and left as it was.
TEST_F(SpillTest, AnExistingEntryOfACandidateNameIsLeftAlone) {
  fix_clock(0, 5, 9);
  box.write("target", "keep me");
  keep("target");
  enum class Entry { file, link_to_file, dangling_link, directory };
  // The clock is fixed, so each kind of entry stands at the very name the spill tries first.
  for (const Entry entry :
       {Entry::file, Entry::link_to_file, Entry::dangling_link, Entry::directory}) {
    SCOPED_TRACE(static_cast<int>(entry));
    const std::string taken = box.path("JQ059.TMP");
    switch (entry) {
      case Entry::file:
        box.write("JQ059.TMP", "someone's data");
        break;
      case Entry::link_to_file:
        // Opening this name for writing would reach through the link and overwrite the target's
        // text.
        std::filesystem::create_symlink(box.path("target"), taken);
        break;
      case Entry::dangling_link:
        // Opening this name with plain create would make the missing file through the link, which
        // is why its absence is checked below.
        std::filesystem::create_symlink(box.path("missing"), taken);
        break;
      case Entry::directory:
        std::filesystem::create_directory(taken);
        break;
    }
    const int16_t id = spill_create(*state, 8);
    const std::string bytes = pattern(40);
    EXPECT_EQ(put_all(id, bytes), 0);
    EXPECT_TRUE(box.exists("JQ0510.TMP")) << "the spill took the next candidate";
    EXPECT_EQ(test::Bytes{take(id, Order::stack)}, test::Bytes{reversed(bytes)});
    spill_free(*state, id);
    EXPECT_EQ(box.read("target"), "keep me");
    EXPECT_FALSE(box.exists("missing"));
    EXPECT_FALSE(box.exists("JQ0510.TMP"));
    if (entry == Entry::file) {
      EXPECT_EQ(box.read("JQ059.TMP"), "someone's data");
    }
    // Deletes the entry itself, be it file, link or empty directory, so that the next kind can be
    // made under the same name.
    std::filesystem::remove(taken);
    EXPECT_EQ(state->abort_flag, 0);
  }
}

// With all the clock's candidates taken (many conversions in one folder, each buffer trying
// the same names within a hundredth), a spill goes on to the further names of the same form
// and leaves every taken one as it was.  Only a folder that cannot take a file at all ends the
// search, with the write error latched.
TEST_F(SpillTest, WithEveryClockCandidateTakenASpillTakesAFurtherName) {
  fix_clock(3, 4, 50);
  for (int h = 0; h < 100; ++h) {
    const std::string name = "JQ34" + std::to_string(h) + ".TMP";
    box.write(name, "someone's " + name);
    keep(name);
  }
  const int16_t id = spill_create(*state, 8);
  const std::string bytes = pattern(40);
  EXPECT_EQ(put_all(id, bytes), 0);
  EXPECT_EQ(state->abort_flag, 0);
  ASSERT_EQ(box.temp_files().size(), 101u) << "one file of the buffer's own";
  // The further name is the one file that is no taken name; it may itself begin with JQ34.
  std::string further;
  for (const std::string& name : box.temp_files()) {
    const bool taken =
        name.rfind("JQ34", 0) == 0 && name.size() <= std::string("JQ3499.TMP").size();
    if (!taken) further = name;
  }
  EXPECT_EQ(further.size(), std::string("JQ123456.TMP").size()) << further;
  EXPECT_FALSE(further.empty()) << "a name of JQ, six digits and .TMP";
  for (const char c : further.substr(2, 6)) EXPECT_TRUE(c >= '0' && c <= '9') << further;
  EXPECT_EQ(test::Bytes{take(id, Order::queue)}, test::Bytes{bytes});
  spill_free(*state, id);
  EXPECT_EQ(box.temp_files().size(), 100u);
  for (int h = 0; h < 100; ++h) {
    const std::string name = "JQ34" + std::to_string(h) + ".TMP";
    EXPECT_EQ(box.read(name), "someone's " + name) << "a taken name is never touched";
  }

  set_intermediate(box.path("missing-folder/JQR99INT.TMP"));
  const int16_t lost = spill_create(*state, 8);
  EXPECT_EQ(put_all(lost, bytes.substr(0, 7)), 0);
  EXPECT_EQ(spill_put(*state, 'z', lost), 4) << "a folder that takes no file";
  EXPECT_EQ(state->abort_flag, 1);
  EXPECT_EQ(test::Bytes{take(lost, Order::queue)}, test::Bytes{bytes.substr(0, 3) + "z"})
      << "the upper half is gone; what is left is consistent and bounded";
  spill_free(*state, lost);
}

// A buffer holds as many blocks as the disk gives it: more than a 16-bit count, which once
// ended a column of 8 MiB.  Two-byte buffers move one byte per block, so that a short test
// reaches the count.
TEST_F(SpillTest, ABufferHoldsMoreThan32767Blocks) {
  constexpr int kBytes = 33000;
  const int16_t id = spill_create(*state, 2);
  const std::string bytes = pattern(kBytes);
  EXPECT_EQ(put_all(id, bytes), 0);
  EXPECT_GT(record(id).spilled_blocks, 32767);
  EXPECT_EQ(state->abort_flag, 0) << "no error latched for the count";
  EXPECT_TRUE(test::same_bytes(take(id, Order::queue), bytes));
  spill_free(*state, id);
  EXPECT_EQ(state->abort_flag, 0);
}

// One way to make an operation fail. A persistent fault goes on from the chosen call; any other
// strikes that call alone.
struct FaultCase {
  FaultOp op;
  FaultKind kind;
  bool persistent;
  const char* name;
};

// free_early frees the buffer while blocks are still unread in the file, so the delete falls to
// spill_free and not to the last take.
enum class Scenario { queue, stack, free_early };

class SpillFaultTest : public SpillTest {
 protected:
  // A buffer of 64 bytes and 200 bytes put: five blocks go through the file.
  std::string run(Scenario scenario, const std::string& bytes, int16_t* put_failure) {
    const int16_t id = spill_create(*state, 64);
    EXPECT_GE(id, 0);
    *put_failure = put_all(id, bytes);
    std::string out;
    switch (scenario) {
      case Scenario::queue:
        out = take(id, Order::queue);
        break;
      case Scenario::stack:
        out = take(id, Order::stack);
        break;
      case Scenario::free_early:
        // The ten oldest bytes are still in memory, where the lower half holds the first 31 of the
        // 200, so this take reads nothing from the file.
        out = take(id, Order::queue, 10);
        break;
    }
    // The buffer is freed after a failure as well, since the caller then checks that no memory,
    // handle or slot is left.
    spill_free(*state, id);
    return out;
  }
};

// The I/O-error loop: fail the Nth call of one operation, for N = 1, 2, ... until a run no longer
// meets the fault.  Every run ends with the error latched (or the bytes whole), its output a
// part of the right output in the right order, and nothing left: no block, no handle, no file.
TEST_F(SpillFaultTest, EveryTemporaryFileFailureIsLatchedAndLeavesNothingBehind) {
  const FaultCase cases[] = {
      {FaultOp::open, FaultKind::fail, false, "open"},
      {FaultOp::open, FaultKind::fail, true, "every open from then on"},
      {FaultOp::read, FaultKind::fail, false, "read"},
      {FaultOp::read, FaultKind::store_nothing, false, "read storing nothing"},
      {FaultOp::read, FaultKind::store_part, false, "read short of one byte"},
      {FaultOp::write, FaultKind::fail, false, "write"},
      {FaultOp::write, FaultKind::store_nothing, false, "write storing nothing"},
      {FaultOp::write, FaultKind::store_part, false, "write short of one byte"},
      {FaultOp::write, FaultKind::fail, true, "every write from then on"},
      {FaultOp::remove, FaultKind::fail, false, "remove"},
  };
  const std::string bytes = pattern(200);
  for (const FaultCase& c : cases) {
    for (const Scenario scenario : {Scenario::queue, Scenario::stack, Scenario::free_early}) {
      // The output of a run without loss: everything in put order, everything reversed, or just
      // the first ten bytes.
      const std::string right = scenario == Scenario::stack        ? reversed(bytes)
                                : scenario == Scenario::free_early ? bytes.substr(0, 10)
                                                                   : bytes;
      bool fired = true;
      // nth moves the fault one call further each time. The last round asks for a call that the
      // run does not reach, so it ends the loop and also checks a complete run without a fault.
      for (int64_t nth = 1; fired; ++nth) {
        SCOPED_TRACE(::testing::Message() << c.name << " fails at call " << nth << ", scenario "
                                          << static_cast<int>(scenario));
        ASSERT_LT(nth, 100) << "the fault never stops firing";
        // The flag is latched and the state is shared by all rounds, so it is cleared before each
        // one; otherwise an old error would count for the new run.
        state->abort_flag = 0;
        platform::fault_arm(c.op, nth, c.kind, c.persistent);
        int16_t put_failure = 0;
        const std::string out = run(scenario, bytes, &put_failure);
        // Whether the fault struck has to be asked before it is cleared.
        fired = platform::fault_fired();
        platform::fault_clear();

        ASSERT_EQ(platform::heap_live_blocks(state->heap), 0);
        ASSERT_EQ(platform::open_file_count(state->files), 0);
        EXPECT_EQ(state->spills.live, 0);
        // A put that fails must report 4 and latch the error. The reverse does not hold: an error
        // met in a take or in the free latches as well, with each put successful.
        if (put_failure != 0) {
          EXPECT_EQ(put_failure, 4);
          EXPECT_EQ(state->abort_flag, 1);
        }
        if (!fired || state->abort_flag == 0) {
          // Only a failed create is got over without loss: the next candidate name is taken.
          EXPECT_TRUE(!fired || c.op == FaultOp::open);
          EXPECT_EQ(test::Bytes{out}, test::Bytes{right});
        } else {
          // Lost blocks are allowed once the error is latched, but the bytes that do come out must
          // be genuine and in their order.
          EXPECT_TRUE(is_subsequence(out, right)) << "bytes invented or out of order";
        }
        const std::vector<std::string> left = box.temp_files();
        if (!left.empty()) {
          // Only the delete that spill_free makes last can leave its file; it is reported.
          EXPECT_EQ(c.op, FaultOp::remove);
          EXPECT_EQ(scenario, Scenario::free_early);
          EXPECT_EQ(left.size(), 1u);
          EXPECT_EQ(state->abort_flag, 1);
          // Removed so that the next round starts with no temporary file and finds its names free.
          for (const std::string& name : left) std::filesystem::remove(box.path(name));
        }
      }
    }
  }
}

// A whole run whose column text spills: a temporary file that cannot be made, written or
// deleted ends the run as aborted, with the Navy DIF file removed and no temporary file left.
TEST_F(SpillTest, AFailingTemporaryFileAbortsTheRun) {
  using test::tok;
  const std::string two_columns = tok(19587, {"0", "2", "1", "4", "0", "5", "8", "0"});
  // The 3000 bytes in the first column are what makes the column text outgrow its memory; the
  // second column holds a single byte.
  const std::string document =
      two_columns + tok(13410) + std::string(3000, 'a') + tok(2152) + "b" + tok(13413) + "z";
  // A run without faults comes first. It shows that the document converts, and its count of opens
  // shows that a temporary file is used. Without a spill the faults at opens 3 and 4 would not
  // strike and the cases below would prove nothing.
  const test::RunResult clean = test::convert(*state, box, document);
  ASSERT_EQ(clean.code, 0);
  ASSERT_GT(platform::fault_calls(FaultOp::open), 2) << "the column text should spill";

  struct Case {
    FaultOp op;
    int64_t nth;  // opens 1 and 2 are the Navy DIF file and the intermediate file
    FaultKind kind;
    bool persistent;
    const char* name;
  };
  // The third open is the one that makes the temporary file and the fourth opens it again. Both
  // faults persist, so trying another candidate name does not help. The failed delete strikes
  // once, and even then the run must end as aborted with the file gone.
  const Case cases[] = {
      {FaultOp::open, 3, FaultKind::fail, true, "no temporary file can be made"},
      {FaultOp::open, 4, FaultKind::fail, true, "the temporary file cannot be opened again"},
      {FaultOp::remove, 1, FaultKind::fail, false, "a delete of the temporary file fails once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fault_arm(c.op, c.nth, c.kind, c.persistent);
    const test::RunResult run = test::convert(*state, box, document);
    EXPECT_TRUE(platform::fault_fired());
    platform::fault_clear();
    // The three faults end the run with the same code, whichever step of the temporary file
    // failed.
    EXPECT_EQ(run.code, 13);
    EXPECT_FALSE(run.output_exists);
    EXPECT_FALSE(run.intermediate_exists);
    EXPECT_TRUE(box.temp_files().empty());
    // An aborted run must also give back its buffers, since the next case converts with the same
    // state.
    EXPECT_EQ(state->spills.live, 0);
  }
}

}  // namespace
}  // namespace jqr
