// jqr_bench_convert: converts a document through JQRT and reports what the benchmark table
// needs: the time of the call alone (the filter deletes its intermediate file, so every run
// converts a fresh copy, made before the clock starts), the result, the callback sequence, the
// heap's high-water mark and the process's peak resident size.
//
//   jqr_bench_convert [--repeat N] [--in-place] [--no-sync] [--hash] [--library SO]
//                     DOCUMENT OUTPUT
//
// --library converts through the JQRT of another build's shared library instead (its heap is
// not visible from here: heap_high_water is then 0), so two builds can be compared byte for byte.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/entry.h"
#include "jqr18t.h"
#include "platform/heap.h"
#include "process.h"

namespace {

// Called through a pointer that the optimiser cannot see through, so that JQRT stays a
// routine of its own even when link-time optimisation could inline it here: callgrind counts
// the instructions inside it by its name.
int16_t (*volatile entry)(const char*, const char*, const char*, const char*, JqrtProgress) = JQRT;

int16_t callbacks = 0;
bool sequence_ok = true;

int16_t count_progress(int16_t percent) {
  if (percent != 2 * callbacks) sequence_ok = false;
  ++callbacks;
  return 0;
}

bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    // Kernels or file systems without copy_file_range: an ordinary copy.
    static char buffer[1 << 16];
    ssize_t got;
    while ((got = ::read(in, buffer, sizeof buffer)) > 0) {
      if (::write(out, buffer, static_cast<size_t>(got)) != got) ok = false;
    }
    break;
  }
  ::close(in);
  return ::close(out) == 0 && ok;
}

uint64_t fnv1a_of_file(const std::string& path, int64_t* size) {
  uint64_t hash = 0xcbf29ce484222325ull;
  *size = 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  static unsigned char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ buffer[i]) * 0x100000001b3ull;
    *size += static_cast<int64_t>(n);
  }
  std::fclose(f);
  return hash;
}

struct Options {
  int repeat = 1;
  bool in_place = false;
  bool sync = true;
  bool hash = false;
  std::string library;
  std::string document;
  std::string output;
};

bool parse(int argc, char** argv, Options* o) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) {
      o->repeat = std::atoi(argv[++i]);
    } else if (a == "--in-place") {
      o->in_place = true;
    } else if (a == "--no-sync") {
      o->sync = false;
    } else if (a == "--hash") {
      o->hash = true;
    } else if (a == "--library" && i + 1 < argc) {
      o->library = argv[++i];
    } else {
      return false;
    }
  }
  if (argc - i != 2 || o->repeat < 1) return false;
  o->document = argv[i];
  o->output = argv[i + 1];
  return true;
}

int convert_once(const Options& o, int run) {
  const std::string intermediate = o.in_place ? o.document : o.output + ".jqi";
  // Earlier runs' output goes to the disk first; the fresh intermediate file stays in the page
  // cache as a host leaves it when it has just written it.
  ::unlink(o.output.c_str());
  if (o.sync) jqr::bench::settle_page_cache();
  if (!o.in_place && !copy_file(o.document, intermediate)) {
    std::fprintf(stderr, "cannot copy %s\n", o.document.c_str());
    return 1;
  }
  callbacks = 0;
  sequence_ok = true;
  jqr::platform::heap_reset_high_water(jqr::library_state().heap);
  const double start = jqr::bench::monotonic_seconds();
  const int16_t result = entry(intermediate.c_str(), o.output.c_str(), "", "", count_progress);
  const double seconds = jqr::bench::monotonic_seconds() - start;
  std::printf("run=%d result=%d seconds=%.6f callbacks=%d sequence=%s heap_high_water=%d", run,
              result, seconds, callbacks, sequence_ok ? "ok" : "wrong",
              jqr::platform::heap_high_water(jqr::library_state().heap));
  if (o.hash) {
    int64_t size = 0;
    const uint64_t hash = fnv1a_of_file(o.output, &size);
    std::printf(" output_bytes=%lld output_fnv=%016llx", static_cast<long long>(size),
                static_cast<unsigned long long>(hash));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--repeat N] [--in-place] [--no-sync] [--hash] [--library SO] "
                 "DOCUMENT OUTPUT\n",
                 argv[0]);
    return 2;
  }
  if (o.in_place) o.repeat = 1;
  if (!o.library.empty()) {
    void* module = dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* routine = module != nullptr ? dlsym(module, "JQRT") : nullptr;
    if (routine == nullptr) {
      std::fprintf(stderr, "cannot load JQRT from %s\n", o.library.c_str());
      return 1;
    }
    entry = reinterpret_cast<int16_t (*)(const char*, const char*, const char*, const char*,
                                         JqrtProgress)>(routine);
  }
  for (int run = 0; run < o.repeat; ++run) {
    if (convert_once(o, run) != 0) return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("max_rss_kib=%ld\n", usage.ru_maxrss);
  return 0;
}
