#!/usr/bin/env bash
# Builds the library (shared and static) and the program, which is everything
# `cmake --install build` installs and what the Python package loads from this tree; then writes
# the sample letter from its readable notation, converts it into a Navy DIF document and shows
# the result, first byte for byte and then as a preview.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target jqr18t_installable >/dev/null
jqr=build/jqr18t
work=build/demo
mkdir -p "$work" build/try   # build/try/: where the pages' commands write

echo "== jqr18t encode examples/letter.jqn -o $work/letter.int"
$jqr encode examples/letter.jqn -o "$work/letter.int"
echo "== jqr18t convert $work/letter.int"
$jqr convert "$work/letter.int"
echo "== jqr18t show $work/letter.dif"
$jqr show "$work/letter.dif"
echo "== jqr18t show --preview $work/letter.dif"
$jqr show --preview "$work/letter.dif"
echo "== the files are in $work/; more samples in examples/, and 'jqr18t --help'"
echo "== built: build/jqr18t, build/libjqr18t.so and build/libjqr18t.a ('cmake --install build' installs them)"
