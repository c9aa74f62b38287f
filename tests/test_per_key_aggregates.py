"""Per-key aggregates with conditions of their own (`agg(x).per(K).where(...)`)
whose variables nothing else in the query reads: each is a value of its key,
aggregated once per key and joined to the query's rows on it. Every answer is
checked against hand-written SQL over the same rows, through `to_df` and
through the text `to_sql` returns, with the link from a sale or an offer to its
part stored both as a relationship and as a property.

Parts 1-4 hold sales of 5/1/9 (sellers 1, 2, 1), 2/2 (sellers 1, 2), 7 and none,
and offers costing 10/20, 5, 7/7 and none.
"""

from __future__ import annotations

import pandas as pd
import pytest
from shop_world import build_shop

import korvo_duckdb as kd

PARTS = [(1, 10), (2, 20), (3, 30), (4, 40)]
# key, part, seller, qty
SALES = [(1, 1, 1, 5), (2, 1, 2, 1), (3, 1, 1, 9), (4, 2, 1, 2), (5, 2, 2, 2), (6, 3, 1, 7)]
# part, seller, cost
OFFERS = [(1, 1, 10), (1, 2, 20), (2, 1, 5), (3, 1, 7), (3, 3, 7)]


@pytest.fixture(params=["relationship", "property"])
def shop(model, request):
    link = model.Relationship if request.param == "relationship" else model.Property
    return build_shop(model, PARTS, SALES, OFFERS, link)


def _rows(rows) -> list:
    return sorted(
        (tuple(None if v is None or v is pd.NA else float(v) for v in row) for row in rows),
        key=repr,
    )


def _sale_total(Part, Sale):
    return kd.sum(Sale.qty).per(Part).where(Sale.part(Part))


def _sum_per_part(m, Part, Sale, Offer):
    return m.select(Part.key, _sale_total(Part, Sale))


def _count_per_part(m, Part, Sale, Offer):
    return m.select(Part.key, kd.count(Sale).per(Part).where(Sale.part(Part), Sale.qty > 1))


def _other_seller_sold(m, Part, Sale, Offer):
    S1, S2 = Sale.ref(), Sale.ref()
    link = (S1.part(Part), S2.part(Part), S2.seller != S1.seller)
    return m.select(Part.key, kd.sum(S1.qty).per(Part).where(*link) | 0)


def _no_other_seller(m, Part, Sale, Offer):
    S1, S2 = Sale.ref(), Sale.ref()
    alone = kd.not_(S2.part(Part), S2.seller != S1.seller)
    return m.select(Part.key, kd.count(S1).per(Part).where(S1.part(Part), alone) | 0)


def _sales_and_cheapest_offer(m, Part, Sale, Offer):
    cheapest = kd.min(Offer.cost).per(Part).where(Offer.part(Part))
    return m.select(Part.key, _sale_total(Part, Sale), cheapest)


def _beside_offers_counted(m, Part, Sale, Offer):
    return m.where(Offer.part(Part)).select(
        Part.key, kd.count(Offer).per(Part), _sale_total(Part, Sale)
    )


def _cheapest_offers(m, Part, Sale, Offer):
    O2 = Offer.ref()
    cheapest = kd.min(O2.cost).per(Part).where(O2.part(Part))
    return m.where(Offer.part(Part), Offer.cost == cheapest).select(Part.key, Offer.seller)


def _no_large_sale(m, Part, Sale, Offer):
    large = kd.count(Sale).per(Part).where(Sale.part(Part), Sale.qty > 4) | 0
    return m.where(large == 0).select(Part.key, Part.size)


def _computed_with_the_part(m, Part, Sale, Offer):
    return m.select(Part.key, _sale_total(Part, Sale) * 2 + Part.size)


def _selected_and_compared(m, Part, Sale, Offer):
    total = _sale_total(Part, Sale)
    return m.where(total > 4).select(Part.key, total)


CASES = [
    (
        "sum per part, a part without sales missing",
        _sum_per_part,
        "SELECT p.key, (SELECT sum(qty) FROM h_sale s WHERE s.part = p.key) FROM h_part p",
    ),
    (
        "count per part counts 0 without rows",
        _count_per_part,
        "SELECT p.key, (SELECT count(*) FROM h_sale s WHERE s.part = p.key AND s.qty > 1) "
        "FROM h_part p",
    ),
    (
        "a second variable in the conditions is existential",
        _other_seller_sold,
        """SELECT p.key, coalesce((SELECT sum(s1.qty) FROM h_sale s1 WHERE s1.part = p.key
           AND EXISTS (SELECT 1 FROM h_sale s2 WHERE s2.part = p.key AND s2.seller <> s1.seller)),
           0) FROM h_part p""",
    ),
    (
        "a negation naming a second variable",
        _no_other_seller,
        """SELECT p.key, (SELECT count(*) FROM h_sale s1 WHERE s1.part = p.key
           AND NOT EXISTS (SELECT 1 FROM h_sale s2 WHERE s2.part = p.key
           AND s2.seller <> s1.seller)) FROM h_part p""",
    ),
    (
        "two per-key aggregates over different concepts",
        _sales_and_cheapest_offer,
        """SELECT p.key, (SELECT sum(qty) FROM h_sale s WHERE s.part = p.key),
           (SELECT min(cost) FROM h_offer o WHERE o.part = p.key) FROM h_part p""",
    ),
    (
        "beside an aggregate over the query's own rows",
        _beside_offers_counted,
        """SELECT o.part, count(*), (SELECT sum(qty) FROM h_sale s WHERE s.part = o.part)
           FROM h_offer o GROUP BY o.part""",
    ),
    (
        "a row's value against the per-key minimum of another variable",
        _cheapest_offers,
        """SELECT o.part, o.seller FROM h_offer o
           WHERE o.cost = (SELECT min(cost) FROM h_offer o2 WHERE o2.part = o.part)""",
    ),
    (
        "a condition on a `| 0` value keeps the parts without rows",
        _no_large_sale,
        """SELECT p.key, p.size FROM h_part p
           WHERE NOT EXISTS (SELECT 1 FROM h_sale s WHERE s.part = p.key AND s.qty > 4)""",
    ),
    (
        "a value computed from it and the part's own",
        _computed_with_the_part,
        "SELECT p.key, (SELECT sum(qty) FROM h_sale s WHERE s.part = p.key) * 2 + p.size "
        "FROM h_part p",
    ),
    (
        "one aggregate both selected and compared",
        _selected_and_compared,
        "SELECT part, sum(qty) FROM h_sale GROUP BY part HAVING sum(qty) > 4",
    ),
]


@pytest.mark.parametrize(
    ("build", "expected"), [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_per_key_aggregate_answers_as_hand_written_sql(shop, build, expected):
    model, Part, Sale, Offer = shop
    query = build(model, Part, Sale, Offer)
    frame = _rows(query.to_df().itertuples(index=False))
    text = _rows(model.con.execute(query.to_sql()).fetchall())
    assert frame == text == _rows(model.con.execute(expected).fetchall())


@pytest.mark.parametrize(
    ("aggregate", "sql"),
    [
        (lambda s2, same: 0.8 * kd.avg(s2.qty).where(same), "0.8 * avg(s2.qty)"),
        (lambda s2, same: kd.max(s2.qty).where(same), "max(s2.qty)"),
        (lambda s2, same: kd.count(s2).where(same) + 2, "count(*) + 2"),
    ],
    ids=["avg", "max", "count"],
)
def test_an_aggregate_of_a_second_reference_in_a_row_filter_is_taken_per_its_key(
    shop, aggregate, sql
):
    """Without `.per`, the aggregate's condition names the part the row's sale is of:
    it is that part's value (the engine used to get SQL DuckDB refuses)."""
    model, Part, Sale, _ = shop
    s2 = Sale.ref()
    value = aggregate(s2, s2.part(Part))
    query = model.where(Sale.part(Part), Sale.qty < value).select(Sale.key)
    expected = (
        f"SELECT s.key FROM h_sale s WHERE s.qty < (SELECT {sql} FROM h_sale s2 "
        "WHERE s2.part = s.part)"
    )
    frame = _rows(query.to_df().itertuples(index=False))
    text = _rows(model.con.execute(query.to_sql()).fetchall())
    assert frame == text == _rows(model.con.execute(expected).fetchall())
    assert frame
    # In a grouped query too: the sales below their part's value, counted per part.
    grouped = model.where(Sale.part(Part), Sale.qty < value).select(Part.key, kd.count(Sale))
    frame = _rows(grouped.to_df().itertuples(index=False))
    counted = (
        f"SELECT part, count(*) FROM ({expected.replace('s.key', 's.key, s.part')}) GROUP BY part"
    )
    assert frame == _rows(model.con.execute(counted).fetchall())


def test_an_aggregate_of_its_own_variable_is_not_taken_per_that_variable(shop):
    """``Sale.qty < avg(Sale.qty)`` compares with one value over every sale; the
    aggregate is given no key of the variable its argument reads."""
    from korvo_duckdb.compiler.correlated_aggregate_keys import key_correlated_filter_aggregates

    model, Part, Sale, _ = shop
    average = kd.avg(Sale.qty).where(Sale.part(Part))
    query = model.where(Sale.part(Part), Sale.qty < average).select(Sale.key)
    key_correlated_filter_aggregates(query)
    assert average._per == [Part]
    alone = kd.avg(Sale.qty)
    key_correlated_filter_aggregates(model.where(Sale.qty < alone).select(Sale.key))
    assert alone._per == []


def test_per_key_aggregate_reads_each_row_once_not_one_per_query_row(shop):
    """The aggregate is computed per key before the join: the query's rows are
    the parts, however many sales each has."""
    model, Part, Sale, _ = shop
    sql = model.select(Part.key, _sale_total(Part, Sale)).to_sql()
    assert "ON true" not in sql and "FILTER" not in sql
