#!/usr/bin/env bash
# The README's host program, built and run with the README's own commands, so that the page
# cannot drift from what works.
#
# README.md marks three blocks (<!-- readme-check: NAME --> ... <!-- readme-check: end -->):
#   host.cc     the program; it must equal examples/host/host.cc
#   build-tree  the commands that build it against the build tree and run it
#   installed   the commands that install the build, build it against the prefix and run it
# Each command block runs as written with bash, in a copy of the source tree with the program
# saved as host.cc, HOME a scratch directory; each must unpack the shipped board configuration
# (config/velk-board) into out/ from the emulated board on 127.0.0.1. That board takes
# 127.0.0.1:8192, so each block runs in a network namespace of its own (loopback up, with
# iproute2's ip), where no other run on the machine meets it: as root, or else in a user
# namespace of its own where the kernel allows that; without either, on this machine's
# loopback, which it says.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${OMBREL_JOBS:-$(nproc)}"

fail() {
  echo "readme-check: FAILED: $*" >&2
  exit 1
}
step() { echo "--- $*"; }

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrel-readme-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# NAME: the lines of README.md's block NAME, without the code fence.
block() {
  awk -v name="$1" '
    $0 == "<!-- readme-check: " name " -->" { inside = 1; next }
    inside && $0 == "<!-- readme-check: end -->" { exit }
    inside && !/^```/ { print }' "$root/README.md"
}

step "README.md's host program is examples/host/host.cc"
block host.cc >"$work/host.cc"
[ -s "$work/host.cc" ] || fail "README.md has no block host.cc"
diff -u "$root/examples/host/host.cc" "$work/host.cc" ||
  fail "the README's host program differs from examples/host/host.cc (- example, + README)"

step "a copy of the source tree in $work/src"
mkdir "$work/src" "$work/home"
tar -C "$root" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$work/src" -xf -
cp "$work/host.cc" "$work/src/host.cc"

# How a block gets a network of its own.
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  own_network=(unshare --net)
elif unshare --net --map-root-user true 2>/dev/null; then
  own_network=(unshare --net --map-root-user)
else
  own_network=()
  echo "  no network namespace can be had here: the blocks' board takes this machine's 127.0.0.1:8192"
fi
network_up=""
if [ "${#own_network[@]}" -gt 0 ]; then
  network_up="ip link set lo up"
  echo "  each block runs in a network namespace of its own (${own_network[*]})"
fi

# NAME: runs the block NAME in the copy and checks what the host unpacked.
run_block() {
  local name="$1"
  block "$name" >"$work/$name.sh"
  [ -s "$work/$name.sh" ] || fail "README.md has no block $name"
  sed 's/^/  $ /' "$work/$name.sh"
  rm -rf "$work/src/out" "$work/src/host"
  # An emulator that a failing command leaves behind is stopped.
  if ! (cd "$work/src" && HOME="$work/home" CMAKE_BUILD_PARALLEL_LEVEL="$jobs" timeout 900 \
    "${own_network[@]}" bash -euo pipefail -c "$network_up
trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$(cat "$work/$name.sh")") >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"
    fail "the README's $name commands failed"
  fi
  grep -q '^fetched [0-9]* bytes from PROM address 0x' "$work/$name.log" ||
    { cat "$work/$name.log"; fail "$name: the host did not report a fetch"; }
  diff -r "$root/config/velk-board" "$work/src/out" --exclude=yaml.tar.gz ||
    fail "$name: out/ differs from config/velk-board"
  echo "  $(grep '^fetched' "$work/$name.log"); out/ is config/velk-board"
}

step "README: against the build tree"
run_block build-tree
grep -q "libombrel.so.1 => $work/src/build/lib/" <<<"$(ldd "$work/src/host")" ||
  { ldd "$work/src/host"; fail "the build-tree host does not load build/lib/libombrel.so.1"; }

step "README: against an installed prefix"
run_block installed
grep -q "libombrel.so.1 => $work/home/ombrel/lib/" <<<"$(ldd "$work/src/host")" ||
  { ldd "$work/src/host"; fail "the installed-prefix host does not load \$HOME/ombrel/lib/libombrel.so.1"; }

echo "readme check passed"
