"""The step before a statement brings up to date only what the statement reads.

A statement reading no derived table settles nothing, so a rule set aside on
its data stands in the way only of what reads it: transaction bounds, reads
and writes of tables no rule writes run; a statement reading what the rule
derives raises its error. Each statement enters the step once."""

from __future__ import annotations

import pytest

from korvo_duckdb import model_requirements, numbers, preflight
from korvo_duckdb.semantic_helpers import union
from korvo_duckdb.types import Integer, String


@pytest.fixture
def staff(model):
    """Employees whose badge a rule casts from a code, beside a table no rule
    touches (`audit`) and a concept no rule reads or writes (`Desk`)."""
    model.con.execute("CREATE TABLE audit (id BIGINT, note VARCHAR)")
    model.con.execute("INSERT INTO audit VALUES (1, 'opened')")
    employee = model.Concept("Employee", identify_by={"id": Integer})
    employee.code = model.Property(f"{employee} carries {String:code}")
    employee.badge = model.Property(f"{employee} has {Integer:badge}")
    desk = model.Concept("Desk", identify_by={"id": Integer})
    desk.room = model.Property(f"{desk} stands in {String:room}")
    model.define(employee.new(id=1, code="10"), desk.new(id=7, room="A"))
    model.define(employee.badge(numbers.cast(employee.code, "INTEGER")))
    assert model.select(employee.id, employee.badge).to_df().values.tolist() == [[1, 10]]
    return model, employee, desk


def _set_aside(model):
    """A row the rule cannot cast: the rule is set aside at the next settle."""
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")


@pytest.mark.parametrize(
    "statements",
    [
        ["BEGIN", "COMMIT"],
        ["BEGIN TRANSACTION", "ROLLBACK"],
        ["SELECT count(*) FROM audit"],
        ["INSERT INTO audit VALUES (2, 'two')", "SELECT count(*) FROM audit"],
        ["UPDATE audit SET note = 'shut' WHERE id = 1"],
        ["DELETE FROM audit WHERE id = 1"],
        ["SELECT room FROM desk"],
        ["UPDATE desk SET room = 'B' WHERE id = 7"],
    ],
    ids=[
        "begin-commit",
        "begin-rollback",
        "read",
        "write-read",
        "update",
        "delete",
        "concept",
        "desk",
    ],
)
def test_a_statement_reading_nothing_the_rule_derives_runs_while_it_is_set_aside(staff, statements):
    model, employee, _ = staff
    _set_aside(model)
    with pytest.raises(ValueError):
        model.con.execute("SELECT badge FROM employee").fetchall()
    for statement in statements:
        model.con.execute(statement).fetchall()
    expect = (
        model.con._con.execute(statements[-1]).fetchall() if "SELECT" in statements[-1] else None
    )
    if expect is not None:
        assert model.con.execute(statements[-1]).fetchall() == expect
    # the rule's own table still raises its error, on every road of plain SQL
    for read in (
        lambda: model.con.execute("SELECT badge FROM employee").fetchall(),
        lambda: model.con.sql("SELECT badge FROM employee").fetchall(),
        lambda: model.con.cursor().execute("SELECT badge FROM employee").fetchall(),
        lambda: model.con.table("employee").fetchall(),
    ):
        with pytest.raises(ValueError):
            read()


def test_a_view_over_the_derived_table_counts_as_reading_it(staff):
    model, _, _ = staff
    model.con.execute("CREATE VIEW badges AS SELECT id, badge FROM employee")
    model.con.execute("CREATE MACRO audited() AS TABLE SELECT * FROM audit")
    _set_aside(model)
    assert model.con.execute("SELECT count(*) FROM audited()").fetchall() == [(1,)]
    # a view made again over the derived table: the read set kept for its text is not used
    model.con.execute("CREATE VIEW shown AS SELECT id FROM audit")
    assert model.con.execute("SELECT count(*) FROM shown").fetchall() == [(1,)]
    model.con.execute("CREATE OR REPLACE VIEW shown AS SELECT id FROM employee")
    with pytest.raises(ValueError):
        model.con.execute("SELECT count(*) FROM shown").fetchall()
    for statement in ("SELECT * FROM badges", "SELECT * FROM query_table('employee')"):
        with pytest.raises(ValueError):
            model.con.execute(statement).fetchall()


def test_a_question_reading_nothing_the_rule_derives_answers(staff):
    model, employee, desk = staff
    _set_aside(model)
    assert model.select(desk.id, desk.room).to_df().values.tolist() == [[7, "A"]]
    with pytest.raises(ValueError):
        model.select(employee.id, employee.badge).to_df()


def test_rules_stay_due_past_a_read_of_a_base_table_and_settle_at_a_derived_read(model):
    """Rules due are not run for a statement reading no derived table, and the
    next statement reading one sees every write before it."""
    model.con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT)")
    node = model.Concept("Node", identify_by={"id": Integer})
    model.define(*(node.new(id=i) for i in range(1, 5)))
    node.link = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.link(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.link(b, c)).define(node.reach(a, c))
    model.con.execute("INSERT INTO rel_node_link_node VALUES (1, 2)")
    assert model.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall() == [(1,)]
    evaluated = preflight.entries(model)
    model.con.execute("INSERT INTO rel_node_link_node VALUES (2, 3)")
    assert model.datalog_dirty
    assert model.con.execute("SELECT count(*) FROM node").fetchall() == [(4,)]
    assert model.datalog_dirty, "a read of a base table ran the rules"
    assert preflight.entries(model) == evaluated + 2, "each statement enters the step once"
    pairs = model.con.execute("SELECT * FROM rel_node_reach_node ORDER BY ALL").fetchall()
    assert pairs == [(1, 2), (1, 3), (2, 3)]
    assert not model.datalog_dirty


@pytest.mark.parametrize("change", ["define", "restore"])
def test_a_read_found_to_need_nothing_settles_once_a_rule_derives_what_it_reads(model, change):
    """A read of a table no rule writes is let through at once while the rules stay
    as they were (rules due for other tables); once a rule derives that table,
    added or put back into the rule list, the same text settles it first."""
    node = model.Concept("Node", identify_by={"id": Integer})
    model.define(*(node.new(id=i) for i in range(1, 5)))
    node.link = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    node.hop = model.Relationship(f"{node} hops to {node:dst}")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.link(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.link(b, c)).define(node.reach(a, c))
    if change == "restore":
        model.where(node.link(a, b)).define(node.hop(a, b))
        every_rule = list(model.datalog_rules)
        model.datalog_rules[:] = every_rule[:2]  # as a trial of the rules leaves them
    read = "SELECT * FROM rel_node_hop_node ORDER BY ALL"
    for edge in ((1, 2), (2, 3)):
        # rules due for `reach` alone: the read of `hop` settles nothing, twice
        model.con.execute("INSERT INTO rel_node_link_node VALUES (?, ?)", edge)
        assert model.con.execute(read).fetchall() == []
        assert model.con.execute(read).fetchall() == []
        assert model.datalog_dirty
    if change == "define":
        model.where(node.link(a, b)).define(node.hop(a, b))
    else:
        model.datalog_rules[:] = every_rule
    links = model.con._con.execute("SELECT * FROM rel_node_link_node ORDER BY ALL").fetchall()
    assert model.con.execute(read).fetchall() == links == [(1, 2), (2, 3)]


@pytest.fixture
def big_nodes(model):
    """Nodes 1-4 of their own size, and a rule: a node larger than 2 is big."""
    node = model.Concept("Node", identify_by={"id": Integer})
    node.size = model.Property(f"{node} has {Integer:size}")
    node.big = model.Relationship(f"{node} is big")
    model.define(*(node.new(id=i, size=i) for i in range(1, 5)))
    n = node.ref()
    model.where(n.size > 2).define(node.big(n))
    return node, n


@pytest.mark.parametrize(
    "road",
    [
        lambda con: con.execute("SELECT count(*) FROM node").fetchall(),
        lambda con: con.sql("SELECT count(*) FROM node").fetchall(),
        lambda con: con.cursor().execute("SELECT count(*) FROM node").fetchall(),
        lambda con: con.executemany("INSERT INTO node (id) VALUES (?)", [[10], [11]]),
        lambda con: con.table("node").fetchall(),
    ],
    ids=["execute", "sql", "cursor", "executemany", "table"],
)
def test_each_statement_enters_the_step_once_and_a_question_settles_once(
    model, big_nodes, road, monkeypatch
):
    node, n = big_nodes
    model.select(n.id).to_df()
    before = preflight.entries(model)
    road(model.con)
    assert preflight.entries(model) == before + 1
    settles: list = []
    real_settle = model_requirements.flush_and_evaluate
    monkeypatch.setattr(
        model_requirements,
        "flush_and_evaluate",
        lambda *a, **k: settles.append(1) or real_settle(*a, **k),
    )
    before = preflight.entries(model)
    frame = model.where(node.big(n)).select(n.id).to_df()
    assert sorted(frame.iloc[:, 0]) == [3, 4]
    # the question enters once, its own statements not at all; it settles once
    assert preflight.entries(model) == before + 1
    assert len(settles) == 1


def _big_ids(model, node, n):
    return model.where(node.big(n)).select(n.id.alias("id"))


@pytest.mark.parametrize(
    "ask",
    [
        lambda model, node, n: list(_big_ids(model, node, n).to_df()["id"]),
        lambda model, node, n: [row["id"] for row in _big_ids(model, node, n).to_dict()],
        lambda model, node, n: list(_big_ids(model, node, n).to_df(params={})["id"]),
        lambda model, node, n: list(
            union(_big_ids(model, node, n), model.where(n.size < 2).select(n.id.alias("id")))
            .to_df()
            .iloc[:, 0]
        ),
        lambda model, node, n: [
            row[0] for row in model.con._con.execute(_big_ids(model, node, n).to_sql()).fetchall()
        ],
        lambda model, node, n: [
            row[0]
            for row in model.con._con.execute(
                union(
                    _big_ids(model, node, n), model.where(n.size < 2).select(n.id.alias("id"))
                ).to_sql()
            ).fetchall()
        ],
    ],
    ids=["to_df", "to_dict", "params", "union", "to_sql", "union_to_sql"],
)
@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_each_question_road_enters_the_step_once(model, big_nodes, ask, warm):
    node, n = big_nodes
    if warm:
        ask(model, node, n)  # stored: the next asking is a hit where the road has one
    model.define(node.new(id=5, size=9))  # queued, and the rule due again
    before = preflight.entries(model)
    answer = ask(model, node, n)
    assert preflight.entries(model) == before + 1
    hand = model.con.execute("SELECT id FROM node WHERE size > 2 OR size < 2").fetchall()
    wanted = {row[0] for row in hand}
    if len(answer) == 3:  # the roads without the union's second member
        wanted = {row[0] for row in hand if row[0] != 1}
    assert sorted(answer) == sorted(wanted)


def test_a_statement_the_binder_would_act_on_is_not_bound_and_settles_everything(staff, tmp_path):
    model, _, _ = staff
    _set_aside(model)
    target = tmp_path / "exported"
    with pytest.raises(ValueError):
        model.con.execute(f"EXPORT DATABASE '{target}'")
    assert not target.exists(), "finding what the statement reads ran part of it"


def _set_operation_rows(rooms, road: str) -> list:
    if road == "to_df":
        return list(rooms.to_df().iloc[:, 0])
    return [row[0] for row in rooms.model.con._con.execute(rooms.to_sql()).fetchall()]


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_set_operation_answers_beside_a_rule_set_aside_it_does_not_read(staff, road):
    """A union of questions over desks answers, after an edit, while the badge rule is
    set aside; a union reading the badge raises the rule's error."""
    model, employee, desk = staff
    model.con.execute("INSERT INTO desk (id, room) VALUES (8, 'B'), (9, 'C')")
    _set_aside(model)
    rooms = union(
        model.where(desk.room == "A").select(desk.id.alias("id")),
        model.where(desk.room == "C").select(desk.id.alias("id")),
    )
    hand = model.con._con.execute(
        "SELECT id FROM desk WHERE room = 'A' UNION SELECT id FROM desk WHERE room = 'C'"
    ).fetchall()
    assert sorted(_set_operation_rows(rooms, road)) == sorted(row[0] for row in hand) == [7, 9]
    badges = union(model.select(employee.badge.alias("id")), model.select(desk.id.alias("id")))
    with pytest.raises(ValueError, match="badge"):
        _set_operation_rows(badges, road)


@pytest.mark.parametrize("road", ["to_df", "to_sql"])
def test_a_set_operation_settles_only_what_its_members_read(model, big_nodes, road):
    """A union of base-table questions after an edit answers from the table and leaves
    the rules due; a union reading the derived relation settles them first."""
    node, n = big_nodes
    model.select(n.id).to_df()
    model.con.execute("INSERT INTO node (id, size) VALUES (6, 1), (7, 8)")
    plain = union(
        model.where(n.size < 2).select(n.id.alias("id")),
        model.where(n.size == 4).select(n.id.alias("id")),
    )
    hand = model.con._con.execute("SELECT id FROM node WHERE size < 2 OR size = 4").fetchall()
    assert sorted(_set_operation_rows(plain, road)) == sorted(row[0] for row in hand)
    assert model.datalog_dirty, "a union reading no derived relation ran the rules"
    derived = union(_big_ids(model, node, n), model.where(n.size < 2).select(n.id.alias("id")))
    hand = model.con._con.execute("SELECT id FROM node WHERE size > 2 OR size < 2").fetchall()
    assert sorted(_set_operation_rows(derived, road)) == sorted(row[0] for row in hand)
    assert not model.datalog_dirty
