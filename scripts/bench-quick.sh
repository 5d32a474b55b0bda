#!/usr/bin/env bash
# A quick run of the benchmarks for CI: the smallest sizes and three rounds, a few seconds.
# It proves that they build and run; the figures are printed, never asserted.
set -euo pipefail
exec "$(cd "$(dirname "$0")" && pwd)/bench.sh" --quick "$@"
