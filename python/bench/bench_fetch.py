#!/usr/bin/env python3
"""Figures of the Python package beside ombrel-fetch (printed, never asserted):

  one board    ombrel.fetch against ombrel-fetch on the same emulated board
  eight boards eight threads each running ombrel.fetch against ombrel-fetch --boards --jobs 8

Each is the median wall time of --runs fetches of an archive of --size bytes (incompressible, so
that the PROM holds that much), into directories that already hold the previous fetch.

  PYTHONPATH=build/python python3 python/bench/bench_fetch.py --fetch build/tools/ombrel-fetch/ombrel-fetch
"""

import argparse
import gzip
import io
import os
import random
import statistics
import subprocess
import tarfile
import tempfile
import threading
import time

import ombrel
from ombrel.testing import Board


def tarball(path, size, seed):
    data = random.Random(seed).randbytes(size)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        top = tarfile.TarInfo("board")
        top.type = tarfile.DIRTYPE
        tar.addfile(top)
        info = tarfile.TarInfo("board/data.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    with open(path, "wb") as f:
        f.write(gzip.compress(buffer.getvalue(), mtime=0))
    return path


def timed(work, runs):
    times = []
    for _ in range(runs):
        begun = time.perf_counter()
        work()
        times.append(time.perf_counter() - begun)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fetch", default=os.environ.get("OMBREL_FETCH", "ombrel-fetch"),
                        help="the ombrel-fetch to compare with")
    parser.add_argument("--size", type=int, default=1 << 20, help="archive bytes (default 1 MiB)")
    parser.add_argument("--runs", type=int, default=5, help="fetches per figure (default 5)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        archives = [tarball(os.path.join(work, "b%d.tar.gz" % i), args.size, i) for i in range(8)]
        boards = [Board(tarball=a).start() for a in archives]
        try:
            one = os.path.join(work, "one")
            tool_one = os.path.join(work, "tool-one")
            os.mkdir(one)
            os.mkdir(tool_one)

            def tool_fetch(*extra):
                subprocess.run([args.fetch, "-q", *extra], check=True, timeout=300)

            py = timed(lambda: ombrel.fetch(boards[0].address, one), args.runs)
            tool = timed(lambda: tool_fetch("--dir", tool_one, boards[0].address), args.runs)
            print("%-44s %9s %9s %7s" % ("figure (median of %d)" % args.runs, "python", "tool",
                                         "ratio"))
            print("%-44s %8.3fs %8.3fs %6.2fx" % ("one board, %d bytes" % args.size, py, tool,
                                                   py / tool))

            rack = os.path.join(work, "rack")
            tool_rack = os.path.join(work, "tool-rack")
            inventory = os.path.join(work, "rack.txt")
            with open(inventory, "w") as f:
                for i, b in enumerate(boards):
                    f.write("b%d %s\n" % (i, b.address))
                    os.makedirs(os.path.join(rack, "b%d" % i))
            os.mkdir(tool_rack)

            def threads():
                ts = [threading.Thread(target=ombrel.fetch,
                                       args=(b.address, os.path.join(rack, "b%d" % i)))
                      for i, b in enumerate(boards)]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()

            py8 = timed(threads, args.runs)
            tool8 = timed(lambda: tool_fetch("--boards", inventory, "--jobs", "8", "--dir",
                                             tool_rack), args.runs)
            print("%-44s %8.3fs %8.3fs %6.2fx" % ("eight boards: 8 threads / --boards --jobs 8",
                                                   py8, tool8, py8 / tool8))
        finally:
            for b in boards:
                b.stop()


if __name__ == "__main__":
    main()
