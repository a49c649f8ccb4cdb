#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the example host against it three ways:
# find_package with the shared library, find_package with the static one (the examples are
# C-only projects), and pkg-config, found at run time through LD_LIBRARY_PATH and through an
# rpath; then makes the Debian package and looks at what it installs.
set -euo pipefail
build=$1
source=$2
extra_flags=${3:-}  # what the build itself was compiled with, such as sanitizers
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/jqr18t include/jqr18t.h share/man/man1/jqr18t.1 share/man/man3/jqr18t.3; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
"$prefix/bin/jqr18t" --version

run_host() {  # name, program
  local out
  out=$("$2" "$scratch/run-$1")
  echo "$1: $out"
  grep -q 'result 0, 51 progress calls, last 100 %' <<<"$out"
  grep -q 'ESC \[1\$KHelloESC \[1\$JESC EworldESC \[0\$K' <<<"$out"
}

run_threaded_host() {  # name, program
  local out
  out=$("$2" "$scratch/threaded-$1")
  echo "$1: $out"
  grep -q 'threaded: 4 threads, 40 documents, 0 failed; cancelled run ended with 13' <<<"$out"
}

for linkage in shared static; do
  static=OFF
  [ "$linkage" = static ] && static=ON
  cmake -S "$source/examples/host" -B "$scratch/host-$linkage" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DJQR_LINK_STATIC=$static \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror $extra_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$extra_flags" >/dev/null
  cmake --build "$scratch/host-$linkage" >/dev/null
  run_host "find_package-$linkage" "$scratch/host-$linkage/example_host"
  run_threaded_host "find_package-$linkage" "$scratch/host-$linkage/threaded_host"
done

pc_dir=$(dirname "$(find "$prefix" -name jqr18t.pc)")
export PKG_CONFIG_PATH=$pc_dir
cc -Wall -Wextra -Wpedantic -Werror $extra_flags "$source/examples/host/host.c" \
  $(pkg-config --cflags --libs jqr18t) -o "$scratch/host-pc"
cc -Wall -Wextra -Wpedantic -Werror $extra_flags "$source/examples/host/threaded_host.c" \
  $(pkg-config --cflags --libs jqr18t) -pthread -o "$scratch/threaded-pc"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir jqr18t) run_host pkg-config "$scratch/host-pc"
LD_LIBRARY_PATH=$(pkg-config --variable=libdir jqr18t) \
  run_threaded_host pkg-config "$scratch/threaded-pc"
# The prefix advice of docs/installing.md: a host built with the library's folder as its rpath
# runs without LD_LIBRARY_PATH, and one built without it does not find the library.
libdir=$(pkg-config --variable=libdir jqr18t)
cc -Wall -Wextra -Wpedantic -Werror $extra_flags "$source/examples/host/host.c" \
  $(pkg-config --cflags --libs jqr18t) -Wl,-rpath,"$libdir" -o "$scratch/host-rpath"
run_host pkg-config-rpath "$scratch/host-rpath"
# The package's paths are plain: no `..` and no doubled slash to end up in an rpath.
for variable in prefix libdir includedir; do
  value=$(pkg-config --variable=$variable jqr18t)
  case "$value" in
    *..* | *//* | */) echo "pkg-config $variable is not a plain path: $value"; exit 1 ;;
  esac
done
# Statically linked, as docs/installing.md gives it: the host needs no library at run time.
cc -Wall -Wextra -Wpedantic -Werror $extra_flags "$source/examples/host/host.c" \
  $(pkg-config --cflags jqr18t) -L"$libdir" -l:libjqr18t.a -lstdc++ -o "$scratch/host-static-pc"
if ldd "$scratch/host-static-pc" | grep -q libjqr18t; then
  echo "the statically linked host still loads the shared library"
  exit 1
fi
(unset LD_LIBRARY_PATH; run_host pkg-config-static "$scratch/host-static-pc")
passed=9
# (Unless a copy is installed in the system's own folders, as `ldconfig -p` lists them.)
if ! ldconfig -p | grep -q libjqr18t; then
  if env -u LD_LIBRARY_PATH "$scratch/host-pc" "$scratch/run-unfound" >/dev/null 2>&1; then
    echo "a host built without the rpath found the library outside the system's folders"
    exit 1
  fi
  passed=$((passed + 1))
fi

# The Debian package: its programs and libraries are stripped of their symbol tables.
if [ -z "$extra_flags" ] && command -v dpkg-deb >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null)
  dpkg-deb -x "$scratch"/deb/*.deb "$scratch/unpacked"
  elves=0
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    elves=$((elves + 1))
    if readelf -S "$f" | grep -qE '\.(symtab|debug_info)'; then
      echo "not stripped in the Debian package: ${f#"$scratch/unpacked"}"
      exit 1
    fi
  done < <(find "$scratch/unpacked" -type f -print0)
  [ "$elves" -ge 2 ] || { echo "the Debian package holds $elves programs and libraries"; exit 1; }
  echo "debian package: $elves stripped programs and libraries"
  passed=$((passed + 1))
fi
echo "installed package: $passed passed, 0 failed"
