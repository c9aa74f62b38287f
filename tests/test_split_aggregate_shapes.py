"""Aggregates over different variables of one question, each over its own rows,
when a value or a condition reads several of them: a ratio of two sums whose
numerator's condition reads another variable than its value, a share of a
per-part sum in a total over a second variable, a threshold comparing sums
over two variables, and a condition on an ungrouped aggregate over a second
variable beside a grouped one. Each answers as hand-written SQL over the same
rows does, through `to_df` and through the text `to_sql` returns.

Parts 1-4: part 1 has three sales (qty 5/1/9) and two offers (cost 10/20),
part 2 two sales (2/2) and one offer (5), part 3 a sale and no offer, part 4
an offer and no sale. One join of sales and offers would repeat each sale per
offer of its part and each offer per sale, so every answer below differs from
the one-join one.
"""

from __future__ import annotations

import duckdb
import pytest
from shop_world import answers, build_shop, plain_rows, sql_rows

from korvo_duckdb.std import aggregates as ag

PARTS = [(1, 10), (2, 20), (3, 30), (4, 40)]
# key, part, seller, qty
SALES = [(1, 1, 1, 5), (2, 1, 2, 1), (3, 1, 1, 9), (4, 2, 1, 2), (5, 2, 2, 2), (6, 3, 1, 7)]
# part, seller, cost
OFFERS = [(1, 1, 10), (1, 2, 20), (2, 1, 5), (4, 1, 8)]

# The offers of a part some sale is of, and the sales of a part some offer is for.
LINKED_OFFERS = (
    "SELECT * FROM h_offer o WHERE EXISTS (SELECT 1 FROM h_sale s WHERE s.part = o.part)"
)
LINKED_SALES = "SELECT * FROM h_sale s WHERE EXISTS (SELECT 1 FROM h_offer o WHERE o.part = s.part)"


@pytest.fixture
def shop(model):
    return build_shop(model, PARTS, SALES, OFFERS)


SHAPES = [
    (
        "ratio of two sums, the numerator's condition on the other variable",
        lambda m, Part, Sale, Offer: m.where(Sale.part(Part), Offer.part(Part)).select(
            ag.sum(m.where(Sale.qty > 4).select(Offer.cost) | 0) / ag.sum(Offer.cost)
        ),
        f"""SELECT (SELECT sum(CASE WHEN s.qty > 4 THEN o.cost ELSE 0 END)
                    FROM h_sale s JOIN h_offer o ON o.part = s.part)
                   / (SELECT sum(cost) FROM ({LINKED_OFFERS}))""",
    ),
    (
        "ratio of two per-part sums",
        lambda m, Part, Sale, Offer: m.where(Sale.part(Part), Offer.part(Part)).select(
            Part.key,
            ag.sum(m.where(Sale.qty > 4).select(Offer.cost) | 0).per(Part)
            / ag.sum(Offer.cost).per(Part),
        ),
        f"""SELECT n.part, n.v / d.v
            FROM (SELECT s.part, sum(CASE WHEN s.qty > 4 THEN o.cost ELSE 0 END) AS v
                  FROM h_sale s JOIN h_offer o ON o.part = s.part GROUP BY s.part) n
            JOIN (SELECT part, sum(cost) AS v FROM ({LINKED_OFFERS}) GROUP BY part) d
              ON d.part = n.part""",
    ),
    (
        "a per-part sum over a total of the other variable, plus a row value",
        lambda m, Part, Sale, Offer: m.where(Sale.part(Part), Offer.part(Part)).select(
            Part.key, Part.size + ag.sum(Sale.qty).per(Part) * 100.0 / ag.sum(Offer.cost)
        ),
        f"""SELECT p.key, p.size + sum(s.qty) * 100.0 / (SELECT sum(cost) FROM ({LINKED_OFFERS}))
            FROM ({LINKED_SALES}) s JOIN h_part p ON p.key = s.part GROUP BY p.key, p.size""",
    ),
    (
        "a threshold comparing per-part sums of two variables",
        lambda m, Part, Sale, Offer: m.where(
            Sale.part(Part),
            Offer.part(Part),
            ag.sum(Sale.qty).per(Part) * 2 > ag.sum(Offer.cost).per(Part),
        ).select(Part.key, ag.sum(Sale.qty).per(Part)),
        """SELECT q.part, q.v
            FROM (SELECT part, sum(qty) AS v FROM h_sale GROUP BY part) q
            JOIN (SELECT part, sum(cost) AS v FROM h_offer GROUP BY part) c ON c.part = q.part
            WHERE q.v * 2 > c.v""",
    ),
    (
        "a condition on an ungrouped count of the other variable, holding",
        lambda m, Part, Sale, Offer: m.where(
            Sale.part(Part), Offer.part(Part), ag.count(Offer) > 2
        ).select(Part.key, ag.sum(Sale.qty).per(Part)),
        f"""SELECT part, sum(qty) FROM ({LINKED_SALES}) GROUP BY part
            HAVING (SELECT count(*) FROM ({LINKED_OFFERS})) > 2""",
    ),
    (
        "a condition on an ungrouped count of the other variable, failing",
        lambda m, Part, Sale, Offer: m.where(
            Sale.part(Part), Offer.part(Part), ag.count(Offer) > 3
        ).select(Part.key, ag.sum(Sale.qty).per(Part)),
        "SELECT 1 WHERE false",
    ),
    (
        "a condition on an ungrouped sum of an unlinked variable",
        lambda m, Part, Sale, Offer: m.where(Sale.part(Part), ag.sum(Offer.cost) >= 43).select(
            Part.key, ag.sum(Sale.qty).per(Part)
        ),
        "SELECT part, sum(qty) FROM h_sale GROUP BY part",
    ),
    (
        "ungrouped aggregates over two unlinked variables",
        lambda m, Part, Sale, Offer: m.select(ag.sum(Sale.qty), ag.count(Offer)),
        "SELECT (SELECT sum(qty) FROM h_sale), (SELECT count(*) FROM h_offer)",
    ),
]


@pytest.mark.parametrize(
    ("build", "expected"),
    [pytest.param(build, expected, id=name) for name, build, expected in SHAPES],
)
def test_values_over_aggregates_of_two_variables_answer_as_by_hand(shop, build, expected):
    model, Part, Sale, Offer = shop
    frame, text = answers(model, build(model, Part, Sale, Offer))
    assert frame == text == sql_rows(model, expected)


def test_a_value_over_aggregates_of_two_variables_keeps_its_column_name(shop):
    model, Part, Sale, Offer = shop
    query = model.where(Sale.part(Part), Offer.part(Part)).select(
        Part.key, (ag.sum(Sale.qty).per(Part) / ag.count(Offer).per(Part)).alias("per_offer")
    )
    frame = query.to_df()
    assert list(frame.columns) == ["key", "per_offer"]
    # part 1: 15 sold over 2 offers; part 2: 4 over 1
    assert plain_rows(frame.itertuples(index=False)) == [(1.0, 7.5), (2.0, 4.0)]


def test_a_case_arm_testing_rows_around_aggregates_of_two_variables_is_refused(shop):
    """The arm's condition is on the query's rows, which its two aggregates do
    not share: the refusal names the spelling that says which rows each reads."""
    model, Part, Sale, Offer = shop
    query = model.where(Sale.part(Part), Offer.part(Part)).select(
        (model.where(Sale.qty > 4).select(ag.sum(Sale.qty)) | 0) / ag.sum(Offer.cost)
    )
    with pytest.raises(
        duckdb.InvalidInputException, match=r"case-when arm .* own \.where\(\.\.\.\)"
    ):
        query.to_df()
