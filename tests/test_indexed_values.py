"""Values of one concept indexed by further roles: their bridge, their definitions, their reads.

``f"{Item} on {Integer:day} costs {Float:price}"`` gives an item one price per
day. Declared as a property or as a relationship it is kept in one bridge
keyed by the item and the day; every way of stating it writes that bridge, and
a query reads the day and the price back through the call.
"""

import pandas as pd
import pytest
from db_helpers import columns, primary_key, rows

from korvo_duckdb.types import Float, Integer

BRIDGE = "rel_item_daily"


@pytest.fixture(params=["Property", "Relationship"])
def shop(request, model):
    item = model.Concept("Item", identify_by={"id": Integer})
    declare = getattr(model, request.param)
    item.daily = declare(f"{item} on {Integer:day} costs {Float:price}")
    model.define(item.new(id=1), item.new(id=2), item.new(id=3))
    return model, item


def stored(model):
    return rows(model, f"SELECT source_id, day, daily FROM {BRIDGE} ORDER BY ALL")


def read_back(model, item, conditions=None):
    d, p = Integer.ref("d"), Float.ref("p")
    query = model.where(item.daily(item, d, p), *(conditions(d, p) if conditions else ()))
    frame = query.select(item.id, d, p).to_df()
    return sorted(tuple(row) for row in frame.itertuples(index=False, name=None))


def test_the_value_is_kept_per_entity_and_index(shop):
    model, item = shop
    assert columns(model, BRIDGE) == [
        ("source_id", "BIGINT"),
        ("day", "BIGINT"),
        ("daily", "DOUBLE"),
    ]
    assert primary_key(model, BRIDGE) == ["source_id", "day"]
    # The declaration's first name (the value's role) leaves nothing behind.
    assert columns(model, "rel_item_price") == []
    assert [name for name, _ in columns(model, "item")] == ["id"]


def test_every_way_of_stating_a_value_writes_the_bridge(shop):
    model, item = shop
    model.define(item.daily(item.lookup(id=1), 1, 2.5), item.daily(item.lookup(id=1), 2, 4.0))
    model.define(item.daily(item, 5, 9.5))  # every item present now
    model.where().define(item.daily(item, 6, 1.5))
    model.where(item.id == 2).define(item.daily(item, 7, 3.5))  # a rule
    expected = [
        (1, 1, 2.5),
        (1, 2, 4.0),
        *[(key, 5, 9.5) for key in (1, 2, 3)],
        *[(key, 6, 1.5) for key in (1, 2, 3)],
        (2, 7, 3.5),
    ]
    assert read_back(model, item) == sorted(expected)
    assert stored(model) == sorted(expected)
    # A second value for a key already held replaces it.
    model.define(item.daily(item.lookup(id=1), 1, 8.0))
    assert rows(model, f"SELECT daily FROM {BRIDGE} WHERE source_id = 1 AND day = 1") == [(8.0,)]


def test_a_rule_computes_indexed_values_and_follows_its_body(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.base = model.Property(f"{item} has {Float:base}")
    item.daily = model.Property(f"{item} on {Integer:day} costs {Float:price}")
    model.define(item.new(id=1, base=2.0), item.new(id=2, base=-1.0))
    model.where(item.base > 0).define(item.daily(item, 7, item.base * 3))
    assert read_back(model, item) == [(1, 7, 6.0)]
    model.define(item.new(id=3, base=5.0))
    by_hand = rows(model, "SELECT id, 7, base * 3 FROM item WHERE base > 0 ORDER BY id")
    assert read_back(model, item) == by_hand == [(1, 7, 6.0), (3, 7, 15.0)]


def test_the_index_is_read_through_the_call(shop):
    model, item = shop
    model.define(
        *(
            item.daily(item.lookup(id=key), day, price)
            for key, day, price in [(1, 1, 2.5), (1, 2, 4.0), (2, 2, 3.0), (3, 3, 7.0)]
        )
    )
    frame = pd.DataFrame(stored(model), columns=["id", "day", "price"])
    assert read_back(model, item) == sorted(frame.itertuples(index=False, name=None))
    # The index variable in conditions of its own, named before or after the call.
    late = read_back(model, item, lambda d, p: (d >= 2, p < 5))
    by_hand = frame[(frame.day >= 2) & (frame.price < 5)]
    assert late == sorted(by_hand.itertuples(index=False, name=None)) == [(1, 2, 4.0), (2, 2, 3.0)]
    d, p = Integer.ref("d"), Float.ref("p")
    early = model.where(d > 1, item.daily(item, d, p)).select(item.id, d, p).to_df()
    assert sorted(early.itertuples(index=False, name=None)) == [
        (1, 2, 4.0),
        (2, 2, 3.0),
        (3, 3, 7.0),
    ]
    # A literal index picks one day.
    one_day = model.where(item.daily(item, 2, p)).select(item.id, p).to_df()
    assert sorted(one_day.itertuples(index=False, name=None)) == [(1, 4.0), (2, 3.0)]


def test_one_index_variable_joins_two_calls(shop):
    model, item = shop
    model.define(
        *(
            item.daily(item.lookup(id=key), day, price)
            for key, day, price in [(1, 1, 2.5), (1, 2, 4.0), (2, 2, 3.0), (3, 1, 7.0)]
        )
    )
    a, b = item.ref(), item.ref()
    d, p, q = Integer.ref("d"), Float.ref("p"), Float.ref("q")
    frame = (
        model.where(a.daily(a, d, p), b.daily(b, d, q), a.id < b.id)
        .select(a.id, b.id, d, p, q)
        .to_df()
    )
    by_hand = rows(
        model,
        f"SELECT x.source_id, y.source_id, x.day, x.daily, y.daily FROM {BRIDGE} x "
        f"JOIN {BRIDGE} y ON x.day = y.day AND x.source_id < y.source_id ORDER BY ALL",
    )
    assert sorted(frame.itertuples(index=False, name=None)) == by_hand
    assert by_hand == [(1, 2, 2, 4.0, 3.0), (1, 3, 1, 2.5, 7.0)]


def test_an_indexed_property_has_no_column_of_its_own(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    with pytest.raises(ValueError, match=r"kept in a bridge table keyed by the entity"):
        model.Property(f"{item} on {Integer:day} costs {Float:price}", column_name="cost")
    assert columns(model, "rel_item_price") == []


@pytest.fixture
def meetings(model):
    from korvo_duckdb.relationship import JoinTable

    person = model.Concept("Person", identify_by={"id": Integer})
    person.hours = model.Property(f"{person} works {Float:hours}")
    person.met = model.Relationship(
        f"{person} meets {person:peer} on {Integer:day} for {Float:spent}"
    )
    person.owes = model.Property(
        f"{person} owes {person:lender} on {Integer:day} {Float:amount}",
        mapped_to=JoinTable("owed", "debtor", "lender"),
    )
    model.define(*(person.new(id=key, hours=float(key)) for key in (1, 2, 3)))
    return model, person


def test_a_rule_writes_a_weighted_relation_by_its_index(meetings):
    model, person = meetings
    a, b = person.ref(), person.ref()
    model.where(a.id < b.id).define(person.met(a, b, 3, a.hours + b.hours))
    model.where(a.id == 3, b.id == 1).define(a.met(b, 4, 0.5))
    model.where(a.id == 1, b.id == 2).define(person.owes(a, b, 9, a.hours * 10))
    by_hand = rows(
        model,
        "SELECT x.id, y.id, 3, x.hours + y.hours FROM person x JOIN person y ON x.id < y.id "
        "UNION ALL SELECT 3, 1, 4, 0.5 ORDER BY ALL",
    )
    assert rows(model, "SELECT * FROM rel_person_met_person ORDER BY ALL") == by_hand
    d, v = Integer.ref("d"), Float.ref("v")
    answer = model.where(a.met(b, d, v)).select(a.id, b.id, d, v).to_df()
    assert sorted(answer.itertuples(index=False, name=None)) == by_hand
    assert rows(model, "SELECT debtor, lender, day, amount FROM owed") == [(1, 2, 9, 10.0)]
    owed = model.where(person.owes(a, b, d, v)).select(a.id, b.id, d, v).to_df()
    assert owed.values.tolist() == [[1, 2, 9, 10.0]]


def test_a_frame_gives_index_values_and_values(shop):
    model, item = shop
    frame = pd.DataFrame({"id": [1, 2, 2], "day": [5, 5, 6], "price": [1.0, 2.0, 3.5]})
    df = model.data(frame)
    model.define(item.daily(item.lookup(id=df.id), df.day, df.price))
    model.define(item.lookup(id=3).daily(7, 0.5))
    expected = sorted([*frame.itertuples(index=False, name=None), (3, 7, 0.5)])
    assert stored(model) == read_back(model, item) == expected


def test_a_frame_gives_a_weighted_relation_its_index_and_value(meetings):
    model, person = meetings
    frame = pd.DataFrame({"a": [1, 2], "b": [2, 3], "day": [5, 6], "spent": [1.0, 2.5]})
    df = model.data(frame)
    model.define(person.met(person.lookup(id=df.a), person.lookup(id=df.b), df.day, df.spent))
    model.define(person.met(person.lookup(id=df.b), person.lookup(id=df.a), 8, df.spent))
    expected = sorted(
        [*frame.itertuples(index=False, name=None)]
        + [(b, a, 8, spent) for a, b, _day, spent in frame.itertuples(index=False, name=None)]
    )
    assert rows(model, "SELECT * FROM rel_person_met_person ORDER BY ALL") == expected
    a, b, d, v = person.ref(), person.ref(), Integer.ref("d"), Float.ref("v")
    answer = model.where(a.met(b, d, v)).select(a.id, b.id, d, v).to_df()
    assert sorted(answer.itertuples(index=False, name=None)) == expected
    # Without index roles the value is written all the same (it was left NULL).
    person.rates = model.Relationship(f"{person} rates {person:peer} {Float:score}")
    model.define(person.rates(person.lookup(id=df.a), person.lookup(id=df.b), df.spent))
    rated = model.where(a.rates(b, v)).select(a.id, b.id, v).to_df()
    assert sorted(rated.itertuples(index=False, name=None)) == sorted(
        frame[["a", "b", "spent"]].itertuples(index=False, name=None)
    )
