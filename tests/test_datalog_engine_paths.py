"""Shortest distances between every two nodes: a relationship carrying a value, folded per pair
by a tropical rule. Both of the engine's roads ("memory" refuses any rule it does not take, so
these tests prove it runs) answer as hand-worked values and a hand-written recursive CTE do."""

from __future__ import annotations

import pytest

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

DATALOG_EVALUATORS = ["memory", "sql"]

EDGES = [(1, 2, 1.0), (2, 3, 2.0), (1, 3, 5.0), (3, 1, 1.0), (3, 4, 1.5), (5, 5, 0.5)]
# by hand: 1 -> 3 goes by 2 (3.0, not 5.0); the cycle 1 -> 2 -> 3 -> 1 is 4.0
DISTANCES = [
    (1, 1, 4.0), (1, 2, 1.0), (1, 3, 3.0), (1, 4, 4.5),
    (2, 1, 3.0), (2, 2, 4.0), (2, 3, 2.0), (2, 4, 3.5),
    (3, 1, 1.0), (3, 2, 2.0), (3, 3, 4.0), (3, 4, 1.5),
    (5, 5, 0.5),
]  # fmt: skip
# the best walk of at most 5 edges per pair: no shortest walk here is longer
WALKS_CTE = """
    WITH RECURSIVE p(s, t, d, hops) AS (
        SELECT source_id, target_id, w, 1 FROM rel_node_edge_node
        UNION ALL
        SELECT p.s, e.target_id, p.d + e.w, p.hops + 1
        FROM p JOIN rel_node_edge_node e ON e.source_id = p.t WHERE p.hops < 5
    ) SELECT s, t, min(d) FROM p GROUP BY s, t ORDER BY ALL
"""


def rows(model, sql: str) -> list:
    return [tuple(r) for r in model.con.execute(sql).fetchall()]


def distances(model) -> list:
    return rows(model, "SELECT source_id, target_id, d FROM rel_node_sp_node ORDER BY ALL")


def declare_graph(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N} with {Float:w}")
    N.sp = model.Relationship(f"{N} reaches {N} at {Float:d}")
    return N


def define_shortest_distances(model, N, extends: str) -> None:
    """sp: the shortest distance of every pair, a path extended at its end or at its start."""
    a, b, c = N.ref(), N.ref(), N.ref()
    w, d = Float.ref(), Float.ref()
    model.where(N.edge(a, b, w)).define(N.sp(a, b, w))
    if extends == "at the end":
        model.where(N.sp(a, b, d), N.edge(b, c, w)).define(N.sp(a, c, agg.min(d + w)))
    else:
        model.where(N.edge(a, b, w), N.sp(b, c, d)).define(N.sp(a, c, agg.min(w + d)))


def graph(model):
    N = declare_graph(model)
    model.define(*(N.new(id=i) for i in range(1, 6)))
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?, ?)", EDGES)
    return N


# The recursion may extend a path at its end (keeping its start) or at its start (keeping its end);
# the pairs may go in through the table's key or by building the table again in bulk.
@pytest.mark.parametrize(
    ("extends", "write"),
    [("at the end", "insert"), ("at the start", "insert"), ("at the end", "rebuild")],
)
def test_shortest_distances_between_every_two_nodes(model, extends, write):
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    N = graph(model)
    define_shortest_distances(model, N, extends)
    assert distances(model) == DISTANCES
    assert distances(model) == rows(model, WALKS_CTE)
    # a shorter edge lowers every distance through it; deleting it restores them
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 4, 0.5)")
    lowered = dict(((s, t), v) for s, t, v in distances(model))
    assert (lowered[(1, 4)], lowered[(2, 4)], lowered[(3, 4)]) == (1.5, 0.5, 1.5)
    assert distances(model) == rows(model, WALKS_CTE)
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 2 AND target_id = 4")
    assert distances(model) == DISTANCES
    # cutting 3 -> 1 leaves no way back to 1 or 2 from 3: those pairs go
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 3 AND target_id = 1")
    assert distances(model) == rows(model, WALKS_CTE)
    assert (3, 1) not in {(s, t) for s, t, _ in distances(model)}
    assert len(distances(model)) == 7  # 1 and 2 still reach 2, 3, 4; 3 reaches 4; 5 itself


def test_hand_stored_distances_are_facts_the_fold_starts_from(model):
    N = graph(model)
    # stored by hand: 4 reaches 1 at 0.25, and 5 reaches 1 at 9.0 (no edge leaves 1 for 5)
    model.con.execute("INSERT INTO rel_node_sp_node VALUES (4, 1, 0.25), (5, 1, 9.0)")
    a, b, c = N.ref(), N.ref(), N.ref()
    w, d = Float.ref(), Float.ref()
    model.where(N.edge(a, b, w)).define(N.sp(a, b, w))
    model.where(N.sp(a, b, d), N.edge(b, c, w)).define(N.sp(a, c, agg.min(d + w)))
    got = dict(((s, t), v) for s, t, v in distances(model))
    # from 4, everything goes through the stored 0.25 to 1
    assert (got[(4, 1)], got[(4, 2)], got[(4, 3)], got[(4, 4)]) == (0.25, 1.25, 3.25, 4.75)
    assert (got[(5, 1)], got[(5, 4)]) == (9.0, 13.5)
    # deleting an edge takes the derived pairs with it, never the stored ones
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 1")
    got = dict(((s, t), v) for s, t, v in distances(model))
    assert got[(4, 1)] == 0.25 and got[(5, 1)] == 9.0
    assert (4, 2) not in got and (5, 4) not in got


def test_a_pair_shape_the_memory_road_does_not_take_is_named_or_evaluated_by_sql(
    model, datalog_evaluator
):
    N = graph(model)
    a, b, c = N.ref(), N.ref(), N.ref()
    w, d = Float.ref(), Float.ref()
    model.where(N.edge(a, b, w)).define(N.sp(a, b, w))
    # the kept start is also tested in the body: its rows differ per start node
    model.where(N.sp(a, b, d), N.edge(b, c, w), a.id < 3).define(N.sp(a, c, agg.min(d + w)))
    if datalog_evaluator == "memory":
        with pytest.raises(
            ValueError, match=r"does not take rule writing [\w.]+: the end of the pair"
        ):
            model.flush_and_evaluate()
        model.con.execute("SET drev_datalog_evaluator = 'auto'")
    expected = [r for r in DISTANCES if r[0] < 3] + [(3, 1, 1.0), (3, 4, 1.5), (5, 5, 0.5)]
    assert distances(model) == sorted(expected)


def test_an_aggregate_of_values_bound_by_relationship_calls(model):
    # min(d + w) reads the values two calls bind: their rows are the aggregate's rows
    N = graph(model)
    model.con.execute("INSERT INTO rel_node_sp_node VALUES (1, 2, 1.0), (1, 3, 0.5), (4, 3, 2.0)")
    a, b, c = N.ref(), N.ref(), N.ref()
    w, d = Float.ref(), Float.ref()
    frame = (
        model.where(N.sp(a, b, d), N.edge(b, c, w))
        .select(a.id.alias("s"), c.id.alias("t"), agg.min(d + w).alias("v"))
        .to_df()
    )
    got = sorted(map(tuple, frame[["s", "t", "v"]].itertuples(index=False)))
    assert got == rows(
        model,
        "SELECT p.source_id, e.target_id, min(p.d + e.w) FROM rel_node_sp_node p "
        "JOIN rel_node_edge_node e ON e.source_id = p.target_id GROUP BY ALL ORDER BY ALL",
    )
    assert got == [(1, 1, 1.5), (1, 3, 3.0), (1, 4, 2.0), (4, 1, 3.0), (4, 4, 3.5)]


# The best distance per pair, each pair improved until none moves (weights are positive).
DISTANCES_CTE = """
    WITH RECURSIVE d(s, t, dist) USING KEY (s, t) AS (
        SELECT source_id, target_id, min(w) FROM rel_node_edge_node GROUP BY ALL
        UNION
        SELECT d.s, e.target_id, min(d.dist + e.w) FROM d
        JOIN rel_node_edge_node e ON e.source_id = d.t
        LEFT JOIN recurring.d AS old ON old.s = d.s AND old.t = e.target_id
        GROUP BY d.s, e.target_id
        HAVING min(d.dist + e.w) < coalesce(min(old.dist), 'infinity'::DOUBLE)
    ) SELECT s, t, dist FROM d ORDER BY ALL
"""


@pytest.mark.parametrize("extends", ["at the end", "at the start"])
def test_a_graph_large_enough_to_fold_on_threads(model, datalog_evaluator, extends):
    if datalog_evaluator == "sql":
        pytest.skip("threads fold on the memory road only")
    # 400 nodes of 1,200 edges: the kept keys fold on several threads, each pair
    # written by the thread that folded its key; a change then takes pairs away
    N = declare_graph(model)
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 401)")
    model.con.execute(
        "INSERT INTO rel_node_edge_node SELECT DISTINCT ON (s, t) s, t, w FROM ("
        "SELECT 1 + (i * 7919) % 400 AS s, 1 + (i * 104729 + i // 3) % 400 AS t, "
        "1 + (i * 31) % 97 / 10.0 AS w FROM range(1200) r(i))"
    )
    define_shortest_distances(model, N, extends)
    got = distances(model)
    assert len(got) > 10_000
    assert_same_distances(got, rows(model, DISTANCES_CTE))
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id % 5 = 0")
    got = distances(model)
    assert_same_distances(got, rows(model, DISTANCES_CTE))
    assert not any(s % 5 == 0 for s, _, _ in got)


def assert_same_distances(got: list, expected: list) -> None:
    # sums of the same weights in another order: equal to 1e-9
    assert [(s, t) for s, t, _ in got] == [(s, t) for s, t, _ in expected]
    assert max(abs(x[2] - y[2]) for x, y in zip(got, expected, strict=True)) < 1e-9
