"""ombrel.Reader: the library's own interface step by step, its lines the library's."""

import os

import pytest

import ombrel

from conftest import SAMPLE, run_python, tree


def test_the_reader_follows_the_library_step_by_step(board, out, tarball):
    code = """
import ombrel
reader = ombrel.Reader(%r)
reader.output_dir = %r
reader.file_name = "board.tgz"
reader.read_tarball()
reader.untar(strip=True)
print("result", reader.start_address, reader.end_address, reader.size)
""" % (board.address, str(out))
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.decode().splitlines()
    assert lines[0] == "Tarball start address found: 0x00100000"
    assert "The tarball was written to %s/board.tgz" % out in lines
    assert "The root directory in the tarball was stripped" in lines
    start, end, size = map(int, lines[-1].split()[1:])
    assert start == 0x100000 and size == end - start
    assert size <= os.path.getsize(tarball) + 4
    assert tree(out)["board.yaml"] == ("file", SAMPLE["board.yaml"])


def test_the_readers_failures_are_ombrels_errors(listener, tmp_path):
    with pytest.raises(ombrel.UsageError):
        ombrel.Reader("not an address")
    with pytest.raises(TypeError):
        ombrel.Reader(b"127.0.0.1")
    with pytest.raises(ombrel.BoardError, match="No reply"):
        ombrel.Reader(listener.address)


def test_a_blank_prom_is_the_librarys_text(tmp_path):
    from ombrel.testing import Board
    blank = tmp_path / "blank.bin"
    blank.write_bytes(b"\xff" * (2 << 20))
    with Board(image=blank) as board:
        reader = ombrel.Reader(board.address)
        reader.output_dir = tmp_path
        with pytest.raises(ombrel.Error, match="Invalid GZIP header. Aborting."):
            reader.read_tarball()
        assert reader.end_address == reader.start_address == 0x100000
