// jqr_bench: generates the benchmark documents, converts them beside the copying tools and
// prints the table, then checks the figures against the targets.
//
//   jqr_bench [--dir DIR] [--size SIZE] [--runs N] [--only SECTION,...] [--jobs N,...]
//             [--rss-sizes SIZE,...] [--batch-docs N] [--batch-size SIZE] [--smoke]
//   jqr_bench --compare OTHER-BUILD/libjqr18t.so [--smoke]
//
// SECTION: throughput, instructions, memory, batch, spill.  --smoke runs every section once on
// tiny inputs, so that the build can check that the command still works.  --compare converts
// generated documents of every kind through this build and another one and compares what a
// host sees: result, callbacks and output bytes.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "process.h"
#include "runner.h"

namespace jqr::bench {
namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool parse_sizes(const std::string& text, std::vector<uint64_t>* sizes) {
  sizes->clear();
  for (const std::string& part : split(text)) {
    const uint64_t size = parse_size(part);
    if (size == 0) return false;
    sizes->push_back(size);
  }
  return !sizes->empty();
}

void use_smoke_sizes(Settings& s) {
  s.smoke = true;
  s.size = 256 << 10;
  s.runs = 1;
  s.small_size = 64 << 10;
  s.rss_sizes = {64 << 10, 256 << 10};
  s.batch_docs = 8;
  s.batch_size = 16 << 10;
  s.jobs = {1, 2};
  s.spill_size = 256 << 10;
}

bool parse_arguments(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--smoke") {
      use_smoke_sizes(s);
    } else if (a == "--dir" && has_value) {
      s.dir = argv[++i];
    } else if (a == "--size" && has_value) {
      s.size = parse_size(argv[++i]);
      if (s.size == 0) return false;
    } else if (a == "--runs" && has_value) {
      s.runs = std::atoi(argv[++i]);
      if (s.runs < 1) return false;
    } else if (a == "--only" && has_value) {
      s.sections = split(argv[++i]);
    } else if (a == "--jobs" && has_value) {
      s.jobs.clear();
      for (const std::string& part : split(argv[++i])) s.jobs.push_back(std::atoi(part.c_str()));
    } else if (a == "--rss-sizes" && has_value) {
      if (!parse_sizes(argv[++i], &s.rss_sizes)) return false;
    } else if (a == "--batch-docs" && has_value) {
      s.batch_docs = std::atoi(argv[++i]);
    } else if (a == "--batch-size" && has_value) {
      s.batch_size = parse_size(argv[++i]);
    } else if (a == "--compare" && has_value) {
      s.compare_library = argv[++i];
      s.sections = {"compare"};
    } else if (a == "--instruction-size" && has_value) {
      s.small_size = parse_size(argv[++i]);
    } else {
      return false;
    }
  }
  return true;
}

bool wanted(const Settings& s, const std::string& section) {
  for (const std::string& name : s.sections) {
    if (name == section) return true;
  }
  return false;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

void print_machine() {
  utsname u{};
  uname(&u);
  std::printf("machine: %s, %u logical cores, %s %s\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), u.sysname, u.release);
}

// One line per target: the figure, the bound, and whether it holds.
void print_targets(const Findings& f) {
  std::printf("\n== Targets\n");
  auto line = [](const char* what, double value, const char* bound, bool met) {
    if (value < 0) {
      std::printf("  %-58s %10s  %s\n", what, "-", "not measured");
    } else {
      std::printf("  %-58s %10.2f  %-8s %s\n", what, value, bound, met ? "met" : "NOT MET");
    }
  };
  // The columns' speed is measured against the 13 MB/s of the build before the spill files
  // lost their locks and size probes (22 December 2026, this machine).
  constexpr double kColumnsBefore = 13;
  line("plain text throughput / dd bs=8k", f.plain_vs_dd, ">= 0.9", f.plain_vs_dd >= 0.9);
  line("plain text instructions per input byte", f.plain_instructions_per_byte, "<= 6",
       f.plain_instructions_per_byte <= 6);
  line("token-dense throughput / tr", f.tokens_vs_tr, ">= 1", f.tokens_vs_tr >= 1);
  line("token-dense instructions per input byte", f.tokens_instructions_per_byte, "<= 8",
       f.tokens_instructions_per_byte <= 8);
  line("headers and footers throughput / tr", f.headers_vs_tr, ">= 1", f.headers_vs_tr >= 1);
  line("three columns MB/s / 13 MB/s before",
       f.columns_mbps < 0 ? -1 : f.columns_mbps / kColumnsBefore, ">= 3",
       f.columns_mbps >= 3 * kColumnsBefore);
  line("three columns instructions per input byte", f.columns_instructions_per_byte, "<= 40",
       f.columns_instructions_per_byte <= 40);
  line("heap high-water mark (bytes)", static_cast<double>(f.heap_high_water), "<= 65536",
       f.heap_high_water <= 65536);
  line("resident size growth, largest input over smallest", f.worst_rss_growth, "<= 0.10",
       f.worst_rss_growth <= 0.10);
  line("batch: worst speedup / gzip's on the same cores", f.worst_batch_vs_machine, ">= 0.9",
       f.worst_batch_vs_machine >= 0.9);
  if (f.worst_batch_efficiency >= 0) {
    std::printf("  %-58s %10.2f  (for comparison: outputs waited for on the disk)\n",
                "batch: worst speedup / N", f.worst_batch_efficiency);
  }
  if (f.worst_batch_efficiency_no_sync >= 0) {
    std::printf("  %-58s %10.2f  (for comparison: outputs not waited for on the disk)\n",
                "batch --no-sync: worst speedup / N", f.worst_batch_efficiency_no_sync);
  }
  if (f.failures > 0) std::printf("  %d conversions did not complete as expected\n", f.failures);
}

}  // namespace
}  // namespace jqr::bench

int main(int argc, char** argv) {
  using namespace jqr::bench;
  Settings s;
  if (!parse_arguments(argc, argv, s)) {
    std::fprintf(stderr,
                 "usage: %s [--dir DIR] [--size SIZE] [--runs N] [--only SECTION,...] "
                 "[--jobs N,...] [--rss-sizes SIZE,...] [--batch-docs N] [--batch-size SIZE] "
                 "[--instruction-size SIZE] [--smoke] | --compare LIBRARY\n",
                 argv[0]);
    return 2;
  }
  s.bin_dir = own_directory();
  if (s.dir.empty()) s.dir = s.bin_dir + "/bench-data";
  ::mkdir(s.dir.c_str(), 0755);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  print_machine();
  Findings f;
  if (wanted(s, "throughput")) throughput_section(s, f);
  if (wanted(s, "instructions")) instructions_section(s, f);
  if (wanted(s, "memory")) memory_section(s, f);
  if (wanted(s, "batch")) batch_section(s, f);
  if (wanted(s, "spill")) spill_section(s, f);
  if (wanted(s, "compare")) {
    compare_section(s, f);
    return f.failures == 0 ? 0 : 1;
  }
  print_targets(f);
  return f.failures == 0 ? 0 : 1;
}
