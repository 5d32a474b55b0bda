#!/usr/bin/env bash
# Builds everything and runs every test: the plain build first (warnings as errors), then the
# demo as the README gives it, then the extra stages that exist: sanitizers, fuzzing, a quick
# benchmark run, the install check with the Debian packages and lintian, the Release builds
# with g++ and clang++ and their tests, the lab's build against an installed framework without
# the stand-in's sources, and the README's host program. Each stage's time is printed at its end.
#
# OMBREL_JOBS=N limits the parallel jobs of every build and test run (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-test}"
jobs="${OMBREL_JOBS:-$(nproc)}"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_WERROR=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

echo "=== plain build and tests: $SECONDS s"

# The demo as a new user runs it from the README, with a board address of this run's own (from
# the allocator the check scripts share) and a build directory of its own.
# shellcheck source=scripts/boards.bash
. "$root/scripts/boards.bash"
echo "=== demo ==="
start=$SECONDS
fresh_board_ip demo_ip
OMBREL_DEMO_BOARD_IP="$demo_ip" BUILD_DIR="$build-demo" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
  "$root/scripts/demo.sh"
echo "=== demo: $((SECONDS - start)) s"

for stage in sanitize fuzz bench-quick install-check release-builds lab-build-check readme-check; do
  if [ -x "$root/scripts/$stage.sh" ]; then
    echo "=== $stage ==="
    start=$SECONDS
    "$root/scripts/$stage.sh"
    echo "=== $stage: $((SECONDS - start)) s"
  fi
done
echo "=== all stages passed in $SECONDS s"
