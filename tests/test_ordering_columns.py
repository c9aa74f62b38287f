"""Questions ordered by an aggregate: rows in the hand SQL's order, and no column beyond the
selected ones in the SQL that answers them.

An aggregate that only orders the rows is projected for the compile to see the grouping; the
engine leaves that column out of the SELECT list it prints, on the road `to_df` takes and in the
text `to_sql` gives. Distinct values ordered by an aggregate per exactly those values keep that
order (it has one value per distinct row). The boxes' totals are distinct, the names' counts tie (and are ordered
further by name), some items have no box or no value, one box has no items.
"""

from __future__ import annotations

import re

import pytest

import korvo_duckdb as kd
from korvo_duckdb import Float, Integer, String, where
from korvo_duckdb.compiler.main import FAST_ROAD, compile_plan
from korvo_duckdb.expression import DistinctExpression
from korvo_duckdb.semantic_helpers import distinct

BOXES = [(1, "a"), (2, "b"), (3, "a"), (4, "c"), (5, "b"), (6, "d")]
ITEMS = [
    (1, 1, 5.0),
    (2, 1, 7.5),
    (3, 2, 1.0),
    (4, 3, 20.0),
    (5, 4, 2.0),
    (6, 4, 2.25),
    (7, 5, 3.0),
    (8, None, 9.0),
    (9, 5, None),
]


@pytest.fixture
def boxes(model):
    Box = model.Concept("Box", identify_by={"id": Integer})
    Box.name = model.Property(f"{Box} is named {String:name}")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.box = model.Property(f"{Item} is in {Box:box}")
    Item.value = model.Property(f"{Item} is worth {Float:value}")
    con = model.con
    con.executemany("INSERT INTO box VALUES (?, ?)", BOXES)
    con.executemany("INSERT INTO item VALUES (?, ?, ?)", ITEMS)
    con.execute("CREATE TABLE h_box (id BIGINT, name VARCHAR)")
    con.executemany("INSERT INTO h_box VALUES (?, ?)", BOXES)
    con.execute("CREATE TABLE h_item (id BIGINT, box BIGINT, value DOUBLE)")
    con.executemany("INSERT INTO h_item VALUES (?, ?, ?)", ITEMS)
    return model, Box, Item


def _selected_total(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    total = kd.sum(I.value).per(B)
    # the threshold against a total over every box, as a question of stock does
    return where(I.box(B), total > kd.sum(I.value) * 0.1, kd.order_by(kd.desc(total))).select(
        B.id, total.alias("total")
    )


def _unselected_total(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    return where(I.box(B), kd.order_by(kd.desc(kd.sum(I.value).per(B)), B.id)).select(B.id)


def _top_unselected(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    return where(I.box(B), kd.top(2, kd.desc(kd.sum(I.value).per(B)))).select(B.id, B.name)


def _count_per_name(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    count = kd.count(I).per(B.name)
    return where(I.box(B), kd.order_by(kd.desc(count), kd.desc(B.name))).select(B.name)


def _scaled_total(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    total = kd.sum(I.value).per(B)
    return where(I.box(B), kd.order_by(kd.asc(total * -2), B.id)).select(
        B.id, B.name, total.alias("total")
    )


def _distinct_names_by_count(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    count = kd.count(I).per(B.name)
    return where(I.box(B), kd.order_by(kd.desc(count), B.name)).select(distinct(B.name))


def _distinct_top_names_by_total(Box, Item):
    B, I = Box.ref(), Item.ref()  # noqa: E741
    return where(I.box(B), kd.top(2, kd.desc(kd.sum(I.value).per(B.name)))).select(distinct(B.name))


CASES = [
    (
        _selected_total,
        "SELECT b.id, sum(i.value) AS total FROM h_item i JOIN h_box b ON b.id = i.box "
        "GROUP BY b.id HAVING sum(i.value) > (SELECT sum(i2.value) * 0.1 FROM h_item i2 "
        "JOIN h_box b2 ON b2.id = i2.box) ORDER BY total DESC",
    ),
    (
        _unselected_total,
        "SELECT b.id FROM h_item i JOIN h_box b ON b.id = i.box GROUP BY b.id "
        "ORDER BY sum(i.value) DESC NULLS FIRST, b.id",
    ),
    (
        _top_unselected,
        "SELECT b.id, b.name FROM h_item i JOIN h_box b ON b.id = i.box GROUP BY b.id, b.name "
        "ORDER BY sum(i.value) DESC NULLS FIRST LIMIT 2",
    ),
    (
        _count_per_name,
        "SELECT b.name FROM h_item i JOIN h_box b ON b.id = i.box GROUP BY b.name "
        "ORDER BY count(*) DESC, b.name DESC",
    ),
    (
        _scaled_total,
        "SELECT b.id, b.name, sum(i.value) AS total FROM h_item i JOIN h_box b ON b.id = i.box "
        "GROUP BY b.id, b.name ORDER BY sum(i.value) * -2 NULLS LAST, b.id",
    ),
    # distinct values ordered by an aggregate per exactly them: one value per distinct row
    (
        _distinct_names_by_count,
        "SELECT b.name FROM h_item i JOIN h_box b ON b.id = i.box GROUP BY b.name "
        "ORDER BY count(*) DESC, b.name",
    ),
    (
        _distinct_top_names_by_total,
        "SELECT b.name FROM h_item i JOIN h_box b ON b.id = i.box GROUP BY b.name "
        "ORDER BY sum(i.value) DESC NULLS FIRST LIMIT 2",
    ),
]

_HIDDEN_ALIAS = re.compile(r'AS "__')


@pytest.mark.parametrize(("make", "hand"), CASES, ids=[make.__name__ for make, _ in CASES])
def test_ordered_by_an_aggregate_answers_in_order_with_only_the_selected_columns(boxes, make, hand):
    model, Box, Item = boxes
    expected = model.con.execute(hand).fetchall()
    assert len(expected) >= 2
    frame = make(Box, Item).to_df()
    assert [tuple(row) for row in frame.itertuples(index=False)] == expected
    again = make(Box, Item).to_df()  # the stored plan's run
    assert [tuple(row) for row in again.itertuples(index=False)] == expected
    text = make(Box, Item).to_sql()
    assert model.con.execute(text).fetchall() == expected
    # No column the rows would carry only to be dropped, on either road (distinct values
    # are answered by the text to_sql gives).
    roads = [text]
    if not isinstance(make(Box, Item).projections[0], DistinctExpression):
        roads.append(compile_plan(make(Box, Item), FAST_ROAD).sql)
    for sql in roads:
        assert not _HIDDEN_ALIAS.search(sql), sql
