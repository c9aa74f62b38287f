"""Twelve analytic question shapes asked through the library against the same question by hand.

A small star model generated with numpy: parts, offers identified by (part,
seller), sales of a part by a seller; and customers, orders and their line
items, each line item of a part from a supplier, suppliers and customers in
25 nations of 5 regions. The sales and the line items have `rows` rows each
(default 1,000,000), the offers 0.8 of that, the parts and the orders a fifth
and a quarter, the customers a fortieth, the suppliers a hundredth; 63% of
the line items arrived late. Each shape is a question a user writes:

1. two variables linked only through a third that is not selected (a sale and
   an offer of the same part);
2. a per-key aggregate with its own `.where` (each part's quantity sold);
3. a negation that names a second variable (sales with no large sale of the
   same part by another seller);
4. `kd.count` of a concept with a composite identity (the offers);
5. a grouped question with a threshold on an aggregate (the parts that sold
   more than a threshold, with their totals);
6. path steps used twice in one question (`L.order.customer(C)` beside
   `L.order.orderdate`);
7. a nation test beside an EXISTS and a NOT EXISTS over other line items of
   the same order (one nation's suppliers whose late line was the only late
   one of an order with other suppliers);
8. a threshold on a per-order sum selected with columns of the order and its
   customer (1 order in 26,000 qualifies);
9. an OR of conjunctions over a line item and its part (three brands, sizes
   and quantity ranges);
10. a conditional share: `kd.sum(x).where(N2.name == ...) / kd.sum(x)` per
    year over eleven join and filter conditions;
11. the rows whose per-supplier sum equals the largest of them;
12. an OR of pairs over two references of one concept (a supplier's and a
    customer's nation, either way round).

For each, the library's first answer (`to_df`, which also compiles and caches
the plan) is checked equal to the hand-written SQL's on the same connection
(sorted rows); a library answer slower than the cap (seconds, default 20) is
interrupted and printed "> cap" instead of timed. Then warm `to_df` and the
hand-written SQL (`con.execute(...).df()`) run in adjacent pairs, each first
in every other pair, and the shape's figure is the median of the pairs'
ratios; last the median over the shapes that finished. The goal is <= 1.2 for
every shape and <= 1.1 for the median.

Run: .venv/bin/python bench/analytic_shapes.py [rows] [cap seconds] [shape numbers, as 7,9]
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
from korvo_duckdb import Boolean, Float, Integer, Model, String

ROWS = 1_000_000
CAP = 20.0
SELLERS = 4
NATIONS = 25
THRESHOLD = 200  # shape 5: a part qualifies with more than this quantity sold
BIG_ORDER = 420  # shape 8: an order qualifies with more than this quantity (1 in 26,000)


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
    Nation = model.Concept("Nation", identify_by={"key": Integer})
    Nation.name = model.Property(f"{Nation} named {String:name}")
    Nation.region = model.Property(f"{Nation} in region {Integer:region}")
    Supplier = model.Concept("Supplier", identify_by={"key": Integer})
    Supplier.nation = model.Property(f"{Supplier} based in {Nation:nation}")
    Customer.name = model.Property(f"{Customer} named {String:name}")
    Customer.home = model.Property(f"{Customer} lives in {Nation:home}")
    Order.total = model.Property(f"{Order} totals {Float:total}")
    Order.year = model.Property(f"{Order} placed in {Integer:year}")
    Part.brand = model.Property(f"{Part} of brand {String:brand}")
    Line.part = model.Property(f"{Line} ships {Part:part}")
    Line.supplier = model.Property(f"{Line} supplied by {Supplier:supplier}")
    Line.late = model.Property(f"{Line} arrived late {Boolean:late}")
    Line.price = model.Property(f"{Line} priced {Float:price}")

    rng = np.random.default_rng(31)
    suppliers = max(rows // 100, 1)
    orderdate = rng.integers(0, 2557, orders)
    line_qty = rng.integers(1, 51, rows)
    # frames hold every column of their table, in the table's order
    frames = {
        "part": pd.DataFrame(
            {
                "key": np.arange(parts),
                "size": rng.integers(1, 51, parts),
                "brand": np.char.add("B", rng.integers(10, 35, parts).astype(str)),
            }
        ),
        # every part has 4 offers, each from a distinct seller
        "offer": pd.DataFrame(
            {
                "part": np.repeat(np.arange(parts), SELLERS),
                "seller": np.tile(np.arange(SELLERS), parts),
                "cost": np.round(rng.random(parts * SELLERS) * 1000, 2),
            }
        ),
        "sale": pd.DataFrame(
            {
                "key": np.arange(rows),
                "part": rng.integers(0, parts, rows),
                "seller": rng.integers(0, SELLERS, rows),
                "qty": rng.integers(1, 51, rows),
            }
        ),
        "customer": pd.DataFrame(
            {
                "key": np.arange(customers),
                "nation": rng.integers(0, 25, customers),
                "name": np.char.add("C", np.arange(customers).astype(str)),
                "home": rng.integers(0, NATIONS, customers),
            }
        ),
        "orders": pd.DataFrame(
            {
                "key": np.arange(orders),
                "customer": rng.integers(0, customers, orders),
                "orderdate": orderdate,
                "total": np.round(rng.random(orders) * 100_000, 2),
                "year": 1992 + orderdate // 366,
            }
        ),
        "line": pd.DataFrame(
            {
                "key": np.arange(rows),
                "ord": rng.integers(0, orders, rows),
                "qty": line_qty,
                "part": rng.integers(0, parts, rows),
                "supplier": rng.integers(0, suppliers, rows),
                "late": rng.random(rows) < 0.63,
                "price": np.round(line_qty * rng.random(rows) * 100, 2),
            }
        ),
        "nation": pd.DataFrame(
            {
                "key": np.arange(NATIONS),
                "name": [f"N{k:02d}" for k in range(NATIONS)],
                "region": np.arange(NATIONS) % 5,
            }
        ),
        "supplier": pd.DataFrame(
            {"key": np.arange(suppliers), "nation": rng.integers(0, NATIONS, suppliers)}
        ),
    }
    con = model.con
    for table, frame in frames.items():
        con.register("frame_df", frame)
        con.execute(f'INSERT INTO "{table}" SELECT * FROM frame_df').fetchall()
        con.unregister("frame_df")
    return model, Part, Offer, Sale, Customer, Order, Line, Nation, Supplier


def shapes(model, Part, Offer, Sale, Customer, Order, Line, Nation, Supplier) -> dict:
    """Each shape's question built with the library, and the same question by hand."""
    columns = "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index"

    def column(table: str, index: int) -> str:
        return model.con.execute(columns, [table]).fetchall()[index][0]

    sale_part, order_customer, line_order = (
        column("sale", 1),
        column("orders", 1),
        column("line", 1),
    )
    line_part, line_supplier, supplier_nation, customer_home = (
        column("line", 3),
        column("line", 4),
        column("supplier", 1),
        column("customer", 3),
    )
    lines_by_nation = (
        f"line l JOIN supplier s ON s.key = l.{line_supplier} "
        f"JOIN nation n2 ON n2.key = s.{supplier_nation} "
        f"JOIN orders o ON o.key = l.{line_order} JOIN customer c ON c.key = o.{order_customer} "
        f"JOIN nation n1 ON n1.key = c.{customer_home}"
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

    def shape_7():
        L1, L2, L3, S, N, Od = (
            Line.ref(),
            Line.ref(),
            Line.ref(),
            Supplier.ref(),
            Nation.ref(),
            Order.ref(),
        )
        return model.where(
            L1.supplier(S),
            S.nation(N),
            N.name == "N07",
            L1.order(Od),
            Od.orderdate < 1300,
            L1.late == True,  # noqa: E712 - a DSL comparison
            kd.exists(L2).where(L2.order(Od), L2.supplier != S),
            kd.not_exists(L3).where(L3.order(Od), L3.supplier != S, L3.late == True),  # noqa: E712
        ).select(S.key, kd.count(L1).per(S))

    def shape_8():
        L, Od, C = Line.ref(), Order.ref(), Customer.ref()
        total = kd.sum(L.qty).per(Od)
        return model.where(L.order(Od), Od.customer(C), total > BIG_ORDER).select(
            C.name, Od.key, Od.orderdate, Od.total, total
        )

    def shape_9():
        L, P = Line.ref(), Part.ref()
        return model.where(
            L.part(P),
            (P.brand == "B12") & (P.size == 5) & (L.qty >= 1) & (L.qty <= 11)
            | (P.brand == "B23") & (P.size == 10) & (L.qty >= 10) & (L.qty <= 20)
            | (P.brand == "B34") & (P.size == 15) & (L.qty >= 20) & (L.qty <= 30),
        ).select(kd.sum(L.price))

    def shape_10():
        L, P, S, N1, N2 = Line.ref(), Part.ref(), Supplier.ref(), Nation.ref(), Nation.ref()
        Od, C = Order.ref(), Customer.ref()
        return model.where(
            L.part(P),
            P.size == 7,
            L.supplier(S),
            S.nation(N2),
            L.order(Od),
            Od.customer(C),
            C.home(N1),
            N1.region == 2,
            Od.year >= 1995,
            Od.year <= 1996,
        ).select(Od.year, kd.sum(L.price).where(N2.name == "N03") / kd.sum(L.price))

    def shape_11():
        L, S = Line.ref(), Supplier.ref()
        revenue = kd.sum(L.price).per(S)
        return model.where(L.supplier(S), revenue == kd.max(revenue)).select(
            S.key, S.nation, revenue
        )

    def shape_12():
        L, S, N1, N2 = Line.ref(), Supplier.ref(), Nation.ref(), Nation.ref()
        Od, C = Order.ref(), Customer.ref()
        return model.where(
            L.supplier(S),
            S.nation(N1),
            L.order(Od),
            Od.customer(C),
            C.home(N2),
            (N1.name == "N05") & (N2.name == "N06") | (N1.name == "N06") & (N2.name == "N05"),
        ).select(N1.name, N2.name, Od.year, kd.sum(L.price))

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
        "7 outer filter in EXISTS": (
            shape_7,
            f"SELECT s.key, count(*) FROM line l1 JOIN supplier s ON s.key = l1.{line_supplier} "
            f"JOIN nation n ON n.key = s.{supplier_nation} JOIN orders o ON o.key = l1.{line_order} "
            "WHERE n.name = 'N07' AND o.orderdate < 1300 AND l1.late "
            f"AND EXISTS (SELECT 1 FROM line l2 WHERE l2.{line_order} = l1.{line_order} "
            f"AND l2.{line_supplier} <> l1.{line_supplier}) "
            f"AND NOT EXISTS (SELECT 1 FROM line l3 WHERE l3.{line_order} = l1.{line_order} "
            f"AND l3.{line_supplier} <> l1.{line_supplier} AND l3.late) GROUP BY s.key",
        ),
        "8 threshold, key columns": (
            shape_8,
            f"SELECT c.name, o.key, o.orderdate, o.total, t.q FROM (SELECT {line_order} AS ord, "
            f"sum(qty) AS q FROM line GROUP BY {line_order} HAVING sum(qty) > {BIG_ORDER}) t "
            f"JOIN orders o ON o.key = t.ord JOIN customer c ON c.key = o.{order_customer}",
        ),
        "9 OR across two tables": (
            shape_9,
            f"SELECT sum(l.price) FROM line l JOIN part p ON p.key = l.{line_part} "
            "WHERE (p.brand = 'B12' AND p.size = 5 AND l.qty BETWEEN 1 AND 11) "
            "OR (p.brand = 'B23' AND p.size = 10 AND l.qty BETWEEN 10 AND 20) "
            "OR (p.brand = 'B34' AND p.size = 15 AND l.qty BETWEEN 20 AND 30)",
        ),
        "10 conditional sum": (
            shape_10,
            "SELECT o.year, sum(l.price) FILTER (WHERE n2.name = 'N03') / sum(l.price) "
            f"FROM {lines_by_nation} JOIN part p ON p.key = l.{line_part} "
            "WHERE p.size = 7 AND n1.region = 2 AND o.year BETWEEN 1995 AND 1996 GROUP BY o.year",
        ),
        "11 equals the largest": (
            shape_11,
            f"WITH r AS (SELECT {line_supplier} AS supplier, sum(price) AS revenue FROM line "
            f"GROUP BY {line_supplier}) SELECT s.key, s.{supplier_nation}, r.revenue FROM r "
            "JOIN supplier s ON s.key = r.supplier WHERE r.revenue = (SELECT max(revenue) FROM r)",
        ),
        "12 OR of nation pairs": (
            shape_12,
            f"SELECT n2.name, n1.name, o.year, sum(l.price) FROM {lines_by_nation} "
            "WHERE (n2.name = 'N05' AND n1.name = 'N06') OR (n2.name = 'N06' AND n1.name = 'N05') "
            "GROUP BY n2.name, n1.name, o.year",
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
    only = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else None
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
        if only is not None and name.split()[0] not in only:
            continue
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
