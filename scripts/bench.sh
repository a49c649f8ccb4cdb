#!/usr/bin/env bash
# Builds the optimised library, the program and the benchmarks, then prints the benchmark table: throughput
# beside dd, cat, tr and iconv, instructions per byte, memory, batch scaling and the share of
# the spill files' system calls.  Arguments go to jqr_bench (see bench/bench_main.cpp), e.g.
#
#   scripts/bench.sh                       the whole table with 256 MiB documents
#   scripts/bench.sh --only throughput --size 64M --runs 3
#   scripts/bench.sh --smoke               every section once on tiny inputs
#
# BUILD_DIR (default build-bench) is the build directory; BENCH_DATA the document cache.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
# -O2: GCC 12 at -O3 reports false -Wrestrict errors inside std::string in the tests; -g for
# the profiles and for the test suite's fault sweep, which names call sites from debug information.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
# jqr18t_cli is the program whose resident size and batch the memory section measure (a target
# named jqr18t would be the program's file, not the library, to Ninja).
cmake --build "$build" --target jqr_bench jqr_bench_convert jqr_bench_docgen_cli jqr_bench_micro \
  jqr18t_cli >/dev/null
data=("--dir" "${BENCH_DATA:-$build/bench/bench-data}")
"$build/bench/jqr_bench" "${data[@]}" "$@"
