// The print preview's layers on small documents: the events read from Navy DIF bytes, the
// pages laid out from them, and the web page written from the pages.
#include "view/page_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/notation.h"
#include "view/charsets.h"
#include "view/dif_reader.h"
#include "view/html_page.h"
#include "view/pages.h"

namespace jqr::cli {
namespace {

using jqr::test::csi;
using jqr::test::esc;
using jqr::test::framed;

using Kind = DifEvent::Kind;

// Ends a line. It is two bytes long, which counts wherever a test works out a byte offset.
const std::string kNel = esc("E");
// A shift between character sets: the byte after it picks the set for what follows. The cases
// below use 0xF1 for the second set, 0x26 for the third and 0x00 for the default. Before a byte
// that picks no set, such as 'A', the 0xFF alone is the fault and the 'A' is read as text.
const std::string kFF = "\xff";

// The letters come in the fixed order of the table, not in the order the styles were set, so equal
// style bits give equal strings. Underline and strike-through give "us"; 0 gives an empty string,
// which is why a full reset reads "style()".
std::string style_letters(int style) {
  std::string s;
  for (const auto& [bit, letter] :
       {std::pair{kBold, 'b'}, std::pair{kUnderline, 'u'}, std::pair{kStrike, 's'},
        std::pair{kRaised, '^'}, std::pair{kLowered, '_'}}) {
    if (style & bit) s += letter;
  }
  return s;
}

// An empty list gives an empty string, so the event of an empty stop list is sketched as "stops "
// with its trailing space.
std::string joined(const std::vector<int>& numbers) {
  std::string s;
  for (const int n : numbers) s += (s.empty() ? "" : ",") + std::to_string(n);
  return s;
}

// The events in a line of words: text runs in quotes, the rest by name.
std::string sketch(const std::vector<DifEvent>& events) {
  // Indexed by the value of a frame event, so the order here has to follow the values the reader
  // gives: 0 for the document start, 1 for its end, 2 for a text start, 3 for its end.
  static const char* const kFrames[] = {"[document start]", "[document end]", "[text start]",
                                        "[end of text]"};
  // Indexed by the value of a region event: 0 is a header, 1 a footer. Opening and closing events
  // share the table.
  static const char* const kRegions[] = {"header", "footer"};
  std::string s;
  // True while a quoted run is open. Neighbouring characters share one pair of quotes, so "A", a
  // line end and "B" read as "A" NL "B", and the expected strings need no entry for each
  // character.
  bool in_text = false;
  for (const DifEvent& e : events) {
    if (e.kind == Kind::character) {
      if (!in_text) s += s.empty() ? "\"" : " \"";
      append_utf8(e.character, s);
      in_text = true;
      continue;
    }
    // Another kind of event ends the run: its quote is closed before the space and the event's
    // name are added.
    if (in_text) s += '"';
    in_text = false;
    if (!s.empty()) s += ' ';
    switch (e.kind) {
      case Kind::tab:
        s += "TAB";
        break;
      case Kind::decimal_tab:
        s += "DTAB";
        break;
      case Kind::line_end:
        s += "NL";
        break;
      case Kind::page_number:
        s += "PAGE";
        break;
      case Kind::style:
        // The value holds the whole style after the change, not the change alone: underline and
        // then strike-through give style(u) style(us).
        s += "style(" + style_letters(e.value) + ")";
        break;
      case Kind::frame:
        s += kFrames[e.value];
        break;
      case Kind::region_open:
        s += std::string("<") + kRegions[e.value];
        break;
      case Kind::region_close:
        s += std::string(kRegions[e.value]) + ">";
        break;
      case Kind::page_length:
        s += "length " + std::to_string(e.value);
        break;
      case Kind::left_margin:
        s += "left " + std::to_string(e.value);
        break;
      case Kind::right_margin:
        s += "right " + std::to_string(e.value);
        break;
      case Kind::normal_stops:
        s += "stops " + joined(e.columns);
        break;
      case Kind::decimal_stops:
        s += "decimal " + joined(e.columns);
        break;
      case Kind::unshown:
        // The raw bytes go through readable() so that an ESC or a byte above 0x7F can be written
        // in the expected strings, as in ESC "[6 F".
        s += "unshown(" + test::readable(e.bytes) + ": " + std::string(e.meaning) + ")";
        break;
      case Kind::fault:
        s += "fault(" + test::readable(e.bytes) + ": " + std::string(e.meaning) + ")";
        break;
      // Characters are dealt with before the switch and never come this far.
      case Kind::character:
        break;
    }
  }
  // A document may end in the middle of a text run; its closing quote is still owed.
  if (in_text) s += '"';
  return s;
}

// The events of a document handed to the reader in pieces: the first `first` bytes, then
// pieces of `size` bytes.
std::vector<DifEvent> read_in_pieces(const std::string& dif, size_t first, size_t size = 1) {
  // With ten bytes, a first piece of 4 and a size of 3, the reader gets pieces of 4, 3 and 3
  // bytes. A first piece of 0 is an empty feed, and a first piece longer than the document takes
  // all of it and leaves the loop nothing to do. A shorter last piece is cut to fit by substr.
  std::vector<DifEvent> events;
  DifReader reader([&](const DifEvent& e) { events.push_back(e); });
  reader.feed(std::string_view(dif).substr(0, std::min(first, dif.size())));
  for (size_t at = first; at < dif.size(); at += size) {
    reader.feed(std::string_view(dif).substr(at, size));
  }
  // Only the end of the input tells that a begun sequence will get no more bytes, so the fault for
  // one cut off needs this call.
  reader.finish();
  return events;
}

// One document and the events expected of it, in the notation of sketch().
struct ReadCase {
  const char* name;
  std::string dif;
  std::string events;
};

// In a header or footer two '#' stand for the page number and three for a plain '#', so "#####"
// reads as "#" and then PAGE; in the text "##" stays as it is. A sequence with a value the page
// cannot use, such as a page length of 0, comes out as unshown instead of changing the layout.
TEST(DifReader, TurnsBytesIntoTheEventsOfThePage) {
  const ReadCase cases[] = {
      {"text and line ends", "A" + kNel + "B", "\"A\" NL \"B\""},
      {"weight set and reset", csi("1m") + "x" + csi("22m") + "y", "style(b) \"x\" style() \"y\""},
      {"underline and strike-through together, all reset by 0",
       csi("4m") + csi("9m") + "x" + csi("0m"), "style(u) style(us) \"x\" style()"},
      {"a reset of what is not set changes nothing", csi("24m") + "x", "\"x\""},
      {"partial line up, then down again", esc("L") + "2" + esc("K") + "x",
       "style(^) \"2\" style() \"x\""},
      {"layout values", csi("66$L") + csi("10$@") + csi("65$A"), "length 66 left 10 right 65"},
      {"tab stops of both kinds", csi("10;30 N") + csi("45$G"), "stops 10,30 decimal 45"},
      {"an empty stop list", csi(" N"), "stops "},
      {"tab moves of both kinds", "\t" + csi("$`"), "TAB DTAB"},
      {"frame and text starts", csi("1$K") + csi("1$J") + csi("0$J") + csi("0$K"),
       "[document start] [text start] [end of text] [document end]"},
      {"page number and '#' in a header, not outside", csi("1$]") + "P ## ###" + csi("0$]") + "##",
       "<header \"P \" PAGE \" #\" header> \"##\""},
      {"a '#' before the page number", csi("1$^") + "#####" + csi("0$^"),
       "<footer \"#\" PAGE footer>"},
      {"second set", "Z" + kFF + "\xf1\xe5" + kFF + std::string(1, '\0') + "rich", "\"Zürich\""},
      {"third set", kFF + "\x26\x73\x44\x5d", "\"πΓΩ\""},
      {"default set above 0x7F", "\xa3\xbd\xab\xb6\xa7", "\"£½«¶§\""},
      {"a byte no set holds",
       "a\x90"
       "b",
       "\"a\" fault(0x90: a byte that stands for no character in the default set) \"b\""},
      {"a byte the second set does not hold", kFF + "\xf1 ",
       "fault(\" \": a byte that stands for no character in the second set)"},
      {"a shift to no set", kFF + "A",
       "fault(0xFF: a byte that stands for no character in the default set) \"A\""},
      {"a sequence cut off by the end", "a" + csi("1"),
       "\"a\" fault(ESC \"[1\": a sequence cut off)"},
      {"an ESC at the end", "a" + esc(""), "\"a\" fault(ESC: a sequence cut off)"},
      {"a sequence broken by a control byte", csi("1") + "\nb",
       "fault(ESC \"[1\": a sequence without its final byte) fault(LF: a byte that stands for no "
       "character in the default set) \"b\""},
      {"sequences the page does not show",
       csi("6 F") + csi("5z") + esc("Q") + csi("1$P") + csi("2$F"),
       "unshown(ESC \"[6 F\": justification) unshown(ESC \"[5z\": a control sequence this "
       "preview does not know) unshown(ESC \"Q\": an escape sequence this preview does not know) "
       "unshown(ESC \"[1$P\": header setting) unshown(ESC \"[2$F\": tab advance)"},
      {"values the page cannot use", csi("0$L") + csi("1;2$@") + csi("?5h") + csi("2$K"),
       "unshown(ESC \"[0$L\": a control sequence this preview does not know) unshown(ESC "
       "\"[1;2$@\": a control sequence this preview does not know) unshown(ESC \"[?5h\": a "
       "control sequence this preview does not know) unshown(ESC \"[2$K\": a control sequence "
       "this preview does not know)"},
      {"a rendition not shown is listed, the rest applied", csi("1;5m"),
       "style(b) unshown(ESC \"[1;5m\": a control sequence this preview does not know)"},
  };
  // Each document is read twice, whole and a byte at a time. In the second reading every sequence
  // and every set shift is split at each of its bytes, so the reader has to carry its state from
  // one feed to the next.
  for (const ReadCase& c : cases) {
    EXPECT_EQ(sketch(read_dif(c.dif)), c.events) << c.name;
    EXPECT_EQ(sketch(read_in_pieces(c.dif, 1)), c.events) << c.name << ", a byte at a time";
  }
}

TEST(DifReader, GivesTheSameEventsWhereverThePiecesEnd) {
  // One document with layout values, a header, styles, set shifts, tabs, an unreadable byte and a
  // sequence not shown. Its last sequence, ESC "[1", lacks its final byte and runs straight into
  // the end sequence that framed() adds.
  const std::string dif =
      framed(csi("66$L") + csi("10;30 N") + csi("1$]") + "p. ##### " + csi("0$]") + csi("1m") +
             "Z" + kFF + "\xf1\xe5" + kFF + std::string(1, '\0') + "\t" + csi("$`") + "1.5" +
             esc("E") + esc("L") + "2" + esc("K") + "\x90" + csi("6 F") + "a" + csi("1"));
  const std::string whole = sketch(read_dif(dif));
  // Both ends count: at 0 the first piece is empty, and at the full size it holds the whole
  // document. The pieces of three bytes after the cut move along with it, so the later boundaries
  // shift too.
  for (size_t first = 0; first <= dif.size(); ++first) {
    EXPECT_EQ(sketch(read_in_pieces(dif, first, 3)), whole) << "cut at " << first;
  }
}

TEST(DifReader, ASequenceTooLongToHoldIsAFaultAndWhatFollowsIsText) {
  // The sequence is ESC, "[", kLongestSequence + 10 digits and "m", that is kLongestSequence + 13
  // bytes. The fault takes the first kLongestSequence of them, ESC and "[" included, which leaves
  // 12 digits and the "m" to be read as 13 characters.
  const std::string parameters(kLongestSequence + 10, '1');
  const std::vector<DifEvent> events = read_in_pieces("\x1b[" + parameters + "m", 1000);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, Kind::fault);
  EXPECT_EQ(events[0].meaning, "a sequence too long to read");
  EXPECT_EQ(events[0].bytes.size(), kLongestSequence);
  EXPECT_EQ(events.back().kind, Kind::character);
  EXPECT_EQ(events.back().character, U'm');
  EXPECT_EQ(events.size(), 1 + 13u) << "the 12 parameters left over and the final byte as text";
}

// The pages in text: each line at its columns, style changes in braces, a line per part.
std::string sketch(const PageModel& model) {
  std::string s;
  for (const Page& page : model.pages) {
    s += "page " + std::to_string(page.number) + "\n";
    // The parts come in the order they stand on the page, whatever their order in the document: a
    // footer given before the text is still sketched last.
    for (const auto& [name, lines] :
         {std::pair{"header", &page.header}, std::pair{"body", &page.body},
          std::pair{"footer", &page.footer}}) {
      for (const PageLine& line : *lines) {
        s += std::string(name) + ":";
        // The next column to be written, counted from 1. Both this and the style start afresh on
        // each line, so a style that carries over a line end is shown again: {u}a and then {u}b.
        int column = 1;
        uint8_t style = 0;
        for (const Cell& cell : line.cells) {
          if (cell.style != style) s += "{" + style_letters(cell.style) + "}";
          style = cell.style;
          // Fills the gap a margin or a tab left. With "a" in column 1 and "b" in column 5, the
          // next column is 2 and 5 - 2 gives three spaces. The cells have to stand in rising
          // columns: a negative difference would turn into a huge count in the cast.
          s += std::string(static_cast<size_t>(cell.column - column), ' ');
          append_utf8(cell.character, s);
          column = cell.column + 1;
        }
        s += "\n";
      }
    }
  }
  return s;
}

PageModel pages_of(const std::string& dif) {
  return lay_out_pages(dif);
}

// The expected pages are in the notation of sketch(): "page N", then a line for each header, body
// and footer line in turn.
struct LayoutCase {
  const char* name;
  std::string dif;
  std::string pages;
};

// The opening and closing sequences take five bytes each, so in a framed document that begins with
// a header, the header's own text starts at byte 10.
std::string header(const std::string& text) {
  return csi("1$]") + text + csi("0$]");
}
std::string footer(const std::string& text) {
  return csi("1$^") + text + csi("0$^");
}

TEST(PageModel, SetsLinesAtTheirColumns) {
  // Right margin 10: "aaa bbb" fills 7 columns and " ccc" would reach 11, so the line breaks at
  // that space and drops it. Decimal stop 10: "12.5" puts its point in column 10 and so starts in
  // column 8, while "42" has no point and ends in column 9. Stop 3 after "ab": the column is 3
  // already, so the first tab takes that stop without moving and the second, with no stop left,
  // moves to column 4.
  const LayoutCase cases[] = {
      {"lines start at the left margin", csi("10$@") + "A" + kNel + "B",
       "page 1\nbody:         A\nbody:         B\n"},
      {"a new margin moves only a line not yet begun", "a" + csi("5$@") + "b" + kNel + "c",
       "page 1\nbody:ab\nbody:    c\n"},
      {"a long line wraps at a space before the right margin",
       csi("1$@") + csi("10$A") + "aaa bbb ccc ddd", "page 1\nbody:aaa bbb\nbody:ccc ddd\n"},
      {"a space at the margin breaks the line and is dropped", csi("3$A") + "abc def",
       "page 1\nbody:abc\nbody:def\n"},
      {"a word longer than the line is cut at the margin", csi("5$A") + "abcdefgh",
       "page 1\nbody:abcde\nbody:fgh\n"},
      {"a wrapped line keeps its indentation's margin", csi("3$@") + csi("8$A") + "ab cd ef",
       "page 1\nbody:  ab cd\nbody:  ef\n"},
      {"a tab goes to the next stop", csi("5;10 N") + "a\tb\tc", "page 1\nbody:a   b    c\n"},
      {"a tab at a stop takes that stop once", csi("5$@") + csi("5;10 N") + "\tx" + kNel + "\t\ty",
       "page 1\nbody:    x\nbody:         y\n"},
      {"a tab with no stop left moves one column", csi("3 N") + "ab\t\tc", "page 1\nbody:ab c\n"},
      {"a normal tab passes decimal stops", csi("5 N") + csi("3$G") + "\tx",
       "page 1\nbody:    x\n"},
      {"decimal figures put their point on the stop",
       csi(" N") + csi("10$G") + csi("$`") + "12.5" + kNel + csi("$`") + "3.25",
       "page 1\nbody:       12.5\nbody:        3.25\n"},
      {"decimal figures without a point end before the stop", csi("10$G") + csi("$`") + "42",
       "page 1\nbody:       42\n"},
      {"decimal figures never run back over the text before them",
       csi("4$G") + "abc" + csi("$`") + "1234", "page 1\nbody:abc1234\n"},
      {"styles set and reset", csi("1m") + "AB" + csi("22m") + "c" + csi("4m") + csi("9m") + "d",
       "page 1\nbody:{b}AB{}c{us}d\n"},
      {"a style carries over line ends", csi("4m") + "a" + kNel + "b",
       "page 1\nbody:{u}a\nbody:{u}b\n"},
      {"a text start begins a new line",
       "a" + csi("1$J") + "b" + kNel + csi("0$J") + csi("1$J") + "c",
       "page 1\nbody:a\nbody:b\nbody:c\n"},
      {"the third set in its place", "x" + kFF + "\x26\x73" + kFF + std::string(1, '\0') + "r",
       "page 1\nbody:xπr\n"},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(sketch(pages_of(c.dif)), c.pages) << c.name;
  }
}

TEST(PageModel, GathersLinesIntoPagesWithHeadersAndFooters) {
  // Length 4 with a header line and a footer line leaves two body lines, so three lines of text
  // make two pages. A page takes at least one body line even when its header and footer fill the
  // length: a length of 1 with a footer still shows "1" above it. The page number takes the
  // columns of its figures, so after a one-figure number a tab to stop 6 leaves four spaces.
  const LayoutCase cases[] = {
      {"an empty document is one empty page", "", "page 1\nbody:\n"},
      {"pages of the page length", csi("3$L") + "1" + kNel + "2" + kNel + "3" + kNel + "4",
       "page 1\nbody:1\nbody:2\nbody:3\npage 2\nbody:4\n"},
      {"the final line end makes no empty page", csi("2$L") + "1" + kNel + "2" + kNel,
       "page 1\nbody:1\nbody:2\n"},
      {"header and footer on every page, their lines taken from its length",
       csi("4$L") + header("H") + footer("F") + "1" + kNel + "2" + kNel + "3",
       "page 1\nheader:H\nbody:1\nbody:2\nfooter:F\npage 2\nheader:H\nbody:3\nfooter:F\n"},
      {"a header of two lines", csi("3$L") + header("a" + kNel + "b" + kNel) + "1" + kNel + "2",
       "page 1\nheader:a\nheader:b\nbody:1\npage 2\nheader:a\nheader:b\nbody:2\n"},
      {"each page its number", csi("2$L") + header("p. ##") + "1" + kNel + "2",
       "page 1\nheader:p. 1\nbody:1\npage 2\nheader:p. 2\nbody:2\n"},
      {"a tab after the page number still finds its stop",
       csi("6 N") + csi("1$L") + footer("##\tx") + "1", "page 1\nbody:1\nfooter:1    x\n"},
      {"a header's own style does not leak into the text", header(csi("1m") + "H") + "t",
       "page 1\nheader:{b}H\nbody:t\n"},
      {"a header opened again is replaced", header("old") + header("new") + "t",
       "page 1\nheader:new\nbody:t\n"},
      {"a header given later on the page is that page's header", "t" + kNel + header("H"),
       "page 1\nheader:H\nbody:t\n"},
      {"column rows cross a page as lines do",
       csi("2$L") + "a    b" + kNel + "c    d" + kNel + csi("0$J") + csi("1$J") + "e    f",
       "page 1\nbody:a    b\nbody:c    d\npage 2\nbody:e    f\n"},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(sketch(pages_of(c.dif)), c.pages) << c.name;
  }
}

TEST(PageModel, PagesAreAsWideAsTheirMarginsOrTheirWidestLine) {
  // The left margin's blank columns are repeated on the right: nine columns before column 10 and
  // the right margin 65 give 74. With the left margin at 1 nothing is added, hence the plain
  // default in the next check.
  EXPECT_EQ(pages_of(csi("10$@") + csi("65$A") + "x").measure.width, 74);
  EXPECT_EQ(pages_of("x").measure.width, kDefaultRightMargin);
  // The margins alone would give 5 columns. The figures end in the column before the stop at 20,
  // so the line itself widens the page to 19.
  EXPECT_EQ(pages_of(csi("5$A") + csi("20$G") + csi("$`") + "123").measure.width, 19)
      << "figures at a stop past the margin";
  // Margins and length belong to each page and not only to the model, as a document can change
  // them on its way.
  const PageModel model = pages_of(csi("3$L") + csi("20$@") + csi("30$A") + "x");
  EXPECT_EQ(model.pages[0].left_margin, 20);
  EXPECT_EQ(model.pages[0].right_margin, 30);
  EXPECT_EQ(model.pages[0].length, 3);
}

TEST(PageModel, FaultsKeepTheirPlaceAndAreCountedOnce) {
  // The literal is broken after \x90 because a following "b" would be read as one more hex digit
  // of the escape. With one line to a page, the line end moves to page 2, and there the document
  // ends inside ESC "[1".
  const PageModel model = pages_of(
      "a\x90"
      "b\x90" +
      csi("1$L") + kNel + csi("1"));
  ASSERT_EQ(model.faults.size(), 2u);
  EXPECT_EQ(model.faults[0].bytes, "\x90");
  // Both 0x90 bytes fall into one row, since equal bytes with an equal meaning are counted
  // together.
  EXPECT_EQ(model.faults[0].count, 2);
  EXPECT_EQ(model.faults[1].bytes, csi("1"));
  EXPECT_EQ(model.faults[1].first_page, 2);
  const std::vector<Cell>& cells = model.pages[0].body[0].cells;
  // An unreadable byte keeps a cell of its own, shown as U+FFFD, so the "b" after it stays in
  // column 3. Its fault value 0 matches the row of 0x90 in the model's faults.
  ASSERT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[1].character, U'\uFFFD');
  EXPECT_EQ(cells[1].fault, 0);
  EXPECT_EQ(cells[2].column, 3);
}

TEST(PageModel, SequencesNotShownAreListedWithTheirFirstPage) {
  // One line to a page puts "a" on page 1 and "b" on page 2. The second ESC "[6 F" on page 2
  // raises the count of its row but leaves its first page at 1.
  const PageModel model =
      pages_of(csi("1$L") + csi("6 F") + "a" + kNel + "b" + csi("6 F") + csi("0 K"));
  ASSERT_EQ(model.unshown.size(), 2u);
  EXPECT_EQ(model.unshown[0].bytes, csi("6 F"));
  EXPECT_EQ(model.unshown[0].count, 2);
  EXPECT_EQ(model.unshown[0].first_page, 1);
  EXPECT_EQ(model.unshown[1].meaning, "character spacing");
  EXPECT_EQ(model.unshown[1].first_page, 2);
  EXPECT_EQ(sketch(model), "page 1\nbody:a\npage 2\nbody:b\n") << "and leave the text alone";
}

TEST(PageModel, FrameAndTextMarksStayWithTheLinesTheyStandIn) {
  const PageModel model = pages_of(framed(csi("5$@") + csi("1$J") + "A" + kNel));
  // The line end before the document end opens no second line. The end mark goes to the line of
  // "A" instead, at column 6, just past the "A" in column 5.
  ASSERT_EQ(model.pages[0].body.size(), 1u) << "the document end makes no line of its own";
  const std::vector<LineMark>& marks = model.pages[0].body[0].marks;
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[0].frame, Frame::document_start);
  // The document start comes before the margin is set and so stands in column 1; the text start
  // comes after it and stands in column 5.
  EXPECT_EQ(marks[0].column, 1);
  EXPECT_EQ(marks[1].frame, Frame::text_start);
  EXPECT_EQ(marks[1].column, 5);
  EXPECT_EQ(marks[2].frame, Frame::document_end);
  EXPECT_EQ(marks[2].column, 6);
}

TEST(PageLayout, HandsOutEachPageAsSoonAsItIsFull) {
  // Collects only the numbers, in the order the pages are handed out. Pages arrive through the
  // callback while feed() or finish() runs.
  std::vector<int> handed;
  PagedDocument document([&](const Page& page) { handed.push_back(page.number); });
  document.feed(csi("2$L") + "1" + kNel + "2" + kNel);
  EXPECT_TRUE(handed.empty()) << "a full page waits until a line of the next one comes";
  document.feed("3" + kNel);
  EXPECT_EQ(handed, std::vector<int>{1});
  document.feed("4" + kNel + "5");
  EXPECT_EQ(handed, std::vector<int>{1}) << "the line of page 3 is not ended yet";
  // The last pages come out only here: page 2 with "3" and "4" was full but still waiting, and
  // page 3 has the unended line "5".
  document.finish();
  EXPECT_EQ(handed, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(document.layout().measure().pages, 3);
  EXPECT_EQ(document.layout().measure().width, kDefaultRightMargin);
  // No page holds more than two lines; page 3 with its single line does not lower the figure.
  EXPECT_EQ(document.layout().measure().longest, 2);
}

TEST(PageLayout, TheMeasureIsOfTheWidestAndLongestPage) {
  PagedDocument document([](const Page&) {});
  // "a" and "b" fill page 1. On page 2, "c" is followed by a length of 3 and a header of three
  // lines, which leaves room for that one body line only, so "d" and "e" get a page each. The
  // later margins would give 30 + 5 - 1 = 34 columns, less than the default width of page 1.
  document.feed(csi("2$L") + "a" + kNel + csi("5$@") + csi("30$A") + "b" + kNel + "c" + kNel +
                csi("3$L") + header("h" + kNel + "i" + kNel + "j") + "d" + kNel + "e");
  document.finish();
  const DocumentMeasure& measure = document.layout().measure();
  EXPECT_EQ(measure.pages, 4) << "a, b | c | d | e";
  EXPECT_EQ(measure.width, kDefaultRightMargin) << "the first page's margins are the widest";
  EXPECT_EQ(measure.longest, 4) << "three header lines and a body line on a page of three";
}

TEST(PageLayout, NotesStaySmallWhateverTheDocumentHolds) {
  std::string dif;
  // The number makes each sequence a kind of its own. The first kMostNotes get a row each and the
  // other 50 share the closing row; the "x" keeps text between them.
  for (size_t i = 0; i < kMostNotes + 50; ++i) dif += csi(std::to_string(i) + "z") + "x";
  // Repeats the first sequence after the list is full: it has to raise the count in its own row
  // and not in the closing one.
  const PageModel model = pages_of(dif + csi("0z"));
  ASSERT_EQ(model.unshown.size(), kMostNotes + 1);
  EXPECT_EQ(model.unshown.back().meaning, kFurtherNotes);
  EXPECT_EQ(model.unshown.back().count, 50);
  EXPECT_EQ(model.unshown[0].count, 2) << "a kind listed already is still counted in its row";
}

TEST(PageLayout, AHeaderThatNeverEndsKeepsOnlyItsStart) {
  const std::string endless = csi("1$]") + std::string(100000, 'h');
  const PageModel model = pages_of(framed(endless + csi("0$]") + "body"));
  ASSERT_EQ(model.pages.size(), 1u);
  size_t kept = 0;
  for (const PageLine& line : model.pages[0].header) kept += line.cells.size();
  // The bounds on the cells are loose on purpose of the check: they tell that a start was kept and
  // the rest of the 100000 dropped. The exact limit shows in the offset below.
  EXPECT_LT(kept, 10000u);
  EXPECT_GT(kept, 1000u);
  ASSERT_EQ(model.problems.size(), 1u);
  EXPECT_EQ(model.problems[0].meaning,
            "a header or footer too long to hold: its rest is not shown");
  // Five bytes of document start, five of header opening, then 8192 characters that are held, so
  // the first one dropped is byte 8202.
  EXPECT_EQ(model.problems[0].first_offset, 5 + 5 + 8192u) << "the first character dropped";
  EXPECT_EQ(model.problems[0].detail, "the header opened at byte 5");
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Every problem the layout meets, a line each: where, what, with what bytes, and what was made
// of it.
std::string problems_of(const std::string& dif) {
  // Declared before the document, whose callback writes into it by reference, so it is still there
  // for as long as the document is.
  std::string lines;
  // The pages themselves are thrown away; only the problems are of interest here.
  PagedDocument document([](const Page&) {},
                         LayoutOptions{.problems =
                                           [&](const Problem& p) {
                                             lines += std::to_string(p.offset) + " " +
                                                      std::string(p.what);
                                             // Some problems come without bytes or without a
                                             // detail, such as a missing end sequence, which has
                                             // nothing to point at. Their brackets or bar are then
                                             // left out, not printed empty.
                                             if (!p.bytes.empty()) {
                                               lines += " [" + test::readable(p.bytes) + "]";
                                             }
                                             if (!p.detail.empty()) {
                                               lines += " | " + p.detail;
                                             }
                                             lines += "\n";
                                           },
                                       .unclosed_region = {}});
  document.feed(dif);
  // A missing end sequence is known only once the input is over, so without this call it would not
  // be told.
  document.finish();
  return lines;
}

struct ProblemCase {
  const char* name;
  std::string dif;
  std::string problems;
};

// The documents start with ESC [1$K, five bytes, so their bodies start at byte 5.
TEST(PageLayout, TellsEveryProblemWithItsByteOffset) {
  // Told at the byte where the header opened and not where the document ended, since the opening
  // is what has to be mended.
  const std::string never =
      "a header or footer that never closes: what follows it is shown as text";
  // Told at the length of the document: ESC "[1$K" and "text" make 5 + 4 = 9 bytes, and with ESC
  // "[12" after them 13.
  const std::string no_end =
      "the document ends without its end sequence (ESC \"[0$K\"): it may be cut off";
  // The offset is that of the first byte of the sequence told of. For the damaged close, the
  // header opens at 5, "H" is byte 10, the broken close takes 11 to 15 and the footer opens at 16.
  // For the two margins in a header, the text starts at 10 and the eight bytes of ESC "[2500$A"
  // put the second sequence at 18.
  const ProblemCase cases[] = {
      {"a sound document", framed(header("H") + footer("F") + "text"), ""},
      {"a header that never closes", framed(csi("1$]") + "all of it"),
       "5 " + never + " [ESC \"[1$]\"] | the header opened at byte 5\n"},
      {"a damaged close, then the footer",
       framed(csi("1$]") + "H" + csi("0$}") + footer("F") + "text"),
       "16 a header or footer opened while another is open: that one is taken as closed here "
       "[ESC \"[1$^\"] | the header opened at byte 5\n"},
      {"a header closed by the footer's end", framed(csi("1$]") + "H" + csi("0$^") + "text"),
       "11 a header or footer closed by the other's end: it is taken as closed here [ESC "
       "\"[0$^\"] | the header opened at byte 5\n"},
      {"no end", csi("1$K") + "text", "9 " + no_end + "\n"},
      {"cut off inside a sequence", csi("1$K") + "text" + csi("12"),
       "9 a sequence cut off [ESC \"[12\"]\n13 " + no_end + "\n"},
      {"an unreadable byte", framed("a\x90"),
       "6 a byte that stands for no character in the default set [0x90]\n"},
      {"a left margin past the right margin", framed(csi("40$@") + csi("30$A") + "x"),
       "11 a left margin past the right margin: each line holds one column [ESC \"[30$A\"] | "
       "left margin 40, right margin 30\n"},
      {"a page length past a sheet", framed(csi("99999999$L") + "x"),
       "5 a page length longer than a sheet can be [ESC \"[99999999$L\"] | 99999999 asked for; "
       "1197 lines used\n"},
      {"a right margin past a sheet", framed(csi("2000$A") + "x"),
       "5 a right margin further right than a sheet can be [ESC \"[2000$A\"] | 2000 asked for; "
       "999 used\n"},
      {"margins past a sheet, in a header", framed(header(csi("2500$A") + csi("5000$@") + "H")),
       "10 a right margin further right than a sheet can be [ESC \"[2500$A\"] | 2500 asked for; "
       "999 used\n18 a left margin further right than a sheet can be [ESC \"[5000$@\"] | 5000 "
       "asked for; 999 used\n"},
      {"a tab stop past a sheet", framed(csi("10;30;4000 N") + "x"),
       "5 a tab stop further right than a sheet can be [ESC \"[10;30;4000 N\"] | column 4000 "
       "asked for; 999 used\n"},
      {"a header taller than a page holds", framed(header(repeated(kNel, 700) + "H")),
       "5 a header or footer of more lines than a page can hold: the rest are not shown [ESC "
       "\"[1$]\"] | its first 598 lines used\n"},
  };
  for (const ProblemCase& c : cases) {
    EXPECT_EQ(problems_of(c.dif), c.problems) << c.name;
  }
}

TEST(PageLayout, AFaultyHeaderOrFooterStillShowsItsText) {
  // A header that never closes must not swallow the document: its text goes to the body. When the
  // next opening or the other region's end closes it, what was gathered so far stays the header,
  // and the text after it is body text again.
  const LayoutCase cases[] = {
      {"a header that never closes is text", framed(csi("2$L") + csi("1$]") + "a" + kNel + "b"),
       "page 1\nbody:a\nbody:b\n"},
      {"a damaged close is closed by the next opening",
       framed(csi("3$L") + csi("1$]") + "H" + csi("0$}") + footer("F") + "t"),
       "page 1\nheader:H\nbody:t\nfooter:F\n"},
      {"a header closed by the footer's end", framed(csi("1$]") + "H" + csi("0$^") + "t"),
       "page 1\nheader:H\nbody:t\n"},
  };
  for (const LayoutCase& c : cases) {
    EXPECT_EQ(sketch(pages_of(c.dif)), c.pages) << c.name;
  }
}

TEST(PageLayout, APageNeverOutgrowsTheLargestSheet) {
  // Margin, stop and figures all ask for more columns than a sheet has. The 5000 figures hold no
  // space, so there is no place to break but the edge itself.
  std::string wide = csi("99999$A") + csi("99999$G") + csi("$`") + std::string(5000, '7');
  // A header and a footer of 900 line ends each, both above the 598 lines a region may use. Two
  // regions of 598 lines take 1196 of the 1197 lines a page can have, which still leaves one for
  // the text.
  std::string tall = csi("99999$L") + csi("1$]") + repeated(kNel, 900) + csi("0$]") + csi("1$^") +
                     repeated(kNel, 900) + csi("0$^");
  for (int i = 0; i < 3000; ++i) tall += "x" + kNel;
  // The third document starts its lines at a left margin beyond the sheet, where even a single
  // character would stand outside it.
  for (const std::string& dif : {wide, tall, csi("5000$@") + csi("99999$A") + "x"}) {
    const PageModel model = pages_of(framed(dif));
    // Checked on each page as well as in the measure, so that a page too large cannot hide behind
    // a measure that was capped by itself.
    for (const Page& page : model.pages) {
      EXPECT_LE(width_of(page), kMostColumns);
      EXPECT_LE(lines_of(page), kMostLines);
    }
    EXPECT_LE(model.measure.width, kMostColumns);
    EXPECT_LE(model.measure.longest, kMostLines);
    // A value cut down to the sheet has to be told as a problem, not changed in silence.
    EXPECT_FALSE(model.problems.empty());
  }
}

std::string html_of(const std::string& dif, bool marks = false) {
  // The title has angle brackets so that a title written without escaping shows up in the tests.
  // The empty paper leaves the sheet its size from the document.
  return render_html(pages_of(dif), HtmlOptions{.title = "t<1>.dif", .marks = marks, .paper = {}});
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HtmlPage, WritesEachPageAsASheetOfItsSize) {
  const std::string page =
      html_of(csi("2$L") + csi("10$@") + csi("65$A") + "1" + kNel + "2" + kNel + "3");
  EXPECT_TRUE(has(page, "<title>t&lt;1&gt;.dif</title>"));
  EXPECT_TRUE(has(page, "data-pages=\"2\""));
  // Page 2 holds only the line "3" but keeps the full two lines of the page length, so the sheets
  // of a document do not shrink with their text. The 74 columns are 65 + 10 - 1.
  EXPECT_TRUE(has(page,
                  "<section class=\"page\" data-page=\"2\" data-lines=\"2\" "
                  "style=\"--columns:74;--lines:2\">"));
  EXPECT_TRUE(has(page, "<div class=\"line\">         3</div>")) << "columns as spaces";
  // 74 columns of 7.2 pt are 532.8 pt, and 18 pt on either side make 568.8; two lines of 12 pt and
  // the same band make 60.
  EXPECT_TRUE(has(page, "@page { size: 568.8pt 60pt; margin: 0; }"))
      << "printed at 10 and 6 an inch, with a band of 18 pt round the page";
  EXPECT_TRUE(has(page,
                  ".page { width: calc(var(--columns) * 7.2pt); height: calc(var(--lines) "
                  "* 12pt); padding: 18pt 18pt 0 18pt; }"));
  // Five columns are 36 pt and with the band 72. The height shows the default page length: (696 -
  // 36) / 12 = 55 lines.
  EXPECT_TRUE(has(html_of(csi("5$A") + "x"), "@page { size: 72pt 696pt; margin: 0; }"));
}

TEST(HtmlPage, TextStylesBecomeWellNestedTags) {
  const std::string page = html_of("a" + csi("1m") + "b" + csi("4m") + "c" + csi("22m") + "d" +
                                   csi("24m") + "e" + csi("9m") + "f\tg" + esc("L") + "2");
  // Each run of one style gets its own full set of tags, closed before the next run opens. Bold
  // that ends while underline goes on therefore never leaves tags that overlap: "c" has both and
  // "d" opens its underline anew.
  EXPECT_TRUE(has(page, "<div class=\"line\">a<b>b</b><b><u>c</u></b><u>d</u>e<s>f</s>")) << page;
  EXPECT_TRUE(has(page, "<s>g</s><s><sup>2</sup></s></div>")) << "the tab's gap is plain";
}

TEST(HtmlPage, TextIsEscapedAndPageNumbersStandOut) {
  const std::string page = html_of(header("<&> ##") + "x\"y");
  // The page number gets its span after the text round it is escaped as text; the span's own tags
  // must not be escaped with it.
  EXPECT_TRUE(has(page, "&lt;&amp;&gt; <span class=\"page-number\">1</span>"));
  EXPECT_TRUE(has(page, "x&quot;y"));
}

TEST(HtmlPage, FaultsAreMarkedAndListedOpenAndUnshownSequencesListedClosed) {
  // Even an otherwise empty notes section would show here, as its details tag is searched for and
  // not its rows.
  const std::string clean = html_of(framed("a"));
  EXPECT_FALSE(has(clean, "<details")) << "nothing to list";
  const std::string page = html_of("a\x90" + csi("6 F") + csi("6 F"));
  // The three bytes EF BF BD are U+FFFD in UTF-8, the sign shown in place of the unreadable byte;
  // the byte itself is named only in the title.
  EXPECT_TRUE(has(page,
                  "<mark class=\"fault\" title=\"a byte that stands for no character in "
                  "the default set: 0x90\">\xEF\xBF\xBD</mark>"))
      << page;
  EXPECT_TRUE(has(page, "<details class=\"faults\" open>"));
  EXPECT_TRUE(has(page, "<details class=\"unshown\">"));
  // The row gives the bytes, the meaning, the count, the first page and last the first byte
  // offset: "a" is byte 0 and 0x90 byte 1, so the sequence starts at 2.
  EXPECT_TRUE(has(page,
                  "<tr><td><code>ESC &quot;[6 F&quot;</code></td><td>justification</td>"
                  "<td>2</td><td>1</td><td>2</td></tr>"))
      << "twice, from page 1 and byte 2 on";
}

// A run of unreadable bytes is one mark, and only the first marks carry their kind (the notes
// list every kind): the page of a damaged or binary file stays a few times its size.
TEST(HtmlPage, ARunOfFaultsIsOneMarkAndTheirTitlesAreBounded) {
  // The literal is split for the same reason as above: \x90b would be read as one escape.
  const std::string run = html_of(
      "a\x90\x90\x90"
      "b");
  EXPECT_TRUE(has(run,
                  "a<mark class=\"fault\" title=\"a byte that stands for no character in the "
                  "default set: 0x90\">\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</mark>b"))
      << run;
  std::string binary;
  // An "x" at each seventh byte breaks the unreadable bytes into runs of six, more than 28000 of
  // them, so joining neighbours alone would not keep the page small.
  for (int i = 0; i < 200000; ++i) binary += i % 7 == 0 ? 'x' : '\x90';
  const std::string page = html_of(framed(binary));
  // Each unreadable byte becomes three bytes of U+FFFD besides its share of the tags, so some
  // growth is expected; a title on each run would add far more.
  EXPECT_LT(page.size(), 10 * binary.size());
  size_t titled = 0;
  for (size_t at = page.find("<mark class=\"fault\" title="); at != std::string::npos;
       at = page.find("<mark class=\"fault\" title=", at + 1)) {
    ++titled;
  }
  EXPECT_EQ(titled, 1000u);
  EXPECT_TRUE(has(page, "<mark class=\"fault\">\xEF\xBF\xBD")) << "the rest marked all the same";
}

TEST(HtmlPage, ProblemsAreListedOpenWithWhereTheyStand) {
  // The length sequence takes nine bytes from byte 5 and "x" is byte 14, so the missing end is
  // told at 15, the length of the document.
  const std::string page = html_of(csi("1$K") + csi("99999$L") + "x");
  EXPECT_TRUE(has(page,
                  "<details class=\"problems\" open>\n<summary>2 problems of the document's "
                  "make-up: the page shows it as well as it can</summary>"))
      << page;
  EXPECT_TRUE(has(page,
                  "<tr><td><code>ESC &quot;[99999$L&quot;</code></td><td>a page length longer "
                  "than a sheet can be; 99999 asked for; 1197 lines used</td><td>1</td><td>1</td>"
                  "<td>5</td></tr>"));
  // This problem has no bytes to show, so the code cell is empty but stays, to keep the columns of
  // the table in line.
  EXPECT_TRUE(has(page,
                  "<tr><td><code></code></td><td>the document ends without its end sequence (ESC "
                  "&quot;[0$K&quot;): it may be cut off</td><td>1</td><td>1</td><td>15</td></tr>"));
}

TEST(HtmlPage, MarksOnlyOnRequest) {
  // The document start and the text start fall on the same column of the first line, with only the
  // header between them, which takes no place in the body.
  const std::string dif = framed(csi("1$J") + header("H") + "A");
  const std::string plain = html_of(dif);
  EXPECT_FALSE(has(plain, "class=\"mark\""));
  EXPECT_FALSE(has(plain, "class=\"text-area\""));
  EXPECT_FALSE(has(plain, "class=\"region-label\""));
  const std::string marked = html_of(dif, true);
  // Marks that stand at one place are written as one span with both names, in the order of the
  // document.
  EXPECT_TRUE(has(marked, "<span class=\"mark starts\" data-mark=\"document start, text start\">"));
  EXPECT_TRUE(has(marked, "<span class=\"mark ends\" data-mark=\"document end\">"));
  EXPECT_TRUE(has(marked, "<span class=\"region-label\">header</span>"));
  EXPECT_TRUE(has(marked, "class=\"text-area\""));
}

TEST(HtmlPage, NeedsNothingFromOutside) {
  // Marks are turned on and the document has a header, a page number, a style and a fault, so the
  // styles and notes for all of these are in the page that is searched.
  const std::string page = html_of(framed(header("##") + csi("1m") + "A" + "\x90"), true);
  // Each of these could make a browser fetch something. "http" goes further and bars an absolute
  // address even as plain text.
  for (const char* outside : {"<script", "src=", "href=", "url(", "@import", "http"}) {
    EXPECT_FALSE(has(page, outside)) << outside;
  }
}

// The second reading draws the bytes the first measured: a file rewritten in place between the
// two is told, and nothing of it is taken for the document; one that only grows meanwhile is
// drawn as it was measured.
TEST(Pages, AFileRewrittenBetweenTheTwoReadingsIsTold) {
  const std::string path = testing::TempDir() + "/pages_rewritten.dif";
  std::string body;
  // Makes a document of about 229000 bytes, so that the byte changed near its end lies far behind
  // what is drawn when the first output comes.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + kNel;
  const std::string doc = framed(body);
  const struct {
    const char* name;
    // Returns nothing because ASSERT_EQ, used in one of these, leaves the function with a plain
    // return.
    std::function<void()> meanwhile;  // once the first reading is done
    bool changed;
  } cases[] = {
      {"untouched", [] {}, false},
      {"rewritten near its end",
       [&] {
         const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, "W", 1, static_cast<off_t>(doc.size() - 20)), 1);
         ::close(fd);
       },
       true},
      {"grown", [&] { std::ofstream(path, std::ios::app) << framed("more"); }, false},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since the case before may have changed it. The stream is a
    // temporary that closes at the end of the statement, so the whole document is in the file
    // before it is opened for reading.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << doc;
    InputStream in;
    ASSERT_EQ(in.open(path), 0);
    bool touched = false;
    // The first output marks the moment between the two readings: the pages have been measured and
    // drawing has begun. The flag lets the change happen once, however many pieces the sink is
    // given.
    ByteSink sink([&](std::string_view) {
      if (!touched) c.meanwhile();
      touched = true;
    });
    PageRequest request;
    request.kind = PageKind::html;
    const PageResult r = write_pages(in, sink, request);
    // Without this check a run that wrote nothing would never have changed the file, and the
    // untouched and grown cases could pass for the wrong reason.
    EXPECT_TRUE(touched) << c.name;
    EXPECT_EQ(r.changed, c.changed) << c.name;
    // A changed file makes the whole result a failure; one that only grew is a success, as the
    // bytes measured are still the bytes drawn.
    EXPECT_EQ(r.ok(), !c.changed) << c.name;
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace jqr::cli
