#!/usr/bin/env bash
# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer, then the
# concurrency tests (ctest label "concurrency") built with ThreadSanitizer. Any report of any
# sanitizer fails the run: UBSan does not recover, ASan and TSan stop at the first error, and
# LeakSanitizer checks every test process at its exit.
#
# Every target of a build, the shared libraries included, gets the same flags: libombrel.so
# leaves the framework's symbols to the executable, which works under the sanitizers as long as
# all of them are instrumented alike. The builds use -O1 and light debug information, which
# keeps the reports readable and the compile time on a small CI machine short.
#
#   scripts/sanitize.sh            both builds
#   scripts/sanitize.sh asan|tsan  one of them
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${OMBREL_JOBS:-$(nproc)}"
asan="${ASAN_BUILD_DIR:-$root/build-asan}"
tsan="${TSAN_BUILD_DIR:-$root/build-tsan}"
which="${1:-all}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# GCC warns of maybe-uninitialized values inside the standard library when sanitizers change
# its inlining; those stay warnings here, every other warning is still an error.
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DOMBREL_BUILD_TESTS=ON
  -DOMBREL_WERROR=ON)
flags="-O1 -Wno-error=maybe-uninitialized"

# ThreadSanitizer needs the address-space layout it was built for; some kernels randomise
# mmap more than it allows, so the tests run without address randomisation when possible.
norandom=()
if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi

if [ "$which" = all ] || [ "$which" = asan ]; then
  echo "--- AddressSanitizer and UndefinedBehaviorSanitizer: every test"
  cmake -S "$root" -B "$asan" "${common[@]}" -DOMBREL_SANITIZE=address,undefined \
    "-DCMAKE_CXX_FLAGS=$flags -fno-sanitize-recover=all"
  cmake --build "$asan" -j "$jobs"
  ctest --test-dir "$asan" --output-on-failure --no-tests=error -j "$jobs" --timeout 600
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  echo "--- ThreadSanitizer: the concurrency tests"
  cmake -S "$root" -B "$tsan" "${common[@]}" -DOMBREL_SANITIZE=thread "-DCMAKE_CXX_FLAGS=$flags"
  cmake --build "$tsan" -j "$jobs" --target concurrency_tests
  "${norandom[@]}" ctest --test-dir "$tsan" --output-on-failure --no-tests=error -j "$jobs" \
    --timeout 600 -L concurrency
fi
