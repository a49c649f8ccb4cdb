#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the tools and the Python package need, when
# they are missing.
# The browser that the print preview's and the service page's tests render pages in is
# installed too when it can be; without it those tests are skipped, so failing to install it
# stops nothing.
set -euo pipefail
# The Python package and its tests belong to Debian's own interpreter, /usr/bin/python3:
# python3-distributed brings Dask, python3-pip and python3-setuptools install the package.
# The service is built on Boost.Beast (libboost-dev), nlohmann-json and uriparser; its load
# tests drive it with wrk.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev llvm libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev pkg-config valgrind strace linux-perf
          libboost-dev nlohmann-json3-dev liburiparser-dev wrk
          python3 python3-distributed python3-pytest python3-pip python3-setuptools)
# The service's page is tested in the same browser, driven by Selenium through chromedriver.
browser=(chromium chromium-driver python3-selenium fonts-dejavu-core)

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

mapfile -t missing < <(missing_of "${browser[@]}")
if [ ${#missing[@]} -gt 0 ] && ! (apt_install "${missing[@]}") 2>/dev/null; then
  echo "setup: ${missing[*]} could not be installed; the browser test will be skipped" >&2
fi
exit 0
