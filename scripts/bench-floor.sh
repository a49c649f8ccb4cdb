#!/usr/bin/env bash
# How much of `tr`'s time a filter with 8 KiB reads and writes has left for translating, beside
# what the conversion takes: farm-bench pairs of whole processes on the benchmark documents.
#
#   scripts/bench-floor.sh              64 MiB documents, 7 runs a pair
#   SIZE=16M RUNS=3 scripts/bench-floor.sh
#
# jqr_bench_floor (bench/floor_main.cpp) copies the blocks ("copy") or stops at every byte a
# text run ends at, with one decision and almost no work per stop: one stop after another
# ("stops", "chained") or all the stops of 64 bytes at once ("bitmap").
# BUILD_DIR (default build-bench) is the optimised build; BENCH_DATA where the documents go.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
data="${BENCH_DATA:-$build/bench/floor-data}"
size=${SIZE:-64M}
runs=${RUNS:-7}

command -v farm-bench >/dev/null || { echo "farm-bench is not on the PATH" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_cli jqr_bench_floor jqr_bench_docgen_cli >/dev/null
cli="$build/jqr18t"
floor="$build/bench/jqr_bench_floor"
mkdir -p "$data"

# Prints the median wall times of A and B and the median of the A/B ratios, pair by pair.
pair() {  # title, A, B
  local report
  report=$(farm-bench -n "$runs" --timeout 600 --vs "$3" -- $2)
  printf '%-44s A %7.3f s  B %7.3f s  A/B %6.3f\n' "$1" \
    "$(awk '/^A wall s/ {print $5}' <<<"$report")" "$(awk '/^B wall s/ {print $5}' <<<"$report")" \
    "$(awk '/^A\/B wall/ {print $4}' <<<"$report")"
}

echo "== Floor: $size documents, whole processes, medians of $runs pairs (A/B above 1: A is slower)"
for kind in plain tokens headers; do
  doc="$data/$kind-$size.doc"
  [ -f "$doc" ] || "$build/bench/jqr_bench_docgen" "$kind" "$size" "$doc"
  tr_cmd="sh -c 'exec tr a-z A-Z <$doc >$data/tr.out'"
  pair "$kind: floor copy (A) vs tr (B)" "$floor copy $doc $data/floor.out" "$tr_cmd"
  if [ "$kind" != plain ]; then
    pair "$kind: floor stops (A) vs tr (B)" "$floor stops $doc $data/floor.out" "$tr_cmd"
    pair "$kind: floor chained (A) vs tr (B)" "$floor chained $doc $data/floor.out" "$tr_cmd"
    pair "$kind: floor bitmap (A) vs tr (B)" "$floor bitmap $doc $data/floor.out" "$tr_cmd"
    pair "$kind: jqr18t convert (A) vs floor stops (B)" \
      "$cli convert -q --no-sync $doc $data/out.dif" "$floor stops $doc $data/floor.out"
  fi
  pair "$kind: jqr18t convert (A) vs tr (B)" "$cli convert -q --no-sync $doc $data/out.dif" \
    "$tr_cmd"
done
rm -f "$data"/*.out "$data"/*.dif
