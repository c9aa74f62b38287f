"""Grouping by a per-key aggregate's value, and rows tested against an aggregate over rows of
its own, each answered as hand-written SQL over the same random rows.

Customers are counted per their count of orders (a customer without qualifying orders counts
0, as a LEFT JOIN reads it) and per the sum of their orders' amounts, where a real sum of 0
and a missing one must form one group; customers' balances are compared with an average over
other customers beside per-code counts. Each seed draws customers without orders, orders
without a customer or naming one that does not exist, amounts of 0 and missing balances.
"""

from __future__ import annotations

import random

import pytest

import korvo_duckdb as kd
from korvo_duckdb import Float, Integer, String, where
from korvo_duckdb.std import strings

SEEDS = (5, 23, 71)


class Shop:
    def __init__(self, model, seed: int):
        rng = random.Random(seed)
        self.model = model
        C = self.Customer = model.Concept("Customer", identify_by={"id": Integer})
        C.code = model.Property(f"{C} has code {String:code}")
        C.balance = model.Property(f"{C} has balance {Float:balance}")
        O = self.Order = model.Concept("Order", table_name="orders", identify_by={"id": Integer})  # noqa: E741
        O.customer = model.Property(f"{O} is placed by {C:customer}")
        O.note = model.Property(f"{O} has note {String:note}")
        O.amount = model.Property(f"{O} amounts to {Float:amount}")
        customers = [
            (
                k,
                rng.choice(["13", "17", "31", "40"]),
                None if rng.random() < 0.1 else float(rng.randrange(-3, 10)),
            )
            for k in range(16)
        ]
        orders = [
            (
                k,
                None if rng.random() < 0.1 else rng.randrange(18),  # 16 and 17 do not exist
                rng.choice(["plain", "special requests", "special"]),
                float(rng.choice([0, 0, 1, 2, 5])),
            )
            for k in range(30)
        ]
        con = model.con
        con.executemany("INSERT INTO customer VALUES (?, ?, ?)", customers)
        con.executemany("INSERT INTO orders VALUES (?, ?, ?, ?)", orders)
        con.execute("CREATE TABLE h_customer (id BIGINT, code VARCHAR, balance DOUBLE)")
        con.executemany("INSERT INTO h_customer VALUES (?, ?, ?)", customers)
        con.execute(
            "CREATE TABLE h_orders (id BIGINT, customer BIGINT, note VARCHAR, amount DOUBLE)"
        )
        con.executemany("INSERT INTO h_orders VALUES (?, ?, ?, ?)", orders)

    def rows(self, query) -> list:
        return [tuple(row) for row in query.to_df().itertuples(index=False)]

    def hand(self, sql: str) -> list:
        return self.model.con.execute(sql).fetchall()


@pytest.fixture(params=SEEDS)
def shop(model, request):
    return Shop(model, request.param)


def _plain_orders(shop: Shop):
    C, O = shop.Customer.ref(), shop.Order.ref()  # noqa: E741
    orders = (
        kd.count(O).per(C).where(O.customer(C), kd.not_(strings.like(O.note, "%special%requests%")))
        | 0
    )
    return C, O, orders


def test_customers_counted_per_their_count_of_orders_in_order(shop):
    C, _, orders = _plain_orders(shop)
    customers = kd.count(C).per(orders)
    query = kd.select(orders.alias("c_count"), customers.alias("custdist")).where(
        kd.order_by(kd.desc(customers), kd.desc(orders))
    )
    assert shop.rows(query) == shop.hand(
        "SELECT c_count, count(*) AS custdist FROM (SELECT c.id, count(o.id) AS c_count "
        "FROM h_customer c LEFT JOIN h_orders o ON o.customer = c.id "
        "AND o.note NOT LIKE '%special%requests%' GROUP BY c.id) "
        "GROUP BY c_count ORDER BY custdist DESC, c_count DESC"
    )


def test_a_real_zero_and_a_missing_sum_are_one_group(shop):
    C, O = shop.Customer.ref(), shop.Order.ref()  # noqa: E741
    spent = kd.sum(O.amount).per(C).where(O.customer(C)) | 0
    query = where(kd.order_by(spent)).select(
        spent.alias("spent"),
        kd.count(C).per(spent).alias("customers"),
        kd.max(C.code).per(spent).alias("code"),
    )
    expected = shop.hand(
        "SELECT spent, count(*), max(code) FROM (SELECT c.id, c.code, "
        "coalesce(sum(o.amount), 0) AS spent FROM h_customer c "
        "LEFT JOIN h_orders o ON o.customer = c.id GROUP BY c.id, c.code) "
        "GROUP BY spent ORDER BY spent"
    )
    assert shop.rows(query) == expected
    assert [row[0] for row in expected].count(0) == 1


def test_grouped_by_its_own_count_with_a_row_condition(shop):
    C, _, orders = _plain_orders(shop)
    query = where(C.code != "40", kd.order_by(orders)).select(
        orders.alias("n"), kd.count(C).per(orders).alias("customers")
    )
    assert shop.rows(query) == shop.hand(
        "SELECT n, count(*) FROM (SELECT c.id, count(o.id) AS n FROM h_customer c "
        "LEFT JOIN h_orders o ON o.customer = c.id AND o.note NOT LIKE '%special%requests%' "
        "WHERE c.code <> '40' GROUP BY c.id) GROUP BY n ORDER BY n"
    )


def test_grouping_by_an_aggregate_of_the_querys_own_rows_is_refused(shop):
    C, O = shop.Customer.ref(), shop.Order.ref()  # noqa: E741
    orders = kd.count(O).per(C)
    query = where(O.customer(C)).select(orders.alias("n"), kd.count(C).per(orders).alias("k"))
    with pytest.raises(Exception, match="grouped by a value that is itself an aggregate") as raised:
        query.to_df()
    assert "Binder" not in str(raised.value)


CODES = ("13", "17", "31")


def test_balances_above_an_average_of_other_customers_beside_per_code_counts(shop):
    C, O, C2 = shop.Customer.ref(), shop.Order.ref(), shop.Customer.ref()  # noqa: E741
    usual = kd.avg(C2.balance).where(C2.balance > 0.0, C2.code.isin(CODES))
    query = where(
        C.code.isin(CODES),
        C.balance > usual,
        kd.not_exists(O).where(O.customer(C)),
        kd.order_by(C.code),
    ).select(
        C.code, kd.count(C).per(C.code).alias("n"), kd.sum(C.balance).per(C.code).alias("total")
    )
    assert shop.rows(query) == shop.hand(
        "SELECT code, count(*), sum(balance) FROM h_customer c WHERE code IN ('13', '17', '31') "
        "AND balance > (SELECT avg(balance) FROM h_customer WHERE balance > 0 "
        "AND code IN ('13', '17', '31')) "
        "AND NOT EXISTS (SELECT 1 FROM h_orders o WHERE o.customer = c.id) "
        "GROUP BY code ORDER BY code"
    )


def test_rows_against_an_average_of_their_own_kind(shop):
    C, C2 = shop.Customer.ref(), shop.Customer.ref()
    above = where(C.balance > kd.avg(C2.balance), kd.order_by(C.id)).select(C.id)
    assert shop.rows(above) == shop.hand(
        "SELECT id FROM h_customer WHERE balance > (SELECT avg(balance) FROM h_customer) ORDER BY id"
    )
    counted = where(C.balance > kd.avg(C2.balance).where(C2.code == "13")).select(
        kd.count(C).alias("n")
    )
    assert shop.rows(counted) == shop.hand(
        "SELECT count(*) FROM h_customer WHERE balance > "
        "(SELECT avg(balance) FROM h_customer WHERE code = '13')"
    )
