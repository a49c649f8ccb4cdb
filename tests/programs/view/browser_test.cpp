// The print preview in a real browser: headless Chromium loads the pages that show --html
// writes, and the test reads back the DOM the browser built (text, attributes, pages) and keeps
// a screenshot of each for a person to look at.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "program_fixture.h"
#include "support/notation.h"
#include "view/pdf_pictures.h"

// Shows samples and hand-built documents as HTML through the program under test, starts Chromium
// on the pages as a child process, and checks the files it leaves. A test usually goes from
// sample() or write() to render(), whose DOM text is then cut up by lines_of(), page_of() and
// count(). Where positions matter, a script is put into a copy of the page and leaves its figures
// in the DOM. Printed pages go on to the poppler tools, which run_browser() starts as well. Steps
// hand results on through named files, so a step must have ended before its file is read; a
// missing browser or tool skips the test.
extern char** environ;

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

// The limit holds for one call of run_browser, not for a whole test, and covers the poppler tools
// as well as Chromium.
constexpr auto kBrowserTimeLimit = std::chrono::seconds(90);
// Both sides use this size: render() asks Chromium for it, and png_of_window_size() expects it
// back from the picture's header.
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 1200;

// Tries the directories of PATH in order and returns the first executable chromium. With
// "/usr/bin:/bin" the first round takes characters 0 to 8, the second starts at 9 and ends at 13,
// the length, and start 14 then ends the loop.
std::string find_browser() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The loop runs while start equals the length too, so an empty last entry, as in "/usr/bin:", is
  // still tried; it yields the bare name chromium, looked up in the current directory.
  for (size_t start = 0; start <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // An empty string means no browser, which SetUp turns into a skip.
  return {};
}

// Runs the browser in a process group of its own, so that a browser that hangs is ended
// whole; its standard output goes to `out_path`.  Returns the exit status, -1 on a time-out.
int run_browser(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // The child opens its output itself before the program starts. O_TRUNC matters when a name is
  // used again: the rest of a longer former output would otherwise stay behind the new one.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Messages on standard error are dropped, so they never mix with a dumped DOM or extracted text.
  // Standard input is empty, so a program that reads it meets the end at once instead of waiting.
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The group set on the next line counts only with this flag. Group 0 means a new group numbered
  // like the child's pid, which is what lets the time-out address the group as -pid.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // posix_spawn wants writable char pointers, so the arguments are copied. The pointers in argv
  // lead into these strings, so owned must not change or go away before the spawn.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  // The argument list has no length of its own; the null pointer ends it.
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path, such as the one find_browser
  // returns or /usr/bin/pdfinfo. The child inherits the test's environment.
  const int spawned = ::posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error instead of setting errno. 127 is what a shell reports for a
  // command it cannot find, and callers take it as a failure like any other status but 0.
  if (spawned != 0) return 127;
  const auto deadline = std::chrono::steady_clock::now() + kBrowserTimeLimit;
  int status = 0;
  // With WNOHANG a result of 0 means the child still runs; its pid comes back once it has ended,
  // and status is then filled in.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    // Chromium starts helper processes that would outlive a kill of the first one alone, so the
    // signal goes to the group. The blocking wait after it collects the child, so that no zombie
    // stays.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    // waitpid takes no time limit, so the wait is a poll; the pause keeps it from using up a
    // processor while adding at most about 20 ms to a run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal gives 128 plus its number, as in a shell: signal 11 gives 139. A
  // crash is thus never mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The search goes on one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa". The tags counted here cannot overlap themselves.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text of every line, tags taken out and the browser's entities undone.
std::vector<std::string> lines_of(const std::string& dom) {
  // The ampersand must come last. The text "&lt;" is written "&amp;lt;" in the DOM; undone first,
  // the ampersand would leave "&lt;" for the next entity to turn into "<".
  static const std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&nbsp;", "\u00A0"}, {"&amp;", "&"}};
  // The whole tag is matched, so a line div with a further class or attribute would not be found.
  const std::string open = "<div class=\"line\">";
  std::vector<std::string> lines;
  for (size_t at = dom.find(open); at != std::string::npos; at = dom.find(open, at + 1)) {
    const size_t start = at + open.size();
    // A line ends at the first closing div after it, so this holds only while no div is nested
    // inside a line.
    const std::string raw = dom.substr(start, dom.find("</div>", start) - start);
    std::string text;
    for (size_t i = 0; i < raw.size(); ++i) {
      // Entities are still in place here, so a "<" opens a tag and is not text of the page. The
      // index lands on the ">" and the loop's own step passes it: "<b>A</b>" leaves "A".
      if (raw[i] == '<') {
        i = raw.find('>', i);
        continue;
      }
      text += raw[i];
    }
    for (const auto& [entity, character] : kEntities) {
      for (size_t k = text.find(entity); k != std::string::npos; k = text.find(entity, k)) {
        text.replace(k, entity.size(), character);
        // Going on behind the replacement keeps a new "&" from being read again as the start of
        // another entity: "&amp;amp;" becomes "&amp;" and stays so.
        k += character.size();
      }
    }
    lines.push_back(text);
  }
  return lines;
}

// Columns of a line: code points, as the monospaced page counts them.
size_t columns_of(const std::string& line) {
  // In UTF-8 the bytes after the first of a character have the top bits 10, and these are left
  // out. "£12½" is six bytes but four columns.
  return static_cast<size_t>(std::count_if(line.begin(), line.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The part of the DOM from the n-th page (from 1) to the next.
std::string page_of(const std::string& dom, int n) {
  // The closing quote belongs to the pattern: without it page 1 would also match page 10.
  const std::string open = "<section class=\"page\" data-page=\"" + std::to_string(n) + "\"";
  const size_t start = dom.find(open);
  // Without this, substr would throw on a page that is not there; an empty string makes the
  // caller's search fail with its own message.
  if (start == std::string::npos) return {};
  return dom.substr(start, dom.find("</section>", start) - start);
}

// Measures in the browser where the right column of a column block starts: on every line, the
// left edge of the first character after two or more blanks that follow text.  The page gets
// this script before its end and shows the figures, one per such line, in a <pre> of its own.
constexpr std::string_view kColumnStartScript = R"(<script>
(function () {
  const starts = [];
  for (const line of document.querySelectorAll(".line")) {
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    let blanks = 0, seen = false, found = null;
    for (let node = walker.nextNode(); node && !found; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; ++i) {
        const blank = node.data[i] === " " || node.data[i] === "\u00a0";
        if (!blank && seen && blanks >= 2) { found = [node, i]; break; }
        if (blank) { ++blanks; } else { blanks = 0; seen = true; }
      }
    }
    if (!found) continue;
    const range = document.createRange();
    range.setStart(found[0], found[1]);
    range.setEnd(found[0], found[1] + 1);
    starts.push(range.getBoundingClientRect().left);
  }
  const out = document.createElement("pre");
  out.id = "column-starts";
  out.textContent = starts.join(" ");
  document.body.appendChild(out);
})();
</script>
)";

// Counts the characters a mark's label lies over: for every label, every character of a line
// that is not blank and whose box meets the label's.
constexpr std::string_view kCoveredScript = R"(<script>
(function () {
  const labels = [...document.querySelectorAll(".mark > span, .region-label")].map(
      (l) => l.getBoundingClientRect());
  let covered = 0;
  for (const line of document.querySelectorAll(".line")) {
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest(".mark, .region-label")) continue;
      for (let i = 0; i < node.data.length; ++i) {
        if (node.data[i] === " " || node.data[i] === "\u00a0") continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const c = range.getBoundingClientRect();
        for (const l of labels) {
          if (c.left < l.right && l.left < c.right && c.top < l.bottom && l.top < c.bottom) {
            ++covered;
          }
        }
      }
    }
  }
  const out = document.createElement("pre");
  out.id = "covered";
  out.textContent = labels.length + " " + covered;
  document.body.appendChild(out);
})();
</script>
)";

std::vector<double> column_starts_in(const std::string& dom) {
  // The script's source is in the dumped DOM too, but it sets the id as a property, so this tag
  // matches only the element the script built.
  const std::string open = "<pre id=\"column-starts\">";
  const size_t start = dom.find(open);
  if (start == std::string::npos) return {};
  std::istringstream figures(dom.substr(start + open.size(), dom.find("</pre>", start)));
  std::vector<double> starts;
  // Reading stops at the first text that is not a number, here the tag after the figures; an empty
  // list gives an empty vector.
  for (double x = 0; figures >> x;) starts.push_back(x);
  return starts;
}

// A PNG opens with an eight-byte signature, then the IHDR chunk: four bytes of length, four of
// type, the width at byte 16 and the height at 20. So 24 bytes are enough, and a missing or
// shorter file gives false.
bool png_of_window_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(24, '\0');
  if (!in.read(head.data(), 24)) return false;
  auto big_endian = [&](size_t at) {
    uint32_t v = 0;
    // The highest byte comes first: 00 00 03 20 gives 3 * 256 + 32 = 800.
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(head[at + i]);
    return v;
  };
  return head.starts_with("\x89PNG\r\n\x1a\n") && head.substr(12, 4) == "IHDR" &&
         big_endian(16) == kWindowWidth && big_endian(20) == kWindowHeight;
}

// Holds what the tests share: the browser's path, its common arguments and the steps from a sample
// to a DOM. The helpers that return a value use EXPECT, since gtest's ASSERT needs a void
// function; after a failure they therefore run on.
class BrowserTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    browser_ = find_browser();
    // A skip in SetUp keeps the test body from running, so the tests can count on browser_ being
    // set.
    if (browser_.empty()) {
      GTEST_SKIP() << "no browser to render the pages in: Debian's chromium is not installed "
                      "(scripts/setup.sh installs it)";
    }
  }

  // The arguments every browser run here shares; the caller adds what to do (dump, screenshot or
  // print) and the address. Each run names a profile of its own, because Chromium ties a profile
  // directory to one running instance.
  std::vector<std::string> browser_args(const std::string& profile) const {
    std::vector<std::string> args{browser_,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--hide-scrollbars",
                                  "--user-data-dir=" + box.path(profile)};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
    return args;
  }

  // Writes the page of a Navy DIF or intermediate file and loads it: the DOM as the browser
  // built it.  The screenshot goes beside the test program for a person to look at.
  std::string render(const std::string& file, const std::string& name) {
    const ProgramRun shown = run({"show", "--html", file, "-o", name + ".html"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string url = "file://" + at(name + ".html");
    std::vector<std::string> dump = browser_args(name + "-dom");
    // --dump-dom writes the DOM to standard output, which run_browser sends to the .dom file read
    // at the end.
    dump.insert(dump.end(), {"--dump-dom", url});
    EXPECT_EQ(run_browser(dump, at(name + ".dom")), 0) << "the browser failed on " << name;
    // Relative to the directory the tests are started in, apart from the test's own files.
    const fs::path shots = fs::current_path() / "screenshots";
    fs::create_directories(shots);
    const std::string shot = (shots / (name + ".png")).string();
    std::vector<std::string> picture = browser_args(name + "-shot");
    picture.insert(picture.end(), {"--window-size=" + std::to_string(kWindowWidth) + "," +
                                       std::to_string(kWindowHeight),
                                   "--screenshot=" + shot, url});
    // A picture left by an earlier run would pass the size check below even if the browser wrote
    // none this time.
    fs::remove(shot);
    EXPECT_EQ(run_browser(picture, at(name + ".shot.log")), 0);
    EXPECT_TRUE(png_of_window_size(shot)) << shot;
    return read(name + ".dom");
  }

  // The x of the right column's first character on every line of `name`.html that has one, as
  // the browser lays the page out.
  std::vector<double> measure_column_starts(const std::string& name) {
    std::string page = read(name + ".html");
    // Placed before the last closing body tag, the script runs when the lines above it are already
    // in the document.
    const size_t end = page.rfind("</body>");
    EXPECT_NE(end, std::string::npos);
    // The EXPECT only records the failure; inserting at npos would throw.
    if (end == std::string::npos) return {};
    page.insert(end, kColumnStartScript);
    // The measured page is a copy, so the script and its figures never show up in the page as the
    // program wrote it.
    write(name + "-measured.html", page);
    std::vector<std::string> dump = browser_args(name + "-measured");
    dump.insert(dump.end(), {"--dump-dom", "file://" + at(name + "-measured.html")});
    EXPECT_EQ(run_browser(dump, at(name + "-measured.dom")), 0);
    return column_starts_in(read(name + "-measured.dom"));
  }

  // Encodes a sample of examples/ and converts it; returns the Navy DIF file's name.
  std::string sample(const std::string& name) {
    const std::string notation = std::string(JQR_SOURCE_DIR) + "/examples/" + name + ".jqn";
    EXPECT_EQ(run({"encode", notation, "-o", name + ".int"}).status, 0);
    // No output name is given: the tests rely on convert writing NAME.dif for NAME.int.
    EXPECT_EQ(run({"convert", name + ".int"}).status, 0);
    return name + ".dif";
  }

  // Path of the browser, set by SetUp; it goes first in the arguments because run_browser starts
  // the first one.
  std::string browser_;
};

TEST_F(BrowserTest, TheNewsletterShowsItsBoldHeadlineAndThreeColumnsSideBySide) {
  const std::string dom = render(sample("newsletter"), "newsletter");
  EXPECT_EQ(count(dom, "<section class=\"page\""), 1u);
  EXPECT_NE(dom.find("<b>HARBOUR NEWS</b> - spring issue"), std::string::npos) << dom;
  const std::vector<std::string> lines = lines_of(dom);
  const auto row = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("Tides"); });
  // Fatal, because row is dereferenced right below.
  ASSERT_NE(row, lines.end()) << dom;
  // Offsets count bytes from 0, so 24 is position 25. They equal columns only while the text to
  // the left is plain ASCII.
  EXPECT_EQ(row->find("Market"), 24u) << *row;
  EXPECT_EQ(row->find("Notices"), 48u) << *row;
}

// Bold, underlined and struck-through words and letters of the second and third set in the left
// column add bytes to its lines but no positions: the right column starts at position 35 on
// every line, and at one x on the page.
TEST_F(BrowserTest, TheMenusRightColumnStartsAtOneXOnEveryLine) {
  const std::string dom = render(sample("menu"), "menu");
  for (const char* marked : {"<b>Starters</b>", "Crêpes <u>flambées</u>", "<s>Bouillabaisse</s>",
                             "Baker's π pie, £3", "Crème brûlée"}) {
    EXPECT_NE(dom.find(marked), std::string::npos) << marked;
  }
  size_t block_lines = 0;
  for (const std::string& line : lines_of(dom)) {
    const size_t gap = line.find("  ");
    const size_t right = line.find_first_not_of(' ', gap);
    // Lines without two blanks in a row, or with nothing after them, have no right column; the
    // others must number ten in the end.
    if (gap == std::string::npos || right == std::string::npos) continue;
    ++block_lines;
    // 34 columns before it put the right column at position 35. Bytes would not do: "Crème brûlée"
    // has 12 characters in 15 bytes, so padded to 34 columns it takes 37 bytes.
    EXPECT_EQ(columns_of(line.substr(0, right)), 34u) << line;
  }
  EXPECT_EQ(block_lines, 10u);
  const std::vector<double> starts = measure_column_starts("menu");
  // Fatal, since front() below needs at least one figure. The ten must agree with the lines
  // counted in the DOM.
  ASSERT_EQ(starts.size(), 10u) << "one figure for every line of the block";
  for (const double x : starts) EXPECT_NEAR(x, starts.front(), 0.5);
  // An element that is not laid out measures 0, so equal figures alone would not show that the
  // block is visible.
  EXPECT_GT(starts.front(), 0);
}

TEST_F(BrowserTest, TheLetterKeepsItsMarginsHeaderFooterAndFigures) {
  const std::string dom = render(sample("letter"), "letter");
  ASSERT_EQ(count(dom, "<section class=\"page\""), 1u);
  EXPECT_NE(dom.find("data-lines=\"66\""), std::string::npos);
  EXPECT_NE(dom.find("<u>The Café on the Quay</u>"), std::string::npos) << dom;
  const std::string header = dom.substr(dom.find("<div class=\"header\">"));
  EXPECT_TRUE(
      header.starts_with("<div class=\"header\">\n<div class=\"line\">         Harbour "
                         "Street Press                    Page <span "
                         "class=\"page-number\">1</span></div>"))
      << header;
  const size_t footer = dom.find("<div class=\"footer\">");
  ASSERT_NE(footer, std::string::npos);
  EXPECT_GT(footer, dom.find("J. Kowalczyk")) << "the footer stands at the foot";
  // The search starts at the footer, so the same word in the body above would not satisfy it.
  EXPECT_NE(dom.find("Zürich", footer), std::string::npos);
  // Header and footer lines have the same class as body lines, so the margins are checked on them
  // too.
  for (const std::string& line : lines_of(dom)) {
    EXPECT_LE(columns_of(line), 65u) << "past the right margin: " << line;
    if (!line.empty()) {
      EXPECT_TRUE(line.starts_with("         ")) << "left of the left margin: " << line;
    }
  }
  // The blanks are part of what is checked: the second and third figures must begin in the same
  // columns on both rows.
  for (const char* figures :
       {"         Proofs              2 copies            £12½",
        "         Postage             1 parcel            £3", "Σ x, πr and", "naïve"}) {
    EXPECT_NE(dom.find(figures), std::string::npos) << figures;
  }
}

TEST_F(BrowserTest, LongLinesWrapWithinTheMarginsWithNoWordLost) {
  std::string words;
  std::string text;
  for (int i = 0; i < 60; ++i) {
    words += "word" + std::to_string(i) + " ";
    text += tok("BUL") + "word" + std::to_string(i) + tok("EUL") + tok("SNL");
  }
  // The 5 and the 40 return in the checks below: text begins behind four blanks, and no line is
  // longer than 40 columns.
  write("long.int", tok("RSM", {"0", "0", "5", "40"}) + text);
  const std::string dom = render("long.int", "long");
  std::string joined;
  for (const std::string& line : lines_of(dom)) {
    EXPECT_LE(columns_of(line), 40u) << line;
    if (line.empty()) continue;
    EXPECT_TRUE(line.starts_with("    w")) << line;
    const size_t first = line.find_first_not_of(' ');
    // Margin and trailing blanks go, and one blank stands in for the line break: "    word0 word1"
    // adds "word0 word1 ". The result equals words only if none is lost, doubled, split or out of
    // order.
    joined += line.substr(first, line.find_last_not_of(' ') + 1 - first) + " ";
  }
  EXPECT_EQ(joined, words);
  // A word split over two lines would raise the count, and an underline running on across a blank
  // would lower it.
  EXPECT_EQ(count(dom, "<u>"), 60u) << "every word underlined, and only the words";
}

TEST_F(BrowserTest, AColumnRowCrossesAPageAndStaysSideBySide) {
  // The text is given column by column, a1 to a5 before b1, while the page must show it row by
  // row.
  std::string block;
  for (const char* column : {"a", "b", "c"}) {
    for (int line = 1; line <= 5; ++line) {
      block += std::string(column) + std::to_string(line) + (line < 5 ? tok("HNL") : "");
    }
    // Made a string first, because comparing a const char* with a literal would compare addresses.
    block += std::string(column) == "c" ? tok("ECM") : tok("HCB");
  }
  // Four lines fit a page, so the fifth row goes to page 2. The columns begin at 1, 21 and 41, so
  // 18 blanks separate "a1" from "b1".
  write("row.int", tok("SFL", {"0", "0", "4", "0"}) +
                       tok("CDS", {"0", "3", "1", "10", "0", "21", "30", "0", "41", "50", "0"}) +
                       tok("BCM") + block);
  const std::string dom = render("row.int", "row");
  EXPECT_EQ(count(dom, "<section class=\"page\""), 2u);
  EXPECT_NE(page_of(dom, 1).find("a1                  b1                  c1"), std::string::npos)
      << dom;
  EXPECT_NE(page_of(dom, 2).find("a5                  b5                  c5"), std::string::npos)
      << dom;
}

TEST_F(BrowserTest, EveryCharacterOfTheThreeSetsShowsAsItself) {
  // The codes stand in the order of the expected text below, so a code added here needs its
  // character at the same place there.
  write("sets.int",
        tok("UCS", {"91", "92", "9B", "9C", "9D", "A6", "A7", "A8", "AB", "AC", "AD", "AE", "AF",
                    "ED", "F1"}) +
            tok("UCS", {"80", "81", "82", "83", "84", "85", "86", "87", "88", "89",
                        "8A", "8B", "8C", "8D", "8E", "8F", "90", "93", "95", "96",
                        "97", "99", "9A", "A0", "A1", "A2", "A3", "A4", "A5"}) +
            tok("UCS", {"E1", "E2", "E3", "E4", "E5", "E6", "E7", "E8", "E9", "EA", "EB", "EE"}) +
            tok(24744, {"14"}) + tok(24744, {"15"}));
  const std::string dom = render("sets.int", "sets");
  EXPECT_NE(dom.find("æÆ¢£¥ªº¿½¼¡«»φ±"
                     "ÇüéâäàåçêëèïîìÄÅÉôòûùÖÜáíóúñÑ"
                     "ßΓπΣσ\u00B5τΦΘΩδε¶§"),
            std::string::npos)
      << dom;
  EXPECT_EQ(dom.find("class=\"fault\""), std::string::npos);
}

TEST_F(BrowserTest, AHeaderAndFooterOnEveryPageWithItsNumber) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += "line " + std::to_string(i) + tok("HNL");
  // Of four lines a page the header takes the first and the footer the fourth, which leaves two
  // for the body. Five body lines thus fill three pages: two, two and one.
  write("report.int", tok("SFL", {"0", "0", "4", "0"}) +
                          tok("HF2", {"0", "0", "1", "1", "1", "1"}) + "Report, page " +
                          tok("PPN") + tok("HFX") + tok("HF1", {"0", "0", "4", "4", "1", "1"}) +
                          "end" + tok("HFX") + body);
  const std::string dom = render("report.int", "report");
  ASSERT_EQ(count(dom, "<section class=\"page\""), 3u);
  for (int n = 1; n <= 3; ++n) {
    const std::string page = page_of(dom, n);
    EXPECT_NE(
        page.find("Report, page <span class=\"page-number\">" + std::to_string(n) + "</span>"),
        std::string::npos)
        << page;
    EXPECT_NE(page.find("<div class=\"footer\">\n<div class=\"line\">end</div>"), std::string::npos)
        << page;
  }
  EXPECT_NE(page_of(dom, 3).find("line 5"), std::string::npos);
}

// pdfinfo's "Pages:" of a PDF, or -1 when poppler is not there to read it.
int pdf_pages(const std::string& pdf, const std::string& info_path) {
  // Any status but 0 becomes -1, including the 127 of a tool that could not be started.
  if (run_browser({"/usr/bin/pdfinfo", pdf}, info_path) != 0) return -1;
  std::ifstream in(info_path);
  for (std::string line; std::getline(in, line);) {
    // "Pages:" is six characters, and stoi passes over the blanks that pad the number.
    if (line.starts_with("Pages:")) return std::stoi(line.substr(6));
  }
  return -1;
}

TEST_F(BrowserTest, PrintedFromTheBrowserEachPageIsASheetWithoutTheDesk) {
  const std::string letter = sample("letter");
  std::string letters;
  // Ten letters follow one another in a single file and are expected on three pages, so they do
  // not begin a page each.
  for (int i = 0; i < 10; ++i) letters += read(letter);
  write("letters.dif", letters);
  for (const auto& [file, pages] :
       {std::pair{letter, 1}, std::pair{std::string("letters.dif"), 3}}) {
    // The marks are asked for on purpose: the check at the end needs labels on the screen page
    // that must be gone in print.
    ASSERT_EQ(run({"show", "--html", "--marks", file, "-o", file + ".html"}).status, 0);
    std::vector<std::string> print = browser_args(file + "-print");
    print.insert(print.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + at(file + ".pdf"),
                               "file://" + at(file + ".html")});
    ASSERT_EQ(run_browser(print, at(file + ".print.log")), 0) << file;
    const int printed = pdf_pages(at(file + ".pdf"), at(file + ".info"));
    if (printed < 0) GTEST_SKIP() << "pdfinfo (Debian's poppler-utils) is not installed";
    EXPECT_EQ(printed, pages) << file;
    // The "-" sends the text to standard output, which run_browser saves in the .txt file.
    ASSERT_EQ(run_browser({"/usr/bin/pdftotext", at(file + ".pdf"), "-"}, at(file + ".txt")), 0);
    const std::string text = read(file + ".txt");
    EXPECT_NE(text.find("Zürich"), std::string::npos) << "the footer on its sheet: " << text;
    // The line ends keep these to labels that stand alone, so that the same words within a line of
    // the document do not count.
    for (const char* screen_only : {"not shown", "page 1\n", "header\n", "text start"}) {
      EXPECT_EQ(text.find(screen_only), std::string::npos) << screen_only << " printed: " << text;
    }
  }
}

// Chromium prints the page on sheets of the size its print rules ask for, and nothing of it
// comes within 2 pt of a sheet's edge: not the accents above the first line, not the
// descenders and underscores below the last.
TEST_F(BrowserTest, PrintedNoInkComesWithinTwoPointsOfAnEdge) {
  for (const char* tool : {"/usr/bin/pdfinfo", "/usr/bin/pdftoppm"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " (Debian's poppler-utils) is missing";
  }
  const std::string accents = tok("UCS", {"90", "8F", "8E"});  // É, Å, Ä
  // Five lines fill the page: accents on the first, "middle" on the third, descenders and
  // underscores on the fifth, with the outer ones in regular and bold type.
  write("edges.int", tok("SFL", {"0", "0", "5", "0"}) + accents + " " + tok("BBT") + accents +
                         tok("EBT") + tok("HNL") + tok("HNL") + "middle" + tok("HNL") + tok("HNL") +
                         "gjpqy___ " + tok("BBT") + "gjpqy___" + tok("EBT"));
  const std::string letter = sample("letter");
  // The document sizes follow from the text plus 18 pt on each side: 70 columns of 7.2 pt and 36
  // make 540, 5 lines of 12 pt and 36 make 96, and the letter's 66 lines give 792 + 36 = 828.
  const struct {
    std::string file, paper;
    double width, height;  // points
  } cases[] = {
      {"edges.int", "document", 540, 96},  // 70 columns, 5 lines, a band of 18 pt
      {letter, "document", 568.8, 828},
      {letter, "letter", 612, 792},
      {letter, "a4", 595.28, 841.89},
  };
  for (const auto& c : cases) {
    // The paper is part of the name, as the letter is printed on three of them and the files would
    // overwrite each other.
    const std::string name = c.file + "-" + c.paper;
    const ProgramRun shown =
        run({"show", "--html", "--paper", c.paper, c.file, "-o", name + ".html"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::vector<std::string> print = browser_args(name + "-print");
    print.insert(print.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + at(name + ".pdf"),
                               "file://" + at(name + ".html")});
    ASSERT_EQ(run_browser(print, at(name + ".print.log")), 0) << name;
    ASSERT_EQ(run_browser({"/usr/bin/pdfinfo", at(name + ".pdf")}, at(name + ".info")), 0);
    EXPECT_EQ(info_field(read(name + ".info"), "Pages"), "1") << name;
    // Chromium rounds a sheet to its own units, within a third of a point.
    double width = 0, height = 0;
    std::istringstream size(info_field(read(name + ".info"), "Page size"));
    std::string by;
    // The field reads like "540 x 96 pts", so the "x" between the numbers needs a string to go
    // into.
    size >> width >> by >> height;
    EXPECT_NEAR(width, c.width, 0.35) << name;
    EXPECT_NEAR(height, c.height, 0.35) << name;
    // At 144 dots an inch a point is two pixels, so 2 pt are four. With -gray and -singlefile the
    // tool writes NAME.pgm, without a page number.
    ASSERT_EQ(run_browser({"/usr/bin/pdftoppm", "-gray", "-r", "144", "-singlefile",
                           at(name + ".pdf"), at(name)},
                          at(name + ".ppm.log")),
              0);
    const Picture page = Picture::read(at(name + ".pgm"));
    ASSERT_GT(page.width, 0) << name;
    // A sheet with no ink gives -1 and so fails too.
    EXPECT_GE(page.clearance(), 2) << name << ": the ink nearest an edge, in points (-1: none)";
    // Only sheets cut to the document have the 18 pt band on every side; the check leaves one
    // point of play.
    if (c.paper != "document") {
      EXPECT_GE(page.clearance(), 18 - 1) << name << ": a quarter inch inside";
    }
  }
}

// A page length past what a sheet can be is bounded, so that Chromium prints the page: a sheet
// of at most 14 400 pt, one per page.
TEST_F(BrowserTest, APageOfAnyLengthIsPrinted) {
  if (::access("/usr/bin/pdfinfo", X_OK) != 0) GTEST_SKIP() << "Debian's poppler-utils is missing";
  std::string lines;
  // 1500 lines are more than one sheet holds: 1197 lines of 12 pt are 14364, and 36 for the band
  // makes the full 14400. The other 303 go on a second sheet.
  for (int i = 0; i < 1500; ++i) lines += "line " + std::to_string(i) + esc("E");
  write("tall.dif", framed(csi("99999$L") + lines));
  ASSERT_EQ(run({"show", "--html", "tall.dif", "-o", "tall.html"}).status, 0);
  std::vector<std::string> print = browser_args("tall-print");
  print.insert(print.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + at("tall.pdf"),
                             "file://" + at("tall.html")});
  ASSERT_EQ(run_browser(print, at("tall.print.log")), 0);
  ASSERT_EQ(run_browser({"/usr/bin/pdfinfo", at("tall.pdf")}, at("tall.info")), 0);
  EXPECT_EQ(info_field(read("tall.info"), "Pages"), "2") << "1197 lines, then the rest";
  std::istringstream size(info_field(read("tall.info"), "Page size"));
  double width = 0, height = 0;
  std::string by;
  size >> width >> by >> height;
  EXPECT_NEAR(height, 14400, 0.5);
}

// A mark's label stands beside its mark, in the margin, over no character of the page.
TEST_F(BrowserTest, MarksLabelsCoverNoText) {
  for (const std::string name : {"letter", "newsletter", "menu"}) {
    const std::string dif = sample(name);
    ASSERT_EQ(run({"show", "--html", "--marks", dif, "-o", name + ".html"}).status, 0);
    std::string page = read(name + ".html");
    // The script goes into a copy of the page, at the end of the body, where it finds the lines
    // and labels already built.
    page.insert(page.rfind("</body>"), kCoveredScript);
    write(name + "-covered.html", page);
    std::vector<std::string> dump = browser_args(name + "-covered");
    dump.insert(dump.end(), {"--dump-dom", "file://" + at(name + "-covered.html")});
    ASSERT_EQ(run_browser(dump, at(name + "-covered.dom")), 0);
    const std::string dom = read(name + "-covered.dom");
    const std::string open = "<pre id=\"covered\">";
    const size_t at = dom.find(open);
    ASSERT_NE(at, std::string::npos) << name;
    std::istringstream counts(dom.substr(at + open.size()));
    int labels = 0, covered = -1;
    counts >> labels >> covered;
    // With no labels the count of covered characters would be 0 as well, so there must be some for
    // the next check to mean anything.
    EXPECT_GT(labels, 1) << name;
    EXPECT_EQ(covered, 0) << name << ": characters under a label";
  }
}

TEST_F(BrowserTest, MarksAndTheListOfWhatIsNotShown) {
  const std::string dif = sample("letter");
  // render() does not ask for marks, so the page is written and dumped here step by step.
  ASSERT_EQ(run({"show", "--html", "--marks", dif, "-o", "marked.html"}).status, 0);
  const std::string url = "file://" + at("marked.html");
  std::vector<std::string> dump = browser_args("marked-dom");
  dump.insert(dump.end(), {"--dump-dom", url});
  ASSERT_EQ(run_browser(dump, at("marked.dom")), 0);
  const std::string dom = read("marked.dom");
  EXPECT_NE(dom.find("<main class=\"document marks\""), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"region-label\">header</span>"), std::string::npos);
  EXPECT_NE(dom.find("<span class=\"region-label\">footer</span>"), std::string::npos);
  EXPECT_NE(dom.find("data-mark=\"document end\""), std::string::npos);
  // The list must be there, and the letter's justification must be an entry in it.
  EXPECT_NE(dom.find("<details class=\"unshown\">"), std::string::npos);
  EXPECT_NE(dom.find("<td>justification</td>"), std::string::npos);
}

}  // namespace
}  // namespace jqr::test
