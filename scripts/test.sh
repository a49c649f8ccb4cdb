#!/usr/bin/env bash
# Builds the library, the tools and the tests, and runs the whole suite and the Python package's
# tests; then builds and runs the whole suite again under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, second build directory), and under ThreadSanitizer (a
# third), and runs every fuzz target for a short fixed budget.
#
# JQR_SANITIZED=0 skips the address and undefined-behaviour build, JQR_THREADS_CHECKED=0 the
# thread build, JQR_FUZZ_SECONDS=0 the fuzzing (default 60 seconds per target, all targets at
# once).  A test still running after ten minutes fails instead of holding up the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DJQR_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --timeout 600 -j "$(nproc)"

# The Python package against this build's library and program, with Debian's interpreter (the
# one that sees Debian's Dask and pytest, whatever python3 comes first on the PATH).
JQR18T_LIBRARY="$PWD/build/libjqr18t.so" JQR18T_PROGRAM="$PWD/build/jqr18t" \
  PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest python/tests -q -p no:cacheprovider

if [ "${JQR_SANITIZED:-1}" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DJQR_WERROR=ON -DJQR_SANITIZE=ON \
    >/dev/null
  cmake --build build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0" \
    ctest --test-dir build-asan --output-on-failure --timeout 600 -j "$(nproc)"
fi

# The library converts on the caller's thread and may run many conversions at once: the whole
# suite once more under ThreadSanitizer (third build directory).
if [ "${JQR_THREADS_CHECKED:-1}" != 0 ]; then
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DJQR_WERROR=ON -DJQR_TSAN=ON >/dev/null
  cmake --build build-tsan
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt" \
    ctest --test-dir build-tsan --output-on-failure --timeout 600 -j "$(nproc)"
fi

if [ "${JQR_FUZZ_SECONDS:-60}" != 0 ]; then
  scripts/fuzz.sh "${JQR_FUZZ_SECONDS:-60}" 1
fi
