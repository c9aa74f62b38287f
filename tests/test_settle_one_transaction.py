"""A settle's derived rows are committed together: a process killed between two
rules' writes leaves the file with neither, never one column from the new state
beside one from the old.

The child stops at the engine's ordering point between two strata (it writes a
line on a descriptor the environment names, then waits) and is killed there with
SIGKILL; the file is then opened again by a fresh connection.
"""

from __future__ import annotations

import heapq
import math
import os
import selectors
import signal
import subprocess
import sys
import textwrap

import duckdb
import pytest
import shapely

from korvo_duckdb import Float, Integer, String
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.std.geometry import st_area, st_buffer

_CHILD = textwrap.dedent(
    """
    import json, os, sys
    from korvo_duckdb import Float, Integer, Model, String
    from korvo_duckdb.std.geometry import st_area, st_astext, st_buffer

    model = Model(db_path=sys.argv[1])
    shape = model.Concept("Shape", identify_by={"id": Integer})
    shape.wkt = model.Property(f"{shape} has {String:wkt}")
    shape.reach = model.Property(f"{shape} has {Float:reach}")
    shape.ring = model.Property(f"{shape} has {String:ring}")
    model.where(st_area(shape.wkt) > 0).define(shape.reach(st_area(st_buffer(shape.wkt, 1))))
    model.where(st_area(shape.wkt) > 0).define(shape.ring(st_astext(st_buffer(shape.wkt, 1))))
    model.define(
        shape.new(id=1, wkt="POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))"),
        shape.new(id=2, wkt="POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))"),
    )
    asked = model.select(shape.id, shape.reach, shape.ring)
    asked.to_df()
    model.con.execute("UPDATE shape SET wkt = 'POLYGON((0 0, 5 0, 5 5, 0 5, 0 0))' WHERE id = 1")
    os.environ["DREV_HOLD_SETTLE_BETWEEN_STRATA_FD"] = "1"
    print("updated", flush=True)
    asked.to_df()
    print("answered", flush=True)
    """
)


def _next_line(child: subprocess.Popen, within: float = 120.0) -> str:
    """The child's next line of output; a bound for a child that never gets there."""
    assert child.stdout is not None
    with selectors.DefaultSelector() as waiting:
        waiting.register(child.stdout, selectors.EVENT_READ)
        if not waiting.select(timeout=within):
            child.kill()
            pytest.fail("the child never reached the settle's ordering point")
    return child.stdout.readline().strip()


def _buffered(wkt: str) -> tuple[float, str]:
    grown = shapely.buffer(shapely.from_wkt(wkt), 1)
    return shapely.area(grown), grown


def test_a_kill_between_two_rules_leaves_both_columns_from_one_state(tmp_path):
    path = str(tmp_path / "shapes.duckdb")
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, path],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert _next_line(child) == "updated", child.stderr.read() if child.poll() else ""
        line = _next_line(child)
        assert line == "between strata", (line, child.stderr.read() if child.poll() else "")
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait()
    con = duckdb.connect(path)
    try:
        stored = con.execute("SELECT id, wkt, reach, ring FROM shape ORDER BY id").fetchall()
    finally:
        con.close()
    old = {1: "POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))", 2: "POLYGON((0 0, 1 0, 1 1, 0 1, 0 0))"}
    for key, wkt, reach, ring in stored:
        # Each row's two columns come from one state of its shape: the old one
        # (the settle undone) or the new one (the settle committed whole).
        fits = [
            source
            for source in {old[key], wkt}
            if reach == pytest.approx(_buffered(source)[0], rel=1e-7)
            and shapely.equals_exact(shapely.from_wkt(ring), _buffered(source)[1], 1e-7)
        ]
        assert fits, (key, wkt, reach, ring)


def test_a_settle_after_its_track_table_was_dropped_answers_in_full(model):
    # a table the engine found at an earlier settle and no longer there: its
    # road's read fails inside the transaction, and the settle still answers
    shape = model.Concept("Shape", identify_by={"id": Integer})
    shape.wkt = model.Property(f"{shape} has {String:wkt}")
    shape.reach = model.Property(f"{shape} has {Float:reach}")
    model.where(st_area(shape.wkt) > 0).define(shape.reach(st_area(st_buffer(shape.wkt, 1))))
    model.define(shape.new(id=1, wkt="POLYGON((0 0, 2 0, 2 2, 0 2, 0 0))"))
    asked = model.select(shape.id, shape.reach)
    asked.to_df()
    tracks = [
        name
        for (name,) in model.con.execute(
            "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE '__drev_derived__shape%'"
        ).fetchall()
    ]
    assert tracks
    for name in tracks:
        model.con.execute(f'DROP TABLE "{name}"')
    wkt = "POLYGON((0 0, 3 0, 3 3, 0 3, 0 0))"
    model.con.execute(f"UPDATE shape SET wkt = '{wkt}'")
    got = asked.to_df().values.tolist()
    assert got == [[1, pytest.approx(_buffered(wkt)[0], rel=1e-7)]]


def _shortest(edges: list, source: int) -> dict:
    """Dijkstra from `source` over (src, dst, weight) rows."""
    out: dict[int, list] = {}
    for src, dst, w in edges:
        out.setdefault(src, []).append((dst, w))
    best = {source: 0.0}
    queue = [(0.0, source)]
    while queue:
        d, node = heapq.heappop(queue)
        if d > best[node]:
            continue
        for to, w in out.get(node, []):
            if d + w < best.get(to, math.inf):
                best[to] = d + w
                heapq.heappush(queue, (d + w, to))
    return best


def test_a_fold_reads_the_weights_an_earlier_rule_of_the_same_settle_derived(model):
    # The edges' costs are derived by one rule and folded by the next, in one settle:
    # the fold must read the costs that settle wrote, not those committed before it.
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} starts at {node:src}")
    edge.dst = model.Property(f"{edge} ends at {node:dst}")
    edge.w = model.Property(f"{edge} weighs {Float:w}")
    edge.cost = model.Property(f"{edge} costs {Float:cost}")
    node.dist = model.Property(f"{node} lies at {Float:dist}")
    model.con.execute("INSERT INTO node (id) SELECT range FROM range(1, 41)")
    rows = [(i, 1 + i % 40, 1 + (i * 7) % 40, float(1 + i % 5)) for i in range(1, 121)]
    model.con.executemany("INSERT INTO edge VALUES (?, ?, ?, ?, NULL)", rows)
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(e.w > 0).define(e.cost(e.w * 2))
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.cost)))
    asked = model.where(node.dist >= 0).select(node.id, node.dist)
    for step in range(3):
        got = {int(k): v for k, v in asked.to_df().values.tolist()}
        stored = model.con.execute("SELECT src_id, dst_id, w * 2 FROM edge").fetchall()
        want = _shortest(stored, 1)
        assert got.keys() == want.keys(), step
        assert all(abs(got[k] - want[k]) < 1e-9 for k in want), step
        model.con.execute("UPDATE edge SET w = w + 1 WHERE id % 3 = ?", [step])
