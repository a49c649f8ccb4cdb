// The readable notation both ways: every byte string survives the way there and back, and
// notation that does not parse says where and what.
#include "notation/notation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "input/fields.h"
#include "notation/token_names.h"
#include "state/token_codes.h"
#include "support/notation.h"
#include "support/sandbox.h"
#include "translate/command_table.h"

namespace jqr::cli {
namespace {

using jqr::test::Bytes;
using jqr::test::esc;
using jqr::test::framed;
using jqr::test::tok;

// Random documents that favour the bytes the notation treats specially, so tokens, fields,
// nesting, stray separators and hexadecimal-looking text all turn up.
std::string random_document(std::mt19937& rng) {
  // The literal holds no NUL, so the std::string takes it whole, all 37 characters; a NUL byte can
  // reach a document only through the any-byte branch below.
  static const std::string kSpecial = "\x1b\x1d\x1e\x1f\t\r\n\"\\{}|# 0123456789abcdefABCDEFx";
  // Each step draws 0 to 9: 0-3 adds one special byte, 4 adds a token opening, 5-9 adds a byte of
  // any value. The length counts steps, not bytes, so a document has between 0 and 600 bytes. The
  // byte range is drawn as int because the distribution is not defined for character types.
  std::uniform_int_distribution<int> length(0, 300), pick(0, 9), any(0, 255);
  std::uniform_int_distribution<size_t> special(0, kSpecial.size() - 1);
  std::string doc;
  const int n = length(rng);
  for (int i = 0; i < n; ++i) {
    const int p = pick(rng);
    if (p < 4) {
      doc += kSpecial[special(rng)];
    } else if (p < 5) {
      // Single draws would put these two bytes side by side at only about one position in 6,000,
      // so the pair is added on purpose; otherwise hardly a document would open a token.
      doc += "\x1b\x1d";
    } else {
      doc += static_cast<char>(any(rng));
    }
  }
  return doc;
}

TEST(NotationRoundTrip, EncodeOfShowGivesBackEveryByteStringInBothViews) {
  // A fixed seed makes the run repeatable with the same standard library, so a failing document
  // turns up again.
  std::mt19937 rng(18);
  for (int i = 0; i < 20000; ++i) {
    const std::string doc = random_document(rng);
    for (const View view : {View::intermediate, View::dif}) {
      const std::string text = render_notation(doc, view);
      const Encoded back = parse_notation(text);
      // ASSERT rather than EXPECT: the first failure ends the test with its notation printed,
      // instead of flooding the log from up to 40,000 round trips.
      ASSERT_TRUE(back.ok) << back.error.message << " at " << back.error.line << ":"
                           << back.error.column << "\n"
                           << text;
      ASSERT_EQ(Bytes{back.bytes}, Bytes{doc}) << text;
    }
  }
}

TEST(NotationRoundTrip, EveryByteValueAloneAndAfterATokenOpening) {
  for (int b = 0; b < 256; ++b) {
    // The count-and-character constructor keeps the NUL of b = 0; built from a C string, that
    // document would be empty.
    const std::string one(1, static_cast<char>(b));
    // The byte stands alone, as the third character of a token name, and right after ESC. Some
    // values change the structure: 0x1E in the name ends the token after two characters, and 0x1D
    // after ESC opens a token that has no name at all. The literal is split after \x1d because a
    // hexadecimal escape swallows the hex digits that follow it, here A and B.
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
  // A '|' stands for the separator that closes a field, so the last field has one too: four
  // fields, four bars.
  EXPECT_EQ(render_notation("Hi" + tok("RSM", {"0", "0", "10", "65"}) + "\x82", View::intermediate),
            "\"Hi\" {RSM 0|0|10|65|}\n0x82\n");
  EXPECT_EQ(render_notation(framed("A" + esc("E") + "\t"), View::dif),
            "ESC \"[1$K\"\n\"A\" ESC \"E\"\nTAB ESC \"[0$K\"\n");
  // With the third argument true, braces and names are bold cyan and the bars plain cyan, while
  // field contents stay uncoloured. The space after the name comes after the colour reset.
  EXPECT_EQ(render_notation(tok("UCS", {"82"}) + tok("BUL"), View::intermediate, true),
            "\x1b[1;36m{UCS\x1b[0m 82\x1b[36m|\x1b[0m\x1b[1;36m}\x1b[0m "
            "\x1b[1;36m{BUL\x1b[0m\x1b[1;36m}\x1b[0m\n");
}

TEST(Notation, NestedTokensStayInsideTheirToken) {
  // The first field, "1", is closed before the inner token, whose own end byte must close only
  // itself: "x" and the second separator still belong to HF2.
  const std::string nested = "\x1b\x1dHF21\x1f" + tok("HNL") + "x\x1f\x1e";
  EXPECT_EQ(render_notation(nested, View::intermediate), "{HF2 1|{HNL} \"x\"|}\n");
}

// One line, whatever line breaks the layout has, and the marked byte alone between its marks.
TEST(Notation, AMarkedLineShowsItsByteAmongTheOthers) {
  // The mark is a zero-based offset into the bytes, not a column of the rendered line.
  struct Case {
    const char* name;
    std::string bytes;
    size_t mark;
    const char* line;
  };
  const std::string long_text(100, 'a');
  // Offsets are counted by hand. In the case after two tokens, HNL takes 6 bytes (two to open,
  // three of name, one to end) and CDS with fields 1 and 2 takes 10, so the ESC is at 16. In the
  // field case it follows two opening bytes, HF2, "1" and a separator, so it is at 7. The long run
  // is still cut into quoted parts of 72 and 28, but joined by a space instead of a line break.
  const Case cases[] = {
      {"inside text", "AB\x1bX", 2, "\"AB\" >>ESC<< \"X\""},
      {"first", "\x1b[1m", 0, ">>ESC<< \"[1m\""},
      {"last", "AB\x1b", 2, "\"AB\" >>ESC<<"},
      {"after tokens that end lines", tok(12744) + tok(19587, {"1", "2"}) + "\x1bq", 16,
       "{HNL} {CDS 1|2|} >>ESC<< \"q\""},
      {"inside a token's field", "\x1b\x1dHF21\x1f\x1b!x\x1f\x1e", 7, "{HF2 1|>>ESC<< \"!x\"|}"},
      {"a byte other than ESC", "A\tB", 1, "\"A\" >>TAB<< \"B\""},
      {"a long text run", long_text + "\x1b", 100,
       "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\" "
       "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaa\" >>ESC<<"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_marked_line(c.bytes, c.mark), c.line);
  }
}

// Line and column count from 1. Only a part of the message is compared, so its other wording may
// change without touching the tests.
struct BadNotation {
  const char* text;
  size_t line, column;
  const char* message_part;
};

// Every mistake is refused where it stands; a token's own mistakes point at its '{'.
TEST(Notation, MalformedNotationIsRefusedWithWhereAndWhat) {
  // A name has exactly three characters, and a name cut short is reported at its '{' with the
  // number found. A character that may not stand in a name is reported at its own place instead:
  // the quote in {A"B} is at column 3. With several tokens left open, the outermost gives the
  // place and the message counts the others.
  const BadNotation cases[] = {
      {"\"open", 1, 1, "not closed"},
      {"ESC\n  WORD", 2, 3, "'WORD' is neither"},
      {"\"\\n\"", 1, 2, "backslash"},
      {"@", 1, 1, "unexpected character '@'"},
      {"\"a\" \xff", 1, 5, "unexpected byte 0xFF; a byte that is not printable is written 0xFF"},
      {"{AB", 1, 1, "'{AB' has 2 characters where the notation ends"},
      {"{HN}", 1, 1, "'{HN' has 2 characters before '}'"},
      {"\"x\" {HN|1|}", 1, 5, "'{HN' has 2 characters before '|'"},
      {"\"x\"\n  {H \"y\"}", 2, 3, "'{H' has 1 character before ' '"},
      {"{\nHNL}", 1, 1, "'{' has 0 characters at the line's end"},
      {"{A\"B}", 1, 3, "'\"' stands in a token name only as \\xHH"},
      {"{A\\xZZ}", 1, 3, "\\xHH"},
      {"{HNL \"the text after it\"", 1, 1, "never closed"},
      {"\"a\"\n{HF2 0|0|1|3|0|1|\n{TAB} \"b\" {HFX}", 2, 1, "never closed"},
      {"{HF2 0|{TAB \"x\"", 1, 1, "never closed with '}' (nor 1 more inside it)"},
      {"{HNL}\n  \"a\" }", 2, 7, "'}' closes no token"},
      {"\"a\" | \"b\"", 1, 5, "fields stand only inside a token"},
      {"\"a\" EOF", 1, 5, "no token is open"},
      {"{HNL EOF\n\"x\"", 2, 1, "nothing but comments may follow EOF"},
  };
  for (const BadNotation& c : cases) {
    SCOPED_TRACE(c.text);
    const Encoded e = parse_notation(c.text);
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.error.line, c.line);
    EXPECT_EQ(e.error.column, c.column);
    EXPECT_NE(e.error.message.find(c.message_part), std::string::npos) << e.error.message;
  }
}

// The forms that stand beside those mistakes, and the bytes they write.
TEST(Notation, TokensWithEscapedNamesNestingAndAnEndInsideThem) {
  // These pin down the escapes and the explicit end. In the second case the name is a backslash, a
  // bar and a space, written \\, \x7C and \x20. EOF leaves HNL open on purpose, so no end byte is
  // written; without that word the same text would be refused as never closed.
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"{A\\x7DB}",
       "\x1b\x1d"
       "A}B\x1e"},
      {"{\\\\\\x7C\\x20}",
       "\x1b\x1d"
       "\\| \x1e"},
      {"{HF2 1|{HNL} \"x\"|}", "\x1b\x1dHF21\x1f\x1b\x1dHNL\x1ex\x1f\x1e"},
      {"{HNL \"cut\" EOF  # the file ends here\n", "\x1b\x1dHNLcut"},
      {"RS US \"a\"",
       "\x1e\x1f"
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Encoded e = parse_notation(c.text);
    // The bytes mean something only after a successful parse, so a failure stops here.
    ASSERT_TRUE(e.ok) << e.error.message;
    EXPECT_EQ(Bytes{e.bytes}, Bytes{c.bytes});
  }
  EXPECT_EQ(render_notation("\x1b\x1d"
                            "A}B\x1e",
                            View::intermediate),
            "{A\\x7DB}\n");
  // Without its end byte the token has no '}' to show, and the EOF line is what lets the notation
  // parse back to the same unfinished bytes.
  EXPECT_EQ(render_notation("\x1b\x1dHNLcut", View::intermediate), "{HNL \"cut\"\nEOF\n");
  EXPECT_EQ(render_notation_line("\x1b\x1dHNLcut", View::intermediate), "{HNL \"cut\"")
      << "a piece of a file ends where its bytes do";
}

// A name the filter does not know is told once, at its first place, with the name it was
// most likely meant to be.
TEST(Notation, UnknownTokenNamesAreToldOnceWithTheNearestKnownName) {
  const Encoded e = parse_notation("{HNX} \"a\" {hnl}\n{ZZA 1|} {HNX} {NHL} {HNL} {A\\x7DB}");
  ASSERT_TRUE(e.ok) << e.error.message;
  const struct {
    const char* name;
    size_t line, column;
    const char* nearest;
  } expected[] = {
      {"HNX", 1, 1, "HNL"},  {"hnl", 1, 11, "HNL"},   {"ZZA", 2, 1, nullptr},
      {"NHL", 2, 16, "HNL"}, {"A}B", 2, 28, nullptr},
  };
  // The loop indexes the parsed list by the expected one, so the sizes must agree before it
  // starts.
  ASSERT_EQ(e.unknown_tokens.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].name);
    const UnknownToken& u = e.unknown_tokens[i];
    EXPECT_EQ(u.name, expected[i].name);
    EXPECT_EQ(u.line, expected[i].line);
    EXPECT_EQ(u.column, expected[i].column);
    const TokenName* near = nearest_token_name(u.name);
    // A null expectation means that no known name is close enough to suggest, as for ZZA.
    if (expected[i].nearest == nullptr) {
      EXPECT_EQ(near, nullptr);
    } else {
      ASSERT_NE(near, nullptr);
      EXPECT_EQ(near->name, expected[i].nearest);
    }
  }
  // The name holds the decoded characters, A}B, while this field keeps the escaped spelling that
  // can be typed back into notation.
  EXPECT_EQ(e.unknown_tokens[4].shown, "A\\x7DB");
}

// Rendered or parsed with the input cut into pieces: the first `first` bytes, then `size` at a
// time.
std::string rendered_in_pieces(const std::string& doc, View view, size_t first, size_t size) {
  // The text is complete only after finish(), since the renderer may hold back bytes until it
  // knows what follows them. The size must not be 0, or the loop would never advance; a first
  // piece as long as the document leaves the loop nothing to do.
  std::string text;
  ByteSink sink(text);
  NotationRenderer renderer(sink, view, false);
  renderer.feed(std::string_view(doc).substr(0, std::min(first, doc.size())));
  for (size_t at = first; at < doc.size(); at += size) {
    renderer.feed(std::string_view(doc).substr(at, size));
  }
  renderer.finish();
  return text;
}

// Pieces are still fed after a mistake, so the parser has to keep the error it met first. Mistakes
// that only the end of the input reveals, such as an unclosed quote, can come only from finish().
// The list of unknown tokens is not filled in here.
Encoded parsed_in_pieces(const std::string& text, size_t size) {
  Encoded result;
  ByteSink sink(result.bytes);
  NotationParser parser(sink);
  for (size_t at = 0; at < text.size(); at += size)
    parser.feed(std::string_view(text).substr(at, size));
  parser.finish();
  result.ok = parser.ok();
  if (!result.ok) result.error = parser.error();
  return result;
}

TEST(NotationInPieces, TheSameNotationAndBytesWhereverThePiecesEnd) {
  std::mt19937 rng(24);
  for (int i = 0; i < 300; ++i) {
    // Random bytes would hardly ever form a control sequence with parameters, so one of 7 bytes is
    // put in the middle, where the small pieces cut through it. It also means the document is
    // never empty.
    const std::string doc = random_document(rng) + "\x1b[1;2$K" + random_document(rng);
    for (const View view : {View::intermediate, View::dif}) {
      const std::string whole = render_notation(doc, view);
      // Both ends are included, so the first piece may be empty or the whole document. The random
      // start shifts where the later pieces of 2 and 7 bytes are cut.
      const size_t first = std::uniform_int_distribution<size_t>(0, doc.size())(rng);
      for (const size_t size : {size_t{1}, size_t{2}, size_t{7}}) {
        ASSERT_EQ(rendered_in_pieces(doc, view, first, size), whole) << first << "+" << size;
        const Encoded back = parsed_in_pieces(whole, size);
        ASSERT_TRUE(back.ok) << back.error.message;
        ASSERT_EQ(Bytes{back.bytes}, Bytes{doc});
      }
    }
  }
}

TEST(NotationInPieces, AnErrorSaysTheSamePlaceWhereverThePiecesEnd) {
  // The place must be where the faulty item starts, even if that was several pieces ago:
  // ABCDEFGHIJ is reported at column 1 and quoted whole, though fed one byte at a time.
  const BadNotation cases[] = {
      {"\"ok\" {HNL}\n\"open", 2, 1, "not closed"},
      {"# note\n  {A\\x4}", 2, 5, "\\xHH"},
      {"12\nABCDEFGHIJ", 2, 1, "'ABCDEFGHIJ' is neither"},
      {"{AB", 1, 1, "has 2 characters"},
      {"\"a\"\n  {HF2 0|\n{TAB} \"b\"", 2, 3, "never closed"},
  };
  for (const BadNotation& c : cases) {
    // A size of 1000 is longer than any of these texts and gives the uncut case to compare with.
    for (const size_t size : {size_t{1}, size_t{3}, size_t{1000}}) {
      const Encoded e = parsed_in_pieces(c.text, size);
      EXPECT_FALSE(e.ok) << c.text;
      EXPECT_EQ(e.error.line, c.line) << c.text;
      EXPECT_EQ(e.error.column, c.column) << c.text;
      EXPECT_NE(e.error.message.find(c.message_part), std::string::npos) << e.error.message;
    }
  }
}

TEST(NotationInPieces, LongTextIsWrittenALineAtATime) {
  const std::string text(200, 'a');
  // 200 characters make lines of 72, 72 and 56.
  EXPECT_EQ(render_notation(text, View::dif), "\"" + text.substr(0, 72) + "\"\n\"" +
                                                  text.substr(72, 72) + "\"\n\"" +
                                                  text.substr(144) + "\"\n");
  const std::string hex(100, 'A');
  EXPECT_EQ(render_notation(std::string("\x1b\x1d") + "ABC" + hex + "\x1e", View::intermediate),
            "{ABC \"" + hex.substr(0, 72) + "\"\n  \"" + hex.substr(72) + "\"}\n")
      << "a run of digits too long for a line is quoted like any text";
  // Exactly 72 digits still fit and stay unquoted; the limit is inclusive.
  EXPECT_EQ(render_notation(std::string("\x1b\x1d") + "ABC" + hex.substr(0, 72) + "\x1e",
                            View::intermediate),
            "{ABC " + hex.substr(0, 72) + "}\n");
  const Encoded digits = parse_notation(std::string(100000, '7'));
  EXPECT_TRUE(digits.ok);
  EXPECT_EQ(digits.bytes, std::string(100000, '7')) << "a word of digits of any length";
}

// The name must have at least three characters, as indexing a string_view is not checked;
// characters after the third are ignored.
uint16_t code_of(std::string_view name) {
  const uint8_t characters[3] = {static_cast<uint8_t>(name[0]), static_cast<uint8_t>(name[1]),
                                 static_cast<uint8_t>(name[2])};
  return jqr::token_code_of(characters);
}

// A set hides two names with the same code, which is why the test below counts duplicates
// separately.
std::set<uint16_t> codes_of(TokenKind kind) {
  std::set<uint16_t> codes;
  for (const TokenName& t : kTokenNames) {
    if (t.kind == kind) codes.insert(code_of(t.name));
  }
  return codes;
}

// The names the notation lists are the filter's: one for every command row, one for every
// token a column block reads itself, and one for every token it drops without a word.
TEST(TokenNames, ANameForEveryTokenTheFilterTranslates) {
  std::set<uint16_t> rows;
  for (const jqr::CommandRow& row : jqr::kCommandTable) rows.insert(row.code);
  // Comparing whole sets catches both a command row without a name and a name without a row.
  EXPECT_EQ(codes_of(TokenKind::translated), rows);
  namespace token = jqr::token;
  const std::set<uint16_t> column_structure = {
      token::kColumnBreakA, token::kColumnBreakB, token::kColumnBreakOnce, token::kHyphenBreakA,
      token::kHyphenBreakB, token::kBlockEnd,     token::kBlockEndReread};
  EXPECT_EQ(codes_of(TokenKind::in_columns), column_structure);
  for (const TokenName& t : kTokenNames) {
    // The count includes the name itself, so 1 means unique.
    EXPECT_EQ(std::count_if(std::begin(kTokenNames), std::end(kTokenNames),
                            [&](const TokenName& o) { return code_of(o.name) == code_of(t.name); }),
              1)
        << t.name << " shares its code with another name";
    // The description is empty exactly for the dropped names, with DID the one exception: dropped,
    // yet described.
    EXPECT_EQ(t.does.empty(), t.kind == TokenKind::dropped && t.name != "DID") << t.name;
  }
}

// Every name of letters and digits the filter does not translate, each in a document converted
// with inline marks: those that leave no mark are the ones the filter drops.
class TokenNamesConverted : public jqr::test::ConversionTest {};

TEST_F(TokenNamesConverted, TheDroppedNamesAreThoseTheFilterDropsWithoutAMark) {
  std::set<uint16_t> not_translated;
  std::string doc;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (const char a : letters) {
    for (const char b : letters) {
      // Two letters and then a letter or digit make 26 x 26 x 36 = 24,336 names, less those with a
      // command row, converted as one document in a single run.
      for (const char c : letters + "0123456789") {
        const std::string name{a, b, c};
        if (jqr::find_command(code_of(name)) != nullptr) continue;
        doc += tok(name);
        not_translated.insert(code_of(name));
      }
    }
  }
  jqr::test::RunOptions options;
  options.extra_options = "/PC";
  const jqr::test::RunResult r = jqr::test::convert(*state, box, doc, options);
  ASSERT_EQ(r.code, 0);
  // Starts from every untranslated name and strikes out those that left a mark, a '<' followed by
  // the name. What remains was dropped silently. A dropped name in the list that does not fit the
  // pattern of the loops above would make the comparison fail.
  std::set<uint16_t> dropped = not_translated;
  for (size_t at = r.output.find('<'); at != std::string::npos; at = r.output.find('<', at + 1)) {
    dropped.erase(code_of(std::string_view(r.output).substr(at + 1, 3)));
  }
  EXPECT_EQ(codes_of(TokenKind::dropped), dropped);
}

TEST(Notation, DetectsTheView) {
  EXPECT_EQ(detect_view(framed("x")), View::dif);
  EXPECT_EQ(detect_view("x" + tok("HNL")), View::intermediate);
  // Empty input shows neither view and falls back to intermediate.
  EXPECT_EQ(detect_view(""), View::intermediate);
}

}  // namespace
}  // namespace jqr::cli
