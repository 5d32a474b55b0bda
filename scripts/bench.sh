#!/usr/bin/env bash
# The benchmarks: builds them in Release and prints one table of figures, each beside its
# reference from the same run, with a verdict per goal (see BENCHMARKS.md).
# Arguments go to ombrel_bench, e.g. --reps 21, --items 1,2 or --dir /var/tmp (where the output
# files go; a tmpfs by default, so that the figures show the library and not the disk).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"

"$root/scripts/deps.sh"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DOMBREL_BUILD_BENCH=ON -DOMBREL_BUILD_TESTS=OFF &&
       cmake --build "$build" --target ombrel_bench; } >"$log" 2>&1; then
  cat "$log"
  echo "bench.sh: the Release build of the benchmarks failed" >&2
  exit 1
fi
echo "\$ $build/bench/ombrel_bench $*" >&2
"$build/bench/ombrel_bench" "$@"
