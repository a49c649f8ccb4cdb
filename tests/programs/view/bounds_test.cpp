// What a page can cost: the views of pages of any size stay in bounded memory, and a page
// thousands of lines long costs no more time a line than one of 66.  Both measure the program
// itself, so both are skipped under the sanitizers, whose own memory and time would be measured
// with it; each runs a few seconds, on documents of several megabytes.
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The largest resident size of the programs run so far, in MB.
long peak_of_programs_mb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_maxrss / 1024;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class BoundsTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (kSanitized) GTEST_SKIP() << "a sanitizer's memory and time would be measured with it";
  }

  // The letter sample converted: its Navy DIF bytes.
  std::string letter() {
    const std::string notation = std::string(JQR_SOURCE_DIR) + "/examples/letter.jqn";
    EXPECT_EQ(run({"encode", notation, "-o", "letter.int"}).status, 0);
    EXPECT_EQ(run({"convert", "letter.int"}).status, 0);
    return read("letter.dif");
  }

  // Some `megabytes` of letters, one after another.
  std::string letters(size_t megabytes) {
    const std::string one = letter();
    std::string many;
    many.reserve(megabytes << 20);
    while (many.size() < megabytes << 20) many += one;
    return many;
  }

  double seconds_of(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun shown = run(args);
    EXPECT_EQ(shown.status, 0) << shown.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

// The views of pages as large as a sheet can be, and check of them: a 10 MB line at right
// margin 99999, pages of 9999 lines at right margin 999999 over 13 MB of letters, and pages
// filled to both bounds.
TEST_F(BoundsTest, EveryViewOfAnyPageStaysInBoundedMemory) {
  const std::string line = framed(csi("99999$A") + std::string(10 << 20, 'w'));
  write("line.dif", replaced(line, std::string(10, 'w'), "wwwwwwwww "));
  write("tall.dif",
        replaced(replaced(letters(13), csi("66$L"), csi("9999$L")), csi("65$A"), csi("999999$A")));
  std::string full = csi("99999$L") + csi("99999$A");
  for (int page = 0; page < 2; ++page) {
    for (int i = 0; i < 1197; ++i) full += std::string(999, 'x') + esc("E");
  }
  write("full.dif", framed(full));
  const struct {
    std::string file;
    long most_mb;
  } cases[] = {{"line.dif", 64}, {"tall.dif", 64}, {"full.dif", 96}};
  for (const auto& c : cases) {
    for (const char* view : {"--preview", "--html", "--pdf"}) {
      const ProgramRun shown = run({"show", view, c.file, "-o", "out"});
      ASSERT_EQ(shown.status, 0) << c.file << " " << view << ": " << shown.err;
      EXPECT_LE(peak_of_programs_mb(), c.most_mb) << c.file << " " << view;
    }
    const ProgramRun checked = run({"check", c.file});
    EXPECT_EQ(checked.status, 12) << "the bounds are told: " << checked.out;
    EXPECT_LE(peak_of_programs_mb(), c.most_mb) << c.file << " checked";
  }
}

// A book is written a page at a time: ten times the documents, not ten times the memory.
TEST_F(BoundsTest, ABookOfManyDocumentsInTheMemoryOfAFew) {
  const std::string one = letter();
  std::vector<std::string> args{"batch", "-o", "out", "--pdf-book", "few.pdf"};
  for (int i = 0; i < 600; ++i) {
    const std::string name = "in/" + std::to_string(i) + ".dif";
    write(name, one);
    args.push_back(name);
    if (i == 59) {
      ASSERT_EQ(run(args).status, 0);
      args[4] = "many.pdf";
    }
  }
  const long few = peak_of_programs_mb();
  const ProgramRun many = run(args);
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_LE(peak_of_programs_mb(), few + 8) << "the book of 60 took " << few << " MB";
  EXPECT_TRUE(read("many.pdf").ends_with("%%EOF\n"));
}

// The same letters on pages of 9999 lines (1197, the most a sheet holds) and of 66.
TEST_F(BoundsTest, ThePdfOfPagesThousandsOfLinesLongTakesNoLongerThanOfShortOnes) {
  const std::string text = letters(3);
  write("short.dif", text);
  write("tall.dif", replaced(text, csi("66$L"), csi("9999$L")));
  double short_pages = 1e9, tall_pages = 1e9;
  for (int round = 0; round < 2; ++round) {  // the better of two, on a machine shared with others
    short_pages = std::min(short_pages, seconds_of({"show", "--pdf", "short.dif", "-o", "s.pdf"}));
    tall_pages = std::min(tall_pages, seconds_of({"show", "--pdf", "tall.dif", "-o", "t.pdf"}));
  }
  EXPECT_LT(tall_pages, 3 * short_pages) << tall_pages << " s against " << short_pages << " s";
}

}  // namespace
}  // namespace jqr::test
