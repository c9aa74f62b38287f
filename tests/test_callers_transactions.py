"""The library's work around a transaction the caller opens on the model's connection.

A define still queued when the caller opens a transaction lands before it, by
every road that opens one, so the caller's rollback takes only their own
writes. A load refused inside the caller's transaction is refused before it
writes, leaving the transaction usable; where a failure did abort it, the
caller's COMMIT raises instead of rolling back unannounced.
"""

from __future__ import annotations

import re

import duckdb
import pandas as pd
import pytest

from korvo_duckdb import Float, Graph, Integer, String, rpq
from korvo_duckdb.model import Model
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    serialize_prescriptive_problem,
)
from korvo_duckdb.std import aggregates as agg


def rows(con, sql):
    return sorted(con.execute(sql).fetchall())


def _cursor_begin(model):
    cursor = model.con.cursor()
    cursor.begin()
    return cursor


def _cursor_statement(model):
    cursor = model.con.cursor()
    cursor.execute("BEGIN").fetchall()
    return cursor


def _statement(text):
    return lambda model: (model.con.execute(text).fetchall(), model.con)[1]


# Each opens a transaction and answers the connection it is open on.
OPENERS = {
    "begin()": lambda model: (model.con.begin(), model.con)[1],
    "BEGIN": _statement("BEGIN"),
    "BEGIN TRANSACTION": _statement("BEGIN TRANSACTION"),
    "START TRANSACTION": _statement("START TRANSACTION"),
    "sql('BEGIN')": lambda model: (model.con.sql("BEGIN"), model.con)[1],
    "cursor().begin()": _cursor_begin,
    "cursor BEGIN": _cursor_statement,
}
CLOSERS = {
    "ROLLBACK": lambda con: con.execute("ROLLBACK").fetchall(),
    "rollback()": lambda con: con.rollback(),
}


@pytest.fixture
def network():
    """An adopted `stops` table and `links` with two key columns, and a define of a
    link queued (its lookups read other rows) before any transaction."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
    con.execute("INSERT INTO stops VALUES (1), (2)")
    con.execute("CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT)")
    model = Model("x", connection=con)
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.define(link.new(link_id=10, src=stop.lookup(id=1), dst=stop.lookup(id=2)))
    yield model
    model.con.close()


@pytest.mark.parametrize("close", CLOSERS.values(), ids=CLOSERS.keys())
@pytest.mark.parametrize("open_transaction", OPENERS.values(), ids=OPENERS.keys())
def test_a_define_queued_before_a_transaction_outlives_its_rollback(
    network, open_transaction, close
):
    con = open_transaction(network)
    con.execute("INSERT INTO links VALUES (11, 2, 1)").fetchall()
    assert rows(con, "SELECT link_id FROM links") == [(10,), (11,)]
    close(con)
    assert rows(network.con, "SELECT link_id, src, dst FROM links") == [(10, 1, 2)]


@pytest.fixture
def staff(model):
    """P works for C (a key column of p); C 'A' committed."""
    company = model.Concept("C", identify_by={"code": String})
    person = model.Concept("P", identify_by={"id": Integer})
    person.emp = model.Property(f"{person} works for {company:emp}")
    model.define(company.new(code="A"))
    return model, company, person


def _frame_keys(model, company, person):
    data = model.data(pd.DataFrame({"id": [7, 8], "c": ["A", "ZZ"]}))
    return (person.new(id=data.id, emp=data.c),)


# Loads that name the C 'ZZ', which does not exist.
REFUSED_LOADS = {
    "frame key column": _frame_keys,
    "literal key": lambda model, company, person: (person.new(id=7, emp="ZZ"),),
    "lookup": lambda model, company, person: (person.new(id=7, emp=company.lookup(code="ZZ")),),
}


@pytest.mark.parametrize("load", REFUSED_LOADS.values(), ids=REFUSED_LOADS.keys())
def test_a_load_refused_inside_the_callers_transaction_keeps_their_writes(staff, load):
    model, company, person = staff
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('MINE')")
    with pytest.raises(ValueError, match="ZZ"):
        model.define(*load(model, company, person))
        model.con.execute("SELECT 1").fetchall()
    model.con.execute("COMMIT")
    assert rows(model.con, "SELECT code FROM c") == [("A",), ("MINE",)]
    assert rows(model.con, "SELECT id FROM p") == []


# Each commits the connection's open transaction.
COMMITS = {
    "COMMIT": lambda con: con.execute("COMMIT").fetchall(),
    "END": lambda con: con.execute("END").fetchall(),
    "commit()": lambda con: con.commit(),
    "sql('COMMIT')": lambda con: con.sql("COMMIT"),
}


@pytest.mark.parametrize("commit", COMMITS.values(), ids=COMMITS.keys())
def test_the_commit_of_a_transaction_a_load_aborted_raises(staff, commit):
    """A lookup through what the load itself writes is judged after its writes: the
    refusal aborts the caller's transaction, whose COMMIT then raises instead of
    rolling back their writes unannounced, until they roll it back."""
    model, company, person = staff
    person.code = model.Property(f"{person} has {String:code}")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('MINE')")
    with pytest.raises(ValueError, match="ZZ") as refusal:
        model.define(person.new(id=7, code="ZZ"), person.emp(company.lookup(code=person.code)))
        model.con.execute("SELECT 1").fetchall()
    assert any("COMMIT raises" in note for note in refusal.value.__notes__)
    for _ in range(2):
        with pytest.raises(duckdb.TransactionException, match="COMMIT refused.*ZZ"):
            commit(model.con)
    model.con.rollback()
    assert rows(model.con, "SELECT code FROM c") == [("A",)]
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('NEXT')")
    commit(model.con)
    assert rows(model.con, "SELECT code FROM c") == [("A",), ("NEXT",)]


@pytest.fixture
def capacities(model):
    """Five nodes of capacity 1.0 and a problem: amounts up to their capacities, summed."""
    node = model.Concept("Node", identify_by={"id": Integer})
    node.cap = model.Property(f"{node} has {Float:cap}")
    node.amt = model.Property(f"{node} has {Float:amt}")
    model.con.execute("INSERT INTO node (id, cap) SELECT range, 1.0 FROM range(5)")

    def problem():
        made = Problem(model)
        made.solve_for(node.amt, lower=0, upper=10)
        made.satisfy(node.amt <= node.cap, name="capc")
        made.maximize(agg.sum(node.amt))
        return made

    return model, problem


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
def test_a_solve_inside_the_callers_transaction_solves_its_uncommitted_rows(capacities, end):
    """The warm re-solve and a new problem both ground on the transaction's
    capacities, and the plan written back is theirs; a ROLLBACK takes the plan
    with the capacities, and the solve after it is again the committed data's."""
    model, problem = capacities
    kept = problem()
    kept.solve()
    assert kept.solve_info().objective_value == pytest.approx(5.0)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("UPDATE node SET cap = 2.0 WHERE id < 3")
    model.con.execute("INSERT INTO node (id, cap) VALUES (7, 0.5)")
    model.con.execute("DELETE FROM node WHERE id = 4")
    inside = [(0, 2.0), (1, 2.0), (2, 2.0), (3, 1.0), (7, 0.5)]
    for made in (kept, problem()):
        made.solve()
        info = made.solve_info()
        assert (info.termination_status, info.objective_value) == ("OPTIMAL", pytest.approx(7.5))
        assert rows(model.con, "SELECT id, amt FROM node") == inside
    model.con.execute(end)
    if end == "ROLLBACK":
        assert rows(model.con, "SELECT id, amt FROM node") == [(i, 1.0) for i in range(5)]
        kept.solve()
        assert kept.solve_info().objective_value == pytest.approx(5.0)
    else:
        assert rows(model.con, "SELECT id, amt FROM node") == inside
        kept.solve()
        assert kept.solve_info().objective_value == pytest.approx(7.5)


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
def test_a_solve_reading_a_rule_inside_the_callers_transaction_reads_its_derived_rows(
    capacities, end
):
    """The rule is evaluated inside the transaction, on the caller's connection:
    the problem reads the rows derived from the transaction's capacities, and a
    ROLLBACK takes them back with the capacities."""
    model, problem = capacities
    node = next(c for c in model.concepts if c._concept_name == "Node")
    node.big = model.Relationship(f"{node} is big")
    model.where(node.cap > 1.5).define(node.big())
    reading = problem()
    reading.satisfy(model.where(node.big()).require(node.amt <= 1.5), name="bigc")
    reading.solve()
    assert reading.solve_info().objective_value == pytest.approx(5.0)
    model.con.execute("BEGIN")
    model.con.execute("UPDATE node SET cap = 2.0 WHERE id < 2")
    reading.solve()
    # two big nodes held to 1.5, three of capacity 1.0
    assert reading.solve_info().objective_value == pytest.approx(6.0)
    made = problem()
    made.solve()
    assert made.solve_info().objective_value == pytest.approx(7.0)
    model.con.execute(end)
    reading.solve()
    assert reading.solve_info().objective_value == pytest.approx(5.0 if end == "ROLLBACK" else 6.0)


# A grounding's rows handed to the solve that are not those its feed gathered.
def _cut(blob: bytes) -> bytes:
    return blob[:-1]


def _foreign_tag(blob: bytes) -> bytes:
    # the first query's tag, right after the magic and the query count
    return blob[:8] + (99).to_bytes(4, "little") + blob[12:]


MALFORMED = {
    "empty": lambda blob: b"",
    "not a feed's": lambda blob: b"JUNK" + blob[4:],
    "cut short": _cut,
    "a longer tail": lambda blob: blob + b"\0",
    "a query the plan has not": _foreign_tag,
}


@pytest.mark.parametrize("spoil", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_grounding_not_of_the_feed_is_refused(capacities, spoil):
    model, problem = capacities
    text = serialize_prescriptive_problem(problem())
    feed = model.con.execute("SELECT drev_solve_grounding_sql(?)", [text]).fetchall()[0][0]
    blob = model.con.execute(feed).fetchall()[0][0]
    solve = (
        "SELECT status FROM drev_solve_prescriptive(?, false, 1, grounding => ?) "
        "WHERE element_type = 'status'"
    )
    assert model.con.execute(solve, [text, blob]).fetchall() == [("OPTIMAL",)]
    with pytest.raises(duckdb.Error, match="grounding's rows"):
        model.con.execute(solve, [text, spoil(bytes(blob))]).fetchall()


def test_a_solve_inside_a_transaction_that_wrote_nothing_it_reads_runs_there(capacities):
    model, problem = capacities
    model.con.execute("CREATE TABLE audit (note VARCHAR)")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO audit VALUES ('planning')")
    made = problem()
    made.solve()
    assert made.solve_info().objective_value == pytest.approx(5.0)
    assert rows(model.con, "SELECT amt FROM node") == [(1.0,)] * 5
    model.con.execute("ROLLBACK")
    assert rows(model.con, "SELECT count(*) FROM audit") == [(0,)]


def test_graphs_and_paths_read_the_callers_transaction(model):
    """Both run inside the caller's own statement: they see its uncommitted edges,
    and not once it rolled them back."""
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    node.a = model.Relationship(f"{node} a {node:dst}")
    graph = Graph(
        model, directed=True, weighted=False, node_concept=node, edge_concept=link,
        edge_src_relationship=link.src, edge_dst_relationship=link.dst,
    )  # fmt: skip
    model.define(*(node.new(id=i) for i in range(3)))
    model.define(link.new(id=0, src=node.lookup(id=0), dst=node.lookup(id=1)))
    model.con.execute("INSERT INTO rel_node_a_node VALUES (0, 1)")
    walk = model.rpq([0], rpq.star(node.a)).paths()
    reached = model.select(walk.src, walk.dst)

    def answers():
        degrees = graph.outdegree().to_df().values.tolist()
        return sorted(map(tuple, degrees)), sorted(map(tuple, reached.to_df().values.tolist()))

    before = answers()
    assert before == ([(0, 1), (1, 0), (2, 0)], [(0, 0), (0, 1)])
    model.con.execute("BEGIN")
    model.define(link.new(id=1, src=node.lookup(id=0), dst=node.lookup(id=2)))
    model.con.execute("INSERT INTO rel_node_a_node VALUES (1, 2)")
    assert answers() == ([(0, 2), (1, 0), (2, 0)], [(0, 0), (0, 1), (0, 2)])
    model.con.execute("ROLLBACK")
    assert answers() == before


@pytest.fixture
def chain(model):
    """Nodes 0..4 with a value each, hops 0->1->2, a flag rule over the values and
    the hops' transitive closure (a recursive rule)."""
    node = model.Concept("Node", identify_by={"id": Integer})
    node.val = model.Property(f"{node} has {Integer:val}")
    node.big = model.Relationship(f"{node} is big")
    node.hop = model.Relationship(f"{node} hops to {node:nxt}")
    node.reach = model.Relationship(f"{node} reaches {node:far}")
    model.define(*(node.new(id=i, val=i) for i in range(5)))
    model.define(*(node.new(id=i, hop=i + 1) for i in range(2)))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.val > 2).define(node.big())
    model.where(node.hop(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.hop(b, c)).define(node.reach(a, c))
    return model, node


# The rows the rules derive, computed by hand over the base tables as the
# connection sees them.
_BIG_BY_HAND = "SELECT id FROM node WHERE val > 2"
_REACH_BY_HAND = """
    WITH RECURSIVE r(a, b) AS (
        SELECT source_id, target_id FROM rel_node_hop_node
        UNION SELECT r.a, h.target_id FROM r JOIN rel_node_hop_node h ON r.b = h.source_id)
    SELECT a, b FROM r"""


def _derived_by_question(model, node):
    a, b = node.ref(), node.ref()
    big = model.where(node.big()).select(node.id).to_df().values.tolist()
    reach = model.where(node.reach(a, b)).select(a.id, b.id.alias("t")).to_df().values.tolist()
    return sorted(map(tuple, big)), sorted(map(tuple, reach))


def _derived_by_sql(model, node):
    big = rows(model.con, "SELECT id FROM node WHERE big")
    return big, rows(model.con, "SELECT source_id, target_id FROM rel_node_reach_node")


READERS = {"a question": _derived_by_question, "plain SQL": _derived_by_sql}


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT"])
@pytest.mark.parametrize("read", READERS.values(), ids=READERS.keys())
def test_rules_read_inside_the_callers_transaction_derive_from_its_rows(chain, read, end):
    """A question, or plain SQL of a derived table, inside a transaction that wrote
    what the rules read answers what the rules derive from the transaction's rows
    (hand SQL over the same rows), through two rounds of writes; after a ROLLBACK
    the committed rows' answer is back, after a COMMIT the transaction's stays."""
    model, node = chain

    def by_hand():
        return rows(model.con, _BIG_BY_HAND), rows(model.con, _REACH_BY_HAND)

    committed = read(model, node)
    assert committed == by_hand() == ([(3,), (4,)], [(0, 1), (0, 2), (1, 2)])
    model.con.execute("BEGIN")
    model.con.execute("UPDATE node SET val = 9 WHERE id = 0")
    model.con.execute("INSERT INTO rel_node_hop_node VALUES (2, 3)")
    first = read(model, node)
    assert first == by_hand()
    assert first[0] == [(0,), (3,), (4,)] and (0, 3) in first[1]
    model.con.execute("DELETE FROM rel_node_hop_node WHERE source_id = 1")
    model.con.execute("UPDATE node SET val = 0 WHERE id = 4")
    second = read(model, node)
    assert second == by_hand() == ([(0,), (3,)], [(0, 1), (2, 3)])
    model.con.execute(end)
    assert read(model, node) == by_hand() == (committed if end == "ROLLBACK" else second)
    # the other reader agrees: the rules' state holds what is stored
    other = _derived_by_sql if read is _derived_by_question else _derived_by_question
    assert other(model, node) == by_hand()


def test_a_rule_failing_on_the_transactions_rows_leaves_it_to_be_rolled_back(model):
    """Two values derived for one property inside the transaction: the question
    raises, naming the property and that only ROLLBACK is left; the COMMIT is
    refused rather than rolling back unannounced; after the ROLLBACK the committed
    answer stands and the rules evaluate in the next transaction."""
    emp = model.Concept("Employee", identify_by={"id": Integer})
    dept = model.Concept("Dept", identify_by={"code": String})
    dept.head = model.Property(f"{dept} is headed by {emp:head}")
    emp.works_in = model.Relationship(f"{emp} works in {dept:dept}")
    emp.manager = model.Property(f"{emp} is managed by {emp:manager}")
    model.define(*(emp.new(id=i) for i in (1, 2, 3)))
    model.define(
        dept.new(code="R", head=emp.lookup(id=1)), dept.new(code="S", head=emp.lookup(id=2))
    )
    model.define(emp.works_in(emp.lookup(id=3), dept.lookup(code="R")))
    e, d, h, x = emp.ref(), dept.ref(), emp.ref(), emp.ref()
    model.where(emp.works_in(e, d), d.head(h)).define(e.manager(h))
    managers = model.where(e.manager(x)).select(e.id, x.id.alias("manager"))
    assert managers.to_df().values.tolist() == [[3, 1]]
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO rel_employee_works_in_dept VALUES (3, 'S')")
    with pytest.raises(
        ValueError, match=r"Employee\.manager.*only be rolled back now \(ROLLBACK\)"
    ):
        managers.to_df()
    with pytest.raises(duckdb.TransactionException, match="COMMIT refused"):
        model.con.execute("COMMIT")
    model.con.execute("ROLLBACK")
    assert managers.to_df().values.tolist() == [[3, 1]]
    model.con.execute("BEGIN")
    model.con.execute("UPDATE dept SET head_id = 2 WHERE code = 'R'")
    assert managers.to_df().values.tolist() == [[3, 2]]
    model.con.execute("COMMIT")
    assert managers.to_df().values.tolist() == [[3, 2]]


# Answers the host hands the engine's rounds that no run of them gave.
HOST_ROUND_FAULTS = {
    "not counts": ("all", "1,x", "whole numbers separated by ','"),
    "an empty count": ("all", "1,,2", "whole numbers separated by ','"),
    "more counts than commands": ("all", ",".join(["0"] * 5000), "more counts were given"),
    "a rule not registered": ('["nope"]', "", "no rule named 'nope'"),
}


@pytest.mark.parametrize(
    ("names", "answers", "words"), HOST_ROUND_FAULTS.values(), ids=HOST_ROUND_FAULTS.keys()
)
def test_rounds_handed_answers_no_run_gave_are_refused(chain, names, answers, words):
    model, _node = chain
    model.con.execute("SELECT count(*) FROM rel_node_reach_node").fetchall()  # registered
    with pytest.raises(duckdb.Error, match=re.escape(words)):
        model.con.execute("SELECT drev_datalog_host_rounds(?, ?)", [names, answers]).fetchall()


def test_rules_derived_in_a_transaction_the_model_did_not_see_open_stay_due():
    """BEGIN and ROLLBACK sent around the model's connection: the rules settle
    inside that transaction, over its rows, and after its unseen ROLLBACK the
    next read settles again, a committed write from before it included."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model("x", connection=con)
    node = model.Concept("Node", identify_by={"id": Integer})
    node.val = model.Property(f"{node} has {Integer:val}")
    node.big = model.Relationship(f"{node} is big")
    model.define(*(node.new(id=i, val=i) for i in range(5)))
    model.where(node.val > 2).define(node.big())
    question = model.where(node.big()).select(node.id)

    def answers():
        asked = sorted(map(tuple, question.to_df().values.tolist()))
        assert rows(model.con, "SELECT id FROM node WHERE big") == asked
        return asked

    assert answers() == rows(con, _BIG_BY_HAND) == [(3,), (4,)]
    model.con.execute("UPDATE node SET val = 9 WHERE id = 0")  # committed, the rules due
    con.execute("BEGIN")
    model.con.execute("UPDATE node SET val = 9 WHERE id = 1")
    assert answers() == rows(con, _BIG_BY_HAND) == [(0,), (1,), (3,), (4,)]
    con.execute("ROLLBACK")
    assert answers() == rows(con, _BIG_BY_HAND) == [(0,), (3,), (4,)]
    con.close()
