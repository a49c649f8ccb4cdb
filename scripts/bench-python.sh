#!/usr/bin/env bash
# Builds the optimised library and times the Python package's conversions on several threads
# of one process against one thread (python/bench/threads.py), with Debian's interpreter.
# Arguments go to threads.py, e.g.
#
#   scripts/bench-python.sh                          1, 2, 4 and 8 threads
#   scripts/bench-python.sh --threads 1,8 --documents 64 --megabytes 4
#
# BUILD_DIR (default build-bench) is the build directory, shared with scripts/bench.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DJQR_WERROR=ON >/dev/null
cmake --build "$build" --target jqr18t_installable >/dev/null
JQR18T_LIBRARY="$build/libjqr18t.so" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 "$root/python/bench/threads.py" "$@"
