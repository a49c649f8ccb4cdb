// Mistakes on the command line: each is one line on standard error that begins "jqr18t:", names
// the command, and says what was most likely meant; nothing runs and the status is 64.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

constexpr int kUsage = 64;

struct Mistake {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // the whole of standard error
};

class CommandLineTest : public ProgramTest {
 protected:
  // Each is refused with 64 and exactly its message, and none writes anything.
  void expect_refused(std::span<const Mistake> mistakes) const {
    for (const Mistake& m : mistakes) {
      SCOPED_TRACE(m.name);
      const ProgramRun r = run(m.args);
      EXPECT_EQ(r.status, kUsage);
      EXPECT_EQ(r.err, m.message);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(std::filesystem::is_empty(work())) << "a mistake writes nothing";
  }
};

TEST_F(CommandLineTest, AMistakeIsOneLineWithWhatWasMeant) {
  const Mistake mistakes[] = {
      {"a misspelt command",
       {"convrt", "doc.int"},
       "jqr18t: 'convrt' is not a command; did you mean 'convert'?\n"},
      {"the start of a command",
       {"enc", "doc.jqn"},
       "jqr18t: 'enc' is not a command; did you mean 'encode'?\n"},
      {"no such command",
       {"frobnicate"},
       "jqr18t: 'frobnicate' is not a command; the commands are convert, show, encode, batch, "
       "check and serve\n"},
      {"no command at all",
       {},
       "jqr18t: a command is needed: convert, show, encode, batch, check or serve (see "
       "'jqr18t --help')\n"},
      {"a misspelt option",
       {"show", "--prevew", "doc.dif"},
       "jqr18t: show: no option '--prevew'; did you mean '--preview'?\n"},
      {"two letters swapped, with its value",
       {"convert", "--ouptut=out.dif", "doc.int"},
       "jqr18t: convert: no option '--ouptut'; did you mean '--output'?\n"},
      {"an option of convert's that batch does not take",
       {"batch", "--list-file", "x.lst", "-o", "out", "doc.int"},
       "jqr18t: batch: no option '--list-file'\n"},
      {"a misspelt option of the program's own",
       {"--versoin"},
       "jqr18t: no option '--versoin'; did you mean '--version'? (a command's options follow the "
       "command: 'jqr18t convert --help')\n"},
      {"a missing argument", {"convert"}, "jqr18t: convert: input is required\n"},
      {"one argument too many",
       {"convert", "a.int", "b.dif", "c.dif"},
       "jqr18t: convert: the following argument was not expected: c.dif\n"},
      {"a value out of its range",
       {"batch", "-j", "0", "-o", "out", "doc.int"},
       "jqr18t: batch: --jobs: takes a whole number from 1 to 1024, not '0'\n"},
      {"a value of none of its words",
       {"show", "--color", "pink", "doc.dif"},
       "jqr18t: show: --color: pink not in {auto,always,never}\n"},
      {"options that exclude each other",
       {"convert", "--mark", "--list", "doc.int"},
       "jqr18t: convert: --list excludes --mark\n"},
      {"a list that takes no file",
       {"encode", "--tokens", "letter.jqn"},
       "jqr18t: encode: file excludes --tokens\n"},
  };
  expect_refused(mistakes);
}

// A value an option cannot take is one line of the same form whatever the command and the
// option: the command, the option, what it takes and what it was given, shown escaped.
TEST_F(CommandLineTest, AWrongValueIsOneLineNamingTheCommandAndTheOption) {
  const Mistake mistakes[] = {
      {"not a number",
       {"batch", "-j", "x", "-o", "out", "doc.int"},
       "jqr18t: batch: --jobs: takes a whole number from 1 to 1024, not 'x'\n"},
      {"not a whole number",
       {"batch", "--jobs=2.5", "-o", "out", "doc.int"},
       "jqr18t: batch: --jobs: takes a whole number from 1 to 1024, not '2.5'\n"},
      {"past any number's size",
       {"batch", "-j", "18446744073709551617", "-o", "out", "doc.int"},
       "jqr18t: batch: --jobs: takes a whole number from 1 to 1024, not "
       "'18446744073709551617'\n"},
      {"a number with a sign",
       {"check", "-j", "-3", "doc.dif"},
       "jqr18t: check: --jobs: takes a whole number from 1 to 1024, not '-3'\n"},
      {"too many jobs for the service",
       {"serve", "-j", "1025"},
       "jqr18t: serve: --jobs: takes a whole number from 1 to 1024, not '1025'\n"},
      {"no queue at all",
       {"serve", "--queue", "0"},
       "jqr18t: serve: --queue: takes a whole number from 1 to 1048576, not '0'\n"},
      {"connections that are no number",
       {"serve", "--max-connections", "many"},
       "jqr18t: serve: --max-connections: takes a whole number from 1 to 1048576, not 'many'\n"},
      {"an address without a port",
       {"serve", "--listen", "localhost"},
       "jqr18t: serve: --listen: takes HOST:PORT, [IPV6]:PORT or :PORT, such as 127.0.0.1:8080, "
       "not 'localhost'\n"},
      {"a size of nothing",
       {"serve", "--max-bytes", "0"},
       "jqr18t: serve: --max-bytes: takes a size from 1 byte to 16G, such as 65536, 512K or 64M, "
       "not '0'\n"},
      {"a time that is no number",
       {"serve", "--timeout", "soon"},
       "jqr18t: serve: --timeout: takes seconds from 0.001 to 86400 (a day), not 'soon'\n"},
      {"a paper of no name",
       {"show", "--paper", "a5", "--pdf", "-o", "x.pdf", "doc.dif"},
       "jqr18t: show: --paper: a5 not in {document,a4,letter,legal,system}\n"},
      {"a value missing at the end",
       {"batch", "-o", "out", "doc.int", "-j"},
       "jqr18t: batch: --jobs needs a value (N)\n"},
      {"an output missing",
       {"convert", "doc.int", "-o"},
       "jqr18t: convert: --output needs a value (FILE)\n"},
      {"an option given twice",
       {"serve", "--head-timeout", "5", "--head-timeout", "6"},
       "jqr18t: serve: --head-timeout is given 2 times; give it once\n"},
      {"an output given twice",
       {"convert", "-o", "a.dif", "-o", "b.dif", "doc.int"},
       "jqr18t: convert: --output is given 2 times; give it once\n"},
      {"control characters in the value",
       {"batch", "-j", "3\n\x1b[31m", "-o", "out", "doc.int"},
       "jqr18t: batch: --jobs: takes a whole number from 1 to 1024, not '3\\n\\x1b[31m'\n"},
  };
  expect_refused(mistakes);
}

// Every option of every command that takes a value, given none, says so on one line of the
// same form: found from the commands' help, so that an option added later is held to it too.
TEST_F(CommandLineTest, EveryOptionThatTakesAValueSaysSoWhenItHasNone) {
  // "  -j,--jobs N   ..." or "  --paper PAPER   ...": the option's long name and its value.
  const std::regex takes_a_value(R"(^  (?:-\w,)?(--[a-z][a-z-]*)(?:,--[a-z-]+)* ([A-Z]\S*))");
  size_t seen = 0;
  for (const char* command : {"convert", "show", "encode", "batch", "check", "serve"}) {
    const ProgramRun help = run({command, "--help"});
    ASSERT_EQ(help.status, 0);
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, takes_a_value)) continue;
      ++seen;
      SCOPED_TRACE(std::string(command) + " " + m[1].str());
      const ProgramRun r = run({command, m[1].str()});
      EXPECT_EQ(r.status, kUsage);
      EXPECT_EQ(r.err, "jqr18t: " + std::string(command) + ": " + m[1].str() + " needs a value (" +
                           m[2].str() + ")\n");
    }
  }
  EXPECT_GE(seen, 20u) << "the help of the commands was read";
  EXPECT_TRUE(std::filesystem::is_empty(work())) << "a mistake writes nothing";
}

// Every option a command's help names, its footer included, is one the command takes.
TEST_F(CommandLineTest, EachCommandTakesEveryOptionItsHelpNames) {
  for (const char* command : {"convert", "show", "encode", "batch", "check", "serve"}) {
    SCOPED_TRACE(command);
    const ProgramRun help = run({command, "--help"});
    ASSERT_EQ(help.status, 0);
    const std::regex option_name("--[a-z][a-z-]*[a-z]");
    std::set<std::string> named;
    for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option_name);
         it != std::sregex_iterator(); ++it) {
      named.insert(it->str());
    }
    EXPECT_GE(named.size(), 2u);
    for (const std::string& option : named) {
      const ProgramRun r = run({command, option});
      const bool refused = r.err.find("no option") != std::string::npos ||
                           r.err.find("not expected") != std::string::npos;
      EXPECT_FALSE(refused) << option << ": " << r.err;
    }
  }
}

// A PDF is not for a terminal: written there only when asked for with -o -.
TEST_F(CommandLineTest, APdfGoesToATerminalOnlyWhenAskedFor) {
  write("doc.dif", "\x1b[1$KA\x1b[0$K");
  ProgramSpec to_terminal = spec({"show", "--pdf", "doc.dif"});
  const TerminalRun refused = run_in_terminal(to_terminal);
  EXPECT_EQ(refused.status, kUsage);
  EXPECT_NE(refused.screen.find("jqr18t: show --pdf writes a PDF, which a terminal cannot show: "
                                "give -o FILE (or -o - to write it here all the same)"),
            std::string::npos)
      << refused.screen;
  EXPECT_EQ(refused.screen.find("%PDF"), std::string::npos);
  const TerminalRun asked = run_in_terminal(spec({"show", "--pdf", "doc.dif", "-o", "-"}));
  EXPECT_EQ(asked.status, 0);
  EXPECT_NE(asked.screen.find("%PDF"), std::string::npos);
  const ProgramRun piped = run({"show", "--pdf", "doc.dif"});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("%PDF")) << "a pipe takes the PDF as it is";
}

// Control bytes are not for a terminal either: encode and convert write them there only when
// standard output is named.
TEST_F(CommandLineTest, ControlBytesGoToATerminalOnlyWhenAskedFor) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"encode"},
       "jqr18t: encode writes control bytes, which a terminal acts on instead of showing: give "
       "-o FILE (or -o - to write them here all the same)"},
      {{"convert", "-"},
       "jqr18t: convert writes control sequences, which a terminal acts on instead of showing: "
       "give an OUTPUT (or - to write them here all the same)"},
  };
  for (const auto& [args, said] : cases) {
    ProgramSpec s = spec(args);
    // A program that took the terminal would wait there for its input: not for long.
    s.while_running = [](pid_t pid) {
      for (int i = 0; i < 100 && still_running(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (still_running(pid)) ::kill(pid, SIGKILL);
    };
    const TerminalRun refused = run_in_terminal(s);
    EXPECT_EQ(refused.status, kUsage) << args[0];
    EXPECT_NE(refused.screen.find(said), std::string::npos) << refused.screen;
  }
  const ProgramRun piped = run({"encode"}, "\"a\" {BBT}");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Bytes{piped.out}, Bytes{"a\x1b\x1d"
                                    "BBT\x1e"})
      << "a pipe takes the bytes as they are";
}

}  // namespace
}  // namespace jqr::test
