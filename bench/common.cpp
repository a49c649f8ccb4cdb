// What every section shares: the document cache and one conversion through the converter.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "process.h"
#include "runner.h"

namespace jqr::bench {
namespace {

// Bump when the generators change, so that cached documents are made again.
constexpr int kGeneratorVersion = 1;

// An exact size is the whole cache test: a missing file fails stat, a document cut short by a
// broken write has the wrong size, and both are made again. Different contents of the same size go
// unnoticed, so the file name has to carry the generator version.
bool has_size(const std::string& path, uint64_t size) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && static_cast<uint64_t>(info.st_size) == size;
}

}  // namespace

// The largest unit that divides the count evenly is used, so nothing is rounded: 61 << 10 prints
// as "61 KiB", 8193 as "8193 B" and 1.5 GiB as "1536 MiB". The lower bounds keep 0, which divides
// evenly by every unit, from printing as "0 GiB".
std::string size_text(uint64_t bytes) {
  char text[32];
  if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) {
    std::snprintf(text, sizeof text, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
  } else if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) {
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
  } else if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) {
    std::snprintf(text, sizeof text, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
  } else {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  }
  return text;
}

std::string ensure_document(const Settings& s, DocKind kind, uint64_t size, uint64_t seed) {
  std::ostringstream name;
  name << s.dir << "/" << kind_name(kind) << "-" << size << "-s" << seed << "-g"
       << kGeneratorVersion << ".doc";
  const std::string path = name.str();
  if (!has_size(path, size)) {
    std::fprintf(stderr, "  generating %s document of %s\n", std::string(kind_name(kind)).c_str(),
                 size_text(size).c_str());
    if (!write_document(kind, size, path, seed))
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
  }
  return path;
}

ConversionReport convert_document_file(const Settings& s, const std::string& document,
                                       const std::string& output,
                                       const std::vector<std::string>& wrapper) {
  Command c;
  c.argv = wrapper;
  c.argv.push_back(s.bin_dir + "/jqr_bench_convert");
  // Options have to precede the two paths: the converter stops looking for them at the first
  // argument without a leading dash.
  if (!wrapper.empty()) c.argv.push_back("--no-sync");
  c.argv.push_back(document);
  c.argv.push_back(output);
  c.capture_stdout = true;
  c.quiet_stderr = !wrapper.empty();
  const ChildRun run = run_child(c);
  ConversionReport r;
  // The converter exits with 0 even when JQRT returns an error, which travels in the "result"
  // field. After any other exit there may be no such line to parse.
  if (run.exit_code != 0) return r;
  r.result = std::atoi(field_of(run.output, "result").c_str());
  r.seconds = std::atof(field_of(run.output, "seconds").c_str());
  r.callbacks = std::atoi(field_of(run.output, "callbacks").c_str());
  r.sequence_ok = field_of(run.output, "sequence") == "ok";
  r.heap_high_water = std::atoll(field_of(run.output, "heap_high_water").c_str());
  r.max_rss_kib = run.max_rss_kib;
  return r;
}

// 51 callbacks are one for each even percentage from 0 to 100, the order the converter's own
// counter checks. A failure counted here makes jqr_bench exit with 1.
bool conversion_ok(const ConversionReport& r, Findings& f, const std::string& what) {
  if (r.result == 0 && r.callbacks == 51 && r.sequence_ok) return true;
  std::fprintf(stderr, "  conversion of %s: result %d, %d callbacks%s\n", what.c_str(), r.result,
               r.callbacks, r.sequence_ok ? "" : ", wrong sequence");
  ++f.failures;
  return false;
}

}  // namespace jqr::bench
