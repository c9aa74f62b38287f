"""`Concept.new(...)` of an entity already stored, or stated twice in one load: every
value it states is kept where the column is unset, and a value that differs from a
stored or another stated one is refused, naming the entity, the property and both
values, with nothing of the load written. Every road of entity rows is taken: literal
VALUES, a large literal group written over a frame, frame columns, and the
unconditional define of a query."""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb import Model
from korvo_duckdb.types import Integer, String


@pytest.fixture
def people():
    m = Model()
    person = m.Concept("P", identify_by={"id": Integer})
    person.age = m.Property(f"{person} has {Integer:age}")
    person.city = m.Property(f"{person} lives in {String:city}")
    person.hot = m.Relationship(f"{person} is hot")
    yield m, person
    m.con.close()


def _rows(m) -> list:
    return m.con.execute("SELECT id, age, city FROM p ORDER BY id").fetchall()


def _frame(m, **columns):
    return m.data(pd.DataFrame(columns))


def test_the_issue_s_two_spellings_give_one_store(people):
    m, person = people
    m.define(person.new(id=1, age=10), person.new(id=1, city="Oslo"))
    m.define(person.new(id=2, age=20))
    m.define(person.new(id=2, city="Rome"))
    got = m.select(person.id, person.age, person.city).to_df().sort_values("id")
    assert got.values.tolist() == [[1, 10, "Oslo"], [2, 20, "Rome"]]
    # the same as stating the value as a property fact
    m.define(person.new(id=3, age=30))
    m.define(person.city(person.lookup(id=3), "Bern"))
    assert _rows(m)[-1] == (3, 30, "Bern")


ROADS = ["values", "frame of literals", "frame columns", "query define"]


def _state(m, person, road: str, ids: list, **values) -> None:
    """`person.new(id=..., **values)` for every id, by one road of entity rows."""
    if road == "values":
        m.define(
            *[person.new(id=i, **{k: v[n] for k, v in values.items()}) for n, i in enumerate(ids)]
        )
    elif road == "frame of literals":
        # more rows than a VALUES statement takes: written over a registered frame
        extra = list(range(1000, 1100))
        facts = [
            person.new(id=i, **{k: v[n] for k, v in values.items()}) for n, i in enumerate(ids)
        ]
        m.define(*facts, *[person.new(id=i) for i in extra])
    elif road == "frame columns":
        frame = _frame(m, id=ids, **values)
        m.define(person.new(id=frame.id, **{k: getattr(frame, k) for k in values}))
    else:
        frame = _frame(m, id=ids, **values)
        m.where().define(person.new(id=frame.id, **{k: getattr(frame, k) for k in values}))


@pytest.mark.parametrize("road", ROADS)
def test_values_stated_for_stored_entities_fill_their_unset_columns(people, road):
    m, person = people
    _state(m, person, road, [1, 2], age=[10, 20])
    _state(m, person, road, [1, 2, 3], city=["Oslo", "Rome", "Bern"])
    # a repeated value is no conflict
    _state(m, person, road, [2], age=[20])
    assert [row for row in _rows(m) if row[0] < 1000] == [
        (1, 10, "Oslo"),
        (2, 20, "Rome"),
        (3, None, "Bern"),
    ]


@pytest.mark.parametrize("road", ROADS)
def test_a_value_differing_from_the_stored_one_is_refused_with_nothing_written(people, road):
    m, person = people
    m.define(person.new(id=1, age=10), person.new(id=2, age=20))
    before = _rows(m)
    with pytest.raises(ValueError) as refused:
        _state(m, person, road, [2, 9], age=[21, 90])
    text = str(refused.value)
    assert "P.age = 21" in text and "P.lookup(id=2)" in text and "P.age = 20" in text
    assert "nothing of this load was written" in text
    assert _rows(m) == before


def test_two_values_stated_in_one_load_are_refused(people):
    m, person = people
    with pytest.raises(ValueError, match=r"two values of P.age for P.lookup\(id=3\): 1 and 2"):
        m.define(person.new(id=3, age=1), person.new(id=3, age=2))
    frame = _frame(m, id=[4, 4], city=["A", "B"])
    with pytest.raises(ValueError, match=r"two values of P.city for P.lookup\(id=4\): 'A' and 'B'"):
        m.define(person.new(id=frame.id, city=frame.city))
    assert _rows(m) == []


def test_a_flag_stated_again_is_set_and_never_conflicts(people):
    m, person = people
    m.define(person.new(id=1, age=10))
    m.define(person.new(id=1, hot=()))
    m.define(person.new(id=1))
    assert m.con.execute("SELECT id, age, hot FROM p").fetchall() == [(1, 10, True)]
    s = person.ref()
    assert m.where(person.hot(s)).select(s.id).to_df()["id"].tolist() == [1]
