"""ombrel.pack and ombrel.check_image: the span, end address and SHA-256 they give are what a
fetch of the image reports; their failures and the tool's texts."""

import io
import subprocess
import tarfile

import pytest

import ombrel
from ombrel.testing import Board

from conftest import BOUND, SAMPLE, make_tarball, tool, tree


@pytest.mark.parametrize("format", ["bin", "hex"])
def test_pack_and_check_give_what_a_fetch_reports(format, tarball, tmp_path, out):
    image = tmp_path / ("board." + format)
    layout = tmp_path / "layout.txt" if format == "bin" else None
    packed = ombrel.pack(tarball, image, at=0x40000, capacity="1m", format=format, layout=layout)
    assert packed.start == 0x40000 and packed.span == (0x40000, packed.end + 4)
    checked = ombrel.check_image(image, at=0x40000)
    assert checked.verdict.startswith(str(image) + " at 0x00040000: intact")
    assert (checked.start, checked.end, checked.bytes, checked.sha256) == (
        packed.start, packed.end, packed.bytes, packed.sha256)
    assert (layout is None) or layout.is_file()

    with Board(image=image, at=0x40000) as board:
        fetched = ombrel.fetch(board.address, out)
    assert (fetched.start, fetched.end, fetched.bytes, fetched.sha256) == (
        packed.start, packed.end, packed.bytes, packed.sha256)
    assert tree(out)["board.yaml"] == ("file", SAMPLE["board.yaml"])


def test_a_directory_packs_with_its_top(tmp_path):
    source = tmp_path / "src" / "board"
    source.mkdir(parents=True)
    (source / "a.yaml").write_text("a: 1\n")
    packed = ombrel.pack(tmp_path / "src", tmp_path / "img.bin", at="0x1000", capacity=65536)
    assert packed.start == 0x1000 and packed.bytes > 0


def test_failures_carry_the_packers_texts(tmp_path, tarball):
    blank = tmp_path / "blank.bin"
    blank.write_bytes(b"\xff" * 65536)
    with pytest.raises(ombrel.ArchiveError) as e:
        ombrel.check_image(blank, at=0)
    done = subprocess.run([tool("ombrel-pack"), "--check", "--at", "0", str(blank)],
                          capture_output=True, timeout=BOUND)
    assert done.returncode == 3 and e.value.exit == 3
    assert str(e.value) == done.stdout.decode().strip()

    with pytest.raises(ombrel.HostError):
        ombrel.check_image(tmp_path / "missing.bin", at=0)
    with pytest.raises(ombrel.UsageError, match="--at"):
        ombrel.pack(tarball, tmp_path / "x.bin", at=3)
    with pytest.raises(ombrel.UsageError):
        ombrel.pack(tarball, "-", at=0)
    with pytest.raises(ombrel.PackError) as e:
        ombrel.pack(tmp_path / "no-such-source", tmp_path / "x.bin", at=0)
    assert e.value.exit == 1 and not (tmp_path / "x.bin").exists()
    flat = make_tarball(tmp_path / "one.tar.gz", {"a.yaml": b"a\n"}, top="one")
    with tarfile.open(flat, "r:gz") as one, tarfile.open(tmp_path / "flat.tar.gz", "w:gz") as both:
        for member in one.getmembers():
            both.addfile(member, one.extractfile(member) if member.isfile() else None)
        extra = tarfile.TarInfo("two.yaml")
        both.addfile(extra, io.BytesIO(b""))
    flat = tmp_path / "flat.tar.gz"
    with pytest.raises(ombrel.PackError, match="--flat"):
        ombrel.pack(flat, tmp_path / "x.bin", at=0, capacity=65536)
