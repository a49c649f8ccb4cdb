// Extended characters into the three character sets with their shifts, and the two symbol
// bytes, each handler run on real streams with the row the command table gives its code.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "unit/handler_harness.h"

namespace jqr {
namespace {

using test::bytes;
using test::Bytes;
using test::RS;
using test::token_rest;
using test::US;

// Runs the two character handlers on token fields followed by plain text, and compares the return
// code, the bytes written, the input left unread and the current column. A table of code pairs
// gives the expected byte and set for each translated code; shift sequences are added around bytes
// outside the default set. Failing writes at chosen output bytes show how far input and column
// have moved when a handler gives up.
constexpr uint16_t kExtendedChars = 19573;
constexpr uint16_t kSymbolByte = 24744;

// Text placed behind the token. When exactly this is left unread, the handler has consumed its
// token through the RS and nothing beyond it.
const std::string kAfter = "after";
// A shift is two bytes, 0xFF and a set code. There is none for the first set by itself, since
// returning to the default set is what selects it.
const std::string kToDefault = bytes({0xFF, 0x00});
const std::string kToSecond = bytes({0xFF, 0xF1});
const std::string kToThird = bytes({0xFF, 0x26});

enum class Set { first, second, third };

struct Pair {
  int input;
  int output;
  Set set;
};

// Written out again from the published pair tables.
const std::vector<Pair> kPairs = {
    {0x91, 0xF1, Set::first},  {0x92, 0xE1, Set::first},  {0x9B, 0xA2, Set::first},
    {0x9C, 0xA3, Set::first},  {0x9D, 0xA5, Set::first},  {0xA6, 0xE3, Set::first},
    {0xA7, 0xEB, Set::first},  {0xA8, 0xBF, Set::first},  {0xAB, 0xBD, Set::first},
    {0xAC, 0xBC, Set::first},  {0xAD, 0xA1, Set::first},  {0xAE, 0xAB, Set::first},
    {0xAF, 0xBB, Set::first},  {0xED, 0xE9, Set::first},  {0xF1, 0xB1, Set::first},

    {0x80, 0x2D, Set::second}, {0x81, 0xE5, Set::second}, {0x82, 0xB1, Set::second},
    {0x83, 0xA3, Set::second}, {0x84, 0xA7, Set::second}, {0x85, 0xA1, Set::second},
    {0x86, 0xA8, Set::second}, {0x87, 0xAD, Set::second}, {0x88, 0xB2, Set::second},
    {0x89, 0xB5, Set::second}, {0x8A, 0xB0, Set::second}, {0x8B, 0xC4, Set::second},
    {0x8C, 0xC0, Set::second}, {0x8D, 0xBE, Set::second}, {0x8E, 0x27, Set::second},
    {0x8F, 0x28, Set::second}, {0x90, 0x31, Set::second}, {0x93, 0xD1, Set::second},
    {0x95, 0xCF, Set::second}, {0x96, 0xE1, Set::second}, {0x97, 0xDF, Set::second},
    {0x99, 0x54, Set::second}, {0x9A, 0x65, Set::second}, {0xA0, 0xA2, Set::second},
    {0xA1, 0xBF, Set::second}, {0xA2, 0xD0, Set::second}, {0xA3, 0xE0, Set::second},
    {0xA4, 0xCC, Set::second}, {0xA5, 0x4C, Set::second},

    {0xE1, 0x62, Set::third},  {0xE2, 0x44, Set::third},  {0xE3, 0x73, Set::third},
    {0xE4, 0x56, Set::third},  {0xE5, 0x76, Set::third},  {0xE6, 0x6F, Set::third},
    {0xE7, 0x78, Set::third},  {0xE8, 0x7A, Set::third},  {0xE9, 0x6B, Set::third},
    {0xEA, 0x5D, Set::third},  {0xEB, 0x65, Set::third},  {0xEE, 0x66, Set::third},
};

// Gives two upper-case digits, so 0x9C becomes "9C" and 5 becomes "05". The code must lie in 0 to
// 255, or the high digit would index past the table.
std::string hex_field(int code) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[code >> 4], kDigits[code & 15]};
}

class CharacterTest : public test::HandlerTest {
 protected:
  // The starting column is 10 unless given, so a test can tell an unchanged column from one reset
  // to zero. A fail_write_at of 1 names the first output byte; the default 0 names none.
  test::HandlerOutcome run_extended(const std::string& input, int16_t column = 10,
                                    int fail_write_at = 0) {
    return run({extended_chars_command, kExtendedChars, input,
                [column](ConversionState& s) { s.layout.current_column = column; }, fail_write_at});
  }
};

TEST_F(CharacterTest, EveryCodeFromZeroTo255IsTranslatedByItsOwnSetOrDropped) {
  std::map<int, Pair> by_input;
  // emplace ignores a code that is already present, so a duplicate in the pair list would leave
  // the map smaller than 56 and fail the check below.
  for (const Pair& p : kPairs) by_input.emplace(p.input, p);
  ASSERT_EQ(by_input.size(), 56u) << "no code stands in two tables";
  for (int code = 0; code <= 0xFF; ++code) {
    SCOPED_TRACE(hex_field(code));
    // These defaults are the expectation for a code in no table: nothing written and the column
    // still 10.
    std::string output;
    int16_t column = 10;
    if (const auto found = by_input.find(code); found != by_input.end()) {
      const std::string character = bytes({found->second.output});
      switch (found->second.set) {
        case Set::first:
          output = character;
          break;
        case Set::second:
          // Code 0x82 alone gives FF F1 B1 FF 00: the shift, the character and the return to the
          // default set.
          output = kToSecond + character + kToDefault;
          break;
        case Set::third:
          output = kToThird + character + kToDefault;
          break;
      }
      // One character is one column, however many shift bytes surround it.
      column = 11;
    }
    // Each code gets a token of its own, so no shift carries over from the code before it.
    const auto got = run_extended(token_rest({hex_field(code)}) + kAfter);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, column);
  }
}

TEST_F(CharacterTest, ShiftsAreWrittenOnlyWhenTheSetChangesAndTheRunEndsInTheDefaultSet) {
  struct Case {
    const char* name;
    std::string input;  // the token after its three characters
    std::string output;
    // Counts translated characters only; dropped codes and shift bytes add nothing.
    int16_t columns;  // added to the current column
  };
  // Only the low byte of a field is looked up: 182 acts as 82, 114 as 14, which is dropped, and
  // 3E3 as E3. FFFF is the exception, taken as no value before that reduction; the E3 after it is
  // not translated, yet the rest of the token is still consumed.
  const Case cases[] = {
      {"a default character needs no shift", token_rest({"9C"}), bytes({0xA3}), 1},
      {"two of the second set share one shift", token_rest({"82", "8A"}),
       kToSecond + bytes({0xB1, 0xB0}) + kToDefault, 2},
      {"second to third goes through the default set", token_rest({"82", "E3"}),
       kToSecond + bytes({0xB1}) + kToDefault + kToThird + bytes({0x73}) + kToDefault, 2},
      {"third to second goes through the default set", token_rest({"E3", "82"}),
       kToThird + bytes({0x73}) + kToDefault + kToSecond + bytes({0xB1}) + kToDefault, 2},
      {"back to the default set for a default character", token_rest({"E3", "9C"}),
       kToThird + bytes({0x73}) + kToDefault + bytes({0xA3}), 2},
      {"three of the third set", token_rest({"E1", "E2", "EE"}),
       kToThird + bytes({0x62, 0x44, 0x66}) + kToDefault, 3},
      {"the second set again after a default character", token_rest({"82", "9C", "82"}),
       kToSecond + bytes({0xB1}) + kToDefault + bytes({0xA3}) + kToSecond + bytes({0xB1}) +
           kToDefault,
       3},
      {"codes in no table are dropped", token_rest({"94", "41"}), "", 0},
      {"a dropped code keeps the set in force", token_rest({"82", "94", "8A"}),
       kToSecond + bytes({0xB1, 0xB0}) + kToDefault, 2},
      {"the low byte decides", token_rest({"182", "114", "3E3"}),
       kToSecond + bytes({0xB1}) + kToDefault + kToThird + bytes({0x73}) + kToDefault, 2},
      {"lower-case digits", token_rest({"e3"}), kToThird + bytes({0x73}) + kToDefault, 1},
      {"FFFF is no value and ends the run", token_rest({"82", "FFFF", "E3"}),
       kToSecond + bytes({0xB1}) + kToDefault, 1},
      {"an empty field is the code 0, dropped", token_rest({"", "0", "9C"}), bytes({0xA3}), 1},
      {"no fields", token_rest({}), "", 0},
      {"a last field ended by the RS still counts", "82" + std::string{RS},
       kToSecond + bytes({0xB1}) + kToDefault, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = run_extended(c.input + kAfter);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, 10 + c.columns);
  }
}

// The column already includes the character whose write fails: an error in the first piece leaves
// it at 11, in the second at 12. The unread input shows that the handler stops at once instead of
// skipping to the end of the token.
TEST_F(CharacterTest, AFailedWriteReturnsFourAtOnceWithoutTheClosingShift) {
  // Fields 82, E3 write three pieces: FF F1 B1 (bytes 1-3), FF 00 FF 26 73 (4-8), FF 00 (9-10).
  const std::string input = token_rest({"82", "E3"}) + kAfter;
  struct Case {
    int first_byte, last_byte;
    int16_t columns;
    std::string rest;
  };
  // In the first case 82 and its US have been read, so E3 is still waiting. In the second E3 and
  // its US are gone too, and only the RS remains before the plain text.
  const Case cases[] = {
      {1, 3, 1, "E3" + std::string{US, RS} + kAfter},
      {4, 8, 2, std::string{RS} + kAfter},
      {9, 10, 2, std::string{RS} + kAfter},  // the RS that ended the search was given back
  };
  for (const Case& c : cases) {
    // Each byte of a piece is failed in turn, since the outcome must be the same whether the shift
    // or the character could not be written.
    for (int byte = c.first_byte; byte <= c.last_byte; ++byte) {
      SCOPED_TRACE("the write of output byte " + std::to_string(byte) + " fails");
      const auto got = run_extended(input, 10, byte);
      EXPECT_EQ(got.result, 4);
      EXPECT_EQ(got.rest, Bytes{c.rest});
      EXPECT_EQ(state->layout.current_column, 10 + c.columns);
    }
  }
}

// Only the first field decides: 14 followed by 15 writes B6 alone, and the second field is skipped
// with the rest of the token. The column stays at 10 even when a symbol is written, unlike the
// extended characters.
TEST_F(CharacterTest, SymbolBytesForTheTwoControlCodesOnly) {
  struct Case {
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {token_rest({"14"}), bytes({0xB6})},
      {token_rest({"15"}), bytes({0xA7})},
      {token_rest({"16"}), ""},
      {token_rest({"9C"}), ""},
      {token_rest({"114"}), bytes({0xB6})},  // the low byte is 0x14
      {token_rest({"14", "15"}), bytes({0xB6})},
      {token_rest({}), ""},
      {token_rest({"FFFF"}), ""},
      {"15" + std::string{RS}, bytes({0xA7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.input));
    const auto got = run({symbol_byte_command, kSymbolByte, c.input + kAfter,
                          [](ConversionState& s) { s.layout.current_column = 10; }});
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{kAfter});
    EXPECT_EQ(state->layout.current_column, 10);
  }
}

// Field 14 and its US are consumed before the write fails, so the field 9, its US and the RS are
// still unread. A successful run would have skipped them; after a 4 the caller finds the input in
// the middle of the token.
TEST_F(CharacterTest, AFailedSymbolWriteReturnsFourAndLeavesTheTokenOpen) {
  const auto got = run({symbol_byte_command,
                        kSymbolByte,
                        token_rest({"14", "9"}) + kAfter,
                        {},
                        /*fail_write_at=*/1});
  EXPECT_EQ(got.result, 4);
  EXPECT_EQ(got.rest, (Bytes{"9" + std::string{US, RS} + kAfter}));
}

}  // namespace
}  // namespace jqr
