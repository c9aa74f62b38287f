"""The package's modules stand on the floors ARCHITECTURE.md lists and import
only downward, with no loop, counting imports inside functions."""

from __future__ import annotations

from pathlib import Path

import pytest
from import_graph import Edge, find_loops, floor_of, import_edges, module_files, read_floors

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_DIR = ROOT / "korvo_duckdb"


@pytest.fixture(scope="module")
def graph() -> tuple[list[str], list[Edge]]:
    return sorted(module_files(PACKAGE_DIR)), import_edges(PACKAGE_DIR)


@pytest.fixture(scope="module")
def floors() -> dict[str, int]:
    return read_floors(ROOT / "ARCHITECTURE.md")


def test_every_module_has_a_floor(graph, floors) -> None:
    modules, _ = graph
    missing = [m for m in modules if floor_of(m, floors) is None]
    assert not missing, "modules on no floor of ARCHITECTURE.md: " + ", ".join(missing)


def test_no_import_reaches_up_a_floor(graph, floors) -> None:
    _, edges = graph
    upward = [
        f"{edge} reaches floor {floor_of(edge.target, floors)} from {floor_of(edge.source, floors)}"
        for edge in edges
        if (floor_of(edge.target, floors) or 0) > (floor_of(edge.source, floors) or 0)
    ]
    assert not upward, "imports reaching up a floor:\n" + "\n".join(upward)


def test_no_import_loop(graph) -> None:
    modules, edges = graph
    loops = find_loops(modules, edges)
    printed = "\n\n".join("\n".join(str(edge) for edge in loop) for loop in loops)
    assert not loops, f"{len(loops)} import loop(s):\n{printed}"


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        # A function-level import, a module named by a string, and one under
        # TYPE_CHECKING (which never runs) in a package of three modules.
        (
            {
                "a.py": "def f():\n    from korvo_duckdb import b\n",
                "b.py": "X = 'korvo_duckdb.c'\n",
                "c.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    import korvo_duckdb.a\n",
            },
            [],
        ),
        (
            {
                "a.py": "def f():\n    from korvo_duckdb import b\n",
                "b.py": "X = 'korvo_duckdb.c'\n",
                "c.py": "from . import a\n",
            },
            [["a", "b"], ["b", "c"], ["c", "a"]],
        ),
    ],
    ids=["chain", "loop"],
)
def test_loops_are_found_through_every_kind_of_import(tmp_path, source, expected) -> None:
    package = tmp_path / "korvo_duckdb"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name, text in source.items():
        (package / name).write_text(text)
    modules = sorted(module_files(package))
    loops = find_loops(modules, import_edges(package))
    found = [[e.source.split(".")[-1], e.target.split(".")[-1]] for loop in loops for e in loop]
    assert found == expected
