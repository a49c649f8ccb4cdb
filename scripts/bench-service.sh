#!/usr/bin/env bash
# Times the service against the batch on the same documents with the same number of workers,
# side by side in one run: documents per second through POST /convert with 64 connections
# (wrk, on this machine's loopback), and `jqr18t batch --no-sync` documents per second, round
# after round so that both see the same machine; then the service's latencies and its resident
# memory over a longer load.
#
#   scripts/bench-service.sh           on the build folder's file system and on /dev/shm
#   RUNS=5 SECONDS_PER_RUN=5 DOCS=20000 JOBS=8 scripts/bench-service.sh
#
# BUILD_DIR (default build-bench) is the optimised build; the documents, the batch's outputs
# and the service's TMPDIR share one folder on each file system.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
runs=${RUNS:-3}
seconds=${SECONDS_PER_RUN:-5}
docs=${DOCS:-20000}
jobs=${JOBS:-$(nproc)}
connections=64
load_seconds=${LOAD_SECONDS:-10}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_cli >/dev/null
cli="$build/jqr18t"
command -v wrk >/dev/null || { echo "bench-service: wrk is not installed" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
now() { date +%s.%N; }

server_pid=""
stop_server() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=""
}
trap stop_server EXIT

# Starts the service with TMPDIR in `folder`; sets server_pid and port.
start_server() {  # folder
  local log="$1/serve.log"
  mkdir -p "$1/tmp"
  TMPDIR="$1/tmp" "$cli" serve --listen 127.0.0.1:0 -j "$jobs" 2>"$log" &
  server_pid=$!
  for _ in $(seq 1 200); do
    port=$(grep -ao 'listening on http://127.0.0.1:[0-9]*' "$log" | grep -o '[0-9]*$' || true)
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "bench-service: the service did not start: $(cat "$log")" >&2
  exit 1
}

# The letter, DOCS times, as the batch's input, and the script that has wrk post it.
prepare() {  # folder
  local folder=$1
  mkdir -p "$folder/in"
  "$cli" encode -o "$folder/letter.int" "$root/examples/letter.jqn"
  if [ "$(find "$folder/in" -name '*.int' | wc -l)" -ne "$docs" ]; then
    rm -rf "$folder/in" && mkdir -p "$folder/in"
    for i in $(seq 1 "$docs"); do cp "$folder/letter.int" "$folder/in/doc$i.int"; done
  fi
  cat >"$folder/post.lua" <<LUA
wrk.method = "POST"
local f = assert(io.open("$folder/letter.int", "rb"))
wrk.body = f:read("*a")
f:close()
LUA
}

# One round: the batch's documents per second, then the service's over SECONDS_PER_RUN.
batch_rate() {  # folder
  rm -rf "$1/out"
  local start end
  start=$(now)
  "$cli" batch -q --no-sync -j "$jobs" -o "$1/out" "$1"/in/*.int
  end=$(now)
  rm -rf "$1/out"
  awk -v n="$docs" -v s="$start" -v e="$end" 'BEGIN {printf "%.0f", n / (e - s)}'
}

wrk_report() {  # folder, seconds
  wrk -t 4 -c "$connections" -d "$2s" --latency -s "$1/post.lua" "http://127.0.0.1:$port/convert"
}

compare() {  # folder
  local folder=$1 fs batch_rates=() service_rates=() ratios=() p50s=() p99s=() report
  fs=$(stat -f -c %T "$folder")
  prepare "$folder"
  start_server "$folder"
  wrk_report "$folder" 1 >/dev/null  # warms both up
  "$cli" batch -q --no-sync -j "$jobs" -o "$folder/out" "$folder"/in/*.int && rm -rf "$folder/out"
  for _ in $(seq 1 "$runs"); do
    local b s
    b=$(batch_rate "$folder")
    report=$(wrk_report "$folder" "$seconds")
    if grep -q "Non-2xx\|Socket errors" <<<"$report"; then
      echo "bench-service: the service answered with errors:" >&2
      echo "$report" >&2
    fi
    s=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$report")
    batch_rates+=("$b")
    service_rates+=("$s")
    ratios+=("$(awk -v s="$s" -v b="$b" 'BEGIN {printf "%.3f", s / b}')")
    p50s+=("$(awk '$1 == "50%" {print $2}' <<<"$report")")
    p99s+=("$(awk '$1 == "99%" {print $2}' <<<"$report")")
  done
  stop_server
  printf '%-8s batch %7s docs/s  service %7s docs/s  service/batch %s  p50 %s  p99 %s\n' \
    "$fs" "$(median "${batch_rates[@]}")" "$(median "${service_rates[@]}")" \
    "$(median "${ratios[@]}")" "${p50s[*]}" "${p99s[*]}"
}

# The resident memory of the service after the first second of a longer load, and at its end.
memory() {  # folder
  local folder=$1 first last report
  start_server "$folder"
  wrk_report "$folder" "$load_seconds" >"$folder/load.txt" &
  local client=$!
  sleep 1
  first=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  wait "$client"
  last=$(awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status")
  stop_server
  report=$(cat "$folder/load.txt")
  printf '%s s, %d connections: %s answers, %s; resident %s KiB after 1 s, %s KiB at the end\n' \
    "$load_seconds" "$connections" "$(awk '/requests in/ {print $1}' <<<"$report")" \
    "$(grep -q 'Non-2xx\|Socket errors' <<<"$report" && echo "SOME NOT 200" || echo "all 200")" \
    "$first" "$last"
}

echo "== The letter ($(stat -c %s "$root/examples/letter.jqn") bytes of notation), $jobs workers," \
  "$docs documents for the batch, $connections connections for $seconds s; medians of $runs rounds"
disk="$build/bench/service-data"
compare "$disk"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  shm=$(mktemp -d /dev/shm/jqr18t-bench-XXXXXX)
  compare "$shm"
fi
echo "== Memory under load ($(stat -f -c %T "$disk"))"
memory "$disk"
[ -n "${shm:-}" ] && rm -rf "$shm"
