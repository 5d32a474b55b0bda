"""The README's section "From Python": its start-up script and the script's tests, taken from the
page as they stand, run against emulated boards with the shipped board configuration as
configs/bench-1."""

import os
import pathlib
import shutil
import subprocess
import sys

from conftest import BOUND

ROOT = pathlib.Path(__file__).resolve().parents[2]


def block(name):
    """The lines of the README's block NAME, without its code fence."""
    lines, inside = [], False
    for line in (ROOT / "README.md").read_text().splitlines():
        if line == "<!-- readme-check: %s -->" % name:
            inside = True
        elif inside and line == "<!-- readme-check: end -->":
            inside = False
        elif inside and not line.startswith("```"):
            lines.append(line)
    assert lines, "README.md has no block " + name
    return "\n".join(lines) + "\n"


def test_the_readmes_script_and_its_tests_pass(tmp_path):
    (tmp_path / "startup.py").write_text(block("python-startup"))
    (tmp_path / "test_startup.py").write_text(block("python-test"))
    shutil.copytree(ROOT / "config" / "velk-board", tmp_path / "configs" / "bench-1")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "test_startup.py"], cwd=tmp_path, env=env, capture_output=True,
                          timeout=BOUND)
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    assert b"3 passed" in done.stdout
