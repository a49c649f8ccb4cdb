#!/usr/bin/env bash
# Every include names its own folder or one below it.  The stacks, bottom first: a folder may
# include itself and anything listed before it, never anything after.
#   check_includes.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: check_includes.sh SOURCE_DIR}

library=(platform state run spill input output report translate columns host)
program=(common notation kit view commands service main)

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

check_stack "$root/src" "${library[@]}"
check_stack "$root/tools/jqr18t" "${program[@]}"
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) point up the stack"
  exit 1
fi
echo "every include points down"
