// Temporary names, the clock, file probes, bounded copies and decimal text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "spill/support.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

// The clock at 10:07:45.03 on a Tuesday, 1992-05-19, unless a test sets other fields.
platform::DateTime clock_at(uint8_t minute, uint8_t second, uint8_t hundredths) {
  // The fields run weekday, year, month, day, hour, minute, second, hundredths. The year is 12 for
  // 1992, so it counts from 1980.
  return platform::DateTime{2, 12, 5, 19, 10, minute, second, hundredths};
}

class TempNameTest : public test::ConversionTest {
 protected:
  void fix_clock(uint8_t minute, uint8_t second, uint8_t hundredths) {
    clock_ = clock_at(minute, second, hundredths);
    // The override is handed the address of the fixture's member and not of a local, so the time
    // stays readable after this method has returned.
    platform::set_clock_override(&clock_);
  }

  std::string name_for(const std::string& path) {
    char name[kPathCapacity];
    if (make_temp_name(path.c_str(), name, kPathCapacity) != 0) return "<none>";
    return name;
  }

  // Takes a candidate name with an empty file or a link; removed again before the leak check.
  void take(const std::string& name, const std::string& link_target = "") {
    if (link_target.empty()) {
      box.write(name, "");
    } else {
      std::filesystem::create_symlink(link_target, box.path(name));
    }
    taken_.push_back(name);
  }

  void TearDown() override {
    // Removing a link deletes the link and leaves its target alone.
    for (const std::string& name : taken_) std::filesystem::remove(box.path(name));
    test::ConversionTest::TearDown();
  }

  platform::DateTime clock_{};
  std::vector<std::string> taken_;
};

TEST_F(TempNameTest, DirectoryPartThenJqAndTheTimeDigits) {
  struct Case {
    std::string path;
    uint8_t minute, second, hundredths;
    std::string name;
  };
  // The hour is left out and no field is padded: 7, 45 and 3 give 7453, while 10, 0 and 0 give
  // 1000. The directory part ends at the last slash, backslash or colon, whichever comes latest,
  // so "a/b\c:d/e" keeps "a/b\c:d/". The directory need not exist, as /no/such/dir shows.
  const Case cases[] = {
      {"C:\\DOCS\\JQR99INT.TMP", 7, 45, 3, "C:\\DOCS\\JQ7453.TMP"},
      {"JQR99INT.TMP", 7, 45, 3, "JQ7453.TMP"},
      {"A:FILE", 0, 5, 9, "A:JQ059.TMP"},
      {"/no/such/dir/in.tmp", 0, 5, 9, "/no/such/dir/JQ059.TMP"},
      {"a/b\\c:d/e", 59, 59, 99, "a/b\\c:d/JQ595999.TMP"},
      {"dir/", 10, 0, 0, "dir/JQ1000.TMP"},
      {"", 1, 2, 3, "JQ123.TMP"},
  };
  for (const Case& c : cases) {
    fix_clock(c.minute, c.second, c.hundredths);
    EXPECT_EQ(name_for(c.path), c.name) << c.path;
  }
}

TEST_F(TempNameTest, TakenNamesAreSkippedAndHundredthsWrapPast99) {
  fix_clock(0, 5, 99);
  // The first candidate, with hundredths 99, is taken. The next value is 0 and not 100, and
  // without padding it gives JQ05 followed by a single 0.
  take("JQ0599.TMP");
  EXPECT_EQ(name_for(box.path("X.TMP")), box.path("JQ050.TMP"));
}

TEST_F(TempNameTest, ALinkToAFileCountsAsTaken) {
  fix_clock(0, 5, 9);
  box.write("target", "keep");
  take("JQ059.TMP", box.path("target"));
  EXPECT_EQ(name_for(box.path("X.TMP")), box.path("JQ0510.TMP"));
}

TEST_F(TempNameTest, EveryCandidateTakenIsReported) {
  fix_clock(3, 4, 50);
  // Minute 3 and second 4 give the stem JQ34. All 100 values of the hundredths are taken, so a
  // search that starts at 50 finds nothing even after it wraps round.
  for (int h = 0; h < 100; ++h) take("JQ34" + std::to_string(h) + ".TMP");
  // The old text shows that a failure empties the caller's buffer and does not leave it as it was.
  char name[kPathCapacity] = "stale";
  EXPECT_EQ(make_temp_name(box.path("X.TMP").c_str(), name, kPathCapacity), -1);
  EXPECT_STREQ(name, "");
}

TEST_F(TempNameTest, ANameThatDoesNotFitIsReported) {
  fix_clock(59, 59, 99);
  char name[40];
  // 27 letters, the slash and the 12 characters of the name come to 40, which leaves no byte of
  // the 40 for the terminator. With 26 letters the text is 39 long and just fits.
  const std::string fits(40 - 1 - 12, 'd');  // room for "JQ595999.TMP"
  EXPECT_EQ(make_temp_name((fits + "/x").c_str(), name, sizeof name), -1);
  const std::string shorter(40 - 1 - 13, 'd');
  EXPECT_EQ(make_temp_name((shorter + "/x").c_str(), name, sizeof name), 0);
  EXPECT_EQ(std::string(name), shorter + "/JQ595999.TMP");
}

TEST_F(TempNameTest, DateAndTimeInTheirEightBytes) {
  fix_clock(7, 45, 3);
  uint8_t bytes[8] = {};
  EXPECT_EQ(get_date_time(bytes), 0);
  const uint8_t expected[8] = {2, 12, 5, 19, 10, 7, 45, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
}

TEST_F(TempNameTest, RealClockGivesPlausibleFields) {
  // No time is fixed here, so the fields can be checked for their ranges alone.
  uint8_t bytes[8] = {};
  get_date_time(bytes);
  EXPECT_LT(bytes[0], 7);
  EXPECT_GE(bytes[2], 1);
  EXPECT_LE(bytes[2], 12);
  EXPECT_GE(bytes[3], 1);
  EXPECT_LE(bytes[3], 31);
  EXPECT_LT(bytes[4], 24);
  EXPECT_LT(bytes[5], 60);
  // The bound of 61 admits second 60, a leap second.
  EXPECT_LT(bytes[6], 61);
  EXPECT_LT(bytes[7], 100);
}

TEST_F(TempNameTest, FindFileSeesOnlyOrdinaryVisibleFiles) {
  box.write("plain", "x");
  box.write(".hidden", "x");
  std::filesystem::create_directory(box.path("dir"));
  // The link itself exists but its target does not; the probe must still report it as not found.
  std::filesystem::create_symlink(box.path("missing"), box.path("dangling"));
  EXPECT_EQ(find_file(box.path("plain").c_str()), 0);
  EXPECT_EQ(find_file(box.path("missing").c_str()), -1);
  EXPECT_EQ(find_file(box.path(".hidden").c_str()), -1);
  EXPECT_EQ(find_file(box.path("dir").c_str()), -1);
  EXPECT_EQ(find_file(box.path("dangling").c_str()), -1);
}

TEST(CopyBoundedTest, CopiesAtMostSizeLessOneAndTerminates) {
  struct Case {
    const char* source;
    int32_t size;
    const char* copied;
    int16_t count;
  };
  const Case cases[] = {
      {"abcdef", 4, "abc", 3}, {"", 4, "", 0},    {"abc", 4, "abc", 3},
      {"abcd", 4, "abc", 3},   {"abc", 1, "", 0}, {"abcdef", 100, "abcdef", 6},
  };
  for (const Case& c : cases) {
    // Seven marks and a terminator. The bytes from index size onwards must keep their marks, which
    // catches a copy that pads too far or ends one byte late. With size 100 that loop has nothing
    // to check.
    char destination[8] = "#######";
    EXPECT_EQ(copy_bounded(destination, c.source, c.size), c.count) << c.source << " " << c.size;
    EXPECT_STREQ(destination, c.copied);
    for (int i = c.size; i < 7; ++i) EXPECT_EQ(destination[i], '#') << "wrote past the size";
  }
}

TEST(CopyBoundedTest, SizeZeroWritesNothing) {
  char destination[2] = "#";
  // With no room at all, not even the terminator may be stored.
  EXPECT_EQ(copy_bounded(destination, "abc", 0), 0);
  EXPECT_EQ(destination[0], '#');
}

TEST(FormatDecimalTest, WholeTextAndLengthCutToTheMaximum) {
  struct Case {
    int16_t value;
    int16_t max_count;
    const char* text;
    int16_t length;
  };
  // The text and the returned length can differ. -32768 has six characters: with a maximum of 5
  // the buffer holds all six and the result is 5. Likewise 100 with a maximum of 2 is written
  // whole and returns 2. The buffer therefore needs room for the whole text, whatever the maximum.
  const Case cases[] = {
      {-5, 5, "-5", 2},         {-12345, 5, "-12345", 5}, {0, 5, "0", 1},
      {7, 5, "7", 1},           {32767, 5, "32767", 5},   {-32768, 5, "-32768", 5},
      {-32768, 6, "-32768", 6}, {-9999, 5, "-9999", 5},   {100, 2, "100", 2},
      {10000, 5, "10000", 5},
  };
  for (const Case& c : cases) {
    char buffer[8] = "#######";
    EXPECT_EQ(format_decimal(buffer, c.value, c.max_count), c.length) << c.value;
    EXPECT_STREQ(buffer, c.text);
  }
}

}  // namespace
}  // namespace jqr
