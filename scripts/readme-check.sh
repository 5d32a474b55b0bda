#!/usr/bin/env bash
# The README's host program, built and run with the README's own commands, so that the page
# cannot drift from what works.
#
# README.md marks blocks (<!-- readme-check: NAME --> ... <!-- readme-check: end -->; the blocks
# of one NAME are read as one, in order):
#   host.cc     the program; it must equal examples/host/host.cc
#   build-tree  the commands that build it against the build tree and run it
#   installed   the commands that install the build, build it against the prefix and run it
#   lab-day     a lab's day with the installed tools: pack three boards, serve them, fetch the
#               rack (one board of four missing), retry from the JSON lines with jq
#   lab-day.py  the Python that reads those JSON lines
#   (python-startup and python-test, the section "From Python", are run by the Python package's
#   tests, python/tests/test_readme.py)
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
    inside && $0 == "<!-- readme-check: end -->" { inside = 0; next }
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

step "README: a lab's day with the installed tools"
block lab-day >"$work/lab-day.sh"
block lab-day.py >"$work/lab-day.py"
[ -s "$work/lab-day.sh" ] && [ -s "$work/lab-day.py" ] || fail "README.md has no block lab-day or lab-day.py"
sed 's/^/  $ /' "$work/lab-day.sh"
lab="$work/lab"
mkdir -p "$lab/configs"
for i in 1 2 3; do cp -r "$root/config/velk-board" "$lab/configs/bench-$i"; done
# Not under -e: the rack's fetches end with status 1 by design (bench-4 is never served), and
# what the commands made is judged below.
if ! (cd "$lab" && HOME="$work/home" PATH="$work/home/ombrel/bin:$PATH" timeout 300 \
  "${own_network[@]}" bash -uo pipefail -c "$network_up
trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$(cat "$work/lab-day.sh")
python3 '$work/lab-day.py' > python.out") >"$work/lab-day.log" 2>&1; then
  cat "$work/lab-day.log"
  fail "the README's lab-day commands could not be run"
fi
lab_failed() { cat "$work/lab-day.log"; fail "lab-day: $*"; }
for i in 1 2 3; do
  grep -qE '^00100000:[0-9a-f]{8} ombrel-archive$' "$lab/bench-$i.layout" ||
    lab_failed "bench-$i.layout is no flashrom layout of the span at 0x00100000"
  diff -r "$lab/configs/bench-$i" "$lab/rack3/bench-$i" --exclude='yaml.tar.gz*' \
    --exclude='.yaml.tar.gz.*' ||
    lab_failed "rack3/bench-$i differs from configs/bench-$i"
done
[ ! -e "$lab/rack3/bench-4" ] || lab_failed "rack3/bench-4 was left behind for a board that did not answer"
[ "$(cat "$lab/retry.txt")" = "bench-4 127.0.50.4" ] ||
  lab_failed "retry.txt, from the JSON lines, is not the one board that did not answer"
grep -q '^ombrel-fetch: rack3.txt: 1 of 4 boards not fetched: 1 did not answer or failed (status 1); exit status 1$' \
  "$work/lab-day.log" || lab_failed "the rack's last line is not the README's"
[ "$(grep -cE '^bench-[123]: [0-9]+ bytes, sha256 [0-9a-f]{64}$' "$lab/python.out")" = 3 ] &&
  grep -q '^bench-4: status 1: cannot read VELK_TARBALL_ADDR_C: No reply from board 127.0.50.4:8192' \
    "$lab/python.out" || { cat "$lab/python.out"; lab_failed "the Python's lines are not one a board"; }
echo "  rack3/bench-1 to 3 are their configurations, bench-4 is to be retried: $(cat "$lab/retry.txt")"

echo "readme check passed"
