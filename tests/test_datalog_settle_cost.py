"""A rule added to a settled model is registered by its declaration, in the round trip that
has DuckDB bind it, with its dependencies in the answer: the settle that follows sends the
evaluation of the rules the addition reaches and nothing else. Answers are checked against
hand-written SQL over the same rows."""

from __future__ import annotations

import json

import pytest

from korvo_duckdb import std
from korvo_duckdb.compiler.datalog_catalog_sync import rule_name, rule_text
from korvo_duckdb.types import Integer
from tests.evaluation_probe import EvaluationProbe

EDGES = [(1, 2), (2, 3), (3, 4), (5, 1)]
LINKS = [(4, 6), (6, 7)]
REACH_SQL = """
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM {base}
        UNION SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t
    ) SELECT s, t FROM r ORDER BY s, t"""


def sql(model, text: str) -> list:
    return sorted(map(tuple, model.con._con.execute(text).fetchall()))


class Graph:
    """Edges and links; reach is the closure of edge, back reads mirror (written by nothing)."""

    def __init__(self, model) -> None:
        self.model = model
        N = self.N = model.Concept("Node", identify_by={"id": Integer})
        for name in ("edge", "link", "reach", "mirror", "back", "other"):
            setattr(N, name, model.Relationship(f"{N} {name} {N:dst}"))
        model.define(*(N.new(id=i) for i in range(1, 8)))
        con = model.con
        con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", EDGES)
        con.executemany("INSERT INTO rel_node_link_node VALUES (?, ?)", LINKS)
        self.names: dict[str, str] = {}
        self.copy("R1", "edge", "reach")
        a, b, c = N.ref(), N.ref(), N.ref()
        self.add("R2", model.where(N.reach(a, b), N.edge(b, c)), N.reach(a, c))
        self.copy("B", "mirror", "back", swap=True)
        model.flush_and_evaluate()

    def add(self, label: str, where, head) -> None:
        where.define(head)
        self.names[rule_name(self.model.datalog_rules[-1])] = label

    def copy(self, label: str, source: str, head: str, swap: bool = False) -> None:
        N = self.N
        a, b = N.ref(), N.ref()
        target = getattr(N, head)
        self.add(
            label,
            self.model.where(getattr(N, source)(a, b)),
            target(b, a) if swap else target(a, b),
        )

    def rows(self, relation: str) -> list:
        return sql(self.model, f"SELECT source_id, target_id FROM rel_node_{relation}_node")


# (the rule added, what it copies, the rules its settle evaluates)
CASES = [
    pytest.param(("M", "edge", "mirror", True), {"M", "B"}, id="feeds-a-reader"),
    pytest.param(("O", "reach", "other", False), {"O"}, id="read-by-nothing"),
    pytest.param(("W", "link", "reach", False), {"W", "R1", "R2"}, id="co-writes-a-relation"),
]


@pytest.mark.parametrize(("added", "evaluated"), CASES)
def test_the_settle_after_a_declaration_evaluates_only_what_it_reaches(model, added, evaluated):
    graph = Graph(model)
    probe = EvaluationProbe(model)
    try:
        graph.copy(*added)
        declared = probe.count("drev_register_checked_datalog_rule")
        probe.clear()
        model.flush_and_evaluate()
        sent = [text for text, _ in probe.statements]
        asked = probe.evaluations()
    finally:
        probe.remove()
    assert declared == 1
    # Neither a registration nor a dependency question: the declaration answered both.
    assert all("drev_evaluate_datalog_rules" in text for text in sent), sent
    assert [{graph.names[name] for name in names} for names in asked] == [evaluated]
    base = "rel_node_edge_node"
    if added[0] == "W":
        base = "(SELECT * FROM rel_node_edge_node UNION SELECT * FROM rel_node_link_node)"
    reach = sql(model, REACH_SQL.format(base=base))
    assert graph.rows("reach") == reach
    mirror = sorted((b, a) for a, b in EDGES) if added[0] == "M" else []
    assert graph.rows("mirror") == mirror
    assert graph.rows("back") == sorted((b, a) for a, b in mirror)
    assert graph.rows("other") == (reach if added[0] == "O" else [])


def test_the_declaration_answers_the_dependencies_the_engine_gives_for_the_rule(model):
    graph = Graph(model)
    N = graph.N
    a, b, c = N.ref(), N.ref(), N.ref()
    graph.add("J", model.where(N.reach(a, b), N.link(b, c)), N.other(a, c))
    rule = model.datalog_rules[-1]
    name = rule_name(rule)
    answer = json.loads(
        model.con._con.execute(
            "SELECT drev_register_checked_datalog_rule(?, ?)", [name, rule_text(rule, name)]
        ).fetchone()[0]
    )
    engine = model.con._con.execute(
        "SELECT writes, reads, insert_reads FROM drev_datalog_dependencies() WHERE rule_name = ?",
        [name],
    ).fetchall()
    assert [
        (row["table"], ",".join(row["reads"]), ",".join(row["insert_reads"]))
        for row in answer["writes"]
    ] == engine
    assert engine[0][0] == "rel_node_other_node"
    assert {"rel_node_reach_node", "rel_node_link_node"} <= set(engine[0][1].split(","))


def test_a_rule_the_registration_finds_unbindable_is_refused_and_left_unregistered(model):
    graph = Graph(model)
    N = graph.N
    probe = EvaluationProbe(model)
    try:
        a, b = N.ref(), N.ref()
        with pytest.raises(
            ValueError,
            match=r"^where\(\.\.\.\)\.define\(\.\.\.\) writing Node\.other: "
            r"DuckDB cannot bind the rule: Binder Error",
        ):
            model.where(N.edge(a, b), std.strings.length(a.id) > 0).define(N.other(a, b))
        assert probe.count("drev_register_checked_datalog_rule") == 1
    finally:
        probe.remove()
    registered = model.con._con.execute("SELECT rule_name FROM drev_datalog_dependencies()")
    assert {graph.names.get(name) for (name,) in registered.fetchall()} == {"R1", "R2", "B"}
    # The next rule settles alone, and the rows are right.
    graph.copy("M", "edge", "mirror", swap=True)
    model.flush_and_evaluate()
    assert graph.rows("back") == sorted(EDGES)
    assert graph.rows("other") == []


def test_a_semiring_given_after_a_declaration_reaches_the_registered_rule(model):
    """The second writer of a value gives it a semiring: the first rule's registration is redone."""
    N = model.Concept("Item", identify_by={"id": Integer})
    N.size = model.Property(f"{N} has {Integer:size}")
    N.level = model.Property(f"{N} has {Integer:level}")
    model.define(*(N.new(id=i, size=i * 10) for i in range(1, 5)))
    model.flush_and_evaluate()
    probe = EvaluationProbe(model)
    try:
        model.where(N.size > 15).define(N.level(2))
        model.where(N.size > 5).define(N.level(1))
        assert probe.count("drev_register_checked_datalog_rule") == 2
        probe.clear()
        model.flush_and_evaluate()
        # The answer can come out right by the order the rule names give: both go again.
        assert probe.count("drev_register_datalog_rule") == 2
    finally:
        probe.remove()
    got = sorted(model.where(N).select(N.id, N.level).to_df().itertuples(index=False, name=None))
    assert [(int(i), None if v != v else int(v)) for i, v in got] == sql(
        model,
        "SELECT id, CASE WHEN size > 15 THEN 2 WHEN size > 5 THEN 1 END FROM item",
    )
