"""After a write, only the rules reading what was written are evaluated.

A Node concept holds base relations `edge` and `link` and derived ones: the
chain A (edge -> one), B (one -> two), C (two -> three), and the closure R of
`link` with K mirroring it into `back`. After each write the rules the engine
was asked to evaluate are read off the model's connection, and the derived
rows are compared with hand-written SQL and with a full evaluation.
"""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from korvo_duckdb.compiler.datalog_catalog_sync import rule_name
from korvo_duckdb.proxy import _written_table
from korvo_duckdb.types import Integer
from tests.evaluation_probe import EVERY_RULE, EvaluationProbe

RELATIONS = ("edge", "link", "one", "two", "three", "reach", "back")
DERIVED = ("one", "two", "three", "reach", "back")
NODES = 8


def table(name: str) -> str:
    return f"rel_node_{name}_node"


@pytest.fixture
def world(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    for name in RELATIONS:
        setattr(N, name, model.Relationship(f"{N} {name} {N:dst}"))
    model.define(*(N.new(id=i) for i in range(1, NODES + 1)))
    con = model.con
    con.execute(f"INSERT INTO {table('edge')} VALUES (1, 2), (2, 3)")
    con.execute(f"INSERT INTO {table('link')} VALUES (3, 4), (4, 5)")
    con.execute("CREATE TABLE notes(n INTEGER)")
    labels: dict = {}

    def rule(label: str, where: list, head) -> None:
        model.where(*where).define(head)
        labels[rule_name(model.datalog_rules[-1])] = label

    a, b, c = N.ref(), N.ref(), N.ref()
    for label, source, head in (("A", "edge", "one"), ("B", "one", "two"), ("C", "two", "three")):
        a, b = N.ref(), N.ref()
        rule(label, [getattr(N, source)(a, b)], getattr(N, head)(a, b))
    a, b = N.ref(), N.ref()
    rule("R0", [N.link(a, b)], N.reach(a, b))
    a, b, c = N.ref(), N.ref(), N.ref()
    rule("R1", [N.reach(a, b), N.link(b, c)], N.reach(a, c))
    a, b = N.ref(), N.ref()
    rule("K", [N.reach(a, b)], N.back(b, a))
    model.flush_and_evaluate()
    probe = EvaluationProbe(model)
    yield SimpleNamespace(model=model, N=N, con=con, probe=probe, labels=labels)
    probe.remove()


def settle(world) -> object:
    """Settle the model; the labels of the rules evaluated (EVERY_RULE, or a set)."""
    world.probe.clear()
    world.model.flush_and_evaluate()
    assert world.model.datalog_dirty is False
    evaluations = world.probe.evaluations()
    assert len(evaluations) <= 1
    if not evaluations:
        return set()
    if evaluations[0] == EVERY_RULE:
        return EVERY_RULE
    return {world.labels[name] for name in evaluations[0]}


def rows(world, relation: str) -> list:
    return sorted(world.con.execute(f"SELECT * FROM {table(relation)}").fetchall())


def derived(world) -> dict:
    return {name: rows(world, name) for name in DERIVED}


def assert_right(world) -> None:
    """The derived rows equal hand-written SQL, and what a full evaluation stores."""
    edge = rows(world, "edge")
    assert rows(world, "three") == rows(world, "two") == sorted({*edge, *rows(world, "one")})
    closure = sorted(
        world.con.execute(f"""
            WITH RECURSIVE r(s, t) AS (
                SELECT source_id, target_id FROM {table("link")}
                UNION SELECT r.s, l.target_id FROM r JOIN {table("link")} l ON l.source_id = r.t
            ) SELECT s, t FROM r""").fetchall()
    )
    assert rows(world, "reach") == closure
    assert rows(world, "back") == sorted((t, s) for s, t in closure)
    narrowed = derived(world)
    world.model.datalog_dirty = True  # every rule, over the data as it stands
    assert settle(world) == EVERY_RULE
    assert derived(world) == narrowed


CHAIN = {"A", "B", "C"}
CLOSURE = {"R0", "R1", "K"}


def _insert_edge(world):
    world.con.execute(f"INSERT INTO {table('edge')} VALUES (3, 4), (5, 6)")


def _update_edge(world):
    world.con.execute(f"UPDATE {table('edge')} SET target_id = 7 WHERE source_id = 2")


def _delete_edge(world):
    world.con.execute(f"DELETE FROM main.{table('edge')} WHERE source_id = 1")


def _executemany_edge(world):
    world.con.executemany(f'INSERT INTO "{table("edge")}" VALUES (?, ?)', [(6, 7), (7, 8)])


def _define_edge(world):
    N = world.N
    world.model.define(N.edge(N.new(id=6), N.new(id=8)))


def _insert_link(world):
    world.con.execute(f"INSERT INTO {table('link')} VALUES (5, 6)")


def _delete_link(world):
    world.con.execute(
        f"WITH gone AS (SELECT 4 AS s) DELETE FROM {table('link')} WHERE source_id IN (SELECT s FROM gone)"
    )


def _insert_derived(world):
    # A user's row in a relation rules write: its writer runs again, with its readers.
    world.con.execute(f"INSERT INTO {table('one')} VALUES (7, 8)")


@pytest.mark.parametrize(
    ("write", "expected"),
    [
        (_insert_edge, CHAIN),
        (_update_edge, CHAIN),
        (_delete_edge, CHAIN),
        (_executemany_edge, CHAIN),
        (_define_edge, CHAIN),
        (_insert_link, CLOSURE),
        (_delete_link, CLOSURE),
        (_insert_derived, CHAIN),
    ],
    ids=lambda case: getattr(case, "__name__", "").strip("_") or None,
)
def test_a_write_runs_the_rules_downstream_of_its_table(world, write, expected):
    write(world)
    assert settle(world) == expected
    # Neither a second registration of the catalog nor a dependency question.
    assert world.probe.count("drev_clear_catalog") == 0
    assert world.probe.count("drev_datalog_dependencies") == 0
    assert_right(world)


def test_a_write_no_rule_reads_runs_no_evaluation(world):
    before = derived(world)
    world.con.execute("INSERT INTO notes VALUES (1), (2)")
    world.con.execute("UPDATE notes SET n = 3 WHERE n = 1")
    world.con.execute("DELETE FROM notes WHERE n = 2")
    assert world.model.datalog_dirty is True
    assert settle(world) == set()
    assert world.probe.statements == []
    assert derived(world) == before
    # The next write a rule reads still runs its rules.
    _insert_link(world)
    assert settle(world) == CLOSURE
    assert_right(world)


def test_a_write_inside_a_transaction_settles_inside_it(world):
    world.con.execute("BEGIN")
    _insert_edge(world)
    world.con.execute("INSERT INTO notes VALUES (1)")
    # A read inside the transaction is of the rows derived from its own, by
    # statements of the transaction (the engine's connection cannot see them).
    assert rows(world, "three") == rows(world, "edge") == [(1, 2), (2, 3), (3, 4), (5, 6)]
    assert world.probe.evaluations() == []
    world.con.execute("COMMIT")
    assert settle(world) == set()  # what the transaction derived was committed with it
    assert rows(world, "three") == [(1, 2), (2, 3), (3, 4), (5, 6)]
    assert_right(world)


def test_a_rolled_back_write_leaves_the_rows_right(world):
    world.con.execute("BEGIN")
    _delete_edge(world)
    world.con.execute("ROLLBACK")
    assert settle(world) == CHAIN  # the write is recorded, whatever undid it
    assert rows(world, "three") == [(1, 2), (2, 3)]
    assert_right(world)


def test_writes_of_unknown_target_evaluate_every_rule(world):
    # Two statements in one text: not one known table.
    world.con.execute(f"INSERT INTO notes VALUES (1); INSERT INTO {table('edge')} VALUES (4, 5)")
    assert settle(world) == EVERY_RULE
    assert_right(world)
    # A replaced table starts no evaluation, but the next one runs every rule.
    world.con.execute("CREATE OR REPLACE TABLE notes AS SELECT 1 AS n")
    world.con.execute("INSERT INTO notes VALUES (2)")
    assert settle(world) == EVERY_RULE
    assert_right(world)


def test_a_rule_added_beside_a_write_runs_with_the_write_s_readers(world):
    N = world.N
    _insert_link(world)
    a, b = N.ref(), N.ref()
    world.model.where(N.edge(a, b)).define(N.two(b, a))
    world.labels[rule_name(world.model.datalog_rules[-1])] = "D"
    # D co-writes `two` with B, so B and C run with it; A's input is untouched.
    assert settle(world) == {"D", "B", "C", *CLOSURE}
    assert rows(world, "two") == [(1, 2), (2, 1), (2, 3), (3, 2)]
    narrowed = derived(world)
    world.model.datalog_dirty = True
    assert settle(world) == EVERY_RULE
    assert derived(world) == narrowed


def test_a_refused_rule_added_beside_a_write_leaves_the_write_to_settle(world):
    N = world.N
    _insert_edge(world)
    x, y, z = N.ref(), N.ref(), N.ref()
    # Its head names a variable its body does not bind: the engine refuses to register it.
    world.model.where(x.link(y)).define(x.back(z))
    with pytest.raises(ValueError, match="refused and removed"):
        world.model.flush_and_evaluate()
    assert len(world.model.datalog_rules) == 6
    assert settle(world) == CHAIN
    assert_right(world)


def test_a_declaration_asks_the_dependencies_again(world):
    world.model.Concept("Other", identify_by={"id": Integer})
    _insert_edge(world)
    assert settle(world) == CHAIN
    assert world.probe.count("drev_datalog_dependencies") == 1
    _insert_link(world)
    assert settle(world) == CLOSURE
    assert world.probe.count("drev_datalog_dependencies") == 0
    assert_right(world)


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("INSERT INTO t VALUES (1)", "t"),
        ("insert or replace into Main.T(a) values (1)", "t"),
        ('INSERT INTO "My ""T" VALUES (1)', 'my "t'),
        ('INSERT INTO "a.b" VALUES (1)', "a.b"),
        ("UPDATE db.s.t AS x SET a = 1 FROM u WHERE x.a = u.a", "t"),
        ("WITH c AS (SELECT 1) DELETE FROM t USING c", "t"),
        ("INSERT INTO t VALUES (1); DELETE FROM u", None),
        ("INSERT INTO t SELECT drev_evaluate_datalog_rules()", None),
        ("/* why */ INSERT INTO t VALUES (1)", None),
        ("COPY t FROM 'rows.csv'", None),
        ("TRUNCATE t", None),
    ],
)
def test_the_table_a_write_names(text, expected):
    assert _written_table(text) == expected


def test_a_rule_reading_a_view_runs_after_a_write_under_the_view(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    Src = model.Concept("Src", identify_by={"id": Integer})
    N.tag = model.Relationship(f"{N} tag {N:dst}")
    model.define(*(N.new(id=i) for i in range(5)), *(Src.new(id=i) for i in (1, 2, 4)))
    Hub = model.Concept("Hub")
    model.define(Hub, model.where(Src.id < 3).select(Src.id))
    h, a = Hub.ref(), N.ref()
    model.where(a.id == h.id).define(N.tag(a, a))
    model.flush_and_evaluate()
    assert sorted(model.con.execute("SELECT * FROM rel_node_tag_node").fetchall()) == [
        (1, 1),
        (2, 2),
    ]
    # The rule reads `hub` and `node`; the rows behind `hub` live in `src`.
    model.con.execute("INSERT INTO src VALUES (0)")
    model.flush_and_evaluate()
    tags = sorted(model.con.execute("SELECT * FROM rel_node_tag_node").fetchall())
    assert tags == sorted(
        model.con.execute(
            "SELECT id, id FROM src WHERE id < 3 AND id IN (SELECT id FROM node)"
        ).fetchall()
    )
    assert tags == [(0, 0), (1, 1), (2, 2)]


def test_new_nodes_alone_run_no_rule_whose_compiled_body_needs_no_node_scan(world):
    """The rules read their bridges only (each pair's ends are known to be nodes),
    so rows added to the node table reach none of them."""
    world.con.execute(f"INSERT INTO node VALUES ({NODES + 1}), ({NODES + 2})")
    assert settle(world) == set()
    world.model.define(world.N.new(id=NODES + 3))
    assert settle(world) == set()
    assert_right(world)


def test_a_delete_that_breaks_a_key_evaluates_every_rule_over_the_joins_it_now_needs(world):
    """Deleting a node a pair names drops the bridge's key at the next recheck; the
    bodies then scan the node table again, and every rule runs over them."""
    world.con.execute("DELETE FROM node WHERE id = 5")  # link (4, 5) now names no node
    assert settle(world) == EVERY_RULE
    node_ids = {i for (i,) in world.con.execute("SELECT id FROM node").fetchall()}
    links = [pair for pair in rows(world, "link") if set(pair) <= node_ids]
    closure = set(links)
    while True:
        grown = closure | {(s, t) for s, m in closure for m2, t in links if m == m2}
        if grown == closure:
            break
        closure = grown
    assert rows(world, "reach") == sorted(closure)
    assert rows(world, "back") == sorted((t, s) for s, t in closure)
