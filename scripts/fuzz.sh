#!/usr/bin/env bash
# Fuzzes the PROM scan: libFuzzer (clang) with AddressSanitizer and UndefinedBehaviorSanitizer
# feeds PROM images and start addresses to readTarball() through an in-process board and
# checks every result against the scan model that the tools share (archive/prom_scan.h).
#
#   scripts/fuzz.sh          the saved inputs (fuzz/corpus, fuzz/regressions), then a bounded
#                            run of about a minute: what CI runs
#   scripts/fuzz.sh --long   the saved inputs, then a run of an hour (FUZZ_SECONDS=N to change)
#
# New inputs go to the working corpus in the build directory. An input that makes the target
# fail is written to <build>/fuzz-artifacts/; copy it into fuzz/regressions/ (and commit it) so
# that every later run, and the plain test suite, replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${OMBREL_JOBS:-$(nproc)}"

seconds=60
if [ "${1:-}" = "--long" ]; then seconds="${FUZZ_SECONDS:-3600}"; fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# The target's scratch directory; libFuzzer does not always leave through exit(), so it is
# cleared here instead.
export TMPDIR="$build/fuzz-tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# The library, the stand-in and the emulator get coverage instrumentation for libFuzzer's
# guidance; only the target links libFuzzer's main.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DOMBREL_BUILD_FUZZ=ON -DOMBREL_BUILD_TESTS=OFF -DOMBREL_WERROR=ON \
  -DOMBREL_SANITIZE=address,undefined \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -fno-sanitize-recover=all"
cmake --build "$build" -j "$jobs" --target scan_fuzzer
fuzzer="$build/fuzz/scan_fuzzer"

echo "--- the saved inputs"
mapfile -t saved < <(find "$root/fuzz/corpus" "$root/fuzz/regressions" -type f ! -name '.*' | sort)
"$fuzzer" "${saved[@]}"

echo "--- fuzzing for $seconds s"
work="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$work" "$artifacts"
# -timeout: one input taking longer than this is a hang and counts as a failure.
if ! timeout --kill-after=30 "$((seconds + 120))" "$fuzzer" -max_total_time="$seconds" \
  -timeout=10 -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus"; then
  echo "The scan fuzzer failed; the input is in $artifacts/." >&2
  echo "Copy it into fuzz/regressions/ to keep it as a regression case." >&2
  exit 1
fi
