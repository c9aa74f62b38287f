"""A small retail model for the flattening and TabICL tests: regions (parent),
customers (root), orders (child) and order lines (grandchild), filled by plain
INSERTs so the hand-written answers read exactly the rows the tests name."""

from __future__ import annotations

from typing import Any

from korvo_duckdb import Boolean, Date, DateTime, Float, Integer, String

REGIONS = [(1, "north"), (2, "south")]

# id, name, signup, region, churned, tier
CUSTOMERS = [
    (1, "ann", "2024-03-10", 1, 1, "gold"),
    (2, "bob", "2024-03-20", 2, 0, "silver"),
    (3, "cid", "2024-02-01", 1, 1, None),
    (4, "dee", "2024-04-01", 2, 0, "gold"),
    (5, "eve", "2024-03-15", None, None, "silver"),
    (6, "fay", "2024-05-01", 1, None, "gold"),
]

# id, customer, amount, gift, paid (yes/no text), status, placed_at
ORDERS = [
    (10, 1, 20.0, True, "yes", "open", "2024-03-01 09:00:00"),
    (11, 1, 35.5, False, "No ", "shipped", "2024-03-08 12:00:00"),
    (12, 1, None, False, "yes", "open", "2024-03-10 00:00:00"),
    (13, 1, 99.0, True, "no", "returned", "2024-04-01 10:00:00"),
    (14, 2, 10.0, None, "YES", "shipped", "2024-03-12 08:00:00"),
    (15, 2, 12.5, True, None, "shipped", "2024-03-13 08:00:00"),
    (16, 2, 7.0, False, "no", "open", "2024-03-21 08:00:00"),
    (17, 3, 50.0, False, "yes", "open", "2024-01-10 08:00:00"),
    (18, 4, 5.0, True, "no", "shipped", "2024-03-25 08:00:00"),
    (19, 4, 6.0, True, "yes", "open", "2024-03-26 08:00:00"),
    (20, 4, 8.0, False, "yes", None, "2024-04-01 00:00:00"),
    (21, 5, 40.0, False, "no", "open", "2024-03-15 00:00:00"),
    (22, None, 1.0, True, "yes", "open", "2024-03-01 00:00:00"),
]

# id, order, qty, price
LINES = [
    (100, 10, 2, 5.0),
    (101, 10, 1, 10.0),
    (102, 11, None, 35.5),
    (103, 13, 4, 20.0),
    (104, 13, 1, 19.0),
    (105, 14, 3, 3.0),
    (106, 17, 5, 10.0),
    (107, 18, 1, 5.0),
    (108, 19, 2, 3.0),
    (109, 19, None, None),
]


def declare_retail(model: Any) -> dict[str, Any]:
    """Declare the four concepts; returns them by name."""
    Region = model.Concept("Region", identify_by={"id": Integer})
    Region.label = model.Property(f"{Region} has {String:label}")
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Customer.name = model.Property(f"{Customer} has {String:name}")
    Customer.signup = model.Property(f"{Customer} has {Date:signup}")
    Customer.region = model.Property(f"{Customer} lives in {Region:region}")
    Customer.churned = model.Property(f"{Customer} has {Integer:churned}")
    Customer.tier = model.Property(f"{Customer} has {String:tier}")
    Order = model.Concept("Order", identify_by={"id": Integer})
    Order.customer = model.Property(f"{Order} placed by {Customer:customer}")
    Order.amount = model.Property(f"{Order} has {Float:amount}")
    Order.gift = model.Property(f"{Order} has {Boolean:gift}")
    Order.paid = model.Property(f"{Order} has {String:paid}")
    Order.status = model.Property(f"{Order} has {String:status}")
    Order.placed_at = model.Property(f"{Order} has {DateTime:placed_at}")
    Line = model.Concept("Line", identify_by={"id": Integer})
    Line.order = model.Property(f"{Line} belongs to {Order:order}")
    Line.qty = model.Property(f"{Line} has {Integer:qty}")
    Line.price = model.Property(f"{Line} has {Float:price}")
    return {"Region": Region, "Customer": Customer, "Order": Order, "Line": Line}


def fill_retail(model: Any) -> None:
    con = model.con
    con.executemany("INSERT INTO region (id, label) VALUES (?, ?)", REGIONS)
    con.executemany(
        "INSERT INTO customer (id, name, signup, region_id, churned, tier) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        CUSTOMERS,
    )
    con.executemany(
        'INSERT INTO "order" (id, customer_id, amount, gift, paid, status, placed_at) '
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        ORDERS,
    )
    con.executemany("INSERT INTO line (id, order_id, qty, price) VALUES (?, ?, ?, ?)", LINES)


def retail(model: Any) -> dict[str, Any]:
    concepts = declare_retail(model)
    fill_retail(model)
    return concepts


def rows(model: Any, sql: str) -> list[tuple]:
    """Rows of `sql`, sorted, floats rounded past float noise."""

    def plain(value: Any) -> Any:
        return round(value, 9) if isinstance(value, float) else value

    found = model.con.execute(sql).fetchall()
    return sorted((tuple(plain(v) for v in row) for row in found), key=repr)
