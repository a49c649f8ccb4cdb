// Byte-for-byte comparison with another build of the library: the same generated documents of
// every kind converted by both, and their result codes, callback sequences and output bytes
// compared.  Proves that speed work changed nothing a host can see.
#include <unistd.h>

#include <cstdio>

#include "process.h"
#include "runner.h"

namespace jqr::bench {
namespace {

// What a host sees of one conversion, as one line of text.
std::string visible_outcome(const Settings& s, const std::string& document,
                            const std::string& output, const std::string& library) {
  Command c;
  c.argv = {s.bin_dir + "/jqr_bench_convert", "--no-sync", "--hash"};
  if (!library.empty()) c.argv.insert(c.argv.end(), {"--library", library});
  c.argv.insert(c.argv.end(), {document, output});
  c.capture_stdout = true;
  const ChildRun run = run_child(c);
  ::unlink(output.c_str());
  if (run.exit_code != 0) return "converter failed";
  std::string outcome;
  for (const char* key : {"result", "callbacks", "sequence", "output_bytes", "output_fnv"}) {
    outcome += std::string(key) + "=" + field_of(run.output, key) + " ";
  }
  return outcome;
}

}  // namespace

void compare_section(const Settings& s, Findings& f) {
  std::printf("\n== Comparison with %s: every kind, several seeds and sizes\n",
              s.compare_library.c_str());
  static constexpr uint64_t kSizes[] = {0, 1000, 8192, 8193, 61 << 10, (1 << 20) + 7, 5 << 20};
  const int seeds = s.smoke ? 1 : 5;
  int compared = 0;
  int differing = 0;
  for (DocKind kind : kAllKinds) {
    for (int seed = 1; seed <= seeds; ++seed) {
      for (uint64_t size : kSizes) {
        if (s.smoke && size > (64 << 10)) continue;
        const std::string doc = ensure_document(s, kind, size, static_cast<uint64_t>(seed));
        const std::string out = s.dir + "/out-compare";
        const std::string ours = visible_outcome(s, doc, out, "");
        const std::string theirs = visible_outcome(s, doc, out, s.compare_library);
        ++compared;
        if (ours != theirs) {
          ++differing;
          std::printf("  %s seed %d, %s:\n    this build: %s\n    reference:  %s\n",
                      std::string(kind_name(kind)).c_str(), seed, size_text(size).c_str(),
                      ours.c_str(), theirs.c_str());
        }
      }
    }
  }
  std::printf("%d documents compared, %d differing\n", compared, differing);
  f.failures += differing;
}

}  // namespace jqr::bench
