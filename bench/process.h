// Running other programs for the benchmark table: wall time, CPU time and peak resident size of
// one child, its standard streams redirected to files or captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jqr::bench {

struct Command {
  std::vector<std::string> argv;
  std::string stdin_path;   // empty: inherit
  std::string stdout_path;  // empty: inherit (unless captured)
  bool capture_stdout = false;
  bool quiet_stderr = false;  // send the child's standard error to /dev/null
};

struct ChildRun {
  bool started = false;
  int exit_code = -1;  // -1 when the child did not exit normally
  double wall_seconds = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  int64_t max_rss_kib = 0;  // peak resident size of the child
  std::string output;       // standard output, when captured
};

ChildRun run_child(const Command& command);

// True when `program` can be found on PATH (or is a path that exists and is executable).
bool have_program(const std::string& program);

double monotonic_seconds();

// The median of the figures of several runs; 0 when there are none.
double median(std::vector<double> values);

// Directory of the running executable, for finding its sibling programs.
std::string own_directory();

// Value of `key=` in a line of key=value words, or an empty string.
std::string field_of(const std::string& line, const std::string& key);

// Flushes dirty pages so that a timed run does not pay for earlier writes.
void settle_page_cache();

}  // namespace jqr::bench
