// Runs the built jqr18t program as a user would: arguments, standard input, a working
// directory and TMPDIR of the test's choosing; collects exit status and both output streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace jqr::test {

struct ProgramRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProgramSpec {
  std::vector<std::string> args;  // after the program name
  std::string cwd;
  std::string tmpdir;
  std::string input;            // standard input
  std::string stdout_path;      // standard output goes to this file instead of a pipe
  bool stdout_appends = false;  // ... appended to (`>>`), not truncated first
  bool stdout_unread = false;   // standard output is a pipe whose reader has gone
  long file_size_limit = 0;     // larger writes fail with EFBIG, when not 0
  // With --progress-fd 3 among the arguments: the program is held inside its progress report
  // of 10 percent, mid-conversion, until this has run.  It gets the program's pid and, in a
  // pseudo-terminal, the terminal to type into (-1 otherwise).
  std::function<void(pid_t, int)> while_held;
  // Runs on a thread of its own from the start of the program, given its pid (which stays
  // the program's until this has returned), e.g. to signal it at a chosen moment.
  std::function<void(pid_t)> while_running;
  bool input_stays_open = false;  // standard input does not end while the program runs
  // A command that runs the program: the program's path and arguments follow it.
  std::vector<std::string> prefix;
  std::vector<std::pair<std::string, std::string>> environment;  // set for the program
};

// ThreadSanitizer hands a signal to the program's handler at a point of its own choosing, and on
// a loaded machine a signal that comes between two of the program's calls is now and then never
// handed on at all.  Under it a test repeats an interrupt at this interval until the program
// ends (the time it takes still counted from the first); elsewhere one interrupt must do, and
// the interval is zero.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JQR_TESTS_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifdef JQR_TESTS_UNDER_THREAD_SANITIZER
inline constexpr std::chrono::milliseconds kInterruptRepeat{250};
#else
inline constexpr std::chrono::milliseconds kInterruptRepeat{0};
#endif

// Whether `pid`, a child not yet waited for, is still running.
bool still_running(pid_t pid);

ProgramRun run_program(const ProgramSpec& spec);

// The same in a pseudo-terminal: everything the terminal showed, and the exit status.
// `on_output` sees the output so far and may return a byte to type into the terminal
// (0 for none).
struct TerminalRun {
  int status = -1;
  std::string screen;
};
TerminalRun run_in_terminal(const ProgramSpec& spec,
                            const std::function<char(const std::string&)>& on_output = {});

// The program under test.
const char* program_path();

}  // namespace jqr::test
