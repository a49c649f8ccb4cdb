// The error latch and the four open modes.
#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/files.h"
#include "state/error_latch.h"
#include "state/open_file.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using platform::FaultOp;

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
    auto s = test::fresh_state();
    EXPECT_EQ(latch_error(*s, c.code), c.returned) << c.code;
    EXPECT_EQ(s->warning_flag, c.warning) << c.code;
    EXPECT_EQ(s->abort_flag, c.abort) << c.code;
  }
}

class OpenFileTest : public test::ConversionTest {
 protected:
  void TearDown() override {
    platform::set_dos_version(0x0500);
    ConversionTest::TearDown();
  }
  std::string path(const char* name) const { return box.path(name); }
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
  EXPECT_EQ(platform::file_seek(state->files, h, -2), 0);
  EXPECT_EQ(read_all(h), "AB");
  platform::file_close(state->files, h);
  EXPECT_EQ(box.read("OUT"), "AB");
}

TEST_F(OpenFileTest, ModeThreeKeepsContentsFromTheStartAndCreatesWhenMissing) {
  box.write("SPILL", "abcdef");
  FileHandle h = open_file(*state, path("SPILL").c_str(), 3);
  ASSERT_NE(h, kNoFile);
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

// A failed first attempt of mode 3 or 4 falls back to create-or-truncate.
TEST_F(OpenFileTest, ModesThreeAndFourRetryAsModeTwoAfterAnyFailure) {
  for (int16_t mode : {3, 4}) {
    box.write("F", "kept?");
    platform::fault_arm(FaultOp::open, 1);
    const FileHandle h = open_file(*state, path("F").c_str(), mode);
    ASSERT_NE(h, kNoFile) << mode;
    EXPECT_EQ(platform::fault_calls(FaultOp::open), 2);
    platform::file_close(state->files, h);
    EXPECT_EQ(box.read("F"), "") << "the second attempt truncates";
  }
  platform::fault_arm(FaultOp::open, 1);
  EXPECT_EQ(open_file(*state, path("F").c_str(), 2), kNoFile) << "mode 2 has no second attempt";
  EXPECT_EQ(platform::fault_calls(FaultOp::open), 1);
}

TEST_F(OpenFileTest, SharingModesApplyFromVersionThreeOnly) {
  box.write("IN", "x");
  // Readers share the intermediate file; a writer holds the Navy DIF file alone.
  const FileHandle r1 = open_file(*state, path("IN").c_str(), 1);
  const FileHandle r2 = open_file(*state, path("IN").c_str(), 1);
  EXPECT_NE(r1, kNoFile);
  EXPECT_NE(r2, kNoFile);
  EXPECT_EQ(open_file(*state, path("IN").c_str(), 3), kNoFile)
      << "others may read it, not write it";
  platform::file_close(state->files, r1);
  platform::file_close(state->files, r2);

  const FileHandle w = open_file(*state, path("OUT").c_str(), 2);
  ASSERT_NE(w, kNoFile);
  EXPECT_EQ(open_file(*state, path("OUT").c_str(), 1), kNoFile);
  platform::file_close(state->files, w);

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
