// Private folders: locked and marked while their run lives, reclaimed by the next run once it
// has gone, and never taken from a run that lives.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;

constexpr char kMarkerLine[] = "jqr18t private folder";

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string long_document() {
  std::string doc;
  for (int i = 0; i < 200000; ++i)
    doc += "The quick brown fox jumps over the lazy dog." + tok("HNL");
  return doc;
}

// A folder holding what a run leaves: a marker (unless empty), files, a folder with a file,
// and a link to a file outside that must survive the removal.
void make_leftover(const std::string& path, const std::string& marker, const std::string& outside) {
  fs::create_directories(path + "/w0");
  if (!marker.empty()) std::ofstream(path + "/.jqr18t-owner") << marker;
  std::ofstream(path + "/3.dif") << "half a document";
  std::ofstream(path + "/w0/JQ123456.TMP") << "spill";
  fs::create_symlink(outside, path + "/w0/JQR99INT.TMP");
}

// Every command that makes a private folder in a folder first reclaims the leftovers there:
// only folders that are marked, not locked, and not reached through a link.
class Reclaiming : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write("doc.int", "AB");
    write("doc.jqn", "\"AB\"\n");
    write("keep.txt", "an input of the user's");
    write("elsewhere/.jqr18t-owner", std::string(kMarkerLine) + "\n");
  }

  // The leftovers in `folder`: five to go (two whole, and three of runs killed while their
  // folder or its marker was being made), the others not jqr18t's or not dead.  Returns the
  // descriptor holding the live one's lock.
  int leave_debris(const std::string& folder) const {
    const std::string keep = at("keep.txt");
    make_leftover(folder + "/.jqr18t-dead1", std::string(kMarkerLine) + "\npid 1\n", keep);
    make_leftover(folder + "/jqr18t-dead2", kMarkerLine, keep);
    fs::create_directory(folder + "/.jqr18t-Born01");
    fs::create_directory(folder + "/.jqr18t-Born02");
    std::ofstream(folder + "/.jqr18t-Born02/.jqr18t-owner");
    fs::create_directory(folder + "/jqr18t-born_003");
    std::ofstream(folder + "/jqr18t-born_003/.jqr18t-owner") << "jqr18t priv";
    fs::create_directory(folder + "/.jqr18t-empty-by-name");
    fs::create_directory(folder + "/.jqr18t-Short1");
    std::ofstream(folder + "/.jqr18t-Short1/.jqr18t-owner") << "jqr18t";
    std::ofstream(folder + "/.jqr18t-Short1/data") << "not made after a marker cut short";
    make_leftover(folder + "/.jqr18t-unmarked", "", keep);
    make_leftover(folder + "/.jqr18t-someone-elses", "someone else's folder\n", keep);
    make_leftover(folder + "/.jqr18t-marker-is-a-folder", "", keep);
    fs::create_directory(folder + "/.jqr18t-marker-is-a-folder/.jqr18t-owner");
    make_leftover(folder + "/.jqr18t-live", std::string(kMarkerLine) + "\n", keep);
    make_leftover(folder + "/named-otherwise", std::string(kMarkerLine) + "\n", keep);
    fs::create_directory_symlink(at("elsewhere"), folder + "/.jqr18t-link");
    std::ofstream(folder + "/.jqr18t-file") << kMarkerLine;
    const int live = ::open((folder + "/.jqr18t-live").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(::flock(live, LOCK_EX), 0);
    return live;
  }

  void expect_reclaimed(const std::string& folder, const ProgramRun& r) const {
    const std::string line =
        "jqr18t: removed 5 private folders left by runs that did not finish in '" + folder + "'\n";
    const size_t first = r.err.find(line);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << "said once: " << r.err;
    std::vector<std::string> left;
    for (const std::string& name : names_in(folder)) {
      if (name.starts_with(".jqr18t-") || name.starts_with("jqr18t-") ||
          name == "named-otherwise") {
        left.push_back(name);
      }
    }
    EXPECT_EQ(left, (std::vector<std::string>{".jqr18t-Short1", ".jqr18t-empty-by-name",
                                              ".jqr18t-file", ".jqr18t-link", ".jqr18t-live",
                                              ".jqr18t-marker-is-a-folder", ".jqr18t-someone-elses",
                                              ".jqr18t-unmarked", "named-otherwise"}));
    EXPECT_EQ(read("keep.txt"), "an input of the user's") << "links inside are not followed";
    EXPECT_TRUE(fs::exists(at("elsewhere/.jqr18t-owner")));
    EXPECT_TRUE(fs::exists(folder + "/.jqr18t-live/3.dif"));
  }

  // The fixture's check after the test looks for private folders: the debris left on purpose
  // goes first.
  void clear_debris(const std::string& folder, int live) const {
    ::close(live);
    for (const std::string& name : names_in(folder)) {
      if (name.starts_with(".jqr18t-") || name.starts_with("jqr18t-") ||
          name == "named-otherwise") {
        fs::remove_all(folder + "/" + name);
      }
    }
  }

  void TearDown() override {
    fs::remove_all(at("elsewhere"));
    ProgramTest::TearDown();
  }
};

TEST_F(Reclaiming, EveryCommandReclaimsWhereItWrites) {
  const std::vector<std::vector<std::string>> commands = {
      {"convert", "doc.int", "out/doc.dif"},
      {"batch", "-o", "out", "doc.int"},
      {"show", "doc.int", "-o", "out/doc.txt"},
      {"encode", "doc.jqn", "-o", "out/doc.int"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    fs::create_directory(at("out"));
    const int live = leave_debris(at("out"));
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    expect_reclaimed(at("out"), r);
    clear_debris(at("out"), live);
    fs::remove_all(at("out"));
  }
}

// Standard input is copied under TMPDIR: the leftovers there go too.
TEST_F(Reclaiming, ACopyOfStandardInputReclaimsInTmpdir) {
  const int live = leave_debris(tmp());
  const ProgramRun r = run({"convert", "-", "doc.dif"}, "AB");
  EXPECT_EQ(r.status, 0) << r.err;
  expect_reclaimed(tmp(), r);
  clear_debris(tmp(), live);
}

// While a conversion is held midway, its folder is marked and locked; a batch into the same
// folder leaves it alone, and both complete.
TEST_F(ProgramTest, ALiveRunsFolderIsLockedMarkedAndLeftAlone) {
  write("long.int", long_document());
  write("b.int", "AB");
  fs::create_directory(at("out"));
  ProgramRun other;
  std::vector<std::string> during;
  ProgramSpec s = spec({"convert", "--progress-fd", "3", "long.int", "out/long.dif"});
  s.while_held = [&](pid_t, int) {
    during = names_in(at("out"));
    ASSERT_EQ(during.size(), 1u);
    const std::string folder = at("out/" + during[0]);
    std::ifstream marker(folder + "/.jqr18t-owner");
    std::string line;
    std::getline(marker, line);
    EXPECT_EQ(line, kMarkerLine);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "locked by its owner";
    ::close(fd);
    other = run({"batch", "-o", "out", "b.int"});
  };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err.find("removed"), std::string::npos) << other.err;
  ASSERT_EQ(during.size(), 1u);
  EXPECT_TRUE(during[0].starts_with(".jqr18t-")) << during[0];
  EXPECT_EQ(Bytes{read("out/b.dif")}, Bytes{framed("AB")});
  EXPECT_TRUE(same_bytes(read("out/long.dif"), run({"convert", "long.int", "-"}).out));
}

TEST_F(ProgramTest, TwoBatchesIntoOneFolderAtOnceBothComplete) {
  std::vector<std::string> first{"batch", "-q", "-j", "3", "-o", "out"}, second = first;
  for (int i = 0; i < 24; ++i) {
    const std::string doc = "Document " + std::to_string(i) + tok("HNL") + std::string(20000, 'x');
    write("a" + std::to_string(i) + ".int", doc);
    write("b" + std::to_string(i) + ".int", doc);
    first.push_back("a" + std::to_string(i) + ".int");
    second.push_back("b" + std::to_string(i) + ".int");
  }
  ProgramRun a;
  std::thread alongside([&] { a = run(first); });
  const ProgramRun b = run(second);
  alongside.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  for (int i = 0; i < 24; ++i) {
    const std::string expected = run({"convert", "a" + std::to_string(i) + ".int", "-"}).out;
    EXPECT_TRUE(same_bytes(read("out/a" + std::to_string(i) + ".dif"), expected)) << i;
    EXPECT_TRUE(same_bytes(read("out/b" + std::to_string(i) + ".dif"), expected)) << i;
  }
}

}  // namespace
}  // namespace jqr::test
