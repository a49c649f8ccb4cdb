// jqr18t batch on sets as a hostile user makes them: documents from lists (a file or standard
// input, one path a line or NUL-separated, odd names and empty entries), handed-over inputs
// under every signal, a signal after the last document, names with control characters in the
// summary, and fewer descriptors than the jobs asked for would need.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "jqr18t.h"
#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class BatchSets : public ProgramTest {
 protected:
  // Whether a worker of the batch converting into `folder` holds a converted document.
  bool staged_in(const std::string& folder) const {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(at(folder), ignored)) {
      if (entry.path().extension() == ".dif" &&
          entry.path().parent_path().parent_path().filename().string().starts_with(".jqr18t-")) {
        return true;
      }
    }
    return false;
  }

  std::string converted(const std::string& bytes) const {
    write("alone.int", bytes);
    EXPECT_EQ(run({"convert", "-q", "alone.int", "alone.dif"}).status, 0);
    const std::string out = read("alone.dif");
    fs::remove(at("alone.int"));
    fs::remove(at("alone.dif"));
    return out;
  }
};

struct ListCase {
  const char* name;
  const char* option;
  char separator;
  bool from_standard_input;
};

class BatchLists : public BatchSets, public ::testing::WithParamInterface<ListCase> {};

// Names with spaces, a leading dash and bytes that are not UTF-8, and with a newline where NUL
// separates them; an empty entry is refused in its place and the rest converted; a second run
// over the same list with --skip-existing converts nothing again.
TEST_P(BatchLists, ConvertWhatTheyNameAndResume) {
  const ListCase& c = GetParam();
  std::vector<std::string> names{"in/a letter.int", "in/-dash.int", "in/caf\xe9.int"};
  if (c.separator == '\0') names.push_back("in/new\nline.int");
  std::string listing;
  for (size_t i = 0; i < names.size(); ++i) {
    write(names[i], "AB" + std::string(i + 1, 'x'));
    listing += names[i] + c.separator;
    if (i == 1) listing += c.separator;  // an empty entry, the third of the list
  }
  write("list", listing);
  const std::string list = c.from_standard_input ? "-" : "list";
  const std::string shown = c.from_standard_input ? "standard input" : "list";
  const ProgramRun r =
      run({"batch", "-o", "out", c.option, list}, c.from_standard_input ? listing : "");
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_NE(r.err.find(std::to_string(names.size() + 1) + " documents: " +
                       std::to_string(names.size()) + " converted, 0 with warnings, 1 failed"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  " + shown + ":3: invalid zero-length file name (64)"), std::string::npos)
      << r.err;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string output = "out/" + fs::path(names[i]).stem().string() + ".dif";
    EXPECT_EQ(Bytes{read(output)}, Bytes{converted("AB" + std::string(i + 1, 'x'))}) << output;
  }
  const ProgramRun again = run({"batch", "--skip-existing", "-o", "out", c.option, list},
                               c.from_standard_input ? listing : "");
  EXPECT_NE(again.err.find("0 converted, 0 with warnings, 1 failed, " +
                           std::to_string(names.size()) + " skipped (output already there)"),
            std::string::npos)
      << again.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, BatchLists,
    ::testing::Values(ListCase{"lines", "--files-from", '\n', false},
                      ListCase{"lines_on_standard_input", "--files-from", '\n', true},
                      ListCase{"nul_separated", "--files0-from", '\0', false},
                      ListCase{"nul_separated_on_standard_input", "--files0-from", '\0', true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a list names must be files, and each output its own.
TEST_F(BatchSets, AListIsRefusedWhenItNamesNothingAndItsPairsOneByOne) {
  write("empty", "");
  write("a/doc.int", "AB");
  write("b/doc.int", "CD");
  write("pairs", "a/doc.int\nb/doc.int\n-\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {{"--files-from", "empty"},
            66,
            "jqr18t: no documents to convert: the list 'empty' names no file\n"},
           {{"--files-from", "missing"},
            66,
            "jqr18t: cannot read the list 'missing': No such file or directory\n"},
           {{"--files-from", "a"}, 66, "jqr18t: cannot read the list 'a': Is a directory\n"},
           {{"--files0-from", "/proc/self/mem"},  // opens, and fails at its first read
            66,
            "jqr18t: cannot read the list '/proc/self/mem': Input/output error\n"},
           {{"--files-from", "pairs", "a/doc.int"},
            64,
            "jqr18t: batch takes its files as arguments or from a list, not both\n"},
           {{},
            64,
            "jqr18t: batch needs its files: FILE ..., --files-from LIST or --files0-from "
            "LIST\n"}}) {
    std::vector<std::string> args{"batch", "-o", "out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.line);
    EXPECT_FALSE(exists("out"));
  }
  const ProgramRun pairs = run({"batch", "-o", "out", "--files-from", "pairs"});
  EXPECT_EQ(pairs.status, 64) << pairs.err;
  EXPECT_NE(pairs.err.find("  b/doc.int: another document of the list is converted to "
                           "'out/doc.dif'; convert them in separate batches (64)"),
            std::string::npos)
      << pairs.err;
  EXPECT_NE(pairs.err.find("  -: a list names files: standard input is not one (64)"),
            std::string::npos)
      << pairs.err;
  EXPECT_EQ(Bytes{read("out/doc.dif")}, Bytes{converted("AB")});
}

// Handed over, an input goes once its output is in place, and only then: whichever signal
// stops the batch, every document is either in place with its input gone, or not converted
// with its input kept, never neither.
TEST_F(BatchSets, HandedOverInputsOfDocumentsNotInPlaceStayWhateverTheSignal) {
  std::string line = "The quick brown fox jumps over the lazy dog." + tok("HNL");
  std::string doc;
  for (int i = 0; i < 400000; ++i) doc += line;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove_all(at("out"));
    std::vector<std::string> args{"batch", "--hand-over", "-j", "3", "-o", "out"};
    for (int n = 0; n < 12; ++n) {
      write("d" + std::to_string(n) + ".int", doc);
      args.push_back("d" + std::to_string(n) + ".int");
    }
    ProgramSpec s = spec(args);
    // Once the first document is converted, while the others are under way or waiting.
    s.while_running = [this, signal](pid_t pid) {
      const auto deadline = Clock::now() + 10s;
      while (Clock::now() < deadline && still_running(pid) && !staged_in("out")) {
        std::this_thread::sleep_for(1ms);
      }
      ::kill(pid, signal);
    };
    const ProgramRun r = run_program(s);
    // Where interrupts may be lost and sent again, all may be converted before one is seen.
    if (kInterruptRepeat.count() == 0) {
      EXPECT_EQ(r.status, 13) << r.err;
    }
    int kept = 0;
    for (int n = 0; n < 12; ++n) {
      const std::string name = "d" + std::to_string(n);
      EXPECT_NE(exists(name + ".int"), exists("out/" + name + ".dif")) << name << "\n" << r.err;
      kept += exists(name + ".int") ? 1 : 0;
    }
    if (r.status == 13) {
      EXPECT_GT(kept, 0);
    }
  }
}

// A signal that comes once every document is in place changes nothing: the batch converted.
// The batch is held (SIGSTOP) once the last output is there, signalled, and let go; a batch
// that had ended by then proves nothing, and the round is run again.
TEST_F(BatchSets, ASignalAfterTheLastDocumentExitsAsConverted) {
  std::vector<std::string> args{"batch", "-j", "2", "-o", "out"};
  for (int n = 0; n < 40; ++n) {
    write("d" + std::to_string(n) + ".int", "AB" + std::to_string(n));
    args.push_back("d" + std::to_string(n) + ".int");
  }
  bool shown = false;
  for (int round = 0; round < 20 && !shown; ++round) {
    fs::remove_all(at("out"));
    bool held = false;
    ProgramSpec s = spec(args);
    s.while_running = [this, &held](pid_t pid) {
      while (still_running(pid) && !exists("out/d39.dif")) std::this_thread::sleep_for(100us);
      if (::kill(pid, SIGSTOP) != 0) return;
      held = still_running(pid);
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGCONT);
    };
    const ProgramRun r = run_program(s);
    if (!held) continue;
    shown = true;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("40 documents: 40 converted"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(shown) << "the batch always ended before it could be held";
}

// A document's exception list is never the file it reads, and what a document writes through a
// link never reaches another document's input: refused with 64 and the file kept.  (An output
// or a page that is its own input is in the table of every door, python/tests/test_sets.py.)
struct WrittenOverCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // link, what it leads to
  std::vector<std::string> args;                           // after "batch"
  std::string kept;                                        // holds "AB" before and after
  std::string line;                                        // in standard error
};

class WrittenOver : public BatchSets, public ::testing::WithParamInterface<WrittenOverCase> {};

TEST_P(WrittenOver, IsRefusedAndTheFileKept) {
  const WrittenOverCase& c = GetParam();
  fs::create_directories(at("in"));
  fs::create_directories(at("out"));
  write("in/a.int", "AB");
  write("in/b.int", "AB");
  write(c.kept, "AB");
  for (const auto& [link, target] : c.links) fs::create_symlink(target, at(link));
  std::vector<std::string> args{"batch"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, 64) << r.err;
  EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  EXPECT_EQ(read(c.kept), "AB");
}

INSTANTIATE_TEST_SUITE_P(
    Files, WrittenOver,
    ::testing::Values(
        WrittenOverCase{"list_by_name",
                        {},
                        {"--list", "-o", "out", "out/a.lst"},
                        "out/a.lst",
                        "\n  out/a.lst: the list 'out/a.lst' is the input file; name another "
                        "output (64)\n"},
        WrittenOverCase{"list_through_a_link",
                        {{"out/a.lst", "../in/a.int"}},
                        {"--list", "-o", "out", "in/a.int"},
                        "in/a.int",
                        "\n  in/a.int: the list 'out/a.lst' is the input file; name another "
                        "output (64)\n"},
        WrittenOverCase{"output_through_a_link_to_another_input",
                        {{"out/a.dif", "../in/b.int"}},
                        {"-j", "1", "-o", "out", "in/a.int", "in/b.int"},
                        "in/b.int",
                        "\n  in/a.int: the output 'out/a.dif' is the input file of another "
                        "document; name another output (64)\n"},
        WrittenOverCase{"list_through_a_link_to_another_input",
                        {{"out/a.lst", "../in/b.int"}},
                        {"-j", "1", "--list", "-o", "out", "in/a.int", "in/b.int"},
                        "in/b.int",
                        "\n  in/a.int: the list 'out/a.lst' is the input file of another "
                        "document; name another output (64)\n"},
        WrittenOverCase{"page_through_a_link_to_another_input",
                        {{"out/a.html", "../in/b.int"}},
                        {"-j", "1", "--html", "-o", "out", "in/a.int", "in/b.int"},
                        "in/b.int",
                        "\n  in/a.int: the page 'out/a.html' is the input file of another "
                        "document; name another output (64)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure's line keeps its whole reason, and a name with a newline or an escape in it is
// written escaped, so that each document's line is one line; a backslash and each byte that
// is not UTF-8 are escaped too, so that no two names give one line.
TEST_F(BatchSets, AFailureLineIsOneLineWhateverTheName) {
  const std::pair<std::string, std::string> names[] = {
      {"bad\nname.int", "bad\\nname.int"},
      {"bad\\nname.int", "bad\\\\nname.int"},  // a backslash, not a newline
      {"esc\x1b[31mred.int", "esc\\x1b[31mred.int"},
      {"c\xff.int", "c\\xff.int"},
      {"c\xfe.int", "c\\xfe.int"},
  };
  std::vector<std::string> args{"batch", "-o", "out"};
  for (const auto& [name, shown] : names) {
    write(name, "A\x1bX");
    args.push_back(name);
  }
  const ProgramRun r = run(args);
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("\n  bad\\nname.int: 'bad\\nname.int' is not a valid intermediate file: "
                       "the ESC at byte 1 (0x1) is not followed by GS (look at it with 'jqr18t "
                       "show'): \"A\" >>ESC<< \"X\" (5)\n"),
            std::string::npos)
      << r.err;
  for (const auto& [name, shown] : names) {
    EXPECT_NE(r.err.find("\n  " + shown + ": '" + shown + "' is not a valid"), std::string::npos)
        << shown << "\n"
        << r.err;
  }
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

// Fewer descriptors than -j would need: the jobs are lowered, with a warning, and every
// document converts.
TEST_F(BatchSets, JobsAreLoweredToWhatTheDescriptorsCanFeed) {
  std::vector<std::string> files;
  for (int n = 0; n < 30; ++n) {
    write("d" + std::to_string(n) + ".int", "AB" + std::to_string(n));
    files.push_back("d" + std::to_string(n) + ".int");
  }
  ProgramSpec s = spec({"batch", "-q", "-j", "64", "-o", "out"});
  s.args.insert(s.args.end(), files.begin(), files.end());
  s.prefix = {"sh", "-c", "ulimit -n 40 && exec \"$@\"", "sh"};
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("jqr18t: warning: 40 open files allowed (ulimit -n) feed "),
            std::string::npos)
      << r.err;
  for (const std::string& file : files) {
    EXPECT_TRUE(exists("out/" + fs::path(file).stem().string() + ".dif")) << file;
  }
}

}  // namespace
}  // namespace jqr::test
