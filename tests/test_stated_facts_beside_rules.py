"""Facts stated in a relation that a rule derives too stay stated: the relation is what the
facts state and what the rule derives, through every evaluation that takes the rule's rows
back and derives them again, writes through `model.con`, and a rule set aside on bad data
and mended. A flag stated of a whole concept holds for each of its members. Answers are
checked against plain SQL over the same rows."""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb import where
from korvo_duckdb.std import numbers
from korvo_duckdb.types import Integer, String

STATED = (1, 9)  # 9 is derived by the rule as well, until its size drops
RULE = "size > 8"


class Stops:
    """Stops 1..10 of size = id, on the user's own table or on the library's."""

    def __init__(self, model, storage: str) -> None:
        self.model, self.own = model, storage == "own"
        con = model.con
        if self.own:
            con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY, size BIGINT, code VARCHAR)")
            stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
        else:
            stop = model.Concept("Stop", identify_by={"id": Integer})
        model.Property(f"{stop} has {Integer:size}")
        model.Property(f"{stop} carries {String:code}")
        self.table = stop.table_name
        con.execute(
            f"INSERT INTO {self.table} (id, size, code) "
            "SELECT range, range, CAST(range AS VARCHAR) FROM range(1, 11)"
        )
        stop.hot = model.Relationship(f"{stop} is hot")
        stop.link = model.Relationship(f"{stop} links to {stop}")
        self.stop = stop

    def hot(self) -> list:
        s = self.stop.ref()
        return sorted(where(s.hot()).select(s.id.alias("i")).to_df()["i"].tolist())

    def hot_by_sql(self) -> list:
        """The flag as plain SQL reads it through the model's connection."""
        sql = (
            "SELECT source_id FROM rel_stops_hot WHERE hot"
            if self.own
            else f"SELECT id FROM {self.table} WHERE hot"
        )
        return sorted(row[0] for row in self.model.con.execute(sql).fetchall())

    def hand(self, condition: str = RULE, stated: tuple = STATED) -> list:
        rows = self.model.con._con.execute(
            f"SELECT id FROM {self.table} WHERE {condition} OR list_contains(?, id) ORDER BY id",
            [list(stated)],
        ).fetchall()
        return [row[0] for row in rows]


def state_by_lookup(world: Stops) -> None:
    for key in STATED:
        world.model.define(world.stop.hot(world.stop.lookup(id=key)))


def state_by_lookup_call(world: Stops) -> None:
    for key in STATED:
        world.model.define(world.stop.lookup(id=key).hot())


def state_by_frame(world: Stops) -> None:
    frame = world.model.data(pd.DataFrame({"k": list(STATED)}))
    world.model.define(world.stop.hot(world.stop.lookup(id=frame.k)))


def state_by_creation(world: Stops) -> None:
    for key in STATED:
        world.model.define(world.stop.new(id=key, hot=True))


STATINGS = {
    "lookup": state_by_lookup,
    "lookup call": state_by_lookup_call,
    "frame": state_by_frame,
    "created": state_by_creation,
}
EDITS = [
    "UPDATE {t} SET size = 0 WHERE id = 9",  # the rule no longer derives a stated row
    "UPDATE {t} SET size = 0 WHERE id = 10",  # nor one it alone derived
    "UPDATE {t} SET size = 50 WHERE id = 9",  # derives it again
    "UPDATE {t} SET size = 0 WHERE id = 9",
    "UPDATE {t} SET size = 20 WHERE id = 1",
    "UPDATE {t} SET size = 1 WHERE id = 1",
]


@pytest.mark.parametrize("storage", ["own", "library"])
@pytest.mark.parametrize("stating", STATINGS.values(), ids=STATINGS.keys())
@pytest.mark.parametrize("order", ["facts first", "after a question"])
def test_stated_flags_survive_every_evaluation_of_the_rule(model, storage, stating, order):
    world = Stops(model, storage)
    s = world.stop.ref()
    if order == "facts first":
        stating(world)
        where(s.size > 8).define(s.hot())
    else:
        where(s.size > 8).define(s.hot())
        assert world.hot() == world.hand(stated=())
        stating(world)
    for edit in [None, *EDITS]:
        if edit:
            model.con.execute(edit.format(t=world.table))
        assert world.hot() == world.hand() == world.hot_by_sql(), edit


@pytest.mark.parametrize("storage", ["own", "library"])
def test_stated_links_survive_every_evaluation_of_the_rule(model, storage):
    world = Stops(model, storage)
    a, b = world.stop.ref(), world.stop.ref()
    where(a.size > 8, b.id == 1).define(a.link(b))
    model.define(world.stop.link(world.stop.lookup(id=9), world.stop.lookup(id=1)))
    x, y = world.stop.ref(), world.stop.ref()
    links = where(x.link(y)).select(x.id.alias("i"), y.id.alias("j"))
    for edit in [None, *EDITS]:
        if edit:
            model.con.execute(edit.format(t=world.table))
        got = sorted(map(tuple, links.to_df().values.tolist()))
        assert got == [(i, 1) for i in world.hand(stated=(9,))], edit


@pytest.mark.parametrize("storage", ["own", "library"])
def test_stated_flags_survive_a_rule_set_aside_on_bad_data_and_mended(model, storage):
    world = Stops(model, storage)
    s = world.stop.ref()
    state_by_lookup(world)
    where(numbers.cast(s.code, "INTEGER") > 8).define(s.hot())
    assert world.hot() == world.hand()
    model.con.execute(f"UPDATE {world.table} SET code = 'x' WHERE id = 2")
    with pytest.raises(ValueError, match="cannot be evaluated on the data as it stands"):
        world.hot()
    model.con.execute(f"UPDATE {world.table} SET code = '0' WHERE id IN (2, 9)")
    assert (
        world.hot() == world.hand("CAST(code AS INTEGER) > 8") == world.hot_by_sql() == [1, 9, 10]
    )


WHOLE = {
    "on the concept": lambda stop: stop.hot(stop),
    "called": lambda stop: stop.hot(),
    "given true": lambda stop: stop.hot(True),
    "as a comparison": lambda stop: stop.hot == True,  # noqa: E712
}


@pytest.mark.parametrize("storage", ["own", "library"])
@pytest.mark.parametrize("spelling", WHOLE.values(), ids=WHOLE.keys())
def test_a_flag_stated_of_a_whole_concept_holds_for_each_member(model, storage, spelling):
    world = Stops(model, storage)
    model.define(spelling(world.stop))
    assert world.hot() == world.hot_by_sql() == world.hand("true", ())
    # stated of the members present then: a later stop is not hot
    model.con.execute(f"INSERT INTO {world.table} (id, size) VALUES (11, 11)")
    assert world.hot() == list(range(1, 11))


@pytest.mark.parametrize("storage", ["own", "library"])
def test_a_flag_stated_of_a_whole_concept_beside_its_rule_survives_it(model, storage):
    world = Stops(model, storage)
    s = world.stop.ref()
    where(s.size > 8).define(s.hot())
    assert world.hot() == [9, 10]
    model.define(world.stop.hot(world.stop))
    model.con.execute(f"UPDATE {world.table} SET size = 0")
    assert world.hot() == world.hot_by_sql() == list(range(1, 11))


def test_an_unconditional_define_of_a_flag_a_rule_derives_is_refused(model):
    # the rule's head is spelled as a call on the reference, the fact as a call of the
    # relationship: one relation all the same
    world = Stops(model, "own")
    s = world.stop.ref()
    where(s.size > 8).define(s.hot())
    with pytest.raises(ValueError, match="define_facts"):
        where().define(world.stop.hot(world.stop.lookup(id=1)))
    assert world.hot() == [9, 10]
