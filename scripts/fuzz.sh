#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and
# runs every target at once for a time budget.
#
#   scripts/fuzz.sh [seconds per worker] [workers per target] [targets...]
#
# Defaults: 60 seconds, 1 worker, all five targets (conversion fields spill output multipart).
# Each target grows its own corpus in the build directory from the seeds in fuzz/corpus; a crash or a broken
# invariant leaves its input in build-fuzz/findings/<target>/ and makes the script fail.  Every
# run appends a line per target to build-fuzz/fuzz-stats.txt: seconds, workers, executions.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
workers=${2:-1}
shift $(($# > 2 ? 2 : $#))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(conversion fields spill output multipart)
build=${JQR_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DJQR_WERROR=ON -DJQR_SANITIZE=ON \
  -DJQR_FUZZ=ON -DJQR_TESTS=OFF >/dev/null
if ! cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}") >"$build/build.log" 2>&1
then
  cat "$build/build.log" >&2
  exit 1
fi

scratch=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
export JQR_FUZZ_DIR=$scratch
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1
  local corpus="$build/corpus/$target" findings="$build/findings/$target" logs="$build/logs/$target"
  mkdir -p "$corpus" "$findings" "$logs"
  rm -f "$logs"/*.log
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  (cd "$logs" && "../../fuzz/fuzz_$target" -jobs="$workers" -workers="$workers" \
     -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="../../findings/$target/" "${dict[@]/#-dict=/-dict=../../../}" \
     "../../corpus/$target" "../../../fuzz/corpus/$target" >/dev/null 2>&1) || true
  local runs
  runs=$(cat "$logs"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' |
         awk '{s += $1} END {print s + 0}')
  local found
  found=$(find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
          -o -name 'oom-*' \) | wc -l)
  echo "$(date -u +%FT%TZ) $target seconds=$seconds workers=$workers executions=$runs findings=$found" |
    tee -a "$build/fuzz-stats.txt"
  [ "$found" -eq 0 ]
}

status=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
[ $status -eq 0 ] || echo "fuzzing found inputs that fail; see $build/findings/" >&2
exit $status
