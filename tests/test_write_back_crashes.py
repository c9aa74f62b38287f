"""A crash at any statement of a write-back leaves, once the database file is
opened again, either the previous run's values or the new run's, everywhere:
never a new table beside old mirrored columns, nor half of a solve's columns.
The write-backs: predictions, a solve's answer, column autocomplete and a
procedure's assignment. (A forecast writes only its own working tables, each
step in one transaction, and label history writes nothing.)

Each kill point is a process of its own (tests/write_back_crash.py) that writes
twice and is stopped right after the statement numbered by the kill point of
its second write; the file is then attached to a fresh database with the
engine loaded, which replays its log, and read with plain SQL.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

CHILD = Path(__file__).parent / "write_back_crash.py"
KILLED = 17
# Every statement of the second write gets its kill point: the count of a run
# to the end is checked to stay within these.
KILL_POINTS = {"predictions": 28, "solve": 24, "autocomplete": 14, "procedure": 9}
BATCHES = 2


def crash_runs(tmp_path: Path, scenario: str, points: list[int]) -> dict[int, tuple[int, int]]:
    """Kill point -> (exit status, statement count of a run to the end)."""
    env = {**os.environ, "PYTHONWARNINGS": "ignore"}
    done = subprocess.run(
        [sys.executable, str(CHILD), scenario, str(tmp_path), ",".join(map(str, points))],
        capture_output=True,
        text=True,
        timeout=600,
        env=env,
        check=False,
    )
    runs = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and all(part.lstrip("-").isdigit() for part in parts):
            runs[int(parts[0])] = (int(parts[1]), int(parts[2]))
    assert sorted(runs) == points, done.stdout + done.stderr
    return runs


def attached(engine, path: Path):
    engine.execute("ATTACH ? AS db (READ_ONLY)", [str(path)])
    return engine


def rows(con, sql: str) -> list[tuple]:
    return sorted(con.execute(sql).fetchall(), key=repr)


def predictions_run(con) -> int:
    """Which run's predictions the file holds: 1 or 2, the same in the prediction
    table and in the columns mirrored onto the predicted concept's rows."""
    from write_back_crash import PREDICTED

    (table,) = [
        name
        for (name,) in con.execute(
            "SELECT table_name FROM information_schema.tables "
            "WHERE table_catalog = 'db' AND table_name LIKE 'drev_pred_%'"
        ).fetchall()
    ]
    stored = rows(con, f"SELECT DISTINCT probs, predicted_labels, predicted_value FROM db.{table}")
    mirrored = rows(
        con,
        "SELECT DISTINCT predictions_probs, predictions_predicted_labels, "
        "predictions_predicted_value FROM db.node",
    )
    assert con.execute(f"SELECT count(*) FROM db.{table}").fetchone() == (8,)
    assert stored == mirrored and len(stored) == 1, (stored, mirrored)
    (run,) = [run for run, values in PREDICTED.items() if values == stored[0]]
    return run


SOLVED = {
    1: {
        "item": [("a", 1.5), ("b_x", 2.5), ("c", 3.0)],
        "slot": [("n", 8.0), ("n_1", 7.0)],
        "constraint_1": [("a", 1, 0.5), ("b_x", None, 0.0)],
        "constraint_2": [("0", None, -1.25)],
    },
    2: {
        "item": [("a", 4.0), ("b_x", 5.0), ("c", 3.0)],
        "slot": [("n", 10.0), ("n_1", 9.0)],
        "constraint_1": [("a", None, 2.0), ("b_x", 1, 3.0)],
        "constraint_2": [("0", 1, 4.0)],
    },
}


def solve_run(con) -> int:
    """Which solve's answer the file holds: its columns and constraint tables alike."""
    found = {
        "item": rows(con, "SELECT code, amount FROM db.item"),
        "slot": rows(con, "SELECT site, load FROM db.slot"),
        "constraint_1": rows(con, "SELECT * FROM db.constraint_1"),
        "constraint_2": rows(con, "SELECT * FROM db.constraint_2"),
    }
    matching = [run for run, tables in SOLVED.items() if tables == found]
    assert matching, found
    return matching[0]


def autocomplete_run(con) -> int:
    """Whether the open cells are still open (1) or all filled (2)."""
    found = rows(con, "SELECT id, segment FROM db.people WHERE id > 12")
    runs = {1: [(13, None), (14, None)], 2: [(13, "young"), (14, "old")]}
    matching = [run for run, expected in runs.items() if expected == found]
    assert matching, found
    return matching[0]


def procedure_run(con) -> int:
    """Which edges the two-hop pairs were assigned from: before the edge 5 -> 1, or after."""
    found = rows(con, "SELECT * FROM db.rel_node_reach_node")
    edges = set(rows(con, "SELECT * FROM db.rel_node_edge_node")) - {(5, 1)}
    runs = {}
    for run, run_edges in ((1, edges), (2, edges | {(5, 1)})):
        runs[run] = sorted({(a, c) for a, b in run_edges for b2, c in run_edges if b == b2})
    matching = [run for run, expected in runs.items() if expected == found]
    assert matching, found
    return matching[0]


RUN_OF = {
    "predictions": predictions_run,
    "solve": solve_run,
    "autocomplete": autocomplete_run,
    "procedure": procedure_run,
}


@pytest.mark.parametrize("batch", range(BATCHES))
@pytest.mark.parametrize("scenario", list(KILL_POINTS))
def test_a_crash_at_any_statement_leaves_one_runs_values_everywhere(
    tmp_path, engine, scenario, batch
):
    points = [k for k in range(KILL_POINTS[scenario] + 1) if k % BATCHES == batch]
    runs = crash_runs(tmp_path, scenario, points)
    if 0 in runs:
        count = runs[0][1]
        assert 0 < count <= KILL_POINTS[scenario], f"{count}: kill points miss some statements"
    for kill_at, (status, _count) in runs.items():
        assert status in (0, KILLED), (kill_at, status)
        con = attached(engine, tmp_path / f"{kill_at}.db")
        try:
            run = RUN_OF[scenario](con)
        except AssertionError as error:
            raise AssertionError(f"{scenario}, killed after statement {kill_at}: {error}") from None
        finally:
            con.execute("DETACH db")
        if status == 0:
            assert run == 2, kill_at  # ran to the end
