// The PDF of show --pdf read back with poppler: where the words stand on the page (pdftotext
// -bbox-layout), which fonts are embedded (pdffonts), how many pages and what metadata
// (pdfinfo), and a page turned into a picture (pdftoppm) kept with the test's screenshots.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "program_fixture.h"
#include "support/notation.h"

extern char** environ;

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

constexpr double kColumn = 7.2;  // points: ten columns to the inch
constexpr double kLine = 12;     // points: six lines to the inch

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

struct Word {
  std::string text;
  double x = 0, y = 0;  // the top left corner, in points from the page's top left
  int page = 0;         // from 1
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
                     attribute(tag, "yMin"), page});
  }
  return words;
}

const Word* find_word(const std::vector<Word>& words, const std::string& text, size_t nth = 0) {
  for (const Word& w : words) {
    if (w.text == text && nth-- == 0) return &w;
  }
  return nullptr;
}

// The value of one "Name: value" line of pdfinfo.
std::string info_field(const std::string& info, const std::string& name) {
  const std::string lines = "\n" + info;
  const size_t at = lines.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  const size_t start = lines.find_first_not_of(' ', at + name.size() + 2);
  return lines.substr(start, lines.find('\n', start) - start);
}

// Runs a program found on the PATH with its standard output in `out_path`; its exit status.
int run_tool(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A page in grey at 2 pixels to the point, as pdftoppm -gray -r 144 writes it (binary PGM).
struct Picture {
  int width = 0, height = 0;
  std::string pixels;

  static Picture read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Picture p;
    std::string magic;
    int most = 0;
    in >> magic >> p.width >> p.height >> most;
    in.get();
    p.pixels.assign(std::istreambuf_iterator<char>(in), {});
    if (magic != "P5" || p.pixels.size() < static_cast<size_t>(p.width) * p.height) p = {};
    return p;
  }

  // The share of the pixel columns from x0 to x1 (points) with ink between y0 and y1.
  double inked(double x0, double x1, double y0, double y1) const {
    int columns = 0, inked = 0;
    for (int x = static_cast<int>(x0 * 2); x < static_cast<int>(x1 * 2); ++x, ++columns) {
      for (int y = static_cast<int>(y0 * 2); y <= static_cast<int>(y1 * 2); ++y) {
        if (static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]) < 128) {
          ++inked;
          break;
        }
      }
    }
    return columns == 0 ? 0 : double(inked) / columns;
  }
};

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
  EXPECT_NEAR(tides->x, 0, 0.01);
  EXPECT_NEAR(market->x, 24 * kColumn, 0.05) << "column 25";
  EXPECT_NEAR(notices->x, 48 * kColumn, 0.05) << "column 49";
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
  EXPECT_NEAR(header->y + 1, 0, 1) << "line 1";
  EXPECT_LT(header->y, body->y);
  EXPECT_LT(body->y, footer->y);
  EXPECT_NEAR(footer->y, 65 * kLine, 1.5) << "line 66, at the foot";
  EXPECT_NEAR(body->x, 9 * kColumn, 0.01) << "the left margin, column 10";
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
  EXPECT_EQ(info_field(info, "Page size"), "532.8 x 792 pts") << "74 columns, 66 lines";
  const fs::path shots = fs::current_path() / "screenshots";
  fs::create_directories(shots);
  const std::string shot = (shots / "letter-pdf").string();
  fs::remove(shot + ".png");
  poppler({"pdftoppm", "-png", "-r", "72", "-singlefile", at("letter.pdf"), shot});
  std::ifstream png(shot + ".png", std::ios::binary);
  std::string head(24, '\0');
  ASSERT_TRUE(png.read(head.data(), 24)) << shot;
  EXPECT_TRUE(head.starts_with("\x89PNG"));
  EXPECT_EQ(static_cast<unsigned char>(head[19]), 533 & 0xFF) << "533 pixels wide at 72 dpi";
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
  EXPECT_EQ(info_field(info, "Page size"), "504 x 48 pts") << "70 columns, 4 lines";
  for (int n = 1; n <= 3; ++n) {
    const Word* page = find_word(words, "page", static_cast<size_t>(n - 1));
    ASSERT_TRUE(page) << n;
    const Word& number = page[1];
    EXPECT_EQ(number.text, std::to_string(n));
    EXPECT_EQ(number.page, n);
    EXPECT_NEAR(number.y + 1, 0, 1) << "the header on the page's first line";
    const Word* end = find_word(words, "end", static_cast<size_t>(n - 1));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->page, n);
    EXPECT_NEAR(end->y, 3 * kLine, 1.5) << "the footer on the page's last line";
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
  EXPECT_NE(cut.err.find("jqr18t: 'cut.dif' has 2 places that could not be read as Navy DIF; "
                         "the PDF marks them with \xEF\xBF\xBD\n"),
            std::string::npos)
      << cut.err;
  EXPECT_NE(poppler({"pdftotext", at("cut.pdf"), "-"}).find("ok\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(run({"show", "--pdf", "--html", dif}).status, 64);
  EXPECT_EQ(run({"show", "--pdf", "--preview", dif}).status, 64);
}

// Old archives hold names in Latin-1: the title shows the byte as U+FFFD, the page is made.
TEST_F(PdfTest, ANameThatIsNotUtf8IsShownWithItsByteReplaced) {
  write("caf\xE9.dif", framed("ok\x90"));
  const ProgramRun pdf = run({"show", "--pdf", "caf\xE9.dif", "-o", "menu.pdf"});
  ASSERT_EQ(pdf.status, 0) << pdf.err;
  EXPECT_EQ(info_field(poppler({"pdfinfo", at("menu.pdf")}), "Title"), "caf\uFFFD.dif");
  EXPECT_NE(pdf.err.find("'caf\uFFFD.dif' has 1 place"), std::string::npos) << pdf.err;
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
    if (w.y < first->y - 0.5 || w.y > last->y + 0.5 || w.x < 30 * kColumn) continue;
    const auto [line, added] = right_column.emplace(w.y, w.x);
    if (!added) line->second = std::min(line->second, w.x);
  }
  size_t lines = 0;
  for (const auto& [y, x] : right_column) {
    ++lines;
    EXPECT_NEAR(x, 34 * kColumn, 0.05) << "column 35 on the line at " << y;
  }
  EXPECT_EQ(lines, 10u);
}

}  // namespace
}  // namespace jqr::test
