// Tokens without a command row: inline marks, the exception list file, silence, and the skip
// list that drops its codes in every mode.
#include "report/exception_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "input/reader.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using test::Bytes;
using test::RS;
using test::tok;
using test::US;

// The modes are bit sets. 0x01 is in all three constants, 0x08 adds the list file, and 0x20 adds
// inline marks and outranks 0x08: 0x29 holds both bits, yet the tests expect marks in the output
// and no list.
constexpr int16_t kSilent = 0x01;
constexpr int16_t kListFile = 0x09;
constexpr int16_t kInline = 0x29;  // "/pc"
constexpr const char* kOutputPath = "C:\\DOCS\\REPORT.DIF";

// The 41 skip-list codes as published, duplicates included.
constexpr uint16_t kSkipCodes[] = {
    4595,  4296,  4581,  8621, 23280, 22672, 23273, 22665, 24776, 12978, 8950, 9974, 8399,  1124,
    20690, 16002, 19501, 4717, 8727,  24376, 32375, 33399, 6436,  19977, 2707, 2702, 8241,  8402,
    8402,  33303, 9843,  6436, 18918, 23981, 17140, 3376,  19565, 4845,  9751, 4388, 16869,
};
// The array takes its size from its initializer, so this stops the build if a code is lost or
// added while editing.
static_assert(std::size(kSkipCodes) == 41);

// The title and the label each end in a NUL that belongs to the file. The explicit lengths, 30 and
// 14, keep it; building the strings from the bare literals would stop before it.
std::string list_header(const std::string& output_path) {
  return std::string("JQRTRANSLATOR Exception List \0", 30) + "\r\n" +
         std::string("For file ==> \0", 14) + output_path + "\r\n\r\n";
}

std::string entry(const std::string& characters) {
  return "<" + characters + ">\r\n";
}

// Fields, a nested token (translatable on its own), more fields, the RS, then text.
const std::string kTokenRest =
    "12" + std::string{US} + tok(17000, {"3"}) + "4" + std::string{US} + std::string{RS} + "after";

// What one report leaves behind: its return code, the converted output, and the input it did not
// consume.
struct Reported {
  int16_t result;
  Bytes output;
  Bytes rest;
};

class ExceptionListTest : public test::ConversionTest {
 protected:
  void SetUp() override {
    ConversionTest::SetUp();
    state->output_path = kOutputPath;
  }

  std::string list_path() const { return box.path("EXCEPT.LST"); }
  // A list that does not exist also reads as empty, so tests that care about the difference check
  // box.exists as well.
  Bytes list_file() const { return Bytes{box.read("EXCEPT.LST")}; }

  // Reports the token `characters` whose rest is `after_characters`, as the dispatch does.
  Reported report(const std::string& characters, const std::string& after_characters, int16_t flags,
                  const std::function<void()>& before = {}) {
    // The three characters go in through the work buffer, as if already read; the stream holds
    // only what follows them.
    test::Streams streams(*state, box, after_characters);
    EXPECT_TRUE(streams.ready());
    state->options.flags = flags;
    // Copying by index lets a NUL among the characters through. `characters` must hold at least
    // three.
    for (int i = 0; i < 3; ++i) streams.work()[i] = static_cast<uint8_t>(characters[i]);
    streams.work()[3] = 0;
    // The hook runs last, so a fault armed in it counts writes from the report onwards, not those
    // of the setup.
    if (before) before();
    const int16_t result =
        report_unknown_token(*state, streams.input(), streams.output(), streams.work());
    // A fault that was not reached must be disarmed here, or it could strike a later write, such
    // as one made while finishing the streams or closing the list.
    platform::fault_clear();
    std::string rest;
    // Drains the input until the reader returns a negative value, which shows exactly where the
    // report stopped reading.
    for (int16_t byte = next_input_byte(*state); byte >= 0; byte = next_input_byte(*state)) {
      rest += static_cast<char>(byte);
    }
    return {result, Bytes{streams.finish()}, Bytes{rest}};
  }

  // One conversion's worth of reports in `flags` mode, bracketed by open and close.
  std::vector<Reported> conversion(int16_t flags, std::initializer_list<std::string> tokens) {
    state->options.flags = flags;
    EXPECT_EQ(open_exception_list(*state, list_path().c_str()), 0);
    std::vector<Reported> results;
    // The list stays open across all tokens, so they share one header.
    for (const std::string& characters : tokens) {
      results.push_back(report(characters, kTokenRest, flags));
    }
    state->options.flags = flags;
    EXPECT_EQ(close_exception_list(*state), 0);
    return results;
  }
};

TEST_F(ExceptionListTest, EachModeLeavesItsOwnTraceAndConsumesTheTokenWithItsNestedOnes) {
  struct Case {
    const char* name;
    int16_t flags;
    std::string output;
    bool list_exists;
    std::string list;
  };
  const Case cases[] = {
      {"inline marks", kInline, "<ABC> ", false, ""},
      {"inline marks without the list bit", 0x20, "<ABC> ", false, ""},
      {"exception list file", kListFile, "", true, list_header(kOutputPath) + entry("ABC")},
      {"silent", kSilent, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is opened for appending, so a file left by the previous case would add to this
    // one's or make exists() true.
    std::filesystem::remove(list_path());
    const std::vector<Reported> got = conversion(c.flags, {"ABC"});
    EXPECT_EQ(got[0].result, 0);
    EXPECT_EQ(got[0].output, Bytes{c.output});
    EXPECT_EQ(got[0].rest, Bytes{"after"});
    EXPECT_EQ(box.exists("EXCEPT.LST"), c.list_exists);
    EXPECT_EQ(list_file(), Bytes{c.list});
  }
}

TEST_F(ExceptionListTest, InlineMarksDoNotMoveTheCurrentColumn) {
  // The mark "<ABC> " is six characters long; if it counted as text, the column would end at 18
  // instead of 12.
  report("ABC", kTokenRest, kInline, [this] { state->layout.current_column = 12; });
  EXPECT_EQ(state->layout.current_column, 12);
}

TEST_F(ExceptionListTest, TheCharactersAreReportedAsTheyWereRead) {
  // The leading NUL is the hard case: code treating the characters as a C string would write "<>
  // ". The brace list keeps all three bytes.
  const std::string odd{'\0', '\xff', '\x1b'};
  EXPECT_EQ(report(odd, kTokenRest, kInline).output, Bytes{"<" + odd + "> "});
  conversion(kListFile, {odd});
  EXPECT_EQ(list_file(), Bytes{list_header(kOutputPath) + entry(odd)});
}

TEST_F(ExceptionListTest, EveryConversionAppendsOneHeaderBeforeItsOwnEntries) {
  conversion(kListFile, {"ABC", "QRS"});
  conversion(kListFile, {});  // reports nothing: the file stays as it was
  conversion(kListFile, {"XYZ"});
  const std::string header = list_header(kOutputPath);
  EXPECT_EQ(list_file(), Bytes{header + entry("ABC") + entry("QRS") + header + entry("XYZ")});
}

TEST_F(ExceptionListTest, AConversionWithoutReportsCreatesAnEmptyList) {
  // Opening creates the file, but the header waits for the first report, so the list exists with
  // no bytes in it.
  conversion(kListFile, {});
  EXPECT_TRUE(box.exists("EXCEPT.LST"));
  EXPECT_EQ(list_file(), Bytes{});
}

TEST_F(ExceptionListTest, SkipListedCodesAreDroppedInEveryModeThroughTheFirstRs) {
  // The skip does not count nesting: it ends at the nested token's RS.
  const std::string rest = "5" + std::string{US} + tok("XYZ") + "tail" + std::string{RS};
  for (int16_t flags : {kInline, kListFile, kSilent}) {
    std::filesystem::remove(list_path());
    state->options.flags = flags;
    ASSERT_EQ(open_exception_list(*state, list_path().c_str()), 0);
    for (uint16_t code : kSkipCodes) {
      SCOPED_TRACE(std::to_string(code) + " in mode " + std::to_string(flags));
      const Reported got = report(test::token_chars(code), rest, flags);
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(got.output, Bytes{});
      // The skip ends at the RS closing XYZ, which leaves "tail" and the last RS. Counting
      // nesting, as an ordinary report does, would have consumed those too.
      EXPECT_EQ(got.rest, Bytes{"tail" + std::string{RS}});
    }
    close_exception_list(*state);
    // After 41 dropped codes not even the header has been written.
    EXPECT_EQ(list_file(), Bytes{});
  }
}

TEST_F(ExceptionListTest, NeighboursOfSkipListedCodesAreReported) {
  const std::set<uint16_t> skipped(std::begin(kSkipCodes), std::end(kSkipCodes));
  EXPECT_EQ(skipped.size(), 39u) << "8402 and 6436 stand twice";
  for (uint16_t code : skipped) {
    // Catches a skip test that matches a range or is off by one: 8402 is dropped, but 8401 and
    // 8403 must leave marks.
    for (int neighbour : {code - 1, code + 1}) {
      // A neighbour that is itself listed would be dropped, so it cannot be expected to leave a
      // mark.
      if (skipped.contains(static_cast<uint16_t>(neighbour))) continue;
      const std::string characters = test::token_chars(static_cast<uint16_t>(neighbour));
      SCOPED_TRACE(neighbour);
      EXPECT_EQ(report(characters, kTokenRest, kInline).output, Bytes{"<" + characters + "> "});
    }
  }
}

TEST_F(ExceptionListTest, OpeningFailsWithSixOnlyInTheFileMode) {
  const std::string unreachable = box.path("missing-dir/EXCEPT.LST");
  state->options.flags = kListFile;
  EXPECT_EQ(open_exception_list(*state, unreachable.c_str()), 6);
  // 0x29 includes the list bit too, yet the unreachable path is not an error, because inline marks
  // need no file.
  state->options.flags = kInline;
  EXPECT_EQ(open_exception_list(*state, unreachable.c_str()), 0);
  EXPECT_EQ(close_exception_list(*state), 0);
  state->options.flags = kSilent;
  EXPECT_EQ(open_exception_list(*state, unreachable.c_str()), 0);
}

TEST_F(ExceptionListTest, ClosingTwiceIsHarmless) {
  state->options.flags = kListFile;
  ASSERT_EQ(open_exception_list(*state, list_path().c_str()), 0);
  EXPECT_EQ(close_exception_list(*state), 0);
  EXPECT_EQ(close_exception_list(*state), 0);
  // The count shows that the first close released the handle and the second did not upset the
  // bookkeeping.
  EXPECT_EQ(platform::open_file_count(state->files), 0);
}

TEST_F(ExceptionListTest, AFailedListWriteAtAnyPointReturnsSeven) {
  // A first report writes the header in six pieces and the entry in two.
  bool fired = true;
  int64_t nth = 0;
  // Each round fails one write later than the last, until a round completes because its fault lies
  // beyond the final write.
  while (fired) {
    ++nth;
    SCOPED_TRACE(nth);
    std::filesystem::remove(list_path());
    state->options.flags = kListFile;
    ASSERT_EQ(open_exception_list(*state, list_path().c_str()), 0);
    const Reported got = report("ABC", kTokenRest, kListFile, [nth, &fired] {
      platform::fault_arm(platform::FaultOp::write, nth);
      fired = false;
    });
    // A nonzero result means the armed write was reached; zero ends the loop.
    fired = got.result != 0;
    close_exception_list(*state);
    if (fired) {
      EXPECT_EQ(got.result, 7);
    } else {
      EXPECT_EQ(got.result, 0);
      EXPECT_EQ(list_file(), Bytes{list_header(kOutputPath) + entry("ABC")});
    }
  }
  // Six header writes and two entry writes make eight failing rounds, and the ninth succeeds.
  // Splitting or merging writes in the report changes this number.
  EXPECT_EQ(nth, 9);
}

TEST_F(ExceptionListTest, AListWriteThatStoresNothingIsLatchedAndTheListingGoesOn) {
  state->options.flags = kListFile;
  ASSERT_EQ(open_exception_list(*state, list_path().c_str()), 0);
  const Reported got = report("ABC", kTokenRest, kListFile, [] {
    // Write 1 is the 30-byte title. Unlike the default fault, which makes the report return 7,
    // this kind leaves the result at 0 and shows only in abort_flag.
    platform::fault_arm(platform::FaultOp::write, 1, platform::FaultKind::store_nothing);
  });
  close_exception_list(*state);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(state->abort_flag, 1);
  EXPECT_EQ(got.rest, Bytes{"after"});
  // Only the title is missing.
  EXPECT_EQ(list_file(), Bytes{list_header(kOutputPath).substr(30) + entry("ABC")});
}

}  // namespace
}  // namespace jqr
