#!/usr/bin/env bash
# Fuzzes, with libFuzzer (clang), AddressSanitizer and UndefinedBehaviorSanitizer, four targets:
#   scan     PROM images and start addresses go to readTarball() through an in-process board,
#            and every result is checked against the scan model that the tools share
#            (archive/prom_scan.h);
#   archive  files and tar streams go to the archive check (archive/archive_reader.h and
#            archive_judge.h), which must refuse what it cannot read and never accept what unpacking must not create;
#   untar    the same through the check and then tar under its kernel limits into a scratch
#            directory, judged on disk: no special file, nothing outside the directory changed;
#   tar_oracle  every archive the check accepts is listed by GNU tar and unpacked by it through
#            the guard program: what the check's model has unpacking make must be what tar
#            lists and makes (names, types, link targets, sizes, hard links, exit status). It
#            runs tar twice per input, so it gets far fewer inputs per second than the others.
#
#   scripts/fuzz.sh          each target's saved inputs (fuzz/TARGET/corpus, fuzz/TARGET/regressions),
#                            then a bounded run of about a minute per target from a fixed seed
#                            (FUZZ_SEED=N to change): what CI runs, the same inputs each time
#                            up to how far the minute gets, so that a CI run fails for the
#                            change it tests and not for what the dice found
#   scripts/fuzz.sh --long   the saved inputs, then an hour per target (FUZZ_SECONDS=N to change)
#                            from a random seed: the search for what nobody has found yet
#   FUZZ_TARGETS=archive scripts/fuzz.sh   only the targets named
#
# New inputs go to a working corpus in the build directory. An input that makes a target fail
# is written to <build>/fuzz-artifacts/TARGET/; copy it into fuzz/TARGET/regressions/ (and
# commit it) so that every later run, and the plain test suite, replays it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${OMBREL_JOBS:-$(nproc)}"

seconds=60
seed="${FUZZ_SEED:-1}"
if [ "${1:-}" = "--long" ]; then
  seconds="${FUZZ_SECONDS:-3600}"
  seed="${FUZZ_SEED:-0}" # libFuzzer picks one
fi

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
read -r -a targets <<<"${FUZZ_TARGETS:-scan archive untar tar_oracle}"
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}"

for target in "${targets[@]}"; do
  fuzzer="$build/fuzz/${target}_fuzzer"
  saved_dirs=("$root/fuzz/$target/corpus" "$root/fuzz/$target/regressions")

  echo "--- $target: the saved inputs"
  mapfile -t saved < <(find "${saved_dirs[@]}" -type f ! -name '.*' | sort)
  "$fuzzer" "${saved[@]}"

  echo "--- $target: fuzzing for $seconds s"
  work="$build/fuzz-corpus/$target"
  artifacts="$build/fuzz-artifacts/$target"
  mkdir -p "$work" "$artifacts"
  # -timeout: one input taking longer than this is a hang and counts as a failure.
  if ! timeout --kill-after=30 "$((seconds + 120))" "$fuzzer" -max_total_time="$seconds" \
    -seed="$seed" -timeout=10 -rss_limit_mb=4096 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$root/fuzz/$target/corpus"; then
    echo "The $target fuzzer failed; the input is in $artifacts/." >&2
    echo "Copy it into fuzz/$target/regressions/ to keep it as a regression case." >&2
    exit 1
  fi
done
