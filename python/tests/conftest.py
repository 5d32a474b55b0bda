"""Fixtures of the Python package's tests: archives made from small trees, emulated boards
(ombrel.testing.Board), the tools of the build tree, and a UDP socket that stands where a
board would, to tell whether anything was sent to it."""

import gzip
import io
import os
import socket
import subprocess
import sys
import tarfile

import pytest

from ombrel.testing import Board, fresh_board_ip

# Every wait of a test has a bound.
BOUND = 60


def make_tarball(path, files, top="board", extra=b""):
    """A .tar.gz of `files` ({relative name: bytes}) under one top directory, `extra` appended
    after the gzip stream."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        names = sorted(files)
        dirs = sorted({os.path.dirname(os.path.join(top, n)) for n in names} | {top})
        for d in dirs:
            info = tarfile.TarInfo(d)
            info.type = tarfile.DIRTYPE
            info.mode = 0o755
            tar.addfile(info)
        for name in names:
            info = tarfile.TarInfo(os.path.join(top, name))
            info.size = len(files[name])
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(files[name]))
    with open(path, "wb") as f:
        f.write(gzip.compress(buffer.getvalue(), mtime=0) + extra)
    return str(path)


SAMPLE = {"board.yaml": b"board:\n  name: bench-3\n", "network/udp.yaml": b"udp:\n  port: 8192\n"}


@pytest.fixture
def tarball(tmp_path):
    return make_tarball(tmp_path / "board.tar.gz", SAMPLE)


@pytest.fixture
def board(tarball):
    with Board(tarball=tarball) as b:
        yield b


@pytest.fixture
def out(tmp_path):
    d = tmp_path / "out"
    d.mkdir()
    return d


def tree(root):
    """Everything below `root`: {relative path: (kind, contents or link target)}."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                found[rel] = ("link", os.readlink(full))
            elif os.path.isdir(full):
                found[rel] = ("dir", None)
            else:
                with open(full, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def tool(name):
    """A program of the build tree, as ctest names it in the environment."""
    path = os.environ.get({"ombrel-fetch": "OMBREL_FETCH", "ombrel-pack": "OMBREL_PACK"}[name])
    if not path:
        pytest.skip("%s of the build tree is not named (run through ctest)" % name)
    return path


class Listener:
    """A UDP socket on the protocol's port of a fresh loopback address: whatever a fetch sends
    to a board there arrives here."""

    def __init__(self):
        self.address = fresh_board_ip()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 8192))
        self.sock.setblocking(False)

    def received(self):
        try:
            self.sock.recv(65536)
            return True
        except BlockingIOError:
            return False

    def close(self):
        self.sock.close()


@pytest.fixture
def listener():
    l = Listener()
    yield l
    l.close()


def run_python(code, timeout=BOUND, **kwargs):
    """Runs `code` in a Python of its own with the package's PYTHONPATH."""
    return subprocess.run([sys.executable, "-c", code], timeout=timeout, capture_output=True,
                          **kwargs)
