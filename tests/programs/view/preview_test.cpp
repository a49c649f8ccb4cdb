// The text preview of a Navy DIF document, plain and with the terminal's attributes.
#include "view/preview.h"

#include <gtest/gtest.h>

#include "support/notation.h"

namespace jqr::cli {
namespace {

using jqr::test::csi;
using jqr::test::esc;
using jqr::test::framed;

// Checks render_preview by comparing whole output strings, one table row per document. The first
// test passes the document alone and expects plain text with marks such as "--- text ---"; the
// second also passes true and expects terminal attributes. EXPECT_EQ does not stop at a failing
// row, so each table is walked to its end and the row's name tells which one failed.
struct PreviewCase {
  const char* name;
  std::string dif;
  std::string text;
};

TEST(Preview, RendersTheDocumentAsText) {
  const std::string ff = "\xff";
  // The NUL after a closing 0xFF is built as std::string(1, '\0'), because a C string literal
  // appended to a string ends at its first NUL.
  const PreviewCase cases[] = {
      {"frame and lines", framed("A" + esc("E") + "B\tC"),
       "--- document start ---\nA\nB\tC\n--- document end ---\n"},
      {"text start", csi("1$J") + "x" + csi("0$J") + csi("1$J") + "y",
       "--- text ---\nx\n--- end of text ---\n--- text ---\ny\n"},
      {"second set", "Z" + ff + "\xf1\xe5" + ff + std::string(1, '\0') + "rich", "Zürich\n"},
      {"third set", ff + "\x26\x73\x44" + ff + std::string(1, '\0'), "πΓ\n"},
      {"default set", "\xa3\xbd\xab\xb6", "£½«¶\n"},
      {"unknown byte",
       "a\x90"
       "b",
       "a<90>b\n"},
      {"control sequences left out", csi("10$@") + "a" + csi("4m") + "b" + csi("24m"), "ab\n"},
      {"header page numbers", csi("1$]") + "P. ## of ###" + csi("0$]") + "##",
       "--- header ---\nP. <page> of #\n--- end of header ---\n##\n"},
      {"footer", csi("1$^") + "f" + csi("0$^"), "--- footer ---\nf\n--- end of footer ---\n"},
  };
  for (const PreviewCase& c : cases) {
    EXPECT_EQ(render_preview(c.dif), c.text) << c.name;
  }
}

TEST(Preview, ShowsStylesAsTerminalAttributesOnlyInColour) {
  // A style is written whole, starting from 0: adding 9 to weight 1 gives 0;1;9, not 9 alone.
  const PreviewCase cases[] = {
      {"weight set and reset", csi("1m") + "b" + csi("22m") + "n", "\x1b[0;1mb\x1b[0mn\n"},
      {"strike-through joins the weight", csi("1m") + csi("9m") + "x" + csi("0m"),
       "\x1b[0;1m\x1b[0;1;9mx\x1b[0m\n"},
      {"set again after a mark", csi("4m") + "u" + csi("1$J") + "v",
       "\x1b[0;4mu\n\x1b[2;36m--- text ---\x1b[0m\x1b[0;4m\nv\x1b[0m\n"},
      {"a cut-off sequence is marked", "a" + csi("1"), "a\x1b[33m<ESC [ 1>\x1b[0m\n"},
  };
  for (const PreviewCase& c : cases) {
    EXPECT_EQ(render_preview(c.dif, true), c.text) << c.name;
  }
  // Without the second argument, styles leave only the text and the final newline.
  EXPECT_EQ(render_preview(csi("1m") + "b" + csi("4m") + "u" + csi("0m")), "bu\n");
}

}  // namespace
}  // namespace jqr::cli
