// The dispatch of tokens: the token mark, the three characters, the text-start sequence and the
// results that come back from handlers and from the exception list.
#include "translate/dispatch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/driver.h"
#include "input/pushback.h"
#include "input/reader.h"
#include "output/writer.h"
#include "platform/faults.h"
#include "report/exception_list.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "support/streams.h"

namespace jqr {
namespace {

using test::Bytes;
using test::csi;
using test::esc;
using test::RS;
using test::tok;
using test::US;

constexpr int16_t kInline = 0x28;  // what "/PC" sets
constexpr int16_t kListFile = 0x08;

const std::string kTextStart = csi("1$J");

// What one run leaves behind. The pending flag is copied out right after the dispatch loop, so it
// shows the state as the last token left it.
struct TokenRun {
  int16_t result = 0;
  Bytes output;
  Bytes rest;  // input left after the run stopped
  int16_t text_start_pending = 0;
};

// Each test builds its input from notation helpers, runs it through dispatch_all and compares
// whole byte strings, so a stray or missing byte fails as surely as a wrong one.
class DispatchTest : public test::ConversionTest {
 protected:
  using Prepare = std::function<void(ConversionState&)>;

  // Hands every ESC of `input` to the dispatch as the driver loop does, until the input ends,
  // a byte other than ESC comes, or the dispatch returns non-zero.
  TokenRun dispatch_all(const std::string& input, int16_t flags = 0, const Prepare& prepare = {},
                        int16_t buffer_size = 8192) {
    test::Streams streams(*state, box, input, buffer_size);
    EXPECT_TRUE(streams.ready());
    state->options.flags = flags;
    // This runs after the streams are set up, so a fault armed here counts from the first read or
    // write of the loop, not from those of the set-up.
    if (prepare) prepare(*state);
    TokenRun run;
    // The result is tested first: after a failure next_is_esc would otherwise take one more ESC,
    // which would then be missing from rest.
    while (run.result == 0 && next_is_esc()) {
      run.result = dispatch_token(*state, streams.output(), streams.input(), streams.work());
    }
    // Faults must be off before the input is drained and the output finished, or a persistent one
    // would spoil the very bytes the tests compare.
    platform::fault_clear();
    run.text_start_pending = state->text_start_pending;
    run.rest = Bytes{rest_of_input()};
    run.output = Bytes{streams.finish()};
    return run;
  }

  // A negative value, from the input's end or a failed read, stops the loop without changing the
  // result. A byte that is not ESC goes back, so that rest_of_input still finds it.
  bool next_is_esc() {
    const int16_t byte = next_input_byte(*state);
    if (byte < 0) return false;
    if (byte == test::ESC) return true;
    push_back_byte(*state, byte);
    return false;
  }

  std::string rest_of_input() {
    std::string rest;
    for (int16_t byte = next_input_byte(*state); byte >= 0; byte = next_input_byte(*state)) {
      rest += static_cast<char>(byte);
    }
    return rest;
  }
};

// Here pending_after is 1 as long as no token of the run has brought the text start; a run begins
// with it at 1, as the row without tokens shows.
struct TextStartCase {
  const char* name;
  std::vector<std::string> tokens;
  std::string output;
  int16_t pending_after;
};

// What brings the text start is the code, not the bytes written: 10821 and 20581 both give "0 F",
// but only 20581 puts the text start in front. In the last row the closing "1$J" is 16840's own
// output, not a second text start.
TEST_F(DispatchTest, TheTextStartPrecedesTheFirstSetupFlagZeroCommandOnly) {
  const TextStartCase cases[] = {
      {"setup commands first, then two text commands",
       {tok(14863), tok(10821), tok(4595), tok(17000), tok(12962)},
       csi("0$O") + csi("0 F") + kTextStart + csi("$H") + csi("4m"),
       0},
      {"setup commands only",
       {tok(14863), tok(4595), tok(6436, {"1m"}), tok(10821)},
       csi("0$O") + csi("1m") + csi("0 F"),
       1},
      {"no tokens at all", {}, "", 1},
      {"4581 writes nothing but brings the text start", {tok(4581)}, kTextStart, 0},
      {"4595 leaves it pending for 4581", {tok(4595), tok(4581)}, kTextStart, 0},
      {"unknown tokens do not bring it", {tok("ABC", {"1"}), tok("QQQ")}, "", 1},
      {"an unknown token before a text command",
       {tok("ABC"), tok(3347)},
       kTextStart + csi("$a"),
       0},
      {"once per run",
       {tok(20581), tok(4581), tok(16840)},
       kTextStart + csi("0 F") + csi("0$J") + csi("1$J"),
       0},
  };
  for (const TextStartCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string input;
    for (const std::string& t : c.tokens) input += t;
    const TokenRun run = dispatch_all(input);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, Bytes{c.output});
    EXPECT_EQ(run.text_start_pending, c.pending_after);
    EXPECT_EQ(run.rest, Bytes{});
  }
}

TEST_F(DispatchTest, MarginsLeaveTheTextStartPendingForTheNextLineEnd) {
  const TokenRun margins = dispatch_all(tok(13938, {"10", "60"}));
  EXPECT_EQ(margins.text_start_pending, 1);
  EXPECT_EQ(margins.output.data.find(kTextStart), std::string::npos);

  // The first run supplies the margin bytes, so this comparison fixes only where the text start
  // goes: after the margins and before the line end.
  const TokenRun both = dispatch_all(tok(13938, {"10", "60"}) + tok(12744));
  EXPECT_EQ(both.output.data, margins.output.data + kTextStart + esc("E"));
}

TEST_F(DispatchTest, UnknownTokensReachTheExceptionListWithTheirCharactersIntact) {
  // The mark stands before the text start because ABC leaves it pending; 17000 then brings it. The
  // parameter 12 is consumed without appearing in the output.
  const TokenRun run = dispatch_all(tok("ABC", {"12"}) + tok(17000), kInline);
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, Bytes{"<ABC> " + kTextStart + csi("$H")});
}

TEST_F(DispatchTest, TheDuplicatedCodeIsHandledByItsFirstRow) {
  // The comparison is exact, so output from a second row for the same code would fail it too.
  EXPECT_EQ(dispatch_all(tok(3347)).output, Bytes{kTextStart + csi("$a")});
}

TEST_F(DispatchTest, AnEscWithoutTheTokenMarkIsMalformedAndItsByteIsConsumed) {
  struct Case {
    std::string input;
    std::string rest;
  };
  // The byte after ESC is taken before it is judged: in the first row "[" is gone and "1mx"
  // remains. In the last row 17000 succeeds first, then "E" is taken and the run ends with 5.
  const Case cases[] = {
      {esc("[1m") + "x", "1m" + std::string{"x"}},
      {esc("\x1e") + "x", "x"},
      {esc(""), ""},  // ESC as the input's last byte: the reader's space stands for the mark
      {tok(17000) + esc("E"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.input));
    const TokenRun run = dispatch_all(c.input);
    EXPECT_EQ(run.result, 5);
    EXPECT_EQ(run.rest, Bytes{c.rest});
  }
}

TEST_F(DispatchTest, TokensCutOffInsideTheirCharactersAreCompletedWithSpaces) {
  struct Case {
    std::string input;
    std::string mark;
  };
  const Case cases[] = {
      {std::string{test::ESC, test::GS}, "<   > "},
      {std::string{test::ESC, test::GS} + "A", "<A  > "},
      {std::string{test::ESC, test::GS} + "AB", "<AB > "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::readable(c.input));
    const TokenRun run = dispatch_all(c.input, kInline);
    // A cut after the mark is no error, unlike a cut right after ESC, which gives 5: the padded
    // characters simply form an unknown token.
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, Bytes{c.mark});
  }
}

TEST_F(DispatchTest, ATokenReturnedToTheInputIsDispatchedAsIfItWereRead) {
  // The column capture hands tokens over this way: the mark and the characters pushed back.
  const TokenRun run = dispatch_all("", 0, [](ConversionState& s) {
    const std::string token = tok(12962, {"3"});
    // Pushed-back bytes are read last in, first out, so the token goes in from its end. Counting i
    // down to 1 and using i - 1 keeps the unsigned index from wrapping.
    for (size_t i = token.size(); i > 0; --i) push_back_byte(s, token[i - 1]);
  });
  EXPECT_EQ(run.output, Bytes{kTextStart + csi("4m")});
  EXPECT_EQ(run.rest, Bytes{});
}

TEST_F(DispatchTest, TheDispatchAndItsHandlerCountEveryByteAfterTheEscOnce) {
  for (const std::string& token : {tok(17000, {"12"}), test::tok_raw(24311, "x7")}) {
    SCOPED_TRACE(test::readable(token));
    test::Streams streams(*state, box, token.substr(1));  // the driver has read the ESC
    ASSERT_TRUE(streams.ready());
    state->progress.count = 0;
    state->progress.threshold = 1'000'000;  // no percentage step in the way
    ASSERT_EQ(dispatch_token(*state, streams.output(), streams.input(), streams.work()), 0);
    // For 17000 with "12" the token is ESC, the mark, three characters, "12", US and RS: 9 bytes,
    // so the count must be 8. A byte counted by both the dispatch and the handler would give more.
    EXPECT_EQ(state->progress.count, static_cast<int64_t>(token.size() - 1));
  }
}

TEST_F(DispatchTest, AFailedReadOfTheMarkOrTheCharactersReturnsTwoAndWritesNothing) {
  // Two-byte buffers hold ESC and GS: taking the GS refills at once.  Four-byte buffers hold
  // ESC, GS and two characters: taking the second character refills.
  const auto fail_next_refill = [](ConversionState&) {
    platform::fault_arm(platform::FaultOp::read, 1);
  };
  for (int16_t buffer_size : {2, 4}) {
    SCOPED_TRACE(buffer_size);
    const TokenRun run = dispatch_all(tok(17000), 0, fail_next_refill, buffer_size);
    EXPECT_EQ(run.result, 2);
    EXPECT_EQ(run.output, Bytes{});
    // The flag is still set because the text start is considered only once all three characters
    // are known.
    EXPECT_EQ(run.text_start_pending, 1);
  }
}

TEST_F(DispatchTest, AFailedTextStartWriteReturnsFourClearsThePendingFlagAndSkipsTheHandler) {
  const TokenRun run = dispatch_all(
      tok(17000, {"5"}), 0,
      [](ConversionState& s) {
        const std::string filler(31, '.');  // 16-byte buffers: A pending, B one byte short
        // 31 bytes fill one 16-byte buffer and 15 of the next. The text start has five bytes: its
        // first fills the second buffer, and going on needs the write that fails.
        write_output_bytes(s, reinterpret_cast<const uint8_t*>(filler.data()), 31);
        platform::fault_arm(platform::FaultOp::write, 1, platform::FaultKind::fail, true);
      },
      16);
  EXPECT_EQ(run.result, 4);
  // A cleared flag means that the text start was attempted, not that it was stored.
  EXPECT_EQ(run.text_start_pending, 0);
  // The parameter and both terminators are still unread, which proves that the handler never ran.
  EXPECT_EQ(run.rest, (Bytes{"5" + std::string{US, RS}}));
}

TEST_F(DispatchTest, AHandlersFailureComesBackUnchanged) {
  // Six-byte buffers end with the literal byte, so the literal's read refills, and fails.
  const TokenRun run = dispatch_all(
      test::tok_raw(24311, "x"), 0,
      [](ConversionState&) { platform::fault_arm(platform::FaultOp::read, 1); }, 6);
  EXPECT_EQ(run.result, 2);
}

TEST_F(DispatchTest, AnExceptionListFailureComesBackUnchanged) {
  const std::string list = box.path("EXCEPT.LST");
  const TokenRun run = dispatch_all(tok("ABC"), kListFile, [&list](ConversionState& s) {
    // The list is opened before the fault is armed, so the write that fails is the one made for
    // the ABC entry. A failed ASSERT here leaves only the lambda, and the run still goes on.
    ASSERT_EQ(open_exception_list(s, list.c_str()), 0);
    platform::fault_arm(platform::FaultOp::write, 1);
  });
  close_exception_list(*state);
  // A failed write to the list gives 7, where a failed write to the output gives 4, so the caller
  // can tell them apart.
  EXPECT_EQ(run.result, 7);
}

}  // namespace
}  // namespace jqr
