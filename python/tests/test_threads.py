"""Eight boards fetched on eight threads of one program, side by side."""

import threading
import time

import ombrel
from ombrel.testing import Board

from conftest import BOUND, SAMPLE, make_tarball, tree


def test_eight_boards_on_eight_threads(tmp_path):
    boards = []
    try:
        for i in range(8):
            tarball = make_tarball(tmp_path / ("b%d.tar.gz" % i),
                                   dict(SAMPLE, **{"id.yaml": b"id: %d\n" % i}))
            # Each reply a little late, so that fetches one after the other would take eight
            # times as long as fetches side by side.
            boards.append(Board(tarball=tarball, delay_ms=20).start())
        results = [None] * 8
        spans = [None] * 8
        errors = []

        def fetch(i):
            out = tmp_path / ("out%d" % i)
            out.mkdir()
            begun = time.monotonic()
            try:
                results[i] = ombrel.fetch(boards[i].address, out)
            except Exception as e:  # reported below
                errors.append(e)
            spans[i] = (begun, time.monotonic())

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(BOUND)
        assert not any(t.is_alive() for t in threads)
        assert errors == []
        for i, result in enumerate(results):
            assert result.ok and result.address == boards[i].address
            assert tree(tmp_path / ("out%d" % i))["id.yaml"] == ("file", b"id: %d\n" % i)
        # Side by side: every fetch began before any had ended (each takes several replies of
        # 20 ms; fetches that held the GIL would run one after the other).
        assert max(b for b, _ in spans) < min(e for _, e in spans)
    finally:
        for b in boards:
            b.stop()


def test_the_gil_is_released_while_a_board_is_read(tmp_path, tarball):
    # A Python thread keeps counting while the main thread's fetch waits on a slow board.
    with Board(tarball=tarball, delay_ms=20) as board:
        counted = [0]
        stop = threading.Event()

        def count():
            while not stop.is_set():
                counted[0] += 1

        t = threading.Thread(target=count)
        t.start()
        try:
            out = tmp_path / "out"
            out.mkdir()
            before = counted[0]
            assert ombrel.fetch(board.address, out).ok
            during = counted[0] - before
        finally:
            stop.set()
            t.join(BOUND)
    assert during > 1000
