#!/usr/bin/env bash
# The install check: builds a Release tree, installs it into a temporary prefix and checks what
# a user of the installed library gets.
#
#  1. the installed files, exactly;
#  2. the SONAME and NEEDED entries, and the dynamic symbols of the installed libombrel;
#  3. the example host (examples/host) built out of tree, once with find_package and once with
#     pkg-config, each run against the installed velk-board-emu on loopback, and the unpacked
#     tree compared with the one the archive was made from; the installed ombrel-fetch too;
#  4. the Debian packages (cpack -G DEB), their contents, copyright files and changelogs, the
#     framework dependency of the tools, their .pc files (/usr's own directories), and lintian
#     on them (no error);
#  5. the Python package imported and fetching from the installed prefix, from a moved copy of
#     it and from the Debian packages unpacked into a directory, finding the emulator of each.
#
# With OMBREL_INSTALL_DEBS=1 it also installs the packages with apt-get on this machine, runs
# the installed ombrel-fetch and the example host built against /usr, and removes them again
# (OMBREL_KEEP_DEBS=1 keeps them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${INSTALL_BUILD_DIR:-$root/build-install}"
jobs="${OMBREL_JOBS:-$(nproc)}"

"$root/scripts/deps.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-install-check.XXXXXX")"
# shellcheck source=scripts/boards.bash
. "$root/scripts/boards.bash"
# Three boards, each on an address of this run's own.
board_ips=()
for _ in 1 2 3; do
  fresh_board_ip ip
  board_ips+=("$ip")
done
# The packages, and the product tools (OMBREL_TOOLS of the root CMakeLists.txt).
deb_packages=(libombrel$(sed -n 's/^project(ombrel VERSION \([0-9]*\).*/\1/p' "$root/CMakeLists.txt")
  libombrel-dev ombrel-tools ombrel-velk-standin ombrel-board-emu python3-ombrel)
read -r -a tools <<<"$(sed -n 's/^set(OMBREL_TOOLS \(.*\))$/\1/p' "$root/CMakeLists.txt")"
[ "${#tools[@]}" -gt 0 ] || { echo "install-check: no OMBREL_TOOLS in $root/CMakeLists.txt" >&2; exit 1; }
debs_installed=0
remove_debs() {
  DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq "${deb_packages[@]}" >>"$work/apt.log" 2>&1
}
cleanup() {
  stop_boards
  if [ "$debs_installed" = 1 ] && [ "${OMBREL_KEEP_DEBS:-0}" != 1 ]; then
    echo "--- apt-get remove ${deb_packages[*]} (after a failure)"
    remove_debs || cat "$work/apt.log"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "install-check: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

version="$(sed -n 's/^project(ombrel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || fail "no version in project() of $root/CMakeLists.txt"
major="${version%%.*}"

# --- build and install ------------------------------------------------------------------------
# The install prefix of the tree is /usr, as for the packages (so the libraries go to Debian's
# multiarch directory); cmake --install --prefix puts the same layout under the temporary one.
step "build $build (Release)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
libdir="$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$libdir" ] || fail "CMAKE_INSTALL_LIBDIR is not in $build/CMakeCache.txt"
# The Python the package was built for, and where it installs (Debian's dist-packages for /usr).
python="$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")"
pydir="$(sed -n 's/^OMBREL_PYTHON_INSTALLED_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")"
[ -n "$python" ] && [ -n "$pydir" ] || fail "the Python package was not configured (python3-dev, pybind11-dev)"
ext_suffix="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"

prefix="$work/prefix"
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# --- 1. the installed files -------------------------------------------------------------------
step "installed files"
# The product tools are those the root CMakeLists.txt lists in OMBREL_TOOLS; a manual page
# beside a program's sources is installed with it.
{
  for tool in "${tools[@]}"; do
    echo "bin/$tool"
    [ ! -e "$root/tools/$tool/$tool.1" ] || echo "share/man/man1/$tool.1.gz"
  done
  [ ! -e "$root/emulator/velk-board-emu.1" ] || echo "share/man/man1/velk-board-emu.1.gz"
  for package in "${deb_packages[@]}"; do
    echo "share/doc/$package/changelog.Debian.gz"
    echo "share/doc/$package/copyright"
  done
  cat <<EOF
bin/velk-board-emu
include/ombrel/ombrel_api.h
include/velk-standin/velk/n25q_register_map.h
include/velk-standin/velk/tbq_frame.h
include/velk-standin/velk/velk_transport.h
include/velk/velk_api.h
include/velk/velk_devices.h
$libdir/cmake/ombrel/ombrelConfig.cmake
$libdir/cmake/ombrel/ombrelConfigVersion.cmake
$libdir/cmake/ombrel/ombrelTargets-release.cmake
$libdir/cmake/ombrel/ombrelTargets.cmake
$libdir/cmake/velk/velkConfig.cmake
$libdir/cmake/velk/velkConfigVersion.cmake
$libdir/cmake/velk/velkTargets-release.cmake
$libdir/cmake/velk/velkTargets.cmake
$libdir/libombrel.so -> libombrel.so.$major
$libdir/libombrel.so.$major -> libombrel.so.$version
$libdir/libombrel.so.$version
$libdir/ombrel/ombrel-tar-guard
$libdir/libvelk.so -> libvelk.so.$major
$libdir/libvelk.so.$major -> libvelk.so.$version
$libdir/libvelk.so.$version
$libdir/libvelkdev.so -> libvelkdev.so.$major
$libdir/libvelkdev.so.$major -> libvelkdev.so.$version
$libdir/libvelkdev.so.$version
$libdir/pkgconfig/ombrel.pc
$libdir/pkgconfig/velk.pc
$libdir/pkgconfig/velkdev.pc
$pydir/ombrel/__init__.py
$pydir/ombrel/__init__.pyi
$pydir/ombrel/_ombrel$ext_suffix
$pydir/ombrel/_ombrel.pyi
$pydir/ombrel/py.typed
$pydir/ombrel/testing.py
$pydir/ombrel/testing.pyi
EOF
} >"$work/expected-files"
(cd "$prefix" && find . -mindepth 1 \( -type f -printf '%P\n' \) -o \( -type l -printf '%P -> %l\n' \) |
  LC_ALL=C sort) >"$work/installed-files"
LC_ALL=C sort -o "$work/expected-files" "$work/expected-files"
diff -u "$work/expected-files" "$work/installed-files" || fail "the installed files differ (- expected, + installed)"
sed 's/^/  /' "$work/installed-files"
for exe in "${tools[@]/#/bin/}" bin/velk-board-emu; do
  [ -x "$prefix/$exe" ] || fail "$exe is not executable"
done

# --- 2. SONAME, NEEDED and the exported symbols of the installed library ----------------------
lib="$prefix/$libdir/libombrel.so.$version"
step "SONAME and NEEDED of $lib"
readelf -d -W "$lib" >"$work/dynamic"
soname="$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' "$work/dynamic")"
[ "$soname" = "libombrel.so.$major" ] || fail "SONAME is '$soname', not libombrel.so.$major"
echo "  SONAME $soname"
if grep '(NEEDED)' "$work/dynamic" | grep libvelk >/dev/null; then
  fail "libombrel names the framework among its NEEDED libraries: $(grep '(NEEDED)' "$work/dynamic")"
fi
echo "  NEEDED $(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' "$work/dynamic" | tr '\n' ' ')"

step "exported symbols of $lib"
# "<type> <demangled name>" for every defined dynamic symbol.
nm -D -C --defined-only "$lib" | sed -n 's/^[0-9a-f]* \(.\) \(.*\)$/\1 \2/p' >"$work/defined"
nm -D -C --undefined-only "$lib" | sed -n 's/^ *U \(.*\)$/\1/p' >"$work/undefined"
[ -s "$work/defined" ] || fail "no defined dynamic symbols read from $lib"

# Strong global definitions: exactly these operations (by name; constructors come in two
# variants).
cat >"$work/strong-expected" <<'EOF'
IOmbrel::create
IOmbrelImpl::IOmbrelImpl
IOmbrelImpl::copyWord
IOmbrelImpl::readTarball
IOmbrelImpl::setFileName
IOmbrelImpl::setOutputDir
IOmbrelImpl::untar
RAIIFile::RAIIFile
EOF
awk '$1 ~ /^[A-Z]$/ && $1 != "W" && $1 != "V" { $1 = ""; print substr($0, 2) }' "$work/defined" |
  sed 's/(.*//' | LC_ALL=C sort -u >"$work/strong"
diff -u "$work/strong-expected" "$work/strong" || fail "strong symbols differ (- expected, + exported)"
echo "  strong: $(tr '\n' ' ' <"$work/strong")"

# Weak definitions of the library's own classes: only the inline ones. The Boost and standard
# library instances and the framework headers' inline code are weak too and may be anything.
ours='^(vtable for |typeinfo for |typeinfo name for )?(IOmbrel|IOmbrelImpl|RAIIFile)(::|$)'
cat >"$work/weak-allowed" <<'EOF'
IOmbrel::IOmbrel()
IOmbrel::~IOmbrel()
IOmbrelImpl::getEndAddress() const
IOmbrelImpl::getStartAddress() const
IOmbrelImpl::getTarballSize() const
IOmbrelImpl::~IOmbrelImpl()
RAIIFile::~RAIIFile()
typeinfo for IOmbrel
typeinfo for IOmbrelImpl
typeinfo for RAIIFile
typeinfo name for IOmbrel
typeinfo name for IOmbrelImpl
typeinfo name for RAIIFile
vtable for IOmbrel
vtable for IOmbrelImpl
vtable for RAIIFile
EOF
awk '$1 == "W" || $1 == "V" || $1 == "u" { $1 = ""; print substr($0, 2) }' "$work/defined" |
  grep -E "$ours" | LC_ALL=C sort -u >"$work/weak-ours" || true
extra="$(LC_ALL=C comm -23 "$work/weak-ours" <(LC_ALL=C sort "$work/weak-allowed"))"
[ -z "$extra" ] || fail "unexpected weak symbols of the library's classes: $extra"
for required in "IOmbrelImpl::getStartAddress() const" "IOmbrelImpl::getEndAddress() const" \
  "IOmbrelImpl::getTarballSize() const" "IOmbrelImpl::~IOmbrelImpl()" "RAIIFile::~RAIIFile()" \
  "vtable for IOmbrelImpl" "typeinfo for IOmbrel" "typeinfo for IOmbrelImpl" \
  "typeinfo for RAIIFile"; do
  grep -qxF "$required" "$work/weak-ours" || fail "'$required' is not exported as a weak symbol"
done
echo "  weak (own classes): $(wc -l <"$work/weak-ours") symbols, all inline"

if grep -q buildHier "$work/defined" "$work/undefined"; then
  fail "buildHier is in the dynamic symbol table: $(grep -h buildHier "$work/defined" "$work/undefined")"
fi
# In the full symbol table it may appear, but only as a local symbol.
nm -C "$lib" >"$work/symtab" 2>/dev/null || true
if grep buildHier "$work/symtab" | grep -v ' t ' >/dev/null; then
  fail "buildHier is not local: $(grep buildHier "$work/symtab")"
fi
for name in "INetIODev::create(char const*, char const*)" "IAxiMicronN25Q::create(char const*)" \
  "IEEProm::create(boost::shared_ptr<IPath>)"; do
  grep -qxF "$name" "$work/undefined" || fail "$name is not left undefined for the host"
done
echo "  buildHier not exported; framework symbols left undefined"

# --- 3. the example host, out of tree, both ways ----------------------------------------------
# Archives are served only by emulators started here, on loopback, each on its own address.
step "board archive"
mkdir -p "$work/tree/lab-board/devices" "$work/tree/lab-board/empty"
printf 'board: lab-board\nrevision: 3\n' >"$work/tree/lab-board/board.yaml"
printf 'prom:\n  part: N25Q256\n  offset: 0x2000000\n' >"$work/tree/lab-board/devices/prom.yaml"
# Hash lines barely compress, so the archive spans a few PROM blocks.
for i in $(seq 64); do echo "$i" | sha256sum; done >"$work/tree/lab-board/devices/checksums.txt"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=2026-01-01 \
  -czf "$work/board.tar.gz" -C "$work/tree" lab-board
echo "  $(tar -tzf "$work/board.tar.gz" | wc -l) entries, $(stat -c %s "$work/board.tar.gz") bytes"

board_emu="$prefix/bin/velk-board-emu"
board_archive="$work/board.tar.gz"
board_tree="$work/tree/lab-board"

step "example host with find_package(ombrel CONFIG), CMAKE_PREFIX_PATH=$prefix"
cmake -S "$root/examples/host" -B "$work/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$work/host-cmake.log" 2>&1 || { cat "$work/host-cmake.log"; fail "configuring the host failed"; }
found="$(sed -n 's/^ombrel_DIR:PATH=//p' "$work/host-cmake/CMakeCache.txt")"
[ "$found" = "$prefix/$libdir/cmake/ombrel" ] || fail "find_package found ombrel in '$found'"
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" 2>&1 ||
  { cat "$work/host-cmake.log"; fail "building the host with CMake failed"; }
echo "  ombrel_DIR=$found"

step "pkg-config files are relocatable"
for pc in ombrel velk velkdev; do
  grep -q '^prefix=${pcfiledir}/' "$prefix/$libdir/pkgconfig/$pc.pc" ||
    fail "$pc.pc does not find its prefix from \${pcfiledir}: $(grep '^prefix=' "$prefix/$libdir/pkgconfig/$pc.pc")"
  if grep -qF "$prefix" "$prefix/$libdir/pkgconfig/$pc.pc"; then fail "$pc.pc names $prefix"; fi
done
# A copy of the prefix elsewhere: its .pc files give the copy's directories.
cp -a "$prefix" "$work/moved"
moved_libdir="$(PKG_CONFIG_PATH="$work/moved/$libdir/pkgconfig" pkg-config --variable=libdir ombrel)"
[ "$(realpath "$moved_libdir")" = "$work/moved/$libdir" ] ||
  fail "ombrel.pc in a moved prefix gives libdir $moved_libdir"
rm -rf "$work/moved"
echo "  prefix=\${pcfiledir}/...; a moved prefix's ombrel.pc gives its own libdir"

step "example host with pkg-config, make -f examples/host/Makefile PREFIX=$prefix"
mkdir "$work/host-pc"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs ombrel velkdev | sed 's/^/  pkg-config: /'
make -s -C "$work/host-pc" -f "$root/examples/host/Makefile" PREFIX="$prefix" \
  >"$work/host-pc.log" 2>&1 ||
  { cat "$work/host-pc.log"; fail "building the host with pkg-config failed"; }

for host in host-cmake host-pc; do
  ldd "$work/$host/ombrel-host" >"$work/ldd-$host"
  for l in libombrel.so.$major libvelkdev.so.$major libvelk.so.$major; do
    grep -q "$l => $prefix/$libdir/$l" "$work/ldd-$host" ||
      { cat "$work/ldd-$host"; fail "$host does not load $l from $prefix/$libdir"; }
  done
done
echo "  both hosts load libombrel, libvelkdev and libvelk from $prefix/$libdir"

step "fetch from emulated boards on ${board_ips[*]}"
for ip in "${board_ips[@]}"; do start_board "$ip"; done
fetch_and_compare host-cmake "$work/host-cmake/ombrel-host" "${board_ips[0]}" OUT
fetch_and_compare host-pc "$work/host-pc/ombrel-host" "${board_ips[1]}" OUT
fetch_and_compare ombrel-fetch "$prefix/bin/ombrel-fetch" --dir OUT "${board_ips[2]}"
"$prefix/bin/ombrel-fetch" --help >/dev/null || fail "the installed ombrel-fetch --help failed"
"$prefix/bin/ombrel-pack" --help >/dev/null || fail "the installed ombrel-pack --help failed"

# The check of an installed Python package: python-fetch.py ROOT IP OUT, with PYTHONPATH at the
# package's directory under ROOT, checks that it takes its library and its emulator from ROOT,
# and fetches the board at IP into OUT.
cat >"$work/python-fetch.py" <<'EOF'
import sys, ombrel, ombrel.testing
root = sys.argv[1]
assert ombrel.__file__.startswith(root + "/"), ombrel.__file__
assert ombrel.testing.emulator().startswith(root + "/"), ombrel.testing.emulator()
maps = [l for l in open("/proc/self/maps").read().splitlines() if "/libombrel.so" in l]
assert maps and (root + "/") in maps[0], maps
result = ombrel.fetch(sys.argv[2], sys.argv[3])
assert result.ok and result.sha256, result.to_dict()
print("ombrel.fetch:", result.message)
EOF
python_fetch=("$python" "$work/python-fetch.py")

step "the Python package from $prefix/$pydir"
fetch_and_compare python env PYTHONPATH="$prefix/$pydir" "${python_fetch[@]}" "$prefix" \
  "${board_ips[0]}" OUT

step "a moved prefix unpacks through its own guard; a library without its guard refuses"
# The programs find the library, and the library its guard, from where they lie.
cp -a "$prefix" "$work/moved"
fetch_and_compare moved-ombrel-fetch "$work/moved/bin/ombrel-fetch" --dir OUT "${board_ips[2]}"
fetch_and_compare moved-python env PYTHONPATH="$work/moved/$pydir" "${python_fetch[@]}" \
  "$work/moved" "${board_ips[1]}" OUT
rm -rf "$work/moved"
guard="$prefix/$libdir/ombrel/ombrel-tar-guard"
mv "$guard" "$guard.away"
rm -rf "$work/no-guard" && mkdir -p "$work/no-guard"
if "$work/host-cmake/ombrel-host" "${board_ips[0]}" "$work/no-guard" >"$work/no-guard.log" 2>&1; then
  mv "$guard.away" "$guard"
  fail "untar() succeeded without its guard program"
fi
rm -rf "$work/no-guard-fetch" && mkdir -p "$work/no-guard-fetch"
status=0
"$prefix/bin/ombrel-fetch" -q --dir "$work/no-guard-fetch" "${board_ips[2]}" \
  >"$work/no-guard-fetch.log" 2>&1 || status=$?
mv "$guard.away" "$guard"
[ "$status" -eq 4 ] || { cat "$work/no-guard-fetch.log"; fail "ombrel-fetch without its guard exited $status, not 4"; }
grep -qF "${board_ips[2]}: cannot start tar to unpack the archive: the guard program $guard cannot be run" \
  "$work/no-guard-fetch.log" || { cat "$work/no-guard-fetch.log"; fail "ombrel-fetch without its guard does not name it"; }
[ -z "$(ls -A "$work/no-guard-fetch")" ] ||
  fail "ombrel-fetch without its guard left: $(ls -A "$work/no-guard-fetch")"
grep -qF "Unable to start tar to unpack $work/no-guard/yaml.tar.gz: the guard program $guard cannot be run" \
  "$work/no-guard.log" || { cat "$work/no-guard.log"; fail "untar() without its guard does not name it"; }
[ -z "$(ls -A "$work/no-guard" | grep -v '^yaml.tar.gz$')" ] ||
  fail "untar() without its guard unpacked: $(ls -A "$work/no-guard")"
echo "  a moved prefix fetched; without its guard, untar() and ombrel-fetch (4): $(grep -o 'the guard program .*' "$work/no-guard.log")"

# --- 4. Debian packages -----------------------------------------------------------------------
step "cpack -G DEB"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$build"/packages/*.deb)
[ "${#debs[@]}" -eq "${#deb_packages[@]}" ] ||
  fail "expected the packages ${deb_packages[*]}, got: ${debs[*]}"
changelog_version="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$root/cmake/debian/changelog")"
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends Provides | sed 's/^/  /'
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $2 = $3 = $4 = $5 = ""; gsub(/ +/, " "); print "  " $0 }'
  package="$(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$changelog_version" ] ||
    fail "$package is version $(dpkg-deb -f "$deb" Version), its changelog's last entry $changelog_version"
  # The listing is taken whole first: grep -q stops reading at its match, and dpkg-deb
  # would then die of SIGPIPE, which pipefail turns into a failure.
  contents="$(dpkg-deb -c "$deb")"
  for doc in copyright changelog.Debian.gz; do
    grep -q " ./usr/share/doc/$package/$doc\$" <<<"$contents" ||
      fail "$package has no /usr/share/doc/$package/$doc"
  done
done
# The tools need a framework: the virtual package that the stand-in provides.
tools_deb="$(ls "$build"/packages/ombrel-tools_*.deb)"
virtual="$(dpkg-deb -f "$tools_deb" Depends | tr ',' '\n' | sed -n 's/^ *\(velk-framework[0-9]*\).*/\1/p')"
[ -n "$virtual" ] || fail "ombrel-tools does not depend on a velk-framework package: $(dpkg-deb -f "$tools_deb" Depends)"
[ "$(dpkg-deb -f "$build"/packages/ombrel-velk-standin_*.deb Provides)" = "$virtual" ] ||
  fail "ombrel-velk-standin does not provide $virtual"
echo "  ombrel-tools depends on $virtual, which ombrel-velk-standin provides"

step "the packages' .pc files give /usr's own directories"
# pkg-config leaves out -I/usr/include and -L/usr/lib/<triplet> only when they are written so.
dpkg-deb -x "$(ls "$build"/packages/libombrel-dev_*.deb)" "$work/pc-debs"
dpkg-deb -x "$(ls "$build"/packages/ombrel-velk-standin_*.deb)" "$work/pc-debs"
for pc in ombrel velk velkdev; do
  grep -qx 'prefix=/usr' "$work/pc-debs/usr/$libdir/pkgconfig/$pc.pc" ||
    fail "$pc.pc of the packages: $(grep '^prefix=' "$work/pc-debs/usr/$libdir/pkgconfig/$pc.pc")"
done
pc_flags="$(PKG_CONFIG_PATH="$work/pc-debs/usr/$libdir/pkgconfig" pkg-config --cflags --libs ombrel velkdev)"
# shellcheck disable=SC2086 # the words, without pkg-config's spacing
[ "$(echo $pc_flags)" = "-lombrel -lvelkdev -lvelk" ] ||
  fail "pkg-config --cflags --libs ombrel velkdev from the packages gives: $pc_flags"
echo "  prefix=/usr; pkg-config --cflags --libs ombrel velkdev: $pc_flags"

step "lintian"
lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "${debs[@]}" 2>&1 |
  grep -v '^running with root privileges' | sed 's/^/  /' || true
lintian --fail-on error "${debs[@]}" >/dev/null 2>&1 || fail "lintian found errors in the packages"
echo "  no errors"

step "the Python package from the Debian packages, unpacked into $work/debroot"
for package in "libombrel$major" ombrel-velk-standin ombrel-board-emu python3-ombrel; do
  dpkg-deb -x "$(ls "$build"/packages/"${package}"_*.deb)" "$work/debroot"
done
[ "$pydir" = lib/python3/dist-packages ] ||
  fail "the packages' Python package is in $pydir, not Debian's dist-packages"
fetch_and_compare python-deb env PYTHONPATH="$work/debroot/usr/$pydir" "${python_fetch[@]}" \
  "$work/debroot/usr" "${board_ips[2]}" OUT

if [ "${OMBREL_INSTALL_DEBS:-0}" = 1 ]; then
  step "apt-get install the packages"
  debs_installed=1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get install failed"; }
  dpkg-query -W "${deb_packages[@]}" | sed 's/^/  installed: /'
  [ "$(command -v ombrel-fetch)" = /usr/bin/ombrel-fetch ] ||
    fail "ombrel-fetch is not /usr/bin/ombrel-fetch but '$(command -v ombrel-fetch)'"
  help="$(/usr/bin/ombrel-fetch --help)" || fail "/usr/bin/ombrel-fetch --help failed"
  echo "  /usr/bin/ombrel-fetch --help: ${help%%$'\n'*}"
  # The host against the system's packages: no prefix path, no pkg-config path.
  cmake -S "$root/examples/host" -B "$work/host-system" -G Ninja >"$work/host-system.log" 2>&1 &&
    cmake --build "$work/host-system" >>"$work/host-system.log" 2>&1 ||
    { cat "$work/host-system.log"; fail "building the host against the packages failed"; }
  ldd "$work/host-system/ombrel-host" >"$work/ldd-host-system"
  # /lib is /usr/lib on a merged-/usr system; ldd may show either.
  grep -E "libombrel.so.$major => (/usr)?/$libdir/" "$work/ldd-host-system" >/dev/null ||
    fail "the host built against the packages does not load /usr/$libdir/libombrel.so.$major"
  fetch_and_compare host-system "$work/host-system/ombrel-host" "${board_ips[0]}" OUT
  fetch_and_compare system-ombrel-fetch /usr/bin/ombrel-fetch --dir OUT "${board_ips[1]}"
  fetch_and_compare system-python "${python_fetch[@]}" /usr "${board_ips[2]}" OUT
  if [ "${OMBREL_KEEP_DEBS:-0}" != 1 ]; then
    step "apt-get remove the packages"
    remove_debs || { cat "$work/apt.log"; fail "apt-get remove failed"; }
    debs_installed=0
    [ ! -e /usr/bin/ombrel-fetch ] || fail "/usr/bin/ombrel-fetch is still there after removal"
    echo "  removed"
  fi
fi

echo "install check passed"
