// A whole letter through the entry point's routine: page layout, tab stops of both kinds and the
// moves to them, hard and soft line ends, a header and a footer with page numbers, bold and
// underline, and extended characters of all three character sets.  Each step pairs the
// intermediate bytes with the Navy DIF bytes they must give, worked out from the layout and tab
// state the comment beside it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace jqr
