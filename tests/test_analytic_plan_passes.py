"""Plan passes for analytic questions over orders, line items, parts,
suppliers and nations, each answered as hand-written SQL over the same rows,
where the pass fires and where it must not.

The rows catch a rewrite that drops, repeats or invents rows: supplier 4 has
no nation and customer 3 no home, order 13 has no customer, line 27 has no
part and no supplier, line 29's supplier 9 does not exist (and sells the
most), part 4 has no size, and order 11 holds lines of three suppliers, one of
them late.
"""

from __future__ import annotations

import numbers

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Boolean, Float, Integer, String

NATIONS = [(0, "A", 0), (1, "B", 0), (2, "C", 1)]
SUPPLIERS = [(1, 0), (2, 1), (3, 2), (4, None)]
CUSTOMERS = [(1, "c1", 0), (2, "c2", 1), (3, "c3", None)]
PARTS = [(1, "a", 5), (2, "b", 10), (3, "a", 20), (4, "c", None)]
# key, customer, total, year
ORDERS = [(10, 1, 100.0, 1995), (11, 2, 250.0, 1996), (12, 3, 75.0, 1995), (13, None, 20.0, 1996)]
# key, order, qty, part, supplier, late, price
LINES = [
    (20, 10, 5, 1, 1, True, 10.0),
    (21, 10, 12, 2, 2, False, 20.0),
    (22, 11, 3, 1, 1, True, 30.0),
    (23, 11, 25, 3, 2, True, 40.0),
    (24, 11, 8, 2, 3, False, 50.0),
    (25, 12, 1, 4, 4, True, 60.0),
    (26, 12, 30, 3, 1, False, 70.0),
    (27, 13, 7, None, None, True, 80.0),
    (28, 13, 9, 2, 3, None, 90.0),
    (29, 12, 2, 1, 9, False, 500.0),
]
TABLES = {
    "h_nation": ("key BIGINT, name VARCHAR, region BIGINT", NATIONS),
    "h_supplier": ("key BIGINT, nation BIGINT", SUPPLIERS),
    "h_customer": ("key BIGINT, name VARCHAR, home BIGINT", CUSTOMERS),
    "h_part": ("key BIGINT, brand VARCHAR, size BIGINT", PARTS),
    "h_order": ("key BIGINT, customer BIGINT, total DOUBLE, year BIGINT", ORDERS),
    "h_line": (
        "key BIGINT, ord BIGINT, qty BIGINT, part BIGINT, supplier BIGINT, late BOOLEAN, price DOUBLE",
        LINES,
    ),
}
LINE_JOINS = (
    "h_line l JOIN h_supplier s ON s.key = l.supplier JOIN h_nation n2 ON n2.key = s.nation "
    "JOIN h_order o ON o.key = l.ord JOIN h_customer c ON c.key = o.customer "
    "JOIN h_nation n1 ON n1.key = c.home"
)


def _given(**fields) -> dict:
    return {name: value for name, value in fields.items() if value is not None}


class Star:
    """The model's concepts, by name."""

    def __init__(self, model):
        m = self.model = model
        N = self.Nation = m.Concept("Nation", identify_by={"key": Integer})
        N.name = m.Property(f"{N} named {String:name}")
        N.region = m.Property(f"{N} in region {Integer:region}")
        S = self.Supplier = m.Concept("Supplier", identify_by={"key": Integer})
        S.nation = m.Property(f"{S} based in {N:nation}")
        C = self.Customer = m.Concept("Customer", identify_by={"key": Integer})
        C.name = m.Property(f"{C} named {String:name}")
        C.home = m.Property(f"{C} lives in {N:home}")
        P = self.Part = m.Concept("Part", identify_by={"key": Integer})
        P.brand = m.Property(f"{P} of brand {String:brand}")
        P.size = m.Property(f"{P} has {Integer:size}")
        Od = self.Order = m.Concept("Order", table_name="orders", identify_by={"key": Integer})
        Od.customer = m.Property(f"{Od} placed by {C:customer}")
        Od.total = m.Property(f"{Od} totals {Float:total}")
        Od.year = m.Property(f"{Od} placed in {Integer:year}")
        L = self.Line = m.Concept("Line", identify_by={"key": Integer})
        L.order = m.Property(f"{L} of {Od:order}")
        L.qty = m.Property(f"{L} has {Integer:qty}")
        L.part = m.Property(f"{L} ships {P:part}")
        L.supplier = m.Property(f"{L} supplied by {S:supplier}")
        L.late = m.Property(f"{L} arrived late {Boolean:late}")
        L.price = m.Property(f"{L} priced {Float:price}")

        m.define(*(N.new(key=k, name=n, region=r) for k, n, r in NATIONS))
        m.define(*(S.new(**_given(key=k, nation=n)) for k, n in SUPPLIERS))
        m.define(*(C.new(**_given(key=k, name=n, home=h)) for k, n, h in CUSTOMERS))
        m.define(*(P.new(**_given(key=k, brand=b, size=z)) for k, b, z in PARTS))
        m.define(*(Od.new(**_given(key=k, customer=c, total=t, year=y)) for k, c, t, y in ORDERS))
        suppliers = {key for key, _ in SUPPLIERS}
        m.define(
            *(
                L.new(
                    **_given(key=k, order=o, qty=q, part=p, late=t, price=x),
                    **({"supplier": s} if s in suppliers else {}),
                )
                for k, o, q, p, s, t, x in LINES
            )
        )
        # A supplier that does not exist is refused by a load: plain SQL writes it.
        column = L.supplier.prop_obj.column_name
        for k, *_, s, _t, _x in LINES:
            if s is not None and s not in suppliers:
                m.con.execute(f'UPDATE line SET "{column}" = ? WHERE key = ?', [s, k])
        for name, (columns, rows) in TABLES.items():
            m.con.execute(f"CREATE TABLE {name} ({columns})")
            marks = ", ".join("?" for _ in columns.split(","))
            m.con.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)


@pytest.fixture
def star(model):
    return Star(model)


def _rows(rows) -> list:
    def plain(value):
        if value is None or value is pd.NA or (isinstance(value, float) and pd.isna(value)):
            return None
        is_number = isinstance(value, numbers.Number) and not isinstance(value, bool)
        return round(float(value), 6) if is_number else value

    return sorted((tuple(plain(v) for v in row) for row in rows), key=repr)


def _check(star: Star, query, hand: str) -> str:
    """The question's rows, through the library and as its SQL text, equal the hand SQL's; its SQL."""
    expected = _rows(star.model.con.execute(hand).fetchall())
    assert expected, "a case whose answer is empty shows nothing"
    assert _rows(query.to_df().itertuples(index=False)) == expected
    sql = query.to_sql()
    assert _rows(star.model.con.execute(sql).fetchall()) == expected
    return sql


# ----------------------------------------------------------------------
# An OR across two tables is a WHERE condition, never a join's ON
# ----------------------------------------------------------------------


def _or_of_conjunctions(s: Star):
    L, P = s.Line.ref(), s.Part.ref()
    return s.model.where(
        L.part(P),
        (P.brand == "a") & (P.size <= 5) & (L.qty <= 6)
        | (P.brand == "b") & (P.size <= 10) & (L.qty >= 8) & (L.qty <= 12),
    ).select(L.key, P.brand)


def _branch_on_one_table(s: Star):
    # the second branch reads the line alone: the part gets no filter of its own
    L, P = s.Line.ref(), s.Part.ref()
    return s.model.where(L.part(P), (P.brand == "a") & (L.qty > 4) | (L.qty < 2)).select(L.key)


def _branch_with_missing_size(s: Star):
    # part 4 has no size: its branch is unknown, never true
    L, P = s.Line.ref(), s.Part.ref()
    return s.model.where(
        L.part(P), (P.size > 15) & (L.qty > 20) | (P.size < 0) | (L.qty == 1)
    ).select(L.key)


def _nation_pairs(s: Star):
    L, S, N1, N2 = s.Line.ref(), s.Supplier.ref(), s.Nation.ref(), s.Nation.ref()
    Od, C = s.Order.ref(), s.Customer.ref()
    return s.model.where(
        L.supplier(S),
        S.nation(N1),
        L.order(Od),
        Od.customer(C),
        C.home(N2),
        (N1.name == "A") & (N2.name == "B") | (N1.name == "B") & (N2.name == "A"),
    ).select(N1.name, N2.name, kd.sum(L.price))


DISJUNCTIONS = {
    "or of conjunctions": (
        _or_of_conjunctions,
        "SELECT l.key, p.brand FROM h_line l JOIN h_part p ON p.key = l.part "
        "WHERE (p.brand = 'a' AND p.size <= 5 AND l.qty <= 6) "
        "OR (p.brand = 'b' AND p.size <= 10 AND l.qty BETWEEN 8 AND 12)",
    ),
    "a branch on one table": (
        _branch_on_one_table,
        "SELECT l.key FROM h_line l JOIN h_part p ON p.key = l.part "
        "WHERE (p.brand = 'a' AND l.qty > 4) OR l.qty < 2",
    ),
    "a branch over a missing value": (
        _branch_with_missing_size,
        "SELECT l.key FROM h_line l JOIN h_part p ON p.key = l.part "
        "WHERE (p.size > 15 AND l.qty > 20) OR p.size < 0 OR l.qty = 1",
    ),
    "pairs over two references of one concept": (
        _nation_pairs,
        f"SELECT n2.name, n1.name, sum(l.price) FROM {LINE_JOINS} "
        "WHERE (n2.name = 'A' AND n1.name = 'B') OR (n2.name = 'B' AND n1.name = 'A') "
        "GROUP BY n2.name, n1.name",
    ),
}


@pytest.mark.parametrize("name", DISJUNCTIONS)
def test_disjunction_across_tables_is_a_where_condition(star, name):
    build, hand = DISJUNCTIONS[name]
    sql = _check(star, build(star), hand)
    where = sql.index(" WHERE ")
    assert " OR " not in sql[:where]  # in no join's ON
    assert "CROSS JOIN" not in sql  # the second reference joins on its key


# ----------------------------------------------------------------------
# Split aggregates over the same rows are one grouped block
# ----------------------------------------------------------------------


def _share_per_year(s: Star):
    L, S, N2, Od = s.Line.ref(), s.Supplier.ref(), s.Nation.ref(), s.Order.ref()
    return s.model.where(L.supplier(S), S.nation(N2), L.order(Od)).select(
        Od.year, kd.sum(L.price).where(N2.name == "A") / kd.sum(L.price)
    )


def _share_per_missing_home(s: Star):
    # customer 3 has no home: its group's key is missing on both sides
    L, S, N2, Od, C = (
        s.Line.ref(),
        s.Supplier.ref(),
        s.Nation.ref(),
        s.Order.ref(),
        s.Customer.ref(),
    )
    return s.model.where(L.supplier(S), S.nation(N2), L.order(Od), Od.customer(C)).select(
        C.home, kd.sum(L.qty).where(N2.region == 0), kd.sum(L.price)
    )


def _orders_beside_lines(s: Star):
    # a count of orders beside a sum over their lines: different rows, kept apart
    L, Od, C = s.Line.ref(), s.Order.ref(), s.Customer.ref()
    return s.model.where(Od.customer(C), L.order(Od)).select(
        C.name, kd.count(Od).per(C), kd.sum(L.price).per(C)
    )


SPLITS = {
    "a conditional share per year": (
        _share_per_year,
        "SELECT o.year, sum(l.price) FILTER (WHERE n2.name = 'A') / sum(l.price) FROM h_line l "
        "JOIN h_supplier s ON s.key = l.supplier JOIN h_nation n2 ON n2.key = s.nation "
        "JOIN h_order o ON o.key = l.ord GROUP BY o.year",
        True,
    ),
    "a missing group key": (
        _share_per_missing_home,
        "SELECT c.home, sum(l.qty) FILTER (WHERE n2.region = 0), sum(l.price) FROM h_line l "
        "JOIN h_supplier s ON s.key = l.supplier JOIN h_nation n2 ON n2.key = s.nation "
        "JOIN h_order o ON o.key = l.ord JOIN h_customer c ON c.key = o.customer GROUP BY c.home",
        True,
    ),
    "orders beside their lines": (
        _orders_beside_lines,
        "SELECT c.name, (SELECT count(*) FROM h_order o2 WHERE o2.customer = c.key "
        "AND EXISTS (SELECT 1 FROM h_line l2 WHERE l2.ord = o2.key)), sum(l.price) "
        "FROM h_customer c JOIN h_order o ON o.customer = c.key JOIN h_line l ON l.ord = o.key "
        "GROUP BY c.key, c.name",
        False,
    ),
}


@pytest.mark.parametrize("name", SPLITS)
def test_split_aggregates_over_the_same_rows_are_one_block(star, name):
    build, hand, merged = SPLITS[name]
    sql = _check(star, build(star), hand)
    assert ('"part2"' not in sql) == merged


# ----------------------------------------------------------------------
# Rows whose per-group aggregate equals the largest (or least) of them
# ----------------------------------------------------------------------

EXTREMES = {
    # supplier 3 sells the most of the suppliers there are: line 29's missing
    # supplier 9 sells more, and is no group
    "the largest": (kd.max, "max"),
    # suppliers 2 and 4 tie for the least; supplier 4 has no nation
    "the least, tied": (kd.min, "min"),
}


@pytest.mark.parametrize("name", EXTREMES)
def test_rows_whose_aggregate_equals_an_extreme_of_the_groups(star, name):
    extreme, sql_name = EXTREMES[name]
    L, S = star.Line.ref(), star.Supplier.ref()
    revenue = kd.sum(L.price).per(S)
    query = star.model.where(L.supplier(S), revenue == extreme(revenue)).select(
        S.key, S.nation, revenue
    )
    sql = _check(
        star,
        query,
        "WITH r AS (SELECT supplier, sum(price) AS revenue FROM h_line GROUP BY supplier) "
        "SELECT s.key, s.nation, r.revenue FROM r JOIN h_supplier s ON s.key = r.supplier "
        f"WHERE r.revenue = (SELECT {sql_name}(revenue) FROM r JOIN h_supplier s ON s.key = r.supplier)",
    )
    # the line items are summed per supplier key before the suppliers are joined, in both places
    assert sql.count('GROUP BY "Line_') == 2 and 'JOIN "supplier"' in sql


# ----------------------------------------------------------------------
# A threshold on a per-order aggregate, with columns of the order and its customer
# ----------------------------------------------------------------------


def _big_orders(s: Star):
    # order 13 passes the threshold but has no customer: it drops out at the join
    L, Od, C = s.Line.ref(), s.Order.ref(), s.Customer.ref()
    total = kd.sum(L.qty).per(Od)
    return s.model.where(L.order(Od), Od.customer(C), total > 15).select(
        C.name, Od.key, Od.total, total
    )


def _threshold_on_an_order_column(s: Star):
    L, Od, C = s.Line.ref(), s.Order.ref(), s.Customer.ref()
    total = kd.sum(L.qty).per(Od)
    return s.model.where(L.order(Od), Od.customer(C), total * 10 > Od.total).select(
        C.name, Od.key, Od.total, total
    )


def _grouped_by_the_customer(s: Star):
    # a customer's group holds the lines of several orders: the lines joined to
    # their orders are the side aggregated, per customer key
    L, Od, C = s.Line.ref(), s.Order.ref(), s.Customer.ref()
    total = kd.sum(L.qty).per(C)
    return s.model.where(L.order(Od), Od.customer(C), total > 20).select(C.name, total)


THRESHOLDS = {
    "columns of the order and its customer": (
        _big_orders,
        "SELECT c.name, o.key, o.total, t.q FROM (SELECT ord, sum(qty) AS q FROM h_line "
        "GROUP BY ord HAVING sum(qty) > 15) t JOIN h_order o ON o.key = t.ord "
        "JOIN h_customer c ON c.key = o.customer",
        True,
    ),
    "a threshold reading an order column": (
        _threshold_on_an_order_column,
        "SELECT c.name, o.key, o.total, sum(l.qty) FROM h_line l JOIN h_order o ON o.key = l.ord "
        "JOIN h_customer c ON c.key = o.customer GROUP BY o.key, c.name, o.total "
        "HAVING sum(l.qty) * 10 > o.total",
        False,
    ),
    "grouped by the customer": (
        _grouped_by_the_customer,
        "SELECT c.name, sum(l.qty) FROM h_line l JOIN h_order o ON o.key = l.ord "
        "JOIN h_customer c ON c.key = o.customer GROUP BY c.key, c.name HAVING sum(l.qty) > 20",
        True,
    ),
}


@pytest.mark.parametrize("name", THRESHOLDS)
def test_threshold_on_a_per_key_aggregate_reduces_before_the_join(star, name):
    build, hand, eager = THRESHOLDS[name]
    sql = _check(star, build(star), hand)
    assert ('AS "eager1"' in sql) == eager
