"""ombrel.fetch_rack: a rack from pairs and from an inventory file, one Result per board as it
ends with failures among them, the tool's JSON objects, and inventories that break a rule."""

import json
import os
import subprocess

import pytest

import ombrel
from ombrel.testing import Board

from conftest import BOUND, SAMPLE, tool, tree


def test_a_rack_yields_every_board_with_its_failure(tarball, tmp_path, listener):
    rack = tmp_path / "rack"
    rack.mkdir()
    with Board(tarball=tarball) as one, Board(tarball=tarball) as two:
        boards = [("bench-1", one.address), ("bench-2", two.address),
                  ("dead", listener.address)]
        results = {r.board: r for r in ombrel.fetch_rack(boards, rack, jobs=3)}
        assert sorted(results) == ["bench-1", "bench-2", "dead"]
        for name in ("bench-1", "bench-2"):
            assert results[name].ok and results[name].dir == str(rack / name)
            assert tree(rack / name)["board.yaml"] == ("file", SAMPLE["board.yaml"])
        dead = results["dead"]
        assert dead.exit == 1 and "No reply" in dead.message and dead.address == listener.address
        # A DIR/NAME made for a board whose fetch failed is removed again.
        assert not (rack / "dead").exists()

        # The same rack from an inventory file, beside the tool's lines.
        inventory = tmp_path / "rack.txt"
        inventory.write_text("# a rack\n" + "".join("%s %s\n" % b for b in boards[:2]))
        again = sorted(ombrel.fetch_rack(str(inventory), rack), key=lambda r: r.board)
        tool_rack = tmp_path / "tool-rack"
        tool_rack.mkdir()
        done = subprocess.run([tool("ombrel-fetch"), "--json", "--boards", str(inventory),
                               "--dir", str(tool_rack)], capture_output=True, timeout=BOUND)
    assert done.returncode == 0, done.stderr
    lines = sorted((json.loads(l) for l in done.stdout.decode().splitlines()),
                   key=lambda l: l["board"])
    assert [r.to_dict()["board"] for r in again] == [l["board"] for l in lines]
    for result, line in zip(again, lines):
        assert list(result.to_dict()) == list(line)
        for key in ("address", "exit", "bytes", "start", "end", "sha256"):
            assert result.to_dict()[key] == line[key]


def test_leaving_a_rack_early_stops_it(tarball, tmp_path):
    rack = tmp_path / "rack"
    rack.mkdir()
    with Board(tarball=tarball) as board:
        results = ombrel.fetch_rack([("only", board.address)], rack)
        first = next(results)
        assert first.ok
        assert list(results) == []


def rules():
    # name: (boards, the text the UsageError carries)
    return {
        "a name given twice": ([("a", "127.0.0.1"), ("a", "127.0.0.2")],
                               "boards:2: the name a is given twice (first on line 1"),
        "an address given twice": ([("a", "127.0.0.1"), ("b", "127.0.0.1")], "boards:2:"),
        "a name with a slash": ([("a/b", "127.0.0.1")], "boards:1:"),
        "a name with a space": ([("a b", "127.0.0.1")], "boards:1:"),
        "a name of '..'": ([("..", "127.0.0.1")], "boards:1:"),
        "an address with a port": ([("a", "127.0.0.1:8192")], "names a port"),
        "no board": ([], "boards"),
    }


@pytest.mark.parametrize("case", sorted(rules()))
def test_an_inventory_that_breaks_a_rule_is_a_usage_error(case, tmp_path):
    boards, says = rules()[case]
    with pytest.raises(ombrel.UsageError) as e:
        ombrel.fetch_rack(boards, tmp_path)
    assert says in str(e.value) and e.value.exit == 2
    assert os.listdir(tmp_path) == []


def test_the_inventory_files_rules_are_the_tools(tmp_path):
    inventory = tmp_path / "rack.txt"
    inventory.write_text("bench-1 127.0.0.1\nbench-1 127.0.0.2\n")
    with pytest.raises(ombrel.UsageError) as e:
        ombrel.fetch_rack(inventory, tmp_path)
    done = subprocess.run([tool("ombrel-fetch"), "--boards", str(inventory), "--dir",
                           str(tmp_path)], capture_output=True, timeout=BOUND)
    assert done.returncode == 2 and str(e.value) in done.stderr.decode()
    with pytest.raises(TypeError):
        ombrel.fetch_rack([("a", 1)], tmp_path)
    with pytest.raises(ombrel.HostError, match="missing|No such file"):
        list(ombrel.fetch_rack([("a", "127.0.0.1")], tmp_path / "missing"))
