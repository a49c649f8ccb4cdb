// The program's own routines: the notation and its way back, the preview, the messages and
// the output names.
#include <gtest/gtest.h>

#include <random>

#include "files.h"
#include "messages.h"
#include "notation.h"
#include "preview.h"
#include "support/notation.h"

namespace jqr::cli {
namespace {

using jqr::test::Bytes;
using jqr::test::csi;
using jqr::test::esc;
using jqr::test::framed;
using jqr::test::tok;

// Random documents that favour the bytes the notation treats specially, so tokens, fields,
// nesting, stray separators and hexadecimal-looking text all turn up.
std::string random_document(std::mt19937& rng) {
  // Holds the escape and separator bytes, quotes, braces and bars, plus hexadecimal digits with
  // 'x', so that plain text such as 0x1b also occurs and must not be taken for a byte written in
  // notation.
  static const std::string kSpecial = "\x1b\x1d\x1e\x1f\t\r\n\"\\{}|# 0123456789abcdefABCDEFx";
  // Of the ten values of pick, 0 to 3 draw a special character, 4 adds a token opening and 5 to 9
  // draw any byte at all. A length of 0 is possible, so the empty document is tried too.
  std::uniform_int_distribution<int> length(0, 300), pick(0, 9), any(0, 255);
  std::uniform_int_distribution<size_t> special(0, kSpecial.size() - 1);
  std::string doc;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    const int p = pick(rng);
    if (p < 4) {
      doc += kSpecial[special(rng)];
    } else if (p < 5) {
      doc += "\x1b\x1d";
    } else {
      // The draw is made as an int because uniform_int_distribution is not defined for character
      // types; the cast then brings 0 to 255 into a char.
      doc += static_cast<char>(any(rng));
    }
  }
  return doc;
}

TEST(NotationRoundTrip, EncodeOfShowGivesBackEveryByteStringInBothViews) {
  // The fixed seed makes a failure repeatable: the same 20000 documents come in the same order
  // with the same library. Another draw added in random_document changes all that follow.
  std::mt19937 rng(18);
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = random_document(rng);
    for (const View view : {View::intermediate, View::dif}) {
      const std::string text = render_notation(doc, view);
      const Encoded back = parse_notation(text);
      ASSERT_TRUE(back.ok) << back.error.message << " at " << back.error.line << ":"
                           << back.error.column << "\n"
                           << text;
      // The comparison is with the document's bytes and not with a second rendering, so a byte
      // lost in the same way by both directions would still be noticed.
      ASSERT_EQ(Bytes{back.bytes}, Bytes{doc}) << text;
    }
  }
}

TEST(NotationRoundTrip, EveryByteValueAloneAndAfterATokenOpening) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    // The literal is split after \x1d because a hexadecimal escape takes all the hexadecimal
    // digits that follow, and "AB" would become part of it. With b at 0x1d the last document is a
    // bare token opening with nothing behind it.
    for (const std::string& doc : {one,
                                   "\x1b\x1d"
                                   "AB" +
                                       one + "\x1f\x1e",
                                   "\x1b" + one}) {
      for (const View view : {View::intermediate, View::dif}) {
        const Encoded back = parse_notation(render_notation(doc, view));
        ASSERT_TRUE(back.ok) << b;
        ASSERT_EQ(Bytes{back.bytes}, Bytes{doc}) << b;
      }
    }
  }
}

TEST(Notation, ShowsTokensControlSequencesAndOtherBytesReadably) {
  // Each field is closed by its own bar, so four fields give four bars, the last one directly
  // before the brace.
  EXPECT_EQ(render_notation("Hi" + tok("RSM", {"0", "0", "10", "65"}) + "\x82", View::intermediate),
            "\"Hi\" {RSM 0|0|10|65|}\n0x82\n");
  EXPECT_EQ(render_notation(framed("A" + esc("E") + "\t"), View::dif),
            "ESC \"[1$K\"\n\"A\" ESC \"E\"\nTAB ESC \"[0$K\"\n");
  // The third argument turns colour on: braces and name are bold cyan, a field stays plain and its
  // bar is cyan. A token without fields still has its closing brace coloured separately.
  EXPECT_EQ(render_notation(tok("UCS", {"82"}) + tok("BUL"), View::intermediate, true),
            "\x1b[1;36m{UCS\x1b[0m 82\x1b[36m|\x1b[0m\x1b[1;36m}\x1b[0m "
            "\x1b[1;36m{BUL\x1b[0m\x1b[1;36m}\x1b[0m\n");
}

TEST(Notation, NestedTokensStayInsideTheirToken) {
  // The second field holds a whole token and then text. The inner token's closing byte must not
  // end the outer one, and text next to a token is quoted while the plain field 1 is not.
  const std::string nested = "\x1b\x1dHF21\x1f" + tok("HNL") + "x\x1f\x1e";
  EXPECT_EQ(render_notation(nested, View::intermediate), "{HF2 1|{HNL} \"x\"|}\n");
}

// Line and column count from 1, and message_part need only occur somewhere in the message.
struct BadNotation {
  const char* text;
  size_t line, column;
  const char* message_part;
};

TEST(Notation, ErrorsSayWhereAndWhat) {
  // The position is where the trouble starts: WORD stands after a line break and two spaces, hence
  // 2:3, while "{AB" is reported at column 4, just past its end, where the third character is
  // missing.
  const BadNotation cases[] = {
      {"\"open", 1, 1, "not closed"},      {"ESC\n  WORD", 2, 3, "'WORD' is neither"},
      {"{AB", 1, 4, "three characters"},   {"\"\\n\"", 1, 2, "backslash"},
      {"@", 1, 1, "unexpected character"}, {"{A\\xZZ}", 1, 3, "\\xHH"},
  };
  for (const BadNotation& c : cases) {
    const Encoded e = parse_notation(c.text);
    EXPECT_FALSE(e.ok) << c.text;
    EXPECT_EQ(e.error.line, c.line) << c.text;
    EXPECT_EQ(e.error.column, c.column) << c.text;
    EXPECT_NE(e.error.message.find(c.message_part), std::string::npos) << e.error.message;
  }
}

TEST(Notation, DetectsTheView) {
  EXPECT_EQ(detect_view(framed("x")), View::dif);
  EXPECT_EQ(detect_view("x" + tok("HNL")), View::intermediate);
  // With neither a frame nor a token to go by, the answer falls back to the intermediate view.
  EXPECT_EQ(detect_view(""), View::intermediate);
}

struct PreviewCase {
  const char* name;
  std::string dif;
  std::string text;
};

TEST(Preview, RendersTheDocumentAsText) {
  // Kept as a string of its own so that it can start a concatenation with +.
  const std::string ff = "\xff";
  // In the second and third sets 0xff and a set byte switch the character set, and 0xff with a
  // zero byte switches back: 0xe5 gives ü after 0xf1. That zero is built as a one-character string
  // because a literal would end at it. Inside a header "##" stands for the page number and "###"
  // for one '#'; after the header "##" is plain text again.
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
  // A style change restates all the styles in force after a 0, so strike-through on top of bold is
  // 0;1;9. A mark has attributes of its own, so the style is reset before it and set again after
  // it, and a style still on at the end is reset.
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
  EXPECT_EQ(render_preview(csi("1m") + "b" + csi("4m") + "u" + csi("0m")), "bu\n");
}

TEST(Messages, EveryFailureNamesItsFile) {
  ResultContext c;
  c.input = "in.int";
  c.output = "out.dif";
  c.list = "t.lst";
  // The texts are searched for, not compared whole, so a message may say more. Code 9 has no
  // meaning of its own and must show its number.
  const std::pair<int16_t, const char*> cases[] = {
      {1, "cannot create Navy DIF file 'out.dif'"},
      {2, "cannot read intermediate file 'in.int'"},
      {3, "cannot open intermediate file 'in.int'"},
      {4, "cannot write Navy DIF file 'out.dif'"},
      {5, "'in.int' is not a valid intermediate file"},
      {6, "cannot open exception list 't.lst'"},
      {7, "cannot write exception list 't.lst'"},
      {8, "ran out of working memory converting 'in.int'"},
      {12, "converted 'in.int' to 'out.dif' with warnings"},
      {13, "conversion of 'in.int' aborted by a failed write"},
      {14, "busy"},
      {9, "unknown result code 9"},
  };
  EXPECT_EQ(describe_result(0, c), "");
  for (const auto& [code, text] : cases) {
    const std::string message = describe_result(code, c);
    EXPECT_NE(message.find(text), std::string::npos) << code << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << "one line";
  }
  // The context is carried from check to check: the flag changes the wording for 13 and stays set
  // below, where codes 3 and 2 do not mention it.
  c.cancelled = true;
  EXPECT_EQ(describe_result(13, c),
            "conversion of 'in.int' cancelled; nothing was left at 'out.dif'");
  c.error = ENOENT;
  EXPECT_EQ(describe_result(3, c),
            "cannot open intermediate file 'in.int': No such file or directory");
  // A dash is described in words and without quotes, since it is no file name.
  c.input = "-";
  c.output = "-";
  EXPECT_EQ(describe_result(2, c),
            "cannot read intermediate file standard input: No such file or directory");
}

TEST(Files, OutputNames) {
  // An extension is looked for in the last path component alone, so the dot in dir.v2 does not
  // count, and a leading dot begins a name: .hidden gains .dif instead of being replaced by it.
  const std::pair<const char*, const char*> cases[] = {
      {"doc.int", "doc.dif"},
      {"dir.v2/doc", "dir.v2/doc.dif"},
      {"a/b.c.int", "a/b.c.dif"},
      {".hidden", ".hidden.dif"},
      {"/x/.profile.int", "/x/.profile.dif"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(with_extension(input, ".dif"), output);
}

}  // namespace
}  // namespace jqr::cli
