// The platform layer: heap arena, file services and fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "support/sandbox.h"

namespace jqr::platform {
namespace {

// Runs the arena allocator and the file calls through short scripted sequences and arms faults to
// see how failures are returned. Two fixtures give each test its own zeroed Heap, or its own
// sandbox and FileTable, and their teardown requires that no block is live and no handle open.
// Armed faults belong to neither object, so teardown clears them before the next test.
// FirstFitModel is a second, simpler allocator that runs in step with the real one and predicts
// where each block lands. Many file checks depend on the position or the bytes left by the call
// before, so the order of statements matters.
class HeapTest : public ::testing::Test {
 protected:
  // A test must free its blocks before it ends, because the live count is checked before the arena
  // is released.
  void TearDown() override {
    fault_clear();
    EXPECT_EQ(heap_live_blocks(*heap), 0);
    heap_release(*heap);
  }
  std::unique_ptr<Heap> heap = std::make_unique<Heap>();  // all zero: a fresh heap
};

TEST_F(HeapTest, FreedNeighboursMergeSoTheWholeArenaCanBeTakenAgain) {
  void* a = local_alloc(*heap, 20000);
  void* b = local_alloc(*heap, 20000);
  void* c = local_alloc(*heap, 20000);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Three blocks of 20000 leave too small a tail for a fourth, so the failure shows that the arena
  // was really used up.
  EXPECT_EQ(local_alloc(*heap, 20000), nullptr);
  // Freeing a and c first leaves b between two holes. Its release must then join both sides, or no
  // single hole could hold the request for nearly the whole arena.
  local_free(*heap, a);
  local_free(*heap, c);
  local_free(*heap, b);  // merges with both neighbours
  void* whole = local_alloc(*heap, kArenaBytes - 64);
  EXPECT_NE(whole, nullptr);
  local_free(*heap, whole);
}

TEST_F(HeapTest, FirstFitReusesTheLowestHole) {
  void* a = local_alloc(*heap, 100);
  void* b = local_alloc(*heap, 100);
  local_free(*heap, a);
  // The tail behind b could also serve 50 bytes, so getting a's address back shows that the search
  // starts at the bottom of the arena.
  void* c = local_alloc(*heap, 50);
  EXPECT_EQ(c, a);
  local_free(*heap, b);
  local_free(*heap, c);
}

// First fit written out over a list of segments: where each block must land, and which requests
// must fail, whatever the heap keeps to find its holes sooner.
class FirstFitModel {
 public:
  explicit FirstFitModel(uint32_t capacity) : segments_{{0, capacity, true}} {}

  // The block's offset in the arena, or -1 when no hole is large enough.
  int64_t take(uint32_t bytes) {
    // A request for 50 bytes gives 65, rounded down to 64, and one for 100 gives 112. The smallest
    // request, 1 byte, takes 16.
    const uint32_t need = (bytes + 8 + 7) & ~7u;  // the 8-byte header, rounded to 8
    for (size_t i = 0; i < segments_.size(); ++i) {
      Segment& hole = segments_[i];
      if (!hole.free || hole.size < need) continue;
      // A remainder under 16 bytes stays with the block instead of becoming a hole. A hole of 112
      // with a need of 64 splits into 64 and 48, while a need of 104 takes all 112.
      if (hole.size - need >= 16) {
        // The insertion can move the vector's storage, which ends the life of the reference
        // `hole`. The lines after it therefore index segments_[i] again.
        segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         {hole.offset + need, hole.size - need, true});
        segments_[i].size = need;
      }
      segments_[i].free = false;
      // Offsets are those of the caller's bytes, past the header, so the first block of an empty
      // arena is at 8.
      return segments_[i].offset + 8;
    }
    return -1;
  }

  // The block must be an offset that take returned and that has not been given back since, because
  // the search stops only at a match.
  void give_back(int64_t block) {
    size_t i = 0;
    while (segments_[i].offset + 8 != block) ++i;
    segments_[i].free = true;
    // The right neighbour is absorbed first, which leaves index i valid for the left merge. That
    // merge then takes over the combined size, so a release between two holes ends as one segment.
    if (i + 1 < segments_.size() && segments_[i + 1].free) {
      segments_[i].size += segments_[i + 1].size;
      segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    if (i > 0 && segments_[i - 1].free) {
      segments_[i - 1].size += segments_[i].size;
      segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

 private:
  struct Segment {
    uint32_t offset;
    uint32_t size;
    bool free;
  };
  // Kept in order of offset and covering the capacity without gaps. Two free segments never stand
  // side by side, since give_back merges them at once.
  std::vector<Segment> segments_;
};

TEST_F(HeapTest, BlocksLandWhereFirstFitPutsThemOverLongRandomSequences) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 r(seed);
    // Odd seeds use a small arena of 12000 bytes, where large requests soon fail, and even seeds
    // use the full one.
    const int32_t capacity = seed % 2 == 0 ? kArenaBytes : 12000;
    ASSERT_TRUE(heap_set_capacity(*heap, capacity));
    FirstFitModel model(static_cast<uint32_t>(capacity));
    std::vector<void*> live;
    for (int step = 0; step < 3000; ++step) {
      // Three steps in five allocate, so the arena tends to fill and refusals get compared as well
      // as placements.
      if (live.empty() || r() % 5 < 3) {
        // About one request in eight is drawn from 1 to 9000 bytes, the others from 1 to 300,
        // which leaves holes of very mixed sizes.
        const uint32_t bytes = 1 + r() % (r() % 8 == 0 ? 9000 : 300);
        void* block = local_alloc(*heap, bytes);
        const int64_t expected = model.take(bytes);
        // Checking at each step stops at the first divergence, and the seed and step in the
        // message identify it.
        ASSERT_EQ(block == nullptr ? -1 : static_cast<unsigned char*>(block) - heap->arena,
                  expected)
            << "seed " << seed << ", step " << step << ", " << bytes << " bytes";
        if (block != nullptr) live.push_back(block);
      } else {
        // A random victim opens holes in the middle of the arena, not just at its end.
        const size_t pick = r() % live.size();
        model.give_back(static_cast<unsigned char*>(live[pick]) - heap->arena);
        local_free(*heap, live[pick]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      }
    }
    // The heap must be empty again before the next seed can set its capacity.
    for (void* block : live) local_free(*heap, block);
  }
}

TEST_F(HeapTest, SmallerCapacityAndHighWater) {
  ASSERT_TRUE(heap_set_capacity(*heap, 4096));
  heap_reset_high_water(*heap);
  void* a = local_alloc(*heap, 3000);
  ASSERT_NE(a, nullptr);
  // At most 1096 of the 4096 bytes remain after the first block, so 2000 cannot fit.
  EXPECT_EQ(local_alloc(*heap, 2000), nullptr);
  EXPECT_GE(heap_high_water(*heap), 3000);
  EXPECT_FALSE(heap_set_capacity(*heap, 8192)) << "capacity changes only while the heap is empty";
  local_free(*heap, a);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two conditions are nested because a preprocessor without __has_feature could not parse the
// call in a combined one.
#define JQR_TEST_POISONED_HEAP 1
#endif
#endif

#ifdef JQR_TEST_POISONED_HEAP
// Under AddressSanitizer the arena's bytes that no block owns are poisoned, so that the fast
// paths' word-sized moves into the spare bytes behind a buffer are checked against the block's
// real end.
TEST_F(HeapTest, UnderAddressSanitizerABytePastABlockOrInAFreedOneIsReported) {
  // This style runs the test binary again for each death test, so the blocks allocated inside the
  // statements live in the child and do not count in this process's teardown.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the header, 10 bytes round up to 24, which leaves 6 spare bytes behind the block. The
  // volatile pointer keeps the compiler from dropping the writes.
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile uint8_t*>(local_alloc(*heap, 10));
        block[9] = 1;   // the block's own last byte
        block[10] = 1;  // one past it: the rounding, which nobody owns
      },
      "AddressSanitizer");
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile uint8_t*>(local_alloc(*heap, 100));
        local_free(*heap, const_cast<uint8_t*>(block));
        static_cast<void>(block[0]);
      },
      "AddressSanitizer");
  void* kept = local_alloc(*heap, 40);
  void* next = local_alloc(*heap, 40);
  local_free(*heap, kept);
  local_free(*heap, next);
  // Each 40-byte block occupies 48 with its header, so the merged hole is at least 96 bytes, and
  // 88 is those 96 less one header.
  void* merged =
      local_alloc(*heap, 88);  // both blocks and the header between them, unpoisoned again
  ASSERT_EQ(merged, kept);
  // Writing all 88 bytes would be reported if the old header or either freed block were still
  // poisoned.
  std::memset(merged, 0xAB, 88);
  local_free(*heap, merged);
}
#endif

TEST_F(HeapTest, InjectedAllocationFaultHitsOnlyTheNthCallUnlessPersistent) {
  // The count starts at arming: a is call 1 and succeeds, call 2 fails, and call 3 works again.
  fault_arm(FaultOp::alloc, 2);
  void* a = local_alloc(*heap, 10);
  EXPECT_EQ(local_alloc(*heap, 10), nullptr);
  void* c = local_alloc(*heap, 10);
  EXPECT_NE(c, nullptr);
  EXPECT_TRUE(fault_fired());
  local_free(*heap, a);
  local_free(*heap, c);

  // With the last argument true the fault does not wear off after its first hit, so both calls
  // fail.
  fault_arm(FaultOp::alloc, 1, FaultKind::fail, true);
  EXPECT_EQ(local_alloc(*heap, 10), nullptr);
  EXPECT_EQ(local_alloc(*heap, 10), nullptr);
}

class FilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fault_clear();
    EXPECT_EQ(open_file_count(files), 0);
  }
  test::Sandbox box;
  FileTable files{};
};

TEST_F(FilesTest, WriteSeekBackReadAndTruncate) {
  const std::string p = box.path("F.DIF");
  FileHandle h = file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate,
                           Sharing::deny_read_write);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(file_write(files, h, "ABCDEF", 6), 6);
  // The offset is relative to the current position: 6 - 4 gives 2, and the read of "CD" then moves
  // it to 4, where the truncation cuts.
  EXPECT_EQ(file_seek(files, h, -4), 2);
  char got[4] = {};
  EXPECT_EQ(file_read(files, h, got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "CD");
  EXPECT_EQ(file_truncate_here(files, h), 0);
  EXPECT_EQ(file_close(files, h), 0);
  EXPECT_EQ(box.read("F.DIF"), "ABCD");
}

TEST_F(FilesTest, CreateNewNeverOpensAnExistingNameOrLink) {
  box.write("TAKEN.TMP", "x");
  // The link's target does not exist, so an open that followed the link would create ELSEWHERE.
  // Its absence at the end rules that out.
  std::filesystem::create_symlink(box.path("ELSEWHERE"), box.path("LINK.TMP"));
  EXPECT_EQ(file_open(files, box.path("TAKEN.TMP").c_str(), Access::read_write,
                      Creation::create_new, Sharing::deny_read_write),
            kNoFile);
  EXPECT_EQ(file_open(files, box.path("LINK.TMP").c_str(), Access::read_write, Creation::create_new,
                      Sharing::deny_read_write),
            kNoFile);
  EXPECT_FALSE(box.exists("ELSEWHERE"));
}

TEST_F(FilesTest, DenyReadWriteKeepsASecondOpenOut) {
  const std::string p = box.path("LOCKED");
  FileHandle h = file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate,
                           Sharing::deny_read_write);
  ASSERT_NE(h, kNoFile);
  // Both opens come from the same process, so the lock has to tell two handles apart, not just two
  // processes.
  EXPECT_EQ(file_open(files, p.c_str(), Access::read, Creation::must_exist, Sharing::deny_write),
            kNoFile);
  file_close(files, h);
  // The same call succeeds after the close, which shows that the held handle alone caused the
  // refusal.
  FileHandle again =
      file_open(files, p.c_str(), Access::read, Creation::must_exist, Sharing::deny_write);
  EXPECT_NE(again, kNoFile);
  file_close(files, again);
}

// A create-or-truncate that the holder's lock refuses must leave the held file as it was.
TEST_F(FilesTest, ARefusedTruncatingOpenLeavesTheHeldFileWhole) {
  const std::string p = box.path("HELD");
  FileHandle h = file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate,
                           Sharing::deny_read_write);
  ASSERT_NE(h, kNoFile);
  ASSERT_EQ(file_write(files, h, "contents", 8), 8);
  // Both sharing modes are tried, since truncating before the lock is granted would empty the file
  // even though the open fails.
  for (Sharing sharing : {Sharing::deny_read_write, Sharing::deny_write}) {
    EXPECT_EQ(
        file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate, sharing),
        kNoFile);
  }
  EXPECT_EQ(box.read("HELD"), "contents");
  file_close(files, h);
}

TEST_F(FilesTest, APartialTransferMovesAllButTheLastByte) {
  const std::string p = box.path("F");
  FileHandle h = file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate,
                           Sharing::deny_read_write);
  ASSERT_NE(h, kNoFile);
  fault_arm(FaultOp::write, 1, FaultKind::store_part);
  EXPECT_EQ(file_write(files, h, "ABCD", 4), 3);
  // The fault is spent, so this write is whole and follows the three stored bytes: the file holds
  // "ABCEF" and the position is 5.
  EXPECT_EQ(file_write(files, h, "EF", 2), 2);
  EXPECT_EQ(file_seek(files, h, -5), 0);
  fault_arm(FaultOp::read, 1, FaultKind::store_part);
  char got[8] = {};
  // One byte short of five gives "ABCE", and the zeroed buffer ends the string for the comparison.
  EXPECT_EQ(file_read(files, h, got, 5), 4);
  EXPECT_EQ(std::string(got), "ABCE");
  file_close(files, h);
}

TEST_F(FilesTest, FindFirstSeesOrdinaryFilesOnly) {
  box.write("PLAIN.INT", "12345");
  box.write(".HIDDEN", "1");
  uint64_t size = 0;
  EXPECT_TRUE(find_first(box.path("PLAIN.INT").c_str(), &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(find_first(box.path(".HIDDEN").c_str(), &size));
  // The sandbox directory exists, yet it is refused because it is not a file.
  EXPECT_FALSE(find_first(box.dir().c_str(), &size));
  EXPECT_FALSE(find_first(box.path("MISSING").c_str(), &size));
}

TEST_F(FilesTest, InjectedReadAndWriteFaults) {
  const std::string p = box.path("F");
  FileHandle h = file_open(files, p.c_str(), Access::read_write, Creation::create_or_truncate,
                           Sharing::deny_read_write);
  ASSERT_NE(h, kNoFile);
  fault_arm(FaultOp::write, 1, FaultKind::store_nothing);
  EXPECT_EQ(file_write(files, h, "AB", 2), 0);
  fault_arm(FaultOp::write, 1);
  EXPECT_EQ(file_write(files, h, "AB", 2), -1);
  EXPECT_EQ(file_write(files, h, "AB", 2), 2);
  fault_arm(FaultOp::seek, 1);
  // The failed seek must leave the position at 2, or the identical seek after it could not arrive
  // at 0.
  EXPECT_EQ(file_seek(files, h, -2), -1);
  EXPECT_EQ(file_seek(files, h, -2), 0);
  fault_arm(FaultOp::read, 1, FaultKind::store_nothing);
  char got[2];
  EXPECT_EQ(file_read(files, h, got, 2), 0);
  // Only a delete uses up this fault, so the close in between leaves it armed.
  fault_arm(FaultOp::remove, 1);
  file_close(files, h);
  EXPECT_EQ(file_delete(p.c_str()), -1);
  EXPECT_TRUE(box.exists("F"));
  EXPECT_EQ(file_delete(p.c_str()), 0);
}

// The spill files' calls: an exclusive create that refuses any existing entry, opens that take
// no lock, and transfers at an offset that leave the file position where it was.
TEST_F(FilesTest, PrivateFilesAreCreatedExclusivelyAndMovedAtOffsets) {
  box.write("TAKEN.TMP", "x");
  std::filesystem::create_symlink(box.path("ELSEWHERE"), box.path("LINK.TMP"));
  for (const char* name : {"TAKEN.TMP", "LINK.TMP"}) {
    EXPECT_EQ(file_open_private(files, box.path(name).c_str(), PrivateOpen::create_new), kNoFile)
        << name;
  }
  EXPECT_FALSE(box.exists("ELSEWHERE"));
  EXPECT_EQ(box.read("TAKEN.TMP"), "x");

  const std::string p = box.path("OWN.TMP");
  FileHandle h = file_open_private(files, p.c_str(), PrivateOpen::create_new);
  ASSERT_NE(h, kNoFile);
  // The upper half is written first, so the result "ABCD" depends on the offsets and not on the
  // order of the calls.
  EXPECT_EQ(file_write_at(files, h, "CD", 2, 2), 2);
  EXPECT_EQ(file_write_at(files, h, "AB", 2, 0), 2);
  EXPECT_EQ(file_close(files, h), 0);
  EXPECT_EQ(box.read("OWN.TMP"), "ABCD");

  FileHandle writer = file_open_private(files, p.c_str(), PrivateOpen::read_write);
  FileHandle reader = file_open_private(files, p.c_str(), PrivateOpen::read);
  ASSERT_NE(writer, kNoFile);
  ASSERT_NE(reader, kNoFile) << "no lock keeps a second open out";
  EXPECT_EQ(file_write_at(files, writer, "EF", 2, 4), 2);
  char got[8] = {};
  // The count comes before the offset: 4 bytes from offset 2 of "ABCDEF" are "CDEF", while from
  // offset 5 just one byte is left.
  EXPECT_EQ(file_read_at(files, reader, got, 4, 2), 4);
  EXPECT_EQ(std::string(got, 4), "CDEF");
  EXPECT_EQ(file_read_at(files, reader, got, 4, 5), 1) << "a read stops at the end of the file";
  EXPECT_EQ(file_seek(files, reader, 0), 0) << "the position stays where it was";
  file_close(files, writer);
  file_close(files, reader);
  // Neither of these modes creates a missing file, which the last check confirms for both.
  EXPECT_EQ(file_open_private(files, box.path("MISSING").c_str(), PrivateOpen::read), kNoFile);
  EXPECT_EQ(file_open_private(files, box.path("MISSING").c_str(), PrivateOpen::read_write),
            kNoFile);
  EXPECT_FALSE(box.exists("MISSING"));
}

TEST_F(FilesTest, InjectedFaultsReachThePrivateOpensAndPositionedTransfers) {
  const std::string p = box.path("OWN.TMP");
  fault_arm(FaultOp::open, 1);
  // The injected failure must strike before anything is created, because a leftover entry would
  // make the exclusive create below fail too.
  EXPECT_EQ(file_open_private(files, p.c_str(), PrivateOpen::create_new), kNoFile);
  EXPECT_FALSE(box.exists("OWN.TMP"));
  FileHandle h = file_open_private(files, p.c_str(), PrivateOpen::create_new);
  ASSERT_NE(h, kNoFile);
  fault_arm(FaultOp::write, 1, FaultKind::store_part);
  EXPECT_EQ(file_write_at(files, h, "ABCD", 4, 0), 3);
  fault_arm(FaultOp::write, 1, FaultKind::store_nothing);
  EXPECT_EQ(file_write_at(files, h, "XY", 2, 0), 0);
  fault_arm(FaultOp::write, 1);
  EXPECT_EQ(file_write_at(files, h, "XY", 2, 0), -1);
  // Only the shortened first write left bytes behind. The two faulted writes of "XY" at offset 0
  // changed nothing.
  EXPECT_EQ(box.read("OWN.TMP"), "ABC");
  char got[4] = {};
  fault_arm(FaultOp::read, 1);
  EXPECT_EQ(file_read_at(files, h, got, 3, 0), -1);
  fault_arm(FaultOp::read, 1, FaultKind::store_nothing);
  EXPECT_EQ(file_read_at(files, h, got, 3, 0), 0);
  fault_arm(FaultOp::read, 1, FaultKind::store_part);
  EXPECT_EQ(file_read_at(files, h, got, 3, 0), 2);
  EXPECT_EQ(std::string(got, 2), "AB");
  file_close(files, h);
}

}  // namespace
}  // namespace jqr::platform
