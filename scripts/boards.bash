# Emulated boards for the check scripts (sourced by install-check.sh and lab-build-check.sh).
#
# The sourcing script defines fail and the scratch directory $work, calls stop_boards on exit,
# takes the boards' addresses from fresh_board_ip, and sets, before it starts a board:
#   board_emu      the velk-board-emu to run
#   board_archive  the archive the boards serve
#   board_tree     the tree the archive was made from, which every fetch must unpack
# Boards are served only on loopback addresses of fresh_board_ip, each on its own.

emu_pids=()
board_ips_given=0

# VAR: sets VAR to a loopback address of this script's own, as freshBoardIp() gives the tests
# theirs (tests/common/board_ip.h): 127.<a>.<b>.<n>, <a>.<b> derived from the process id of
# the script's shell and <n> counting the addresses it has had.
# Processes that run at the same time have distinct ids, so no script or test of another run on
# this machine gets the address. Call it in the script's own shell, not in $(...), where the
# count would be lost.
fresh_board_ip() {
  local n=$board_ips_given
  # The first 254 in the block the process id names, the rest in blocks above every process id,
  # as tests/common/board_ip.h hands them out.
  local block=$(($$ % (254 * 256)))
  ((n < 254)) || block=$((32768 + ($$ * 254 + n / 254 - 1) % (254 * 256 - 32768)))
  board_ips_given=$((n + 1))
  printf -v "$1" '127.%d.%d.%d' $((1 + block / 256)) $((block % 256)) $((1 + n % 254))
}

# Stops every board started here.
stop_boards() {
  local pid
  for pid in "${emu_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  emu_pids=()
}

start_board() {  # IP: serves the archive on IP:8192
  local ip="$1" log="$work/emu-$1.log"
  "$board_emu" --address "$ip" --tarball "$board_archive" --at 0x40000 --capacity 0x100000 \
    >"$log" 2>&1 &
  emu_pids+=($!)
  local i
  for i in $(seq 100); do
    grep -q '^listening on' "$log" && return 0
    kill -0 "${emu_pids[-1]}" 2>/dev/null || { cat "$log"; fail "velk-board-emu on $ip exited"; }
    sleep 0.05
  done
  cat "$log"
  fail "velk-board-emu on $ip did not start"
}

# NAME COMMAND...: runs COMMAND, in which the word OUT stands for a fresh output directory, and
# compares what it unpacked there with the archived tree.
fetch_and_compare() {
  local name="$1" out="$work/out-$1" arg
  shift
  local command=()
  for arg in "$@"; do
    if [ "$arg" = OUT ]; then command+=("$out"); else command+=("$arg"); fi
  done
  mkdir "$out"
  timeout 60 "${command[@]}" >"$work/run-$name.log" 2>&1 ||
    { cat "$work/run-$name.log"; fail "$name failed: ${command[*]}"; }
  sed 's/^/  | /' "$work/run-$name.log"
  # ombrel-fetch keeps its record of placed names beside the archive, under a name made of the
  # archive's: hidden (with a leading dot), or as earlier versions named it.
  diff -r "$board_tree" "$out" --exclude='yaml.tar.gz*' --exclude='.yaml.tar.gz.*' ||
    fail "$name: the unpacked tree differs from the archived one"
  echo "  $name: unpacked tree identical to the archived one"
}
