#!/usr/bin/env bash
# Times `jqr18t batch` against copying the same files, and its scaling against gzip's on the
# same cores, each pair side by side in one call of jqr_bench_pair (bench/pair_main.cpp: the
# two commands in turn, the ratio pair by pair); then the synced batch beside an unrelated
# writer (dd writing 2 GiB without syncing) against itself on an idle disk; prints the medians.
#
#   scripts/bench-batch.sh            2000 documents of 8 KiB, and 30 of 32 MiB for the scaling
#   SMALL=200 LARGE=4 LARGE_MIB=4 DD_MIB=512 scripts/bench-batch.sh     a quicker look
#
# BUILD_DIR (default build-bench) is the optimised build; BENCH_DATA where the documents go.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
data="${BENCH_DATA:-$build/bench/batch-data}"
small=${SMALL:-2000}
large=${LARGE:-30}
large_mib=${LARGE_MIB:-32}
runs=${RUNS:-5}
dd_mib=${DD_MIB:-2048}
jobs=$(nproc)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_cli jqr_bench_pair >/dev/null
cli="$build/jqr18t"
pair_timer="$build/bench/jqr_bench_pair"

# The letter sample, repeated to the size asked for (whole letters, so every file is a valid
# document of its own).
make_documents() {  # folder, count, bytes
  local folder=$1 count=$2 bytes=$3
  [ -f "$folder/.complete" ] && return
  rm -rf "$folder" && mkdir -p "$folder"
  local letter="$data/letter.int" one="$folder/.one"
  "$cli" encode -o "$letter" "$root/examples/letter.jqn"
  : >"$one"
  while [ "$(stat -c %s "$one")" -lt "$bytes" ]; do cat "$letter" >>"$one"; done
  for i in $(seq 1 "$count"); do cp "$one" "$folder/doc$i.int"; done
  rm "$one"
  touch "$folder/.complete"
}

mkdir -p "$data"
small_set="$data/small-$small"
large_set="$data/large-$large-$large_mib"
make_documents "$small_set" "$small" 8192
make_documents "$large_set" "$large" $((large_mib << 20))

# One pair of shell command lines, each run from a script of its own: prints each
# side's median wall time and peak memory and the median of the A/B wall ratios.
pair() {  # title, A, B
  local title=$1 report
  printf '%s\n' "$2" >"$data/a.sh"
  printf '%s\n' "$3" >"$data/b.sh"
  report=$("$pair_timer" -n "$runs" --vs "bash $data/b.sh" -- bash "$data/a.sh")
  local ratio a_wall b_wall a_peak b_peak
  ratio=$(awk '/^A\/B wall/ {print $4}' <<<"$report")
  a_wall=$(awk '/^A wall s/ {print $5}' <<<"$report")
  b_wall=$(awk '/^B wall s/ {print $5}' <<<"$report")
  a_peak=$(awk '/^A peak MiB/ {print $5}' <<<"$report")
  b_peak=$(awk '/^B peak MiB/ {print $5}' <<<"$report")
  printf '%-56s A %7.3f s %6.1f MiB  B %7.3f s %6.1f MiB  A/B %6.3f\n' \
    "$title" "$a_wall" "$a_peak" "$b_wall" "$b_peak" "$ratio"
}

# The same, for commands that write a gigabyte of files: the previous run's files are deleted
# before each call instead of inside the timed command (freeing the pages of 1 GiB
# takes about 90 ms on one core, a constant that would shrink every speed-up it is added to).
# Each call times A once and B once; the medians are taken over the calls, after one call
# that warms both up.
pair_fresh() {  # title, A, B, folders to delete before each call
  local title=$1 report ratios=() a_walls=() b_walls=()
  printf '%s\n' "$2" >"$data/a.sh"
  printf '%s\n' "$3" >"$data/b.sh"
  shift 3
  for run in $(seq 0 "$runs"); do
    rm -rf "$@"
    report=$("$pair_timer" -n 1 --warmup 0 --vs "bash $data/b.sh" -- bash "$data/a.sh")
    [ "$run" -eq 0 ] && continue
    ratios+=("$(awk '/^A\/B wall/ {print $4}' <<<"$report")")
    a_walls+=("$(awk '/^A wall s/ {print $5}' <<<"$report")")
    b_walls+=("$(awk '/^B wall s/ {print $5}' <<<"$report")")
  done
  rm -rf "$@"
  printf '%-56s A %7.3f s %13s B %7.3f s %13s A/B %6.3f\n' "$title" "$(median "${a_walls[@]}")" \
    "" "$(median "${b_walls[@]}")" "" "$(median "${ratios[@]}")"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One command's wall time, from one call of the pair timer (against `true`).
wall_of() {  # script
  "$pair_timer" -n 1 --warmup 0 --vs true -- bash "$1" | awk '/^A wall s/ {print $5}'
}

# A command beside dd writing DD_MIB MiB to a file of the same file system without syncing
# (A), against the same command on an idle disk (B), in turn.  dd is started outside the timed
# call, which begins once dd has dirtied 256 MiB (so that the kernel is writing its pages
# back), and its file is synced away outside the timing too.
beside_dd() {  # title, command, folders to delete before each call
  local title=$1 busy=() idle=() ratios=() dd_file="$data/dd.bin" dd_pid a b
  printf '%s\n' "$2" >"$data/a.sh"
  shift 2
  for run in $(seq 0 "$runs"); do
    rm -rf "$@" "$dd_file"
    sync
    b=$(wall_of "$data/a.sh")
    rm -rf "$@"
    sync
    dd if=/dev/zero of="$dd_file" bs=1M count="$dd_mib" status=none &
    dd_pid=$!
    while [ "$(stat -c %s "$dd_file" 2>/dev/null || echo 0)" -lt $((256 << 20)) ] &&
      kill -0 "$dd_pid" 2>/dev/null; do sleep 0.01; done
    a=$(wall_of "$data/a.sh")
    wait "$dd_pid"
    [ "$run" -eq 0 ] && continue
    busy+=("$a")
    idle+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN {print a / b}')")
  done
  rm -rf "$@" "$dd_file"
  sync
  printf '%-56s A %7.3f s %13s B %7.3f s %13s A/B %6.3f\n' "$title" "$(median "${busy[@]}")" \
    "" "$(median "${idle[@]}")" "" "$(median "${ratios[@]}")"
}

out="$data/out"
copy="$data/copy"
gzip_each='gzip -c "$0" >/dev/null'
echo "== Batch: $small documents of 8 KiB, $large of $large_mib MiB, $jobs cores; medians of $runs runs"
pair "batch --no-sync -j $jobs (A) vs cp -r (B), small" \
  "rm -rf $out; $cli batch -q --no-sync -o $out $small_set/*.int" \
  "rm -rf $copy; cp -r $small_set $copy"
pair "batch -j $jobs (A) vs cp -r, then sync (B), small" \
  "rm -rf $out; $cli batch -q -o $out $small_set/*.int" \
  "rm -rf $copy; cp -r $small_set $copy && sync $copy/*"
pair "batch -j $jobs (A) vs cp -r, then sync of all (B), small" \
  "rm -rf $out; $cli batch -q -o $out $small_set/*.int" \
  "rm -rf $copy; cp -r $small_set $copy && sync"
pair_fresh "batch --no-sync -j 1 (A) vs -j $jobs (B), large: speed-up" \
  "$cli batch -q --no-sync -j 1 -o $out-a $large_set/*.int" \
  "$cli batch -q --no-sync -j $jobs -o $out-b $large_set/*.int" "$out-a" "$out-b"
# tr writes its output to a file, as the batch does: the scaling of a streaming filter whose
# work is mostly the system's copying of pages.
tr_to() { printf 'tr a b <"$0" >%s/$(basename "$0")' "$1"; }  # folder
pair_fresh "tr to files, one at a time (A) vs $jobs at once (B), large" \
  "mkdir -p $copy-a; ls $large_set/*.int | xargs -P 1 -n 1 sh -c '$(tr_to "$copy-a")'" \
  "mkdir -p $copy-b; ls $large_set/*.int | xargs -P $jobs -n 1 sh -c '$(tr_to "$copy-b")'" \
  "$copy-a" "$copy-b"
pair "gzip, one at a time (A) vs $jobs at once (B), large: speed-up" \
  "ls $large_set/*.int | xargs -P 1 -n 1 sh -c '$gzip_each'" \
  "ls $large_set/*.int | xargs -P $jobs -n 1 sh -c '$gzip_each'"

echo "== Beside another writer: dd writing $dd_mib MiB without syncing (A) vs an idle disk (B)"
beside_dd "batch -j $jobs, synced, small" "$cli batch -q -o $out $small_set/*.int" "$out"
beside_dd "cp -r, then sync of all, small" "cp -r $small_set $copy && sync" "$copy"

# Peak resident size of the batch process itself, as /usr/bin/time reports it.
peak_kib() {  # jobs, folder
  rm -rf "$out"
  /usr/bin/time -f %M "$cli" batch -q --no-sync -j "$1" -o "$out" "$2"/*.int 2>&1 >/dev/null |
    tail -1
}
if [ -x /usr/bin/time ]; then
  echo "== Memory: peak resident size of the batch process"
  for set in "$small_set" "$large_set"; do
    one=$(peak_kib 1 "$set")
    all=$(peak_kib "$jobs" "$set")
    printf '%-14s -j 1: %6d KiB   -j %d: %6d KiB   per further conversion: %5d KiB\n' \
      "${set##*/}" "$one" "$jobs" "$all" $(((all - one) / (jobs - 1)))
  done
else
  echo "(no /usr/bin/time: the memory rows need Debian's package time)"
fi
rm -rf "$out" "$copy" "$data/a.sh" "$data/b.sh"
echo "A/B: the ratio of wall times, pair by pair; above 1 means B was faster.  The first three"
echo "rows meet their targets at A/B <= 1; the batch's speed-up (fourth row) should be at least"
echo "0.9 of gzip's (sixth); tr's (fifth) shows what streaming to files allows on these cores."
echo "Beside dd the synced batch should take at most 1.5 times its idle time (A/B <= 1.5): it"
echo "waits for its own files only, where sync waits for dd's too."
