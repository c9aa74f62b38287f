"""A flag on a concept standing on the user's own table is kept in a table of the library's
own: the user's table keeps exactly its columns, so the user's own statements go on
working. Every question over the flag (its test, its negation, its value) answers as hand
SQL over the same rows, through the user's edits that make a rule derive it and take it back;
loads, procedures and rules write it there too."""

from __future__ import annotations

from types import SimpleNamespace

import pandas as pd
import pytest

from korvo_duckdb import JoinTable, not_, where
from korvo_duckdb.reasoners.predictive.predictive_data import get_df
from korvo_duckdb.types import Integer

HOT = "coalesce(load > 40, false)"  # the rule's condition; a missing load is not hot
EDITS = [
    "INSERT INTO stops VALUES (5, 90)",  # the user's own insert, by position
    "UPDATE stops SET load = 1 WHERE id = 2",  # the rule takes its flag back
    "UPDATE stops SET load = 60 WHERE id = 1",
    "UPDATE stops SET load = NULL WHERE id = 3",
    "DELETE FROM stops WHERE id = 5",
]


HEADS = {
    "called": lambda stop, s: s.hot(),
    "on the concept": lambda stop, s: stop.hot(s),
    "as a comparison": lambda stop, s: s.hot == True,  # noqa: E712
}


class Stops:
    def __init__(self, model, head=HEADS["called"]) -> None:
        self.model = model
        con = model.con
        con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, load INTEGER)")
        con.execute("INSERT INTO stops VALUES (1, 5), (2, 50), (3, 70), (4, NULL)")
        stop = self.stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
        model.Property(f"{stop} has {Integer:load}")
        stop.hot = model.Relationship(f"{stop} is hot")
        stop.cool = model.Relationship(f"{stop} is cool")
        s = stop.ref()
        where(s.load > 40).define(head(stop, s))
        where(not_(s.hot)).define(s.cool())

    def hand(self, sql: str) -> list:
        return sorted(tuple(row) for row in self.model.con._con.execute(sql).fetchall())

    def columns(self) -> list:
        return [row[0] for row in self.model.con._con.execute("DESCRIBE stops").fetchall()]


def answer(query) -> list:
    return sorted(tuple(row) for row in query.to_df().values.tolist())


@pytest.fixture
def stops(model) -> Stops:
    return Stops(model)


def test_the_users_own_insert_keeps_working_after_the_flag_and_its_rule_settle(stops):
    s = stops.stop.ref()
    assert answer(where(s.hot).select(s.id)) == [(2,), (3,)]
    assert stops.columns() == ["id", "load"]
    stops.model.con.execute("INSERT INTO stops VALUES (5, 90)")
    stops.model.con.execute("INSERT INTO stops (id) VALUES (6)")
    assert answer(where(s.hot).select(s.id)) == [(2,), (3,), (5,)]
    assert stops.columns() == ["id", "load"]


QUESTIONS = {
    "holds": (lambda s: where(s.hot).select(s.id), f"SELECT id FROM stops WHERE {HOT}"),
    "negated": (lambda s: where(not_(s.hot)).select(s.id), f"SELECT id FROM stops WHERE NOT {HOT}"),
    "negated call": (
        lambda s: where(not_(s.hot())).select(s.id),
        f"SELECT id FROM stops WHERE NOT {HOT}",
    ),
    "equals false": (
        lambda s: where(s.hot == False).select(s.id),  # noqa: E712
        f"SELECT id FROM stops WHERE NOT {HOT}",
    ),
    "its value": (lambda s: where(s.id > 0).select(s.id, s.hot), f"SELECT id, {HOT} FROM stops"),
    "a rule over its negation": (
        lambda s: where(s.cool).select(s.id),
        f"SELECT id FROM stops WHERE NOT {HOT}",
    ),
}


@pytest.mark.parametrize("form", QUESTIONS.values(), ids=QUESTIONS.keys())
def test_questions_over_the_flag_answer_as_hand_sql_through_every_edit(stops, form):
    question, sql = form
    s = stops.stop.ref()
    assert answer(question(s)) == stops.hand(sql)
    for edit in EDITS:
        stops.model.con.execute(edit)
        assert answer(question(s)) == stops.hand(sql), edit
    assert stops.columns() == ["id", "load"]


@pytest.mark.parametrize("head", HEADS.values(), ids=HEADS.keys())
def test_each_spelling_of_the_rules_head_derives_the_flag_and_takes_it_back(model, head):
    stops = Stops(model, head)
    s = stops.stop.ref()
    for edit in [None, *EDITS]:
        if edit:
            model.con.execute(edit)
        assert answer(where(s.hot).select(s.id)) == stops.hand(f"SELECT id FROM stops WHERE {HOT}")


def test_a_selected_flag_keeps_its_name_and_a_learner_reads_every_entity(stops):
    s = stops.stop.ref()
    assert list(where(s.id == 1).select(s.id, s.hot).to_df().columns) == ["id", "hot"]
    frame = get_df(SimpleNamespace(model=stops.model), stops.stop.hot)
    assert sorted(map(tuple, frame.values.tolist())) == stops.hand(f"SELECT id, {HOT} FROM stops")


def test_loads_write_the_flag_beside_the_table_and_a_false_one_holds_no_row(model):
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, load INTEGER)")
    con.execute("INSERT INTO stops VALUES (1, 5), (2, 6)")
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    model.Property(f"{stop} has {Integer:load}")
    stop.hot = model.Relationship(f"{stop} is hot")
    model.define(stop.hot(stop.lookup(id=1)))
    model.define(stop.new(id=3, load=1, hot=True), stop.new(id=4, load=1, hot=False))
    frame = model.data(pd.DataFrame({"id": [5, 6], "load": [1, 1], "hot": [True, False]}))
    model.define(stop.new(id=frame.id, load=frame.load, hot=frame.hot))
    con.execute("INSERT INTO stops VALUES (7, 1), (8, 1), (9, 1)")
    named = model.data(pd.DataFrame({"k": [8, 9]}))
    model.define(stop.hot(stop.lookup(id=named.k)))
    s = stop.ref()
    hot = {1, 3, 5, 8, 9}
    assert answer(where(s.id > 0).select(s.id, s.hot)) == [(i, i in hot) for i in range(1, 10)]
    assert answer(where(not_(s.hot)).select(s.id)) == [(i,) for i in (2, 4, 6, 7)]
    assert [row[0] for row in con._con.execute("DESCRIBE stops").fetchall()] == ["id", "load"]


def test_a_procedure_assigns_and_merges_the_flag_beside_the_table(model):
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, load INTEGER)")
    con.execute("INSERT INTO stops SELECT range, range * 10 FROM range(1, 6)")
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    model.Property(f"{stop} has {Integer:load}")
    stop.busy = model.Relationship(f"{stop} is busy")
    s = stop.ref()
    with model.procedure(stop.busy) as p:
        p.assign(stop.busy(s, s.load > 20), s.id > 0)
    assert answer(where(s.id > 0).select(s.id, s.busy)) == [(i, i > 2) for i in range(1, 6)]
    with model.procedure(stop.busy) as p:
        p.with_arity(0).upsert(stop.busy(s, s.id == 1), s.id < 4)  # 1 starts, 2 stays off, 3 stops
    assert answer(where(s.busy).select(s.id)) == [(1,), (4,), (5,)]
    assert answer(where(s.id > 0).select(s.id, s.busy)) == [
        (i, i in (1, 4, 5)) for i in range(1, 6)
    ]
    con.execute("INSERT INTO stops VALUES (6, 60)")
    assert [row[0] for row in con._con.execute("DESCRIBE stops").fetchall()] == ["id", "load"]


def hot_closure(model) -> set:
    """The pairs joined by a walk whose every step ends at a hot stop, from the rows."""
    con = model.con._con
    hot = {row[0] for row in con.execute(f"SELECT id FROM stops WHERE {HOT}").fetchall()}
    steps = {(a, b) for a, b in con.execute("SELECT src, dst FROM links").fetchall() if b in hot}
    found = set(steps)
    while more := {(a, d) for a, b in found for c, d in steps if b == c} - found:
        found |= more
    return found


@pytest.mark.parametrize("datalog_evaluator", ["auto", "sql"])
def test_a_recursive_rule_over_the_flag_follows_the_users_edits(model):
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, load INTEGER)")
    con.execute("CREATE TABLE links (src BIGINT, dst BIGINT, PRIMARY KEY (src, dst))")
    con.execute("INSERT INTO stops VALUES (1, 5), (2, 50), (3, 70), (4, 1), (5, 80)")
    con.execute("INSERT INTO links VALUES (1, 2), (2, 3), (3, 4), (4, 5), (2, 5)")
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    model.Property(f"{stop} has {Integer:load}")
    stop.hot = model.Relationship(f"{stop} is hot")
    link = model.Relationship(f"{stop} links to {stop}", mapped_to=JoinTable("links", "src", "dst"))
    reach = model.Relationship(f"{stop} reaches hot {stop}")
    a, b, c = stop.ref(), stop.ref(), stop.ref()
    where(a.load > 40).define(a.hot())
    where(link(a, b), b.hot).define(reach(a, b))
    where(reach(a, b), link(b, c), c.hot).define(reach(a, c))
    x, y = stop.ref(), stop.ref()
    whole = where(reach(x, y)).select(x.id, y.id.alias("t"))
    bound = where(reach(x, y), x.id == 1).select(y.id.alias("t"))
    edits = [
        "UPDATE stops SET load = 1 WHERE id = 3",  # a stop cools: its walks go
        "INSERT INTO stops VALUES (6, 99)",  # the user's own insert, by position
        "INSERT INTO links VALUES (5, 6)",
    ]
    for edit in [None, *edits]:
        if edit:
            con.execute(edit)
        assert set(map(tuple, whole.to_df().values.tolist())) == hot_closure(model), edit
        assert set(bound.to_df()["t"]) == {t for s, t in hot_closure(model) if s == 1}, edit


def test_a_subtype_of_an_adopted_concept_keeps_the_flag_beside_its_own_table(model):
    model.con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, load INTEGER)")
    model.con.execute("INSERT INTO stops VALUES (1, 5), (2, 50)")
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    hub = model.Concept("Hub", extends=[stop])
    stop.hot = model.Relationship(f"{stop} is hot")
    model.define(hub.new(id=7, hot=True), hub.new(id=8), stop.new(id=2, hot=True))
    model.con.execute("INSERT INTO stops VALUES (3, 1)")
    s, h = stop.ref(), hub.ref()
    assert answer(where(s.hot).select(s.id)) == [(2,)]
    assert answer(where(h.id > 0).select(h.id, h.hot)) == [(7, True), (8, False)]
