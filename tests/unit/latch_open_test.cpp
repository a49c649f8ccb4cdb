// The error latch and the four open modes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/faults.h"
#include "platform/files.h"
#include "state/error_latch.h"
#include "state/open_file.h"
#include "state/run_phase.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using platform::FaultOp;

// Each code sets exactly one of the two flags. Codes 5 and 12 raise the warning and return 0, so a
// caller testing for nonzero carries on; 2, 4, 8 and 10 raise the abort flag and come back
// unchanged.
TEST(LatchError, SoftCodesWarnAndGiveZeroHardCodesAbortAndComeBack) {
  struct Case {
    int16_t code;
    int16_t returned;
    int16_t warning;
    int16_t abort;
  };
  const Case cases[] = {{5, 0, 1, 0}, {12, 0, 1, 0}, {2, 2, 0, 1},
                        {4, 4, 0, 1}, {8, 8, 0, 1},  {10, 10, 0, 1}};
  for (const Case& c : cases) {
    // A new state for each code, because the zero expectations would fail on a flag left set by
    // the code before.
    auto s = test::fresh_state();
    EXPECT_EQ(latch_error(*s, c.code), c.returned) << c.code;
    EXPECT_EQ(s->warning_flag, c.warning) << c.code;
    EXPECT_EQ(s->abort_flag, c.abort) << c.code;
  }
}

class OpenFileTest : public test::ConversionTest {
 protected:
  // The DOS version is set without a state argument, so a change made by one test would outlive
  // its state. It goes back to 5.0 even when the test body stopped at a failed ASSERT.
  void TearDown() override {
    platform::set_dos_version(0x0500);
    ConversionTest::TearDown();
  }
  std::string path(const char* name) const { return box.path(name); }
  // Reads from the handle's current position, not from the start, and returns at most 64 bytes. A
  // failed read (negative count) gives an empty string, the same as end of file.
  std::string read_all(FileHandle h) const {
    std::string got(64, '\0');
    const int32_t n = platform::file_read(state->files, h, got.data(), 64);
    got.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return got;
  }
};

TEST_F(OpenFileTest, ModeOneReadsAnExistingFileOnlyAndOtherModesCountAsOne) {
  EXPECT_EQ(open_file(*state, path("MISSING").c_str(), 1), kNoFile);
  EXPECT_EQ(open_file(*state, path("MISSING").c_str(), 7), kNoFile);
  // Neither failed open may leave an empty file behind.
  EXPECT_FALSE(box.exists("MISSING"));
  box.write("IN", "text");
  for (int16_t mode : {1, 0, -3, 5}) {
    const FileHandle h = open_file(*state, path("IN").c_str(), mode);
    ASSERT_NE(h, kNoFile) << mode;
    EXPECT_EQ(read_all(h), "text");
    EXPECT_EQ(platform::file_write(state->files, h, "x", 1), -1)
        << "mode " << mode << " must be read only";
    platform::file_close(state->files, h);
  }
}

TEST_F(OpenFileTest, ModeTwoCreatesOrTruncatesAndCanReadBack) {
  box.write("OUT", "old contents");
  const FileHandle h = open_file(*state, path("OUT").c_str(), 2);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(platform::file_write(state->files, h, "AB", 2), 2);
  // The write left the position at 2, so moving by -2 puts the read back at byte 0. Had the old
  // contents not been truncated, the read would give "ABd contents".
  EXPECT_EQ(platform::file_seek(state->files, h, -2), 0);
  EXPECT_EQ(read_all(h), "AB");
  platform::file_close(state->files, h);
  EXPECT_EQ(box.read("OUT"), "AB");
}

TEST_F(OpenFileTest, ModeThreeKeepsContentsFromTheStartAndCreatesWhenMissing) {
  box.write("SPILL", "abcdef");
  FileHandle h = open_file(*state, path("SPILL").c_str(), 3);
  ASSERT_NE(h, kNoFile);
  // The position starts at 0, so "XY" replaces "ab" and the four bytes behind it stay.
  EXPECT_EQ(platform::file_write(state->files, h, "XY", 2), 2);
  platform::file_close(state->files, h);
  EXPECT_EQ(box.read("SPILL"), "XYcdef");

  h = open_file(*state, path("NEW").c_str(), 3);
  ASSERT_NE(h, kNoFile);
  platform::file_close(state->files, h);
  EXPECT_TRUE(box.exists("NEW"));
}

TEST_F(OpenFileTest, ModeFourAppendsAndCreatesWhenMissing) {
  box.write("LIST", "one;");
  FileHandle h = open_file(*state, path("LIST").c_str(), 4);
  ASSERT_NE(h, kNoFile);
  EXPECT_EQ(platform::file_write(state->files, h, "two;", 4), 4);
  platform::file_close(state->files, h);
  EXPECT_EQ(box.read("LIST"), "one;two;");

  h = open_file(*state, path("FRESH").c_str(), 4);
  ASSERT_NE(h, kNoFile);
  platform::file_close(state->files, h);
  EXPECT_EQ(box.read("FRESH"), "");
}

// A failed first attempt of mode 3 falls back to create-or-truncate; one of mode 4 (the
// exception list, which other runs append to) to a create that never truncates, so that the
// entries already there survive whatever made the first attempt fail.
TEST_F(OpenFileTest, ModesThreeAndFourTryASecondTimeAfterAnyFailure) {
  struct Case {
    int16_t mode;
    const char* left;
  };
  for (const Case c : {Case{3, ""}, Case{4, "kept?"}}) {
    // Written anew on each pass, since the mode 3 pass leaves the file empty.
    box.write("F", "kept?");
    // Makes the first open fail and lets the second through. Arming also restarts the call count,
    // which is why each pass expects 2 and not a running total.
    platform::fault_arm(FaultOp::open, 1);
    const FileHandle h = open_file(*state, path("F").c_str(), c.mode);
    ASSERT_NE(h, kNoFile) << c.mode;
    EXPECT_EQ(platform::fault_calls(FaultOp::open), 2);
    platform::file_close(state->files, h);
    EXPECT_EQ(box.read("F"), c.left) << "mode " << c.mode;
  }
  platform::fault_arm(FaultOp::open, 1);
  const FileHandle created = open_file(*state, path("NEW").c_str(), 4);
  ASSERT_NE(created, kNoFile) << "mode 4's second attempt creates a missing file";
  platform::file_close(state->files, created);
  EXPECT_EQ(box.read("NEW"), "");
  // The file exists and could be opened, so the failure comes from the armed fault alone; the
  // count of 1 shows that no retry followed.
  platform::fault_arm(FaultOp::open, 1);
  EXPECT_EQ(open_file(*state, path("F").c_str(), 2), kNoFile) << "mode 2 has no second attempt";
  EXPECT_EQ(platform::fault_calls(FaultOp::open), 1);
}

// Mode 4 opens a file that other runs append to: while another holds it, the open waits for its
// turn instead of failing (or, worse, truncating it once the holder has let go), and a stop of
// the waiting run ends the wait.
TEST_F(OpenFileTest, ModeFourWaitsWhileAnotherHoldsTheFileAndAStopEndsTheWait) {
  using std::chrono::milliseconds;
  box.write("LIST", "earlier;");
  // A table of its own plays the other run. Handles from it must be written and closed through it,
  // not through state->files.
  platform::FileTable other{};
  // Denying both reading and writing is what makes the open in mode 4 collide with this one. The
  // file must already exist, so the holder never creates it.
  const auto hold = [&] {
    return platform::file_open(other, path("LIST").c_str(), platform::Access::read_write_append,
                               platform::Creation::must_exist, platform::Sharing::deny_read_write);
  };
  FileHandle held = hold();
  ASSERT_NE(held, kNoFile);
  ASSERT_TRUE(begin_run(*state));
  // The async policy forces a separate thread. A deferred call would not start until get(), and
  // wait_for would report deferred instead of timeout.
  std::future<FileHandle> waiting =
      std::async(std::launch::async, [&] { return open_file(*state, path("LIST").c_str(), 4); });
  EXPECT_EQ(waiting.wait_for(milliseconds(150)), std::future_status::timeout)
      << "the open waits while the file is held";
  // Written while the other open is still waiting: the file grows from 8 to 17 bytes, and "mine;"
  // must land behind them.
  EXPECT_EQ(platform::file_write(other, held, "holder's;", 9), 9);
  platform::file_close(other, held);
  const FileHandle mine = waiting.get();
  ASSERT_NE(mine, kNoFile) << "its turn came once the holder let go";
  EXPECT_EQ(platform::file_write(state->files, mine, "mine;", 5), 5);
  platform::file_close(state->files, mine);
  EXPECT_EQ(box.read("LIST"), "earlier;holder's;mine;");

  held = hold();
  ASSERT_NE(held, kNoFile);
  waiting =
      std::async(std::launch::async, [&] { return open_file(*state, path("LIST").c_str(), 4); });
  EXPECT_EQ(waiting.wait_for(milliseconds(100)), std::future_status::timeout);
  request_stop(*state);
  // The holder closes its handle only further down, so the wait can end here through the stop
  // alone. The two seconds are an upper limit, not an expected duration.
  EXPECT_EQ(waiting.wait_for(milliseconds(2000)), std::future_status::ready)
      << "a stop ends the wait";
  EXPECT_EQ(waiting.get(), kNoFile);
  platform::file_close(other, held);
  end_run(*state);
  EXPECT_EQ(box.read("LIST"), "earlier;holder's;mine;");
}

TEST_F(OpenFileTest, SharingModesApplyFromVersionThreeOnly) {
  box.write("IN", "x");
  // Readers share the intermediate file; a writer holds the Navy DIF file alone.
  const FileHandle r1 = open_file(*state, path("IN").c_str(), 1);
  const FileHandle r2 = open_file(*state, path("IN").c_str(), 1);
  EXPECT_NE(r1, kNoFile);
  EXPECT_NE(r2, kNoFile);
  // Mode 3 needs write access, which the two open readers deny; its second attempt is refused as
  // well.
  EXPECT_EQ(open_file(*state, path("IN").c_str(), 3), kNoFile)
      << "others may read it, not write it";
  platform::file_close(state->files, r1);
  platform::file_close(state->files, r2);

  const FileHandle w = open_file(*state, path("OUT").c_str(), 2);
  ASSERT_NE(w, kNoFile);
  EXPECT_EQ(open_file(*state, path("OUT").c_str(), 1), kNoFile);
  platform::file_close(state->files, w);

  // The major version is in the high byte, here 2. OUT is then opened for writing and reading at
  // once, the pair refused above under version 5.
  platform::set_dos_version(0x0210);
  const FileHandle w2 = open_file(*state, path("OUT").c_str(), 2);
  const FileHandle r3 = open_file(*state, path("OUT").c_str(), 1);
  EXPECT_NE(w2, kNoFile);
  EXPECT_NE(r3, kNoFile) << "no sharing mode is requested before 3.0";
  platform::file_close(state->files, w2);
  platform::file_close(state->files, r3);
}

}  // namespace
}  // namespace jqr
