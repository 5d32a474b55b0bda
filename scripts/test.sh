#!/usr/bin/env bash
# Builds everything and runs every test: the plain build first, then the extra stages that
# exist (sanitizers, fuzzing, a quick benchmark run, the install check).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-test}"
jobs="$(nproc)"

"$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

for stage in sanitize fuzz bench-quick install-check; do
  if [ -x "$root/scripts/$stage.sh" ]; then
    echo "=== $stage ==="
    "$root/scripts/$stage.sh"
  fi
done
