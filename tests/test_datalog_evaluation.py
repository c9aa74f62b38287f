"""Rules evaluated to a fixpoint by the engine, each answer checked against hand-written SQL
(recursive CTEs) over the same rows."""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb.types import Integer, String

EDGE = "rel_node_edge_node"
REACH = "rel_node_reach_node"

CLOSURE_SQL = f"""
WITH RECURSIVE r(s, t) AS (
    SELECT source_id, target_id FROM {EDGE}
    UNION
    SELECT r.s, e.target_id FROM r JOIN {EDGE} e ON e.source_id = r.t
) SELECT s, t FROM r ORDER BY ALL
"""


class Graph:
    """Node with `edge` and `reach` relationships over a model."""

    def __init__(self, model, nodes: int) -> None:
        self.model = model
        N = self.Node = model.Concept("Node", identify_by={"id": Integer})
        N.edge = model.Relationship(f"{N} links to {N:dst}")
        N.reach = model.Relationship(f"{N} reaches {N:dst}")
        model.define(*(N.new(id=i) for i in range(1, nodes + 1)))

    def edges(self, pairs) -> None:
        if pairs:
            values = ", ".join(f"({a}, {b})" for a, b in pairs)
            self.model.con.execute(f"INSERT INTO {EDGE} VALUES {values}")

    def closure_rules(self, linear: bool = True) -> None:
        N, model = self.Node, self.model
        a, b, c = N.ref(), N.ref(), N.ref()
        model.where(N.edge(a, b)).define(N.reach(a, b))
        if linear:
            model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
        else:
            model.where(N.reach(a, b), N.reach(b, c)).define(N.reach(a, c))

    def reach(self) -> list:
        """The closure as the library answers it."""
        N = self.Node
        x, y = N.ref(), N.ref()
        frame = self.model.where(N.reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
        return sorted(map(tuple, frame[["s", "t"]].itertuples(index=False)))

    def sql(self, text: str) -> list:
        return [tuple(row) for row in self.model.con.execute(text).fetchall()]


@pytest.mark.parametrize(
    ("pairs", "linear"),
    [
        pytest.param([(1, 2), (2, 3), (3, 1)], True, id="cycle"),
        pytest.param([(1, 1), (1, 2), (4, 4)], True, id="self-loops"),
        pytest.param([(1, 2), (2, 3), (3, 4), (4, 5), (5, 6)], True, id="chain"),
        pytest.param([(1, 2), (2, 3), (3, 1), (3, 4), (5, 6)], False, id="non-linear"),
        pytest.param([], True, id="no-edges"),
    ],
)
def test_transitive_closure_matches_a_recursive_cte(model, pairs, linear):
    graph = Graph(model, 6)
    graph.edges(pairs)
    graph.closure_rules(linear)
    assert graph.reach() == graph.sql(CLOSURE_SQL)
    assert model.datalog_dirty is False


def test_the_closure_grows_with_inserts_and_shrinks_with_deletes(model):
    graph = Graph(model, 6)
    graph.edges([(1, 2), (2, 3)])
    graph.closure_rules()
    assert graph.reach() == [(1, 2), (1, 3), (2, 3)]
    graph.edges([(3, 4), (4, 1)])
    assert graph.reach() == graph.sql(CLOSURE_SQL) and len(graph.reach()) == 16
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id = 2")
    assert (
        graph.reach() == graph.sql(CLOSURE_SQL) == [(1, 2), (3, 1), (3, 2), (3, 4), (4, 1), (4, 2)]
    )
    # A fact stored by hand is kept through a rebuild; only derived rows are taken away.
    model.con.execute(f"INSERT INTO {REACH} VALUES (6, 5)")
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id = 4")
    assert graph.reach() == [(1, 2), (3, 4), (6, 5)]


def test_the_caller_sees_every_derived_row_on_its_next_statement(model):
    graph = Graph(model, 4)
    graph.closure_rules()
    graph.edges([(1, 2), (2, 3)])
    assert graph.sql(f"SELECT count(*) FROM {REACH}") == [(3,)]
    model.con.execute("BEGIN TRANSACTION")
    graph.edges([(3, 4)])
    # Not committed for its owner: the closure is derived inside the transaction.
    assert (
        graph.reach() == graph.sql(CLOSURE_SQL) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    )
    model.con.execute("ROLLBACK")
    assert graph.reach() == graph.sql(CLOSURE_SQL) == [(1, 2), (1, 3), (2, 3)]
    model.con.execute("BEGIN TRANSACTION")
    graph.edges([(3, 4)])
    model.con.execute("COMMIT")
    assert graph.sql(f"SELECT count(*) FROM {REACH}") == [(6,)]


def test_mutual_recursion_of_odd_and_even_walks(model):
    graph = Graph(model, 5)
    N = graph.Node
    N.odd = model.Relationship(f"{N} reaches by an odd walk {N:dst}")
    N.even = model.Relationship(f"{N} reaches by an even walk {N:dst}")
    graph.edges([(1, 2), (2, 3), (3, 4), (4, 1), (4, 5)])
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.odd(a, b))
    model.where(N.odd(a, b), N.edge(b, c)).define(N.even(a, c))
    model.where(N.even(a, b), N.edge(b, c)).define(N.odd(a, c))
    x, y = N.ref(), N.ref()
    odd = model.where(N.odd(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    even = model.where(N.even(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    walks = f"""
        WITH RECURSIVE w(s, t, parity) AS (
            SELECT source_id, target_id, 1 FROM {EDGE}
            UNION
            SELECT w.s, e.target_id, 1 - w.parity FROM w JOIN {EDGE} e ON e.source_id = w.t
        ) SELECT s, t FROM w WHERE parity = ? ORDER BY ALL
    """
    assert sorted(map(tuple, odd.itertuples(index=False))) == [
        tuple(r) for r in model.con.execute(walks, [1]).fetchall()
    ]
    assert sorted(map(tuple, even.itertuples(index=False))) == [
        tuple(r) for r in model.con.execute(walks, [0]).fetchall()
    ]


def test_negation_over_a_lower_stratum(model):
    graph = Graph(model, 4)
    N = graph.Node
    N.cut_off = model.Relationship(f"{N} cannot reach {N:dst}")
    graph.edges([(1, 2), (2, 3), (3, 2)])
    graph.closure_rules()
    a, b = N.ref(), N.ref()
    model.where(a, b, ~N.reach(a, b)).define(N.cut_off(a, b))
    x, y = N.ref(), N.ref()
    got = model.where(N.cut_off(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    expected = graph.sql(
        f"SELECT a.id, b.id FROM node a, node b WHERE NOT EXISTS (SELECT 1 FROM ({CLOSURE_SQL}) r "
        "WHERE r.s = a.id AND r.t = b.id) ORDER BY ALL"
    )
    assert sorted(map(tuple, got.itertuples(index=False))) == expected and len(expected) == 10


def test_negation_inside_its_own_recursion_is_refused(model):
    graph = Graph(model, 3)
    N = graph.Node
    graph.edges([(1, 2)])
    a, b = N.ref(), N.ref()
    # Refused as it is declared: every later evaluation would fail on it.
    with pytest.raises(ValueError, match="negation inside recursion cycle involving"):
        model.where(N.edge(a, b), ~N.reach(b, a)).define(N.reach(a, b))
    assert model.datalog_rules == []


def test_a_non_recursive_rule_creates_entities(model):
    graph = Graph(model, 4)
    N = graph.Node
    Hub = model.Concept("Hub", identify_by={"id": Integer})
    graph.edges([(1, 2), (1, 3), (2, 3)])
    a, b = N.ref(), N.ref()
    model.where(N.edge(a, b)).define(Hub.new(id=a.id))
    h = Hub.ref()
    got = sorted(model.where(h).select(h.id).to_df().iloc[:, 0].tolist())
    assert got == [r[0] for r in graph.sql(f"SELECT DISTINCT source_id FROM {EDGE} ORDER BY 1")]


def test_a_rule_deriving_a_value_bridge_row_follows_its_body(model):
    graph = Graph(model, 4)
    N = graph.Node
    N.tags = model.Relationship(f"{N} is tagged {String:tag}")
    a, b = N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.tags(a, "linked"))
    x = N.ref()
    tagged = model.where(N.tags(x, "linked")).select(x.id)
    hand = f"SELECT DISTINCT source_id FROM {EDGE} ORDER BY 1"
    for edit in [None, (1, 2), (2, 3), f"DELETE FROM {EDGE} WHERE source_id = 1", (4, 1)]:
        if isinstance(edit, str):
            model.con.execute(edit)
        elif edit:
            graph.edges([edit])
        assert sorted(map(tuple, tagged.to_df().values.tolist())) == graph.sql(hand), edit


def test_a_rule_the_engine_refuses_keeps_the_model_out_of_sync_and_fails_evaluation(model, said):
    graph = Graph(model, 3)
    N = graph.Node
    N.tags = model.Relationship(f"{N} is tagged {String:tag}")
    a, b, unbound = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.tags(unbound, "linked"))  # a head the body does not bind
    graph.reach()  # reads the edges alone: the tags' rule stays due
    with pytest.raises(
        ValueError, match=r"1 Datalog rule\(s\) could not be registered.*its head sets 'tags'"
    ):
        model.where(N.tags(a, "linked")).select(a.id).to_df()
    assert "WARNING: failed to register datalog rule rule_" in said()
    assert model.datalog_dirty is True and model._schema_dirty is True


def test_engine_dependencies_and_refusals_name_the_rule(model):
    graph = Graph(model, 3)
    graph.closure_rules()
    graph.reach()
    import json

    rows = json.loads(model.con.execute("SELECT drev_datalog_dependencies_json()").fetchone()[0])
    assert {row["writes"] for row in rows} == {REACH}
    assert {row["reads"] for row in rows} == {f"node,{EDGE}", f"node,{EDGE},{REACH}"}
    table = model.con.execute(
        "SELECT writes, reads FROM drev_datalog_dependencies() ORDER BY reads"
    ).fetchall()
    assert table == [(REACH, f"node,{EDGE}"), (REACH, f"node,{EDGE},{REACH}")]
    names = {
        row[0]
        for row in model.con.execute("SELECT rule_name FROM drev_datalog_dependencies()").fetchall()
    }
    assert names == {f"rule_{id(rule)}" for rule in model.datalog_rules}
    with pytest.raises(
        duckdb.Error, match="drev_register_datalog_rule: drev: rule 'bad': its head writes"
    ):
        model.con.execute(
            "SELECT drev_register_datalog_rule('bad', '[22,bad,,[14,nothing,N,[5,,M]]"
            "[9,,,[10,,,][11,,,][12,,,][13,,,[0,N,Node][0,M,Node]][15,,,]]]')"
        ).fetchall()


def test_goal_directed_rewriting_and_view_hand_off_are_called_and_cleaned_up(model, monkeypatch):
    from korvo_duckdb.compiler import datalog_compiler, datalog_fivm_bridge

    calls: list = []
    made = (["magic_t"], ["Magic_c"], [("rule", "filter")])

    def apply(m, props, rules, bound):
        calls.append(("apply", len(rules), bound))
        return made

    monkeypatch.setattr(datalog_compiler, "apply_magic_sets", apply)
    monkeypatch.setattr(
        datalog_compiler, "cleanup_magic_sets", lambda m, *lists: calls.append(lists)
    )
    monkeypatch.setattr(
        datalog_fivm_bridge, "sync_fivm_bridge", lambda m, rels: calls.append(("bridge", rels))
    )
    graph = Graph(model, 3)
    graph.edges([(1, 2)])
    graph.closure_rules()
    graph.reach()
    # One recursive component of two rules, no bound constants, nothing handed off;
    # what the rewriting made reaches the clean-up.
    assert calls == [("apply", 2, {}), ("bridge", set()), made]
    assert graph.sql(f"SELECT * FROM {REACH}") == [(1, 2)]
