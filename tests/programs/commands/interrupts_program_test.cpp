// Inputs that never end, Ctrl-C and SIGTERM in every command that converts, and a disk that
// fills: the program stops soon, says why, and leaves nothing behind.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "program_fixture.h"
#include "support/notation.h"

namespace jqr::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until `found` holds or the program has ended; false after `patience`.
bool wait_until(pid_t pid, const std::function<bool()>& found, Clock::duration patience = 20s) {
  const auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline && still_running(pid)) {
    if (found()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

bool has_entry(const std::string& folder, const std::string& prefix, const std::string& inside) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    if (inside.empty() || fs::exists(entry.path() / inside, ignored)) return true;
  }
  return false;
}

// Sends `signal` once `ready` holds (or, should it never, after a while anyway), then SIGKILL
// if the program is still running five seconds later, so that a program that ignores the
// signal fails the test instead of hanging it.
std::function<void(pid_t)> signal_when(std::function<bool()> ready, int signal,
                                       Clock::time_point& sent) {
  return [ready = std::move(ready), signal, &sent](pid_t pid) {
    wait_until(pid, ready, 10s);
    sent = Clock::now();
    // Once, or where interrupts may be lost again and again (see kInterruptRepeat).
    const Clock::duration repeat =
        kInterruptRepeat.count() != 0 ? Clock::duration(kInterruptRepeat) : 5s;
    while (still_running(pid) && Clock::now() - sent < 5s) {
      ::kill(pid, signal);
      wait_until(
          pid, [] { return false; }, repeat);
    }
    if (still_running(pid)) ::kill(pid, SIGKILL);
  };
}

struct EndlessCase {
  const char* name;
  std::string input;  // as given to convert
  std::string named;  // as the message names it
  bool fifo;          // the input is a FIFO that no one writes to
  bool stdin_open;    // standard input stays open and sends nothing
};

class EndlessInputs : public ProgramTest, public ::testing::WithParamInterface<EndlessCase> {};

// Handlers are in place once the copy has appeared under TMPDIR.
TEST_P(EndlessInputs, CtrlCOrSigtermStopsTheCopyWithinASecond) {
  const EndlessCase& c = GetParam();
  if (c.fifo) {
    ASSERT_EQ(::mkfifo(at(c.input).c_str(), 0600), 0);
  }
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    Clock::time_point sent;
    ProgramSpec s = spec({"convert", c.input, "out.dif"});
    s.input_stays_open = c.stdin_open;
    s.while_running =
        signal_when([this] { return has_entry(tmp(), "jqr18t-", "JQR99INT.TMP"); }, signal, sent);
    const ProgramRun r = run_program(s);
    const auto took = Clock::now() - sent;
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(r.err,
              "jqr18t: conversion of " + c.named + " cancelled; nothing was left at 'out.dif'\n");
    EXPECT_FALSE(exists("out.dif"));
    EXPECT_TRUE(fs::is_empty(tmp())) << "the copy is gone";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, EndlessInputs,
    ::testing::Values(EndlessCase{"data_without_end", "/dev/zero", "'/dev/zero'", false, false},
                      EndlessCase{"standard_input_that_stays_silent", "-", "standard input", false,
                                  true},
                      EndlessCase{"fifo_without_a_writer", "in.fifo", "'in.fifo'", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ACopyOnATerminalShowsTheBytesCopiedSoFar) {
  bool typed = false;
  const TerminalRun r = run_in_terminal(
      spec({"convert", "/dev/zero", "out.dif"}), [&](const std::string& screen) -> char {
        if (typed || screen.find(" copied") == std::string::npos) {
          return 0;
        }
        typed = true;
        return '\x03';
      });
  ASSERT_TRUE(typed) << r.screen;
  EXPECT_EQ(r.status, 13) << r.screen;
  EXPECT_NE(r.screen.find("zero  copying the input: "), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("MB copied"), std::string::npos) << r.screen;
  EXPECT_NE(r.screen.find("cancelled; nothing was left at 'out.dif'"), std::string::npos)
      << r.screen;
  EXPECT_FALSE(exists("out.dif"));
}

std::string long_document() {
  std::string doc;
  for (int i = 0; i < 400000; ++i)
    doc += "The quick brown fox jumps over the lazy dog." + tok("HNL");
  return doc;
}

// show converts an intermediate file for its preview: SIGTERM there is Ctrl-C too.
TEST_F(ProgramTest, SigtermCancelsTheConversionOfAPreview) {
  write("doc.int", long_document());
  ProgramSpec s = spec({"show", "--preview", "--progress-fd", "3", "doc.int", "-o", "view.txt"});
  s.while_held = [](pid_t pid, int) { ::kill(pid, SIGTERM); };
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 13) << r.err;
  EXPECT_EQ(r.err, "jqr18t: the preview of 'doc.int' was cancelled; nothing was written\n");
  EXPECT_FALSE(exists("view.txt"));
}

TEST_F(ProgramTest, SigtermCancelsABatch) {
  const std::string doc = long_document();
  for (const char* name : {"a.int", "b.int", "c.int"}) write(name, doc);
  Clock::time_point sent;
  ProgramSpec s = spec({"batch", "-j", "1", "-o", "out", "a.int", "b.int", "c.int"});
  s.while_running =
      signal_when([this] { return has_entry(at("out"), ".jqr18t-", ""); }, SIGTERM, sent);
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 13) << r.err;
  // Where interrupts may be lost and are sent again, the last document may have begun before
  // one was handed on; it is cancelled then, and still leaves no output.
  if (kInterruptRepeat.count() == 0) {
    EXPECT_NE(r.err.find("not started (cancelled)"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(exists("out/c.dif"));
}

// A FIFO named as the output, which no one reads: the program waits for its reader, and
// SIGTERM ends the wait at once, whichever thread it lands on, as a cancel.
TEST_F(ProgramTest, SigtermEndsTheWaitForAnOutputFifosReader) {
  write("a.int", "AB");
  write("b.int", "CD");
  fs::create_directory(at("out"));
  ASSERT_EQ(::mkfifo(at("out/a.dif").c_str(), 0600), 0);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"convert", "a.int", "out/a.dif"},
       "jqr18t: conversion of 'a.int' cancelled; nothing was left at 'out/a.dif'\n"},
      {{"batch", "-j", "2", "-o", "out", "a.int", "b.int"},
       "\n  a.int: conversion of 'a.int' cancelled; nothing was left at 'out/a.dif' (13)\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(args[0]);
    Clock::time_point sent;
    const auto started = Clock::now();
    ProgramSpec s = spec(args);
    // Once the program has its handlers (its private folder is there) and waits.
    const bool batch = args[0] == "batch";
    s.while_running = signal_when(
        [&] {
          return has_entry(batch ? at("out") : tmp(), batch ? ".jqr18t-" : "jqr18t-", "") &&
                 Clock::now() - started > 300ms;
        },
        SIGTERM, sent);
    const ProgramRun r = run_program(s);
    EXPECT_LT(Clock::now() - sent, 1s);
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_TRUE(r.err.ends_with(line)) << r.err;
  }
}

// The first document of a batch converted and staged in its worker's folder, its run over:
// the filter's output there, the link it read gone.
bool first_staged(const std::string& out) {
  std::error_code ignored;
  bool staged = false, reading = false;
  for (auto it = fs::recursive_directory_iterator(out, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    staged = staged || name == "0.dif";
    reading = reading || name == "JQR99INT.TMP";
  }
  return staged && !reading;
}

// A signal that lands while no document is under way, the rest of the batch not started: the
// summary says what was left, with --quiet too, as the status is 13.
TEST_F(ProgramTest, ABatchCancelledBetweenDocumentsSaysWhatWasLeft) {
  write("a.int", "AB");
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "--quiet" : "");
    fs::remove_all(at("out"));
    Clock::time_point sent;
    std::vector<std::string> args{"batch", "-j", "1", "--files-from", "-", "-o", "out"};
    if (quiet) args.insert(args.begin() + 1, "-q");
    ProgramSpec s = spec(args);
    s.input = "a.int\n";  // and then nothing more, the list still open
    s.input_stays_open = true;
    s.while_running = signal_when([this] { return exists("out/a.dif") || first_staged(at("out")); },
                                  SIGTERM, sent);
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, 13) << r.err;
    EXPECT_EQ(r.err,
              "jqr18t: 1 document: 1 converted, 0 with warnings, 0 failed, the rest of the list "
              "not read (cancelled)\n");
  }
}

// A list on a pipe whose writer is slow: what was converted takes its name meanwhile, not once
// the list ends.
TEST_F(ProgramTest, ABatchPutsItsOutputsInPlaceWhileItsListKeepsItWaiting) {
  write("a.int", "AB");
  ProgramSpec s = spec({"batch", "--files-from", "-", "-o", "out"});
  s.input = "a.int\n";  // and then nothing more, the list still open
  s.input_stays_open = true;
  bool placed = false;
  Clock::time_point sent;
  s.while_running = signal_when([&] { return placed = exists("out/a.dif"); }, SIGTERM, sent);
  const ProgramRun r = run_program(s);
  EXPECT_TRUE(placed) << "the output took its name only once the list ended";
  EXPECT_EQ(r.status, 13) << r.err;
}

// A stop stops: whatever the input (5 GB of it, or a file a writer keeps appending to), SIGTERM
// ends the run at its next read, within a second, keeps the input and leaves nothing, in every
// command that converts.
struct StopCase {
  const char* name;
  std::vector<std::string> args;  // the input is doc.int
  std::string message;            // the line that ends standard error
};

class StopsAtOnce : public ProgramTest,
                    public ::testing::WithParamInterface<std::tuple<StopCase, bool>> {};

TEST_P(StopsAtOnce, SigtermEndsTheRunWithinASecond) {
  const auto& [c, growing] = GetParam();
  std::atomic<bool> writing{true};
  std::thread writer;
  std::ofstream(at("doc.int"), std::ios::binary).close();
  // Sparse, so that no disk is filled: 5 GB, or a file that grows by far more than a run reads
  // for as long as the run lasts.
  fs::resize_file(at("doc.int"), uint64_t{5} << 30);
  if (growing) {
    writer = std::thread([this, &writing] {
      for (uint64_t size = uint64_t{5} << 30; writing; size += uint64_t{256} << 20) {
        fs::resize_file(at("doc.int"), size);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  Clock::time_point sent;
  ProgramSpec s = spec(c.args);
  s.while_running =
      signal_when([start = Clock::now()] { return Clock::now() - start > 500ms; }, SIGTERM, sent);
  const ProgramRun r = run_program(s);
  const auto took = Clock::now() - sent;
  writing = false;
  if (writer.joinable()) writer.join();
  EXPECT_EQ(r.status, 13) << r.err;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
  EXPECT_TRUE(exists("doc.int")) << "the input is kept";
  if (!growing) {
    EXPECT_EQ(fs::file_size(at("doc.int")), uint64_t{5} << 30);
  }
  EXPECT_FALSE(exists("doc.dif"));
  EXPECT_FALSE(exists("out/doc.dif"));
  EXPECT_FALSE(exists("view.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StopsAtOnce,
    ::testing::Combine(
        ::testing::Values(
            StopCase{"convert",
                     {"convert", "doc.int"},
                     "jqr18t: conversion of 'doc.int' cancelled; nothing was left at "
                     "'doc.dif'\n"},
            StopCase{"handed_over",
                     {"convert", "--hand-over", "doc.int"},
                     "jqr18t: conversion of 'doc.int' cancelled; nothing was left at "
                     "'doc.dif'\n"},
            StopCase{"batch",
                     {"batch", "-o", "out", "doc.int"},
                     "  doc.int: conversion of 'doc.int' cancelled; nothing was left at "
                     "'out/doc.dif' (13)\n"},
            StopCase{"preview",
                     {"show", "--preview", "doc.int", "-o", "view.txt"},
                     "jqr18t: the preview of 'doc.int' was cancelled; nothing was written\n"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_growing_input" : "_huge_input");
    });

// A batch reads an input that is not a regular file as convert does, so that a stop reaches
// it: a FIFO that no one opens for writing, and data without end.  The copy lies under TMPDIR,
// as convert's does, and goes with the run.
TEST_F(ProgramTest, ABatchStopsOnInputsThatNeverEnd) {
  ASSERT_EQ(::mkfifo(at("in.fifo").c_str(), 0600), 0);
  for (const char* input : {"in.fifo", "/dev/zero"}) {
    SCOPED_TRACE(input);
    Clock::time_point sent;
    bool copying = false;
    ProgramSpec s = spec({"batch", "-o", "out", input});
    s.while_running = signal_when(
        [&] { return copying = has_entry(tmp(), "jqr18t-", "JQR99INT.TMP"); }, SIGTERM, sent);
    const ProgramRun r = run_program(s);
    EXPECT_LT(Clock::now() - sent, 1s);
    EXPECT_TRUE(copying) << "no copy under TMPDIR";
    EXPECT_EQ(r.status, 13) << r.err;
    const std::string name = fs::path(input).filename().string();
    const std::string output = "out/" + fs::path(input).stem().string() + ".dif";
    EXPECT_NE(r.err.find("conversion of '" + std::string(input) +
                         "' cancelled; nothing was left "
                         "at '" +
                         output + "' (13)"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(output));
    EXPECT_TRUE(fs::is_empty(tmp())) << "the copy is gone";
  }
  EXPECT_TRUE(exists("in.fifo"));
}

// A tmpfs of `size` at `folder`, mounted in a mount namespace of the program's own, so that
// it goes with the program; the names left in it afterwards are written to `listing`.  The
// test is skipped where namespaces or mounts are not allowed.
bool small_disks_allowed() {
  static const bool allowed =
      std::system(
          "d=$(mktemp -d) && unshare -m sh -c \"mount -t tmpfs -o size=256k "
          "jqr18t-test $d\" >/dev/null 2>&1; s=$?; rmdir \"$d\"; exit $s") == 0;
  return allowed;
}

// Each of `folders` on a tmpfs of its own.
void on_small_disks(ProgramSpec& s, const std::vector<std::string>& folders,
                    const std::string& listing, const char* size = "256k") {
  std::string mounts, listings;
  for (const std::string& folder : folders) {
    mounts += std::string("mount -t tmpfs -o size=") + size + " jqr18t-test '" + folder +
              "' || exit 99; ";
    listings += "ls -A '" + folder + "'; ";
  }
  const std::string script =
      mounts + "\"$@\"; status=$?; { " + listings + "} >'" + listing + "'; exit $status";
  s.prefix = {"unshare", "-m", "sh", "-c", script, "sh"};
}

void on_a_small_disk(ProgramSpec& s, const std::string& folder, const std::string& listing,
                     const char* size = "256k") {
  on_small_disks(s, {folder}, listing, size);
}

// The copy of an input that never ends fills TMPDIR, never the outputs' disk: the message
// names that, not a later symptom, and the copy is gone.
TEST_F(ProgramTest, ACopyThatFillsTheDiskSaysSo) {
  if (!small_disks_allowed()) GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
  fs::create_directory(at("small"));
  fs::create_directory(at("out"));
  const std::string copy_full =
      "cannot copy the input in the private directory '" + at("small") + "/jqr18t-";
  const std::string full = ": No space left on device (point TMPDIR elsewhere)";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "/dev/zero", "out/zero.dif"},
        std::vector<std::string>{"batch", "-o", "out", "/dev/zero"}}) {
    SCOPED_TRACE(args[0]);
    ProgramSpec s = spec(args);
    s.tmpdir = at("small");
    // Room for what a sanitizer's runtime puts into TMPDIR as the program starts.
    on_small_disks(s, {at("small"), at("out")}, at("left.txt"), "8m");
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, 4) << r.err;
    if (args[0] == "convert") {
      EXPECT_EQ(r.err.rfind("jqr18t: " + copy_full, 0), 0u) << r.err;
      EXPECT_TRUE(r.err.ends_with(full + "\n")) << r.err;
    } else {
      EXPECT_NE(r.err.find("\n  /dev/zero: " + copy_full), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(full + " (4)\n")) << r.err;
    }
    EXPECT_EQ(read("left.txt"), "");
  }
}

// Under a file size limit (ulimit -f) a write past it fails like any other, where the kernel
// would otherwise end the program with SIGXFSZ, its private folder left and the documents after
// it never converted: the document fails, the others convert, nothing is left.
TEST_F(ProgramTest, AFileSizeLimitFailsTheDocumentAndEndsNothingElse) {
  write("big.int", std::string(600000, 'x'));
  write("small.int", "AB");
  fs::create_directory(at("out"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "big.int", "out/big.dif"},
        std::vector<std::string>{"batch", "-j", "2", "-o", "out", "big.int", "small.int"}}) {
    SCOPED_TRACE(args[0]);
    ProgramSpec s = spec(args);
    // The limit in blocks of 512 bytes, set by a shell that leaves SIGXFSZ as it is.
    s.prefix = {"sh", "-c", "ulimit -f 200 && exec \"$@\"", "sh"};
    const ProgramRun r = run_program(s);
    // The filter's failed write: 4, or 13 when it aborts the run.
    EXPECT_TRUE(r.status == 4 || r.status == 13) << r.status << " " << r.err;
    EXPECT_NE(r.err.find("'out/big.dif'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was left"), std::string::npos) << r.err;
    const bool batch = args[0] == "batch";
    EXPECT_EQ(r.err.find("2 documents: 1 converted") != std::string::npos, batch) << r.err;
    EXPECT_FALSE(exists("out/big.dif"));
    EXPECT_EQ(exists("out/small.dif"), batch);
    EXPECT_FALSE(has_entry(at("out"), ".jqr18t-", "")) << "a private folder left";
  }
}

// The filter tells only that a write failed; the program finds out that the disk is full.
TEST_F(ProgramTest, AnOutputThatFillsTheDiskSaysSo) {
  if (!small_disks_allowed()) GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
  write("doc.int", std::string(600000, 'x'));
  fs::create_directory(at("small"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"convert", "doc.int", "small/doc.dif"},
        std::vector<std::string>{"batch", "-o", "small", "doc.int"}}) {
    SCOPED_TRACE(args[0]);
    ProgramSpec s = spec(args);
    on_a_small_disk(s, at("small"), at("left.txt"));
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("cannot write Navy DIF file 'small/doc.dif': No space left on device; "
                         "nothing was left there"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read("left.txt"), "");
  }
}

// The program's own lines of standard error, without what a sanitizer's runtime adds there.
std::string own_lines(const std::string& err) {
  std::string own;
  for (size_t at = 0; at < err.size();) {
    const size_t end = std::min(err.find('\n', at), err.size());
    if (err.compare(at, 8, "jqr18t: ") == 0) own += err.substr(at, end - at) + "\n";
    at = end + 1;
  }
  return own;
}

// A web page or PDF whose output fills the disk tells that alone: the reading the failed write
// stopped short is no problem of the document.  The copy of a pipe that fills TMPDIR says so as
// convert's does.
TEST_F(ProgramTest, AViewThatFillsTheDiskTellsOnlyThat) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "a line of the letter " + std::to_string(i) +
            "\x1b"
            "E";
  write("doc.dif", "\x1b[1$K\x1b[1$]a header\x1b[0$]" + text + "\x1b[0$K");
  ASSERT_EQ(own_lines(run({"show", "--pdf", "doc.dif", "-o", "whole.pdf"}).err), "")
      << "a sound document";
  struct Case {
    std::vector<std::string> args;
    bool small_disk;
    std::string message;
  };
  const Case cases[] = {
      {{"show", "--pdf", "doc.dif", "-o", "/dev/full"},
       false,
       "jqr18t: cannot write '/dev/full': No space left on device\n"},
      {{"show", "--html", "doc.dif", "-o", "/dev/full"},
       false,
       "jqr18t: cannot write '/dev/full': No space left on device\n"},
      {{"show", "--pdf", "doc.dif", "-o", "small/doc.pdf"},
       true,
       "jqr18t: cannot write 'small/doc.pdf': No space left on device\n"},
      {{"show", "--html", "doc.dif", "-o", "small/doc.html"},
       true,
       "jqr18t: cannot write 'small/doc.html': No space left on device\n"},
  };
  fs::create_directory(at("small"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " -o " + c.args[4]);
    if (c.small_disk && !small_disks_allowed()) continue;
    ProgramSpec s = spec(c.args);
    if (c.small_disk) on_a_small_disk(s, at("small"), at("left.txt"), "64k");
    const ProgramRun r = run_program(s);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(own_lines(r.err), c.message);
    if (c.small_disk) {
      EXPECT_EQ(read("left.txt"), "");
    }
  }
  if (!small_disks_allowed()) GTEST_SKIP() << "no tmpfs can be mounted in a mount namespace here";
  ProgramSpec s = spec({"show", "--pdf", "--dif", "/dev/zero", "-o", "out.pdf"});
  s.tmpdir = at("small");
  on_a_small_disk(s, at("small"), at("left.txt"), "8m");
  const ProgramRun r = run_program(s);
  EXPECT_EQ(r.status, 4) << r.err;
  const std::string own = own_lines(r.err);
  EXPECT_EQ(
      own.rfind(
          "jqr18t: cannot copy the input in the private directory '" + at("small") + "/jqr18t-", 0),
      0u)
      << r.err;
  EXPECT_TRUE(own.ends_with(": No space left on device (point TMPDIR elsewhere)\n")) << r.err;
  EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), 1) << r.err;
  EXPECT_EQ(read("left.txt"), "");
  EXPECT_FALSE(exists("out.pdf"));
}

}  // namespace
}  // namespace jqr::test
