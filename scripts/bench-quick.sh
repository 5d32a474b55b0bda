#!/usr/bin/env bash
# A quick run of the benchmarks for CI: the smallest sizes and three rounds, about 15 s, two
# thirds of it item 6 (a silent board gives up twice in 3 s, and fetches lose 20% each way).
# It proves that they build and run; the figures are printed, never asserted.
set -euo pipefail
exec "$(cd "$(dirname "$0")" && pwd)/bench.sh" --quick "$@"
