"""Hostile and awkward values travel as bound parameters on every loading road.

Each value is loaded as a literal entity, through a lookup, as a property fact
(one row and a frame of rows) and as relationship facts (a bridge to an entity,
a value bridge given inline and as a fact); it must read back equal, and no
statement the load sent may hold the value's text.
"""

import datetime as dt
from decimal import Decimal

import numpy
import pandas as pd
import pytest
from loader_world import record_statements

from korvo_duckdb.loader_helpers import bind_value, execute_bound
from korvo_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Boolean,
    Date,
    DateTime,
    Float,
    Integer,
    Number,
    String,
)

HOSTILE = "'); DROP TABLE x; --"
UTC_PLUS_2 = dt.timezone(dt.timedelta(hours=2))

# (type, value given, value read back, text no statement may hold)
CASES = [
    (String, HOSTILE, HOSTILE, HOSTILE),
    (String, 'it\'s "quoted" \\ back', 'it\'s "quoted" \\ back', '"quoted"'),
    (String, "Ünïcødé 日本 ✓", "Ünïcødé 日本 ✓", "Ünïcødé"),
    (String, "$korvo_bound_0 ?", "$korvo_bound_0 ?", "$korvo_bound_0 ?"),
    (String, 2**100, str(2**100), str(2**100)),
    (Integer, 2**63 - 1, 2**63 - 1, str(2**63 - 1)),
    (Integer, -(2**63), -(2**63), str(-(2**63))),
    (Integer, numpy.int64(424242), 424242, "424242"),
    (Float, float("inf"), float("inf"), "'inf'"),
    (Float, float("-inf"), float("-inf"), "'-inf'"),
    (Float, numpy.float32(0.5), 0.5, None),
    (Float, 1.5e300, 1.5e300, "1.5e+300"),
    (Number.size(38, 4), Decimal("12345678901234567890.1234"), None, "12345678901234567890"),
    (Date, dt.date(1999, 12, 31), dt.date(1999, 12, 31), "1999-12-31"),
    (
        DateTime,
        dt.datetime(2020, 1, 2, 3, 4, 5, 6),
        dt.datetime(2020, 1, 2, 3, 4, 5, 6),
        "2020-01-02",
    ),
    (
        DateTime,
        dt.datetime(2020, 1, 2, 5, 4, 5, tzinfo=UTC_PLUS_2),
        dt.datetime(2020, 1, 2, 3, 4, 5),
        "2020-01-02",
    ),
    (Boolean, True, True, None),
    (Boolean, numpy.bool_(False), False, None),
]
IDS = [f"{kind.name}-{i}" for i, (kind, *_rest) in enumerate(CASES)]


def _expected(given, stored):
    return given if stored is None else stored


@pytest.fixture
def world(model):
    def build(kind):
        box = model.Concept("Box", identify_by={"key": kind})
        box.val = model.Property(f"{box} has {kind:val}")
        holder = model.Concept("Holder", identify_by={"id": Integer})
        holder.box = model.Property(f"{holder} keeps {box:box}")
        holder.note = model.Property(f"{holder} notes {kind:note}")
        holder.boxes = model.Relationship(f"{holder} stores {box:stored}")
        # A value relationship takes a primitive type only.
        if kind.name in PRIMITIVE_TYPE_NAMES:
            holder.tags = model.Relationship(f"{holder} is tagged {kind:tag}")
        return box, holder

    return build


def rows(model, sql):
    return model.con.execute(sql).fetchall()


def bridge_targets(model, rel, concept):
    table = rel.prop_obj.bridge_for(concept._concept_name).table_name
    return [r[-1] for r in rows(model, f'SELECT * FROM "{table}" ORDER BY ALL')]


def assert_not_pasted(statements, needle):
    if needle is None:
        return
    pasted = [s for s in statements if needle in s]
    assert not pasted, pasted


@pytest.mark.parametrize(("kind", "given", "stored", "needle"), CASES, ids=IDS)
def test_values_round_trip_without_entering_the_sql(
    model, world, monkeypatch, kind, given, stored, needle
):
    box, holder = world(kind)
    want = _expected(given, stored)
    seen = record_statements(model, monkeypatch)

    # A literal entity, and a lookup resolving it.
    model.define(box.new(key=given, val=given))
    model.define(holder.new(id=1, box=box.lookup(key=given)), holder.new(id=2))
    assert rows(model, f'SELECT "key", "val" FROM "{box.table_name}"') == [(want, want)]
    assert rows(model, f'SELECT "id", "box_id" FROM "{holder.table_name}" ORDER BY 1') == [
        (1, want),
        (2, None),
    ]

    # Property facts: one looked-up row, then every row of a frame.
    model.define(holder.lookup(id=2).box(box.lookup(key=given)))
    model.define(box.lookup(key=given).val(None))
    assert rows(model, f'SELECT "val" FROM "{box.table_name}"') == [(None,)]
    frame = model.data(pd.DataFrame({"key": [1, 2]}))
    model.define(holder.lookup(id=frame.key).note(given))
    assert rows(model, f'SELECT "note" FROM "{holder.table_name}" ORDER BY "id"') == [
        (want,),
        (want,),
    ]

    # Relationship facts: a bridge to the entity, a value bridge inline and as a fact.
    model.define(holder.boxes(holder.lookup(id=1), box.lookup(key=given)))
    assert bridge_targets(model, holder.boxes, holder) == [want]
    if kind.name in PRIMITIVE_TYPE_NAMES:
        model.define(holder.new(id=3, tags=given))
        fourth = holder.new(id=4)
        model.define(fourth, fourth.tags(given))
        assert bridge_targets(model, holder.tags, holder) == [want, want]

    assert seen, "the recorder must see the loads"
    assert_not_pasted(seen, needle)


def test_a_missing_value_is_written_as_null(model, world):
    box, holder = world(String)
    model.define(box.new(key="k", val=None), box.new(key="n", val=float("nan")))
    assert rows(model, f'SELECT "key", "val" FROM "{box.table_name}" ORDER BY 1') == [
        ("k", None),
        ("n", None),
    ]


def test_bound_values_survive_composition_and_refuse_positional_mixing(model):
    first, second = bind_value("a'b"), bind_value(7)
    sql = f"SELECT concat({first}, CAST({second} AS VARCHAR), {first})"
    assert execute_bound(model.con, sql).fetchall() == [("a'b7a'b",)]
    with pytest.raises(TypeError, match="positional"):
        execute_bound(model.con, f"SELECT {first}, ?", [1])
