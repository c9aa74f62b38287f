"""Six analytic question shapes asked through the library against the same question by hand.

A small star model generated with numpy: parts, offers identified by (part,
seller), sales of a part by a seller; and customers, orders and their line
items. The sales and the line items have `rows` rows each (default 1,000,000),
the offers 0.8 of that, the parts and the orders a fifth and a quarter, the
customers a fortieth. Each shape is a question a user writes:

1. two variables linked only through a third that is not selected (a sale and
   an offer of the same part);
2. a per-key aggregate with its own `.where` (each part's quantity sold);
3. a negation that names a second variable (sales with no large sale of the
   same part by another seller);
4. `kd.count` of a concept with a composite identity (the offers);
5. a grouped question with a threshold on an aggregate (the parts that sold
   more than a threshold, with their totals);
6. path steps used twice in one question (`L.order.customer(C)` beside
   `L.order.orderdate`).

For each, the library's first answer (`to_df`, which also compiles and caches
the plan) is checked equal to the hand-written SQL's on the same connection
(sorted rows); a library answer slower than the cap (seconds, default 20) is
interrupted and printed "> cap" instead of timed. Then warm `to_df` and the
hand-written SQL (`con.execute(...).df()`) run in adjacent pairs, each first
in every other pair, and the shape's figure is the median of the pairs'
ratios; last the median over the shapes that finished. The goal is <= 1.2 for
every shape and <= 1.1 for the median.

Run: .venv/bin/python bench/analytic_shapes.py [rows] [cap seconds]
"""

from __future__ import annotations

import math
import numbers
import statistics
import sys
import threading
import time
from collections.abc import Callable

import numpy as np
import pandas as pd
from query_overhead import paired_medians  # bench/ is the script's own folder

import korvo_duckdb as kd
from korvo_duckdb import Float, Integer, Model

ROWS = 1_000_000
CAP = 20.0
SELLERS = 4
THRESHOLD = 200  # shape 5: a part qualifies with more than this quantity sold


def build(rows: int) -> tuple:
    """The model, its concepts and its data: `rows` sales and `rows` line items."""
    parts, customers, orders = max(rows // 5, 1), max(rows // 40, 1), max(rows // 4, 1)
    model = Model()
    Part = model.Concept("Part", identify_by={"key": Integer})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Offer = model.Concept("Offer", identify_by={"part": Part, "seller": Integer})
    Offer.cost = model.Property(f"{Offer} costs {Float:cost}")
    Sale = model.Concept("Sale", identify_by={"key": Integer})
    Sale.part = model.Property(f"{Sale} of {Part:part}")
    Sale.seller = model.Property(f"{Sale} by {Integer:seller}")
    Sale.qty = model.Property(f"{Sale} has {Integer:qty}")
    Customer = model.Concept("Customer", identify_by={"key": Integer})
    Customer.nation = model.Property(f"{Customer} in {Integer:nation}")
    Order = model.Concept("Order", table_name="orders", identify_by={"key": Integer})
    Order.customer = model.Property(f"{Order} placed by {Customer:customer}")
    Order.orderdate = model.Property(f"{Order} placed on {Integer:orderdate}")
    Line = model.Concept("Line", identify_by={"key": Integer})
    Line.order = model.Property(f"{Line} of {Order:order}")
    Line.qty = model.Property(f"{Line} has {Integer:qty}")

    rng = np.random.default_rng(31)
    frames = {
        "part_df": pd.DataFrame({"key": np.arange(parts), "size": rng.integers(1, 51, parts)}),
        # every part has 4 offers, each from a distinct seller
        "offer_df": pd.DataFrame(
            {
                "part": np.repeat(np.arange(parts), SELLERS),
                "seller": np.tile(np.arange(SELLERS), parts),
                "cost": np.round(rng.random(parts * SELLERS) * 1000, 2),
            }
        ),
        "sale_df": pd.DataFrame(
            {
                "key": np.arange(rows),
                "part": rng.integers(0, parts, rows),
                "seller": rng.integers(0, SELLERS, rows),
                "qty": rng.integers(1, 51, rows),
            }
        ),
        "customer_df": pd.DataFrame(
            {"key": np.arange(customers), "nation": rng.integers(0, 25, customers)}
        ),
        "order_df": pd.DataFrame(
            {
                "key": np.arange(orders),
                "customer": rng.integers(0, customers, orders),
                "orderdate": rng.integers(0, 2557, orders),
            }
        ),
        "line_df": pd.DataFrame(
            {
                "key": np.arange(rows),
                "ord": rng.integers(0, orders, rows),
                "qty": rng.integers(1, 51, rows),
            }
        ),
    }
    con = model.con
    inserts = (
        "INSERT INTO part SELECT key, size FROM part_df",
        "INSERT INTO offer (part, seller, cost) SELECT part, seller, cost FROM offer_df",
        "INSERT INTO sale SELECT key, part, seller, qty FROM sale_df",
        "INSERT INTO customer SELECT key, nation FROM customer_df",
        "INSERT INTO orders SELECT key, customer, orderdate FROM order_df",
        "INSERT INTO line SELECT key, ord, qty FROM line_df",
    )
    for name, frame in frames.items():
        con.register(name, frame)
    for statement in inserts:
        con.execute(statement).fetchall()
    for name in frames:
        con.unregister(name)
    return model, Part, Offer, Sale, Customer, Order, Line


def shapes(model, Part, Offer, Sale, Customer, Order, Line) -> dict:
    """Each shape's question built with the library, and the same question by hand."""
    columns = "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index"

    def column(table: str, index: int) -> str:
        return model.con.execute(columns, [table]).fetchall()[index][0]

    sale_part, order_customer, line_order = (
        column("sale", 1),
        column("orders", 1),
        column("line", 1),
    )

    def shape_1():
        return model.where(Sale.part(Part), Offer.part(Part)).select(kd.sum(Offer.cost * Sale.qty))

    def shape_2():
        return model.select(Part.key, kd.sum(Sale.qty).per(Part).where(Sale.part(Part)))

    def shape_3():
        S1, S2 = Sale.ref(), Sale.ref()
        return model.where(
            S1.part(Part), kd.not_(S2.part(Part), S2.seller != S1.seller, S2.qty > 45)
        ).select(kd.count(S1))

    def shape_4():
        return model.where(Offer.cost > 500).select(kd.count(Offer))

    def shape_5():
        total = kd.sum(Sale.qty).per(Part)
        return model.where(Sale.part(Part), total > THRESHOLD).select(Part.key, Part.size, total)

    def shape_6():
        L, C = Line.ref(), Customer.ref()
        return model.where(L.order.customer(C), L.order.orderdate >= 2000).select(
            C.nation, kd.sum(L.qty)
        )

    return {
        "1 linked through a third": (
            shape_1,
            f"SELECT sum(o.cost * s.qty) FROM sale s JOIN offer o ON o.part = s.{sale_part}",
        ),
        "2 per-key aggregate": (
            shape_2,
            f"SELECT p.key, t.total FROM part p LEFT JOIN (SELECT {sale_part} AS part, sum(qty) AS total "
            f"FROM sale GROUP BY {sale_part}) t ON t.part = p.key",
        ),
        "3 negation, 2nd variable": (
            shape_3,
            f"SELECT count(*) FROM sale s1 WHERE NOT EXISTS (SELECT 1 FROM sale s2 "
            f"WHERE s2.{sale_part} = s1.{sale_part} AND s2.seller <> s1.seller AND s2.qty > 45)",
        ),
        "4 count composite id": (shape_4, "SELECT count(*) FROM offer WHERE cost > 500"),
        "5 aggregate threshold": (
            shape_5,
            f"SELECT p.key, p.size, sum(s.qty) FROM sale s JOIN part p ON p.key = s.{sale_part} "
            f"WHERE s.{sale_part} IN (SELECT {sale_part} FROM sale GROUP BY {sale_part} "
            f"HAVING sum(qty) > {THRESHOLD}) GROUP BY p.key, p.size",
        ),
        "6 path step twice": (
            shape_6,
            f"SELECT c.nation, sum(l.qty) FROM line l JOIN orders o ON o.key = l.{line_order} "
            f"JOIN customer c ON c.key = o.{order_customer} WHERE o.orderdate >= 2000 "
            "GROUP BY c.nation",
        ),
    }


def capped(con, fn: Callable[[], pd.DataFrame], cap: float) -> tuple[pd.DataFrame | None, float]:
    """`fn()` and its seconds, or None when it ran past `cap` seconds and was interrupted.

    The interrupt is sent again every half second until the call gives up: one
    that lands between two of the call's statements is lost.
    """
    done = threading.Event()

    def interrupt() -> None:
        if not done.wait(cap):
            while not done.wait(0.5):
                con.interrupt()

    watcher = threading.Thread(target=interrupt, daemon=True)
    watcher.start()
    start = time.perf_counter()
    try:
        answer = fn()
    except Exception:  # noqa: BLE001 - an interrupt surfaces as whatever the call raises
        if time.perf_counter() - start < cap:
            raise
        return None, cap
    finally:
        done.set()
        watcher.join()
    return answer, time.perf_counter() - start


def rows_of(frame: pd.DataFrame) -> list[tuple]:
    """The frame's rows, sorted, numbers as floats of 5 digits: summation order does not count."""

    def value(v):
        if v is None or v is pd.NA or (isinstance(v, float) and math.isnan(v)):
            return None
        if isinstance(v, numbers.Number) and not isinstance(v, bool):
            v = float(v)  # an integer sum may come back as a float on one side
            return round(v, 4 - int(math.floor(math.log10(abs(v))))) if v else 0.0
        return v

    # sorted by their text: a missing value does not order against a number
    return sorted((tuple(value(v) for v in row) for row in frame.itertuples(index=False)), key=repr)


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    cap = float(sys.argv[2]) if len(sys.argv) > 2 else CAP
    start = time.perf_counter()
    concepts = build(rows)
    model = concepts[0]
    con = model.con
    print(
        f"{rows:,} sales and line items; built in {time.perf_counter() - start:.1f} s; cap {cap:g} s"
    )
    print(f"{'shape':<26}{'library':>11}{'hand SQL':>11}{'ratio':>9}  rows")
    ratios = []
    for name, (make, sql) in shapes(*concepts).items():
        first, took = capped(con, lambda make=make: make().to_df(), cap)
        expected = con.execute(sql).df()
        if first is None:
            hand = statistics.median(
                [capped(con, lambda sql=sql: con.execute(sql).df(), cap)[1] for _ in range(3)]
            )
            print(
                f"{name:<26}{'> cap':>11}{hand * 1e3:>9.1f}ms{'> ' + format(cap / hand, '.0f'):>9}"
            )
            continue
        assert rows_of(first) == rows_of(expected), (name, first.head(), expected.head())
        # a slow library side gets fewer pairs, so that a run stays within a few minutes
        repeat = 5 if took < 2 else 3 if took < 6 else 1
        warm, hand, ratio = paired_medians(
            lambda make=make: make().to_df(), lambda sql=sql: con.execute(sql).df(), repeat
        )
        ratios.append(ratio)
        print(f"{name:<26}{warm * 1e3:>9.1f}ms{hand * 1e3:>9.1f}ms{ratio:>9.2f}  {len(first):,}")
    if ratios:
        print(f"median ratio over the {len(ratios)} shapes timed: {statistics.median(ratios):.2f}")


if __name__ == "__main__":
    main()
