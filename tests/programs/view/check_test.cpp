// jqr18t check on broken documents: every problem the views would meet, a line each with its
// file and byte offset, in the order the files were given however many threads read them; the
// exit status of sound files, of problems and of files that cannot be checked; the JSON lines.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

using namespace std::chrono_literals;

class CheckTest : public ProgramTest {};

struct BrokenCase {
  const char* name;
  std::string dif;
  std::string report;  // what check prints for a file of that name
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The bodies start at byte 5, after ESC "[1$K".
TEST_F(CheckTest, TellsEachProblemOfABrokenDocumentWithItsByteOffset) {
  const std::string start = csi("1$K"), end = csi("0$K");
  const BrokenCase cases[] = {
      {"sound", framed(csi("1$]") + "H" + csi("0$]") + "text"), ""},
      {"unclosed", framed(csi("1$]") + "all of it"),
       "byte 5: a header or footer that never closes: what follows it is shown as text (ESC "
       "\"[1$]\"): the header opened at byte 5\n"},
      {"damaged", framed(csi("1$]") + "H" + csi("0$}") + csi("1$^") + "F" + csi("0$^")),
       "byte 16: a header or footer opened while another is open: that one is taken as closed "
       "here (ESC \"[1$^\"): the header opened at byte 5\n"},
      {"cut", start + "text" + csi("12"),
       "byte 9: a sequence cut off (ESC \"[12\")\nbyte 13: the document ends without its end "
       "sequence (ESC \"[0$K\"): it may be cut off\n"},
      {"cut in its signature", "\x1b[1",
       "byte 0: a sequence cut off (ESC \"[1\")\nbyte 3: the document ends without its end "
       "sequence (ESC \"[0$K\"): it may be cut off\n"},
      {"unreadable",
       framed("a\x90"
              "b\x90"),
       "byte 6: a byte that stands for no character in the default set (0x90)\nbyte 8: a byte "
       "that stands for no character in the default set (0x90)\n"},
      {"margins", framed(csi("40$@") + csi("30$A")),
       "byte 11: a left margin past the right margin: each line holds one column (ESC "
       "\"[30$A\"): left margin 40, right margin 30\n"},
      {"bounds", framed(csi("99999999$L") + csi("5000 N")),
       "byte 5: a page length longer than a sheet can be (ESC \"[99999999$L\"): 99999999 asked "
       "for; 1197 lines used\nbyte 17: a tab stop further right than a sheet can be (ESC \"[5000 "
       "N\"): column 5000 asked for; 999 used\n"},
      {"many", framed(repeated("\x90", 150)),
       "byte 104: a byte that stands for no character in the default set (0x90)\n"
       "50 further problems not listed one by one\n"},
  };
  for (const BrokenCase& c : cases) {
    const std::string file = std::string(c.name) + ".dif";
    write(file, c.dif);
    const ProgramRun checked = run({"check", file});
    EXPECT_EQ(checked.status, c.report.empty() ? 0 : 12) << c.name << ": " << checked.err;
    std::string expected;
    std::istringstream lines(c.report);
    for (std::string line; std::getline(lines, line);) expected += "'" + file + "': " + line + "\n";
    if (std::string(c.name) == "many") {
      EXPECT_TRUE(checked.out.ends_with(expected)) << checked.out;  // the 100th, then the count
      EXPECT_EQ(std::count(checked.out.begin(), checked.out.end(), '\n'), 101);
    } else {
      EXPECT_EQ(checked.out, expected) << c.name;
    }
    EXPECT_NE(checked.err.find(c.report.empty() ? "1 file: 1 sound, 0 with problems"
                                                : "1 file: 0 sound, 1 with problems"),
              std::string::npos)
        << checked.err;
  }
}

// Many files on many threads are told in the order given; the status is the first failure's,
// or 12 when only problems were found.
TEST_F(CheckTest, ManyFilesInTheirOrderWithTheStatusOfTheWorst) {
  std::vector<std::string> args{"check", "-j", "4"};
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string file = "d" + std::to_string(i) + ".dif";
    write(file, i % 7 == 3 ? csi("1$K") + "x" : framed("x"));
    if (i % 7 == 3) {
      expected += "'" + file +
                  "': byte 6: the document ends without its end sequence (ESC "
                  "\"[0$K\"): it may be cut off\n";
    }
    args.push_back(file);
  }
  const ProgramRun warned = run(args);
  EXPECT_EQ(warned.status, 12) << warned.err;
  EXPECT_EQ(warned.out, expected);
  EXPECT_NE(warned.err.find("jqr18t: 40 files: 34 sound, 6 with problems, 0 could not be "
                            "checked\n"),
            std::string::npos)
      << warned.err;
  write("letter.int", "plain text");
  ::mkdir(at("folder.dif").c_str(), 0755);
  const struct {
    std::string file;
    int status;
    std::string said;
  } failures[] = {
      {"letter.int", 65,
       "'letter.int': it is not a Navy DIF document: it does not begin with ESC \"[1$K\" "
       "(convert an intermediate file first)\n"},
      {"empty.dif", 65, "'empty.dif': it is empty, not a Navy DIF document\n"},
      {"missing.dif", 3, "'missing.dif': cannot open it: No such file or directory\n"},
      {"folder.dif", 3, "'folder.dif': cannot open it: Is a directory\n"},
  };
  write("empty.dif", "");
  for (const auto& f : failures) {
    const ProgramRun failed = run({"check", "d3.dif", f.file, "d0.dif", "missing.dif"});
    EXPECT_EQ(failed.status, f.status) << f.file << ": the first failure's";
    // A file that could not be checked is a failure line of its own, as every command's.
    EXPECT_NE(failed.err.find("jqr18t: " + f.said), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find(f.said), std::string::npos) << failed.out;
  }
  EXPECT_EQ(run({"check"}).status, 64);
}

TEST_F(CheckTest, JsonGivesAnObjectALineForEachFileThenTheSummary) {
  write("cut.dif", csi("1$K") + "a\x90");
  write("sound.dif", framed("a"));
  const ProgramRun checked = run({"check", "--json", "cut.dif", "sound.dif", "gone.dif"});
  EXPECT_EQ(checked.status, 3);
  std::istringstream lines(checked.out);
  std::vector<nlohmann::json> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(objects.size(), 4u) << checked.out;
  EXPECT_EQ(objects[0]["file"], "cut.dif");
  EXPECT_EQ(objects[0]["status"], "warnings");
  EXPECT_EQ(objects[0]["count"], 2);
  EXPECT_EQ(objects[0]["problems"][0]["offset"], 6);
  EXPECT_EQ(objects[0]["problems"][0]["bytes"], "0x90");
  EXPECT_EQ(objects[0]["problems"][0]["unreadable"], true);
  EXPECT_EQ(objects[0]["problems"][1]["offset"], 7);
  EXPECT_EQ(objects[0]["problems"][1]["unreadable"], false);
  EXPECT_EQ(objects[1]["status"], "sound");
  EXPECT_EQ(objects[2]["status"], "failed");
  EXPECT_EQ(objects[2]["code"], 3);
  EXPECT_EQ(objects[3]["summary"]["files"], 3);
  EXPECT_EQ(objects[3]["summary"]["warnings"], 1);
  EXPECT_EQ(objects[3]["summary"]["failed"], 1);
  write("caf\xE9.dif", framed("x"));
  const ProgramRun latin = run({"check", "--json", "caf\xE9.dif"});
  EXPECT_EQ(latin.status, 0);
  const auto latin_line = nlohmann::json::parse(latin.out.substr(0, latin.out.find('\n')));
  EXPECT_EQ(latin_line["file"], "caf\xEF\xBF\xBD.dif");
  EXPECT_EQ(latin_line["file_bytes"], "636166e92e646966") << "the name's own bytes";
  EXPECT_FALSE(objects[1].contains("file_bytes")) << "only for a name that is not UTF-8";
}

// A report that never reaches its reader is no report: a full disk ends check with 4 and one
// line, whatever the files held; a text report of sound files has nothing to lose.
TEST_F(CheckTest, AReportThatCannotBeWrittenIsAWriteError) {
  write("cut.dif", csi("1$K") + "a\x90");
  write("sound.dif", framed("a"));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"check", "--json", "sound.dif"},
       4,
       "jqr18t: cannot write standard output: No space left on device\n"},
      {{"check", "cut.dif", "sound.dif"},
       4,
       "jqr18t: cannot write standard output: No space left on device\n"},
      {{"check", "sound.dif"},
       0,
       "jqr18t: 1 file: 1 sound, 0 with problems, 0 could not be checked\n"},
  };
  for (const auto& c : cases) {
    ProgramSpec s = spec(c.args);
    s.stdout_path = "/dev/full";
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
}

// More files at once than the open-file limit allows: the soft limit is raised as far as the
// hard one, and past that fewer are read at a time, with a warning; no sound file is failed.
TEST_F(CheckTest, MoreThreadsThanDescriptorsWaitInsteadOfFailingFiles) {
  std::vector<std::string> args{"check", "-j", "64"};
  const std::string document = framed(std::string(20000, 'a'));
  for (int i = 0; i < 400; ++i) {
    write("f" + std::to_string(i) + ".dif", document);
    args.push_back("f" + std::to_string(i) + ".dif");
  }
  const struct {
    const char* limit;
    bool warned;
  } cases[] = {{"-Sn 24", false}, {"-n 24", true}};
  for (const auto& c : cases) {
    ProgramSpec s = spec(args);
    s.prefix = {"sh", "-c", std::string("ulimit ") + c.limit + " && exec \"$@\"", "sh"};
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, 0) << c.limit << ": " << r.err;
    EXPECT_NE(r.err.find("jqr18t: 400 files: 400 sound, 0 with problems, 0 could not be checked"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("open files allowed (ulimit -n)") != std::string::npos, c.warned)
        << c.limit << ": " << r.err;
  }
}

TEST_F(CheckTest, CtrlCWhileAFileIsReadEndsWithThirteen) {
  ASSERT_EQ(::mkfifo(at("waiting.dif").c_str(), 0600), 0);
  ProgramSpec s = spec({"check", "waiting.dif"});
  s.while_running = [](pid_t pid) {
    std::this_thread::sleep_for(300ms);
    const auto sent = std::chrono::steady_clock::now();
    // Once, or again and again where interrupts may be lost (see kInterruptRepeat).
    bool signalled = false;
    auto last = sent;
    while (still_running(pid) && std::chrono::steady_clock::now() - sent < 5s) {
      const auto now = std::chrono::steady_clock::now();
      if (!signalled || (kInterruptRepeat.count() != 0 && now - last >= kInterruptRepeat)) {
        ::kill(pid, SIGINT);
        signalled = true;
        last = now;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 13) << r.err;
  EXPECT_NE(r.err.find("1 not checked (cancelled)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace jqr::test
