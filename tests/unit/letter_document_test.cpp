// A whole letter through the entry point's routine: page layout, tab stops of both kinds and the
// moves to them, hard and soft line ends, a header and a footer with page numbers, bold and
// underline, and extended characters of all three character sets.  Each step pairs the
// intermediate bytes with the Navy DIF bytes they must give, worked out from the layout and tab
// state the comment beside it names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "support/notation.h"
#include "support/sandbox.h"

namespace jqr {
namespace {

using test::bytes;
using test::Bytes;
using test::csi;
using test::esc;
using test::framed;
using test::tok;

std::string fields(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& value : values) out += value + test::US;
  return out;
}

// 32 masks with stops at columns 20 (byte 2, bit 0x10), 40 (byte 4, bit 0x01) and 50 (byte 6,
// bit 0x40); then one kind field per stop: entries 0 and 1 'N' and 'D', entries 2 to 5 'N'.
std::string letter_tab_stops() {
  std::vector<std::string> masks = {"0", "0", "10", "0", "01", "0", "40"};
  masks.resize(32, "0");
  return test::tok_raw(2702, fields(masks) + fields({"03", "00", "00"}));
}

struct Step {
  const char* what;
  std::string input;
  std::string output;
};

std::vector<Step> letter() {
  return {
      // Setup commands: no text start yet.
      {"page length 66", tok(12499, {"0", "0", "66", "0"}), csi("66$L")},
      {"margins 10 and 65", tok(13938, {"0", "0", "10", "65"}), csi("10$@") + csi("65$A")},
      {"stops 20 N, 40 D, 50 N", letter_tab_stops(), csi("20;50 N") + csi("40$G")},
      {"page length less 6", tok(16467, {"6"}), csi("60$C")},
      // The header is the first command that needs the text start.
      {"header opening", tok(29896, {"0", "0", "5", "2", "0", "1"}),
       csi("1$J") + csi("5$P") + csi("5$V") + csi("2$Q") + csi("2$W") + csi("1$D") + csi("6 F") +
           csi("1$]")},
      {"header text, its '#' tripled", "Ref #7 - Page ", "Ref ###7 - Page "},
      {"page number in the header", tok(14864), "##"},
      {"header closing", tok(24776), csi("0$]") + csi("0 F")},
      {"footer opening, flag 2", tok(28872, {"0", "0", "3", "4", "2", "6"}),
       csi("3$S") + csi("3$Y") + csi("4$T") + csi("4$Z") + csi("6$E") + csi("1$^")},
      {"footer text and page number", "- " + tok(14864) + " -", "- ## -"},
      {"6 F inside the footer", tok(25219), ""},
      {"footer closing", tok(24776), csi("0$^") + csi("0 F")},
      {"hard line end: column 10, index 0", tok(12744), esc("E")},
      {"a '#' outside the header", "Invoice #42", "Invoice #42"},
      {"hard line end", tok(12744), esc("E")},
      {"bold on and off", tok(20546) + "Dear" + tok(20549) + " Sir,",
       csi("1m") + "Dear" + csi("22m") + " Sir,"},
      {"hard line end", tok(12744), esc("E")},
      {"column 14: TAB to the N stop at 20, index 1", "Item" + tok(2100), "Item\t"},
      {"column 23: decimal tab to the D stop at 40, index 2", "Qty" + tok(2692), "Qty" + csi("$`")},
      {"column 45: TAB to the N stop at 50, index 3", "12.50" + tok(2100), "12.50\t"},
      {"soft line end after a word", "ok" + tok(12755), "ok "},
      {"soft line end after a space", "with " + tok(12755), "with "},
      {"underline on and off, soft line end after the sequence",
       tok(12962) + "thanks" + tok(12965) + tok(12755), csi("4m") + "thanks" + csi("24m") + " "},
      {"tab advance to the stop at index 0: column 20, index 1", tok(13971, {"0", "3"}),
       csi("3$F")},
      {"column 22: TAB finds the D stop at 40 and writes nothing", "ab" + tok(2100), "ab"},
      {"second set, third set, then the default set", tok(19573, {"82", "E3", "9C"}),
       bytes({0xFF, 0xF1, 0xB1, 0xFF, 0x00, 0xFF, 0x26, 0x73, 0xFF, 0x00, 0xA3})},
      {"second set only", tok(19573, {"81", "8A"}), bytes({0xFF, 0xF1, 0xE5, 0xB0, 0xFF, 0x00})},
      {"third set only", tok(19573, {"E1"}), bytes({0xFF, 0x26, 0x62, 0xFF, 0x00})},
      // The stop at 40 lies before the tab index now, so the search passes it.
      {"column 28: TAB from index 2 to the N stop at 50", tok(2100), "\t"},
      {"hard line end", tok(12744), esc("E")},
      {"page length unchanged", tok(12499, {"0", "0", "66", "0"}), ""},
      {"only the right margin changed", tok(13938, {"0", "0", "10", "70"}), csi("70$A")},
      {"closing line", "Yours" + tok(12744), "Yours" + esc("E")},
  };
}

class LetterDocumentTest : public test::ConversionTest {};

TEST_F(LetterDocumentTest, ALetterConvertsToExactlyTheBytesOfItsSteps) {
  std::string intermediate;
  std::string expected;
  for (const Step& step : letter()) {
    intermediate += step.input;
    expected += step.output;
  }
  const test::RunResult first = test::convert(*state, box, intermediate);
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(Bytes{first.output}, Bytes{framed(expected)});
  EXPECT_FALSE(first.intermediate_exists);

  // The next run starts from the start values again: same layout, stops and header state.
  const test::RunResult second = test::convert(*state, box, intermediate);
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(Bytes{second.output}, Bytes{framed(expected)});
}

// Each step on its own, behind the setup steps that give it its state, so that a wrong step
// is named by the failure.
TEST_F(LetterDocumentTest, EachStepGivesItsBytesAfterTheStepsBeforeIt) {
  const std::vector<Step> steps = letter();
  std::string intermediate;
  std::string expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string before = expected;
    intermediate += step.input;
    expected += step.output;
    const test::RunResult got = test::convert(*state, box, intermediate);
    ASSERT_EQ(got.code, 0);
    ASSERT_EQ(Bytes{got.output}, Bytes{framed(expected)})
        << "the step should add " << test::readable(step.output) << " after "
        << test::readable(before);
  }
}

class ShortHeapLetterTest : public LetterDocumentTest {
 protected:
  void TearDown() override {
    platform::heap_set_capacity(state->heap, platform::kArenaBytes);
    LetterDocumentTest::TearDown();
  }
};

// Soft line ends whose byte to look at is the last of a 2048-byte stretch of output, so that at
// every buffer size the memory fallback can choose (8192, 6144, 4096, 2048) some of them take
// that byte back across the boundary into the held-back buffer, before and after the first
// buffer has gone to the file.  The heap is shrunk step by step past the smallest streams.
TEST_F(ShortHeapLetterTest, SoftLineEndsAtBufferBoundariesGiveTheSameBytesAtEveryBufferSize) {
  // Output: ESC "[1$K", ESC "[1$J" (brought by token 4581, which writes nothing), then text;
  // each run of text ends at output byte 2048, 4096, 6144 and 8192, and each space follows it.
  const std::string first(2048 - 10, 'a');
  const std::string later(2048 - 1, 'b');
  std::string intermediate = tok(4581) + first + tok(12755);
  std::string expected = csi("1$J") + first + " ";
  for (int run = 0; run < 3; ++run) {
    intermediate += later + tok(12755);
    expected += later + " ";
  }
  intermediate += "end";
  expected += "end";

  std::set<int16_t> sizes_seen;
  for (int32_t capacity = platform::kArenaBytes; capacity >= 4096; capacity -= 256) {
    ASSERT_TRUE(platform::heap_set_capacity(state->heap, capacity));
    const test::RunResult got = test::convert(*state, box, intermediate);
    // Between two sizes the buffers may fit where the pushback store behind them does not.
    if (got.code == 8) continue;
    SCOPED_TRACE(state->reader.buffer_size);
    ASSERT_EQ(got.code, 0);
    ASSERT_EQ(Bytes{got.output}, Bytes{framed(expected)});
    sizes_seen.insert(state->reader.buffer_size);
  }
  EXPECT_EQ(sizes_seen, (std::set<int16_t>{2048, 4096, 6144, 8192}));
}

}  // namespace
}  // namespace jqr
