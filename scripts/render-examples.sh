#!/usr/bin/env bash
# Renders every sample of examples/ as a print preview, examples/NAME.html, and takes the
# screenshot of the newsletter's page that docs/printing.md shows, docs/newsletter.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target jqr18t_cli >/dev/null
jqr=build/jqr18t
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for notation in examples/*.jqn; do
  name=$(basename "$notation" .jqn)
  $jqr encode "$notation" -o "$work/$name.int"
  $jqr convert --quiet "$work/$name.int"
  $jqr show --html "$work/$name.dif" -o "examples/$name.html"
  echo "examples/$name.html"
done

no_sandbox=()
[ "$(id -u)" -eq 0 ] && no_sandbox=(--no-sandbox)
mkdir -p docs
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars "${no_sandbox[@]}" \
  --user-data-dir="$work/profile" --window-size=680,990 --screenshot=docs/newsletter.png \
  "file://$PWD/examples/newsletter.html" 2>/dev/null
echo docs/newsletter.png
