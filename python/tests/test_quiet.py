"""The package prints nothing: a script's fetches, failures, warnings, progress, a rack, a pack
and a check leave file descriptors 1 and 2 empty (redirected at the OS level), and their
warnings and progress reach the logger "ombrel"."""

import random
import subprocess
import sys

import ombrel
from ombrel.testing import Board

from conftest import BOUND, SAMPLE, make_tarball

SCRIPT = """
import logging, sys, ombrel
logging.basicConfig(filename=sys.argv[1], level=logging.DEBUG, format="%(name)s %(levelname)s %(message)s")
good, garbage, slow, blank, out = sys.argv[2:7]
ombrel.fetch(good, out + "/1")
ombrel.fetch(garbage, out + "/2")
ombrel.fetch(slow, out + "/3")
for address in (blank, "127.0.0.1:1"):
    try:
        ombrel.fetch(address, out + "/4")
    except ombrel.Error:
        pass
list(ombrel.fetch_rack([("a", good), ("b", blank)], out + "/5"))
packed = ombrel.pack(sys.argv[7], out + "/image.bin", at=0, capacity=65536)
ombrel.check_image(out + "/image.bin", at=0)
"""


def test_nothing_reaches_descriptors_1_and_2(tmp_path, tarball):
    garbage = make_tarball(tmp_path / "garbage.tar.gz", SAMPLE, extra=b"not erase fill")
    slow = make_tarball(tmp_path / "slow.tar.gz",
                        {"big.bin": random.Random(5).randbytes(160 << 10)})
    blank = tmp_path / "blank.bin"
    blank.write_bytes(b"\xff" * (2 << 20))
    out = tmp_path / "out"
    for d in ("1", "2", "3", "4", "5"):
        (out / d).mkdir(parents=True)
    log = tmp_path / "log.txt"
    with Board(tarball=tarball) as good, Board(tarball=garbage) as with_garbage, \
            Board(tarball=slow, delay_ms=3) as slowly, Board(image=blank) as blank_board:
        with open(tmp_path / "fd1", "wb") as fd1, open(tmp_path / "fd2", "wb") as fd2:
            done = subprocess.run([sys.executable, "-c", SCRIPT, str(log), good.address,
                                   with_garbage.address, slowly.address, blank_board.address,
                                   str(out), tarball], stdout=fd1, stderr=fd2, timeout=BOUND)
    assert (tmp_path / "fd1").read_bytes() == b""
    assert (tmp_path / "fd2").read_bytes() == b""
    assert done.returncode == 0
    logged = log.read_text()
    assert "ombrel WARNING %s: warning: 17 bytes between the end of the archive" % (
        with_garbage.address) in logged
    assert "ombrel INFO %s: " % slowly.address in logged and " PROM 0x" in logged
    assert "ombrel WARNING ombrel-pack: " in logged
