#!/usr/bin/env bash
# Times `jqr18t show --pdf` of a 500-page document (the letter sample over and over) against the
# text-printing pipeline of its text preview, `show --preview | enscript | ps2pdf`, side by side
# in one call of jqr_bench_pair (bench/pair_main.cpp: the two in turn, the ratio pair by pair),
# and prints the peak resident memory of every view of the letter 20 000 times (about 11 MB of
# Navy DIF, 4 688 pages).
#
#   scripts/bench-print.sh            7 pairs
#   RUNS=3 scripts/bench-print.sh     a quicker look
#
# BUILD_DIR (default build-bench) is the optimised build; BENCH_DATA where the documents go.
# enscript and ps2pdf (Debian's enscript and ghostscript, which scripts/setup.sh installs when
# it can) are needed for the comparison; without them only the memory is measured.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
data="${BENCH_DATA:-$build/bench/print-data}"
runs=${RUNS:-7}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_cli jqr_bench_pair >/dev/null
cli="$build/jqr18t"
pair_timer="$build/bench/jqr_bench_pair"
mkdir -p "$data"

"$cli" encode "$root/examples/letter.jqn" -o "$data/letter.int"
"$cli" convert --quiet "$data/letter.int" "$data/letter.dif"
# The letter is about a quarter of its 66-line page: 2134 letters fill 500 pages and a line.
repeat() {  # times, output
  local i
  for ((i = 0; i < $1; i++)); do cat "$data/letter.dif"; done >"$2"
}
[ -f "$data/pages-500.dif" ] || repeat 2134 "$data/pages-500.dif"
[ -f "$data/letters-20000.dif" ] || repeat 20000 "$data/letters-20000.dif"

field() {  # report, row, column (3 = median)
  awk -v row="$2" -v col="$3" 'index($0, row) == 1 {print $(col + NF - 3)}' <<<"$1"
}

echo "== 500 pages to PDF: medians of $runs pairs (speed-up = B/A: above 1, show --pdf is faster)"
if command -v enscript >/dev/null && command -v ps2pdf >/dev/null; then
  pipeline="$cli show --preview $data/pages-500.dif | enscript -q -p - | ps2pdf - $data/enscript.pdf"
  report=$("$pair_timer" -n "$runs" --vs "sh -c '$pipeline'" -- \
    "$cli" show --pdf "$data/pages-500.dif" -o "$data/pages-500.pdf")
  a=$(field "$report" "A wall s" 2)
  b=$(field "$report" "B wall s" 2)
  printf '%-52s %7.3f s\n' "jqr18t show --pdf (A)" "$a"
  printf '%-52s %7.3f s\n' "show --preview | enscript | ps2pdf (B)" "$b"
  printf '%-52s %7.2f\n' "speed-up B/A" "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"
else
  echo "enscript or ps2pdf is not installed: no comparison (Debian's enscript and ghostscript)"
fi

echo "== Peak resident memory, the letter 20 000 times ($(du -h "$data/letters-20000.dif" | cut -f1))"
"$cli" show "$data/letters-20000.dif" -o "$data/letters.jqn"
peak() {  # title, command...
  local title=$1
  shift
  local report
  report=$("$pair_timer" -n 1 --warmup 0 --vs true -- "$@")
  printf '%-52s %7.1f MiB  %6.2f s\n' "$title" "$(field "$report" "A peak MiB" 2)" \
    "$(field "$report" "A wall s" 2)"
}
peak "show (the notation)" "$cli" show "$data/letters-20000.dif" -o "$data/out.jqn"
peak "encode" "$cli" encode "$data/letters.jqn" -o "$data/out.dif"
peak "show --preview" "$cli" show --preview "$data/letters-20000.dif" -o "$data/out.txt"
peak "show --html" "$cli" show --html "$data/letters-20000.dif" -o "$data/out.html"
peak "show --pdf" "$cli" show --pdf "$data/letters-20000.dif" -o "$data/out.pdf"
