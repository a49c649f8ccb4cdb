#!/usr/bin/env bash
# The print figures of docs/printing.md, each from jqr_bench_pair (bench/pair_main.cpp: two
# commands in turn, the ratio pair by pair, the peak resident memory of each):
#
# - `jqr18t show --pdf` of 500 real pages (a report of flowing paragraphs, headings and tables,
#   full pages with a header and a footer) and of 500 pages of the letter sample over and over,
#   against the text-printing pipeline of their text preview, `show --preview | enscript |
#   ps2pdf`;
# - `jqr18t check` of 2000 letters against `batch --no-sync` of them, on the same cores;
# - the peak resident memory and time of every view of the letter 20 000 times (about 11 MB of
#   Navy DIF, 4 688 pages), of check, and of the pages at the bounds: a 10 MB line at right
#   margin 99999, pages of 9999 lines at right margin 999999 over 13 MB of letters, pages
#   filled to both bounds; and of the book of 3000 letters.
#
#   scripts/bench-print.sh            7 pairs
#   RUNS=3 scripts/bench-print.sh     a quicker look
#
# BUILD_DIR (default build-bench) is the optimised build; BENCH_DATA where the documents go.
# enscript and ps2pdf (Debian's enscript and ghostscript, which scripts/setup.sh installs when
# it can) are needed for the comparison; without them it is left out.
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
repeat() {  # times, output
  local i
  for ((i = 0; i < $1; i++)); do cat "$data/letter.dif"; done >"$2"
}
# The letter is about a quarter of its 66-line page: 2134 letters fill 500 pages and a line.
[ -f "$data/pages-500.dif" ] || repeat 2134 "$data/pages-500.dif"
[ -f "$data/letters-20000.dif" ] || repeat 20000 "$data/letters-20000.dif"

# A report of 4120 paragraphs, 500 full pages: a letter's page set up (66 lines, margins 10 and
# 75, tab stops at 10, 30 and 50, a header with the page number and a footer), then flowing
# paragraphs of words drawn at random with a fixed seed, a bold heading every 9 and a table at
# the tab stops every 13.
report() {
  awk -v paragraphs=4120 'BEGIN {
    srand(7)
    n = split("the harbour board met on tuesday and agreed that ferry timetables for spring " \
              "should keep their morning crossing while repairs to quay walls go ahead under a " \
              "contract let in march fishing fleet asked for more berths near market stalls " \
              "which open from six each day minutes of last meeting were read approved and " \
              "signed by chair who thanked members", words, " ")
    print "{SFL 0|0|66|0|} {RSM 0|0|10|75|}"
    print "{STB 0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|00|40|00|04|00|00|40|00|00|00|00|00|00|" \
          "00|00|00|00|00|00|00|}"
    print "{HF2 0|0|1|3|0|1|} \"Harbour Board, minutes of the year\" {TAB} {TAB} \"Page \" {PPN} {HFX}"
    print "{HF1 0|0|66|62|1|1|} \"Harbour Board, 12 Quay Row\" {HFX}"
    for (p = 0; p < paragraphs; ++p) {
      if (p % 9 == 0) printf "{BBT} \"Item %d\" {EBT} {HNL} {HNL}\n", p / 9 + 1
      if (p % 13 == 5) {
        for (r = 0; r < 4; ++r) {
          printf "{TAB} \"%s\" {TAB} \"%d\" {TAB} \"%d.%02d\" {HNL}\n", words[int(rand() * n) + 1],
                 int(rand() * 90) + 1, int(rand() * 900), int(rand() * 100)
        }
        print "{HNL}"
        continue
      }
      line = ""
      for (s = int(rand() * 5) + 4; s > 0; --s) {
        for (w = int(rand() * 12) + 6; w > 0; --w) {
          word = words[int(rand() * n) + 1]
          if (line == "" || substr(line, length(line)) == ".") {
            word = toupper(substr(word, 1, 1)) substr(word, 2)
          }
          line = line (line == "" ? "" : " ") word
        }
        line = line "."
      }
      printf "\"%s\" {HNL} {HNL}\n", line
    }
  }' >"$data/report.jqn"
  "$cli" encode "$data/report.jqn" -o "$data/report.int"
  "$cli" convert --quiet "$data/report.int" "$data/report.dif"
}
[ -f "$data/report.dif" ] || report

field() {  # report, row, column (3 = median)
  awk -v row="$2" -v col="$3" 'index($0, row) == 1 {print $(col + NF - 3)}' <<<"$1"
}

pages_of() {  # a Navy DIF file: its page count
  "$cli" show --html "$1" | grep -o 'data-pages="[0-9]*"' | tr -dc 0-9
}

against_enscript() {  # title, Navy DIF file
  local pipeline="$cli show --preview $2 | enscript -q -p - | ps2pdf - $data/enscript.pdf"
  local report a b
  report=$("$pair_timer" -n "$runs" --vs "sh -c '$pipeline'" -- \
    "$cli" show --pdf "$2" -o "$data/shown.pdf")
  a=$(field "$report" "A wall s" 2)
  b=$(field "$report" "B wall s" 2)
  printf '%s, %s pages\n' "$1" "$(pages_of "$2")"
  printf '  %-50s %7.3f s\n' "jqr18t show --pdf (A)" "$a"
  printf '  %-50s %7.3f s\n' "show --preview | enscript | ps2pdf (B)" "$b"
  printf '  %-50s %7.2f\n' "speed-up B/A" "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"
}

echo "== To PDF: medians of $runs pairs (speed-up = B/A: above 1, show --pdf is faster)"
if command -v enscript >/dev/null && command -v ps2pdf >/dev/null; then
  against_enscript "the report" "$data/report.dif"
  against_enscript "the letter 2134 times over" "$data/pages-500.dif"
else
  echo "enscript or ps2pdf is not installed: no comparison (Debian's enscript and ghostscript)"
fi

echo "== check of 2000 letters against batch --no-sync of them: medians of $runs pairs"
rm -rf "$data/letters-2000" "$data/converted-2000"
mkdir -p "$data/letters-2000"
for ((i = 0; i < 2000; i++)); do cp "$data/letter.int" "$data/letters-2000/l$i.int"; done
"$cli" batch --quiet --no-sync -o "$data/converted-2000" "$data"/letters-2000/*.int
# The shell expands the 2000 names, which would not fit one argument of the timer.
batch="sh -c 'exec $cli batch --quiet --no-sync -o $data/batch-2000 $data/letters-2000/*.int'"
report=$("$pair_timer" -n "$runs" --vs "$batch" -- \
  sh -c "exec $cli check $data/converted-2000/*.dif 2>/dev/null")
a=$(field "$report" "A wall s" 2)
b=$(field "$report" "B wall s" 2)
printf '  %-50s %7.3f s\n' "jqr18t check (A)" "$a"
printf '  %-50s %7.3f s\n' "jqr18t batch --no-sync (B)" "$b"
printf '  %-50s %7.2f\n' "speed-up B/A" "$(awk -v a="$a" -v b="$b" 'BEGIN {print b / a}')"

peak() {  # title, command...
  local title=$1
  shift
  local report
  report=$("$pair_timer" -n 1 --warmup 0 --vs true -- sh -c 'exec "$0" "$@" 2>/dev/null' "$@")
  printf '  %-50s %7.1f MiB  %6.2f s\n' "$title" "$(field "$report" "A peak MiB" 2)" \
    "$(field "$report" "A wall s" 2)"
}

echo "== Peak resident memory, the letter 20 000 times ($(du -h "$data/letters-20000.dif" | cut -f1))"
"$cli" show "$data/letters-20000.dif" -o "$data/letters.jqn"
peak "show (the notation)" "$cli" show "$data/letters-20000.dif" -o "$data/out.jqn"
peak "encode" "$cli" encode "$data/letters.jqn" -o "$data/out.dif"
peak "show --preview" "$cli" show --preview "$data/letters-20000.dif" -o "$data/out.txt"
peak "show --html" "$cli" show --html "$data/letters-20000.dif" -o "$data/out.html"
peak "show --pdf" "$cli" show --pdf "$data/letters-20000.dif" -o "$data/out.pdf"
peak "check" "$cli" check "$data/letters-20000.dif"

echo "== Peak resident memory at the bounds"
printf '\033[1$K\033[99999$A' >"$data/line.dif"
head -c $((10 << 20)) /dev/zero | tr '\0' 'w' | sed 's/wwwwwwwwww/wwwwwwwww /g' >>"$data/line.dif"
sed -e 's/\x1b\[66\$L/\x1b[9999$L/g' -e 's/\x1b\[65\$A/\x1b[999999$A/g' \
  "$data/letters-20000.dif" | head -c $((13 << 20)) >"$data/tall.dif"
{
  printf '\033[1$K\033[99999$L\033[99999$A'
  for ((i = 0; i < 2 * 1197; i++)); do printf '%0999d\033E' 0; done
  printf '\033[0$K'
} >"$data/full.dif"
for bound in line tall full; do
  for view in --preview --html --pdf; do
    peak "show $view $bound.dif" "$cli" show $view "$data/$bound.dif" -o "$data/out.$bound"
  done
done
rm -rf "$data/book"
mkdir -p "$data/book"
for ((i = 0; i < 3000; i++)); do cp "$data/letter.dif" "$data/book/l$i.dif"; done
peak "batch --pdf-book of 30 letters" "$cli" batch --quiet -o "$data/book-out" \
  --pdf-book "$data/book-30.pdf" $(ls "$data"/book/*.dif | head -30)
peak "batch --pdf-book of 3000 letters" "$cli" batch --quiet -o "$data/book-out" \
  --pdf-book "$data/book-3000.pdf" "$data"/book/*.dif
