// jqr_bench_docgen: writes one benchmark document.
//
//   jqr_bench_docgen KIND SIZE PATH [SEED [CYCLE]]   KIND: plain, tokens, headers or columns
//
// CYCLE: the number of units after which the document starts over (0, the default: never).
#include <cstdio>
#include <cstdlib>

#include "docgen.h"

int main(int argc, char** argv) {
  jqr::bench::DocKind kind;
  const uint64_t size = argc >= 4 ? jqr::bench::parse_size(argv[2]) : 0;
  if (argc < 4 || argc > 6 || !jqr::bench::kind_from_name(argv[1], &kind) ||
      (size == 0 && argv[2][0] != '0')) {
    std::fprintf(stderr, "usage: %s plain|tokens|headers|columns SIZE PATH [SEED [CYCLE]]\n",
                 argv[0]);
    return 2;
  }
  const uint64_t seed = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1;
  const uint64_t cycle = argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 0;
  if (!jqr::bench::write_document(kind, size, argv[3], seed, cycle)) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
