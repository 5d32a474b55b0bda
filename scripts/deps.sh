#!/usr/bin/env bash
# Installs the Debian packages that are missing, with apt-get.
#
#   scripts/deps.sh --demo [PACKAGE...]   what the demo needs: the build of the library, the
#                                         tools and the emulator with g++
#   scripts/deps.sh [PACKAGE...]          what the tests and every CI stage need as well
#
# Extra PACKAGE names are installed too.
set -euo pipefail

# ombrel-fetch's JSON lines are written with nlohmann/json and its SHA-256 comes from libcrypto.
demo=(cmake g++ ninja-build libboost-dev zlib1g-dev libseccomp-dev libssl-dev nlohmann-json3-dev
  tar gzip)
# GoogleTest, the benchmark library, clang with its sanitizer and fuzzer runtimes, make and
# pkg-config for the example host, lintian for the packages, bsdtar to write archives as
# another tool does, libseccomp for the core's tests of file systems without rename flags,
# flashrom (its dummy programmer) to program a chip image with a layout, iproute2 to bring up
# the loopback of the README check's own network, strace to see that ombrel-fetch looks no
# address up, util-linux for prlimit (a fetch under few file descriptors), jq and python3 for
# the README's lab's day on the JSON lines; python3-dev and pybind11-dev for the Python package,
# python3-pytest for its tests.
test=(make pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev clang
  libclang-rt-14-dev binutils man-db file dpkg-dev lintian libarchive-tools libseccomp-dev
  flashrom iproute2 strace util-linux jq python3 python3-dev pybind11-dev python3-pytest)

if [ "${1:-}" = "--demo" ]; then
  shift
  packages=("${demo[@]}" "$@")
else
  packages=("${demo[@]}" "${test[@]}" "$@")
fi

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Two copies of the test command started together on a fresh machine both get here: apt-get
  # update does not wait for the other's lock on the package lists, so they take turns.
  $SUDO flock -w 900 /var/lock/ombrel-deps.lock sh -c '
    apt-get update -qq &&
      DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "$@"' sh "${missing[@]}"
fi
