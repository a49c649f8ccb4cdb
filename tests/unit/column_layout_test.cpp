// The layout command, the capture command outside a block and the row-start hook, run on real
// streams: the handler is entered right after the token's three characters, as the dispatch
// leaves the input.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "columns/column_table.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "platform/heap.h"
#include "state/result_codes.h"
#include "state/token_codes.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"
#include "translate/command_table.h"
#include "translate/dispatch.h"
#include "translate/handlers.h"

namespace jqr {
namespace {

using test::Bytes;
using test::RS;
using test::US;

// The bytes of a token after its three characters: its fields and its RS.
std::string token_rest(const std::vector<std::string>& fields) {
  // Each field is closed by its own US and the RS follows the last one, so {"1", "2"} gives 1 US 2
  // US RS and an empty list gives a bare RS, which is how the tests spell a capture command
  // without fields.
  std::string out;
  for (const std::string& f : fields) out += f + US;
  return out + RS;
}

class ColumnLayoutTest : public test::ConversionTest {
 protected:
  // Tests that never got a table arrive here with a null pointer. The table was allocated from the
  // state's heap, so it goes back before the base class takes its turn, and the pointer is cleared
  // so that nothing later can reach the freed block.
  void TearDown() override {
    platform::local_free(state->heap,
                         state->column_table);  // the driver's part at the end of a run
    state->column_table = nullptr;
    test::ConversionTest::TearDown();
  }

  // Passes the code both as a number and as the table row found for it. The row pointer is
  // dereferenced unchecked, and the search returns null for an unknown code, so the code has to be
  // one that stands in the command table.
  int16_t run(test::Streams& streams, uint16_t code) {
    return column_block_command(*state, streams.output(), streams.input(), streams.work(), code,
                                *find_command(code));
  }
  // Takes one byte from the input, so every call moves the position on. The wider return type
  // keeps the end of input, -1, apart from a byte 0xFF, which comes back as 255.
  int16_t next_byte() {
    uint8_t byte = 0;
    return read_input_bytes(*state, &byte, 1) > 0 ? byte : -1;
  }
};

// The expected column count is the length of the left list and not a field of its own. Both lists
// must have the same length, because the test indexes the right one by the size of the left one.
struct LayoutCase {
  const char* name;
  std::vector<std::string> fields;
  std::vector<int16_t> left;
  std::vector<int16_t> right;
};

// The fields are kind, count, then positions. For kind 1 with 1 and 20, the second column starts
// at 20 + 1 = 21 and ends at 21 + 51 = 72, the third runs from 73 to 124. The sums are kept in 16
// bits: after 32760 comes 32761, and 32761 + 51 = 32812 is stored as 32812 - 65536 = -32724. In
// the explicit kinds the third value of each column, such as the 7 after 1 and 20, does not show
// up in either list.
const LayoutCase kLayouts[] = {
    // The further columns of kinds 1 and 41 start right after their neighbour, 52 wide; the
    // rest of the token is skipped unread.
    {"kind 1 generates", {"1", "3", "1", "20", "7", "99", "99"}, {1, 21, 73}, {20, 72, 124}},
    {"kind 41 generates", {"41", "2", "5", "10"}, {5, 11}, {10, 62}},
    {"generated positions wrap", {"1", "2", "32000", "32760"}, {32000, 32761}, {32760, -32724}},
    {"kind 0 reads three values a column",
     {"0", "3", "1", "20", "7", "25", "40", "8", "45", "60", "9"},
     {1, 25, 45},
     {20, 40, 60}},
    {"any other kind reads explicitly",
     {"2", "2", "3", "9", "0", "12", "30", "0"},
     {3, 12},
     {9, 30}},
    {"missing positions read as no value", {"0", "2", "4", "8"}, {4, -1}, {8, -1}},
    {"one column", {"0", "1", "1", "80", "0"}, {1}, {80}},
};

class LayoutKinds : public ColumnLayoutTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutKinds, FillTheTableAndConsumeTheToken) {
  const LayoutCase& c = GetParam();
  test::Streams streams(*state, box, token_rest(c.fields) + "X");
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  ASSERT_NE(state->column_table, nullptr);
  const ColumnTable& t = *state->column_table;
  // The count has to stop the test when it is wrong, since the loop below compares entry by entry
  // up to the expected count and would otherwise read entries the layout never set.
  ASSERT_EQ(t.column_count, static_cast<int16_t>(c.left.size()));
  for (size_t i = 0; i < c.left.size(); ++i) {
    EXPECT_EQ(t.left[i], c.left[i]) << "left of column " << i;
    EXPECT_EQ(t.right[i], c.right[i]) << "right of column " << i;
  }
  EXPECT_EQ(state->layout_defined, 1);
  EXPECT_EQ(next_byte(), 'X') << "the token is consumed through its RS and no further";
  // A layout command only fills the table: nothing may reach the output stream.
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{""});
}

// Test names may hold only letters, digits and underscores, so "kind 1 generates" becomes
// kind_1_generates. Two descriptions that differ only in punctuation would collide. The cast
// matters because isalnum is undefined for a negative char.
INSTANTIATE_TEST_SUITE_P(Columns, LayoutKinds, ::testing::ValuesIn(kLayouts), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST_F(ColumnLayoutTest, StoresTheOutputSettings) {
  test::Streams streams(*state, box, token_rest({"1", "2", "1", "20"}));
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  const ColumnTable& t = *state->column_table;
  EXPECT_EQ(t.fill_byte, ' ');
  EXPECT_EQ(t.pad_flag, 1);
  // The literal is split because a hex escape takes in every hex digit that follows it, and E is
  // one: written together, the two bytes would be read as a single escape.
  EXPECT_STREQ(t.line_terminator,
               "\x1b"
               "E");
  // These pointers are what the capture and row code calls later, so the test pins the exact
  // functions and not just that something was stored.
  EXPECT_EQ(t.escape_handler, &dispatch_token);
  EXPECT_EQ(t.line_end_hook, &column_line_end);
  EXPECT_EQ(t.row_start_hook, &column_row_start);
  EXPECT_EQ(t.line_end_enabled, 1);
  EXPECT_EQ(t.first_row_flag, 1);
  EXPECT_EQ(t.capture_active, 0);
  // The line writer stores the bytes through the writer.
  const uint8_t line[] = {'a', 'b'};
  // The writer is called through the table as row assembly calls it, and it reports the number of
  // bytes taken. That the finished output is exactly "ab" also shows that the layout wrote nothing
  // before it.
  EXPECT_EQ(t.line_writer(*state, streams.output(), line, 2), 2);
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{"ab"});
}

// The first layout fills four entries, the second only two. Kind 1 with 5 and 9 gives the second
// column 9 + 1 = 10 to 10 + 51 = 61, while entries 2 and 3 still hold 21 and 40 from before. Code
// that walks the table must therefore stop at the column count, because old positions stand behind
// it.
TEST_F(ColumnLayoutTest, ALaterLayoutReusesTheTableAndLeavesFurtherEntries) {
  test::Streams streams(
      *state, box,
      token_rest({"0", "4", "1", "10", "0", "11", "20", "0", "21", "30", "0", "31", "40", "0"}) +
          token_rest({"1", "2", "5", "9"}));
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  const ColumnTable* first = state->column_table;
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  ASSERT_EQ(state->column_table, first);
  EXPECT_EQ(first->column_count, 2);
  EXPECT_EQ(first->left[1], 10);
  EXPECT_EQ(first->right[1], 61);
  EXPECT_EQ(first->left[2], 21);
  EXPECT_EQ(first->right[3], 40);
}

// A count outside 1 to 50 leaves no usable layout, also after a good one, and the capture
// command that follows is consumed without effect.
TEST_F(ColumnLayoutTest, ACountOutsideTheTableDefinesNoLayout) {
  // Just below and just above the range, an empty count, a number that does not fit a signed
  // 16-bit value, and a token that ends before its count.
  const std::vector<std::vector<std::string>> bad_counts = {
      {"1", "0", "1", "20"},
      {"1", "51", "1", "20"},
      {"0", "", "1", "20"},
      {"1", "40000", "1", "20"},
      {"1"},
  };
  for (const auto& fields : bad_counts) {
    SCOPED_TRACE(test::readable(token_rest(fields)));
    // The input holds a good layout, the bad one, X, an empty capture and Y. Each marker byte
    // shows that the command before it stopped at its own RS.
    test::Streams streams(
        *state, box,
        token_rest({"1", "2", "1", "20"}) + token_rest(fields) + "X" + token_rest({}) + "Y");
    ASSERT_TRUE(streams.ready());
    ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
    ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
    // The table pointer stays set after a bad layout, so a non-null table does not mean that a
    // layout is in force: the flag decides.
    EXPECT_EQ(state->layout_defined, 0);
    EXPECT_EQ(state->column_table->column_count, 2) << "the table keeps the last good layout";
    EXPECT_EQ(next_byte(), 'X');
    ASSERT_EQ(run(streams, token::kColumnCapture), kConverted);
    EXPECT_EQ(next_byte(), 'Y');
    EXPECT_EQ(state->writer.counting_mode, 0);
    EXPECT_EQ(Bytes{streams.finish()}, Bytes{""});
    // Each pass starts without a table, so the next bad count is again met after a freshly
    // allocated good layout. Clearing the pointer also keeps TearDown from freeing the same block
    // twice.
    platform::local_free(state->heap, state->column_table);
    state->column_table = nullptr;
  }
}

// The nested token carries an RS of its own. A skip that ended at the first RS would leave "8", US
// and RS in the input and the next byte would be '8', so reading 'Z' proves that nesting is
// followed.
TEST_F(ColumnLayoutTest, ACaptureBeforeAnyLayoutIsConsumedWithItsNestedTokens) {
  const std::string nested = test::tok(12744, {"3"});
  test::Streams streams(*state, box, std::string("7") + US + nested + "8" + US + RS + "Z");
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnCapture), kConverted);
  EXPECT_EQ(next_byte(), 'Z');
  EXPECT_EQ(state->column_table, nullptr);
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{""});
}

TEST_F(ColumnLayoutTest, NoMemoryForTheTableIsResult8) {
  test::Streams streams(*state, box, token_rest({"1", "2", "1", "20"}));
  ASSERT_TRUE(streams.ready());
  // Armed only once the streams are ready, so that the failing allocation is the one for the table
  // and not one made during the setup.
  platform::fault_arm(platform::FaultOp::alloc, 1);
  EXPECT_EQ(run(streams, token::kColumnLayout), kOutOfMemory);
  EXPECT_EQ(state->column_table, nullptr);
  EXPECT_EQ(state->layout_defined, 0);
}

// Inside a running capture a layout or capture command would replace the buffers in use; it
// is consumed and changes nothing.
TEST_F(ColumnLayoutTest, CommandsMetWhileACaptureRunsAreConsumed) {
  // The second layout asks for nine columns, a number that would show at once in the column count
  // if the command were carried out.
  test::Streams streams(*state, box,
                        token_rest({"1", "2", "1", "20"}) + token_rest({"0", "9", "1", "2"}) + "X" +
                            token_rest({}) + "Y");
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  ColumnTable& t = *state->column_table;
  // The flag is set by hand to stand for a running capture, and 3 is only a marker in the buffer
  // slot: no buffer is created here, so the test must not lead to any code that uses it.
  t.capture_active = 1;
  t.buffers[0] = 3;
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  EXPECT_EQ(next_byte(), 'X');
  ASSERT_EQ(run(streams, token::kColumnCapture), kConverted);
  EXPECT_EQ(next_byte(), 'Y');
  EXPECT_EQ(t.column_count, 2);
  EXPECT_EQ(t.buffers[0], 3);
  EXPECT_EQ(state->layout_defined, 1);
  t.capture_active = 0;
}

// The first call only moves the flag from 1 to 2. From then on each call writes the restart pair,
// so three calls give two pairs. The line end hook is called last and adds nothing, which the
// exact output also proves.
TEST_F(ColumnLayoutTest, RowStartWritesNothingForTheFirstRowOnly) {
  test::Streams streams(*state, box, token_rest({"1", "2", "1", "20"}));
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  EXPECT_EQ(column_row_start(*state, streams.output()), kConverted);
  EXPECT_EQ(state->column_table->first_row_flag, 2);
  EXPECT_EQ(column_row_start(*state, streams.output()), kConverted);
  EXPECT_EQ(column_row_start(*state, streams.output()), kConverted);
  EXPECT_EQ(column_line_end(*state, streams.output()), kConverted);
  const std::string restart = test::csi("0$J") + test::csi("1$J");
  EXPECT_EQ(Bytes{streams.finish()}, Bytes{restart + restart});
}

TEST_F(ColumnLayoutTest, RowStartReportsAFailedWrite) {
  // 16-byte stream buffers: 22 bytes leave A pending, and the hook's ten bytes fill B, whose
  // switch writes A.
  test::Streams streams(*state, box, token_rest({"1", "2", "1", "20"}), 16);
  ASSERT_TRUE(streams.ready());
  ASSERT_EQ(run(streams, token::kColumnLayout), kConverted);
  // With the flag still at 1 the hook would write nothing and could not fail.
  state->column_table->first_row_flag = 2;
  const std::string before(22, 'a');
  // 16 of the 22 bytes fill A and 6 go to B. The hook adds two sequences of five bytes, and 6 + 10
  // = 16 fills B exactly. A change in the length of either sequence moves the point where the
  // write happens.
  ASSERT_EQ(write_output_bytes(*state, reinterpret_cast<const uint8_t*>(before.data()), 22), 22);
  platform::fault_arm(platform::FaultOp::write, 1);
  EXPECT_EQ(column_row_start(*state, streams.output()), kWriteError);
  // Shows that the error came from the armed write and not from some other failure with the same
  // result.
  EXPECT_TRUE(platform::fault_fired());
}

}  // namespace
}  // namespace jqr
