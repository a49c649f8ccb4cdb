// The benchmark table: settings, the figures each section finds, and the sections themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "docgen.h"

namespace jqr::bench {

struct Settings {
  std::string dir;                   // documents, outputs and profiles
  std::string bin_dir;               // where jqr_bench_convert lives
  uint64_t size = 256ull << 20;      // throughput documents
  int runs = 5;                      // timed runs per tool, after one warm-up run
  uint64_t small_size = 8ull << 20;  // instruction counts
  std::vector<uint64_t> rss_sizes = {16ull << 20, 1ull << 30};
  int batch_docs = 200;
  uint64_t batch_size = 1ull << 20;
  std::vector<int> jobs;              // batch process counts; empty: 1, 2, 4, all cores
  uint64_t spill_size = 32ull << 20;  // columns document profiled for system calls
  std::vector<std::string> sections = {"throughput", "instructions", "memory", "batch", "spill"};
  bool smoke = false;           // tiny inputs: checks that everything still runs
  std::string compare_library;  // another build's libjqr18t.so to compare with
};

// Figures the target check at the end reads; negative when not measured.
struct Findings {
  double plain_vs_dd = -1;
  double plain_instructions_per_byte = -1;
  double tokens_vs_iconv = -1;
  double tokens_vs_tr = -1;
  double tokens_instructions_per_byte = -1;
  double headers_vs_tr = -1;
  double columns_mbps = -1;
  double columns_instructions_per_byte = -1;
  double spill_outside_share = -1;             // time outside the spill files' system calls / total
  int64_t heap_high_water = -1;                // largest over every conversion measured
  double worst_rss_growth = -1;                // max over kinds of RSS(largest) / RSS(smallest) - 1
  double worst_batch_efficiency = -1;          // min over N of speedup / N
  double worst_batch_efficiency_no_sync = -1;  // the same with --no-sync
  double worst_batch_vs_machine = -1;          // min over N of speedup / gzip's speedup with N
  int failures = 0;                            // conversions that did not return 0 as expected
};

// A document of `kind` and `size` in the data directory, generated unless already there.
std::string ensure_document(const Settings& s, DocKind kind, uint64_t size, uint64_t seed = 1);

// The converter's report lines, one per run; empty when it could not run.
struct ConversionReport {
  int result = -1;
  double seconds = 0;
  int callbacks = 0;
  bool sequence_ok = false;
  int64_t heap_high_water = 0;
  int64_t max_rss_kib = 0;  // of the converter process, from wait4
};
ConversionReport convert_document_file(const Settings& s, const std::string& document,
                                       const std::string& output,
                                       const std::vector<std::string>& wrapper = {});
bool conversion_ok(const ConversionReport& r, Findings& f, const std::string& what);

void throughput_section(const Settings& s, Findings& f);
void instructions_section(const Settings& s, Findings& f);
void memory_section(const Settings& s, Findings& f);
void batch_section(const Settings& s, Findings& f);
void spill_section(const Settings& s, Findings& f);
void compare_section(const Settings& s, Findings& f);

std::string size_text(uint64_t bytes);

}  // namespace jqr::bench
