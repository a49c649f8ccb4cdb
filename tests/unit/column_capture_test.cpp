// The capture of multi-column blocks: whole documents in the readable notation converted through
// the entry point's routine, the column escape and the capture on real streams, long columns
// and 50 columns through their temporary files, a short heap, and every platform failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "columns/column_table.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "spill/spill.h"
#include "state/result_codes.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"
#include "translate/dispatch.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::esc;
using test::GS;
using test::RS;
using test::tok;
using test::tok_raw;

const std::string T = esc("E");                 // ends every output line
const std::string R = csi("0$J") + csi("1$J");  // precedes the second and later rows
const std::string TS = csi("1$J");              // the text start before the layout
const std::string CAP = tok(13410);             // capture command
const std::string BRK = tok(2152);              // column break
const std::string B7 = tok(7269);               // column break, once per run
const std::string NL = tok(12744);              // line break
const std::string HY = tok(12552);              // line break with hyphen
const std::string END = tok(13413);             // block end
const std::string FF = "\xff";

std::string sp(size_t n) {
  return std::string(n, ' ');
}

// The first field is the kind of the layout. For kind 0 the column count follows, then three
// values for each column: left position, right position and a third that does not affect the rows.
// Kinds 1 and 41 have their columns generated instead.
std::string layout(std::initializer_list<std::string_view> fields) {
  return tok(19587, fields);
}

// Two columns at 1 to 4 and 5 to 8: column 0 is filled to 4 positions.
const std::string L2 = layout({"0", "2", "1", "4", "0", "5", "8", "0"});

// Makes a case name usable as a googletest parameter name, which may hold only letters, digits and
// underscores. Two names that differ only in punctuation would become equal, and googletest
// refuses duplicates, so case names must differ in their letters or digits.
std::string name_of(std::string name) {
  for (char& ch : name) {
    // The cast is needed because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// A field of `n` bytes for the pass-through: digits and semicolons, never a US.
std::string parameters(size_t n) {
  std::string out;
  // Every fourth byte is a semicolon and the others are the last digit of their index, so the text
  // starts 012;456;890;234; and a lost or repeated stretch shows up in a comparison.
  for (size_t i = 0; out.size() < n; ++i) out += i % 4 == 3 ? ';' : static_cast<char>('0' + i % 10);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Whole documents.

struct DocumentCase {
  const char* name;
  std::string input;     // the intermediate file
  // Stays empty in the cases that end in an error, where the output is not compared.
  std::string expected;  // the Navy DIF file between the frame's two sequences
  int16_t result = kConverted;
  // Extra options of the run; with /PC an unknown token appears in the output as an inline mark
  // such as <QQQ>.
  const char* options = "";
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// DocumentCase. It makes a failure show the case name and not a dump of the object's bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) {
  *os << c.name;
}

// These strings must stay above kDocuments: objects at namespace scope in one source file are
// initialised from top to bottom, and the table copies their contents into its cases.
const std::string P400 = parameters(400);
const std::string P1200 = parameters(1200);
const std::string P5000 = parameters(5000);

const DocumentCase kDocuments[] = {
    {"columns side by side", L2 + CAP + "AB" + BRK + "CD" + END + "Z",
     TS + "AB  CD" + T + sp(4) + T + "Z"},
    {"the last column's break ends the row",
     L2 + CAP + "A" + BRK + "B" + BRK + "C" + BRK + "D" + END,
     TS + "A   B" + T + sp(4) + T + R + "C   D" + T + sp(4) + T},
    {"an overlong column line pushes the next column", L2 + CAP + "ABCDEFG" + BRK + "X" + END,
     TS + "ABCDEFGX" + T + sp(4) + T},
    {"a column line as long as its span", L2 + CAP + "ABCD" + BRK + "X" + END,
     TS + "ABCDX" + T + sp(4) + T},
    {"breaks on empty columns give empty column lines", L2 + CAP + BRK + BRK + END,
     TS + sp(4) + T + sp(4) + T + R + sp(4) + T + sp(4) + T},
    {"a block ended at once", L2 + CAP + END, TS + sp(4) + T + sp(4) + T},
    {"columns of different line counts", L2 + CAP + "A" + NL + "B" + NL + "C" + BRK + "D" + END,
     TS + "A   D" + T + "B   " + T + "C   " + T + sp(4) + T},
    {"a line break with hyphen", L2 + CAP + "AB" + HY + "CD" + BRK + "E" + END,
     TS + "AB- E" + T + "CD  " + T + sp(4) + T},
    {"a break right after a line break adds no line", L2 + CAP + "A" + NL + BRK + "B" + END,
     TS + "A   B" + T + sp(4) + T},
    {"two line breaks make an empty column line", L2 + CAP + "A" + NL + NL + BRK + "B" + END,
     TS + "A   B" + T + sp(4) + T + sp(4) + T},
    {"three 7269 breaks move on by one column", L2 + CAP + "A" + B7 + B7 + B7 + "B" + END,
     TS + "A   B" + T + sp(4) + T},
    {"7269, 2152 and 7269 move on by three columns",
     L2 + CAP + "A" + B7 + "B" + BRK + "C" + B7 + "D" + END,
     TS + "A   B" + T + sp(4) + T + R + "C   D" + T + sp(4) + T},
    {"block end 13413 is consumed", L2 + CAP + "A" + END + "Z", TS + "A   " + T + sp(4) + T + "Z"},
    {"block end 17029 is read again after the rows",
     L2 + CAP + "A" + BRK + "B" + tok(17029, {"7"}) + "Z",
     TS + "A   B" + T + sp(4) + T + "<" + test::token_chars(17029) + "> Z", kConverted, "/PC"},
    {"the end of the input inside a block", L2 + CAP + "A" + NL + "B",
     TS + "A   " + T + "B   " + T + sp(4) + T},
    {"the end of the input in the second column", L2 + CAP + "A" + BRK + "B",
     TS + "A   B" + T + sp(4) + T},
    {"translated tokens land in their column",
     L2 + CAP + "A" + tok(20546) + "B" + tok(20549) + BRK + "C" + tok(13957) + END,
     TS + "A" + csi("1m") + "B" + csi("22m") + sp(2) + "C" + T + T + sp(4) + T},
    {"inline marks of an unknown token land in their column",
     L2 + CAP + "A" + tok("QQQ", {"1"}) + "B" + BRK + "C" + END, TS + "A<QQQ> BC" + T + sp(4) + T,
     kConverted, "/PC"},
    {"a translation of 400 bytes moves whole",
     L2 + CAP + "A" + tok(6436, {P400}) + "B" + BRK + "C" + END,
     TS + "A" + csi(P400) + "B" + sp(3) + "C" + T + sp(4) + T},
    {"a translation longer than the work buffer moves whole",
     L2 + CAP + "A" + tok(6436, {P1200}) + "B" + BRK + "C" + END,
     TS + "A" + csi(P1200) + "B" + sp(3) + "C" + T + sp(4) + T},
    {"a translation of several KB moves whole",
     L2 + CAP + "A" + BRK + "B" + tok(6436, {P5000}) + "C" + END,
     TS + "A   B" + csi(P5000) + "C" + T + sp(4) + T},
    // The 0xFF and the byte after it are a shift: no position.
    {"a translated 0xFF is data", L2 + CAP + "A" + tok_raw(24311, FF) + "B" + BRK + "C" + END,
     TS +
         "A\xff"
         "B" +
         sp(3) + "C" + T + sp(4) + T},
    {"a translated 0xFE and 0xFF end a column line as data",
     L2 + CAP + "A" + tok_raw(24311, "\xfe") + tok_raw(24311, FF) + BRK + "C" + tok_raw(24311, FF) +
         NL + "D" + END,
     TS + "A\xfe\xff" + sp(2) + "C\xff" + T + sp(4) + "D" + T + sp(4) + T},
    {"character-set shifts land in their column as data",
     L2 + CAP + "A" + tok(19573, {"82", "8A"}) + BRK + "B" + tok(19573, {"E3"}) + END,
     TS + "A" + std::string("\xff\xf1\xb1\xb0\xff\x00", 6) + sp(1) + "B\xff\x26\x73\xff" +
         std::string(1, '\0') + T + sp(4) + T},
    {"dropped bytes inside a block",
     L2 + CAP +
         "A\x07"
         "B\x85" +
         BRK + std::string("\x00\x1e\x1f", 3) + "C\xff" + END,
     TS + "AB  C" + T + sp(4) + T, kConvertedWithWarnings},
    {"a structure token cut off by the end of the input",
     L2 + CAP + "A" + std::string{test::ESC, GS} + test::token_chars(2152),
     TS + "A   " + T + sp(4) + T},
    {"a translated token cut off by the end of the input",
     L2 + CAP + "A" + BRK + "B" + std::string{test::ESC, GS} + "HN", TS + "A   B" + T + sp(4) + T},
    {"an ESC at the end of the input inside a block", L2 + CAP + "A" + esc(""), "",
     kMalformedEscape},
    {"an ESC without GS inside a block", L2 + CAP + "A" + esc("[") + "B", "", kMalformedEscape},
    {"generated columns of kind 1",
     layout({"1", "3", "1", "4", "0", "9", "9", "0"}) + CAP + "A" + BRK + "B" + BRK + "C" + END,
     TS + "A   B" + sp(51) + "C" + T + sp(56) + T},
    {"generated columns of kind 41", layout({"41", "2", "3", "7"}) + CAP + "A" + BRK + "B" + END,
     TS + "A    B" + T + sp(5) + T},
    {"explicit columns ignore every third value",
     layout({"0", "3", "1", "2", "50", "4", "9", "50", "12", "20", "50"}) + CAP + "A" + BRK + "B" +
         BRK + "C" + END,
     TS + "A  B       C" + T + sp(11) + T},
    {"a capture before any layout is consumed", CAP + "A" + BRK + "B", TS + "AB"},
    {"a layout of 0 columns leaves no usable layout",
     L2 + layout({"1", "0", "1", "4"}) + CAP + "A" + BRK + "B", TS + "AB"},
    {"commands met inside a block are consumed",
     L2 + CAP + "A" + layout({"0", "1", "1", "9", "0"}) + CAP + "B" + BRK + "C" + END + CAP + "D" +
         BRK + "E" + END,
     TS + "AB  C" + T + sp(4) + T + "D   E" + T + sp(4) + T},
    {"two captures in one layout", L2 + CAP + "A" + END + CAP + "B" + END,
     TS + "A   " + T + sp(4) + T + "B   " + T + sp(4) + T},
};

class CaptureDocumentTest : public test::ConversionTest {
 protected:
  // Converts one document with the state and sandbox of the fixture. Later runs in a test reuse
  // the same state, so a test with several runs also shows that one run leaves nothing that
  // changes the next.
  test::RunResult run(const std::string& input, const char* options = "") {
    test::RunOptions run_options;
    run_options.extra_options = options;
    return test::convert(*state, box, input, run_options);
  }
};

class Documents : public CaptureDocumentTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(Documents, ConvertToTheExpectedBytes) {
  const DocumentCase& c = GetParam();
  const test::RunResult r = run(c.input, c.options);
  EXPECT_EQ(r.code, c.result);
  // A failed run is judged by its result code alone.
  if (c.result == kConverted || c.result == kConvertedWithWarnings) {
    EXPECT_EQ(Bytes{r.output}, Bytes{test::framed(c.expected)});
  }
  // Checked for the error cases too: an escape error in the middle of a block must still release
  // the column buffers.
  EXPECT_EQ(state->spills.live, 0);
}

// The generator turns "a line break with hyphen" into a_line_break_with_hyphen, so a single case
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Capture, Documents, ::testing::ValuesIn(kDocuments),
                         [](const auto& info) { return name_of(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A column line is filled out to its span by the positions it takes on the page: emphasis,
// escape sequences and character-set shifts add bytes but no positions, so the column to their
// right starts at its left position on every line.

// Two columns at 1 to 8 and 11 to 20: column 0 is filled to 10 positions.
const std::string L10 = layout({"0", "2", "1", "8", "0", "11", "20", "0"});
const std::string SECOND_E = std::string("\xff\xf1\xb1\xff\x00", 5);  // UCS 82, an e acute
const std::string THIRD_PI = std::string("\xff\x26\x73\xff\x00", 5);  // UCS E3, a pi

const DocumentCase kPositionDocuments[] = {
    {"bold", L10 + CAP + "A " + tok(20546) + "bold" + tok(20549) + " x" + BRK + "R" + END,
     TS + "A " + csi("1m") + "bold" + csi("22m") + " x" + sp(2) + "R" + T + sp(10) + T},
    {"underline", L10 + CAP + tok(12962) + "under" + tok(12965) + "line" + BRK + "R" + END,
     TS + csi("4m") + "under" + csi("24m") + "line" + sp(1) + "R" + T + sp(10) + T},
    {"strike through", L10 + CAP + tok(15970) + "struck" + tok(15973) + BRK + "R" + END,
     TS + csi("9m") + "struck" + csi("29m") + sp(4) + "R" + T + sp(10) + T},
    {"a raised figure", L10 + CAP + "x" + tok(19539) + "2" + tok(19525) + BRK + "R" + END,
     TS + "x" + esc("K") + "2" + esc("L") + sp(8) + "R" + T + sp(10) + T},
    {"a character of the default set", L10 + CAP + tok(19573, {"9C"}) + "5" + BRK + "R" + END,
     TS +
         "\xa3"
         "5" +
         sp(8) + "R" + T + sp(10) + T},
    {"a character of the second set", L10 + CAP + "caf" + tok(19573, {"82"}) + BRK + "R" + END,
     TS + "caf" + SECOND_E + sp(6) + "R" + T + sp(10) + T},
    {"a character of the third set", L10 + CAP + "2" + tok(19573, {"E3"}) + "r" + BRK + "R" + END,
     TS + "2" + THIRD_PI + "r" + sp(7) + "R" + T + sp(10) + T},
    {"shifts from set to set in one run",
     L10 + CAP + tok(19573, {"82", "E3", "9C"}) + BRK + "R" + END,
     TS + std::string("\xff\xf1\xb1\xff\x00\xff\x26\x73\xff\x00\xa3", 11) + sp(7) + "R" + T +
         sp(10) + T},
    {"as wide as its span in positions, wider in bytes",
     L10 + CAP + tok(20546) + "0123456789" + tok(20549) + BRK + "R" + END,
     TS + csi("1m") + "0123456789" + csi("22m") + "R" + T + sp(10) + T},
    {"wider than its span in positions pushes the next column",
     L10 + CAP + tok(20546) + "0123456789A" + tok(20549) + BRK + "R" + END,
     TS + csi("1m") + "0123456789A" + csi("22m") + "R" + T + sp(10) + T},
    // The pass-through writes no final byte: the end of the column line ends the sequence, and
    // the next line's "m" is text again.
    {"a sequence cut off at the end of a column line",
     L10 + CAP + "AB" + tok(6436, {"1;2"}) + NL + "mm" + BRK + "R" + END,
     TS + "AB" + csi("1;2") + sp(8) + "R" + T + "mm" + sp(8) + T + sp(10) + T},
    {"every line of the column keeps the next column in place",
     L10 + CAP + "A " + tok(20546) + "bold" + tok(20549) + NL + "Pi " + tok(19573, {"E3"}) + NL +
         "plain" + BRK + "R1" + NL + "R2" + NL + "R3" + END,
     TS + "A " + csi("1m") + "bold" + csi("22m") + sp(4) + "R1" + T + "Pi " + THIRD_PI + sp(6) +
         "R2" + T + "plain" + sp(5) + "R3" + T + sp(10) + T},
    {"the last column takes no fill",
     L10 + CAP + "L" + BRK + tok(20546) + "R" + tok(20549) + tok(19573, {"82"}) + END,
     TS + "L" + sp(9) + csi("1m") + "R" + csi("22m") + SECOND_E + T + sp(10) + T},
};

INSTANTIATE_TEST_SUITE_P(Positions, Documents, ::testing::ValuesIn(kPositionDocuments),
                         [](const auto& info) { return name_of(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Expected rows from column lines, by the rules of the row assembly: line k holds the k-th line
// of every column, each filled to its span by the positions it takes on the page, the last one
// followed by the terminator; a closing line of fill bytes ends every row.

struct ExpectedColumn {
  std::vector<std::string> lines;  // output bytes of each column line
  // Counted from this column's left position to that of the next column, the gap included: columns
  // starting at 1 and 12 give 11, even if the first ends at 10.
  size_t span = 0;                 // unused for the last column
};

std::string expected_row(const std::vector<ExpectedColumn>& columns) {
  size_t count = 0;
  for (const ExpectedColumn& c : columns) count = std::max(count, c.lines.size());
  std::string out;
  for (size_t k = 0; k <= count; ++k) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string line = k < columns[i].lines.size() ? columns[i].lines[k] : "";
      out += line;
      if (i + 1 == columns.size()) {
        out += T;
      } else if (const size_t taken = test::positions_on_page(line); taken < columns[i].span) {
        out += sp(columns[i].span - taken);
      }
    }
  }
  return out;
}

// The input of one column: its lines joined by line breaks, then `ending`.
std::string column_input(const std::vector<std::string>& lines, const std::string& ending) {
  std::string out;
  // The line break stands between lines and not after the last one, which is closed by `ending`
  // itself. With an empty ending the last line stays open until the input ends.
  for (size_t k = 0; k < lines.size(); ++k) out += (k == 0 ? "" : NL) + lines[k];
  return out + ending;
}

// Text lines of varying length: `count` lines of column `column`, from `min` to `max` bytes.
std::vector<std::string> text_lines(int column, int count, size_t min, size_t max) {
  std::vector<std::string> lines;
  for (int k = 0; k < count; ++k) {
    std::string line = "c" + std::to_string(column) + "l" + std::to_string(k) + ":";
    const size_t length = min + static_cast<size_t>(k * 7 + column * 3) % (max - min + 1);
    // The starting letter shifts with the line number, so neighbouring lines differ in their text
    // as well as in their label.
    for (size_t j = 0; line.size() < length; ++j) line += static_cast<char>('a' + (j + k) % 26);
    lines.push_back(line.substr(0, length));
  }
  return lines;
}

// Spill files are deleted when their last block is read back; more deletes than the one of
// the intermediate file show that the columns went through temporary files.
int64_t deletes_since_clear() {
  return platform::fault_calls(platform::FaultOp::remove);
}

TEST_F(CaptureDocumentTest, LongColumnsGoThroughTemporaryFilesUnchanged) {
  // Three columns at 1, 41 and 81; two rows of about 2 KB per column.
  const std::string lay = layout({"0", "3", "1", "38", "0", "41", "78", "0", "81", "120", "0"});
  std::string input = lay + CAP;
  std::string expected = TS;
  for (int row = 0; row < 2; ++row) {
    std::vector<ExpectedColumn> columns;
    for (int i = 0; i < 3; ++i) {
      // The second row takes column numbers 3 to 5, so its labels differ from those of the first
      // row and text that strays between rows or columns is noticed. The columns have 50, 60 and
      // 70 lines, which leaves the shorter ones empty near the bottom.
      const auto lines = text_lines(i + 3 * row, 50 + 10 * i, 20, 45);
      // In row 0 the third column ends with a column break, which ends the row; in row 1 it ends
      // with the block end. Both ways of finishing a full row are covered.
      input += column_input(lines, i < 2 || row == 0 ? BRK : END);
      // The left positions are 40 apart. Lines run from 20 to 45 bytes, so some are filled and
      // some push the next column.
      columns.push_back({lines, 40});
    }
    expected += (row > 0 ? R : "") + expected_row(columns);
  }
  input += "after";
  const test::RunResult r = run(input);
  EXPECT_EQ(r.code, kConverted);
  EXPECT_TRUE(test::same_bytes(r.output, test::framed(expected + "after")));
  // Three columns in two rows make 6 spill files, and the intermediate file adds one more delete,
  // so at least 7 are expected.
  EXPECT_GT(deletes_since_clear(), 6) << "every column should have spilled in both rows";
}

// A block that never ends: one column of a megabyte, the input ending inside it.
TEST_F(CaptureDocumentTest, AColumnOfAMegabyte) {
  // 16000 lines of 60 to 70 bytes come to a little over a million bytes.
  const auto lines = text_lines(0, 16000, 60, 70);
  const test::RunResult r = run(L2 + CAP + column_input(lines, ""));
  EXPECT_EQ(r.code, kConverted);
  // Each line is longer than the span of 4, so fill occurs only in the closing line. Column 1 is
  // never reached and contributes only its terminators.
  EXPECT_TRUE(test::same_bytes(r.output, test::framed(TS + expected_row({{lines, 4}, {{}, 0}}))));
}

// 50 columns of 10 positions, every one spilling, with column lines from 2 to 300 bytes: the
// output lines are far longer than the work buffer.
std::string fifty_column_layout() {
  std::vector<std::string> fields = {"0", "50"};
  for (int i = 0; i < 50; ++i) {
    // The columns run from 1 to 9, 11 to 19 and so on up to 491 to 499, so neighbouring left
    // positions are 10 apart, the span that fifty_columns() expects.
    fields.push_back(std::to_string(1 + 10 * i));
    fields.push_back(std::to_string(9 + 10 * i));
    fields.push_back("0");
  }
  std::string body;
  // The body is joined by hand, with a US after every field, because layout() takes an initializer
  // list, whose length is fixed when the code is compiled.
  for (const std::string& f : fields) body += f + test::US;
  return tok_raw(19587, body);
}

struct FiftyColumns {
  std::string input;
  std::string expected;
};

FiftyColumns fifty_columns() {
  FiftyColumns f{fifty_column_layout() + CAP, TS};
  std::vector<ExpectedColumn> columns;
  for (int i = 0; i < 50; ++i) {
    // Columns 3, 10, 17, 24, 31, 38 and 45 get three long lines, the others many short ones. Each
    // of the first three output lines therefore carries at least 7 * 250 = 1750 bytes of long
    // text. The short lines lie on both sides of the span of 10, and the last column is the
    // tallest with 109 lines.
    const auto lines = i % 7 == 3 ? text_lines(i, 3, 250, 300) : text_lines(i, 60 + i, 4, 14);
    f.input += column_input(lines, i < 49 ? BRK : END);
    columns.push_back({lines, 10});
  }
  f.expected += expected_row(columns);
  return f;
}

TEST_F(CaptureDocumentTest, FiftyColumnsAtOnce) {
  const FiftyColumns f = fifty_columns();
  // The high-water mark keeps the peak of earlier work, so it is reset to measure this run alone.
  platform::heap_reset_high_water(state->heap);
  const test::RunResult r = run(f.input);
  EXPECT_EQ(r.code, kConverted);
  EXPECT_TRUE(test::same_bytes(r.output, test::framed(f.expected)));
  EXPECT_LE(platform::heap_high_water(state->heap), platform::kArenaBytes);
  // One delete for each of the 50 columns and one for the intermediate file give at least 51.
  EXPECT_GT(deletes_since_clear(), 50);
}

// The heap that a run needs beside its column buffers: a run of the same layout without a
// block.
int32_t heap_without_columns(ConversionState& s, const test::Sandbox& box) {
  // Without the reset the peak of an earlier run with columns could be returned, and the capacity
  // computed from it would be too generous for the tests to reach the limit.
  platform::heap_reset_high_water(s.heap);
  // The text x lets the layout take effect without a capture. The layout is the same as in the
  // measured document, so what it needs from the heap is part of the result.
  test::convert(s, box, fifty_column_layout() + "x");
  return platform::heap_high_water(s.heap);
}

class ShortHeapTest : public CaptureDocumentTest {
 protected:
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so the capacity is restored however the test ends.
    // The state is still needed here, which is why the base class cleans up afterwards.
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
    CaptureDocumentTest::TearDown();
  }
};

// Column buffers shrink when the heap is short; the output stays the same.  The heap gives the
// buffers first come, first served: with room for 49 buffers of 512 bytes and one of 128, the
// last column gets the small one, and with 8 bytes less it gets none.
constexpr int32_t kBlock512 = 624;  // 512 + 100 bytes and the heap's header, rounded to 8
// The same sum for the small buffer: 128 + 100 = 228, brought to 240 by the header and the
// rounding. That is 384 less than the large block, exactly the difference between the two buffer
// sizes.
constexpr int32_t kBlock128 = 240;

TEST_F(ShortHeapTest, SmallerColumnBuffersGiveTheSameBytes) {
  const FiftyColumns f = fifty_columns();
  // Must be measured while the heap still has its full capacity.
  const int32_t base = heap_without_columns(*state, box);
  // 49 * 624 + 240 = 30816 bytes on top of the base.
  const int32_t room = 49 * kBlock512 + kBlock128;
  ASSERT_TRUE(platform::heap_set_capacity(state->heap, base + room));
  const test::RunResult r = run(f.input);
  EXPECT_EQ(r.code, kConverted);
  EXPECT_TRUE(test::same_bytes(r.output, test::framed(f.expected)));
  // 8 bytes is the smallest step that counts, as blocks are rounded to 8. The failure that follows
  // proves that the first run really had to use the smaller buffer; without it a base measured too
  // high would let the test pass for nothing.
  ASSERT_TRUE(platform::heap_set_capacity(state->heap, base + room - 8));
  EXPECT_EQ(run(f.input).code, kOutOfMemory) << "the columns should have been at the limit";
}

TEST_F(ShortHeapTest, NoRoomForTheColumnBuffersIsResult8) {
  const FiftyColumns f = fifty_columns();
  const int32_t base = heap_without_columns(*state, box);
  // Room for about 20 of the smallest column buffers.
  ASSERT_TRUE(platform::heap_set_capacity(state->heap, base + 20 * 240));
  // Even 50 of the smallest buffers would need 12000 bytes and only 4800 are there, so the capture
  // runs out after it has created some of them. The check on live spills shows that those are
  // given back.
  const test::RunResult r = run(f.input);
  EXPECT_EQ(r.code, kOutOfMemory);
  EXPECT_EQ(state->spills.live, 0);
}

// ---------------------------------------------------------------------------------------------
// Random blocks against a model of the capture written from its rules: a column holds bytes and
// line breaks; a column break or block end ends the column line (one break on an empty column
// or after a break, else a break behind the text) and moves on; 7269 moves on only while the
// break count is 0; a row is written when the last column ends and when the block ends.

class BlockModel {
 public:
  BlockModel(size_t columns, std::vector<size_t> spans) : columns_(columns), spans_(spans) {}

  void data(const std::string& bytes) {
    // Bytes are stored as 0 to 255, so a data byte 0xFF is 255 and cannot be mistaken for kBreak.
    // Without the cast it would become -1 where char is signed.
    for (char c : bytes) columns_[current_].push_back(static_cast<unsigned char>(c));
  }
  void line_break(bool hyphen) {
    if (hyphen) columns_[current_].push_back('-');
    columns_[current_].push_back(kBreak);
  }
  void column_break(bool once) {
    // The count goes up even when the break is ignored. From 0, the first 7269 sets it to 1 and
    // moves on, and a second sets it to 2 and does nothing. After a 2152 resets it to 0, the next
    // 7269 moves on again.
    if (once && breaks_++ != 0) return;
    if (!once) breaks_ = 0;
    end_column_line();
    // write_row() sets current_ back to 0, so the index is past the last column only within this
    // call.
    if (++current_ == columns_.size()) write_row();
  }
  void block_end() {
    end_column_line();
    write_row();
  }
  // Unlike block_end() this does not end the column line first. Open text still becomes a line in
  // write_row(), but an empty column gets none: a single empty column gives only the closing line
  // here, and an empty line plus the closing one after a block end.
  void end_of_input() { write_row(); }
  const std::string& output() const { return out_; }

 private:
  static constexpr int kBreak = -1;

  void end_column_line() {
    std::vector<int>& c = columns_[current_];
    // After A and a line break nothing is added, so the column has one line. After A and two line
    // breaks it has two, the second one empty. An empty column receives a break and so one empty
    // line.
    if (c.empty() || c.back() != kBreak) c.push_back(kBreak);
  }
  void write_row() {
    std::vector<ExpectedColumn> row;
    for (size_t i = 0; i < columns_.size(); ++i) {
      // The spans cover all columns but the last, so the last one gets 0, which expected_row()
      // ignores.
      ExpectedColumn column{{}, i < spans_.size() ? spans_[i] : 0};
      std::string line;
      for (int b : columns_[i]) {
        if (b == kBreak) {
          column.lines.push_back(line);
          line.clear();
        } else {
          line += static_cast<char>(b);
        }
      }
      // Text without a break behind it occurs only when the input ended inside a line; the other
      // ways to finish a column add the break first.
      if (!line.empty()) column.lines.push_back(line);
      row.push_back(column);
      columns_[i].clear();
    }
    // The row count runs over the whole block, so only its first row goes without R.
    out_ += (rows_++ > 0 ? R : "") + expected_row(row);
    current_ = 0;
  }

  // One sequence for each column of the row being collected, made of byte values and kBreak.
  std::vector<std::vector<int>> columns_;
  std::vector<size_t> spans_;
  size_t current_ = 0;
  // Carries over from row to row; only a 2152 or 16840 break sets it back to 0.
  int breaks_ = 0;
  int rows_ = 0;
  std::string out_;
};

struct RandomBlock {
  std::string input;
  std::string expected;
};

// Builds the input and feeds the same steps to the model, so each branch below must append the
// token and make the matching model call. A step added on one side only would make the two drift
// apart.
RandomBlock random_block(std::mt19937& rng) {
  // The standard fixes the sequence of mt19937 but not the results of its distribution classes. A
  // plain remainder therefore gives the same blocks for a seed with every library.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const size_t n = 1 + static_cast<size_t>(pick(5));
  std::vector<std::string> fields = {"0", std::to_string(n)};
  std::vector<size_t> spans;
  int left = 1;
  for (size_t i = 0; i < n; ++i) {
    const int width = 3 + pick(30);
    fields.insert(fields.end(), {std::to_string(left), std::to_string(left + width - 1), "0"});
    // One free position separates the columns, so the span is the width plus 1. A first column of
    // width 3 runs from 1 to 3, the next starts at 5, and the span is 4.
    if (i + 1 < n) spans.push_back(static_cast<size_t>(width + 1));
    left += width + 1;
  }
  std::string layout_body;
  for (const std::string& f : fields) layout_body += f + test::US;
  RandomBlock b{tok_raw(19587, layout_body) + CAP, TS};
  BlockModel model(n, spans);
  const int steps = 20 + pick(400);
  for (int step = 0; step < steps; ++step) {
    const int kind = pick(20);
    if (kind < 8) {
      // One kind in eight draws up to 900 bytes, the others up to 40, so that some columns outgrow
      // a 512-byte buffer and others stay small.
      std::string t(static_cast<size_t>(1 + pick(kind == 0 ? 900 : 40)), 'a');
      // Printable ASCII from the space to the tilde (32 to 126), so random text cannot contain an
      // ESC, a control byte or anything else that is dropped.
      for (char& c : t) c = static_cast<char>(' ' + pick(95));
      b.input += t;
      model.data(t);
    } else if (kind < 10) {
      b.input += kind == 8 ? NL : HY;
      model.line_break(kind == 9);
    } else if (kind < 12) {
      // Both tokens are plain column breaks to the model: they always move on and reset the count.
      b.input += kind == 10 ? BRK : tok(16840);
      model.column_break(false);
    } else if (kind < 14) {
      b.input += B7;
      model.column_break(true);
    } else if (kind == 14) {
      b.input += tok(20546);
      model.data(csi("1m"));
    } else if (kind == 15) {
      // Inside this token 0xFF arrives in the column as data, whereas a bare 0xFF in the text is
      // dropped with a warning.
      b.input += tok_raw(24311, FF);
      model.data(FF);
    } else if (kind == 16) {
      b.input += tok(19573, {"82", "E3"});
      // The zero bytes are appended as separate strings because a std::string made from a literal
      // stops at the first zero.
      model.data("\xff\xf1\xb1\xff" + std::string(1, '\0') + "\xff\x26\x73\xff" +
                 std::string(1, '\0'));
    } else if (kind == 17) {
      // The length can be 0, in which case the sequence is passed on with no parameters.
      const std::string p = parameters(static_cast<size_t>(pick(800)));
      b.input += tok(6436, {p});
      model.data(csi(p));
    } else {
      b.input += "\x07";  // dropped
    }
  }
  // The input ends inside the block, or the block ends and text follows it.
  const bool ended = pick(3) != 0;
  if (ended) {
    // The z shows that the conversion goes on with the text right after the block end.
    b.input += END + "z";
    model.block_end();
  } else {
    model.end_of_input();
  }
  b.expected += model.output() + (ended ? "z" : "");
  return b;
}

TEST_F(CaptureDocumentTest, RandomBlocksMatchTheirModel) {
  // A fixed seed makes a failing round repeatable, and the trace below names the round. ASSERT
  // stops at the first bad one, so later rounds do not bury it.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const RandomBlock b = random_block(rng);
    const test::RunResult r = run(b.input);
    // A single dropped byte changes the result from a plain success to one with warnings, so the
    // expected code depends on whether the random steps included one.
    const bool dropped = b.input.find('\x07') != std::string::npos;
    ASSERT_EQ(r.code, dropped ? kConvertedWithWarnings : kConverted);
    ASSERT_TRUE(test::same_bytes(r.output, test::framed(b.expected)));
    ASSERT_EQ(state->spills.live, 0);
    ASSERT_TRUE(box.temp_files().empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Every platform failure, at every call: a run that reports success has the right bytes, and
// no run leaves a heap block, an open file or a temporary file behind.

struct FaultDocument {
  std::string input;
  std::string expected;
};

// Exercises many kinds of platform call in one short document: column 0 and column 1 of the first
// row both spill, and the second row ends with the input inside column 0.
FaultDocument fault_document() {
  FaultDocument d{L2 + CAP, TS};
  const auto a = text_lines(0, 40, 10, 30);
  const auto b = text_lines(1, 30, 10, 30);
  const std::string pass = parameters(700);
  d.input += column_input(a, BRK) + "x" + tok(6436, {pass}) + tok_raw(24311, FF) +
             column_input(b, BRK) + "tail" + NL + "end";
  std::vector<std::string> b_out = b;
  // The x, the passed-through sequence and the 0xFF stand before the first line of b without a
  // line break, so in the output they belong to that line.
  b_out.front() = "x" + csi(pass) + FF + b_out.front();
  d.expected += expected_row({{a, 4}, {b_out, 0}});
  d.expected += R + expected_row({{{"tail", "end"}, 4}, {{}, 0}});
  return d;
}

struct FaultMode {
  platform::FaultOp op;
  platform::FaultKind kind;
  // False makes only the chosen call fail, true that call and all later ones.
  bool persistent;
};

// Deletes that keep failing are left out of this list, because the files then stay and the check
// for leftovers could not hold. FilesThatCannotBeDeletedFailTheRun covers them.
const FaultMode kFaultModes[] = {
    {platform::FaultOp::alloc, platform::FaultKind::fail, false},
    {platform::FaultOp::alloc, platform::FaultKind::fail, true},
    {platform::FaultOp::open, platform::FaultKind::fail, false},
    {platform::FaultOp::open, platform::FaultKind::fail, true},
    {platform::FaultOp::read, platform::FaultKind::fail, false},
    {platform::FaultOp::read, platform::FaultKind::fail, true},
    {platform::FaultOp::read, platform::FaultKind::store_nothing, false},
    {platform::FaultOp::write, platform::FaultKind::fail, false},
    {platform::FaultOp::write, platform::FaultKind::fail, true},
    {platform::FaultOp::write, platform::FaultKind::store_nothing, false},
    {platform::FaultOp::seek, platform::FaultKind::fail, false},
    {platform::FaultOp::seek, platform::FaultKind::fail, true},
    {platform::FaultOp::remove, platform::FaultKind::fail, false},
};

// When no file can be deleted at all, the spill files stay; the run must not pass for a
// success.
TEST_F(CaptureDocumentTest, FilesThatCannotBeDeletedFailTheRun) {
  platform::fault_arm(platform::FaultOp::remove, 1, platform::FaultKind::fail, true);
  const test::RunResult r = run(fault_document().input);
  platform::fault_clear();
  EXPECT_EQ(r.code, kAborted);
  // The run had to leave these files, so the test removes them itself once the fault is cleared.
  for (const std::string& name : box.temp_files()) std::remove(box.path(name).c_str());
}

TEST_F(CaptureDocumentTest, EveryFailureLeavesNothingBehind) {
  const FaultDocument d = fault_document();
  {
    // A run without faults comes first. If the document did not convert or did not spill, the
    // loops below would pass without testing the temporary files.
    const test::RunResult clean = run(d.input);
    ASSERT_EQ(clean.code, kConverted);
    ASSERT_TRUE(test::same_bytes(clean.output, test::framed(d.expected)));
    ASSERT_GT(deletes_since_clear(), 2) << "the document should spill";
  }
  for (const FaultMode& mode : kFaultModes) {
    // The number of calls in a run need not be known: nth grows until a run ends without reaching
    // it. If a run opens 5 files, the open fault fires for nth 1 to 5 and the sixth round ends the
    // loop.
    for (int64_t nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(mode.op) << " kind "
                                        << static_cast<int>(mode.kind) << " persistent "
                                        << mode.persistent << " call " << nth);
      platform::fault_arm(mode.op, nth, mode.kind, mode.persistent);
      const test::RunResult r = run(d.input);
      // Read before the fault is cleared, because it decides whether the loop goes on.
      const bool fired = platform::fault_fired();
      platform::fault_clear();
      // No particular result is demanded, as a run may recover from a fault, for instance with a
      // smaller column buffer. If it claims success, though, the bytes must be complete.
      if (r.code == kConverted || r.code == kConvertedWithWarnings) {
        EXPECT_TRUE(test::same_bytes(r.output, test::framed(d.expected)));
      }
      EXPECT_EQ(state->spills.live, 0);
      expect_no_leaks();
      // Stops at the first failure as well, so that one defect does not repeat its message for
      // every later call.
      if (!fired || HasFailure()) break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The column escape and the capture on real streams, with a table built by hand.

int16_t write_line(ConversionState& s, FileHandle, const uint8_t* bytes, int16_t count) {
  // The handle is ignored because the bytes go through the writer in the state, which also counts
  // them.
  return write_output_bytes(s, bytes, count);
}

class CaptureRoutineTest : public test::ConversionTest {
 protected:
  void SetUp() override {
    test::ConversionTest::SetUp();
    table.fill_byte = ' ';
    table.pad_flag = 1;
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x escape.
    table.line_terminator =
        "\x1b"
        "E";
    table.escape_handler = dispatch_token;
    table.line_writer = write_line;
    table.line_end_hook = column_line_end;
    table.line_end_enabled = 1;
    table.row_start_hook = column_row_start;
    table.first_row_flag = 1;
    table.column_count = 2;
    table.left[0] = 1;  // 10 positions
    table.right[0] = 10;
    // Position 11 is left free, so column 0 is 10 wide for the right margin but its lines are
    // filled to 12 - 1 = 11 bytes.
    table.left[1] = 12;  // 20 positions
    table.right[1] = 31;
  }
  void TearDown() override {
    // The table is a member of the fixture, so the state must let go of the pointer before the
    // fixture is destroyed.
    state->column_table = nullptr;
    test::ConversionTest::TearDown();
  }

  // Streams that reset the per-run state, and the table put in place after them.
  std::unique_ptr<test::Streams> streams_for(const std::string& input) {
    auto streams = std::make_unique<test::Streams>(*state, box, input, 64);
    EXPECT_TRUE(streams->ready());
    state->column_table = &table;
    return streams;
  }
  void create_buffers() {
    for (int i = 0; i < table.column_count; ++i) table.buffers[i] = spill_create(*state, 512);
  }
  std::string drain(int i) {
    std::string out;
    // A negative value marks the end. A stored 0xFF comes back as 255, so it does not end the
    // loop. Reading uses the contents up, so each buffer can be drained once.
    for (int16_t b = spill_next(*state, table.buffers[i]); b >= 0;
         b = spill_next(*state, table.buffers[i])) {
      out += static_cast<char>(b);
    }
    return out;
  }
  void free_buffers() {
    for (int i = 0; i < table.column_count; ++i) spill_free(*state, table.buffers[i]);
  }
  // Reads byte by byte to the end of the stream, including whatever the escape has put back, which
  // is how the cases see exactly how much was consumed.
  std::string rest_of_input() {
    std::string rest;
    uint8_t byte = 0;
    while (read_input_bytes(*state, &byte, 1) > 0) rest += static_cast<char>(byte);
    return rest;
  }

  ColumnTable table{};
};

struct EscapeCase {
  const char* name;
  std::string input;  // after the ESC
  int16_t index;      // current column before
  int16_t breaks;     // column-break count before
  // 99 means handled, carry on in the block; 1 that the last column has ended and the row is due;
  // -1 that the block has ended; 0 that the token was put back for the escape handler. A failed
  // read gives 2.
  int16_t result;
  // Reaches 2, the column count, after a break in the last column: the escape does not wrap the
  // index itself.
  int16_t index_after;
  int16_t breaks_after;
  std::string column0;
  std::string column1;
  std::string rest;
};

std::string chars(uint16_t code) {
  return test::token_chars(code);
}

// Each case starts with ab in the current column, and 0xFF behind it shows that the column line
// was ended. What is put back differs: 17029 returns with its ESC, so the main loop can read it
// again after the rows, while 20546 returns without it, because the handler starts after the ESC.
// In the repeated 7269 the count goes from 2 to 3 and the column keeps plain ab.
const EscapeCase kEscapes[] = {
    {"a column break resets the count", GS + chars(2152) + RS + "x", 0, 5, 99, 1, 0, "ab" + FF, "",
     "x"},
    {"a break in the last column ends the row", GS + chars(16851) + RS, 1, 0, 1, 2, 0, "",
     "ab" + FF, ""},
    {"the first 7269 moves on", GS + chars(7269) + RS, 0, 0, 99, 1, 1, "ab" + FF, "", ""},
    {"a repeated 7269 does nothing", GS + chars(7269) + RS, 0, 2, 99, 0, 3, "ab", "", ""},
    {"a line break with hyphen", GS + chars(12563) + RS, 0, 1, 99, 0, 1, "ab-" + FF, "", ""},
    {"a line break", GS + chars(12755) + RS, 1, 0, 99, 1, 0, "", "ab" + FF, ""},
    {"block end 13413", GS + chars(13413) + RS + "x", 0, 0, -1, 1, 0, "ab" + FF, "", "x"},
    {"block end 17029 goes back whole", GS + chars(17029) + "7" + test::US + RS + "x", 0, 0, -1, 1,
     0, "ab" + FF, "", esc("") + GS + chars(17029) + "7" + test::US + RS + "x"},
    {"any other token goes back for the escape handler", GS + chars(20546) + RS + "x", 0, 0, 0, 0,
     0, "ab", "", GS + chars(20546) + RS + "x"},
    {"the byte after the ESC is not tested", "Q" + chars(2152) + RS, 0, 0, 99, 1, 0, "ab" + FF, "",
     ""},
    {"one byte after the characters is taken as the RS", GS + chars(2152) + "7" + RS, 0, 0, 99, 1,
     0, "ab" + FF, "", std::string{RS}},
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
  *os << c.name;
}

class Escapes : public CaptureRoutineTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(Escapes, HandleTheStructureOfTheBlock) {
  const EscapeCase& c = GetParam();
  auto streams_owner = streams_for(c.input);
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  create_buffers();
  table.current_index = c.index;
  // The index and the buffer pointer describe the same column and must be set together.
  table.current_buffer = table.buffers[c.index];
  state->column_break_count = c.breaks;
  spill_put(*state, 'a', table.current_buffer);
  spill_put(*state, 'b', table.current_buffer);
  EXPECT_EQ(column_escape(*state, streams.output(), streams.input(), streams.work(), table),
            c.result);
  EXPECT_EQ(table.current_index, c.index_after);
  EXPECT_EQ(state->column_break_count, c.breaks_after);
  EXPECT_EQ(Bytes{drain(0)}, Bytes{c.column0});
  EXPECT_EQ(Bytes{drain(1)}, Bytes{c.column1});
  EXPECT_EQ(Bytes{rest_of_input()}, Bytes{c.rest});
  free_buffers();
  // The escape only fills buffers, so the output stream must still be empty.
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{""});
}

INSTANTIATE_TEST_SUITE_P(Capture, Escapes, ::testing::ValuesIn(kEscapes),
                         [](const auto& info) { return name_of(info.param.name); });

TEST_F(CaptureRoutineTest, AFailedReadInTheEscapeIsResult2) {
  auto streams_owner = streams_for(GS + std::string("HN"));
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  create_buffers();
  table.current_index = 0;
  table.current_buffer = table.buffers[0];
  // Armed after the streams are set up, so the first read counted is one made by the escape.
  platform::fault_arm(platform::FaultOp::read, 1);
  EXPECT_EQ(column_escape(*state, streams.output(), streams.input(), streams.work(), table), 2);
  EXPECT_TRUE(platform::fault_fired());
  free_buffers();
}

// What the escape handler sees of the capture when a token is translated in a column.
struct Seen {
  int16_t right_margin;
  int16_t index;
  int16_t current_column;
  int64_t output_bytes;
};
// At file scope because record_and_dispatch is a free function without access to the fixture. A
// test that uses it must empty the list first.
std::vector<Seen> seen;

int16_t record_and_dispatch(ConversionState& s, FileHandle output, FileHandle input,
                            uint8_t* work) {
  // Recorded before the token is translated, so the values are those the capture prepared for the
  // handler.
  seen.push_back({s.layout.right_margin, s.column_table->current_index, s.layout.current_column,
                  s.writer.byte_count});
  return dispatch_token(s, output, input, work);
}

// The right margin is the width of the current column; after the row that the last column
// ends, the width of column 0; the row is written before any further input is read.
TEST_F(CaptureRoutineTest, TheRightMarginFollowsTheCurrentColumn) {
  const std::string mark = tok(4595);  // translated, writes nothing
  // The four marks lie after AB in column 0, after C in column 1, at the start of column 0 in the
  // second row, and in column 1 just before the block end.
  const std::string input = "AB" + mark + BRK + "C" + mark + BRK + mark + "D" + BRK + mark + END;
  auto streams_owner = streams_for(input);
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  seen.clear();
  table.escape_handler = record_and_dispatch;
  state->layout.current_column = 0;
  ASSERT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kConverted);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].right_margin, 10);
  EXPECT_EQ(seen[0].index, 0);
  EXPECT_EQ(seen[0].current_column, 2);
  // Nothing reaches the output while the columns are only being collected.
  EXPECT_EQ(seen[0].output_bytes, 0);
  EXPECT_EQ(seen[1].right_margin, 20);
  EXPECT_EQ(seen[1].index, 1);
  // A column break does not reset the position: AB and C together make 3.
  EXPECT_EQ(seen[1].current_column, 3);
  EXPECT_EQ(seen[2].right_margin, 10);
  EXPECT_EQ(seen[2].index, 0);
  // AB is filled to 11 bytes, the distance between the left positions 1 and 12, not to the margin
  // of 10.
  const std::string first_row = "AB" + sp(9) + "C" + T + sp(11) + T;
  // The third mark is the first thing after the break that ends the row. By then the whole row is
  // written, but not yet the R that precedes the next one.
  EXPECT_EQ(seen[2].output_bytes, static_cast<int64_t>(first_row.size()));
  EXPECT_EQ(seen[3].right_margin, 20);
  EXPECT_EQ(seen[3].index, 1);
  // After the block end in column 1 the margin is the width of column 0.
  EXPECT_EQ(state->layout.right_margin, 10);
  EXPECT_EQ(state->writer.counting_mode, 0);
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{first_row + R + "D" + sp(10) + T + sp(11) + T});
}

TEST_F(CaptureRoutineTest, AtTheEndOfTheInputTheMarginIsTheCurrentColumns) {
  auto streams_owner = streams_for("A" + END + "B" + BRK + "C");
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kConverted);
  // The block end moves the index on by one, here from column 0 to column 1, and the margin
  // follows it. From the last column it goes back to column 0, which is why the test above ends
  // with 10.
  EXPECT_EQ(state->layout.right_margin, 20) << "block end in column 0";
  // The second call reads on in the same input, starting at B.
  ASSERT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kConverted);
  EXPECT_EQ(state->layout.right_margin, 20) << "input ended in column 1";
  streams.finish();
}

// Columns that spilled to temporary files are released with their files on every error return.
std::string long_block() {
  // 1500 bytes overflow a 512-byte buffer in both columns. The second break makes the row be
  // written while the c is still unread, so a failure there happens with columns in temporary
  // files.
  return std::string(1500, 'a') + BRK + std::string(1500, 'b') + BRK + "c";
}

TEST_F(CaptureRoutineTest, AWriteFailureWhileRowsAreWrittenIsResult4) {
  auto streams_owner = streams_for(long_block());
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  platform::fault_arm(platform::FaultOp::write, 1, platform::FaultKind::fail, true);
  EXPECT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kWriteError);
  EXPECT_TRUE(platform::fault_fired());
  platform::fault_clear();
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_TRUE(box.temp_files().empty());
  streams.finish();
}

TEST_F(CaptureRoutineTest, NoRoomForAColumnBufferIsResult8) {
  auto streams_owner = streams_for("a" + BRK + "b");
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  // The first allocation, for column 0, succeeds. The fault must persist from the second on, or
  // the retry with a smaller buffer would succeed.
  platform::fault_arm(platform::FaultOp::alloc, 2, platform::FaultKind::fail, true);
  EXPECT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kOutOfMemory);
  platform::fault_clear();
  EXPECT_EQ(state->spills.live, 0) << "the buffer of column 0 is released";
  EXPECT_EQ(state->writer.counting_mode, 0);
  streams.finish();
}

TEST_F(CaptureRoutineTest, AReadFailureIsResult2) {
  auto streams_owner = streams_for(long_block() + std::string(200, 'd'));
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  // Only the 60th read fails, so the block is well under way when the error arrives.
  platform::fault_arm(platform::FaultOp::read, 60);
  EXPECT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kReadError);
  platform::fault_clear();
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_TRUE(box.temp_files().empty());
  streams.finish();
}

TEST_F(CaptureRoutineTest, AHandlersResultIsReturnedAndTheColumnsReleased) {
  // An ESC followed by [ and not by GS is refused by the escape handler. The 1500 bytes before it
  // make the column spill first, so the error return has a file to clean up.
  auto streams_owner = streams_for(std::string(1500, 'a') + esc("[") + "b");
  test::Streams& streams = *streams_owner;
  ASSERT_TRUE(streams.ready());
  EXPECT_EQ(capture_columns(*state, streams.input(), streams.output(), streams.work(), table),
            kMalformedEscape);
  EXPECT_EQ(state->spills.live, 0);
  EXPECT_TRUE(box.temp_files().empty());
  streams.finish();
}

}  // namespace
}  // namespace jqr
