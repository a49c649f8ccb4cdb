// The command table checked row by row against a second transcription of it, the search, and
// every row reached by its code through a whole conversion.
#include "translate/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "input/fields.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "translate/handlers.h"

namespace jqr {
namespace {

// Not the same as 0x00: a zero in a sequence is compared as a zero byte. Being an int, the value
// equals a stored 0xFF without any question of sign.
constexpr int X = 0xFF;  // an absent sequence byte

// Rows are numbered from 1, one more than their index. The code stands here twice, 12744 and
// 0x31C8 for the first row, so that a slip in either spelling shows up as a disagreement between
// the two.
struct ExpectedRow {
  int row;
  uint16_t code;
  uint16_t hex;
  int sequence[4];
  int16_t setup_flag;
  Handler handler;
};

// Written out again from the table as published, decimal and hexadecimal codes both.
const ExpectedRow kExpected[] = {
    {1, 12744, 0x31C8, {0x00, 'E', X, 0x00}, 0, next_line_command},
    {2, 13957, 0x3685, {0x00, 'E', X, 0x00}, 0, next_line_command},
    {3, 24311, 0x5EF7, {X, X, X, 0x00}, 0, literal_byte_command},
    {4, 12755, 0x31D3, {X, X, X, X}, 0, soft_line_end_command},
    {5, 18625, 0x48C1, {X, X, X, X}, 0, spaces_command},
    {6, 20517, 0x5025, {X, 'E', X, 0x00}, 0, next_line_command},
    {7, 2100, 0x0834, {0x00, 0x09, X, 0x00}, 0, tab_move_command},
    {8, 13711, 0x358F, {0x00, 0x09, X, 0x00}, 0, tab_move_command},
    {9, 13938, 0x3672, {X, '$', '@', 'A'}, 1, margins_command},
    {10, 17043, 0x4293, {0x00, '$', 'B', 0x00}, 1, value_sequence_command},
    {11, 16467, 0x4053, {0x00, '$', 'C', 0x00}, 1, value_sequence_command},
    {12, 13971, 0x3693, {0x00, '$', 'F', 0x00}, 0, tab_advance_command},
    {13, 17000, 0x4268, {X, '$', 'H', 0x00}, 0, row_sequence_command},
    {14, 3336, 0x0D08, {X, '$', 'I', 0x00}, 0, row_sequence_command},
    {15, 3347, 0x0D13, {X, '$', 'a', 0x00}, 0, row_sequence_command},
    {16, 16840, 0x41C8, {0x00, '$', 'J', 0x00}, 0, text_restart_command},
    {17, 16773, 0x4185, {0x00, '$', 'J', 0x00}, 0, text_restart_command},
    {18, 16851, 0x41D3, {0x00, '$', 'J', 0x00}, 0, text_restart_command},
    {19, 12499, 0x30D3, {0x00, '$', 'L', 0x00}, 1, page_length_command},
    {20, 23792, 0x5CF0, {X, '$', 'M', 0x00}, 1, value_sequence_command},
    {21, 14867, 0x3A13, {'1', '$', 'O', 0x00}, 1, value_sequence_command},
    {22, 14863, 0x3A0F, {'0', '$', 'O', 0x00}, 1, row_sequence_command},
    {23, 17010, 0x4272, {X, '$', 0x5C, 0x00}, 1, clamped_half_command},
    {24, 29896, 0x74C8, {'1', '$', ']', 0x00}, 0, header_footer_open},
    {25, 24776, 0x60C8, {X, X, X, 0x00}, 0, header_footer_close},
    {26, 28872, 0x70C8, {'1', '$', '^', 0x00}, 0, header_footer_open},
    {27, 2692, 0x0A84, {X, '$', 0x60, 0x00}, 0, tab_move_command},
    {28, 3347, 0x0D13, {X, '$', 'a', 0x00}, 0, row_sequence_command},
    {29, 25219, 0x6283, {'6', 0x20, 'F', 0x00}, 0, outside_header_sequence_command},
    {30, 20581, 0x5065, {'0', 0x20, 'F', 0x00}, 0, fixed_sequence_command},
    {31, 10821, 0x2A45, {'0', 0x20, 'F', 0x00}, 1, fixed_sequence_command},
    {32, 2707, 0x0A93, {X, 0x20, 'N', 0x00}, 1, tab_stops_command},
    {33, 2702, 0x0A8E, {X, 0x20, 'N', 0x00}, 1, tab_stops_command},
    {34, 10818, 0x2A42, {'2', 0x20, 'F', 0x00}, 0, row_sequence_command},
    {35, 12965, 0x32A5, {'2', '4', 'm', 0x00}, 0, row_sequence_command},
    {36, 12962, 0x32A2, {X, '4', 'm', 0x00}, 0, row_sequence_command},
    {37, 20546, 0x5042, {X, '1', 'm', 0x00}, 0, row_sequence_command},
    {38, 18530, 0x4862, {X, '1', 'm', 0x00}, 0, row_sequence_command},
    {39, 20549, 0x5045, {'2', '2', 'm', 0x00}, 0, row_sequence_command},
    {40, 18533, 0x4865, {'2', '2', 'm', 0x00}, 0, row_sequence_command},
    {41, 15973, 0x3E65, {'2', '9', 'm', 0x00}, 0, row_sequence_command},
    {42, 15970, 0x3E62, {X, '9', 'm', 0x00}, 0, row_sequence_command},
    {43, 19539, 0x4C53, {X, X, 'K', 0x00}, 0, escape_final_command},
    {44, 19525, 0x4C45, {X, X, 'L', 0x00}, 0, escape_final_command},
    {45, 19987, 0x4E13, {X, X, 'L', 0x00}, 0, escape_final_command},
    {46, 19973, 0x4E05, {X, X, 'K', 0x00}, 0, escape_final_command},
    {47, 19573, 0x4C75, {X, X, X, 0x00}, 0, extended_chars_command},
    {48, 24744, 0x60A8, {X, X, X, 0x00}, 0, symbol_byte_command},
    {49, 19587, 0x4C83, {X, X, X, 0x00}, 0, column_block_command},
    {50, 13410, 0x3462, {X, X, X, 0x00}, 0, column_block_command},
    {51, 4595, 0x11F3, {X, X, X, X}, 1, row_sequence_command},
    {52, 4581, 0x11E5, {X, X, X, X}, 0, row_sequence_command},
    {53, 9740, 0x260C, {'0', 0x20, 'L', 0x00}, 1, value_sequence_command},
    {54, 6436, 0x1924, {0x00, 0x00, 0x00, 0x00}, 1, pass_through_command},
    {55, 14864, 0x3A10, {0x00, 0x00, 0x00, 0x00}, 1, page_number_mark},
    {56, 6675, 0x1A13, {'0', 0x20, 'K', 0x00}, 1, value_sequence_command},
};
// The loops below index both tables with the same counter, so a row added to one of them alone
// must stop the build.
static_assert(std::size(kExpected) == kCommandRows);

TEST(CommandTable, EveryRowHoldsItsCodeSequenceBytesSetupFlagAndHandlerInOrder) {
  for (int i = 0; i < kCommandRows; ++i) {
    const ExpectedRow& want = kExpected[i];
    const CommandRow& row = kCommandTable[i];
    SCOPED_TRACE("row " + std::to_string(want.row));
    // Checked first and fatally: with a row missing or swapped here, all later comparisons would
    // report faults in the wrong rows.
    ASSERT_EQ(want.row, i + 1) << "the expected rows are out of order";
    EXPECT_EQ(want.code, want.hex) << "decimal and hexadecimal codes disagree";
    EXPECT_EQ(row.code, want.code);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(row.sequence[b], want.sequence[b]) << "byte " << b;
    EXPECT_EQ(row.setup_flag, want.setup_flag);
    EXPECT_EQ(row.handler, want.handler);
  }
}

// The buffered path trusts a row's form to name its handler: a form beside another handler
// would translate that row's tokens by the wrong rule.
TEST(CommandTable, EveryQuickFormStandsBesideTheHandlerWhoseEffectItHas) {
  // One form may serve several handlers, as the row_csi form does, but no handler appears under
  // two forms. A handler added to a second pairing could never pass, since a row holds one form
  // only.
  struct Pairing {
    QuickForm form;
    std::vector<Handler> handlers;
  };
  const Pairing pairings[] = {
      {QuickForm::row_sequence, {row_sequence_command}},
      {QuickForm::row_csi, {fixed_sequence_command, outside_header_sequence_command}},
      {QuickForm::escape_final, {escape_final_command}},
      {QuickForm::next_line, {next_line_command}},
      {QuickForm::soft_line_end, {soft_line_end_command}},
      {QuickForm::tab_move, {tab_move_command}},
      {QuickForm::characters, {extended_chars_command}},
  };
  // Every row is held against every pairing. A row whose handler is in none of them must therefore
  // carry none of the listed forms.
  for (int i = 0; i < kCommandRows; ++i) {
    const CommandRow& row = kCommandTable[i];
    SCOPED_TRACE("row " + std::to_string(i + 1));
    for (const Pairing& pairing : pairings) {
      const bool has_handler = std::find(pairing.handlers.begin(), pairing.handlers.end(),
                                         row.handler) != pairing.handlers.end();
      // Every row of such a handler has the form: none is left to the slower road by mistake.
      EXPECT_EQ(row.quick == pairing.form, has_handler);
    }
  }
}

// A round trip: the code is spelled as characters and read back. A code that has no spelling could
// never be met in an input, and its row would be dead.
TEST(CommandTable, EveryCodeIsTheCodeOfThreeTokenCharacters) {
  for (const CommandRow& row : kCommandTable) {
    const std::string chars = test::token_chars(row.code);
    // Has to be fatal, as the decoder gets a bare pointer without a length and would read past a
    // shorter string.
    ASSERT_EQ(chars.size(), 3u) << "no three characters for " << row.code;
    const auto* bytes = reinterpret_cast<const uint8_t*>(chars.data());
    EXPECT_EQ(token_code_of(bytes), row.code) << test::readable(chars);
  }
}

// The buffered path's index answers the plain spelling of every code with a form, and only
// that: the entry names the row the dispatch would use, a token without fields needs its RS, and
// every code without a form, or another spelling, falls through to the dispatch.
TEST(CommandTable, TheQuickIndexAnswersThePlainSpellingOfEveryRowWithAForm) {
  // Builds the eight bytes as they would lie in the input: two bytes of token start, three
  // characters, the byte after them and two bytes of filler, 2 + 3 + 1 + 2 = 8. They are copied as
  // they stand, so the word has the machine's own byte order, the same as a direct load of the
  // buffer. The filler is there to show that what follows the token does not disturb the match.
  auto leading = [](const std::string& chars, uint8_t after) {
    const std::string token = std::string("\x1b\x1d") + chars + static_cast<char>(after) + "xy";
    uint64_t word = 0;
    std::memcpy(&word, token.data(), sizeof word);
    return word;
  };
  for (const CommandRow& row : kCommandTable) {
    const std::string chars = test::token_chars(row.code);
    SCOPED_TRACE(test::readable(chars));
    const uint64_t bare = leading(chars, kRs);
    // The lookup hands back an entry for any word, also for one that is not in the index, so the
    // entry means nothing until the match has been checked against the same word.
    const QuickEntry& entry = quick_entry_for(bare);
    const bool found = quick_entry_matches(entry, bare);
    ASSERT_EQ(found, row.quick != QuickForm::none);
    if (!found) continue;
    // Compares addresses and not contents, which matters for the code that stands in two rows: the
    // loop reaches it twice, and both times the index must name the earlier row, as the search
    // does.
    EXPECT_EQ(&kCommandTable[entry.row], find_command(row.code));
    EXPECT_EQ(entry.form, row.quick);
    EXPECT_EQ(entry.setup_flag, row.setup_flag);
    // A digit in place of the RS means that the token has fields. Only the characters form is
    // matched then, because the fields are what it translates. The other forms must leave such a
    // token to the dispatch.
    const uint64_t with_field = leading(chars, '7');
    EXPECT_EQ(quick_entry_matches(quick_entry_for(with_field), with_field),
              row.quick == QuickForm::characters);
    std::string lower = chars;
    // Sets the bit that tells lower case from upper case in ASCII, so 'A', 0x41, becomes 'a',
    // 0x61. The altered spelling has to miss the index even if the dispatch would take it.
    lower[0] = static_cast<char>(lower[0] | 0x20);
    const uint64_t other = leading(lower, kRs);
    EXPECT_FALSE(quick_entry_matches(quick_entry_for(other), other));
  }
}

TEST(CommandTable, EveryRowIsFoundByItsCodeExceptTheShadowedRow28) {
  for (int i = 0; i < kCommandRows; ++i) {
    const CommandRow* found = find_command(kCommandTable[i].code);
    // Index 27 is row 28 and index 14 is row 15: the two share a code and the search gives the
    // earlier one. For all other rows the search must lead back to the very row the code came
    // from.
    const int expected_index = i == 27 ? 14 : i;
    EXPECT_EQ(found, &kCommandTable[expected_index]) << "row " << i + 1;
  }
}

// As both rows agree in sequence, setup flag and handler, it makes no difference to a conversion
// that the later one is never found. Changing only one of the two would break that.
TEST(CommandTable, TheDuplicatedCodeStandsOnlyInRows15And28WithIdenticalContents) {
  std::multiset<uint16_t> codes;
  for (const CommandRow& row : kCommandTable) codes.insert(row.code);
  for (uint16_t code : codes) {
    EXPECT_EQ(codes.count(code), code == 3347 ? 2u : 1u) << code;
  }
  const CommandRow& first = kCommandTable[14];
  const CommandRow& second = kCommandTable[27];
  EXPECT_EQ(0, std::memcmp(first.sequence, second.sequence, 4));
  EXPECT_EQ(first.setup_flag, second.setup_flag);
  EXPECT_EQ(first.handler, second.handler);
}

TEST(CommandTable, OnlyTheTableCodesAreFoundAmongAllSixtyFiveThousandCodes) {
  // Taken from the expected rows and not from the table under test, so a wrong code in the table
  // cannot vouch for itself.
  std::set<uint16_t> table_codes;
  for (const ExpectedRow& want : kExpected) table_codes.insert(want.code);
  int found_count = 0;
  // The counter is wider than the codes on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
  // the loop would never end.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    const CommandRow* found = find_command(static_cast<uint16_t>(code));
    if (found == nullptr) continue;
    ++found_count;
    EXPECT_EQ(found->code, code);
    EXPECT_TRUE(table_codes.contains(static_cast<uint16_t>(code))) << code;
  }
  // 56 rows with one code standing twice leave 55 different codes.
  EXPECT_EQ(found_count, 55);
}

// No row waits for a handler: each code, converted on its own with inline marks on, does its
// own handler's work.  An unknown code would leave "<" and its characters in the output instead,
// and a code missing from the table would never bring the text start.
struct RowCase {
  // Only names the case in a failure message. The conversion finds the row by the code in the
  // input.
  int row;
  std::string input;  // the intermediate file
  std::string body;   // the Navy DIF file between the document start and end
};

// Every copy gets its own separator, the last one too, so the result can be followed directly by
// another field: fields_of(2, "0") is 0 US 0 US.
std::string fields_of(int count, const std::string& field) {
  std::string out;
  for (int i = 0; i < count; ++i) out += field + test::US;
  return out;
}

// The inputs are complete tokens, some with a second token that sets up what the first needs. The
// text start is expected in front of the first token whose setup flag is 0. A row with the flag
// set, converted alone, has no text start in its body, so each case also checks the flag's effect.
std::vector<RowCase> row_cases() {
  using test::csi;
  using test::esc;
  using test::tok;
  using test::tok_raw;
  const std::string ts = csi("1$J");
  const std::string us{test::US};
  // A nested token tells a row apart from the skip list, which stops at the nested RS.
  const std::string nested_body = "5" + us + tok(17000) + "tail" + us;
  // The three values that are not zero differ, so each number in the expected output can be traced
  // to its field: 1 gives $P and $V, 2 gives $Q and $W, 3 gives $D. Rows 24 and 55 share this
  // text.
  const std::string header = tok(29896, {"0", "0", "1", "2", "0", "3"});
  const std::string header_out =
      csi("1$P") + csi("1$V") + csi("2$Q") + csi("2$W") + csi("3$D") + csi("6 F") + csi("1$]");
  // One stop at column 1 of kind 'D'.
  const std::string d_stop = tok_raw(2702, "80" + us + fields_of(31, "0") + "30" + us);
  // Row 27 first defines a stop, since the move alone would not show the $G setting in front of
  // the text start. In row 33 the field 21 is hexadecimal, binary 0010 0001, and counted from the
  // top bit that gives columns 3 and 8. Rows 51 and 52 get the same nested input and write none of
  // it: only their setup flags differ, so one leaves nothing and the other just the text start.
  // Row 55 opens a header first and closes it after the mark.
  return {
      {1, tok(12744), ts + esc("E")},
      {2, tok(13957), ts + esc("E")},
      {3, tok_raw(24311, "x"), ts + "x"},
      {4, tok(12755), ts + " "},
      {5, tok(18625, {"10", "0", "3"}), ts + "   "},
      {6, tok(20517), ts + esc("E")},
      {7, tok(2100), ts + "\t"},
      {8, tok(13711), ts + "\t"},
      {9, tok(13938, {"0", "0", "10", "65"}), csi("10$@") + csi("65$A")},
      {10, tok(17043, {"0", "7"}), csi("7$B")},
      {11, tok(16467, {"6"}), csi("49$C")},
      {12, tok(13971, {"0", "5"}), ts + csi("5$F")},
      {13, tok(17000), ts + csi("$H")},
      {14, tok(3336), ts + csi("$I")},
      {15, tok(3347), ts + csi("$a")},
      {16, tok(16840), ts + csi("0$J") + csi("1$J")},
      {17, tok(16773), ts + csi("0$J") + csi("1$J")},
      {18, tok(16851), ts + csi("0$J") + csi("1$J")},
      {19, tok(12499, {"0", "0", "66", "0"}), csi("66$L")},
      {20, tok(23792, {"12"}), csi("12$M")},
      {21, tok(14867, {"0", "0", "3", "10"}), csi("775$O")},
      {22, tok(14863), csi("0$O")},
      {23, tok(17010, {"0", "9"}), csi("2$\\")},
      {24, header, ts + header_out},
      {25, tok(24776), ts + csi("0$^") + csi("0 F")},
      {26, tok(28872, {"0", "0", "1", "2", "0", "3"}),
       ts + csi("1$S") + csi("1$Y") + csi("2$T") + csi("2$Z") + csi("3$E") + csi("6 F") +
           csi("1$^")},
      {27, d_stop + tok(2692), csi(" N") + csi("1$G") + ts + csi("$`")},
      // Row 28 repeats row 15 and is never reached.
      {29, tok(25219), ts + csi("6 F")},
      {30, tok(20581), ts + csi("0 F")},
      {31, tok(10821), csi("0 F")},
      {32, tok_raw(2707, fields_of(20, "0") + "FF" + us + fields_of(19, "0")), csi("1;2;3;4;5 N")},
      {33, tok_raw(2702, "21" + us + fields_of(31, "0") + "0" + us + "0" + us), csi("3;8 N")},
      {34, tok(10818), ts + csi("2 F")},
      {35, tok(12965), ts + csi("24m")},
      {36, tok(12962), ts + csi("4m")},
      {37, tok(20546), ts + csi("1m")},
      {38, tok(18530), ts + csi("1m")},
      {39, tok(20549), ts + csi("22m")},
      {40, tok(18533), ts + csi("22m")},
      {41, tok(15973), ts + csi("29m")},
      {42, tok(15970), ts + csi("9m")},
      {43, tok(19539), ts + esc("K")},
      {44, tok(19525), ts + esc("L")},
      {45, tok(19987), ts + esc("L")},
      {46, tok(19973), ts + esc("K")},
      {47, tok(19573, {"9C"}), ts + "\xA3"},
      {48, tok(24744, {"14"}), ts + "\xB6"},
      {49, tok(19587, {"1", "2", "1", "20"}), ts},
      {50, tok(13410), ts},  // a capture before any layout is consumed
      {51, tok_raw(4595, nested_body), ""},
      {52, tok_raw(4581, nested_body), ts},
      {53, tok(9740, {"7", "8"}), csi("0 L")},
      {54, tok(6436, {"12", "34"}), csi("12")},
      {55, header + tok(14864) + tok(24776), ts + header_out + "##" + csi("0$]") + csi("0 F")},
      {56, tok(6675, {"0", "0", "10"}), csi("00 K")},
  };
}

class CommandRowTest : public test::ConversionTest {};

TEST_F(CommandRowTest, NoRowIsWaitingEveryCodeConvertedDoesItsOwnHandlersWork) {
  test::RunOptions inline_marks;
  // Given to every case alike, so the expected bodies hold only under this option.
  inline_marks.extra_options = "/PC";
  const std::vector<RowCase> cases = row_cases();
  // One case fewer than there are rows, because the second row of the doubled code cannot be
  // reached. A new row without a case fails here, before any conversion is run.
  ASSERT_EQ(cases.size(), static_cast<size_t>(kCommandRows - 1));
  for (const RowCase& c : cases) {
    SCOPED_TRACE("row " + std::to_string(c.row) + ": " + test::readable(c.input));
    // A new state for each case: tab stops, an open header or a column layout left by one
    // conversion would otherwise change the output of the next.
    auto run_state = test::fresh_state();
    const test::RunResult got = test::convert(*run_state, box, c.input, inline_marks);
    EXPECT_EQ(got.code, 0);
    // The case holds only the body, and the fixed document start and end are put around it here.
    // The comparison is exact, so an extra byte from an unknown or half consumed token fails the
    // case.
    EXPECT_EQ(test::Bytes{got.output}, test::Bytes{test::framed(c.body)});
  }
}

}  // namespace
}  // namespace jqr
