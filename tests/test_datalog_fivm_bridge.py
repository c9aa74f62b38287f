"""Recursive relations kept by the engine's incremental views instead of being
evaluated again: which relations qualify, and the answers after users' writes
through the model's connection, checked against recursive CTEs over the same rows."""

from __future__ import annotations

import math
import random

import pytest

from korvo_duckdb.compiler import datalog_fivm_bridge as bridge
from korvo_duckdb.compiler.datalog_fivm_eligibility import (
    _weighted_eligibility_info,
    get_fivm_eligible_relations,
)
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.compiler.datalog_semiring import (
    COUNTING,
    REAL,
    TROPICAL,
    VITERBI,
    Semiring,
)
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

# The bridged rules never reach the engine's evaluator, so one road is enough.
DATALOG_EVALUATORS = ["auto"]

EDGE = "rel_node_edge_node"
LINK = "rel_node_link_node"
REACH = "rel_node_reach_node"
REACH_VIEW = "__fivm__" + REACH

CLOSURE_SQL = f"""
WITH RECURSIVE base(s, t) AS (SELECT source_id, target_id FROM {EDGE} {{extra}}),
r(s, t) AS (
    SELECT s, t FROM base
    UNION
    SELECT r.s, e.target_id FROM r JOIN {EDGE} e ON e.source_id = r.t
) SELECT s, t FROM r ORDER BY ALL
"""

# Least path cost from node 1 (non-negative weights: simple paths suffice).
SHORTEST_SQL = f"""
WITH RECURSIVE d(node, cost, hops) AS (
    SELECT 1, 0.0::DOUBLE, 0
    UNION ALL
    SELECT e.target_id, d.cost + e.w, d.hops + 1
    FROM d JOIN {EDGE} e ON e.source_id = d.node WHERE d.hops < {{nodes}}
) SELECT node, MIN(cost) FROM d GROUP BY node ORDER BY node
"""

# Sum over the paths from `start` of the products of their weights (a DAG).
PATH_SUM_SQL = f"""
WITH RECURSIVE d(node, value) AS (
    SELECT {{start}}, {{seed}}::DOUBLE
    UNION ALL
    SELECT e.target_id, d.value * e.w FROM d JOIN {EDGE} e ON e.source_id = d.node
) SELECT node, SUM(value) FROM d GROUP BY node ORDER BY node
"""


def _rows(model, sql: str) -> list:
    """Rows read past the proxy, so no rule evaluation runs first."""
    return [tuple(row) for row in model.con._con.execute(sql).fetchall()]


class Graph:
    """Nodes with `edge`, `link` and `reach` relationships; reach bridged when asked."""

    def __init__(self, model, nodes: int = 6, bridge_on: bool = True) -> None:
        self.model = model
        if bridge_on:
            model.enable_fivm_bridge = True
        N = self.Node = model.Concept("Node", identify_by={"id": Integer})
        N.edge = model.Relationship(f"{N} links to {N:dst}")
        N.link = model.Relationship(f"{N} joins {N:dst}")
        N.reach = model.Relationship(f"{N} reaches {N:dst}")
        model.define(*(N.new(id=i) for i in range(1, nodes + 1)))

    def closure_rules(self) -> None:
        N, model = self.Node, self.model
        a, b, c = N.ref(), N.ref(), N.ref()
        model.where(N.edge(a, b)).define(N.reach(a, b))
        model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))

    def reach(self) -> list:
        N = self.Node
        x, y = N.ref(), N.ref()
        frame = self.model.where(N.reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
        return sorted(map(tuple, frame[["s", "t"]].itertuples(index=False)))

    def closure(self, with_links: bool = False) -> list:
        extra = f"UNION SELECT source_id, target_id FROM {LINK}" if with_links else ""
        return _rows(self.model, CLOSURE_SQL.format(extra=extra))


class WeightedGraph:
    """Nodes and edges whose rows live in the edge relationship's own table, with a
    weight `w`: a numeric property `dist` walks the edges from node 1."""

    def __init__(self, model, edges, nodes: int = 6) -> None:
        self.model, self.nodes = model, nodes
        model.enable_fivm_bridge = True
        model.con.execute(
            f"CREATE TABLE {EDGE} (id BIGINT PRIMARY KEY, source_id BIGINT, target_id BIGINT, "
            "w DOUBLE)"
        )
        N = self.Node = model.Concept("Node", identify_by={"id": Integer})
        E = self.Edge = model.Concept("Edge", table_name=EDGE, identify_by={"id": Integer})
        N.edge = model.Relationship(f"{N} links to {N:dst}")
        E.w = model.Property(f"{E} weighs {Float:w}")
        E.source_id = model.Property(f"{E} starts at {N:source_id}")
        E.target_id = model.Property(f"{E} ends at {N:target_id}")
        model.define(*(N.new(id=i) for i in range(1, nodes + 1)))
        self.next_id = 1
        for s, t, w in edges:
            self.insert(s, t, w)

    def insert(self, s: int, t: int, w: float) -> int:
        key, self.next_id = self.next_id, self.next_id + 1
        self.model.con.execute(
            f"INSERT INTO {EDGE} (id, source_id, target_id, w) VALUES (?, ?, ?, ?)", [key, s, t, w]
        )
        return key

    def delete(self, key: int) -> None:
        row = _rows(self.model, f"SELECT id, source_id, target_id, w FROM {EDGE} WHERE id = {key}")
        self.model.con.execute(
            f"DELETE FROM {EDGE} WHERE id = ? AND source_id = ? AND target_id = ? AND w = ?",
            list(row[0]),
        )

    def walk(self, name: str, semiring, start: int = 1, seed: float = 0.0) -> None:
        """`name` of node `start` is `seed`; along each edge, the value grows by its weight."""
        N, E, model = self.Node, self.Edge, self.model
        prop = model.Property(f"{N} scores {Float:{name}}")
        setattr(N, name, prop)
        a, b, e = N.ref(), N.ref(), E.ref()
        getattr(a, name).semiring = semiring
        model.where(a.id == start).define(getattr(a, name)(seed))
        step = getattr(a, name) + e.w if semiring is TROPICAL else getattr(a, name) * e.w
        model.where(N.edge(a, b), e.source_id == a, e.target_id == b).define(getattr(b, name)(step))

    def values(self, name: str = "dist") -> list:
        self.model.flush_and_evaluate()
        return _rows(
            self.model, f"SELECT id, {name} FROM node WHERE {name} IS NOT NULL ORDER BY id"
        )


def _close(got: list, expected: list) -> bool:
    return [k for k, _ in got] == [k for k, _ in expected] and all(
        math.isclose(a, b, abs_tol=1e-9) for (_, a), (_, b) in zip(got, expected, strict=True)
    )


def _engine_views(model, table: str) -> list:
    return sorted(
        model.con._con.execute("SELECT drev_fivm_views_for_table(?)", [table]).fetchone()[0]
    )


# --- Which relations qualify ------------------------------------------------------


def _names(relations) -> set:
    return {r.name for r in relations}


@pytest.mark.parametrize(
    ("extra_rule", "expected"),
    [
        pytest.param(None, {"reach"}, id="linear-closure"),
        pytest.param(
            lambda N, a, b, c: ((N.reach(a, b), N.reach(b, c)), N.reach(a, c)),
            set(),
            id="second-self-read",
        ),
        pytest.param(
            lambda N, a, b, c: ((N.edge(a, b), ~N.reach(a, b)), N.link(a, b)),
            set(),
            id="read-under-negation",
        ),
        pytest.param(
            lambda N, a, b, c: ((N.link(a, b),), N.reach(a, b)), {"reach"}, id="two-base-rules"
        ),
    ],
)
def test_boolean_relationships_that_qualify(model, extra_rule, expected):
    graph = Graph(model)
    graph.closure_rules()
    if extra_rule is not None:
        N = graph.Node
        body, head = extra_rule(N, N.ref(), N.ref(), N.ref())
        model.where(*body).define(head)
    assert _names(get_fivm_eligible_relations(model)) == expected
    model.enable_fivm_bridge = False
    assert get_fivm_eligible_relations(model) == set()


def test_mutual_recursion_does_not_qualify(model):
    graph = Graph(model)
    N, a, b = graph.Node, graph.Node.ref(), graph.Node.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.reach(a, b)).define(N.link(b, a))
    model.where(N.link(a, b)).define(N.reach(b, a))
    assert get_fivm_eligible_relations(model) == set()


@pytest.mark.parametrize(
    ("semiring", "name"),
    [
        (TROPICAL, "tropical"),
        (REAL, "real"),
        (VITERBI, None),
        (COUNTING, None),
        (Semiring("tropical", "MIN", "+", math.inf, 0), None),
    ],
    ids=["tropical", "real", "viterbi", "counting", "look-alike"],
)
def test_weighted_properties_that_qualify_and_their_metadata(model, semiring, name):
    graph = WeightedGraph(model, [(1, 2, 0.5)])
    graph.walk("dist", semiring, seed=1.0)
    prop = graph.Node.properties["dist"]
    prop.semiring = semiring
    rules = compute_sccs(model.datalog_rules)[1][prop]
    info = _weighted_eligibility_info(model, prop, rules)
    if name is None:
        assert info is None and prop not in get_fivm_eligible_relations(model)
        return
    assert get_fivm_eligible_relations(model) == {prop}
    assert info["semiring_name"] == name
    assert (info["weight_table"], info["weight_col"]) == (EDGE, "w")
    assert info["structural_relation"].name == "edge"
    assert info["concept"] is graph.Node
    assert (info["pk_name"], info["pk_sql_type"]) == ("id", "BIGINT")
    assert info["base_rules"] == [rules[0]] and info["recursive_rule"] is rules[1]


def test_a_folded_aggregate_or_a_base_rule_without_one_key_does_not_qualify(model):
    graph = WeightedGraph(model, [(1, 2, 0.5)])
    N, E = graph.Node, graph.Edge
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    a, b, e = N.ref(), N.ref(), E.ref()
    a.dist.semiring = TROPICAL
    model.where(a.id >= 1).define(a.dist(0.0))  # binds no single key
    model.where(N.edge(a, b), e.source_id == a, e.target_id == b).define(b.dist(a.dist + e.w))
    assert get_fivm_eligible_relations(model) == set()
    N.cost = model.Property(f"{N} costs {Float:cost}")
    model.where(a.id == 1).define(a.cost(0.0))
    model.where(N.edge(a, b), e.source_id == a, e.target_id == b).define(
        b.cost(agg.min(a.cost + e.w))  # read inside the aggregate
    )
    assert get_fivm_eligible_relations(model) == set()


# --- Views kept current by users' writes ---------------------------------------------


def test_random_writes_keep_the_closure_equal_to_a_fresh_fixpoint(model):
    graph = Graph(model, nodes=7)
    rng = random.Random(34)
    edges = {(rng.randint(1, 7), rng.randint(1, 7)) for _ in range(8)}
    model.con.execute(f"INSERT INTO {EDGE} VALUES " + ", ".join(f"({a}, {b})" for a, b in edges))
    graph.closure_rules()
    assert graph.reach() == graph.closure()
    assert model._fivm_bridge_registered == {REACH_VIEW}
    for step in range(40):
        if edges and rng.random() < 0.45:
            pair = rng.choice(sorted(edges))
            edges.discard(pair)
            model.con.execute(
                f"DELETE FROM {EDGE} WHERE source_id = ? AND target_id = ?", list(pair)
            )
        else:
            pair = (rng.randint(1, 7), rng.randint(1, 7))  # self-loops and cycles included
            if pair in edges:
                continue
            edges.add(pair)
            model.con.execute(f"INSERT INTO {EDGE} VALUES (?, ?)", list(pair))
        if step % 3 == 0:
            assert graph.reach() == graph.closure(), step
    assert graph.reach() == graph.closure()
    assert _engine_views(model, EDGE) == [REACH_VIEW]
    assert not getattr(model, "fivm_propagation_failures", None)


def test_random_writes_keep_the_shortest_distance_equal_to_a_fresh_fixpoint(model):
    rng = random.Random(17)
    graph = WeightedGraph(
        model,
        [(rng.randint(1, 6), rng.randint(1, 6), rng.choice([0.5, 1.0, 2.0])) for _ in range(7)],
    )
    graph.walk("dist", TROPICAL)
    expected = SHORTEST_SQL.format(nodes=graph.nodes)
    assert _close(graph.values(), _rows(model, expected))
    assert model._fivm_weighted_bridge_meta == {
        EDGE: [{"fivm_name": "__fivm__node__dist", "weight_col": "w"}]
    }
    for step in range(30):
        keys = [k for (k,) in _rows(model, f"SELECT id FROM {EDGE}")]
        if keys and rng.random() < 0.4:
            graph.delete(rng.choice(keys))
        else:
            graph.insert(rng.randint(1, 6), rng.randint(1, 6), rng.choice([0.25, 1.0, 3.0]))
        if step % 3 == 0:
            assert _close(graph.values(), _rows(model, expected)), step
    assert _close(graph.values(), _rows(model, expected))
    assert not getattr(model, "fivm_propagation_failures", None)


def test_a_node_inserted_later_with_the_seeded_key_is_seeded(model):
    graph = WeightedGraph(model, [(1, 2, 0.5), (2, 3, 1.0)], nodes=0)
    graph.walk("dist", TROPICAL)
    assert graph.values() == []  # the seeded node does not exist yet
    N = graph.Node
    model.define(*(N.new(id=i) for i in (2, 3)))
    model.con.execute("INSERT INTO node (id, dist) VALUES (1, NULL)")
    assert graph.values() == [(1, 0.0), (2, 0.5), (3, 1.5)]


# --- Failures and changes ------------------------------------------------------------


def test_registration_leaves_the_base_table_and_every_column_as_it_was(model):
    graph = WeightedGraph(model, [(1, 2, 0.5), (2, 3, 1.5), (3, 1, 2.5)])
    before = _rows(model, f"SELECT * FROM {EDGE} ORDER BY id")
    N, a, b, c = graph.Node, graph.Node.ref(), graph.Node.ref(), graph.Node.ref()
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    graph.walk("dist", TROPICAL)
    assert graph.values() == [(1, 0.0), (2, 0.5), (3, 2.0)]
    assert _rows(model, f"SELECT * FROM {EDGE} ORDER BY id") == before
    assert _rows(model, f"SELECT count(*) FROM {REACH}") == [(9,)]


def _failing_on(model, monkeypatch, marker: str):
    """Make the model's connection fail the first statement whose text holds `marker`."""
    real = model.con.execute
    armed = [True]

    def execute(sql, *args, **kwargs):
        if armed[0] and isinstance(sql, str) and marker in sql:
            armed[0] = False
            raise RuntimeError("injected failure")
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", execute)
    return armed


def test_a_failed_copy_back_leaves_the_table_as_it_was(model, monkeypatch):
    graph = Graph(model)
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3)")
    graph.closure_rules()
    assert graph.reach() == [(1, 2), (1, 3), (2, 3)]
    model.con.execute(f"INSERT INTO {EDGE} VALUES (3, 4)")
    before = _rows(model, f"SELECT * FROM {REACH} ORDER BY ALL")
    _failing_on(model, monkeypatch, f'MERGE INTO "{REACH}"')
    with pytest.raises(Exception, match="injected failure"):
        graph.reach()
    assert _rows(model, f"SELECT * FROM {REACH} ORDER BY ALL") == before
    monkeypatch.undo()
    assert graph.reach() == graph.closure()


def test_a_failed_sync_back_leaves_the_column_as_it_was(model, monkeypatch):
    graph = WeightedGraph(model, [(1, 2, 0.5), (2, 3, 1.0)])
    graph.walk("dist", TROPICAL)
    before = graph.values()
    graph.insert(1, 3, 0.25)
    _failing_on(model, monkeypatch, "fivm.payload")
    with pytest.raises(Exception, match="injected failure"):
        graph.values()
    assert _rows(model, "SELECT id, dist FROM node WHERE dist IS NOT NULL ORDER BY id") == before
    monkeypatch.undo()
    assert graph.values() == [(1, 0.0), (2, 0.5), (3, 0.25)]


@pytest.mark.parametrize("shape", ["boolean", "real"])
def test_a_retry_after_a_failed_registration_makes_no_second_view_or_entry(
    model, monkeypatch, shape
):
    calls = []
    real_backfill = bridge._backfill_base_relation

    def failing_once(*args, **kwargs):
        calls.append(args[1])
        if len(calls) == 1:
            raise RuntimeError("injected failure")
        return real_backfill(*args, **kwargs)

    monkeypatch.setattr(bridge, "_backfill_base_relation", failing_once)
    if shape == "boolean":
        graph = Graph(model)
        model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3), (3, 1)")
        graph.closure_rules()
        with pytest.raises(Exception, match="injected failure"):
            graph.reach()
        assert graph.reach() == graph.closure()
        assert _engine_views(model, EDGE) == [REACH_VIEW]
    else:
        # a DAG: the sum over paths converges; a seed or row fed twice would double it
        graph = WeightedGraph(model, [(1, 2, 0.5), (1, 3, 0.8), (2, 3, 0.5), (3, 4, 2.0)])
        graph.walk("dist", REAL, seed=1.0)
        with pytest.raises(Exception, match="injected failure"):
            graph.values()
        expected = _rows(model, PATH_SUM_SQL.format(start=1, seed=1.0))
        assert _close(graph.values(), expected)
        assert _engine_views(model, EDGE) == ["__fivm__node__dist"]
        assert model._fivm_weighted_bridge_meta[EDGE] == [
            {"fivm_name": "__fivm__node__dist", "weight_col": "w"}
        ]
        assert len(model._fivm_base_rule_reseed_meta["node"]) == 1
        graph.insert(2, 4, 1.0)
        assert _close(graph.values(), _rows(model, PATH_SUM_SQL.format(start=1, seed=1.0)))
    assert calls[0] == calls[1]  # the retry fed the view it had made


def test_adding_a_rule_re_creates_the_view(model):
    graph = Graph(model)
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (3, 4)")
    model.con.execute(f"INSERT INTO {LINK} VALUES (2, 3)")
    graph.closure_rules()
    assert graph.reach() == graph.closure() == [(1, 2), (3, 4)]
    N, a, b = graph.Node, graph.Node.ref(), graph.Node.ref()
    model.where(N.link(a, b)).define(N.reach(a, b))
    assert graph.reach() == graph.closure(with_links=True)
    assert (2, 4) in graph.reach()
    model.con.execute(f"INSERT INTO {LINK} VALUES (4, 5)")
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id = 1")
    assert graph.reach() == graph.closure(with_links=True)
    assert model._fivm_bridge_views[REACH_VIEW].view == REACH_VIEW + "~2"


def test_a_new_real_view_does_not_feed_the_earlier_one_again(model):
    graph = WeightedGraph(model, [(1, 2, 0.5), (1, 3, 0.8), (2, 3, 0.5), (3, 4, 2.0)])
    graph.walk("dist", REAL, seed=1.0)
    first = _rows(model, PATH_SUM_SQL.format(start=1, seed=1.0))
    assert _close(graph.values(), first)
    graph.walk("flow", REAL, start=2, seed=3.0)
    assert _close(graph.values("flow"), _rows(model, PATH_SUM_SQL.format(start=2, seed=3.0)))
    assert _close(graph.values(), first)
    assert [e["fivm_name"] for e in model._fivm_weighted_bridge_meta[EDGE]] == [
        "__fivm__node__dist",
        "__fivm__node__flow",
    ]


def test_a_relation_that_stops_qualifying_goes_back_to_the_engine(model):
    graph = Graph(model)
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3)")
    graph.closure_rules()
    assert graph.reach() == graph.closure()
    model.enable_fivm_bridge = False
    model.con.execute(f"INSERT INTO {EDGE} VALUES (3, 4)")
    assert graph.reach() == graph.closure()


def test_a_rule_the_bridge_cannot_read_is_refused_before_the_engine_hears_of_it(model):
    graph = Graph(model)
    graph.closure_rules()
    N = graph.Node
    recursive = model.datalog_rules[1]
    with pytest.raises(ValueError, match=r'reference "rel_x""y" \(its own physical join table\)'):
        bridge._redirect_self_reference(bridge._compile_rule_body_sql(recursive), 'rel_x"y', "v")
    assert (
        bridge._redirect_self_reference(f'SELECT 1 FROM "{REACH}" JOIN "{REACH}"', REACH, 'v"w')
        == 'SELECT 1 FROM "v""w" JOIN "v""w"'
    )
    x = N.ref()
    model.where(x.id == 1).define(N.new(id=99))
    with pytest.raises(ValueError, match="consequence is not a plain relationship call"):
        bridge._rule_head_aliases(model.datalog_rules[-1])
    reach = next(iter(recursive.head_properties))
    found = bridge._referenced_base_relations(model.datalog_rules[:2] * 2, reach)
    assert [r.name for r in found] == ["edge"]  # read by both rules, listed once


def test_rows_written_into_the_kept_table_itself_give_way_to_the_view(model):
    graph = Graph(model)
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3)")
    graph.closure_rules()
    assert graph.reach() == graph.closure()
    model.con.execute(f"INSERT INTO {LINK} VALUES (5, 6)")  # a table the view does not read
    assert graph.reach() == graph.closure()
    model.con.execute(f"INSERT INTO {REACH} VALUES (6, 1)")
    model.con.execute(f"DELETE FROM {REACH} WHERE source_id = 1 AND target_id = 3")
    assert graph.reach() == graph.closure() == [(1, 2), (1, 3), (2, 3)]


@pytest.mark.parametrize("bridge_on", [False, True], ids=["bridge-off", "bridge-on"])
def test_a_closure_over_a_derived_relation_answers_as_without_the_bridge(model, bridge_on):
    """`hop` is derived by a rule: rule evaluation, not a user's write, fills its
    table, so no view over it would learn of its rows. The closure stays with the
    engine, and the refusal says why."""
    graph = Graph(model, bridge_on=bridge_on)
    N = graph.Node
    N.hop = model.Relationship(f"{N} hops to {N:dst}")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.link(a, b)).define(N.hop(a, b))
    model.where(N.hop(a, b)).define(N.reach(a, b))
    model.where(N.reach(a, b), N.hop(b, c)).define(N.reach(a, c))
    model.con.execute(f"INSERT INTO {LINK} VALUES (1, 2)")
    assert graph.reach() == [(1, 2)]
    model.con.execute(f"INSERT INTO {LINK} VALUES (2, 3)")
    assert graph.reach() == [(1, 2), (1, 3), (2, 3)]
    assert get_fivm_eligible_relations(model) == set()
    if bridge_on:
        assert model.fivm_bridge_refusals == {
            "reach": "it reads 'hop', which rules derive: the view would never see the rows "
            "rule evaluation writes there"
        }


def test_a_closure_whose_view_the_engine_refuses_stays_with_the_engine(model):
    graph = Graph(model)
    N = graph.Node
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    # the condition reads the node table for two variables: no view keeps that
    model.where(N.reach(a, b), N.edge(b, c), a.id != c.id).define(N.reach(a, c))
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3), (3, 1)")
    assert graph.reach() == [(1, 2), (1, 3), (2, 1), (2, 3), (3, 1), (3, 2)]
    assert "its view was refused" in model.fivm_bridge_refusals["reach"]
    model.con.execute(f"INSERT INTO {EDGE} VALUES (3, 4)")
    assert graph.reach() == [(1, 2), (1, 3), (1, 4), (2, 1), (2, 3), (2, 4), (3, 1), (3, 2), (3, 4)]


def test_a_relation_that_leaves_the_bridge_keeps_none_of_the_views_rows(model):
    """Rows the view wrote would look stored by hand to the engine, which never
    takes such rows back when the base rows change."""
    graph = Graph(model)
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2), (2, 3)")
    graph.closure_rules()
    assert graph.reach() == graph.closure()
    N = graph.Node
    a, b = N.ref(), N.ref()
    model.where(N.link(a, b)).define(N.edge(a, b))  # edge is derived now: reach leaves
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id = 2")
    assert graph.reach() == graph.closure() == [(1, 2)]
