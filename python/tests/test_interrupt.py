"""Ctrl-C during a fetch and a rack: SIGINT, sent as a terminal sends it, stops the fetch with
KeyboardInterrupt, within the fetch's bounds, and leaves DIR as it was."""

import os
import random
import signal
import subprocess
import sys
import time

import pytest

import ombrel
from ombrel.testing import Board

from conftest import BOUND, SAMPLE, make_tarball, tree

SCRIPT = """
import sys, ombrel
address, out, rack = sys.argv[1], sys.argv[2], sys.argv[3] == "rack"
print("ready", flush=True)
try:
    if rack:
        for result in ombrel.fetch_rack([("a", address)], out):
            print("board", result.exit, flush=True)
    else:
        ombrel.fetch(address, out)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def interrupt(address, out, rack=False, after=0.5, when=None):
    """Runs SCRIPT, sends SIGINT `after` seconds after it is ready (or once `when()` is true),
    and returns its status, standard output and standard error."""
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, address, str(out),
                              "rack" if rack else "one"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    assert child.stdout.readline() == b"ready\n"
    if when is None:
        time.sleep(after)
    else:
        deadline = time.monotonic() + BOUND
        while not when() and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.002)
    child.send_signal(signal.SIGINT)
    stdout, stderr = child.communicate(timeout=BOUND)
    return child.returncode, stdout.decode(), stderr.decode()


@pytest.fixture
def slow_tarball(tmp_path):
    # Many PROM blocks, each reply late: the read takes seconds.
    return make_tarball(tmp_path / "slow.tar.gz",
                        {"big.bin": random.Random(3).randbytes(128 << 10)})


def test_ctrl_c_while_the_prom_is_read_leaves_dir_as_it_was(board, out, slow_tarball):
    assert ombrel.fetch(board.address, out).ok
    (out / "mine.yaml").write_text("the user's\n")
    before = tree(out)
    with Board(tarball=slow_tarball, delay_ms=5) as slow:
        status, stdout, stderr = interrupt(slow.address, out)
    assert status == 0, stderr
    assert stdout.splitlines() == ["interrupted"], stderr
    assert tree(out) == before
    assert stderr == ""


def test_ctrl_c_while_tar_unpacks_leaves_dir_as_it_was(board, out, tmp_path):
    assert ombrel.fetch(board.address, out).ok
    before = tree(out)
    # Half a GiB of zeros: a small archive that takes tar a while to write out.
    big = make_tarball(tmp_path / "zeros.tar.gz", {"zeros.bin": bytes(512 << 20)})
    seen = []

    def unpacking():
        # tar's directory, inside the journal of the merge in DIR
        try:
            for journal in os.listdir(out):
                if journal.startswith(".ombrel-unpack.") and any(
                        name.startswith(".ombrel-unpack.") for name in os.listdir(out / journal)):
                    seen.append(True)
        except OSError:
            pass
        return bool(seen)

    with Board(tarball=big) as zeros:
        status, stdout, stderr = interrupt(zeros.address, out, when=unpacking)
    assert seen, "the signal came before tar's directory was made"
    assert stdout.splitlines() == ["interrupted"], stderr
    assert tree(out) == before


def test_ctrl_c_while_a_board_is_silent_stops_within_its_bound(out, listener):
    (out / "mine.yaml").write_text("the user's\n")
    before = tree(out)
    status, stdout, stderr = interrupt(listener.address, out, after=0.2)
    assert stdout.splitlines() == ["interrupted"], stderr
    assert tree(out) == before


def test_ctrl_c_during_a_rack_leaves_each_dir_as_it_was(tmp_path, slow_tarball):
    rack = tmp_path / "rack"
    rack.mkdir()
    with Board(tarball=slow_tarball, delay_ms=5) as slow:
        status, stdout, stderr = interrupt(slow.address, rack, rack=True)
    assert stdout.splitlines() == ["interrupted"], stderr
    assert os.listdir(rack) == []


def test_the_programs_own_signal_handlers_run_while_a_fetch_goes_on(tmp_path, out):
    # A timer's SIGALRM every 10 ms: its Python handler runs, and the fetch is not disturbed.
    archive = make_tarball(tmp_path / "a.tar.gz", {"a.bin": random.Random(4).randbytes(64 << 10)})
    caught = []
    previous = signal.signal(signal.SIGALRM, lambda *_: caught.append(1))
    try:
        with Board(tarball=archive, delay_ms=1) as board:
            signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
            try:
                result = ombrel.fetch(board.address, out)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
    finally:
        signal.signal(signal.SIGALRM, previous)
    assert result.ok
    assert caught
