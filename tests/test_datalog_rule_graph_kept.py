"""The rules' dependency graph (components, recursion, folds) is kept between settles while
the rule list stands, and made again as soon as a rule is added or taken away: a rule
added after a settle is stratified with the others, and the answers after each change are
those of hand-written SQL over the same rows."""

from __future__ import annotations

import pytest

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

# a DAG: 1 -> 2 (0.5), 1 -> 3 (0.8), 2 -> 3 (0.5), 2 -> 4 (0.5), 3 -> 4 (0.25), 4 -> 5 (1.0)
EDGES = [
    (1, 1, 2, 0.5),
    (2, 1, 3, 0.8),
    (3, 2, 3, 0.5),
    (4, 2, 4, 0.5),
    (5, 3, 4, 0.25),
    (6, 4, 5, 1.0),
]

SHORTEST_SQL = """
    WITH RECURSIVE d(id, v) AS (
        SELECT 1, 0.0::DOUBLE
        UNION ALL SELECT e.dst_id, d.v + e.w FROM d JOIN edge e ON e.src_id = d.id
    ) SELECT id, min(v) FROM d GROUP BY id ORDER BY id"""


@pytest.fixture
def graph(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    E = model.Concept("Edge", identify_by={"id": Integer})
    E.src = model.Property(f"{E} starts at {N:src}")
    E.dst = model.Property(f"{E} ends at {N:dst}")
    E.w = model.Property(f"{E} weighs {Float:w}")
    N.val = model.Property(f"{N} holds {Float:val}")
    model.define(*(N.new(id=i) for i in range(1, 7)))
    model.define(
        *(E.new(id=i, src=N.lookup(id=s), dst=N.lookup(id=d), w=w) for i, s, d, w in EDGES)
    )
    a = N.ref()
    model.where(a.id == 1).define(a.val(0.0))
    model.flush_and_evaluate()  # the graph of the seed rule alone is kept
    return model, N, E


def _answers(model) -> tuple[list, list]:
    raw = model.con._con
    got = raw.execute("SELECT id, val FROM node WHERE val IS NOT NULL ORDER BY id").fetchall()
    return got, raw.execute(SHORTEST_SQL).fetchall()


def test_rules_added_and_taken_away_after_a_settle_make_the_graph_again(graph):
    model, N, E = graph
    a, b, e = N.ref(), N.ref(), E.ref()
    # the seed's property becomes recursive: it must get its fold's semiring
    model.where(e.src == a, e.dst == b).define(b.val(agg.min(a.val + e.w)))
    model.flush_and_evaluate()
    got, expected = _answers(model)
    assert got == expected == [(1, 0.0), (2, 0.5), (3, 0.8), (4, 1.0), (5, 2.0)]

    # a second fold of the same property conflicts with the first: refused and taken away
    model.where(e.src == a, e.dst == b).define(b.val(agg.max(a.val * e.w)))
    with pytest.raises(ValueError, match="Multiple conflicting aggregate/propagation"):
        model.flush_and_evaluate()
    assert len(model.datalog_rules) == 2

    # the rules left settle a new edge (5 -> 6) as hand-written SQL does
    model.define(E.new(id=7, src=N.lookup(id=5), dst=N.lookup(id=6), w=0.5))
    model.flush_and_evaluate()
    got, expected = _answers(model)
    assert got == expected and got[-1] == (6, 2.5)
