#!/usr/bin/env bash
# The demo: builds everything, serves the shipped board configuration from an emulated board on
# loopback, fetches it with ombrel-fetch into a fresh directory and shows what was unpacked.
#
# OMBREL_DEMO_BOARD_IP sets the emulated board's address (default 127.0.100.1), an address of
# this machine that the emulator binds; BUILD_DIR the build directory (default build/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
board_ip="${OMBREL_DEMO_BOARD_IP:-127.0.100.1}"

"$root/scripts/deps.sh" --demo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ombrel-fetch velk-board-emu

work="$(mktemp -d)"
emu_pid=""
cleanup() {
  if [ -n "$emu_pid" ]; then kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The archive as the board's PROM stores it: gzip-compressed tar of one top directory.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=2026-12-01 \
  -czf "$work/velk-board.tar.gz" -C "$root/config" velk-board

"$build/emulator/velk-board-emu" --address "$board_ip" --tarball "$work/velk-board.tar.gz" \
  --at 0x100000 >"$work/emu.log" 2>&1 &
emu_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on' "$work/emu.log" && break
  kill -0 "$emu_pid" 2>/dev/null || { cat "$work/emu.log"; exit 1; }
  sleep 0.05
done
grep -q '^listening on' "$work/emu.log" || { echo "the emulator did not start"; exit 1; }
echo "emulated board: $(cat "$work/emu.log")"

mkdir "$work/out"
echo "\$ ombrel-fetch --dir $work/out $board_ip"
"$build/tools/ombrel-fetch/ombrel-fetch" --dir "$work/out" "$board_ip"

echo
echo "Unpacked configuration, beside the archive:"
# As ls shows DIR: the hidden names beside the archive are ombrel-fetch's own record.
(cd "$work/out" && find . -mindepth 1 -not -path './.*' | sort)
echo
echo "--- board.yaml ---"
cat "$work/out/board.yaml"
# DIR holds the board's tree and, beside it, the archive and the tool's hidden record of what it
# placed (.yaml.tar.gz.*), which the shipped configuration has not.
diff -r --exclude=yaml.tar.gz --exclude='.yaml.tar.gz.*' "$root/config/velk-board" "$work/out"
echo "(identical to the shipped configuration)"
