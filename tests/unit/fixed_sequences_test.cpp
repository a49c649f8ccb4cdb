// The handlers that write fixed sequences, the literal byte and the pass-through, each run on
// real streams with the row the command table gives its code.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "input/reader.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"
#include "translate/command_table.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::esc;
using test::RS;
using test::US;

// The rest of a token with a field, a nested token and another field, then text after it.
const std::string kFieldsAndNested = "5" + std::string{US} + test::tok("ABC", {"1"}) + "9" +
                                     std::string{US} + std::string{RS} + "after";

struct Outcome {
  int16_t result;
  Bytes output;
  Bytes rest;  // the input that the handler left unread
};

std::string rest_of_input(ConversionState& s) {
  std::string rest;
  for (int16_t byte = next_input_byte(s); byte >= 0; byte = next_input_byte(s)) {
    rest += static_cast<char>(byte);
  }
  return rest;
}

class FixedSequenceTest : public test::ConversionTest {
 protected:
  // Runs the handler of `code` with the input standing right after the token characters.
  Outcome run(uint16_t code, const std::string& after_characters,
              const std::function<void(ConversionState&)>& prepare = {},
              int16_t buffer_size = 8192) {
    test::Streams streams(*state, box, after_characters, buffer_size);
    EXPECT_TRUE(streams.ready());
    if (prepare) prepare(*state);
    const CommandRow* row = find_command(code);
    EXPECT_NE(row, nullptr) << code;
    if (row == nullptr) return {-1, {}, {}};
    const int16_t result =
        row->handler(*state, streams.output(), streams.input(), streams.work(), code, *row);
    platform::fault_clear();
    std::string rest = rest_of_input(*state);
    return {result, {streams.finish()}, {rest}};
  }
};

struct SequenceCase {
  uint16_t code;
  std::string output;
};

TEST_F(FixedSequenceTest, EachRowWritesItsSequenceAndConsumesTheWholeTokenWithNestedOnes) {
  const SequenceCase cases[] = {
      {17000, csi("$H")},
      {3336, csi("$I")},
      {3347, csi("$a")},
      {14863, csi("0$O")},
      {10818, csi("2 F")},
      {12965, csi("24m")},
      {12962, csi("4m")},
      {20546, csi("1m")},
      {18530, csi("1m")},
      {20549, csi("22m")},
      {18533, csi("22m")},
      {15973, csi("29m")},
      {15970, csi("9m")},
      {4595, ""},
      {4581, ""},
      {20581, csi("0 F")},
      {10821, csi("0 F")},
      {25219, csi("6 F")},
      {19539, esc("K")},
      {19973, esc("K")},
      {19525, esc("L")},
      {19987, esc("L")},
      {16840, csi("0$J") + csi("1$J")},
      {16773, csi("0$J") + csi("1$J")},
      {16851, csi("0$J") + csi("1$J")},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.code);
    const Outcome got = run(c.code, kFieldsAndNested);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{"after"});
  }
}

TEST_F(FixedSequenceTest, TokensWithoutFieldsEndAtTheirOwnRs) {
  const Outcome got = run(12962, std::string{RS} + "x" + std::string{RS});
  EXPECT_EQ(got.output, Bytes{csi("4m")});
  EXPECT_EQ(got.rest, (Bytes{"x" + std::string{RS}}));
}

TEST_F(FixedSequenceTest, InsideAHeaderOrFooterOnlyTheSixFSequenceIsSuppressed) {
  const auto in_header = [](ConversionState& s) { s.header_state = 1; };
  const Outcome six = run(25219, kFieldsAndNested, in_header);
  EXPECT_EQ(six.output, Bytes{});
  EXPECT_EQ(six.rest, Bytes{"after"});
  EXPECT_EQ(run(20581, kFieldsAndNested, in_header).output, Bytes{csi("0 F")});
  const auto in_footer = [](ConversionState& s) { s.header_state = 2; };
  EXPECT_EQ(run(25219, kFieldsAndNested, in_footer).output, Bytes{});
  EXPECT_EQ(run(10821, kFieldsAndNested, in_footer).output, Bytes{csi("0 F")});
}

TEST_F(FixedSequenceTest, TextRestartPutsTheLineBackAtTheLeftMarginAndFirstStop) {
  const Outcome got = run(16840, kFieldsAndNested, [](ConversionState& s) {
    s.layout.left_margin = 8;
    s.layout.current_column = 37;
    s.tabs.index = 3;
  });
  EXPECT_EQ(got.output, Bytes{csi("0$J") + csi("1$J")});
  EXPECT_EQ(state->layout.current_column, 8);
  EXPECT_EQ(state->tabs.index, 0);
}

TEST_F(FixedSequenceTest, LiteralByteCopiesTheNextByteWhateverItIs) {
  struct Case {
    std::string after_characters;
    std::string output;
    std::string rest;
  };
  const Case cases[] = {
      {"\xE9" + std::string{RS} + "after", "\xE9", "after"},
      {"A7" + std::string{US} + std::string{RS} + "after", "A", "after"},
      {std::string{'\x1b', RS} + "after", "\x1b", "after"},  // the ESC is copied, not nested
      {std::string{US, RS} + "after", std::string{US}, "after"},
      // Copying the RS leaves the token open: the skip ends at the next unmatched RS.
      {std::string{RS} + "ab" + test::tok("XYZ") + "q" + std::string{RS} + "after", std::string{RS},
       "after"},
      {"", " ", ""},  // at the end of the input the reader's space is copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.after_characters));
    const Outcome got =
        run(24311, c.after_characters, [](ConversionState& s) { s.layout.current_column = 10; });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{c.rest});
    EXPECT_EQ(state->layout.current_column, 11);
  }
}

TEST_F(FixedSequenceTest, PassThroughCopiesTheFirstFieldBehindCsiAndSkipsTheRest) {
  struct Case {
    std::string after_characters;
    std::string output;
  };
  const Case cases[] = {
      {"12" + std::string{US} + "34" + std::string{US} + std::string{RS} + "after", csi("12")},
      {"5;1m" + std::string{US} + test::tok("ABC", {"7"}) + std::string{RS} + "after", csi("5;1m")},
      {std::string{US, RS} + "after", csi("")},
      // Without a field the RS and what follows it are copied up to the first US.
      {std::string{RS} + "ab" + std::string{US} + "cd" + std::string{RS} + "after",
       csi(std::string{RS} + "ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.after_characters));
    const Outcome got =
        run(6436, c.after_characters, [](ConversionState& s) { s.layout.current_column = 10; });
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.output, Bytes{c.output});
    EXPECT_EQ(got.rest, Bytes{"after"});
    EXPECT_EQ(state->layout.current_column, 10);
  }
}

TEST_F(FixedSequenceTest, PassThroughCutOffBeforeItsUsCopiesTheReadersSpacesThenFailsWithTwo) {
  const Outcome got = run(6436, "12");
  EXPECT_EQ(got.result, 2);
  // The reader delivers 24 quiet spaces after the end before it cuts the caller off.
  EXPECT_EQ(got.output, Bytes{csi("12") + std::string(24, ' ')});
}

TEST_F(FixedSequenceTest, AFailedWriteReturnsFourAndLeavesTheTokenAndTheStateAsTheyWere) {
  const std::string after = "77" + std::string{US} + std::string{RS};
  for (uint16_t code : {17000, 20581, 25219, 19539, 16840, 24311, 6436}) {
    SCOPED_TRACE(code);
    const Outcome got = run(
        code, after,
        [](ConversionState& s) {
          // A full and pending, B one byte short: the next byte put writes A to the file.
          const std::string filler(31, '.');
          write_output_bytes(s, reinterpret_cast<const uint8_t*>(filler.data()), 31);
          s.layout.current_column = 37;
          s.tabs.index = 3;
          platform::fault_arm(platform::FaultOp::write, 1, platform::FaultKind::fail, true);
        },
        16);
    EXPECT_EQ(got.result, 4);
    EXPECT_EQ(state->layout.current_column, 37);
    EXPECT_EQ(state->tabs.index, 3);
    // Only the literal byte had taken a byte of its token before it wrote.
    EXPECT_EQ(got.rest, Bytes{code == 24311 ? after.substr(1) : after});
  }
}

TEST_F(FixedSequenceTest, AFailedReadReturnsTwoAndKeepsWhatWasAlreadyCopied) {
  // Four-byte buffers: taking the fourth byte refills at once, and that refill fails.
  const auto fail_next_refill = [](ConversionState&) {
    platform::fault_arm(platform::FaultOp::read, 1);
  };
  const Outcome pass = run(6436, "12345678" + std::string{US, RS}, fail_next_refill, 4);
  EXPECT_EQ(pass.result, 2);
  EXPECT_EQ(pass.output, Bytes{csi("123")});

  const Outcome literal = run(
      24311, "abcX" + std::string{RS},
      [](ConversionState& s) {
        uint8_t taken[3];
        read_input_bytes(s, taken, 3);
        platform::fault_arm(platform::FaultOp::read, 1);
      },
      4);
  EXPECT_EQ(literal.result, 2);
  EXPECT_EQ(literal.output, Bytes{});
}

}  // namespace
}  // namespace jqr
