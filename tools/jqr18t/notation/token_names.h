// The token names the notation knows, with what the filter does with each: what `encode
// --tokens` lists, what docs/notation.md shows, and what `encode` looks a name up in before it
// warns of one the filter does not know.
#pragma once

#include <cstdint>
#include <string_view>

namespace jqr::cli {

enum class TokenKind : uint8_t {
  translated,  // a row of the filter's command table
  in_columns,  // structure inside a column block; outside one, a token the filter does not know
  dropped,     // dropped without a report, whatever the options
};

struct TokenName {
  std::string_view name;  // the three characters after '{'
  TokenKind kind;
  std::string_view does;  // one line: what the filter writes for it, and its fields
};

inline constexpr TokenName kTokenNames[] = {
    // Lines, spaces and single bytes.
    {"HNL", TokenKind::translated,
     "hard line end: ESC \"E\", back to the left margin (in a column block: its line ends)"},
    {"ETM", TokenKind::translated, "hard line end, as HNL"},
    {"EAT", TokenKind::translated, "hard line end, as HNL"},
    {"SNL", TokenKind::translated,
     "soft line end: one space unless one is there already (in a column block: its line ends)"},
    {"HNP", TokenKind::translated,
     "text restart: ESC \"[0$J\" ESC \"[1$J\", back to the left margin (in a column block: "
     "the next column)"},
    {"ELP", TokenKind::translated, "text restart, as HNP"},
    {"SNP", TokenKind::translated, "text restart, as HNP (in a column block: the next column)"},
    {"AFR", TokenKind::translated, "spaces: with a first field of 10, as many as its third field"},
    {"WWW", TokenKind::translated,
     "the one byte right after its name, written as it is, whatever it is"},
    // Page layout.
    {"SFL", TokenKind::translated,
     "page length: field 3 lines to a page, ESC \"[n$L\" (when it changes)"},
    {"RSM", TokenKind::translated,
     "margins: field 3 the left, field 4 the right, ESC \"[n$@\" and ESC \"[n$A\" (each when "
     "it changes)"},
    {"STP", TokenKind::translated, "layout setting ESC \"[n$B\", n its second field"},
    {"SBP", TokenKind::translated, "layout setting ESC \"[n$C\", n the page length less its field"},
    {"PGW", TokenKind::translated, "layout setting ESC \"[n$M\", n its field"},
    {"SPN", TokenKind::translated, "layout setting ESC \"[n$O\", n field 3 times 255 plus field 4"},
    {"OPN", TokenKind::translated, "layout setting ESC \"[0$O\""},
    {"RSP", TokenKind::translated,
     "layout setting ESC \"[k$\\\", k 0 for a second field up to 3, 1 for 4 or 5, 2 above"},
    {"HSP", TokenKind::translated, "layout setting ESC \"[$H\""},
    {"HHC", TokenKind::translated, "layout setting ESC \"[$I\""},
    {"SHC", TokenKind::translated, "layout setting ESC \"[$a\""},
    {"LPI", TokenKind::translated, "line spacing ESC \"[0 L\", whatever its fields"},
    {"SPF", TokenKind::translated,
     "character spacing: ESC \"[00 K\" for a third field of 10, ESC \"[1 K\" for 12, else "
     "ESC \"[0 K\""},
    {"CTX", TokenKind::translated, "justification ESC \"[6 F\"; nothing inside a header or footer"},
    {"ECT", TokenKind::translated, "justification ESC \"[0 F\""},
    {"ERJ", TokenKind::translated, "justification ESC \"[0 F\", also before the text starts"},
    {"BRJ", TokenKind::translated, "justification ESC \"[2 F\""},
    {"SOD", TokenKind::translated, "nothing, fields and all"},
    {"EOD", TokenKind::translated,
     "nothing, fields and all, but the text starts here (ESC \"[1$J\") if it has not yet"},
    // Tabs.
    {"STB", TokenKind::translated,
     "tab stops: 20 unused fields, then 20 column masks in hexadecimal (bit 80 of the first "
     "is column 1), ESC \"[stops N\""},
    {"NTB", TokenKind::translated,
     "tab stops: 32 column masks, then a field of two stops' kinds (33 both: decimal) for "
     "each pair, ESC \"[stops N\" and ESC \"[stops$G\""},
    {"TAB", TokenKind::translated, "tab move: TAB to the next stop, if it is not a decimal one"},
    {"OLM", TokenKind::translated, "tab move, as TAB"},
    {"DTB", TokenKind::translated,
     "decimal tab move: ESC \"[$`\" to the next stop, if it is a decimal one"},
    {"STM", TokenKind::translated, "tab advance ESC \"[n$F\", n its second field; on one stop"},
    // Emphasis and raised or lowered text.
    {"BBT", TokenKind::translated, "bold on: ESC \"[1m\""},
    {"EBT", TokenKind::translated, "bold off: ESC \"[22m\""},
    {"BCR", TokenKind::translated, "bold on, as BBT"},
    {"ECR", TokenKind::translated, "bold off, as EBT"},
    {"BUL", TokenKind::translated, "underline on: ESC \"[4m\""},
    {"EUL", TokenKind::translated, "underline off: ESC \"[24m\""},
    {"BSO", TokenKind::translated, "strike-through on: ESC \"[9m\""},
    {"ESO", TokenKind::translated, "strike-through off: ESC \"[29m\""},
    {"SBS", TokenKind::translated, "lowered text begins: ESC \"K\""},
    {"EBS", TokenKind::translated, "lowered text ends: ESC \"L\""},
    {"SPS", TokenKind::translated, "raised text begins: ESC \"L\""},
    {"EPS", TokenKind::translated, "raised text ends: ESC \"K\""},
    // Characters outside plain ASCII.
    {"UCS", TokenKind::translated,
     "characters: each field one of code page 437 in hexadecimal (82 is e acute), written in "
     "the Navy DIF character sets"},
    {"HEX", TokenKind::translated, "a sign: field 14 the pilcrow, 15 the section sign"},
    {"DIF", TokenKind::translated,
     "a control sequence of your own: ESC \"[\" and its first field as it stands"},
    // Headers and footers.
    {"HF2", TokenKind::translated,
     "the header: its text follows up to HFX; fields 3, 4 and 6 its settings, a 0 in field 5 "
     "adds ESC \"[6 F\""},
    {"HF1", TokenKind::translated, "the footer, with the fields of HF2"},
    {"HFX", TokenKind::translated, "the end of the header or footer"},
    {"PPN", TokenKind::translated, "the page number, in a header or footer; elsewhere nothing"},
    // Column blocks.
    {"CDS", TokenKind::translated,
     "column layout: a kind (0), the number of columns, then each one's left and right "
     "position and a 0"},
    {"BCM", TokenKind::translated,
     "a column block in the last layout: its text follows, column after column, up to ECM"},
    {"HCB", TokenKind::in_columns, "the next column"},
    {"SCB", TokenKind::in_columns, "the next column, as HCB"},
    {"ECG", TokenKind::in_columns,
     "the next column; more of them before another column break count as one"},
    {"HHL", TokenKind::in_columns, "the line ends with a hyphen"},
    {"SHL", TokenKind::in_columns, "the line ends with a hyphen, as HHL"},
    {"ECM", TokenKind::in_columns, "the end of the column block"},
    {"ETP", TokenKind::in_columns,
     "the end of the column block, the token then read again after it"},
    // Dropped: nothing of them reaches the output or the list of untranslated tokens.  A
    // dropped token ends at its first }, whatever it holds.
    {"DID", TokenKind::dropped, "document identification, which opens the document"},
    {"HFD", TokenKind::dropped, ""},
    {"MMH", TokenKind::dropped, ""},
    {"PWV", TokenKind::dropped, ""},
    {"PDV", TokenKind::dropped, ""},
    {"IWV", TokenKind::dropped, ""},
    {"IDV", TokenKind::dropped, ""},
    {"RUL", TokenKind::dropped, ""},
    {"VWH", TokenKind::dropped, ""},
    {"VWI", TokenKind::dropped, ""},
    {"OFH", TokenKind::dropped, ""},
    {"DCA", TokenKind::dropped, ""},
    {"RFT", TokenKind::dropped, ""},
    {"BTO", TokenKind::dropped, ""},
    {"MAS", TokenKind::dropped, ""},
    {"MSD", TokenKind::dropped, ""},
    {"WPH", TokenKind::dropped, ""},
    {"XYW", TokenKind::dropped, ""},
    {"WS4", TokenKind::dropped, ""},
    {"WS5", TokenKind::dropped, ""},
    {"IPS", TokenKind::dropped, ""},
    {"QAH", TokenKind::dropped, ""},
    {"RFH", TokenKind::dropped, ""},
    {"WP5", TokenKind::dropped, ""},
    {"SSI", TokenKind::dropped, ""},
    {"FOR", TokenKind::dropped, ""},
    {"MMW", TokenKind::dropped, ""},
    {"TWP", TokenKind::dropped, ""},
    {"PIC", TokenKind::dropped, ""},
    {"MCS", TokenKind::dropped, ""},
    {"MWD", TokenKind::dropped, ""},
    {"WPI", TokenKind::dropped, ""},
    {"EOP", TokenKind::dropped, ""},
};

// The entry of a name, or nothing.
const TokenName* find_token_name(std::string_view name);

// The known name nearest to `name` (one character changed, or two swapped), or nothing: the
// suggestion for a name the filter does not know.
const TokenName* nearest_token_name(std::string_view name);

}  // namespace jqr::cli
