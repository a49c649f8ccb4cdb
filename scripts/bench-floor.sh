#!/usr/bin/env bash
# How much of `tr`'s time a filter with 8 KiB reads and writes has left for translating, beside
# what the conversion takes: pairs of whole processes, timed in turn by jqr_bench_pair
# (bench/pair_main.cpp), on the benchmark documents.
#
#   scripts/bench-floor.sh              64 MiB documents, 7 runs a pair
#   SIZE=16M RUNS=3 scripts/bench-floor.sh
#
# jqr_bench_floor (bench/floor_main.cpp) copies the blocks ("copy") or stops at every byte a
# text run ends at, with one decision and almost no work per stop: one stop after another
# ("stops", "chained") or all the stops of 64 bytes at once ("bitmap").  The token-dense
# document is converted once more with its tokens in an order that repeats, to show what the
# wrong guesses of the tokens' random order cost.
# BUILD_DIR (default build-bench) is the optimised build; BENCH_DATA where the documents go.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
data="${BENCH_DATA:-$build/bench/floor-data}"
size=${SIZE:-64M}
runs=${RUNS:-7}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_cli jqr_bench_floor jqr_bench_docgen_cli jqr_bench_pair >/dev/null
cli="$build/jqr18t"
floor="$build/bench/jqr_bench_floor"
pair_timer="$build/bench/jqr_bench_pair"
mkdir -p "$data"

# Prints the median wall times of A and B and the median of the A/B ratios, pair by pair.
pair() {  # title, A, B
  local report
  report=$("$pair_timer" -n "$runs" --vs "$3" -- $2)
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
  if [ "$kind" = tokens ]; then
    # The document's first 16 units (about 330 tokens, much the same mix) over and over: an
    # order the processor learns to guess.
    repeating="$data/tokens-repeating-16-$size.doc"
    [ -f "$repeating" ] || "$build/bench/jqr_bench_docgen" tokens "$size" "$repeating" 1 16
    pair "tokens in a repeating order: convert (A) vs tr (B)" \
      "$cli convert -q --no-sync $repeating $data/out.dif" "$tr_cmd"
    pair "convert: repeating order (A) vs the document (B)" \
      "$cli convert -q --no-sync $repeating $data/out.dif" \
      "$cli convert -q --no-sync $doc $data/out2.dif"
  fi
done
rm -f "$data"/*.out "$data"/*.dif
