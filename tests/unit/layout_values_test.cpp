// Page length, margins and the numeric layout sequences, each handler run on real streams with
// the row the command table gives its code.
#include <gtest/gtest.h>

#include "unit/handler_harness.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::token_rest;

// The harness uses these codes to find the table row, but each test names its handler separately.
// A code and its handler therefore have to be kept paired by hand.
constexpr uint16_t kPageLength = 12499;
constexpr uint16_t kMargins = 13938;
constexpr uint16_t kClampedHalf = 17010;
constexpr uint16_t kSpaces = 18625;

// Stands behind the token in the input. Finding it whole in the unread rest shows that the handler
// consumed its token up to the RS and not a byte more.
const std::string kAfter = "after";

class LayoutValueTest : public test::HandlerTest {};

TEST_F(LayoutValueTest, PageLengthIsStoredAlwaysAndWrittenOnlyWhenItDiffersFromTheLastWritten) {
  struct Case {
    const char* name;
    int16_t last_written;
    std::string input;
    std::string output;
    int16_t page_length;
  };
  // The third field is the length. A missing field reads as -1, which differs from the 0 last
  // written and so goes out. 32768 wraps to -32768 in 16 bits; its text has six characters, of
  // which the sequence keeps five, "-3276", while the stored length stays whole.
  const Case cases[] = {
      {"first of a run", 0, token_rest({"0", "0", "66", "0"}), csi("66$L"), 66},
      {"same again", 66, token_rest({"0", "0", "66", "0"}), "", 66},
      {"changed", 66, token_rest({"0", "0", "60", "0"}), csi("60$L"), 60},
      {"zero at the start", 0, token_rest({"0", "0", "0", "0"}), "", 0},
      {"third field missing", 0, token_rest({"1", "2"}), csi("-1$L"), -1},
      {"cut to five characters", 0, token_rest({"0", "0", "32768", "0"}), csi("-3276$L"), -32768},
      {"fields past the fourth", 0, token_rest({"0", "0", "70", "0", "99", "98"}), csi("70$L"), 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run({page_length_command, kPageLength, c.input + kAfter,
                          [&](ConversionState& s) { s.layout.last_page_length = c.last_written; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.page_length, c.page_length);
    // This holds for the cases without output too, because there the new length already equalled
    // the last written one.
    EXPECT_EQ(state->layout.last_page_length, c.page_length);
  }
}

// The length is stored before the write and the last written value only after it succeeds. With 66
// against 0 they still differ, so the same command would write its sequence again.
TEST_F(LayoutValueTest, AFailedPageLengthWriteKeepsTheNewLengthButNotTheLastWritten) {
  const auto got = run({page_length_command,
                        kPageLength,
                        token_rest({"0", "0", "66", "0"}),
                        {},
                        /*fail_write_at=*/1});
  EXPECT_EQ(got.result, 4);
  EXPECT_EQ(state->layout.page_length, 66);
  EXPECT_EQ(state->layout.last_page_length, 0);
}

TEST_F(LayoutValueTest, MarginsAreComparedWithTheValuesLastWrittenNotWithTheMarginsInForce) {
  struct Case {
    const char* name;
    int16_t last_left, last_right, right_in_force;
    std::string input;
    std::string output;
    int16_t left, right;
  };
  // Each margin is compared and written on its own, the left one first. In the fourth case 10 and
  // 70 match the last written pair, so nothing goes out, yet the right margin in force still
  // returns from 30 to 70.
  const Case cases[] = {
      {"start of a run", 0, 0, 70, token_rest({"0", "0", "10", "65"}), csi("10$@") + csi("65$A"),
       10, 65},
      {"only the right changed", 10, 65, 65, token_rest({"0", "0", "10", "70"}), csi("70$A"), 10,
       70},
      {"only the left changed", 10, 70, 70, token_rest({"0", "0", "12", "70"}), csi("12$@"), 12,
       70},
      // The column capture moved the right margin to 30 without writing anything.
      {"same as last written", 10, 70, 30, token_rest({"0", "0", "10", "70"}), "", 10, 70},
      {"fields missing", 10, 70, 70, token_rest({"0", "0"}), csi("-1$@") + csi("-1$A"), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run({margins_command, kMargins, c.input + kAfter, [&](ConversionState& s) {
                            s.layout.last_left_margin = c.last_left;
                            s.layout.last_right_margin = c.last_right;
                            s.layout.right_margin = c.right_in_force;
                          }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.left_margin, c.left);
    EXPECT_EQ(state->layout.right_margin, c.right);
    EXPECT_EQ(state->layout.last_left_margin, c.left);
    EXPECT_EQ(state->layout.last_right_margin, c.right);
  }
}

TEST_F(LayoutValueTest, AFailedMarginWriteLeavesTheMarginsInForceAsTheyWere) {
  const std::string input = token_rest({"0", "0", "10", "65"});
  const auto first = run({margins_command, kMargins, input, {}, /*fail_write_at=*/1});
  EXPECT_EQ(first.result, 4);
  EXPECT_EQ(state->layout.last_left_margin, 0);
  // The margins in force are still 1 and 70, the values of a new state, since this test sets none
  // itself.
  EXPECT_EQ(state->layout.left_margin, 1);

  // The left margin's sequence (6 bytes) goes out; the right margin's first byte fails.
  const auto second = run({margins_command, kMargins, input, {}, /*fail_write_at=*/7});
  EXPECT_EQ(second.result, 4);
  // The left value is recorded as soon as its own sequence is out, but the margins in force change
  // only after both writes succeed. A failure between the two therefore leaves 10 as last written
  // and 1 in force.
  EXPECT_EQ(state->layout.last_left_margin, 10);
  EXPECT_EQ(state->layout.last_right_margin, 0);
  EXPECT_EQ(state->layout.left_margin, 1);
  EXPECT_EQ(state->layout.right_margin, 70);
}

TEST_F(LayoutValueTest, ClampedHalfMapsTheSecondFieldToZeroOneOrTwo) {
  struct Case {
    std::string value;
    char level;
  };
  // The digits follow half the value, rounded down, less one, held between 0 and 2: 5 gives 2 - 1
  // = 1, and 9 gives 4 - 1 = 3, held to 2. 40000 wraps to -25536 in 16 bits and so ends at 0, not
  // 2.
  const Case cases[] = {{"0", '0'}, {"2", '0'}, {"3", '0'},     {"4", '1'},    {"5", '1'},
                        {"6", '2'}, {"9", '2'}, {"32767", '2'}, {"40000", '0'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = run({clamped_half_command, kClampedHalf, token_rest({"7", c.value}) + kAfter});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{csi(std::string{c.level} + "$\\")});
    EXPECT_EQ(got.rest, Bytes{kAfter});
  }
  // A missing second field gives the same level as a zero.
  const auto missing = run({clamped_half_command, kClampedHalf, token_rest({"7"})});
  EXPECT_EQ(missing.output, Bytes{csi("0$\\")});
  EXPECT_EQ(run({clamped_half_command, kClampedHalf, token_rest({"7", "6"}), {}, 1}).result, 4);
}

TEST_F(LayoutValueTest, ValueSequencesTakeTheirParameterByTokenCode) {
  struct Case {
    const char* name;
    uint16_t code;
    std::string input;
    std::string output;
    // Matters to the two 16467 cases, which subtract their field from it: 55 - 6 = 49, and 20 - 30
    // = -10, which is written with its sign and not held at zero.
    int16_t page_length = 55;
  };
  // For 14867, 3 * 255 + 10 = 775. With 200 and 100 the sum is 51100, which wraps to -14436 in 16
  // bits and is then cut to five characters, "-1443".
  const Case cases[] = {
      {"second field", 17043, token_rest({"7", "12"}), csi("12$B")},
      {"page length less the field", 16467, token_rest({"6"}), csi("49$C")},
      {"page length less a larger field", 16467, token_rest({"30"}), csi("-10$C"), 20},
      {"the field", 23792, token_rest({"0"}), csi("0$M")},
      {"the field missing", 23792, token_rest({}), csi("-1$M")},
      {"third times 255 plus fourth", 14867, token_rest({"9", "9", "3", "10"}), csi("775$O")},
      {"the product wraps and is cut", 14867, token_rest({"0", "0", "200", "100"}), csi("-1443$O")},
      {"first sequence byte", 9740, token_rest({"5", "6"}), csi("0 L")},
      {"ten gives two zeros", 6675, token_rest({"1", "1", "10"}), csi("00 K")},
      {"twelve gives one", 6675, token_rest({"1", "1", "12"}), csi("1 K")},
      {"anything else gives zero", 6675, token_rest({"1", "1", "15"}), csi("0 K")},
      {"no value gives zero", 6675, token_rest({"1", "1"}), csi("0 K")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run({value_sequence_command, c.code, c.input + kAfter,
                          [&](ConversionState& s) { s.layout.page_length = c.page_length; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
  }
}

TEST_F(LayoutValueTest, AValueSequenceFailsWithFourAtEitherOfItsTwoWrites) {
  // The whole output is six bytes. Bytes 1 and 2 belong to the first write; 3 and 6 are the first
  // and last bytes of the second.
  for (int fail_at : {1, 2, 3, 6}) {  // ESC "[" first, then "12$B"
    SCOPED_TRACE(fail_at);
    const auto got = run({value_sequence_command, 17043, token_rest({"7", "12"}), {}, fail_at});
    EXPECT_EQ(got.result, 4);
  }
}

TEST_F(LayoutValueTest, SpacesAreWrittenOnlyAfterAFirstFieldOfTenAndEachCountsAColumn) {
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  };
  // The third field is the count, used only when the first is 10. 40000 wraps to -25536, and a
  // missing count is no more positive than that, so neither writes a space.
  const Case cases[] = {
      {"ten, then the count", token_rest({"10", "0", "3"}), "   "},
      {"another first field", token_rest({"9", "0", "3"}), ""},
      {"count zero", token_rest({"10", "0", "0"}), ""},
      {"count wrapped negative", token_rest({"10", "0", "40000"}), ""},
      {"count missing", token_rest({"10", "0"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run({spaces_command, kSpaces, c.input + kAfter,
                          [](ConversionState& s) { s.layout.current_column = 5; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    // Three spaces move the column from 5 to 8; a case without output must leave it at 5.
    EXPECT_EQ(state->layout.current_column, 5 + static_cast<int16_t>(c.output.size()));
  }
}

TEST_F(LayoutValueTest, AFailedSpaceStopsTheRunWithTheColumnCountingOnlyTheSpacesWritten) {
  const auto got = run({spaces_command, kSpaces, token_rest({"10", "0", "3"}),
                        [](ConversionState& s) { s.layout.current_column = 5; },
                        /*fail_write_at=*/2});
  EXPECT_EQ(got.result, 4);
  // The column advances after each successful write: the first space takes it from 5 to 6, the
  // second fails, and the third is not tried.
  EXPECT_EQ(state->layout.current_column, 6);
}

}  // namespace
}  // namespace jqr
