"""Emulated boards for the tests of a lab's scripts: ombrel.testing.Board starts velk-board-emu on
a loopback address of its own and stops it again, so that a script's fetches run without
hardware.

    from ombrel.testing import Board

    def test_start_up_script(tmp_path):
        with Board(tarball="board.tar.gz") as board:
            result = ombrel.fetch(board.address, tmp_path)
            assert result.ok

The emulator is found as $OMBREL_BOARD_EMU names it, beside the package's prefix (its package,
ombrel-board-emu, or an installed prefix), in the build tree the package was built in, or on
PATH, in that order.
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from typing import Any, Dict, List, Optional, Union

__all__ = ["Board", "BoardStartError", "emulator", "fresh_board_ip"]

PathLike = Union[str, os.PathLike]

# The emulator's fault options, by their keyword names here.
FAULTS = {
    "drop": "--drop",                  # drop each request with this probability (0 to 1)
    "drop_replies": "--drop-replies",  # serve each request but drop its reply with this probability
    "delay_ms": "--delay-ms",          # delay each reply by this many milliseconds
    "stop_after": "--stop-after",      # answer nothing after the first N requests
    "bus_error_at": "--bus-error-at",  # answer the N-th PROM read with a bus error
    "seed": "--seed",                  # the seed of the random drops
    "tarball_addr": "--tarball-addr",  # the register's value, if not the archive's address
    "capacity": "--capacity",          # the flash size for a tarball or an Intel HEX image
}

# How long a board may take to start listening, and to stop.
START_BOUND = 10.0
STOP_BOUND = 5.0

_ips_lock = threading.Lock()
_ips_given = 0


def _board_ip_number(n: int) -> str:
    blocks = 254 * 256
    pid_blocks = 32768
    pid = os.getpid()
    if n < 254:
        block = pid % blocks
    else:
        block = pid_blocks + (pid * 254 + n // 254 - 1) % (blocks - pid_blocks)
    return "127.%d.%d.%d" % (1 + block // 256, block % 256, 1 + n % 254)


def _board_ip_free(ip: str, port: int = 8192) -> bool:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind((ip, port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def fresh_board_ip() -> str:
    """A loopback address of this process's own, as the project's tests allocate theirs:
    127.<a>.<b>.<n>, the first 254 in the block <a>.<b> that the process id names, the rest in
    blocks above every process id, passing over an address that something holds on the
    boards' port, so that no test running at the same time on this machine gets it."""
    global _ips_given
    for tries in range(17):
        with _ips_lock:
            n = _ips_given
            _ips_given += 1
        ip = _board_ip_number(n)
        if tries == 16 or _board_ip_free(ip):
            return ip
    return ip


class BoardStartError(RuntimeError):
    """The emulator could not be found, did not start, or stopped listening."""


def emulator() -> str:
    """The velk-board-emu to run."""
    given = os.environ.get("OMBREL_BOARD_EMU")
    if given:
        return given
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed: PREFIX/lib/python3.X/site-packages/ombrel or PREFIX/lib/python3/dist-packages/
    # ombrel; in the build tree: BUILD/python/ombrel beside BUILD/emulator.
    up = here
    for _ in range(6):
        up = os.path.dirname(up)
        for candidate in (os.path.join(up, "bin", "velk-board-emu"),
                          os.path.join(up, "emulator", "velk-board-emu")):
            if os.access(candidate, os.X_OK) and os.path.isfile(candidate):
                return candidate
    found = shutil.which("velk-board-emu")
    if found:
        return found
    raise BoardStartError("velk-board-emu is not installed (package ombrel-board-emu), not in "
                          "the build tree and not on PATH; OMBREL_BOARD_EMU may name it")


class Board:
    """An emulated board, started on entering the context and stopped on leaving it.

    tarball  an archive file the board's erased PROM holds from `at` on, or
    image    a flash image file (raw, or Intel HEX), the register set to `at`
    at       the PROM address of the archive (VELK_TARBALL_ADDR_C), default 0x100000
    address  the loopback address to listen on (default: a fresh one of this process's own)
    faults   the emulator's fault options: drop, drop_replies, delay_ms, stop_after,
             bus_error_at, seed, and tarball_addr, capacity

    .address is where the board answers (on the protocol's port, 8192).
    """

    def __init__(self, tarball: Optional[PathLike] = None, image: Optional[PathLike] = None,
                 at: int = 0x100000, address: Optional[str] = None, **faults: Any):
        if (tarball is None) == (image is None):
            raise TypeError("Board needs one of tarball= or image=")
        unknown = sorted(set(faults) - set(FAULTS))
        if unknown:
            raise TypeError("unknown fault option(s) %s; the emulator's are %s"
                            % (", ".join(unknown), ", ".join(sorted(FAULTS))))
        self.tarball = None if tarball is None else os.fspath(tarball)
        self.image = None if image is None else os.fspath(image)
        self.at = at
        self.address = address or fresh_board_ip()
        self.faults: Dict[str, Any] = dict(faults)
        self.process: Optional[subprocess.Popen] = None
        self._log: Optional[Any] = None

    def command(self) -> List[str]:
        """The emulator's command line."""
        args = [emulator(), "--address", self.address]
        faults = dict(self.faults)
        if self.tarball is not None:
            args += ["--tarball", self.tarball, "--at", str(self.at)]
        else:
            args += ["--image", self.image]
            faults.setdefault("tarball_addr", self.at)
        for name, value in faults.items():
            args += [FAULTS[name], str(value)]
        return args

    def start(self) -> "Board":
        """Starts the emulator and waits, within a bound, until it listens."""
        if self.process is not None:
            raise BoardStartError("the board on %s runs already" % self.address)
        self._log = tempfile.TemporaryFile()
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        deadline = time.monotonic() + START_BOUND
        while True:
            if "listening on" in self.log():
                return self
            if self.process.poll() is not None:
                log = self.log()
                self._reap()
                raise BoardStartError("velk-board-emu on %s exited: %s" % (self.address,
                                                                           log.strip()))
            if time.monotonic() > deadline:
                self.stop()
                raise BoardStartError("velk-board-emu on %s did not start within %g s"
                                      % (self.address, START_BOUND))
            time.sleep(0.01)

    def log(self) -> str:
        """What the emulator printed."""
        if self._log is None:
            return ""
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def stop(self) -> None:
        """Stops the emulator (SIGTERM, then SIGKILL past a bound) and waits for its end."""
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_BOUND)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_BOUND)
        self._reap()

    def restart(self, tarball: Optional[PathLike] = None, image: Optional[PathLike] = None,
                **faults: Any) -> "Board":
        """Stops the board and starts it again on the same address, with what is given changed
        (a board that came back, perhaps with another PROM)."""
        self.stop()
        if tarball is not None or image is not None:
            self.tarball = None if tarball is None else os.fspath(tarball)
            self.image = None if image is None else os.fspath(image)
        self.faults = dict(faults)
        return self.start()

    def _reap(self) -> None:
        self.process = None
        if self._log is not None:
            self._log.close()
            self._log = None

    def __enter__(self) -> "Board":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __repr__(self) -> str:
        return "ombrel.testing.Board(address=%r, at=0x%X)" % (self.address, self.at)
