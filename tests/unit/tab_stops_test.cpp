// Tab stop definitions and their stop lists, the search for the current stop, and the moves
// and advances to a stop, run on real streams.
#include <gtest/gtest.h>

#include <vector>

#include "state/token_codes.h"
#include "unit/handler_harness.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::repeated_fields;
using test::token_rest;

// The two definition forms differ in layout. The 32 form is 32 hex masks for columns 1 to 256,
// then kind fields holding two kinds each. The 20 form has 20 fields to skip, then 20 masks for
// columns 1 to 160, and no kinds.
constexpr uint16_t kStops20 = token::kTabStops20;
constexpr uint16_t kStops32 = token::kTabStops32;
constexpr uint16_t kTabMove = 2100;
constexpr uint16_t kTabMoveToo = 13711;
// Goes through the same handler as the two codes above; the code decides which kind of stop the
// move accepts, 'D' here and 'N' for the others.
constexpr uint16_t kDecimalTabMove = 2692;
constexpr uint16_t kTabAdvance = 13971;

const std::string kAfter = "after";
const std::string kRs{test::RS};

// Both ends are included, so 1 to 3 gives "1;2;3"; a first column above the last gives an empty
// string.
std::string stop_list(int first, int last) {
  std::string out;
  for (int column = first; column <= last; ++column) {
    if (!out.empty()) out += ';';
    out += std::to_string(column);
  }
  return out;
}

// Copies the half-open range up to the count, so a count of 0 gives an empty vector and stale
// entries beyond it stay out of the comparison.
std::vector<int16_t> positions_in_use(const ConversionState& s) {
  return {s.tabs.positions, s.tabs.positions + s.tabs.count};
}

// The explicit length keeps zero bytes, which stand for entries without a kind, and lets a test
// look past the stop count.
std::string kinds_of(const ConversionState& s, int count) {
  return {reinterpret_cast<const char*>(s.tabs.kinds), static_cast<size_t>(count)};
}

class TabStopTest : public test::HandlerTest {};

TEST_F(TabStopTest, DefinitionsStoreTheSetBitsAndWriteTheNAndDStopLists) {
  struct Case {
    const char* name;
    uint16_t code;
    std::string input;
    std::string output;
    std::vector<int16_t> positions;
    std::string kinds;  // of the first entries
  };
  // A mask's top bit is its lowest column: "21" is 0x20 plus 0x01, columns 3 and 8. In a kind
  // field the digit 0 gives 'N' and 3 gives 'D', so "03" sets one entry of each and a missing
  // field sets two 'D's. Literals are split after \x1f because a hex escape would swallow the
  // digits that follow it.
  const Case cases[] = {
      {"one kind field, the second missing",
       kStops32,
       "80\x1f"
       "80\x1f" +
           repeated_fields(30, "0") + "03\x1f" + kRs,
       csi("1 N") + csi("9$G"),
       {1, 9},
       "NDDD"},
      {"two stops of kind N",
       kStops32,
       "21\x1f" + repeated_fields(31, "0") + repeated_fields(2, "0") + kRs,
       csi("3;8 N"),
       {3, 8},
       "NNNN"},
      {"a 'D' past the stops still brings the D list",
       kStops32,
       "80\x1f" + repeated_fields(31, "0") + "03\x1f" + kRs,
       csi("1 N") + csi("$G"),
       {1},
       "ND"},
      {"no stops", kStops32, repeated_fields(32, "0") + kRs, csi(" N"), {}, ""},
      // The twenty leading fields are not masks; the kinds stay as the run started them.
      {"twenty fields first, kinds kept",
       kStops20,
       repeated_fields(20, "FF") + "FF\x1f" + repeated_fields(19, "0") + kRs,
       csi("1;2;3;4;5 N"),
       {1, 2, 3, 4, 5, 6, 7, 8},
       std::string("NNNNN\0\0\0", 8)},
      {"the last mask of twenty",
       kStops20,
       repeated_fields(20, "0") + repeated_fields(19, "0") + "01\x1f" + kRs,
       csi("160 N"),
       {160},
       std::string("N")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index and column get values that a definition has no reason to produce, so the checks
    // below notice if the handler resets either. The text after the separator shows where reading
    // stopped.
    const auto got = run({tab_stops_command, c.code, c.input + kAfter, [](ConversionState& s) {
                            s.tabs.index = 3;
                            s.layout.current_column = 17;
                          }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(positions_in_use(*state), c.positions);
    // The expected string sets how many entries are compared, which is why the case with embedded
    // zeros passes its length of 8.
    EXPECT_EQ(kinds_of(*state, static_cast<int>(c.kinds.size())), c.kinds);
    // With no stops this looks at entry 0, which starts out as 5, so a table left uncleared would
    // show.
    EXPECT_EQ(state->tabs.positions[c.positions.size()], 0) << "entries past the count cleared";
    EXPECT_EQ(state->tabs.index, 3) << "a definition leaves the line as it is";
    EXPECT_EQ(state->layout.current_column, 17);
  }
}

TEST_F(TabStopTest, ADefinitionWithoutKindsKeepsTheKindsTheEntriesHadBefore) {
  // "C0" sets columns 1 and 2. Entry 0 was made 'D' beforehand, so column 1 drops out of the N
  // list and just column 2 is written.
  const auto got = run({tab_stops_command, kStops20,
                        repeated_fields(20, "0") + "C0\x1f" + repeated_fields(19, "0") + kRs,
                        [](ConversionState& s) { s.tabs.kinds[0] = 'D'; }});
  EXPECT_EQ(got.output, Bytes{csi("2 N")}) << "no kind pass, so no D list";
  EXPECT_EQ(kinds_of(*state, 2), "DN");
}

// A token without fields reads every mask and kind as no value: all 256 columns set and every
// kind 'D'.  Only the first 250 columns fit the positions table and only 256 kinds the kinds
// table; the stop list is twice the work buffer and goes out in pieces.
TEST_F(TabStopTest, MoreSetBitsThanTheTablesHoldStayInsideThemAndTheLongListIsWrittenWhole) {
  const auto got = run({tab_stops_command, kStops32, kRs + kAfter, {}, 0, false, 512});
  EXPECT_EQ(got.result, 0);
  // The N list goes out even with no stop in it, and before the D list. The numbers 1 to 250 with
  // their semicolons take 891 characters.
  EXPECT_EQ(got.output, Bytes{csi(" N") + csi(stop_list(1, 250) + "$G")});
  EXPECT_EQ(got.rest, Bytes{kAfter});
  EXPECT_EQ(state->tabs.count, 250);
  EXPECT_EQ(state->tabs.positions[249], 250);
  // The kind pass runs on past the 250 stored stops and fills the kinds table to its end.
  EXPECT_EQ(kinds_of(*state, 256), std::string(256, 'D'));
  // What follows the tables in the record is untouched by the kind pass.
  EXPECT_EQ(state->tabs.index, 0);
  EXPECT_EQ(state->exceptions.list, kNoFile);
}

TEST_F(TabStopTest, ALongNListComesOutWithTheSameBytesAsInOnePiece) {
  // One kind field for each of the 250 stops that fit, although the masks set 256 columns.
  const std::string input = repeated_fields(32, "FF") + repeated_fields(250, "0") + kRs;
  const auto got = run({tab_stops_command, kStops32, input + kAfter, {}, 0, false, 512});
  EXPECT_EQ(got.output, Bytes{csi(stop_list(1, 250) + " N")});
  EXPECT_EQ(got.rest, Bytes{kAfter});

  // Kind fields 128 on would set entries past the kinds table: their missing fields' 'D' is
  // dropped and brings no D list.
  const std::string short_of_kinds = repeated_fields(32, "FF") + repeated_fields(128, "0") + kRs;
  // 128 fields of two kinds fill the 256 entries exactly, so the first missing field would already
  // write to entry 256.
  const auto dropped = run({tab_stops_command, kStops32, short_of_kinds, {}, 0, false, 512});
  EXPECT_EQ(dropped.output, Bytes{csi(stop_list(1, 250) + " N")});
  EXPECT_EQ(kinds_of(*state, 256), std::string(256, 'N'));
  EXPECT_EQ(state->tabs.count, 250);
}

TEST_F(TabStopTest, AFailedWriteOfEitherListOrOfAnyPieceReturnsFour) {
  const std::string two_lists =
      "80\x1f"
      "80\x1f" +
      repeated_fields(30, "0") + "03\x1f" + kRs;
  const std::string long_list = repeated_fields(32, "FF") + repeated_fields(250, "0") + kRs;
  struct Case {
    const char* name;
    std::string input;
    // Counts single output bytes from 1, so 6 is the first byte of the second list and 501 falls
    // inside the roughly 900 bytes of the long one.
    int fail_at;
  };
  const Case cases[] = {
      {"the N list", two_lists, 1},
      {"the D list", two_lists, 6},  // after the five bytes of ESC "[1 N"
      {"the first piece", long_list, 1},
      {"a later piece", long_list, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run({tab_stops_command, kStops32, c.input, {}, c.fail_at, false, 512});
    EXPECT_EQ(got.result, 4);
  }
}

// A case that gives just a column and an index gets the margins 1 and 70.
struct Line {
  int16_t column;
  int16_t index;
  int16_t left = 1;
  int16_t right = 70;
};

void set_line(ConversionState& s, const Line& line) {
  s.layout.current_column = line.column;
  s.tabs.index = line.index;
  s.layout.left_margin = line.left;
  s.layout.right_margin = line.right;
}

TEST_F(TabStopTest, TheCurrentStopIsSearchedFromTheTabIndexOnThisLine) {
  // The expected stop is a zero-based entry number. The start stops are at 5, 10, 15 and on, and a
  // stop must lie beyond the column to be found: column 7 gives entry 1, while column 10, already
  // on that stop, gives entry 2.
  struct Case {
    const char* name;
    Line line;
    int16_t stop;
  };
  // At the left margin or with no stop ahead the answer is entry 0. Past the right margin it is
  // the stop count, 5 here, which is one beyond the last valid entry.
  const Case cases[] = {
      {"between stops", {7, 0}, 1},
      {"on a stop", {10, 0}, 2},
      {"stops before the index are passed", {7, 3}, 3},
      {"at the left margin", {12, 3, 12}, 0},
      {"past the last stop", {30, 0}, 0},
      {"past the right margin", {71, 0}, 5},
      {"index past the count", {7, 9}, 0},
      {"index wrapped negative", {7, -32768}, 1},
  };
  // The cases share this one state, so set_line has to overwrite the column, index and margins
  // before each search.
  test::Streams streams(*state, box, "");  // the start values of a run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_line(*state, c.line);
    EXPECT_EQ(find_current_tab(*state), c.stop);
  }
  // Index 9 above was past the count but inside the table; 400 is past both the count and the 250
  // positions, and must still fall back to entry 0 without a read out there.
  state->tabs.count = 250;
  state->tabs.kinds[0] = 'N';
  set_line(*state, {7, 400});
  EXPECT_EQ(find_current_tab(*state), 0) << "an index past the table searches nothing";
}

TEST_F(TabStopTest, TabMovesWriteOnlyAtAStopOfTheirKind) {
  struct Case {
    const char* name;
    uint16_t code;
    Line line;
    // Goes into entry 1, the stop found from column 7. Cases that end at entry 0 meet its start
    // kind 'N' instead.
    uint8_t kind_of_stop_1;
    std::string output;
    int16_t column;
    int16_t index;
  };
  // A move that matches sets the column to the stop and the index to the entry plus one: from
  // column 7, entry 1 gives column 10 and index 2. When the kind does not match, nothing is
  // written and the column stays, yet the index still goes to 2.
  const Case cases[] = {
      {"TAB to an N stop", kTabMove, {7, 0}, 'N', "\t", 10, 2},
      {"the other TAB row", kTabMoveToo, {7, 0}, 'N', "\t", 10, 2},
      {"TAB at the left margin goes to entry 0", kTabMove, {1, 3}, 'N', "\t", 5, 1},
      {"TAB at a D stop", kTabMove, {7, 0}, 'D', "", 7, 2},
      {"decimal move to a D stop", kDecimalTabMove, {7, 0}, 'D', csi("$`"), 10, 2},
      {"decimal move at an N stop", kDecimalTabMove, {7, 0}, 'N', "", 7, 2},
      {"TAB past the last stop to entry 0", kTabMove, {30, 0}, 'N', "\t", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        run({tab_move_command, c.code, token_rest({"1"}) + kAfter, [&](ConversionState& s) {
               set_line(s, c.line);
               s.tabs.kinds[1] = c.kind_of_stop_1;
             }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, c.column);
    EXPECT_EQ(state->tabs.index, c.index);
  }
}

TEST_F(TabStopTest, PastTheRightMarginTheTargetIsTheEntryOnePastTheLastStop) {
  // Entry 5, past the five start stops: whatever it holds is the target.
  const auto got = run({tab_move_command, kTabMove, kRs, [](ConversionState& s) {
                          set_line(s, {75, 0});
                          s.tabs.kinds[5] = 'N';
                          s.tabs.positions[5] = 0;
                        }});
  EXPECT_EQ(got.output, Bytes{"\t"});
  EXPECT_EQ(state->layout.current_column, 0);
  EXPECT_EQ(state->tabs.index, 6);

  // With 250 stops that entry lies past the positions table: its position reads as 0.
  const auto full = run({tab_move_command, kTabMove, kRs, [](ConversionState& s) {
                           set_line(s, {300, 0, 1, 260});
                           s.tabs.count = 250;
                           s.tabs.kinds[250] = 'N';
                           s.tabs.kinds[0] = 'N';
                           s.tabs.kinds[1] = 'N';
                         }});
  EXPECT_EQ(full.output, Bytes{"\t"});
  EXPECT_EQ(state->layout.current_column, 0);
  EXPECT_EQ(state->tabs.index, 251);
}

TEST_F(TabStopTest, AFailedTabMoveReturnsFourWithTheSearchMadeButTheIndexNotAdvanced) {
  // The search has moved the index from 0 to 1; a successful write would have taken it on to 2.
  const auto tab = run({tab_move_command, kTabMove, kRs,
                        [](ConversionState& s) {
                          set_line(s, {7, 0});
                        },
                        /*fail_write_at=*/1});
  EXPECT_EQ(tab.result, 4);
  EXPECT_EQ(state->tabs.index, 1);
  EXPECT_EQ(state->layout.current_column, 7) << "the column moves only after the TAB";

  // Entry 1 must be 'D' here, or the decimal move would write nothing and the armed failure would
  // not be reached.
  const auto decimal = run({tab_move_command, kDecimalTabMove, kRs,
                            [](ConversionState& s) {
                              set_line(s, {7, 0});
                              s.tabs.kinds[1] = 'D';
                            },
                            /*fail_write_at=*/1});
  EXPECT_EQ(decimal.result, 4);
  EXPECT_EQ(state->tabs.index, 1);
  EXPECT_EQ(state->layout.current_column, 10) << "the column moves before the sequence";
}

TEST_F(TabStopTest, TabAdvanceWritesItsValueAndMovesToTheStopAtTheIndexWithoutSearching) {
  struct Case {
    const char* name;
    std::string input;
    int16_t index;
    std::string output;
    int16_t column;
  };
  // The written value is the second field, and -1 when that is missing. "32768" wraps to -32768 in
  // 16 bits and loses its last digit to the five-character limit. An index beyond the positions
  // table gives column 0.
  const Case cases[] = {
      {"second field", token_rest({"0", "5"}), 2, csi("5$F"), 15},
      {"value missing", token_rest({"9"}), 0, csi("-1$F"), 5},
      {"value cut to five characters", token_rest({"0", "32768"}), 0, csi("-3276$F"), 5},
      {"index past the positions table", token_rest({"0", "5"}), 300, csi("5$F"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got =
        run({tab_advance_command, kTabAdvance, c.input + kAfter, [&](ConversionState& s) {
               // Column 40 is past the last stop, so a search would pick entry 0 and column 5;
               // reaching 15 with index 2 shows the index is used directly.
               set_line(s, {40, c.index});
             }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, c.column);
    EXPECT_EQ(state->tabs.index, c.index + 1);
  }
  // The write comes first here, so a failure leaves both the column and the index as they were,
  // unlike the decimal move.
  const auto failed = run({tab_advance_command, kTabAdvance, token_rest({"0", "5"}),
                           [](ConversionState& s) {
                             set_line(s, {40, 2});
                           },
                           1});
  EXPECT_EQ(failed.result, 4);
  EXPECT_EQ(state->layout.current_column, 40);
  EXPECT_EQ(state->tabs.index, 2);
}

// One library converts documents of different people one after another: what one document's
// definitions left in the tables must never reach the next document's output.
class TabStopsAcrossDocuments : public test::ConversionTest {
 protected:
  // Stops at columns 1 to 8, with one kind field per stop giving entries 0 to 15 `kind`.
  static std::string eight_stops_of_kind(const char* kind_field) {
    return test::tok_raw(kStops32,
                         "FF\x1f" + repeated_fields(31, "0") + repeated_fields(8, kind_field));
  }
  // The baseline comes from a state of its own that no earlier document has touched.
  std::string fresh_output_of(const std::string& doc) {
    auto fresh = test::fresh_state();
    return test::convert(*fresh, box, doc).output;
  }
};

TEST_F(TabStopsAcrossDocuments, EveryDocumentConvertsAsOnAFreshLibrary) {
  // Stops 1 to 8 without kinds of their own: they take whatever kinds the entries hold.
  const std::string kinds_kept =
      test::tok_raw(kStops20, repeated_fields(20, "0") + "FF\x1f" + repeated_fields(19, "0"));
  // Past the right margin a tab move goes to the entry at the tab count, beyond the defaults.
  const std::string past_the_margin = std::string(75, 'x') + test::tok(kTabMove) + "y";
  const std::string fresh_kinds_kept = fresh_output_of(kinds_kept);
  const std::string fresh_past_the_margin = fresh_output_of(past_the_margin);
  // Guards the comparison below: leftover 'N' kinds can be noticed just because a fresh library
  // lists five of the eight stops.
  ASSERT_NE(fresh_kinds_kept.find(csi("1;2;3;4;5 N")), std::string::npos)
      << test::readable(fresh_kinds_kept) << ": entries 5 to 7 hold no kind on a fresh library";

  // Both kinds are tried because they would show differently: leftover 'N's would add columns 6 to
  // 8 to the N list, and leftover 'D's would take columns out of it.
  for (const char* earlier_kind : {"0", "33"}) {  // kind fields giving 'N' and 'D'
    SCOPED_TRACE(earlier_kind);
    ASSERT_EQ(test::convert(*state, box, eight_stops_of_kind(earlier_kind)).code, 0);
    EXPECT_TRUE(test::same_bytes(test::convert(*state, box, kinds_kept).output, fresh_kinds_kept));
    // The marking document is converted again because the conversion in between may itself have
    // changed the tables.
    ASSERT_EQ(test::convert(*state, box, eight_stops_of_kind(earlier_kind)).code, 0);
    EXPECT_TRUE(test::same_bytes(test::convert(*state, box, past_the_margin).output,
                                 fresh_past_the_margin));
  }
}

TEST_F(TabStopsAcrossDocuments, InsideOneDocumentADefinitionKeepsTheKindsAnEarlierOneSet) {
  const std::string kinds_kept =
      test::tok_raw(kStops20, repeated_fields(20, "0") + "FF\x1f" + repeated_fields(19, "0"));
  // Both definitions are joined into one document, so no start of a document comes between them to
  // reset the kinds. The second has no kind pass and therefore writes an empty N list and no D
  // list.
  const test::RunResult got = test::convert(*state, box, eight_stops_of_kind("33") + kinds_kept);
  EXPECT_EQ(got.code, 0);
  // The second definition lists no 'N' stop: its stops kept the 'D' of the first.
  EXPECT_EQ(Bytes{got.output},
            Bytes{test::framed(csi(" N") + csi("1;2;3;4;5;6;7;8$G") + csi(" N"))});
}

}  // namespace
}  // namespace jqr
