"""ombrel.fetch against emulated boards: what it unpacks, its Result beside the tool's JSON
line, a table of board states with their exceptions and Results, and bad input refused before
any board is contacted, with the tool's texts."""

import gzip
import io
import json
import os
import pathlib
import random
import subprocess
import tarfile
import threading

import pytest

import ombrel
from ombrel.testing import Board, fresh_board_ip

from conftest import BOUND, SAMPLE, make_tarball, tool, tree


def run_tool(*args):
    return subprocess.run([tool("ombrel-fetch"), *args], capture_output=True, timeout=BOUND)


def without_time(d):
    return {k: v for k, v in d.items() if k != "seconds"}


def test_fetch_unpacks_and_gives_the_tools_json_object(board, out, tmp_path):
    result = ombrel.fetch(board.address, out)
    assert result.ok and result.exit == 0
    assert tree(out)["board.yaml"] == ("file", SAMPLE["board.yaml"])
    assert tree(out)["network/udp.yaml"] == ("file", SAMPLE["network/udp.yaml"])
    assert result.start == 0x100000 and result.end > result.start
    assert result.bytes == os.path.getsize(out / "yaml.tar.gz")
    assert isinstance(result.seconds, float)

    other = tmp_path / "other"
    other.mkdir()
    done = run_tool("--json", "--dir", str(other), board.address)
    assert done.returncode == 0, done.stderr
    line = json.loads(done.stdout)
    assert list(result.to_dict()) == list(line)
    assert without_time(result.to_dict()) == dict(without_time(line), dir=str(out),
                                                  message=line["message"].replace(str(other),
                                                                                  str(out)))
    for key, value in result.to_dict().items():
        assert getattr(result, key) == value


def test_options_reach_the_fetch(board, out):
    (out / "sub").mkdir()
    result = ombrel.fetch(board.address, str(out), file="sub/board.tgz", strip=False,
                          max_size="1m", max_files=10)
    assert result.ok
    assert (out / "sub" / "board.tgz").is_file()
    assert tree(out)["board/board.yaml"] == ("file", SAMPLE["board.yaml"])

    again = ombrel.fetch(board.address, out, untar=False, file="only.tgz")
    assert again.ok and "not unpacked" in again.message
    with pytest.raises(ombrel.ArchiveError, match="--max-size and --max-files"):
        ombrel.fetch(board.address, out, max_files=1)


# ---- board states ------------------------------------------------------------------------------

def blank_image(tmp_path):
    path = tmp_path / "blank.bin"
    path.write_bytes(b"\xff" * (2 << 20))
    return {"image": str(path)}


def damaged_tarball(tmp_path):
    path = make_tarball(tmp_path / "d.tar.gz", {"big.yaml": random.Random(7).randbytes(8192)})
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0xFF
    open(path, "wb").write(bytes(data))
    return {"tarball": path}


def refused_tarball(tmp_path):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        top = tarfile.TarInfo("board")
        top.type = tarfile.DIRTYPE
        tar.addfile(top)
        fifo = tarfile.TarInfo("board/pipe")
        fifo.type = tarfile.FIFOTYPE
        tar.addfile(fifo)
    path = tmp_path / "r.tar.gz"
    # The same bytes each time it is made: the gzip header's time is 0.
    path.write_bytes(gzip.compress(buffer.getvalue(), mtime=0))
    return {"tarball": str(path)}


def good_tarball(tmp_path):
    return {"tarball": make_tarball(tmp_path / "g.tar.gz", SAMPLE)}


def bus_error(tmp_path):
    return dict(good_tarball(tmp_path), bus_error_at=1)


# name: (board options, exception, exit, what the message says, archive read whole)
STATES = {
    "good": (good_tarball, None, 0, "fetched the archive in the PROM from 0x00100000", True),
    "blank": (blank_image, ombrel.ArchiveError, 3, "the first word is 0xFFFFFFFF, erased", False),
    "damaged": (damaged_tarball, ombrel.ArchiveError, 3, "is damaged", True),
    "refused": (refused_tarball, ombrel.ArchiveError, 3, "is refused", True),
    "bus error": (bus_error, ombrel.BoardError, 1, "the board failed while its PROM was read",
                  False),
}


def fetch_state(address, out):
    try:
        return ombrel.fetch(address, out), None
    except ombrel.Error as e:
        return e.result, e


@pytest.mark.parametrize("state", sorted(STATES))
def test_board_states_raise_their_errors_and_leave_dir_as_it_was(state, tmp_path, out):
    make, error, status, says, read = STATES[state]
    (out / "keep.yaml").write_text("the user's own\n")
    before = tree(out)
    with Board(**make(tmp_path)) as board:
        result, raised = fetch_state(board.address, out)
        address = board.address
    if error is None:
        assert raised is None
        assert tree(out)["board.yaml"] == ("file", SAMPLE["board.yaml"])
    else:
        assert type(raised) is error and raised.exit == status
        assert str(raised) == result.message
        assert tree(out) == before
    assert result.exit == status and says in result.message
    assert result.start == 0x100000
    assert (result.sha256 is not None) == read and (result.bytes is not None) == read

    # The tool, against the same state of a fresh board, says the same.
    other = tmp_path / "tool-out"
    other.mkdir()
    with Board(**make(tmp_path), address=address) as board:
        done = run_tool("--json", "--dir", str(other), board.address)
    line = json.loads(done.stdout)
    assert done.returncode == status
    assert line["exit"] == status
    assert line["message"].replace(str(other), str(out)) == result.message
    assert line["sha256"] == result.sha256


def test_a_silent_board_is_a_board_error(out, listener):
    with pytest.raises(ombrel.BoardError, match="No reply from board " + listener.address) as e:
        ombrel.fetch(listener.address, out)
    assert e.value.exit == 1 and e.value.result.exit == 1
    assert e.value.result.start is None and e.value.result.sha256 is None
    assert listener.received()
    assert os.listdir(out) == []


def test_a_board_restarting_mid_read_with_other_data_gives_a_damaged_archive(tmp_path, out):
    first = make_tarball(tmp_path / "a.tar.gz", {"a.bin": os.urandom(65536)})
    second = make_tarball(tmp_path / "b.tar.gz", {"a.bin": os.urandom(65536)})
    (out / "keep.yaml").write_text("kept\n")
    before = tree(out)
    with Board(tarball=first, stop_after=40) as board:
        # The board falls silent after 40 requests and comes back, within the link's three
        # seconds, with another archive in its PROM.
        restarter = threading.Timer(0.5, lambda: board.restart(tarball=second))
        restarter.start()
        try:
            with pytest.raises(ombrel.ArchiveError) as e:
                ombrel.fetch(board.address, out)
        finally:
            restarter.join(BOUND)
    assert e.value.exit == 3 and e.value.result.sha256 is not None
    assert tree(out) == before


# ---- bad input -----------------------------------------------------------------------------------

# name: (arguments given the address of a listening socket, exception, text, the tool's
# arguments or None)
def bad_inputs(tmp_path):
    a_file = tmp_path / "a-file"
    return {
        "address not a str": (lambda ip: ((ip.encode(),), {}), TypeError, "address must be a str",
                              None),
        "address an int": (lambda ip: ((0x7F000001,), {}), TypeError, "address must be a str",
                           None),
        "address with a NUL": (lambda ip: ((ip + "\0junk",), {}), ombrel.UsageError, "NUL", None),
        "address with a port": (lambda ip: ((ip + ":8192",), {}), ombrel.UsageError,
                                "names a port", lambda ip: [ip + ":8192"]),
        "malformed address": (lambda ip: (("1.2.3.999",), {}), ombrel.UsageError,
                              "not an IPv4 address", lambda ip: ["1.2.3.999"]),
        "bad number": (lambda ip: ((ip,), {"max_size": "12q"}), ombrel.UsageError, "--max-size",
                       lambda ip: ["--max-size", "12q", ip]),
        "negative number": (lambda ip: ((ip,), {"max_files": -1}), ombrel.UsageError,
                            "--max-files", lambda ip: ["--max-files", "-1", ip]),
        "number not a number": (lambda ip: ((ip,), {"max_files": 1.5}), TypeError, "max_files",
                                None),
        "NAME outside DIR": (lambda ip: ((ip,), {"file": "../up.tgz"}), ombrel.UsageError,
                             "inside the output directory", lambda ip: ["--file", "../up.tgz", ip]),
        "DIR with a NUL": (lambda ip: ((ip, "out\0x"), {}), ombrel.UsageError, "NUL", None),
        "DIR not a directory": (lambda ip: ((ip, str(a_file)), {}), ombrel.HostError,
                                str(a_file), lambda ip: ["--dir", str(a_file), ip]),
        "DIR missing": (lambda ip: ((ip, str(tmp_path / "none")), {}), ombrel.HostError,
                        str(tmp_path / "none"), lambda ip: ["--dir", str(tmp_path / "none"), ip]),
        "strip not a bool": (lambda ip: ((ip,), {"strip": "no"}), TypeError, "strip", None),
    }


@pytest.mark.parametrize("case", sorted(bad_inputs(pathlib.Path("/unused"))))
def test_bad_input_is_refused_before_any_board_is_contacted(case, tmp_path, listener,
                                                            monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a-file").write_text("")
    make, error, says, tool_args = bad_inputs(tmp_path)[case]
    args, kwargs = make(listener.address)
    with pytest.raises(error) as e:
        ombrel.fetch(*args, **kwargs)
    assert says in str(e.value)
    assert not listener.received()
    if isinstance(e.value, ombrel.Error):
        assert e.value.result.exit == e.value.exit and not e.value.result.ok
        assert e.value.result.message == str(e.value)
    if tool_args is not None:
        done = run_tool(*tool_args(listener.address))
        assert done.returncode == e.value.exit
        assert str(e.value) in done.stderr.decode()
        assert not listener.received()
