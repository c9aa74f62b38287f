"""Per-key aggregates whose conditions read the query's variables, answered as
hand-written SQL over the same random rows.

Offers pair a part with a supplier; shipments name a part and a supplier (some
neither, some one that no offer pairs, some a part or supplier that does not
exist); boxes hold items, some boxes none. An aggregate `.per(offer)` whose
conditions tie its shipments to the offer's part and supplier (variables the
query binds beside the offer) is the value of each offer's own shipments; a
condition on groups reads values the groups fix beside its aggregate. A form
that has no one value per group is refused by the library, naming the
aggregate, never by the database's binder.
"""

from __future__ import annotations

import numbers
import random

import duckdb
import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer, String

SEEDS = (5, 23, 61)


def _draw(seed: int) -> dict[str, list[tuple]]:
    rng = random.Random(seed)

    def maybe(value, missing=0.1):
        return None if rng.random() < missing else value

    parts = [(k, rng.choice(["tin", "steel"])) for k in range(8)]
    suppliers = [(k, rng.choice(["north", "south"])) for k in range(5)]
    pairs = rng.sample([(p, s) for p in range(8) for s in range(5)], 18)
    offers = [(p, s, rng.randrange(0, 40), rng.randrange(1, 6)) for p, s in pairs]
    shipments = [
        (
            k,
            maybe(rng.randrange(9)),  # part 8 does not exist
            maybe(rng.randrange(6)),  # supplier 5 does not exist
            rng.randrange(1, 12),
            rng.choice([1994, 1995]),
        )
        for k in range(90)
    ]
    boxes = [(k, rng.randrange(0, 30)) for k in range(6)]
    items = [(k, maybe(rng.randrange(5)), rng.randrange(1, 10)) for k in range(20)]  # box 5: empty
    return {
        "part": parts,
        "supplier": suppliers,
        "offer": offers,
        "shipment": shipments,
        "box": boxes,
        "item": items,
    }


HAND_TABLES = {
    "part": "key BIGINT, kind VARCHAR",
    "supplier": "key BIGINT, side VARCHAR",
    "offer": "part BIGINT, supplier BIGINT, avail BIGINT, cost BIGINT",
    "shipment": "key BIGINT, part BIGINT, supplier BIGINT, qty BIGINT, year BIGINT",
    "box": "key BIGINT, cap BIGINT",
    "item": "key BIGINT, box BIGINT, value BIGINT",
}
MODEL_COLUMNS = {
    "part": "key, kind",
    "supplier": "key, side",
    "offer": "part, supplier, avail, cost",
    "shipment": "key, part_id, supplier_id, qty, year",
    "box": "key, cap",
    "item": "key, box_id, value",
}


class Stock:
    """The model's concepts over one seed's rows, and the same rows as h_ tables."""

    def __init__(self, model, seed: int):
        m = self.model = model
        P = self.Part = m.Concept("Part", identify_by={"key": Integer})
        P.kind = m.Property(f"{P} is of kind {String:kind}")
        S = self.Supplier = m.Concept("Supplier", identify_by={"key": Integer})
        S.side = m.Property(f"{S} is on side {String:side}")
        O = self.Offer = m.Concept("Offer", identify_by={"part": P, "supplier": S})  # noqa: E741
        O.avail = m.Property(f"{O} has {Integer:avail} available")
        O.cost = m.Property(f"{O} costs {Integer:cost}")
        L = self.Shipment = m.Concept("Shipment", identify_by={"key": Integer})
        L.part = m.Property(f"{L} ships {P:part}")
        L.supplier = m.Property(f"{L} is supplied by {S:supplier}")
        L.qty = m.Property(f"{L} has quantity {Integer:qty}")
        L.year = m.Property(f"{L} ships in {Integer:year}")
        B = self.Box = m.Concept("Box", identify_by={"key": Integer})
        B.cap = m.Property(f"{B} holds up to {Integer:cap}")
        I = self.Item = m.Concept("Item", identify_by={"key": Integer})  # noqa: E741
        I.box = m.Property(f"{I} is in {B:box}")
        I.value = m.Property(f"{I} is worth {Integer:value}")
        con = m.con
        for table, rows in _draw(seed).items():
            marks = ", ".join("?" for _ in rows[0])
            con.executemany(f"INSERT INTO {table} ({MODEL_COLUMNS[table]}) VALUES ({marks})", rows)
            con.execute(f"CREATE TABLE h_{table} ({HAND_TABLES[table]})")
            con.executemany(f"INSERT INTO h_{table} VALUES ({marks})", rows)


@pytest.fixture(params=SEEDS)
def stock(model, request):
    return Stock(model, request.param)


def _rows(rows) -> list:
    def plain(value):
        if value is None or value is pd.NA or (isinstance(value, float) and pd.isna(value)):
            return None
        is_number = isinstance(value, numbers.Number) and not isinstance(value, bool)
        return round(float(value), 6) if is_number else value

    return sorted((tuple(plain(v) for v in row) for row in rows), key=repr)


def _shipped(st: Stock, O, P, S, L):  # noqa: E741 - the letters of the question
    """The quantity of 1994's shipments of the offer's part by its supplier."""
    return kd.sum(L.qty).per(O).where(L.part(P), L.supplier(S), L.year == 1994)


def _questions(st: Stock) -> dict:
    P, S, O, L, L2 = (  # noqa: E741 - the letters of the question
        st.Part.ref(),
        st.Supplier.ref(),
        st.Offer.ref(),
        st.Shipment.ref(),
        st.Shipment.ref(),
    )
    B, I, I2 = st.Box.ref(), st.Item.ref(), st.Item.ref()  # noqa: E741
    where = st.model.where
    shipped = _shipped(st, O, P, S, L)
    hand_shipped = (
        "(SELECT sum(l.qty) FROM h_shipment l WHERE l.part = o.part AND l.supplier = o.supplier "
        "AND l.year = 1994)"
    )
    offers = "h_offer o JOIN h_part p ON p.key = o.part JOIN h_supplier s ON s.key = o.supplier"
    return {
        # correlated through the offer's part and supplier, read by a row condition
        "offers short of their shipments": (
            where(O.part(P), O.supplier(S), P.kind == "tin", O.avail > 0.5 * shipped).select(
                P.key, S.key, O.avail
            ),
            f"SELECT p.key, s.key, o.avail FROM {offers} WHERE p.kind = 'tin' "
            f"AND o.avail > 0.5 * {hand_shipped}",
        ),
        # the same, distinct suppliers (the question's own shape)
        "suppliers of such offers": (
            where(O.part(P), O.supplier(S), O.avail > 0.5 * shipped, S.side == "north").select(
                kd.distinct(S.key)
            ),
            f"SELECT DISTINCT s.key FROM {offers} WHERE s.side = 'north' "
            f"AND o.avail > 0.5 * {hand_shipped}",
        ),
        # the correlated value beside the offer: every offer, NULL without shipments
        "shipped per offer, selected": (
            where(O.part(P), O.supplier(S)).select(P.key, S.key, shipped.alias("shipped")),
            f"SELECT p.key, s.key, {hand_shipped} FROM {offers}",
        ),
        # a count over no rows is 0, as a subquery's and a derived table's must read it
        "offers with few shipments": (
            where(
                O.part(P),
                O.supplier(S),
                kd.count(L2).per(O).where(L2.part(P), L2.supplier(S)) < 2,
            ).select(P.key, S.key),
            f"SELECT p.key, s.key FROM {offers} WHERE (SELECT count(*) FROM h_shipment l "
            "WHERE l.part = o.part AND l.supplier = o.supplier) < 2",
        ),
        # keyed by a variable its conditions read: the least cost among the part's offers
        "cheapest offers of each part": (
            where(
                O.part(P),
                O.supplier(S),
                O.cost == kd.min((O2 := st.Offer.ref()).cost).per(P).where(O2.part(P)),
            ).select(P.key, S.key, O.cost),
            f"SELECT p.key, s.key, o.cost FROM {offers} "
            "WHERE o.cost = (SELECT min(o2.cost) FROM h_offer o2 WHERE o2.part = p.key)",
        ),
        # a row value against its box's total: one row per binding, as without the condition
        "items under their box's total": (
            where(I.box(B), I.value * 3 > kd.sum(I2.value).per(B).where(I2.box(B))).select(B.cap),
            "SELECT b.cap FROM h_item i JOIN h_box b ON b.key = i.box "
            "WHERE i.value * 3 > (SELECT sum(value) FROM h_item WHERE box = b.key)",
        ),
        # the same in an ungrouped total: each item against its own box's, no grouping by box
        "total of items under their box's total": (
            where(I.box(B), I.value * 3 > kd.sum(I2.value).per(B).where(I2.box(B))).select(
                kd.sum(I.value).alias("total")
            ),
            "SELECT sum(i.value) FROM h_item i JOIN h_box b ON b.key = i.box "
            "WHERE i.value * 3 > (SELECT sum(value) FROM h_item WHERE box = b.key)",
        ),
        # grouped by another variable than its key: each shipment against its own part's average
        "suppliers' shipments above their part's average": (
            where(
                L.supplier(S), L.part(P), L.qty * 2 > kd.avg(L2.qty).per(P).where(L2.part(P))
            ).select(S.key, kd.sum(L.qty).per(S).alias("qty")),
            "SELECT s.key, sum(l.qty) FROM h_shipment l JOIN h_supplier s ON s.key = l.supplier "
            "JOIN h_part p ON p.key = l.part "
            "WHERE l.qty * 2 > (SELECT avg(qty) FROM h_shipment WHERE part = p.key) GROUP BY s.key",
        ),
        # a condition on the groups reading the grouped box's own column
        "boxes within their cap": (
            where(I.box(B), kd.sum(I.value).per(B) <= B.cap).select(B.key),
            "SELECT b.key FROM h_box b JOIN h_item i ON i.box = b.key GROUP BY b.key, b.cap "
            "HAVING sum(i.value) <= b.cap",
        ),
        # the grouped box's column beside the total it is compared with
        "caps of boxes within them": (
            where(I.box(B), kd.sum(I.value).per(B) <= B.cap).select(B.key, B.cap),
            "SELECT b.key, b.cap FROM h_box b JOIN h_item i ON i.box = b.key "
            "GROUP BY b.key, b.cap HAVING sum(i.value) <= b.cap",
        ),
    }


QUESTIONS = (
    "offers short of their shipments",
    "suppliers of such offers",
    "shipped per offer, selected",
    "offers with few shipments",
    "cheapest offers of each part",
    "items under their box's total",
    "total of items under their box's total",
    "suppliers' shipments above their part's average",
    "boxes within their cap",
    "caps of boxes within them",
)


@pytest.mark.parametrize("name", QUESTIONS)
def test_correlated_aggregate_answers_as_hand_sql(stock, name):
    query, hand = _questions(stock)[name]
    expected = _rows(stock.model.con.execute(hand).fetchall())
    assert expected, "the seed's rows give the question an answer"
    assert _rows(query.to_df().itertuples(index=False)) == expected


def test_correlated_aggregate_read_by_a_row_condition_is_computed_for_the_rows_it_tests(stock):
    # not a product of every shipment with every offer, nor a grouping of the offers
    P, S, O, L = stock.Part.ref(), stock.Supplier.ref(), stock.Offer.ref(), stock.Shipment.ref()  # noqa: E741
    query = stock.model.where(
        O.part(P), O.supplier(S), O.avail > 0.5 * _shipped(stock, O, P, S, L)
    ).select(P.key, S.key, O.avail)
    sql = query.to_sql()
    assert "ON true" not in sql and "GROUP BY" not in sql


def test_a_condition_on_groups_reading_a_row_value_is_refused_naming_the_aggregate(stock):
    # each box's total has no one item value per box to compare with
    B, I = stock.Box.ref(), stock.Item.ref()  # noqa: E741
    query = stock.model.where(I.box(B), kd.sum(I.value).per(B) > I.value * 2).select(B.key)
    with pytest.raises(
        duckdb.InvalidInputException,
        match=r"a condition on sum\(\.\.\.\) reads 'value' of 'Item_\d+'",
    ) as refused:
        query.to_df()
    assert "Binder" not in str(refused.value)
