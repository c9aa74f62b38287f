"""Analytic shapes at the edge of one SELECT block: a window condition beside an
aggregate, a grouping by an aggregate's value, and several per-key aggregates
with their own conditions. Each answers as hand-written SQL over the same rows
does, through `to_df` and through the text `to_sql` returns, or is refused
before it runs with the spelling that answers it.

Parts 1-4 hold sales of 5/1/9, 2/2, 7 and none; part 4's size keeps it apart.
"""

from __future__ import annotations

import pytest
from shop_world import answers, build_shop, plain_rows, sql_rows

from korvo_duckdb.std import aggregates as ag

PARTS = [(1, 10), (2, 20), (3, 30), (4, 40)]
# key, part, seller, qty
SALES = [(1, 1, 1, 5), (2, 1, 2, 1), (3, 1, 1, 9), (4, 2, 1, 2), (5, 2, 2, 2), (6, 3, 1, 7)]
# part, seller, cost
OFFERS = [(1, 1, 10), (1, 2, 20), (2, 1, 5), (3, 3, 7)]


@pytest.fixture
def shop(model):
    return build_shop(model, PARTS, SALES, OFFERS)


# A window condition on rows, beside aggregates: the window keeps rows before
# they are aggregated.
WINDOW_ROW_FILTERS = [
    (
        "ungrouped sum",
        lambda Part, Sale: (
            [Sale.part(Part), Sale.qty < 0.5 * ag.avg_over(Sale.qty).per(Part)],
            [ag.sum(Sale.qty)],
        ),
        """SELECT sum(qty) FROM (SELECT qty, avg(qty) OVER (PARTITION BY part) AS a
           FROM h_sale) WHERE qty < 0.5 * a""",
    ),
    (
        "grouped by part",
        lambda Part, Sale: (
            [Sale.part(Part), Sale.qty >= ag.avg_over(Sale.qty).per(Part)],
            [Part.key, ag.sum(Sale.qty), ag.count(Sale)],
        ),
        """SELECT part, sum(qty), count(*) FROM (SELECT part, qty,
           avg(qty) OVER (PARTITION BY part) AS a FROM h_sale) WHERE qty >= a GROUP BY part""",
    ),
    (
        "beside a row condition, per seller",
        lambda Part, Sale: (
            [Sale.part(Part), Part.size < 30, Sale.qty == ag.max_over(Sale.qty).per(Part)],
            [Sale.seller, ag.count(Sale)],
        ),
        """SELECT seller, count(*) FROM (SELECT s.seller, s.qty,
           max(s.qty) OVER (PARTITION BY s.part) AS m FROM h_sale s JOIN h_part p ON p.key = s.part
           WHERE p.size < 30) WHERE qty = m GROUP BY seller""",
    ),
]


@pytest.mark.parametrize(
    ("build", "expected"),
    [case[1:] for case in WINDOW_ROW_FILTERS],
    ids=[case[0] for case in WINDOW_ROW_FILTERS],
)
def test_window_condition_keeps_rows_before_aggregating(shop, build, expected):
    model, Part, Sale, _ = shop
    filters, projections = build(Part, Sale)
    query = model.where(*filters).select(*projections)
    frame, text = answers(model, query)
    assert frame == text == sql_rows(model, expected)


def test_grouping_by_an_aggregate_answers_as_the_two_step_sql(shop):
    model, Part, Sale, _ = shop
    n = ag.count(Sale).per(Part).where(Sale.part(Part)) | 0
    query = model.select(n.alias("n"), ag.count(Part).per(n).alias("parts"))
    expected = sql_rows(
        model,
        """SELECT n, count(*) FROM (SELECT p.key, count(s.key) AS n FROM h_part p
           LEFT JOIN h_sale s ON s.part = p.key GROUP BY p.key) GROUP BY n""",
    )
    assert plain_rows(query.to_df().itertuples(index=False)) == expected
    assert sql_rows(model, query.to_sql()) == expected


# Several `| 0` per-key aggregates, each with conditions of its own; some read a
# second variable beside the key.
PER_KEY_PAIRS = [
    (
        "one variable, two conditions",
        lambda Part, Sale, Offer: [
            ag.count(Sale).per(Part).where(Sale.part(Part), Sale.qty > 1) | 0,
            ag.count(Sale).per(Part).where(Sale.part(Part), Sale.qty > 3) | 0,
        ],
        """SELECT p.key, count(s.key) FILTER (WHERE s.qty > 1),
           count(s.key) FILTER (WHERE s.qty > 3)
           FROM h_part p LEFT JOIN h_sale s ON s.part = p.key GROUP BY p.key""",
    ),
    (
        "a second variable in the first",
        lambda Part, Sale, Offer: [
            ag.sum(Sale.qty)
            .per(Part)
            .where(Sale.part(Part), Offer.part(Part), Offer.seller == Sale.seller)
            | 0,
            ag.count(Offer).per(Part).where(Offer.part(Part)) | 0,
        ],
        """SELECT p.key,
           coalesce((SELECT sum(s.qty) FROM h_sale s WHERE s.part = p.key AND EXISTS
             (SELECT 1 FROM h_offer o WHERE o.part = p.key AND o.seller = s.seller)), 0),
           (SELECT count(*) FROM h_offer o WHERE o.part = p.key)
           FROM h_part p""",
    ),
]


@pytest.mark.parametrize(
    ("build", "expected"),
    [case[1:] for case in PER_KEY_PAIRS],
    ids=[case[0] for case in PER_KEY_PAIRS],
)
def test_per_key_aggregates_answer_alike_through_to_sql(shop, build, expected):
    model, Part, Sale, Offer = shop
    query = model.select(Part.key, *build(Part, Sale, Offer))
    frame, text = answers(model, query)
    assert frame == text == sql_rows(model, expected)
