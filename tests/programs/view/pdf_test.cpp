// The PDF of show --pdf read back with poppler: where the words stand on the page (pdftotext
// -bbox-layout), which fonts are embedded (pdffonts), how many pages and what metadata
// (pdfinfo), and a page turned into a picture (pdftoppm) kept with the test's screenshots.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "program_fixture.h"
#include "support/notation.h"
#include "view/pdf_pictures.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

constexpr double kColumn = 7.2;  // points: ten columns to the inch
constexpr double kLine = 12;     // points: six lines to the inch
constexpr double kBand = 18;     // points: the clear band round a page on its own sheet

struct Word {
  std::string text;
  double x = 0, y = 0;  // the top left corner, in points from the page's top left
  int page = 0;         // from 1
  double right = 0, bottom = 0;
};

double attribute(const std::string& tag, const std::string& name) {
  const size_t at = tag.find(" " + name + "=\"");
  return at == std::string::npos ? -1 : std::stod(tag.substr(at + name.size() + 3));
}

// The words of pdftotext -bbox-layout's page, in reading order.
std::vector<Word> words_of(const std::string& xhtml) {
  std::vector<Word> words;
  int page = 0;
  for (size_t at = 0; (at = xhtml.find('<', at)) != std::string::npos; ++at) {
    if (xhtml.compare(at, 6, "<page ") == 0) ++page;
    if (xhtml.compare(at, 6, "<word ") != 0) continue;
    const size_t close = xhtml.find('>', at);
    const std::string tag = xhtml.substr(at, close - at);
    const size_t end = xhtml.find("</word>", close);
    words.push_back({xhtml.substr(close + 1, end - close - 1), attribute(tag, "xMin"),
                     attribute(tag, "yMin"), page, attribute(tag, "xMax"), attribute(tag, "yMax")});
  }
  return words;
}

const Word* find_word(const std::vector<Word>& words, const std::string& text, size_t nth = 0) {
  for (const Word& w : words) {
    if (w.text == text && nth-- == 0) return &w;
  }
  return nullptr;
}

class PdfTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    for (const char* tool : {"pdftotext", "pdfinfo", "pdffonts", "pdftoppm"}) {
      if (!on_path(tool)) {
        GTEST_SKIP() << tool << " is not installed: Debian's poppler-utils reads the PDFs back "
                     << "(scripts/setup.sh installs it)";
      }
    }
  }

  // Runs a poppler tool; its standard output.
  std::string poppler(const std::vector<std::string>& args) {
    const std::string out = at("poppler.out");
    EXPECT_EQ(run_tool(args, out), 0) << args[0];
    return read("poppler.out");
  }

  // Encodes a sample of examples/ and converts it; returns the Navy DIF file's name.
  std::string sample(const std::string& name) {
    const std::string notation = std::string(JQR_SOURCE_DIR) + "/examples/" + name + ".jqn";
    EXPECT_EQ(run({"encode", notation, "-o", name + ".int"}).status, 0);
    EXPECT_EQ(run({"convert", name + ".int"}).status, 0);
    return name + ".dif";
  }

  // The PDF of a file, and its words.
  std::vector<Word> pdf_words(const std::string& file, const std::string& pdf) {
    const ProgramRun shown = run({"show", "--pdf", file, "-o", pdf});
    EXPECT_EQ(shown.status, 0) << shown.err;
    return words_of(poppler({"pdftotext", "-bbox-layout", at(pdf), "-"}));
  }
};

TEST_F(PdfTest, TheNewsletterPrintsItsThreeColumnsSideBySideInBold) {
  const std::vector<Word> words = pdf_words(sample("newsletter"), "newsletter.pdf");
  const Word* tides = find_word(words, "Tides");
  const Word* market = find_word(words, "Market");
  const Word* notices = find_word(words, "Notices");
  ASSERT_TRUE(tides && market && notices);
  EXPECT_NEAR(tides->y, market->y, 0.01);
  EXPECT_NEAR(tides->y, notices->y, 0.01);
  EXPECT_NEAR(tides->x, kBand, 0.01);
  EXPECT_NEAR(market->x, kBand + 24 * kColumn, 0.05) << "column 25";
  EXPECT_NEAR(notices->x, kBand + 48 * kColumn, 0.05) << "column 49";
  const Word* ninth = find_word(words, "ninth.");
  const Word* seven = find_word(words, "seven.");
  ASSERT_TRUE(ninth && seven);
  EXPECT_NEAR(ninth->y, seven->y, 0.01) << "the columns' last lines on one row";
  const std::string fonts = poppler({"pdffonts", at("newsletter.pdf")});
  EXPECT_NE(fonts.find("+DejaVuSansMono "), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("+DejaVuSansMono-Bold "), std::string::npos) << fonts;
  for (size_t at = fonts.find("DejaVuSansMono"); at != std::string::npos;
       at = fonts.find("DejaVuSansMono", at + 1)) {
    const std::string row = fonts.substr(at, fonts.find('\n', at) - at);
    EXPECT_NE(row.find(" yes yes yes "), std::string::npos) << "embedded: " << row;
  }
}

TEST_F(PdfTest, TheLetterHasItsHeaderAboveItsBodyAboveItsFooterAndItsFiguresInLine) {
  const std::vector<Word> words = pdf_words(sample("letter"), "letter.pdf");
  const Word* header = find_word(words, "Page");
  const Word* body = find_word(words, "Dear");
  const Word* footer = find_word(words, "Zürich");
  ASSERT_TRUE(header && body && footer);
  EXPECT_NEAR(header->y + 1, kBand, 1) << "line 1";
  EXPECT_LT(header->y, body->y);
  EXPECT_LT(body->y, footer->y);
  EXPECT_NEAR(footer->y, kBand + 65 * kLine, 1.5) << "line 66, at the foot";
  EXPECT_NEAR(body->x, kBand + 9 * kColumn, 0.01) << "the left margin, column 10";
  const char* const figures[][2] = {{"Proofs", "Postage"}, {"2", "1"}, {"£12½", "£3"}};
  for (const auto& [upper, lower] : figures) {
    const Word* a = find_word(words, upper);
    const Word* b = find_word(words, lower, std::string(lower) == "1" ? 1 : 0);
    ASSERT_TRUE(a && b) << upper;
    EXPECT_NEAR(a->x, b->x, 0.05) << upper << " and " << lower << " at one tab stop";
    EXPECT_NEAR(b->y - a->y, kLine, 0.01);
  }
  const std::string text = poppler({"pdftotext", at("letter.pdf"), "-"});
  for (const char* selectable :
       {"Dear Ms André,", "The Café on the Quay", "naïve", "Σ x, πr and", "£12½", "Page 1"}) {
    EXPECT_NE(text.find(selectable), std::string::npos) << selectable << "\n" << text;
  }
  const std::string info = poppler({"pdfinfo", at("letter.pdf")});
  EXPECT_EQ(info_field(info, "Title"), "letter.dif");
  EXPECT_TRUE(info_field(info, "Creator").starts_with("jqr18t ")) << info;
  EXPECT_EQ(info_field(info, "Pages"), "1");
  EXPECT_EQ(info_field(info, "Page size"), "568.8 x 828 pts") << "74 columns, 66 lines, the band";
  const fs::path shots = fs::current_path() / "screenshots";
  fs::create_directories(shots);
  const std::string shot = (shots / "letter-pdf").string();
  fs::remove(shot + ".png");
  poppler({"pdftoppm", "-png", "-r", "72", "-singlefile", at("letter.pdf"), shot});
  std::ifstream png(shot + ".png", std::ios::binary);
  std::string head(24, '\0');
  ASSERT_TRUE(png.read(head.data(), 24)) << shot;
  EXPECT_TRUE(head.starts_with("\x89PNG"));
  EXPECT_EQ(static_cast<unsigned char>(head[19]), 569 & 0xFF) << "569 pixels wide at 72 dpi";
}

TEST_F(PdfTest, UnderlineAndStrikeThroughAreRulesUnderAndThroughTheirWordsOnly) {
  const std::vector<Word> letter = pdf_words(sample("letter"), "letter.pdf");
  const std::vector<Word> menu = pdf_words(sample("menu"), "menu.pdf");
  poppler({"pdftoppm", "-gray", "-r", "144", "-singlefile", at("letter.pdf"), at("letter")});
  poppler({"pdftoppm", "-gray", "-r", "144", "-singlefile", at("menu.pdf"), at("menu")});
  const Picture letter_page = Picture::read(at("letter.pgm"));
  const Picture menu_page = Picture::read(at("menu.pgm"));
  ASSERT_GT(letter_page.width, 0);
  ASSERT_GT(menu_page.width, 0);
  // A word's box starts about a point above its line; the baseline is some 10 points below
  // the line's top, and the face's underline just under it.
  const auto below = [](const Picture& page, const Word& w) {
    const double baseline = w.y + 11;
    return page.inked(w.x + 1, w.x + 4 * kColumn - 1, baseline + 0.2, baseline + 1.5);
  };
  const auto through = [](const Picture& page, const Word& w, size_t letters) {
    const double baseline = w.y + 11;
    return page.inked(w.x, w.x + letters * kColumn, baseline - 4, baseline - 3);
  };
  const Word* cafe = find_word(letter, "Café");
  const Word* thank = find_word(letter, "Thank");
  ASSERT_TRUE(cafe && thank);
  EXPECT_GT(below(letter_page, *cafe), 0.97) << "underlined";
  EXPECT_LT(below(letter_page, *thank), 0.05) << "not underlined";
  const Word* struck = find_word(menu, "Bouillabaisse");
  const Word* plain = find_word(menu, "Veltliner");
  ASSERT_TRUE(struck && plain);
  EXPECT_GT(through(menu_page, *struck, 13), 0.97) << "struck through";
  EXPECT_LT(through(menu_page, *plain, 9), 0.9) << "gaps between its letters";
}

TEST_F(PdfTest, EveryPageItsOwnSheetWithItsNumberAndEverySetAsItself) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += "line " + std::to_string(i) + tok("HNL");
  write("report.int", tok("SFL", {"0", "0", "4", "0"}) +
                          tok("HF2", {"0", "0", "1", "1", "1", "1"}) + "Report, page " +
                          tok("PPN") + tok("HFX") + tok("HF1", {"0", "0", "4", "4", "1", "1"}) +
                          "end" + tok("HFX") + body + tok("BBT") + "bold" + tok("EBT") +
                          tok("UCS", {"91", "9C", "AB", "81", "E1", "E3", "EA", "F1"}));
  const std::vector<Word> words = pdf_words("report.int", "report.pdf");
  const std::string info = poppler({"pdfinfo", at("report.pdf")});
  EXPECT_EQ(info_field(info, "Pages"), "3");
  EXPECT_EQ(info_field(info, "Title"), "report.int");
  EXPECT_EQ(info_field(info, "Page size"), "540 x 84 pts") << "70 columns, 4 lines, the band";
  for (int n = 1; n <= 3; ++n) {
    const Word* page = find_word(words, "page", static_cast<size_t>(n - 1));
    ASSERT_TRUE(page) << n;
    const Word& number = page[1];
    EXPECT_EQ(number.text, std::to_string(n));
    EXPECT_EQ(number.page, n);
    EXPECT_NEAR(number.y + 1, kBand, 1) << "the header on the page's first line";
    const Word* end = find_word(words, "end", static_cast<size_t>(n - 1));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->page, n);
    EXPECT_NEAR(end->y, kBand + 3 * kLine, 1.5) << "the footer on the page's last line";
  }
  const std::string text = poppler({"pdftotext", at("report.pdf"), "-"});
  EXPECT_NE(text.find("boldæ£½üßπΩ±"), std::string::npos) << text;
}

TEST_F(PdfTest, ToStandardOutputForAPrinterPipe) {
  const std::string dif = sample("letter");
  const ProgramRun piped = run({"show", "--pdf", dif, "-o", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("%PDF-"));
  write("piped.pdf", piped.out);
  EXPECT_EQ(info_field(poppler({"pdfinfo", at("piped.pdf")}), "Pages"), "1");
  write("cut.dif", framed("ok\x90") + "\x1b[1");
  const ProgramRun cut = run({"show", "--pdf", "cut.dif", "-o", "cut.pdf"});
  EXPECT_EQ(cut.status, 0);
  // Found, not compared whole: a sanitizer's symbolizer may have its say on standard error too.
  EXPECT_NE(cut.err.find("jqr18t: 'cut.dif' has 2 places that could not be read as Navy DIF, "
                         "the first at byte 7; the PDF marks them with \xEF\xBF\xBD\n"),
            std::string::npos)
      << cut.err;
  EXPECT_NE(poppler({"pdftotext", at("cut.pdf"), "-"}).find("ok\xEF\xBF\xBD"), std::string::npos);
  // A file in a folder that takes no new names is written in place, and what it makes of
  // the bytes is told: not a missing file.
  const ProgramRun proc = run({"show", "--pdf", dif, "-o", "/proc/version"});
  EXPECT_NE(proc.status, 0);
  EXPECT_EQ(proc.err.find("No such file"), std::string::npos) << proc.err;
  EXPECT_TRUE(proc.err.find("'/proc/version': Input/output error") != std::string::npos ||
              proc.err.find("'/proc/version': Permission denied") != std::string::npos)
      << proc.err;
  EXPECT_EQ(run({"show", "--pdf", "--html", dif}).status, 64);
  EXPECT_EQ(run({"show", "--pdf", "--preview", dif}).status, 64);
}

// Five lines: accents above the first, descenders and underscores below the last, at both
// weights.
std::string edge_sample() {
  const std::string accents = tok("UCS", {"90", "8F", "8E"});  // É, Å, Ä
  return tok("SFL", {"0", "0", "5", "0"}) + accents + " " + tok("BBT") + accents + tok("EBT") +
         tok("HNL") + tok("HNL") + "middle" + tok("HNL") + tok("HNL") + "gjpqy___ " + tok("BBT") +
         "gjpqy___" + tok("EBT");
}

// Glyphs reach a little above and below their lines: on every sheet, whatever its paper, no
// ink comes within 2 pt of an edge, and the sheet is the size of its paper.
TEST_F(PdfTest, NoInkComesWithinTwoPointsOfAnEdge) {
  write("edges.int", edge_sample());
  const std::string letter = sample("letter"), menu = sample("menu");
  const struct {
    std::string file, paper, size;
  } cases[] = {
      {"edges.int", "document", "540 x 96 pts"},  // 70 columns, 5 lines, the band
      {"edges.int", "a4", "595.276 x 841.89 pts (A4)"},
      {letter, "document", "568.8 x 828 pts"},
      {letter, "letter",
       "612 x 792 pts (letter)"},  // 792 pt of page on 792 pt of paper: scaled down
      {letter, "legal", "612 x 1008 pts"},
      {menu, "document", "540 x 696 pts"},
  };
  for (const auto& c : cases) {
    const std::string name = c.file + "-" + c.paper;
    const ProgramRun shown =
        run({"show", "--pdf", "--paper", c.paper, c.file, "-o", name + ".pdf"});
    ASSERT_EQ(shown.status, 0) << name << ": " << shown.err;
    EXPECT_EQ(info_field(poppler({"pdfinfo", at(name + ".pdf")}), "Page size"), c.size) << name;
    poppler({"pdftoppm", "-gray", "-r", "144", "-singlefile", at(name + ".pdf"), at(name)});
    const Picture page = Picture::read(at(name + ".pgm"));
    ASSERT_GT(page.width, 0) << name;
    EXPECT_GE(page.clearance(), 2) << name << ": the ink nearest an edge, in points (-1: none)";
  }
}

// On a standard paper the page is centred inside a margin of a quarter inch, scaled down, the
// same across as down, only when it does not fit.
TEST_F(PdfTest, OnAStandardPaperEveryWordStandsAQuarterInchInside) {
  const std::string letter = sample("letter");
  const std::vector<Word> own = pdf_words(letter, "own.pdf");
  const struct {
    std::string paper;
    double width, height, scale;
  } cases[] = {
      {"a4", 595.276, 841.89, 1},                       // room enough
      {"letter", 612, 792, (792 - 36) / (792 + 12.0)},  // half a line above and below
      {"Letter", 612, 792, (792 - 36) / (792 + 12.0)},  // as PAPERSIZE may spell it
  };
  const Word* own_page = find_word(own, "Page");
  const Word* own_footer = find_word(own, "Zürich");
  ASSERT_TRUE(own_page && own_footer);
  for (const auto& c : cases) {
    const ProgramRun shown =
        run({"show", "--pdf", "--paper", c.paper, letter, "-o", c.paper + ".pdf"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::vector<Word> words =
        words_of(poppler({"pdftotext", "-bbox-layout", at(c.paper + ".pdf"), "-"}));
    ASSERT_EQ(words.size(), own.size()) << c.paper;
    for (const Word& w : words) {
      EXPECT_GE(w.x, 18 - 0.01) << c.paper << ": " << w.text;
      EXPECT_GE(w.y, 18 - 0.01) << c.paper << ": " << w.text;
      EXPECT_LE(w.right, c.width - 18 + 0.01) << c.paper << ": " << w.text;
      EXPECT_LE(w.bottom, c.height - 18 + 0.01) << c.paper << ": " << w.text;
    }
    const Word* page = find_word(words, "Page");
    const Word* footer = find_word(words, "Zürich");
    ASSERT_TRUE(page && footer);
    EXPECT_NEAR(footer->x - page->x, (own_footer->x - own_page->x) * c.scale, 0.05) << c.paper;
    EXPECT_NEAR(footer->y - page->y, (own_footer->y - own_page->y) * c.scale, 0.05) << c.paper;
    const double left = page->x - (own_page->x - kBand) * c.scale;
    EXPECT_NEAR(left, (c.width - 74 * kColumn * c.scale) / 2, 0.05) << c.paper << ": centred";
  }
  EXPECT_EQ(run({"show", "--pdf", "--paper", "a3", letter, "-o", "a3.pdf"}).status, 64);
  EXPECT_FALSE(exists("a3.pdf"));
}

// A page length or a margin past what a sheet can be is bounded, once said: Ghostscript
// renders the PDF.
TEST_F(PdfTest, PageValuesPastWhatASheetCanBeAreBoundedAndRendered) {
  if (!on_path("gs")) GTEST_SKIP() << "gs is not installed: Debian's ghostscript renders the PDFs";
  const struct {
    std::string name, dif, warning, size;
  } cases[] = {
      {"tall", framed(csi("99999999$L") + "tall"),
       "jqr18t: 'tall.dif': byte 5: a page length longer than a sheet can be (ESC "
       "\"[99999999$L\"): 99999999 asked for; 1197 lines used\n",
       "540 x 14400 pts"},
      {"wide", framed(csi("99999999$A") + std::string(3000, 'w')),
       "jqr18t: 'wide.dif': byte 5: a right margin further right than a sheet can be (ESC "
       "\"[99999999$A\"): 99999999 asked for; 999 used\n",
       "7228.8 x 696 pts"},
  };
  for (const auto& c : cases) {
    write(c.name + ".dif", c.dif);
    const ProgramRun shown = run({"show", "--pdf", c.name + ".dif", "-o", c.name + ".pdf"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find(c.warning), std::string::npos) << shown.err;
    // Counted, not compared whole: a sanitizer's symbolizer may have its say there too.
    size_t said = 0;
    for (size_t at = shown.err.find("jqr18t: "); at != std::string::npos;
         at = shown.err.find("jqr18t: ", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << "one warning: " << shown.err;
    EXPECT_EQ(info_field(poppler({"pdfinfo", at(c.name + ".pdf")}), "Page size"), c.size);
    EXPECT_EQ(run_tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=nullpage",
                        at(c.name + ".pdf")},
                       at(c.name + ".gs")),
              0)
        << read(c.name + ".gs");
    EXPECT_EQ(read(c.name + ".gs"), "") << "Ghostscript has nothing to say";
  }
}

// Old archives hold names in Latin-1: the title shows the byte as U+FFFD, a message as an
// escape that tells it from any other byte, and the page is made.
TEST_F(PdfTest, ANameThatIsNotUtf8IsShownWithItsByteReplaced) {
  write("caf\xE9.dif", framed("ok\x90"));
  const ProgramRun pdf = run({"show", "--pdf", "caf\xE9.dif", "-o", "menu.pdf"});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_EQ(info_field(poppler({"pdfinfo", at("menu.pdf")}), "Title"), "caf\uFFFD.dif");
  EXPECT_NE(pdf.err.find("'caf\\xe9.dif' has 1 place"), std::string::npos) << pdf.err;
  const ProgramRun html = run({"show", "--html", "caf\xE9.dif"});
  ASSERT_EQ(html.status, 0) << html.err;
  EXPECT_NE(html.out.find("<title>caf\uFFFD.dif</title>"), std::string::npos);
  EXPECT_EQ(html.out.find("caf\xE9"), std::string::npos) << "no byte outside UTF-8";
}

TEST_F(PdfTest, EverySampleGivesAsManySheetsAsItsWebPageHasPages) {
  for (const auto& entry : fs::directory_iterator(std::string(JQR_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() != ".jqn") continue;
    const std::string name = entry.path().stem().string();
    const std::string dif = sample(name);
    const ProgramRun page = run({"show", "--html", dif});
    const size_t pages_at = page.out.find("data-pages=\"");
    ASSERT_NE(pages_at, std::string::npos) << name;
    const std::string pages =
        page.out.substr(pages_at + 12, page.out.find('"', pages_at + 12) - pages_at - 12);
    ASSERT_EQ(run({"show", "--pdf", dif, "-o", name + ".pdf"}).status, 0) << name;
    EXPECT_EQ(info_field(poppler({"pdfinfo", at(name + ".pdf")}), "Pages"), pages) << name;
  }
}

TEST_F(PdfTest, TheMenusColumnsStayStraightAroundItsEmphasis) {
  if (!fs::exists(std::string(JQR_SOURCE_DIR) + "/examples/menu.jqn")) {
    GTEST_SKIP() << "examples/menu.jqn, the sample of emphasis inside columns, is not there";
  }
  const std::vector<Word> words = pdf_words(sample("menu"), "menu.pdf");
  const Word* first = find_word(words, "Starters");
  const Word* last = find_word(words, "Gâteau");
  ASSERT_TRUE(first && last);
  std::map<double, double> right_column;  // a line of the block: where its right column starts
  for (const Word& w : words) {
    if (w.y < first->y - 0.5 || w.y > last->y + 0.5 || w.x < kBand + 30 * kColumn) continue;
    const auto [line, added] = right_column.emplace(w.y, w.x);
    if (!added) line->second = std::min(line->second, w.x);
  }
  size_t lines = 0;
  for (const auto& [y, x] : right_column) {
    ++lines;
    EXPECT_NEAR(x, kBand + 34 * kColumn, 0.05) << "column 35 on the line at " << y;
  }
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace jqr::test
