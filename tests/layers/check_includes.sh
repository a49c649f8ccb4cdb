#!/usr/bin/env bash
# Every include names its own folder or one below it, in the stacks that the file `stacks`
# beside this script lists, bottom first.
#   check_includes.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: check_includes.sh SOURCE_DIR}
here=$(dirname "$0")

failures=0
check_stack() {
  local base=$1
  shift
  local -a order=("$@")
  local -A rank=()
  local i
  for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
  local file folder target line
  while IFS= read -r -d '' file; do
    folder=${file#"$base"/}
    folder=${folder%%/*}
    if [ -z "${rank[$folder]+set}" ]; then
      echo "$file: folder '$folder' has no place in the stack (${order[*]})"
      failures=$((failures + 1))
      continue
    fi
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      [ -z "${rank[$target]+set}" ] && continue  # a public header or the system's
      if [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
        echo "$file: includes ${line#*#include } from '$target', above '$folder'"
        failures=$((failures + 1))
      fi
    done < <(grep -h '^#include "[a-z_]*/' "$file" || true)
  done < <(find "$base" -mindepth 2 -name '*.[ch]*' -print0)
}

while read -r base layers; do
  case $base in '' | '#'*) continue ;; esac
  # shellcheck disable=SC2086  # the layers are words
  check_stack "$root/$base" $layers
done < "$here/stacks"
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) point up the stack"
  exit 1
fi
echo "every include points down"
