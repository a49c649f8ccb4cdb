#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the tools and the Python package need, when
# they are missing.
# The PDF writer draws with cairo and pango in DejaVu Sans Mono: their development packages and
# the font are needed to build, and libpaper's, which tells the system's paper size.  The service
# is built on Boost.Beast (libboost-dev), nlohmann-json and uriparser; its load tests drive it
# with wrk, and curl sends the forms of its tests and of its page's examples; its rolling
# restart is tested behind haproxy.  The browser that the print preview's and the service
# page's tests render pages in (the page's test drives it with Selenium through chromedriver),
# poppler's tools that read the PDFs back, qpdf that reads a book's page labels, and enscript
# and Ghostscript that the print benchmark compares with are installed too when they can be;
# without them those tests are skipped, so failing to install them stops nothing.
set -euo pipefail
# The Python package and its tests belong to Debian's own interpreter, /usr/bin/python3:
# python3-distributed brings Dask, python3-pip and python3-setuptools install the package, and
# libpython3-dev lets the thread-checked build embed that interpreter in a checked launcher.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev llvm libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev pkg-config valgrind strace linux-perf
          python3 python3-distributed python3-pytest python3-pip python3-setuptools libpython3-dev
          libcairo2-dev libpango1.0-dev fonts-dejavu-core libpaper-dev
          libboost-dev nlohmann-json3-dev liburiparser-dev wrk curl)
optional=(chromium chromium-driver python3-selenium poppler-utils enscript ghostscript haproxy
          qpdf)

missing_of() {
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || echo "$p"
  done
}

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
updated=0
apt_install() {
  if [ "$updated" = 0 ]; then
    $sudo_cmd apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "$@" >/dev/null
}

mapfile -t missing < <(missing_of "${packages[@]}")
[ ${#missing[@]} -gt 0 ] && apt_install "${missing[@]}"

mapfile -t missing < <(missing_of "${optional[@]}")
for p in "${missing[@]}"; do
  if ! (apt_install "$p") 2>/dev/null; then
    echo "setup: $p could not be installed; the tests that need it will be skipped" >&2
  fi
done
# The service page's browser test injects axe-core, the accessibility checker, into the page:
# from npm, into the test's own folder (ignored by git), as its committed lock file says.
if ! command -v npm >/dev/null 2>&1 && ! (apt_install npm) 2>/dev/null; then
  echo "setup: npm could not be installed; the page's accessibility check will be skipped" >&2
fi
axe_folder="$(cd "$(dirname "$0")/.." && pwd)/tests/programs/service/browser"
if command -v npm >/dev/null 2>&1 && [ ! -f "$axe_folder/node_modules/axe-core/axe.min.js" ]; then
  if ! (cd "$axe_folder" && npm ci --no-audit --no-fund >/dev/null 2>&1); then
    echo "setup: axe-core could not be installed; the page's accessibility check will be skipped" >&2
  fi
fi
exit 0
