// Where the time of a column document goes: the share spent in the system calls of the spill
// files (open, lock, seek, read, write, close, delete and the name probes around every block),
// from perf's cpu-clock samples with their call chains, and the system call counts from strace.
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "process.h"
#include "runner.h"

namespace jqr::bench {
namespace {

struct SampleCounts {
  long in_conversion = 0;  // samples with JQRT on the stack
  long spill_calls = 0;    // of those, in the kernel or libc beneath a spill routine
  long spill_code = 0;     // of those, in the spill routines' own code
};

bool is_spill_frame(const std::string& frame) {
  for (const char* name : {"jqr::spill_", "jqr::make_temp_name", "jqr::find_file",
                           "jqr::get_date_time", "spill_block", "spill_file"}) {
    if (frame.find(name) != std::string::npos) return true;
  }
  return false;
}

bool is_system_frame(const std::string& frame) {
  return frame.find("[kernel.kallsyms]") != std::string::npos ||
         frame.find("libc.so") != std::string::npos ||
         frame.find("jqr::platform::") != std::string::npos;
}

// One sample: its frames, innermost first.
void classify(const std::vector<std::string>& frames, SampleCounts& c) {
  bool conversion = false;
  bool spill = false;
  for (const std::string& frame : frames) {
    // JQRT hands over to the entry routine by a tail call, so its own frame may be gone.
    for (const char* name : {" JQRT+", " JQRT ", "jqr::run_conversion", "jqr::convert_document"}) {
      if (frame.find(name) != std::string::npos) conversion = true;
    }
    if (is_spill_frame(frame)) spill = true;
  }
  if (!conversion) return;
  ++c.in_conversion;
  if (!spill) return;
  if (is_system_frame(frames.front())) {
    ++c.spill_calls;
  } else {
    ++c.spill_code;
  }
}

SampleCounts count_samples(const std::string& script) {
  SampleCounts c;
  std::istringstream lines(script);
  std::string line;
  std::vector<std::string> frames;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      if (!frames.empty()) classify(frames, c);
      frames.clear();
    } else if (line[0] == '\t' || line[0] == ' ') {
      frames.push_back(line);
    }
  }
  if (!frames.empty()) classify(frames, c);
  return c;
}

void perf_share(const Settings& s, const std::string& doc, Findings& f) {
  const std::string data = s.dir + "/perf-columns.data";
  const std::string out = s.dir + "/out-perf-columns";
  const ConversionReport r =
      convert_document_file(s, doc, out,
                            {"perf", "record", "-q", "-e", "cpu-clock", "-F", "4000",
                             "--call-graph", "dwarf,16384", "-o", data, "--"});
  ::unlink(out.c_str());
  // perf may be installed but not allowed to record here: then the share is not measured, and
  // that is no failure of the filter.
  Findings perf_findings;
  if (!conversion_ok(r, perf_findings, "columns under perf")) {
    std::printf("perf could not record here (see perf_event_paranoid): share not measured\n");
    return;
  }
  Command script;
  script.argv = {"perf", "script", "-i", data};
  script.capture_stdout = true;
  script.quiet_stderr = true;
  const ChildRun run = run_child(script);
  ::unlink(data.c_str());
  const SampleCounts c = count_samples(run.output);
  if (c.in_conversion == 0) {
    std::printf("perf recorded no samples inside JQRT: share not measured\n");
    return;
  }
  const double calls = static_cast<double>(c.spill_calls) / static_cast<double>(c.in_conversion);
  const double code = static_cast<double>(c.spill_code) / static_cast<double>(c.in_conversion);
  std::printf(
      "perf: %ld samples inside JQRT; spill files' system calls %.1f%%, spill routines' "
      "own code %.1f%%, everything else %.1f%%\n",
      c.in_conversion, calls * 100, code * 100, (1 - calls - code) * 100);
  f.spill_outside_share = 1 - calls;
}

// System calls of a whole conversion, as strace counts them (its timing is left out: tracing
// slows every call down).
void strace_counts(const Settings& s, const std::string& doc) {
  const std::string summary = s.dir + "/strace-columns.txt";
  const std::string out = s.dir + "/out-strace-columns";
  convert_document_file(s, doc, out, {"strace", "-c", "-f", "-o", summary});
  ::unlink(out.c_str());
  Command cat;
  cat.argv = {"cat", summary};
  cat.capture_stdout = true;
  const std::string text = run_child(cat).output;
  ::unlink(summary.c_str());
  std::printf("strace -c (calls per system call, whole converter process):\n");
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string pct, secs, usecs, calls, errors, name;
    words >> pct >> secs >> usecs >> calls;
    if (pct.empty() || pct[0] < '0' || pct[0] > '9') continue;
    std::string rest;
    std::vector<std::string> tail;
    while (words >> rest) tail.push_back(rest);
    if (tail.empty()) continue;
    if (std::atol(calls.c_str()) >= 100) {
      std::printf("  %-16s %10s calls\n", tail.back().c_str(), calls.c_str());
    }
  }
}

}  // namespace

void spill_section(const Settings& s, Findings& f) {
  const std::string doc = ensure_document(s, DocKind::columns, s.spill_size);
  std::printf("\n== Column document with spills (%s): time in the spill files' system calls\n",
              size_text(s.spill_size).c_str());
  if (have_program("perf")) {
    perf_share(s, doc, f);
  } else {
    std::printf("perf not found: share not measured\n");
  }
  if (have_program("strace")) strace_counts(s, doc);
}

}  // namespace jqr::bench
