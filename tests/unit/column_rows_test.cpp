// Row assembly from column buffers filled by hand: padding by the positions a line takes on the
// page, columns of different line counts, empty and overlong column lines, data bytes that look
// like line breaks, lines longer than the work buffer, columns that spill to temporary files
// (with sequences cut at their blocks' edges), and the failures of the three hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "columns/column_table.h"
#include "output/writer.h"
#include "spill/spill.h"
#include "state/result_codes.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using test::Bytes;

// Two bytes that end every output line. The expected texts below are put together from this
// constant, so a line's end is always visible in them.
const std::string T =
    "\x1b"
    "E";                            // the line terminator
// A bare 0xFF always means a break, so a data byte of that value needs another form. It is stored
// as 0xFE followed by the value with its top bit cleared, and 0xFE itself is stored the same way
// to keep the lead byte unambiguous.
const std::string BR = "\xff";      // a column line break as the capture stores it
const std::string FF = "\xfe\x7f";  // a data byte 0xFF as the capture stores it
const std::string FE = "\xfe\x7e";  // a data byte 0xFE as the capture stores it

// A negative count would turn into a huge size, so callers must keep n at zero or above.
std::string sp(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// Every call of the line writer, in order.
std::vector<std::string> written;

// The hooks are plain function pointers and can carry no object of their own, which is why the
// recorded lines live at namespace scope. Returning the full count tells the caller that the write
// succeeded.
int16_t record_line(ConversionState&, FileHandle, const uint8_t* bytes, int16_t count) {
  written.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  return count;
}
int16_t failing_writer(ConversionState&, FileHandle, const uint8_t*, int16_t) {
  return -1;
}
// Used where the order of lines and restart sequences matters: both then land in the same output,
// while record_line keeps the lines apart from it.
int16_t write_to_output(ConversionState& s, FileHandle, const uint8_t* bytes, int16_t count) {
  return write_output_bytes(s, bytes, count);
}
int line_end_calls = 0;
int16_t count_line_end(ConversionState&, FileHandle) {
  ++line_end_calls;
  return 0;
}
// The same number the failing tests expect back from the assembly, as kWriteError.
int16_t failing_hook(ConversionState&, FileHandle) {
  return 4;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += p;
  return out;
}

// The table is a member of the fixture and the state only borrows its address. TearDown therefore
// clears the pointer and never frees the table, unlike a table made by the layout command.
class ColumnRowsTest : public test::ConversionTest {
 protected:
  void SetUp() override {
    test::ConversionTest::SetUp();
    // The records outlive a single test, so lines of an earlier test would otherwise count in this
    // one.
    written.clear();
    line_end_calls = 0;
    table.fill_byte = ' ';
    table.pad_flag = 1;
    table.line_terminator =
        "\x1b"
        "E";
    table.line_writer = record_line;
    table.line_end_hook = count_line_end;
    table.line_end_enabled = 1;
    table.row_start_hook = column_row_start;
    table.first_row_flag = 2;  // rows after the first, unless a test says otherwise
    state->column_table = &table;
  }
  void TearDown() override {
    streams.finish();
    // The buffers are given back while the state they belong to is still set up. With no columns
    // made the count is zero and the loop does nothing.
    for (int i = 0; i < table.column_count; ++i) spill_free(*state, table.buffers[i]);
    state->column_table = nullptr;
    test::ConversionTest::TearDown();
  }

  // Every right edge is the left one plus 9, so {1, 5} gives overlapping columns 1 to 10 and 5 to
  // 14. The expected lines depend on the left positions alone. The column count is set here, and
  // TearDown relies on it to find the buffers.
  void make_columns(const std::vector<int16_t>& lefts) {
    table.column_count = static_cast<int16_t>(lefts.size());
    for (size_t i = 0; i < lefts.size(); ++i) {
      table.left[i] = lefts[i];
      table.right[i] = static_cast<int16_t>(lefts[i] + 9);
      table.buffers[i] = spill_create(*state, 512);
      ASSERT_GE(table.buffers[i], 0);
    }
  }
  // The texts must already be in stored form, with BR, FF and FE in place of breaks and escaped
  // bytes, and there may be no more of them than columns made. Filling again after a row is
  // finished starts the next row in the same buffers.
  void fill(const std::vector<std::string>& columns) {
    for (size_t i = 0; i < columns.size(); ++i) {
      for (char c : columns[i]) spill_put(*state, static_cast<uint8_t>(c), table.buffers[i]);
    }
  }
  int16_t assemble(test::Streams& streams) {
    return assemble_rows(*state, streams.output(), streams.work(), table);
  }

  // Built with the fixture object, before SetUp runs, so the base class must have state and box
  // ready by the end of its constructor.
  test::Streams streams{*state, box, ""};
  // Zeroed at first, so a test that makes no columns has a count of 0.
  ColumnTable table{};
};

// The two lists run in step, one left position and one stored text per column.
struct RowCase {
  const char* name;
  int16_t pad_flag;
  std::vector<int16_t> lefts;
  std::vector<std::string> columns;
  std::string expected;
};

void PrintTo(const RowCase& c, std::ostream* os) {
  *os << c.name;
}

const RowCase kRows[] = {
    {"columns side by side",
     1,
     {1, 21},
     {"AB" + BR, "CD" + BR},
     "AB" + sp(18) + "CD" + T + sp(20) + T},
    {"a shorter column is filled for its span",
     1,
     {1, 21},
     {"AB" + BR + "EF" + BR, "CD" + BR},
     "AB" + sp(18) + "CD" + T + "EF" + sp(18) + T + sp(20) + T},
    {"an overlong column line pushes the next column",
     1,
     {1, 5},
     {"ABCDEFG" + BR, "X" + BR},
     "ABCDEFGX" + T + sp(4) + T},
    {"a line exactly as long as the span",
     1,
     {1, 5},
     {"ABCD" + BR, "X" + BR},
     "ABCDX" + T + sp(4) + T},
    {"a column of one empty line", 1, {1, 21}, {BR, "CD" + BR}, sp(20) + "CD" + T + sp(20) + T},
    {"an empty middle column keeps its span",
     1,
     {1, 11, 21},
     {"A" + BR, "", "C" + BR},
     "A" + sp(19) + "C" + T + sp(20) + T},
    {"an empty last column contributes nothing",
     1,
     {1, 21},
     {"A" + BR, ""},
     "A" + sp(19) + T + sp(20) + T},
    {"text without a final break is a line of its own",
     1,
     {1, 21},
     {"AB", "CD" + BR + "EF"},
     "AB" + sp(18) + "CD" + T + sp(20) + "EF" + T + sp(20) + T},
    {"all columns empty", 1, {1, 21}, {"", ""}, sp(20) + T},
    {"one fill byte without padding", 0, {1, 21}, {"AB" + BR, "CD" + BR}, "AB CD" + T + " " + T},
    {"decreasing positions give no fill", 1, {10, 5}, {"AB" + BR, "C" + BR}, "ABC" + T + T},
    // Escaped data bytes come out as themselves and end no line; a data 0xFF is a shift, which
    // takes no position with the byte after it, and 0xFE is one position.
    {"data bytes 0xFF and 0xFE",
     1,
     {1, 6},
     {"a" + FF + "b" + FE + BR, "c" + FF + BR},
     "a\xff"
     "b\xfe" +
         sp(3) + "c\xff" + T + sp(5) + T},
    // The fill counts positions on the page, not bytes.
    {"sequences take no position",
     1,
     {1, 11},
     {"\x1b[1mAB\x1b[22m" + BR, "C" + BR},
     "\x1b[1mAB\x1b[22m" + sp(8) + "C" + T + sp(10) + T},
    {"an escape sequence with an intermediate byte",
     1,
     {1, 11},
     {"\x1b(Bx" + BR, "C" + BR},
     "\x1b(Bx" + sp(9) + "C" + T + sp(10) + T},
    {"control bytes take no position",
     1,
     {1, 11},
     {std::string("A\x09\x7f\x00\x1e"
                  "B",
                  6) +
          BR,
      "C" + BR},
     std::string("A\x09\x7f\x00\x1e"
                 "B",
                 6) +
         sp(8) + "C" + T + sp(10) + T},
    // A byte that cannot go on with a sequence ends it and is counted as itself.
    {"a sequence broken off by a byte that cannot go on",
     1,
     {1, 11},
     {"\x1b[1\xa3x\x1b\x1b[1mA" + BR, "C" + BR},
     "\x1b[1\xa3x\x1b\x1b[1mA" + sp(7) + "C" + T + sp(10) + T},
    // The end of a column line ends what it cuts off: the next line starts in text.
    {"a sequence and a shift cut off by the line break",
     1,
     {1, 11},
     {"AB\x1b[1" + BR + "mx" + FF + BR + "yz" + BR, "C" + BR},
     "AB\x1b[1" + sp(8) + "C" + T + "mx\xff" + sp(8) + T + "yz" + sp(8) + T + sp(10) + T},
    {"one fill byte without padding, whatever the line holds",
     0,
     {1, 11},
     {"\x1b[1mAB\x1b[22m" + BR, "C" + BR},
     "\x1b[1mAB\x1b[22m C" + T + " " + T},
    {"the last column takes no fill",
     1,
     {1, 11},
     {"A" + BR, "\x1b[4mC\x1b[24m" + BR},
     "A" + sp(9) + "\x1b[4mC\x1b[24m" + T + sp(10) + T},
};

class RowCases : public ColumnRowsTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowCases, WriteTheExpectedLines) {
  const RowCase& c = GetParam();
  ASSERT_TRUE(streams.ready());
  table.pad_flag = c.pad_flag;
  make_columns(c.lefts);
  fill(c.columns);
  ASSERT_EQ(assemble(streams), kConverted);
  EXPECT_EQ(Bytes{joined(written)}, Bytes{c.expected});
  size_t lines = 0;
  // The terminator is the only place these texts hold that byte pair, so counting it counts lines.
  // The cases are short enough for each line to go out in one call.
  for (size_t at = c.expected.find(T); at != std::string::npos; at = c.expected.find(T, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(written.size(), lines) << "one call of the writer per output line";
  EXPECT_EQ(line_end_calls, static_cast<int>(lines));
  // The lines went to the recorder, so the real output holds only what the row start hook wrote,
  // once for the whole row.
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{test::csi("0$J") + test::csi("1$J")});
}

INSTANTIATE_TEST_SUITE_P(Columns, RowCases, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// The fill is 399 - 300 = 99 and 400 - 300 = 100 bytes, so the first line has 300 + 99 + 300 + 100
// + 300 + 2 = 1101 bytes. The closing line is 99 + 300 + 400 = 799 fill bytes and a terminator,
// and is cut into pieces as well if it exceeds the buffer.
TEST_F(ColumnRowsTest, ALineLongerThanTheWorkBufferGoesOutWholeInPieces) {
  ASSERT_TRUE(streams.ready());
  make_columns({1, 400, 800});
  fill({std::string(300, 'a') + BR, std::string(300, 'b') + BR, std::string(300, 'c') + BR});
  ASSERT_EQ(assemble(streams), kConverted);
  const std::string first =
      std::string(300, 'a') + sp(99) + std::string(300, 'b') + sp(100) + std::string(300, 'c') + T;
  EXPECT_EQ(Bytes{joined(written)}, Bytes{first + sp(799) + T});
  for (const std::string& piece : written) EXPECT_LE(piece.size(), size_t{kWorkBufferBytes});
  // The hook counts finished lines, not pieces: two lines, however many calls of the writer they
  // took.
  EXPECT_EQ(line_end_calls, 2);
}

// Columns of several KB go through their temporary files and come out as if they had stayed
// in memory; the files are gone once the row is written.
TEST_F(ColumnRowsTest, SpilledColumnsComeOutInOrder) {
  ASSERT_TRUE(streams.ready());
  make_columns({1, 41, 81});
  std::vector<std::string> columns(3);
  std::vector<std::string> lines(3);
  for (int line = 0; line < 120; ++line) {
    for (int i = 0; i < 3; ++i) {
      // The columns end at different lines, so the reader has to go on with the longer ones after
      // the shorter are used up.
      if (line >= 40 * (i + 1)) continue;  // 40, 80 and 120 lines
      std::string text = std::to_string(i) + ":" + std::to_string(line) + std::string(30, 'x');
      columns[i] += text + BR;
    }
  }
  fill(columns);
  EXPECT_FALSE(box.temp_files().empty()) << "the columns should have spilled";
  ASSERT_EQ(assemble(streams), kConverted);
  std::string expected;
  // One pass more than the longest column has lines: pass 120 finds every column empty and builds
  // the closing line. The texts are 33 to 35 bytes long, so the fill up to the span of 40 is never
  // negative.
  for (int line = 0; line <= 120; ++line) {
    for (int i = 0; i < 3; ++i) {
      std::string text;
      if (line < 40 * (i + 1)) {
        text = std::to_string(i) + ":" + std::to_string(line) + std::string(30, 'x');
      }
      expected += i == 2 ? text + T : text + sp(40 - static_cast<int>(text.size()));
    }
  }
  EXPECT_EQ(Bytes{joined(written)}, Bytes{expected});
  // Checked before TearDown frees the buffers, so it is the assembly itself that has to remove the
  // files.
  EXPECT_TRUE(box.temp_files().empty());
}

// A column read back from its temporary file comes out a run at a time, cut where its blocks
// end.  Lines of 13 bytes with their break, behind a first line of 0 to 12 bytes, put every
// byte of a sequence and of a shift on a block's edge in one of the rounds: each line still
// takes 4 positions.
TEST_F(ColumnRowsTest, SequencesAndShiftsCutByTheBlocksOfASpilledColumnCountAsWhole) {
  ASSERT_TRUE(streams.ready());
  const std::string line = "ab\x1b[22mc" + FF + "\x26" + "d" + BR;
  const std::string shown = "ab\x1b[22mc\xff\x26" + std::string("d") + sp(6) + T;
  for (size_t first = 0; first < line.size(); ++first) {
    SCOPED_TRACE(first);
    written.clear();
    make_columns({1, 11});
    std::string column = std::string(first, 'p') + BR;
    std::string expected =
        std::string(first, 'p') + sp(std::max(0, 10 - static_cast<int>(first))) + T;
    for (int k = 0; k < 80; ++k) {
      column += line;
      expected += shown;
    }
    fill({column, ""});
    EXPECT_FALSE(box.temp_files().empty()) << "the column should have spilled";
    ASSERT_EQ(assemble(streams), kConverted);
    EXPECT_TRUE(test::same_bytes(joined(written), expected + sp(10) + T));
    for (int i = 0; i < table.column_count; ++i) spill_free(*state, table.buffers[i]);
    table.column_count = 0;
  }
}

TEST_F(ColumnRowsTest, EveryRowReadsTheBuffersEmptyAndOnlyLaterRowsRestart) {
  ASSERT_TRUE(streams.ready());
  table.line_writer = write_to_output;
  table.first_row_flag = 1;
  make_columns({1, 4});
  fill({"A" + BR, "B" + BR});
  ASSERT_EQ(assemble(streams), kConverted);
  // The buffers are used again without being made anew. Anything left over from the first row
  // would appear in front of "C" or in the empty second column.
  fill({"C" + BR, ""});
  ASSERT_EQ(assemble(streams), kConverted);
  const std::string restart = test::csi("0$J") + test::csi("1$J");
  EXPECT_EQ(Bytes{streams.finish()},
            Bytes{"A  B" + T + sp(3) + T + restart + "C  " + T + sp(3) + T});
}

// Disabling the hook changes nothing else: the text line and the closing line are still both
// written.
TEST_F(ColumnRowsTest, TheLineEndHookRunsOnlyWhenEnabled) {
  ASSERT_TRUE(streams.ready());
  table.line_end_enabled = 0;
  make_columns({1, 4});
  fill({"A" + BR, "B" + BR});
  ASSERT_EQ(assemble(streams), kConverted);
  EXPECT_EQ(line_end_calls, 0);
  EXPECT_EQ(written.size(), 2u);
}

// The number of recorded lines tells how far the row got before the failure. The arranging
// function replaces one hook and leaves the others working.
struct HookFailure {
  const char* name;
  void (*arrange)(ColumnTable&);
  size_t lines_written;
};

// The failing writer records nothing, so its count is 0 like that of the row start. The line end
// hook runs after its line has been written, hence 1.
const HookFailure kHookFailures[] = {
    {"row start", [](ColumnTable& t) { t.row_start_hook = failing_hook; }, 0},
    {"line writer", [](ColumnTable& t) { t.line_writer = failing_writer; }, 0},
    {"line end", [](ColumnTable& t) { t.line_end_hook = failing_hook; }, 1},
};

TEST_F(ColumnRowsTest, AFailingHookEndsTheRowWithResult4) {
  ASSERT_TRUE(streams.ready());
  make_columns({1, 4});
  for (const HookFailure& f : kHookFailures) {
    SCOPED_TRACE(f.name);
    written.clear();
    // A copy of the whole table, with the same buffer numbers in it, brings the replaced hook back
    // after each pass.
    ColumnTable saved = table;
    f.arrange(table);
    // The first column has two lines, so there is more to write after the failing call and a
    // missing stop would show in the count.
    fill({"A" + BR + "B" + BR, "C" + BR});
    EXPECT_EQ(assemble(streams), kWriteError);
    EXPECT_EQ(written.size(), f.lines_written) << "nothing is written after the failure";
    for (int i = 0; i < 2; ++i) {
      // A row that fails midway leaves unread bytes in the buffers. They are read out here until a
      // negative result, or the next pass would start with them.
      while (spill_next(*state, table.buffers[i]) >= 0) {
      }
    }
    table = saved;
  }
}

// A line written in pieces stops at the first piece that fails.
TEST_F(ColumnRowsTest, AFailedPieceOfALongLineIsTheLastWrite) {
  ASSERT_TRUE(streams.ready());
  table.line_writer = [](ConversionState&, FileHandle, const uint8_t* bytes, int16_t count) {
    written.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
    // The explicit type makes the lambda return int16_t, which it must to convert to the writer's
    // pointer type.
    return int16_t{-1};
  };
  // 450 bytes exceed the span of 399, so there is no fill and the line has 450 + 450 + 2 = 902
  // bytes, enough for more than one piece. A single recorded call shows that the rest was dropped
  // after the first failure.
  make_columns({1, 400});
  fill({std::string(450, 'a') + BR, std::string(450, 'b') + BR});
  EXPECT_EQ(assemble(streams), kWriteError);
  EXPECT_EQ(written.size(), 1u);
}

}  // namespace
}  // namespace jqr
