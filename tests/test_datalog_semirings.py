"""Recursive properties folded by their semiring, each on a small graph with its answer
worked out by hand, and the data checks that keep a fixpoint monotone."""

from __future__ import annotations

import math
import random

import pytest
from weighted_graph import declare_weighted_graph

from korvo_duckdb.compiler.datalog_semiring import (
    BOOLEAN,
    COUNTING,
    FUZZY,
    IMPLICIT_SEMIRINGS,
    REAL,
    SPANNING,
    TROPICAL,
    VITERBI,
    Semiring,
    format_zero_value,
)
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.std.math import least
from korvo_duckdb.types import Float, Integer

# 1 -> 2 (w 0.5), 1 -> 3 (0.8), 2 -> 4 (0.5), 3 -> 4 (0.25), 4 -> 5 (1.0), 2 -> 3 (0.5)
EDGES = [
    (1, 1, 2, 0.5),
    (2, 1, 3, 0.8),
    (3, 2, 4, 0.5),
    (4, 3, 4, 0.25),
    (5, 4, 5, 1.0),
    (6, 2, 3, 0.5),
]


class WeightedGraph:
    def __init__(self, model, edges=EDGES) -> None:
        self.model = model
        N = self.Node = model.Concept("Node", identify_by={"id": Integer})
        E = self.Edge = model.Concept("Edge", identify_by={"id": Integer})
        E.src = model.Property(f"{E} starts at {N:src}")
        E.dst = model.Property(f"{E} ends at {N:dst}")
        E.w = model.Property(f"{E} weighs {Float:w}")
        N.val = model.Property(f"{N} holds {Float:val}")
        model.define(*(N.new(id=i) for i in range(1, 6)))
        model.define(
            *(E.new(id=i, src=N.lookup(id=s), dst=N.lookup(id=d), w=w) for i, s, d, w in edges)
        )

    def rules(self, start: float, fold, known_only: bool = False) -> None:
        N, E, model = self.Node, self.Edge, self.model
        a, b, e = N.ref(), N.ref(), E.ref()
        model.where(a.id == 1).define(a.val(start))
        known = (a.val,) if known_only else ()
        model.where(e.src == a, e.dst == b, *known).define(b.val(fold(a, e)))

    def values(self, around_settling: bool = False) -> dict:
        # around the model's connection, whose statements settle the rules first
        con = self.model.con._con if around_settling else self.model.con
        rows = con.execute("SELECT id, val FROM node ORDER BY id").fetchall()
        return {key: value for key, value in rows if value is not None}


CASES = [
    # shortest distance from 1: 4 by 2 (0.5 + 0.5), 3 by 2 (1.0 < 0.8? no: 0.8 direct)
    pytest.param(
        0.0,
        lambda a, e: agg.min(a.val + e.w),
        TROPICAL,
        {1: 0.0, 2: 0.5, 3: 0.8, 4: 1.0, 5: 2.0},
        id="tropical",
    ),
    # most probable path: 3 direct 0.8 beats 0.25; 4 by 2 (0.25) beats by 3 (0.2)
    pytest.param(
        1.0,
        lambda a, e: agg.max(a.val * e.w),
        VITERBI,
        {1: 1.0, 2: 0.5, 3: 0.8, 4: 0.25, 5: 0.25},
        id="viterbi",
    ),
    # sum over all paths of the weight products: 3 = 0.8 + 0.5*0.5; 4 = 0.5*0.5 + 1.05*0.25
    pytest.param(
        1.0,
        lambda a, e: agg.sum(a.val * e.w),
        REAL,
        {1: 1.0, 2: 0.5, 3: 1.05, 4: 0.5125, 5: 0.5125},
        id="real",
    ),
    # sums of (value + weight) over the in-edges, a DAG so it settles:
    # 3 = (0 + 0.8) + (0.5 + 0.5); 4 = (0.5 + 0.5) + (1.8 + 0.25); 5 = 3.05 + 1.0
    pytest.param(
        0.0,
        lambda a, e: agg.sum(a.val + e.w),
        COUNTING,
        {1: 0.0, 2: 0.5, 3: 1.8, 4: 3.05, 5: 4.05},
        id="counting",
    ),
]


@pytest.mark.parametrize(("start", "fold", "semiring", "expected"), CASES)
def test_each_semiring_folds_a_recursive_property(model, start, fold, semiring, expected):
    graph = WeightedGraph(model)
    graph.rules(start, fold)
    got = graph.values()
    assert graph.Node.properties["val"].semiring is semiring  # inferred from the fold
    assert got.keys() == expected.keys()
    assert all(math.isclose(got[k], expected[k]) for k in expected), got


@pytest.mark.parametrize("semiring", [SPANNING, FUZZY], ids=["spanning", "fuzzy"])
def test_bottleneck_semirings_chosen_by_the_user(model, semiring):
    graph = WeightedGraph(model)
    graph.Node.val.semiring = semiring  # reaches the property itself
    # widest path: the best of the paths' narrowest edges. least() skips a missing
    # value, so the rule reads only nodes whose width is known.
    graph.rules(1.0, lambda a, e: agg.max(least(a.val, e.w)), known_only=True)
    assert graph.values() == {1: 1.0, 2: 0.5, 3: 0.8, 4: 0.5, 5: 0.5}


def test_values_shrink_back_after_an_edge_is_deleted(model):
    graph = WeightedGraph(model)
    graph.rules(0.0, lambda a, e: agg.min(a.val + e.w))
    assert graph.values()[4] == 1.0
    model.con.execute("DELETE FROM edge WHERE id = 3")
    assert graph.values() == {1: 0.0, 2: 0.5, 3: 0.8, 4: 1.05, 5: 2.05}


SHORTEST_FROM_1 = """
    WITH RECURSIVE d(node, dist) USING KEY (node) AS (
        SELECT 1, 0.0::DOUBLE
        UNION
        SELECT e.dst_id, min(d.dist + e.w) FROM d JOIN edge e ON e.src_id = d.node
        LEFT JOIN recurring.d AS old ON old.node = e.dst_id
        GROUP BY e.dst_id HAVING min(d.dist + e.w) < coalesce(min(old.dist), 'infinity'::DOUBLE)
    ) SELECT node, dist FROM d ORDER BY node
"""


def test_shortest_distances_after_edges_come_and_go_match_a_recursive_query(model):
    # Weights on a coarse grid, so that equal distances meet often, over a graph
    # read in two statements at once (its edges apart from the values and the
    # track table); after edges come and go, the second evaluation starts from
    # what the first tracked and must give what a fresh query gives.
    nodes = 40
    rng = random.Random(5)
    edges = [
        (rng.randint(1, nodes), rng.randint(1, nodes), 0.25 * rng.randint(1, 6)) for _ in range(110)
    ]
    N, E = declare_weighted_graph(model, nodes, edges)
    N.val = model.Property(f"{N} holds {Float:val}")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.val(0.0))
    model.where(e.src == a, e.dst == b).define(b.val(agg.min(a.val + e.w)))

    def values() -> dict:
        return dict(model.con.execute("SELECT id, val FROM node WHERE val IS NOT NULL").fetchall())

    def expected() -> dict:
        return dict(model.con.execute(SHORTEST_FROM_1).fetchall())

    assert values() == expected() and len(expected()) > 20
    model.con.execute("DELETE FROM edge WHERE id % 4 = 0")
    model.con.execute("INSERT INTO edge VALUES (200, 1, 30, 0.25), (201, 30, 17, 0.25)")
    assert values() == expected()


@pytest.mark.parametrize(
    ("first", "then"),
    [("memory", "sql"), ("sql", "memory"), ("memory", "memory"), ("sql", "sql")],
)
def test_values_no_longer_derived_go_back_to_what_they_held(model, first, then):
    # Node 5's 10.0 is stored by hand and node 4 held nothing; once no path
    # reaches them, 5 gets its 10.0 back and 4 nothing, whichever road wrote
    # the values and whichever takes them away.
    graph = WeightedGraph(model)
    model.con.execute("UPDATE node SET val = 10.0 WHERE id = 5")
    model.con.execute(f"SET drev_datalog_evaluator = '{first}'")
    graph.rules(0.0, lambda a, e: agg.min(a.val + e.w))
    assert graph.values() == {1: 0.0, 2: 0.5, 3: 0.8, 4: 1.0, 5: 2.0}
    model.con.execute(f"SET drev_datalog_evaluator = '{then}'")
    model.con.execute("DELETE FROM edge WHERE id IN (3, 4)")
    assert graph.values() == {1: 0.0, 2: 0.5, 3: 0.8, 5: 10.0}


@pytest.mark.parametrize(
    ("weight", "fold", "message"),
    [
        (
            -2.5,
            lambda a, e: agg.min(a.val + e.w),
            r"Monotonicity violation: Tropical semiring requires non-negative weights \(to guarantee "
            r"adding an edge never decreases path cost\). Found negative value -2.5 in 'edge.w'.",
        ),
        (
            1.5,
            lambda a, e: agg.max(a.val * e.w),
            r"Monotonicity violation: Viterbi semiring requires values in range \[0, 1\]. "
            r"Found values \[0.25, 1.5\] in 'edge.w'.",
        ),
    ],
    ids=["tropical-negative", "viterbi-above-one"],
)
def test_a_non_monotone_rule_is_refused_before_evaluation(model, weight, fold, message):
    graph = WeightedGraph(model, [*EDGES[:-1], (6, 2, 3, weight)])
    graph.rules(1.0, fold)
    with pytest.raises(ValueError, match=message):
        model.flush_and_evaluate()
    # Nothing past the seed was derived from the refused data, and plain SQL raises the refusal.
    assert model.datalog_dirty is True and set(graph.values(around_settling=True)) <= {1}
    with pytest.raises(ValueError, match=message):
        graph.values()


def test_conflicting_folds_of_one_recursive_property_are_refused(model):
    graph = WeightedGraph(model)
    N, E = graph.Node, graph.Edge
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(e.src == a, e.dst == b).define(b.val(agg.min(a.val + e.w)))
    model.where(e.src == a, e.dst == b).define(b.val(agg.max(a.val * e.w)))
    with pytest.raises(ValueError, match="Multiple conflicting aggregate/propagation operations"):
        model.flush_and_evaluate()


def test_semiring_algebra_and_inference_table():
    assert [
        (s.get_sql_add(), s.get_sql_mult(), s.get_sql_order(), s.get_sql_zero())
        for s in (BOOLEAN, TROPICAL, SPANNING, FUZZY)
    ] == [
        ("({a} OR {b})", "({a} AND {b})", "({a} <= {b})", "FALSE"),
        ("LEAST({a}, {b})", "({a} + {b})", "({a} <= {b})", "'Infinity'::DOUBLE"),
        ("GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "'-Infinity'::DOUBLE"),
        ("GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "0.0"),
    ]
    assert [s.get_convergence_epsilon() for s in (COUNTING, REAL, VITERBI)] == [1e-06, 1e-06, 0.0]
    assert [s.is_convergent() for s in (COUNTING, BOOLEAN)] == [False, True]
    own = Semiring("tropical", "max", "least", 0, 1)
    assert own == TROPICAL and hash(own) == hash(TROPICAL) and own != "tropical"
    assert (
        own.get_sql_add(),
        own.get_sql_mult(),
        Semiring("x", "AVG", "*", 0, 1).get_sql_add(),
    ) == ("GREATEST({a}, {b})", "({a} least {b})", "AVG({a}, {b})")
    assert repr(TROPICAL) == "Semiring('tropical', ⊕=MIN, ⊗=+)"
    assert IMPLICIT_SEMIRINGS[("SUM", "+")] is COUNTING and IMPLICIT_SEMIRINGS[("SUM", "*")] is REAL
    assert [format_zero_value(v) for v in (math.inf, -math.inf, True, 0.0, 1e-06, 7)] == [
        "'Infinity'::DOUBLE",
        "'-Infinity'::DOUBLE",
        "TRUE",
        "0.0",
        "1e-06",
        "7",
    ]


def test_the_table_behind_each_kind_of_member(model):
    """Where a rule's property or relationship keeps its values: a bridge's own
    table, or the declaring concept's (a key column has no table of its own)."""
    from korvo_duckdb.compiler.datalog_helpers import get_dest_table

    node = model.Concept("Node")
    edge = model.Concept("Edge")
    edge.source_id = model.Property(f"{edge} starts at {node:source_id}")
    edge.w = model.Property(f"{edge} weighs {Float:w}")
    node.link = model.Relationship(f"{node} links {node}")
    assert get_dest_table(model, edge.properties["source_id"]) == edge.table_name
    assert get_dest_table(model, edge.properties["w"]) == edge.table_name
    link = node.properties["link"]
    assert get_dest_table(model, link) == link.mapped_to.table_name
