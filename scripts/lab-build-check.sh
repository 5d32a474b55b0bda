#!/usr/bin/env bash
# The lab's build: the product built against a framework installed on the machine, from a
# source tree without the stand-in and the emulator (OMBREL_FRAMEWORK=system).
#
#  1. the stand-in and the emulator built and installed alone into one prefix
#     (cmake --install --component standin, and --component emulator), as a lab's framework;
#  2. a copy of the source tree with platform/ and emulator/ removed, configured with
#     OMBREL_FRAMEWORK=system three ways (the CMake package velk, pkg-config, the include
#     directory and libraries by hand), built, and installed into another prefix from the
#     first; the installed files are only the product's, and the library's undefined symbols
#     are only the framework calls of tests/library/framework_symbols.txt and the run time's;
#     its Debian packages are the product's three, lintian finds no error in them;
#  3. the README's host program (examples/host/host.cc) built against both prefixes with
#     pkg-config and with CMake, and run, with the installed ombrel-fetch, against the
#     installed velk-board-emu on loopback.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LAB_BUILD_DIR:-$root/build-lab}"
jobs="${OMBREL_JOBS:-$(nproc)}"

fail() {
  echo "lab-build-check: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-lab-build-check.XXXXXX")"
# shellcheck source=scripts/boards.bash
. "$root/scripts/boards.bash"
# Three boards, each on an address of this run's own.
board_ips=()
for _ in 1 2 3; do
  fresh_board_ip ip
  board_ips+=("$ip")
done
cleanup() {
  stop_boards
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# LOG COMMAND...: runs COMMAND with its output in LOG, shown only when it fails.
quiet() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

# The stand-in's libraries go to <framework>/lib (its tree is configured for the default
# prefix), the product's to <product>/$libdir (configured for /usr).
framework="$work/framework"
product="$work/product"

# --- 1. the framework -------------------------------------------------------------------------
step "stand-in and emulator: build $build/standin, install the components standin and emulator into $framework"
quiet "$work/standin.log" cmake -S "$root" -B "$build/standin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DOMBREL_BUILD_TESTS=OFF -DOMBREL_WERROR=ON
quiet "$work/standin.log" cmake --build "$build/standin" -j "$jobs" --target velk velkdev velk-board-emu
quiet "$work/standin.log" cmake --install "$build/standin" --prefix "$framework" --component standin
quiet "$work/standin.log" cmake --install "$build/standin" --prefix "$framework" --component emulator
if [ -n "$(find "$framework" -name 'libombrel*' -o -name 'ombrel-fetch')" ]; then
  fail "the stand-in's components installed product files: $(find "$framework" -name 'libombrel*' -o -name ombrel-fetch)"
fi
(cd "$framework" && find . -type f | sort | sed 's/^\./  /')

# --- 2. the product, from a tree without platform/ and emulator/ --------------------------------
step "a copy of the source tree without platform/ and emulator/"
mkdir "$work/src"
tar -C "$root" --exclude='./build*' --exclude=./.git --exclude=./platform --exclude=./emulator \
  -cf - . | tar -C "$work/src" -xf -
[ ! -e "$work/src/platform" ] && [ ! -e "$work/src/emulator" ] || fail "the copy has platform/ or emulator/"

# NAME CMAKE-OPTION...: configures and builds the product in $build/NAME against the framework.
build_product() {
  local name="$1"
  shift
  rm -rf "$build/$name"
  quiet "$work/$name.log" cmake -S "$work/src" -B "$build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DOMBREL_FRAMEWORK=system -DOMBREL_WERROR=ON "$@"
  grep -- '-- VELK framework: ' "$work/$name.log" | sed 's/^/  /'
  quiet "$work/$name.log" cmake --build "$build/$name" -j "$jobs"
  local made
  made="$(cd "$build/$name" && find . -name '*.so*' -o -name velk-board-emu -o -name '*.a' | sort | tr '\n' ' ')"
  echo "  built: $made"
  case "$made" in *velk*) fail "$name built stand-in files: $made" ;; esac
}

step "OMBREL_FRAMEWORK=system, the CMake package velk (CMAKE_PREFIX_PATH=$framework)"
# Configured for /usr, as for the packages (the libraries go to the multiarch directory).
build_product system-cmake -DCMAKE_PREFIX_PATH="$framework" -DCMAKE_INSTALL_PREFIX=/usr
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/system-cmake/CMakeCache.txt")"
step "OMBREL_FRAMEWORK=system, pkg-config (PKG_CONFIG_PATH=$framework/lib/pkgconfig)"
PKG_CONFIG_PATH="$framework/lib/pkgconfig" build_product system-pkgconfig -DCMAKE_DISABLE_FIND_PACKAGE_velk=ON
step "OMBREL_FRAMEWORK=system, by hand"
build_product system-by-hand -DOMBREL_VELK_INCLUDE_DIR="$framework/include" \
  -DOMBREL_VELK_LIBRARY="$framework/lib/libvelk.so" -DOMBREL_VELKDEV_LIBRARY="$framework/lib/libvelkdev.so"

step "install the product into $product"
quiet "$work/install.log" cmake --install "$build/system-cmake" --prefix "$product"
(cd "$product" && find . \( -type f -o -type l \) | sort | sed 's/^\./  /')
if [ -n "$(find "$product" -name '*velk*' | grep -v '/share/doc/' || true)" ]; then
  fail "the product's install has stand-in files: $(find "$product" -name '*velk*')"
fi

step "the product's Debian packages (cpack -G DEB in $build/system-cmake)"
rm -rf "$build/system-cmake/packages"
quiet "$work/cpack.log" sh -c "cd '$build/system-cmake' && cpack -G DEB"
packages="$(for deb in "$build"/system-cmake/packages/*.deb; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')"
# python3-ombrel with them: deps.sh installs what the Python package is built with.
[ "$packages" = "libombrel-dev libombrel1 ombrel-tools python3-ombrel " ] ||
  fail "the product's packages are: $packages"
depends="$(dpkg-deb -f "$build"/system-cmake/packages/ombrel-tools_*.deb Depends)"
echo "  $packages; ombrel-tools depends on: $depends"
case "$depends" in *velk-framework*) ;; *) fail "ombrel-tools does not depend on velk-framework" ;; esac
lintian --fail-on error "$build"/system-cmake/packages/*.deb >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian found errors in the product's packages"; }
echo "  lintian: no errors"

step "undefined symbols of the installed libombrel"
lib="$(ls "$product/$libdir"/libombrel.so.*.*.*)"
allowed="$work/allowed"
grep -v '^#' "$root/tests/library/framework_symbols.txt" | sed '/^$/d' | LC_ALL=C sort >"$allowed"
# Symbols that the libraries it needs define (zlib's carry no version) are the run time's too;
# the framework's libraries are never among them.
ldd "$lib" | sed -n 's/^.* => \(\/[^ ]*\) .*$/\1/p' | while read -r needed; do
  nm -D -C --defined-only "$needed" | sed -n 's/^[0-9a-f]* [A-Za-z] \([^@]*\).*$/\1/p'
done | LC_ALL=C sort -u >"$work/runtime-defined"
nm -D -C --undefined-only "$lib" | sed -n 's/^ *[Uw] \(.*\)$/\1/p' |
  grep -Ev '@(GLIBC|GLIBCXX|CXXABI|GCC|ZLIB)_' |
  grep -Evx '__gmon_start__|_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable' |
  LC_ALL=C sort | LC_ALL=C comm -23 - "$work/runtime-defined" >"$work/undefined"
diff -u "$allowed" "$work/undefined" ||
  fail "the undefined symbols of $lib other than the run time's differ from tests/library/framework_symbols.txt (+ undefined)"
echo "  $(wc -l <"$work/undefined") framework calls, the rest the run time's"

# --- 3. a host built from both prefixes, against the installed emulator ------------------------
step "board archive"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=2026-12-01 \
  -czf "$work/board.tar.gz" -C "$root/config" velk-board

board_emu="$framework/bin/velk-board-emu"
board_archive="$work/board.tar.gz"
board_tree="$root/config/velk-board"

step "host with pkg-config from both prefixes"
mkdir "$work/host-pc"
quiet "$work/host-pc.log" make -C "$work/host-pc" -f "$root/examples/host/Makefile" \
  PKG_CONFIG_PATH="$product/$libdir/pkgconfig:$framework/lib/pkgconfig"
step "host with CMake from both prefixes"
quiet "$work/host-cmake.log" cmake -S "$root/examples/host" -B "$work/host-cmake" -G Ninja \
  "-DCMAKE_PREFIX_PATH=$product;$framework"
quiet "$work/host-cmake.log" cmake --build "$work/host-cmake"
for host in host-pc host-cmake; do
  ldd "$work/$host/ombrel-host" >"$work/ldd-$host"
  grep -q "libombrel.so.1 => $product/$libdir/" "$work/ldd-$host" &&
    grep -q "libvelkdev.so.1 => $framework/lib/" "$work/ldd-$host" ||
    { cat "$work/ldd-$host"; fail "$host does not load libombrel from $product and libvelkdev from $framework"; }
done
echo "  both hosts load libombrel from $product/$libdir and the framework from $framework/lib"

step "fetch from the installed velk-board-emu on ${board_ips[*]}"
for ip in "${board_ips[@]}"; do start_board "$ip"; done
fetch_and_compare host-pc "$work/host-pc/ombrel-host" "${board_ips[0]}" OUT
fetch_and_compare host-cmake "$work/host-cmake/ombrel-host" "${board_ips[1]}" OUT
# The installed ombrel-fetch finds libombrel by its run path, the framework where the loader
# is told (a lab's framework is in the loader's path).
fetch_and_compare ombrel-fetch env LD_LIBRARY_PATH="$framework/lib" "$product/bin/ombrel-fetch" \
  --dir OUT "${board_ips[2]}"

echo "lab build check passed"
