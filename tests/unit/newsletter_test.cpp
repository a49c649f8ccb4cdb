// A whole newsletter page: a masthead, a three-column block of three rows with several KB per
// column, translated tokens inside the columns, and a closing line after the block.  The
// expected bytes are built here from the page's own description: every column line as it is
// written in the intermediate file and as it must come out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::csi;
using test::esc;
using test::tok;
using test::tok_raw;

const std::string T = esc("E");                 // ends every output line
const std::string R = csi("0$J") + csi("1$J");  // before the second and later rows of a block

// A piece of a column line: what the intermediate file holds and what the output must hold.
struct Piece {
  std::string in;
  std::string out;
};

Piece text(const std::string& t) {
  return {t, t};
}
Piece bold(const std::string& t) {
  return {tok(20546) + t + tok(20549), csi("1m") + t + csi("22m")};
}
Piece underlined(const std::string& t) {
  return {tok(12962) + t + tok(12965), csi("4m") + t + csi("24m")};
}
Piece shifted_byte() {  // a literal 0xFF: data inside its column line, never a line break
  return {tok_raw(24311, "\xff"), "\xff"};
}
Piece accented() {  // two characters of the second set, with their shifts
  return {tok(19573, {"82", "8A"}), std::string("\xff\xf1\xb1\xb0\xff\x00", 6)};
}
Piece pass_through(const std::string& parameters) {
  return {tok(6436, {parameters}), csi(parameters)};
}

struct Line {
  std::vector<Piece> pieces;
  bool hyphen = false;  // ended by a line break with hyphen
};

struct Column {
  std::vector<Line> lines;
};

constexpr size_t kSpan = 26;  // columns at 1, 27 and 53

std::string line_input(const Line& line) {
  std::string in;
  for (const Piece& p : line.pieces) in += p.in;
  return in;
}

std::string line_output(const Line& line) {
  std::string out;
  for (const Piece& p : line.pieces) out += p.out;
  return line.hyphen ? out + "-" : out;
}

// The intermediate bytes of one column: lines joined by their line breaks, then `ending`.  A
// line with hyphen keeps its line break also at the end of the column.
std::string column_input(const Column& c, const std::string& ending) {
  std::string in;
  for (size_t k = 0; k < c.lines.size(); ++k) {
    in += line_input(c.lines[k]);
    if (c.lines[k].hyphen) {
      in += tok(12552);
    } else if (k + 1 < c.lines.size()) {
      in += tok(12744);
    }
  }
  return in + ending;
}

// One row as it must come out: line k of every column side by side, each of the first two
// filled to 26 positions (translated sequences and shifts take none on the page, overlong
// lines are not cut), the last followed by ESC "E"; then the closing line of fill bytes.
std::string row_output(const std::vector<Column>& columns) {
  size_t count = 0;
  for (const Column& c : columns) count = std::max(count, c.lines.size());
  std::string out;
  for (size_t k = 0; k <= count; ++k) {
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string line = k < columns[i].lines.size() ? line_output(columns[i].lines[k]) : "";
      out += line;
      if (i + 1 == columns.size()) {
        out += T;
      } else if (const size_t taken = test::positions_on_page(line); taken < kSpan) {
        out += std::string(kSpan - taken, ' ');
      }
    }
  }
  return out;
}

const char* const kWords[] = {"the",   "harbour", "council", "met",  "on",    "tuesday", "to",
                              "plan",  "summer",  "fair",    "with", "music", "boats",   "and",
                              "games", "for",     "all",     "ages", "in",    "town"};

// Body text of column `column` in row `row`: `count` lines of words, most within the span,
// every ninth line one long enough to push the next column to the right.
std::vector<Line> body(int row, int column, int count) {
  std::vector<Line> lines;
  size_t word = static_cast<size_t>(row * 7 + column * 3);
  for (int k = 0; k < count; ++k) {
    const size_t limit = k % 9 == 8 ? 34 : 24;
    std::string t;
    while (true) {
      const std::string next = kWords[word % std::size(kWords)];
      if (!t.empty() && t.size() + 1 + next.size() > limit) break;
      t += (t.empty() ? "" : " ") + next;
      ++word;
    }
    Line line{{text(t)}};
    if (k % 11 == 5) line.hyphen = true;
    lines.push_back(line);
  }
  return lines;
}

struct Page {
  std::string input;
  std::string expected;  // inside the document frame
};

Page newsletter() {
  Page page;
  // Masthead: bold is the first command that needs the text start.
  page.input = tok(20546) + "HARBOUR NEWS" + tok(20549) + tok(12744);
  page.expected = csi("1$J") + csi("1m") + "HARBOUR NEWS" + csi("22m") + T;
  // Three explicit columns, three values each.
  page.input += tok(19587, {"0", "3", "1", "24", "0", "27", "50", "0", "53", "76", "0"});
  page.input += tok(13410);

  std::vector<std::vector<Column>> rows(3, std::vector<Column>(3));
  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 3; ++i) rows[r][i].lines = body(r, i, 60 + 12 * i);
  }
  // Headings, marked words and sequences in their columns.
  rows[0][0].lines.insert(rows[0][0].lines.begin(), Line{{bold("Summer fair")}});
  rows[0][1].lines[3].pieces.push_back(underlined(" free"));
  rows[0][2].lines[10].pieces.insert(rows[0][2].lines[10].pieces.begin(), shifted_byte());
  rows[0][2].lines.back().hyphen = true;  // the column ends with a hyphenated break
  rows[1][0].lines[0] = Line{{bold("Tides"), text(" and "), underlined("times")}};
  std::string parameters;
  for (int n = 0; parameters.size() < 600; ++n) parameters += std::to_string(n % 97) + ";";
  parameters += "0 K";
  rows[1][1].lines[20].pieces.push_back(pass_through(parameters));
  rows[1][2].lines.clear();  // an empty last column in the middle row
  rows[2][1].lines[7].pieces.push_back(shifted_byte());
  rows[2][0].lines[4].pieces.push_back(accented());
  rows[0][2].lines[30].pieces.insert(rows[0][2].lines[30].pieces.begin(), accented());
  rows[2][2].lines[0].pieces.insert(rows[2][2].lines[0].pieces.begin(), bold("Notes"));

  for (int r = 0; r < 3; ++r) {
    for (int i = 0; i < 3; ++i) {
      const bool block_ends = r == 2 && i == 2;
      page.input += column_input(rows[r][i], block_ends ? tok(13413) : tok(2152));
    }
    page.expected += (r > 0 ? R : "") + row_output(rows[r]);
  }
  page.input += "Subscribe at the harbour office." + tok(12744);
  page.expected += "Subscribe at the harbour office." + T;
  return page;
}

class NewsletterTest : public test::ConversionTest {
 protected:
  void TearDown() override {
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
    test::ConversionTest::TearDown();
  }
};

TEST_F(NewsletterTest, ConvertsToExactlyTheBytesOfItsRows) {
  const Page page = newsletter();
  ASSERT_GT(page.input.size(), 3u * 3000u) << "several KB per column";
  const test::RunResult r = test::convert(*state, box, page.input);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(test::same_bytes(r.output, test::framed(page.expected)));
  EXPECT_FALSE(r.intermediate_exists);
  std::vector<int16_t> steps;
  for (int16_t percent = 0; percent <= 100; percent += 2) steps.push_back(percent);
  EXPECT_EQ(r.progress, steps);
  // Deletes beyond the intermediate file's are the spill files of the columns.
  EXPECT_GT(platform::fault_calls(platform::FaultOp::remove), 3);
}

// The translated bytes taken back out of the output cross the writer's buffer boundaries at
// different places for every buffer size that the memory fallback can choose.
TEST_F(NewsletterTest, EveryStreamBufferSizeGivesTheSameBytes) {
  const Page page = newsletter();
  std::set<int16_t> sizes_seen;
  for (int32_t capacity = platform::kArenaBytes; capacity >= 8192; capacity -= 512) {
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, capacity));
    const test::RunResult r = test::convert(*state, box, page.input);
    if (r.code == 8) continue;  // streams that fit where the column buffers behind them do not
    SCOPED_TRACE(state->reader.buffer_size);
    ASSERT_EQ(r.code, 0);
    ASSERT_TRUE(test::same_bytes(r.output, test::framed(page.expected)));
    ASSERT_TRUE(box.temp_files().empty());
    sizes_seen.insert(state->reader.buffer_size);
  }
  EXPECT_EQ(sizes_seen, (std::set<int16_t>{2048, 4096, 6144, 8192}));
}

}  // namespace
}  // namespace jqr
