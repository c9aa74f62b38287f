"""Plan passes on the shapes of the order-star questions, each answered as
hand-written SQL over the same random rows, with the form the pass gives.

The rows are drawn per seed: some line items have no order, part or supplier,
or name an order or a supplier that does not exist; some orders have no
customer, some customers and suppliers no nation; dates, quantities and prices
repeat, so that totals tie. A rewrite that drops, repeats or invents rows, or
loses a condition, answers differently from the hand SQL on some seed.
"""

from __future__ import annotations

import datetime
import numbers
import random

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Date, Float, Integer, String

SEEDS = (3, 17, 41)
NATIONS = ["AMERICA", "BRAZIL", "CHILE", "DENMARK"]


def _draw(seed: int) -> dict[str, list[tuple]]:
    rng = random.Random(seed)

    def maybe(value, missing=0.1):
        return None if rng.random() < missing else value

    nations = [(k, name, k % 2) for k, name in enumerate(NATIONS)]
    customers = [(k, f"c{k}", maybe(rng.randrange(len(NATIONS)))) for k in range(12)]
    suppliers = [(k, f"s{k}", maybe(rng.randrange(len(NATIONS)))) for k in range(8)]
    parts = [(k, rng.choice(["STEEL", "TIN"])) for k in range(6)]
    orders = [
        (
            k,
            maybe(rng.randrange(14)),  # customers 12 and 13 do not exist
            float(rng.randrange(1, 6) * 100),
            datetime.date(1995 + rng.randrange(3), 1 + rng.randrange(12), 1),
        )
        for k in range(30)
    ]
    lines = [
        (
            k,
            maybe(rng.randrange(32)),  # orders 30 and 31 do not exist
            float(rng.randrange(1, 8)),
            maybe(rng.randrange(6)),
            maybe(rng.randrange(10)),  # suppliers 8 and 9 do not exist
            float(rng.randrange(1, 5) * 10),
            datetime.date(1996, 1 + rng.randrange(6), 1),
        )
        for k in range(120)
    ]
    return {
        "nation": nations,
        "customer": customers,
        "supplier": suppliers,
        "part": parts,
        "orders": orders,
        "line": lines,
    }


HAND_TABLES = {
    "nation": "key BIGINT, name VARCHAR, region BIGINT",
    "customer": "key BIGINT, name VARCHAR, nation BIGINT",
    "supplier": "key BIGINT, name VARCHAR, nation BIGINT",
    "part": "key BIGINT, type VARCHAR",
    "orders": "key BIGINT, customer BIGINT, total DOUBLE, placed DATE",
    "line": "key BIGINT, ord BIGINT, qty DOUBLE, part BIGINT, supplier BIGINT, price DOUBLE, "
    "shipped DATE",
}


class OrderStar:
    """The model's concepts over one seed's rows, and the same rows as h_ tables."""

    def __init__(self, model, seed: int):
        m = self.model = model
        N = self.Nation = m.Concept("Nation", identify_by={"key": Integer})
        N.name = m.Property(f"{N} named {String:name}")
        N.region = m.Property(f"{N} in region {Integer:region}")
        C = self.Customer = m.Concept("Customer", identify_by={"key": Integer})
        C.name = m.Property(f"{C} named {String:name}")
        C.nation = m.Property(f"{C} lives in {N:nation}")
        S = self.Supplier = m.Concept("Supplier", identify_by={"key": Integer})
        S.name = m.Property(f"{S} named {String:name}")
        S.nation = m.Property(f"{S} based in {N:nation}")
        P = self.Part = m.Concept("Part", identify_by={"key": Integer})
        P.type = m.Property(f"{P} of type {String:type}")
        Od = self.Order = m.Concept("Order", table_name="orders", identify_by={"key": Integer})
        Od.customer = m.Property(f"{Od} placed by {C:customer}")
        Od.total = m.Property(f"{Od} totals {Float:total}")
        Od.placed = m.Property(f"{Od} placed on {Date:placed}")
        L = self.Line = m.Concept("Line", identify_by={"key": Integer})
        L.order = m.Property(f"{L} of {Od:order}")
        L.qty = m.Property(f"{L} has {Float:qty}")
        L.part = m.Property(f"{L} ships {P:part}")
        L.supplier = m.Property(f"{L} supplied by {S:supplier}")
        L.price = m.Property(f"{L} priced {Float:price}")
        L.shipped = m.Property(f"{L} shipped on {Date:shipped}")
        con = m.con
        for table, rows in _draw(seed).items():
            marks = ", ".join("?" for _ in rows[0])
            con.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
            con.execute(f"CREATE TABLE h_{table} ({HAND_TABLES[table]})")
            con.executemany(f"INSERT INTO h_{table} VALUES ({marks})", rows)


@pytest.fixture(params=SEEDS)
def star(model, request):
    return OrderStar(model, request.param)


def _rows(rows) -> list:
    def plain(value):
        if value is None or value is pd.NA or (isinstance(value, float) and pd.isna(value)):
            return None
        if isinstance(value, pd.Timestamp):
            return value.date()
        is_number = isinstance(value, numbers.Number) and not isinstance(value, bool)
        return round(float(value), 6) if is_number else value

    return sorted((tuple(plain(v) for v in row) for row in rows), key=repr)


def _check(star: OrderStar, query, hand: str) -> str:
    """The question's rows, through the library and as its SQL text, equal the hand SQL's; its SQL."""
    expected = _rows(star.model.con.execute(hand).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == expected
    sql = query.to_sql()
    width = len(expected[0]) if expected else None
    assert _rows(row[:width] for row in star.model.con.execute(sql).fetchall()) == expected
    return sql


def test_threshold_per_order_sums_the_lines_alone_before_the_order_and_customer(star):
    # the top orders by total among those whose lines add up past a threshold,
    # with columns of the order and its customer
    L, Od, C = star.Line.ref(), star.Order.ref(), star.Customer.ref()
    qty = kd.sum(L.qty).per(Od)
    query = star.model.where(
        L.order(Od), Od.customer(C), qty > 8, kd.top(5, kd.desc(Od.total), kd.asc(Od.key))
    ).select(C.name, Od.key, Od.placed, Od.total, qty)
    sql = _check(
        star,
        query,
        "SELECT c.name, o.key, o.placed, o.total, sum(l.qty) FROM h_customer c "
        "JOIN h_orders o ON o.customer = c.key JOIN h_line l ON l.ord = o.key "
        "WHERE o.key IN (SELECT ord FROM h_line GROUP BY ord HAVING sum(qty) > 8) "
        "GROUP BY c.name, o.key, o.placed, o.total ORDER BY o.total DESC, o.key LIMIT 5",
    )
    aggregated = sql[sql.index("(SELECT") : sql.index(') AS "eager1"')]
    # the lines are grouped by their order alone, and nothing but the lines is read there
    assert 'GROUP BY "Line_' in aggregated and '"orders"' not in aggregated


@pytest.mark.parametrize("keys", ["asserted", "not relied on"])
def test_rows_whose_total_equals_the_largest_over_the_window(star, keys):
    L, S = star.Line.ref(), star.Supplier.ref()
    con = star.model.con
    if keys == "asserted":
        # the supplier key the model asserts holds: every line's supplier exists
        con.execute("DELETE FROM line WHERE supplier_id >= 8")
        con.execute("DELETE FROM h_line WHERE supplier >= 8")
    else:
        # lines of suppliers 8 and 9 name no supplier, and may sum to the most
        con.execute("SET drev_no_asserted_key_elimination = true")
    total = kd.sum(L.price * (1 - L.qty / 10)).per(S)
    query = star.model.where(
        L.supplier(S),
        L.shipped >= datetime.date(1996, 2, 1),
        L.shipped < datetime.date(1996, 5, 1),
        total == kd.max_over(total),
        kd.order_by(S.key),
    ).select(S.key, S.name, total)
    sql = _check(
        star,
        query,
        "WITH r AS (SELECT l.supplier, s.name, sum(l.price * (1 - l.qty / 10)) AS t "
        "FROM h_line l JOIN h_supplier s ON s.key = l.supplier "
        "WHERE l.shipped >= DATE '1996-02-01' AND l.shipped < DATE '1996-05-01' "
        "GROUP BY l.supplier, s.name) "
        "SELECT supplier, name, t FROM r WHERE t = (SELECT max(t) FROM r)",
    )
    # summed per supplier key first; the largest is picked among the sums
    # themselves only where every key names a supplier
    aggregated = sql[sql.index("(SELECT") : sql.index(') AS "eager1"')]
    assert ("QUALIFY" in aggregated) is (keys == "asserted") and "QUALIFY" in sql


def test_a_window_over_the_groups_of_a_threshold_reads_the_same_groups(star):
    # a rank over the groups that pass a threshold: each group one row above the join
    L, S, N = star.Line.ref(), star.Supplier.ref(), star.Nation.ref()
    total = kd.sum(L.price).per(S)
    query = star.model.where(L.supplier(S), S.nation(N), total > 60).select(
        S.key, N.name, total, kd.rank(kd.desc(total)).alias("place")
    )
    sql = _check(
        star,
        query,
        "SELECT s.key, n.name, sum(l.price), rank() OVER (ORDER BY sum(l.price) DESC) "
        "FROM h_line l JOIN h_supplier s ON s.key = l.supplier JOIN h_nation n ON n.key = s.nation "
        "GROUP BY s.key, n.name HAVING sum(l.price) > 60",
    )
    assert 'AS "eager1"' in sql


def test_two_filtered_sums_per_year_repeating_the_conditions_test_only_their_own(star):
    L, P, S, Od, C = (
        star.Line.ref(),
        star.Part.ref(),
        star.Supplier.ref(),
        star.Order.ref(),
        star.Customer.ref(),
    )
    N1, N2 = star.Nation.ref(), star.Nation.ref()
    year = kd.datetime.year(Od.placed)
    revenue = L.price * (1 - L.qty / 10)
    conds = (
        L.part(P),
        P.type == "STEEL",
        L.supplier(S),
        L.order(Od),
        Od.customer(C),
        C.nation(N1),
        N1.region == 0,
        S.nation(N2),
        Od.placed >= datetime.date(1995, 1, 1),
        Od.placed <= datetime.date(1996, 12, 31),
    )
    brazil = kd.sum(revenue).per(year).where(*conds, N2.name == "BRAZIL") | 0
    total = kd.sum(revenue).per(year).where(*conds)
    query = star.model.where(*conds).select(year.alias("y"), (brazil / total).alias("share"))
    sql = _check(
        star,
        query,
        "SELECT year(o.placed), coalesce(sum(l.price * (1 - l.qty / 10)) "
        "FILTER (WHERE n2.name = 'BRAZIL'), 0) / sum(l.price * (1 - l.qty / 10)) "
        "FROM h_line l JOIN h_part p ON p.key = l.part JOIN h_supplier s ON s.key = l.supplier "
        "JOIN h_orders o ON o.key = l.ord JOIN h_customer c ON c.key = o.customer "
        "JOIN h_nation n1 ON n1.key = c.nation JOIN h_nation n2 ON n2.key = s.nation "
        "WHERE p.type = 'STEEL' AND n1.region = 0 AND o.placed BETWEEN DATE '1995-01-01' "
        "AND DATE '1996-12-31' GROUP BY year(o.placed)",
    )
    # one grouped pass; the Brazilian sum tests the nation alone, the total nothing
    assert sql.count("FILTER (WHERE") == 1
    assert 'FILTER (WHERE "Nation_' in sql and "GROUP BY" in sql and '"part2"' not in sql


def test_a_filter_condition_a_left_join_may_miss_stays(star):
    # orders without lines are kept by the optional variable: the line's
    # condition holds only where a line was found, so the sum keeps testing it
    Od, L = star.Order.ref(), star.Line.ref()
    query = star.model.where(Od.total >= 300).select(
        Od.key, (kd.sum(L.qty).per(Od).where(L.order(Od), L.qty > 3) | 0).alias("big")
    )
    _check(
        star,
        query,
        "SELECT o.key, coalesce(sum(l.qty) FILTER (WHERE l.qty > 3), 0) FROM h_orders o "
        "LEFT JOIN h_line l ON l.ord = o.key WHERE o.total >= 300 GROUP BY o.key",
    )


def test_the_total_a_threshold_compares_with_reads_the_joins_it_names(star):
    # the per-part stock of one nation's suppliers past a share of that nation's whole
    L, S, N, P = star.Line.ref(), star.Supplier.ref(), star.Nation.ref(), star.Part.ref()
    stock = L.price * L.qty
    value = kd.sum(stock).per(P)
    query = star.model.where(
        L.part(P), L.supplier(S), S.nation(N), N.name == "CHILE", value > kd.sum(stock) * 0.2
    ).select(P.key, value)
    sql = _check(
        star,
        query,
        "WITH x AS (SELECT l.part, l.price * l.qty AS v FROM h_line l "
        "JOIN h_supplier s ON s.key = l.supplier JOIN h_nation n ON n.key = s.nation "
        "JOIN h_part p ON p.key = l.part WHERE n.name = 'CHILE') "
        "SELECT part, sum(v) FROM x GROUP BY part HAVING sum(v) > (SELECT sum(v) * 0.2 FROM x)",
    )
    subquery = sql[sql.index("(SELECT") :]
    # the subquery joins the supplier and the nation by their keys, as the question does
    assert "EXISTS" not in subquery and "1 = 1" not in subquery
