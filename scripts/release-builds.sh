#!/usr/bin/env bash
# Release builds as a packager makes them: everything in Release with g++ and with clang++,
# warnings as errors, each with the whole test suite run. Then a check that a user's CXXFLAGS
# are the flags the code is compiled with when no build type is given.
#
#   scripts/release-builds.sh            both compilers
#   scripts/release-builds.sh gcc|clang  one of them
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${OMBREL_JOBS:-$(nproc)}"
which="${1:-all}"

fail() {
  echo "release-builds: FAILED: $*" >&2
  exit 1
}

release_build() {  # NAME COMPILER
  local build="$root/build-release-$1"
  echo "--- Release with $2: $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$2" \
    -DOMBREL_BUILD_TESTS=ON -DOMBREL_WERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
}

if [ "$which" = all ] || [ "$which" = gcc ]; then release_build gcc g++; fi
if [ "$which" = all ] || [ "$which" = clang ]; then release_build clang clang++; fi

echo "--- CXXFLAGS without a build type are used alone"
flags_build="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-cxxflags.XXXXXX")"
trap 'rm -rf "$flags_build"' EXIT
CXXFLAGS="-O3 -fno-strict-aliasing" cmake -S "$root" -B "$flags_build" -G Ninja \
  -DOMBREL_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
command="$(grep -m1 '"command": .*src/ombrel\.cc' "$flags_build/compile_commands.json")" ||
  fail "no compile command for src/ombrel.cc in $flags_build/compile_commands.json"
case "$command" in *" -O3 -fno-strict-aliasing "*) ;; *) fail "CXXFLAGS are not in: $command" ;; esac
for other in -O2 -g -O0 -O1 -Os; do
  case "$command " in *" $other "*) fail "$other is added to CXXFLAGS: $command" ;; esac
done
echo "  src/ombrel.cc is compiled with -O3 -fno-strict-aliasing and no other optimisation or debug flag"
