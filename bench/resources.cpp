// Memory (heap high-water mark, peak resident size) and batch scaling over threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"
#include "runner.h"

namespace jqr::bench {

namespace {

// The command-line program `jqr18t` beside the benchmarks' directory, when it is built and
// knows `command`; empty otherwise.
std::string find_cli(const Settings& s, const std::string& command) {
  const std::string candidate = s.bin_dir + "/../jqr18t";
  if (::access(candidate.c_str(), X_OK) != 0) return "";
  Command probe;
  probe.argv = {candidate, command, "--help"};
  probe.capture_stdout = true;
  probe.quiet_stderr = true;
  return run_child(probe).exit_code == 0 ? candidate : "";
}

// Peak resident size of `jqr18t convert` for `document`, converted from a copy that the program
// may delete (--hand-over: no private copy of its own); -1 when the conversion failed.
int64_t cli_resident_kib(const Settings& s, const std::string& cli, const std::string& document,
                         const std::string& output) {
  const std::string input = s.dir + "/rss-input.jqi";
  std::error_code failed;
  std::filesystem::copy_file(document, input, std::filesystem::copy_options::overwrite_existing,
                             failed);
  if (failed) return -1;
  settle_page_cache();
  Command c;
  c.argv = {cli, "convert", "--hand-over", "-q", input, output};
  const ChildRun run = run_child(c);
  ::unlink(input.c_str());
  ::unlink(output.c_str());
  return run.exit_code == 0 ? run.max_rss_kib : -1;
}

}  // namespace

// The heap's high-water mark comes from the library inside jqr_bench_convert, the resident size
// from `jqr18t convert` when the program is there.
void memory_section(const Settings& s, Findings& f) {
  const std::string cli = find_cli(s, "convert");
  std::printf(
      "\n== Memory: heap high-water mark (of the 64 KiB arena) and peak resident size of %s\n",
      cli.empty() ? "jqr_bench_convert (no jqr18t program found)" : "`jqr18t convert`");
  std::printf("%-8s %12s", "document", "heap bytes");
  for (uint64_t size : s.rss_sizes) std::printf(" %14s", ("RSS " + size_text(size)).c_str());
  std::printf(" %8s\n", "growth");
  for (DocKind kind : kAllKinds) {
    const std::string name(kind_name(kind));
    int64_t heap = 0;
    std::vector<int64_t> rss;
    for (uint64_t size : s.rss_sizes) {
      const std::string doc = ensure_document(s, kind, size);
      const std::string out = s.dir + "/out-rss-" + name;
      const ConversionReport r = convert_document_file(s, doc, out);
      ::unlink(out.c_str());
      conversion_ok(r, f, name + " " + size_text(size));
      heap = std::max(heap, r.heap_high_water);
      int64_t kib = r.max_rss_kib;
      if (!cli.empty()) {
        kib = cli_resident_kib(s, cli, doc, out);
        if (kib < 0) ++f.failures;
      }
      rss.push_back(kib);
    }
    std::printf("%-8s %12lld", name.c_str(), static_cast<long long>(heap));
    for (int64_t kib : rss) std::printf(" %10lld KiB", static_cast<long long>(kib));
    const double growth =
        rss.front() > 0 ? static_cast<double>(rss.back()) / static_cast<double>(rss.front()) - 1
                        : 0;
    std::printf(" %+7.1f%%\n", growth * 100);
    f.heap_high_water = std::max<int64_t>(f.heap_high_water, heap);
    f.worst_rss_growth = std::max(f.worst_rss_growth, growth);
  }
}

namespace {

// The CLI's batch command when it exists; otherwise single conversions under xargs -P.
struct BatchPlan {
  std::string cli;  // path of the jqr18t program, or empty
};

BatchPlan find_batch_cli(const Settings& s) {
  return BatchPlan{find_cli(s, "batch")};
}

// One directory per document: the filter names its spill files after the clock, so two
// processes sharing a directory could choose the same name.
std::vector<std::string> prepare_batch(const Settings& s, const std::vector<std::string>& docs) {
  std::vector<std::string> intermediates;
  const std::string root = s.dir + "/batch-run";
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string dir = root + "/" + std::to_string(i);
    std::filesystem::create_directories(dir);
    const std::string intermediate = dir + "/DOC" + std::to_string(i) + ".JQI";
    std::filesystem::copy_file(docs[i], intermediate,
                               std::filesystem::copy_options::overwrite_existing);
    intermediates.push_back(intermediate);
  }
  settle_page_cache();
  return intermediates;
}

// Wall seconds for converting every intermediate file with `jobs` processes.
double run_batch(const Settings& s, const BatchPlan& plan, const std::vector<std::string>& files,
                 int jobs, bool sync, int* converted) {
  Command c;
  c.capture_stdout = true;
  if (plan.cli.empty()) {
    const std::string list = s.dir + "/batch-list";
    std::ofstream out(list);
    for (const std::string& file : files) {
      out << file << " " << file.substr(0, file.rfind('/')) << "/OUT.DIF\n";
    }
    c.stdin_path = list;
    c.argv = {"xargs",      "-P",       std::to_string(jobs),
              "-L",         "1",        s.bin_dir + "/jqr_bench_convert",
              "--in-place", "--no-sync"};
  } else {
    // --hand-over: each conversion works on its file, as for a host, without a private copy.
    const std::string out_dir = s.dir + "/batch-run/out";
    std::filesystem::create_directories(out_dir);
    c.argv = {plan.cli, "batch", "--hand-over", "-q", "-j", std::to_string(jobs), "-o", out_dir};
    if (!sync) c.argv.push_back("--no-sync");
    c.argv.insert(c.argv.end(), files.begin(), files.end());
  }
  const ChildRun run = run_child(c);
  *converted = 0;
  if (plan.cli.empty()) {
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      if (field_of(line, "result") == "0") ++*converted;
    }
  } else if (run.exit_code == 0) {
    *converted = static_cast<int>(files.size());
  }
  return run.wall_seconds;
}

std::vector<int> job_counts(const Settings& s) {
  if (!s.jobs.empty()) return s.jobs;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> jobs;
  for (int n : {1, 2, 4}) {
    if (n < cores) jobs.push_back(n);
  }
  jobs.push_back(cores);
  return jobs;
}

}  // namespace

namespace {

// How many times faster this machine runs `jobs` copies of a CPU-bound task (gzip of a
// document) at once than one after another, right now: what other work on the machine and
// shared cores leave for the batch.  0 when gzip is not there.
double machine_capacity(const Settings& s, const std::string& sample, int jobs) {
  if (!have_program("gzip")) return 0;
  auto gzip_at_once = [&](int copies) {
    const double start = monotonic_seconds();
    std::vector<pid_t> children;
    for (int i = 0; i < copies; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execlp("gzip", "gzip", "-c", sample.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) children.push_back(pid);
    }
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    return monotonic_seconds() - start;
  };
  // The best of three of each, the figure least disturbed by the machine's other work.
  double one = 1e9;
  double all = 1e9;
  for (int run = 0; run < (s.smoke ? 1 : 3); ++run) {
    one = std::min(one, gzip_at_once(1));
    all = std::min(all, gzip_at_once(jobs));
  }
  return all > 0 ? jobs * one / all : 0;
}

}  // namespace

void batch_section(const Settings& s, Findings& f) {
  const BatchPlan plan = find_batch_cli(s);
  std::printf("\n== Batch: %d documents of %s (the four kinds in turn), %s\n", s.batch_docs,
              size_text(s.batch_size).c_str(),
              plan.cli.empty() ? "single conversions under xargs -P (no CLI batch command found)"
                               : "the CLI's batch command");
  std::vector<std::string> docs;
  for (int i = 0; i < s.batch_docs; ++i) {
    docs.push_back(ensure_document(s, kAllKinds[i % 4], s.batch_size, 1000 + i / 4));
  }
  const std::string sample = ensure_document(s, DocKind::plain, s.smoke ? 64 << 10 : 8 << 20);
  std::printf("%6s %10s %9s %11s %10s %13s %14s %16s\n", "jobs", "seconds", "speedup", "efficiency",
              "converted", "no-sync secs", "no-sync effic.", "machine (gzip)");
  double single = 0;
  double single_no_sync = 0;
  for (int jobs : job_counts(s)) {
    int converted = 0;
    int converted_no_sync = 0;
    const double seconds = run_batch(s, plan, prepare_batch(s, docs), jobs, true, &converted);
    const double no_sync =
        run_batch(s, plan, prepare_batch(s, docs), jobs, false, &converted_no_sync);
    if (jobs == 1) {
      single = seconds;
      single_no_sync = no_sync;
    }
    const double speedup = single > 0 ? single / seconds : 0;
    const double efficiency = speedup / jobs;
    const double efficiency_no_sync = single_no_sync > 0 ? single_no_sync / no_sync / jobs : 0;
    const double capacity = jobs > 1 ? machine_capacity(s, sample, jobs) : 1;
    std::printf("%6d %10.3f %9.2f %11.2f %6d/%d %13.3f %14.2f %15.2fx\n", jobs, seconds, speedup,
                efficiency, converted, s.batch_docs, no_sync, efficiency_no_sync, capacity);
    if (converted != s.batch_docs || converted_no_sync != s.batch_docs) ++f.failures;
    if (single > 0 && jobs > 1) {
      f.worst_batch_efficiency = f.worst_batch_efficiency < 0
                                     ? efficiency
                                     : std::min(f.worst_batch_efficiency, efficiency);
      f.worst_batch_efficiency_no_sync =
          f.worst_batch_efficiency_no_sync < 0
              ? efficiency_no_sync
              : std::min(f.worst_batch_efficiency_no_sync, efficiency_no_sync);
      if (capacity > 0) {
        const double share = speedup / capacity;
        f.worst_batch_vs_machine =
            f.worst_batch_vs_machine < 0 ? share : std::min(f.worst_batch_vs_machine, share);
      }
    }
  }
  std::printf(
      "no-sync: the same batch with --no-sync, which does not wait for each output to reach the "
      "disk.\nmachine (gzip): the speedup of the same number of gzip processes at once over "
      "one, measured beside each row: the parallel capacity other work leaves.\n");
  std::error_code ignored;
  std::filesystem::remove_all(s.dir + "/batch-run", ignored);
}

}  // namespace jqr::bench
