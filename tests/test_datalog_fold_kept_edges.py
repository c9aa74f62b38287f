"""A fold over a stored edge table (shortest distances from one node) reads its edges from
the engine's kept copy while the edge table is unchanged, and reads them again after any
write that changes them, wherever it comes from: every answer after every kind of write
equals a plain Python fixpoint over the rows the table holds then."""

from __future__ import annotations

import heapq
import json
import math
import random

import pytest

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

NODES = 24


def declare(model, edges):
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} starts at {node:src}")
    edge.dst = model.Property(f"{edge} ends at {node:dst}")
    edge.w = model.Property(f"{edge} weighs {Float:w}")
    node.dist = model.Property(f"{node} lies at {Float:dist}")
    model.auto_evaluate_rules = False
    model.con.flush_ddl()
    raw = model.con._con
    raw.execute(f"INSERT INTO node (id) SELECT range FROM range(1, {NODES + 1})")
    raw.executemany("INSERT INTO edge VALUES (?, ?, ?, ?)", edges)
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    model.auto_evaluate_rules = True
    model.flush_and_evaluate()
    model.auto_evaluate_rules = False
    return raw


def python_distances(raw) -> dict:
    """Dijkstra from node 1 over the edge table's rows (a NULL weight offers nothing)."""
    out: dict[int, list] = {}
    for src, dst, w in raw.execute("SELECT src_id, dst_id, w FROM edge").fetchall():
        if w is not None:
            out.setdefault(src, []).append((dst, w))
    best = {1: 0.0}
    queue = [(0.0, 1)]
    while queue:
        d, node = heapq.heappop(queue)
        if d > best[node]:
            continue
        for to, w in out.get(node, []):
            if d + w < best.get(to, math.inf):
                best[to] = d + w
                heapq.heappush(queue, (d + w, to))
    return best


def engine_distances(raw) -> dict:
    raw.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    return dict(raw.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall())


def kept_hits(raw) -> int:
    return json.loads(raw.execute("SELECT drev_cache_stats()").fetchall()[0][0])["graphs"]["hits"]


def read_from_kept_edges(raw, evaluate, want) -> bool:
    """Evaluates with no write until an evaluation reads its edges from the engine's kept
    copy (after edges found changed in a row, some evaluations read them plainly first),
    each answer checked against `want`; False when none does within 70."""
    for _ in range(70):
        before = kept_hits(raw)
        assert same(evaluate(), want)
        if kept_hits(raw) > before:
            return True
    return False


def same(got: dict, want: dict) -> bool:
    return got.keys() == want.keys() and all(abs(got[k] - want[k]) < 1e-9 for k in want)


def random_edges(rng: random.Random, count: int) -> list:
    return [
        (i, rng.randint(1, NODES), rng.randint(1, NODES), float(rng.randint(1, 9)))
        for i in range(1, count + 1)
    ]


def write_once(raw, rng: random.Random, kind: str, next_id: list) -> None:
    """One write of `kind` to the edge table (or none, for "none")."""
    ids = [i for (i,) in raw.execute("SELECT id FROM edge").fetchall()]
    pick = rng.choice(ids)
    a, b, w = rng.randint(1, NODES), rng.randint(1, NODES), float(rng.randint(1, 9))
    if kind == "insert":
        next_id[0] += 1
        raw.execute("INSERT INTO edge VALUES (?, ?, ?, ?)", [next_id[0], a, b, w])
    elif kind == "delete":
        raw.execute("DELETE FROM edge WHERE id = ?", [pick])
    elif kind == "move an end":
        raw.execute("UPDATE edge SET dst_id = ? WHERE id = ?", [b, pick])
    elif kind == "weight to NULL":
        raw.execute("UPDATE edge SET w = NULL WHERE id = ?", [pick])
    elif kind == "weight changed":
        raw.execute("UPDATE edge SET w = w + 0.5 WHERE id = ? AND w IS NOT NULL", [pick])
    elif kind == "another connection":
        other = raw.cursor()
        next_id[0] += 1
        other.execute("INSERT INTO edge VALUES (?, ?, ?, ?)", [next_id[0], a, b, w])
        other.close()
    elif kind == "rolled back":
        raw.execute("BEGIN")
        raw.execute("DELETE FROM edge WHERE id = ?", [pick])
        raw.execute("INSERT INTO edge VALUES (?, ?, ?, ?)", [next_id[0] + 1, a, b, 0.5])
        raw.execute("ROLLBACK")
    else:
        assert kind == "none"


KINDS = [
    "insert",
    "delete",
    "move an end",
    "weight to NULL",
    "weight changed",
    "another connection",
    "rolled back",
    "none",
]


@pytest.mark.parametrize("seed", [3, 17, 41])
def test_distances_after_every_kind_of_write_equal_a_python_fixpoint(model, seed):
    rng = random.Random(seed)
    edges = random_edges(rng, 60)
    raw = declare(model, edges)
    raw.execute("SET drev_datalog_evaluator = 'memory'")
    next_id = [len(edges)]
    assert same(engine_distances(raw), python_distances(raw)), f"seed {seed}: first evaluation"
    kinds = KINDS * 2
    rng.shuffle(kinds)
    for step, kind in enumerate(kinds):
        write_once(raw, rng, kind, next_id)
        # a fresh evaluation over the same edges as well as one after the write
        if step % 3 == 0:
            raw.execute("UPDATE node SET dist = NULL")
        got, want = engine_distances(raw), python_distances(raw)
        assert same(got, want), f"seed {seed}, step {step}, after {kind!r}: {got} != {want}"
    # unchanged edges are then read from the kept copy, with the same answers
    assert read_from_kept_edges(raw, lambda: engine_distances(raw), python_distances(raw))


def test_a_write_in_an_open_transaction_elsewhere_is_not_read(model):
    """The evaluation reads what is committed: another connection's uncommitted edge is
    neither read nor kept, and is read once committed."""
    raw = declare(model, [(1, 1, 2, 1.0), (2, 2, 3, 1.0)])
    assert engine_distances(raw) == {1: 0.0, 2: 1.0, 3: 2.0}
    other = raw.cursor()
    other.execute("BEGIN")
    other.execute("INSERT INTO edge VALUES (3, 1, 3, 0.5)")
    assert engine_distances(raw) == {1: 0.0, 2: 1.0, 3: 2.0}
    other.execute("COMMIT")
    assert engine_distances(raw) == {1: 0.0, 2: 1.0, 3: 0.5}
    other.close()


def test_without_room_for_kept_edges_every_evaluation_reads_them(model):
    """The caller's budget holds for the evaluation (it runs on the engine's own connection)."""
    raw = declare(model, [(1, 1, 2, 1.0), (2, 2, 3, 1.0)])
    raw.execute("SET drev_graph_cache_bytes = 0")
    try:
        raw.execute("UPDATE edge SET w = 3.0 WHERE id = 2")
        assert engine_distances(raw) == {1: 0.0, 2: 1.0, 3: 4.0}
        before = kept_hits(raw)
        raw.execute("UPDATE node SET dist = NULL")
        assert engine_distances(raw) == {1: 0.0, 2: 1.0, 3: 4.0}
        assert kept_hits(raw) == before
        stats = json.loads(raw.execute("SELECT drev_cache_stats()").fetchall()[0][0])["graphs"]
        assert stats["bytes"] == 0
    finally:
        raw.execute("RESET drev_graph_cache_bytes")


def test_a_write_back_refused_part_way_leaves_every_value_as_it_was(model):
    """The values and the track rows go in one transaction: a track row refused (here by a
    CHECK on a track table made by hand) takes the values' UPDATE back with it, and the
    refusal reaches the caller."""
    raw = declare(model, [(1, 1, 2, 1.0)])
    raw.execute("UPDATE edge SET w = 2.0 WHERE id = 1")  # first settled: node 2 at 1.0
    raw.execute("DROP TABLE __drev_derived__node__set_dist")
    raw.execute("CREATE TABLE __drev_derived__node__set_dist(id BIGINT CHECK (id <> 2))")
    raw.execute("INSERT INTO __drev_derived__node__set_dist VALUES (1)")
    raw.execute("UPDATE node SET dist = NULL WHERE id = 2")
    raw.execute("SET drev_datalog_evaluator = 'memory'")
    with pytest.raises(Exception, match="CHECK constraint"):
        raw.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    assert raw.execute("SELECT id, dist FROM node WHERE dist IS NOT NULL").fetchall() == [(1, 0.0)]
    # the connection is usable again: no transaction was left open
    raw.execute("DROP TABLE __drev_derived__node__set_dist")
    assert engine_distances(raw) == {1: 0.0, 2: 2.0}


def python_pair_distances(raw) -> dict:
    """Shortest distances over one edge or more between every two nodes, by Dijkstra from
    each source's out-edges."""
    out: dict[int, list] = {}
    for src, dst, w in raw.execute(
        "SELECT source_id, target_id, w FROM rel_node_edge_node"
    ).fetchall():
        out.setdefault(src, []).append((dst, w))
    answer = {}
    for source in out:
        best: dict[int, float] = {}
        queue = [(w, to) for to, w in out[source]]
        heapq.heapify(queue)
        while queue:
            d, node = heapq.heappop(queue)
            if node in best:
                continue
            best[node] = d
            for to, w in out.get(node, []):
                if to not in best:
                    heapq.heappush(queue, (d + w, to))
        answer.update({(source, t): d for t, d in best.items()})
    return answer


def test_pair_distances_after_every_kind_of_write_equal_a_python_fixpoint(model):
    """The fold of a relationship's value per pair keeps its edges (a relationship with a
    weight) the same way."""
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node} with {Float:w}")
    node.sp = model.Relationship(f"{node} reaches {node} at {Float:d}")
    model.auto_evaluate_rules = False
    model.con.flush_ddl()
    raw = model.con._con
    rng = random.Random(5)
    pairs = {(rng.randint(1, 12), rng.randint(1, 12)) for _ in range(30)}
    raw.execute("INSERT INTO node SELECT range FROM range(1, 13)")
    raw.executemany(
        "INSERT INTO rel_node_edge_node VALUES (?, ?, ?)",
        [(s, t, float(rng.randint(1, 9))) for s, t in sorted(pairs)],
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    w, d = Float.ref(), Float.ref()
    model.where(node.edge(a, b, w)).define(node.sp(a, b, w))
    model.where(node.sp(a, b, d), node.edge(b, c, w)).define(node.sp(a, c, agg.min(d + w)))
    model.auto_evaluate_rules = True
    model.flush_and_evaluate()
    raw.execute("SET drev_datalog_evaluator = 'memory'")
    edge = "rel_node_edge_node"
    writes = [
        f"INSERT INTO {edge} VALUES (3, 11, 0.5) ON CONFLICT DO NOTHING",
        f"DELETE FROM {edge} WHERE (source_id, target_id) IN (SELECT (source_id, target_id) FROM {edge} LIMIT 2)",
        f"UPDATE {edge} SET w = w + 2 WHERE source_id = (SELECT min(source_id) FROM {edge})",
        "another connection",
        "rolled back",
        None,
    ]
    for step, write in enumerate(writes):
        if write == "another connection":
            other = raw.cursor()
            other.execute(f"INSERT INTO {edge} VALUES (12, 1, 1.5) ON CONFLICT DO NOTHING")
            other.close()
        elif write == "rolled back":
            raw.execute("BEGIN")
            raw.execute(f"DELETE FROM {edge}")
            raw.execute("ROLLBACK")
        elif write:
            raw.execute(write)
        got = pair_distances(raw)
        assert same(got, python_pair_distances(raw)), f"step {step}, after {write!r}"
    assert read_from_kept_edges(raw, lambda: pair_distances(raw), python_pair_distances(raw))


def pair_distances(raw) -> dict:
    raw.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    rows = raw.execute("SELECT source_id, target_id, d FROM rel_node_sp_node").fetchall()
    return {(s, t): v for s, t, v in rows}
