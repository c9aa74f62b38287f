"""TPC-H questions asked through the library against the standard TPC-H SQL text.

The data is TPC-H's own, made by `tpchgen-cli` (the `bench` extra installs it)
as Parquet files at scale factor 1 (6,001,215 line items) unless told
otherwise, and kept outside the repository: in `$KORVO_TPCH_DIR`, else under
`$XDG_CACHE_HOME` (or `~/.cache`) in `korvo_duckdb_bench/tpch-sf<scale>`. A
missing directory is generated on the first run (about 15 s at SF 1).

One in-memory database holds the data twice over: the standard tables, with
TPC-H's own names and columns, in the schema "tpch", which the standard SQL
reads through a cursor whose search path is that schema; and the model's
concept tables (Customer, Order, Lineitem, ...), filled from the standard
ones, which the library's questions read. Every question is the standard query
with its validation parameters, asked in Korvo the way a user writes it; the
first three below (Q18, Q15, Q8) stand here as they are written in the issue
that set the goal, and every other question that Korvo can ask follows. Q15's
standard text makes and drops a view: the CTE form the TPC-H text allows in its
place is used.

Q13 groups customers by a count of their orders (an aggregate of an
aggregate, a customer without orders counting 0), and Q22 compares each
customer's balance with an average over other customers beside its own counts.
A question the library refuses is printed with the refusal and no figure.

For each, the library's first answer (`to_df`, which also compiles and caches
the plan) is checked equal to the standard SQL's (rows sorted, numbers to five
significant digits); then the warm `to_df` and the standard SQL
(`cursor.execute(...).df()`) run in adjacent pairs, each first in every other
pair, and the question's figure is the median of the pairs' ratios; last the
median over the questions. A library answer slower than the cap (seconds,
default 60) is interrupted and printed "> cap". The goal is <= 1.2 for every
question and <= 1.05 for the median.

Run: .venv/bin/python bench/tpch.py [scale factor] [cap seconds] [question numbers, as 8,15,18]
"""

from __future__ import annotations

import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import duckdb
from analytic_shapes import capped, rows_of  # bench/ is the script's own folder
from query_overhead import paired_medians

import korvo_duckdb as kd
from korvo_duckdb import Date, Integer, Model, String, where
from korvo_duckdb.std import strings

SCALE = "1"
CAP = 60.0
TABLES = ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem")
date = datetime.date


def data_directory(scale: str) -> Path:
    """The directory of the Parquet files at `scale`, generated there when missing."""
    given = os.environ.get("KORVO_TPCH_DIR")
    if given:
        folder = Path(given)
    else:
        cache = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache")
        folder = cache / "korvo_duckdb_bench" / f"tpch-sf{scale}"
    if all((folder / f"{table}.parquet").exists() for table in TABLES):
        return folder
    tool = shutil.which("tpchgen-cli") or str(Path(sys.executable).with_name("tpchgen-cli"))
    folder.mkdir(parents=True, exist_ok=True)
    subprocess.run(
        [tool, "parquet", "-s", scale, f"--output-dir={folder}", "--overwrite"], check=True
    )
    return folder


def declare(model: Model) -> dict:
    """The TPC-H schema as concepts: each table a concept, each foreign key a property."""
    money = kd.Decimal(15, 2)
    c = {}
    Region = c["Region"] = model.Concept("Region", identify_by={"regionkey": Integer})
    Region.name = model.Property(f"{Region} is named {String:name}")
    Region.comment = model.Property(f"{Region} has comment {String:comment}")
    Nation = c["Nation"] = model.Concept("Nation", identify_by={"nationkey": Integer})
    Nation.name = model.Property(f"{Nation} is named {String:name}")
    Nation.region = model.Property(f"{Nation} is in {Region:region}")
    Nation.comment = model.Property(f"{Nation} has comment {String:comment}")
    Supplier = c["Supplier"] = model.Concept("Supplier", identify_by={"suppkey": Integer})
    Supplier.name = model.Property(f"{Supplier} is named {String:name}")
    Supplier.address = model.Property(f"{Supplier} is at {String:address}")
    Supplier.nation = model.Property(f"{Supplier} is based in {Nation:nation}")
    Supplier.phone = model.Property(f"{Supplier} has phone {String:phone}")
    Supplier.acctbal = model.Property(f"{Supplier} has balance {money:acctbal}")
    Supplier.comment = model.Property(f"{Supplier} has comment {String:comment}")
    Customer = c["Customer"] = model.Concept("Customer", identify_by={"custkey": Integer})
    Customer.name = model.Property(f"{Customer} is named {String:name}")
    Customer.address = model.Property(f"{Customer} is at {String:address}")
    Customer.nation = model.Property(f"{Customer} lives in {Nation:nation}")
    Customer.phone = model.Property(f"{Customer} has phone {String:phone}")
    Customer.acctbal = model.Property(f"{Customer} has balance {money:acctbal}")
    Customer.mktsegment = model.Property(f"{Customer} is in segment {String:mktsegment}")
    Customer.comment = model.Property(f"{Customer} has comment {String:comment}")
    Part = c["Part"] = model.Concept("Part", identify_by={"partkey": Integer})
    Part.name = model.Property(f"{Part} is named {String:name}")
    Part.mfgr = model.Property(f"{Part} is made by {String:mfgr}")
    Part.brand = model.Property(f"{Part} is of brand {String:brand}")
    Part.type = model.Property(f"{Part} is of type {String:type}")
    Part.size = model.Property(f"{Part} has size {Integer:size}")
    Part.container = model.Property(f"{Part} comes in {String:container}")
    Part.retailprice = model.Property(f"{Part} retails at {money:retailprice}")
    Part.comment = model.Property(f"{Part} has comment {String:comment}")
    PartSupp = c["PartSupp"] = model.Concept(
        "PartSupp", identify_by={"part": Part, "supplier": Supplier}
    )
    PartSupp.availqty = model.Property(f"{PartSupp} has {Integer:availqty} available")
    PartSupp.supplycost = model.Property(f"{PartSupp} costs {money:supplycost}")
    PartSupp.comment = model.Property(f"{PartSupp} has comment {String:comment}")
    Order = c["Order"] = model.Concept(
        "Order", table_name="orders", identify_by={"orderkey": Integer}
    )
    Order.customer = model.Property(f"{Order} is placed by {Customer:customer}")
    Order.orderstatus = model.Property(f"{Order} has status {String:orderstatus}")
    Order.totalprice = model.Property(f"{Order} totals {money:totalprice}")
    Order.orderdate = model.Property(f"{Order} is placed on {Date:orderdate}")
    Order.orderpriority = model.Property(f"{Order} has priority {String:orderpriority}")
    Order.clerk = model.Property(f"{Order} is taken by {String:clerk}")
    Order.shippriority = model.Property(f"{Order} ships at priority {Integer:shippriority}")
    Order.comment = model.Property(f"{Order} has comment {String:comment}")
    Lineitem = c["Lineitem"] = model.Concept(
        "Lineitem", identify_by={"order": Order, "linenumber": Integer}
    )
    Lineitem.part = model.Property(f"{Lineitem} ships {Part:part}")
    Lineitem.supplier = model.Property(f"{Lineitem} is supplied by {Supplier:supplier}")
    Lineitem.quantity = model.Property(f"{Lineitem} has quantity {money:quantity}")
    Lineitem.extendedprice = model.Property(f"{Lineitem} is priced {money:extendedprice}")
    Lineitem.discount = model.Property(f"{Lineitem} has discount {money:discount}")
    Lineitem.tax = model.Property(f"{Lineitem} has tax {money:tax}")
    Lineitem.returnflag = model.Property(f"{Lineitem} has return flag {String:returnflag}")
    Lineitem.linestatus = model.Property(f"{Lineitem} has line status {String:linestatus}")
    Lineitem.shipdate = model.Property(f"{Lineitem} ships on {Date:shipdate}")
    Lineitem.commitdate = model.Property(f"{Lineitem} is committed for {Date:commitdate}")
    Lineitem.receiptdate = model.Property(f"{Lineitem} is received on {Date:receiptdate}")
    Lineitem.shipinstruct = model.Property(f"{Lineitem} ships by {String:shipinstruct}")
    Lineitem.shipmode = model.Property(f"{Lineitem} ships in {String:shipmode}")
    Lineitem.comment = model.Property(f"{Lineitem} has comment {String:comment}")
    return c


# The standard column each model column is filled from, where it is not the
# table's prefix followed by the column's own name.
_STANDARD_COLUMNS = {
    "order": "orderkey",
    "part": "partkey",
    "supplier": "suppkey",
    "customer": "custkey",
    "nation": "nationkey",
    "region": "regionkey",
}
_PREFIXES = {"partsupp": "ps_", "orders": "o_", "lineitem": "l_"}


def load(model: Model, folder: Path) -> None:
    """The standard tables into the schema "tpch", then the model's tables from them."""
    con = model.con
    con.execute("CREATE SCHEMA tpch").fetchall()
    for table in TABLES:
        con.execute(
            f"CREATE TABLE tpch.{table} AS SELECT * FROM read_parquet(?)",
            [str(folder / f"{table}.parquet")],
        ).fetchall()
        prefix = _PREFIXES.get(table, table[0] + "_")
        columns = [
            name
            for (name,) in con.execute(
                "SELECT column_name FROM duckdb_columns() WHERE schema_name = 'main' "
                "AND table_name = ? AND NOT (column_name = 'id' AND data_type = 'VARCHAR' "
                "AND table_name IN ('lineitem', 'partsupp')) ORDER BY column_index",
                [table],
            ).fetchall()
        ]
        sources = []
        for name in columns:
            base = name.removesuffix("_id")
            sources.append(prefix + _STANDARD_COLUMNS.get(base, base))
        names = ", ".join(f'"{name}"' for name in columns)
        con.execute(
            f"INSERT INTO main.{table} ({names}) SELECT {', '.join(sources)} FROM tpch.{table}"
        ).fetchall()


def questions(c: dict) -> dict[str, tuple[Callable, str]]:
    """Each question in Korvo and in the standard SQL, by its TPC-H number."""
    Region, Nation, Supplier, Customer = c["Region"], c["Nation"], c["Supplier"], c["Customer"]
    Part, PartSupp, Order, Lineitem = c["Part"], c["PartSupp"], c["Order"], c["Lineitem"]

    def q18():
        L, O, C = Lineitem.ref(), Order.ref(), Customer.ref()  # noqa: E741 - TPC-H's own letters
        # as the issue writes it
        qty = kd.sum(L.quantity).per(O)
        return where(L.order(O), O.customer(C), qty > 300, kd.top(100, kd.desc(O.totalprice), kd.asc(O.orderdate))).select(
            C.name.alias("c_name"), C.custkey.alias("c_custkey"), O.orderkey.alias("o_orderkey"),
            O.orderdate.alias("o_orderdate"), O.totalprice.alias("o_totalprice"), qty.alias("sum_qty"))  # fmt: skip

    def q15():
        L, S = Lineitem.ref(), Supplier.ref()
        total = kd.sum(L.extendedprice * (1 - L.discount)).per(S)
        return where(
            L.supplier(S),
            L.shipdate >= date(1996, 1, 1),
            L.shipdate < date(1996, 4, 1),
            total == kd.max_over(total),
            kd.order_by(S.suppkey),
        ).select(S.suppkey, S.name, S.address, S.phone, total.alias("total_revenue"))

    def q8():
        L, P, S, O, C = Lineitem.ref(), Part.ref(), Supplier.ref(), Order.ref(), Customer.ref()  # noqa: E741 - TPC-H's own letters
        N1, N2, R = Nation.ref(), Nation.ref(), Region.ref()
        year = kd.datetime.year(O.orderdate)
        rev = L.extendedprice * (1 - L.discount)
        conds = (
            L.part(P),
            P.type == "ECONOMY ANODIZED STEEL",
            L.supplier(S),
            L.order(O),
            O.customer(C),
            C.nation(N1),
            N1.region(R),
            R.name == "AMERICA",
            S.nation(N2),
            O.orderdate >= date(1995, 1, 1),
            O.orderdate <= date(1996, 12, 31),
        )
        brazil = kd.sum(rev).per(year).where(*conds, N2.name == "BRAZIL") | 0
        total = kd.sum(rev).per(year).where(*conds)
        return where(*conds).select(year.alias("o_year"), (brazil / total).alias("mkt_share"))

    def q1():
        L = Lineitem.ref()
        keys = (L.returnflag, L.linestatus)
        disc_price = L.extendedprice * (1 - L.discount)
        return where(L.shipdate <= date(1998, 9, 2), kd.order_by(*keys)).select(
            *keys,
            kd.sum(L.quantity).per(*keys).alias("sum_qty"),
            kd.sum(L.extendedprice).per(*keys).alias("sum_base_price"),
            kd.sum(disc_price).per(*keys).alias("sum_disc_price"),
            kd.sum(disc_price * (1 + L.tax)).per(*keys).alias("sum_charge"),
            kd.avg(L.quantity).per(*keys).alias("avg_qty"),
            kd.avg(L.extendedprice).per(*keys).alias("avg_price"),
            kd.avg(L.discount).per(*keys).alias("avg_disc"),
            kd.count(L).per(*keys).alias("count_order"),
        )

    def q2():
        P, S, PS, N, R = Part.ref(), Supplier.ref(), PartSupp.ref(), Nation.ref(), Region.ref()
        PS2, S2, N2, R2 = PartSupp.ref(), Supplier.ref(), Nation.ref(), Region.ref()
        least = (
            kd.min(PS2.supplycost)
            .per(P)
            .where(PS2.part(P), PS2.supplier(S2), S2.nation(N2), N2.region(R2), R2.name == "EUROPE")
        )
        return where(
            PS.part(P),
            PS.supplier(S),
            P.size == 15,
            strings.like(P.type, "%BRASS"),
            S.nation(N),
            N.region(R),
            R.name == "EUROPE",
            PS.supplycost == least,
            kd.top(100, kd.desc(S.acctbal), kd.asc(N.name), kd.asc(S.name), kd.asc(P.partkey)),
        ).select(
            S.acctbal, S.name.alias("s_name"), N.name.alias("n_name"), P.partkey, P.mfgr,
            S.address, S.phone, S.comment,
        )  # fmt: skip

    def q3():
        L, O, C = Lineitem.ref(), Order.ref(), Customer.ref()  # noqa: E741 - TPC-H's own letters
        revenue = kd.sum(L.extendedprice * (1 - L.discount)).per(O)
        return where(
            C.mktsegment == "BUILDING",
            O.customer(C),
            L.order(O),
            O.orderdate < date(1995, 3, 15),
            L.shipdate > date(1995, 3, 15),
            kd.top(10, kd.desc(revenue), kd.asc(O.orderdate)),
        ).select(O.orderkey, revenue.alias("revenue"), O.orderdate, O.shippriority)

    def q4():
        O, L = Order.ref(), Lineitem.ref()  # noqa: E741 - TPC-H's own letters
        return where(
            O.orderdate >= date(1993, 7, 1),
            O.orderdate < date(1993, 10, 1),
            kd.exists(L).where(L.order(O), L.commitdate < L.receiptdate),
            kd.order_by(O.orderpriority),
        ).select(O.orderpriority, kd.count(O).per(O.orderpriority).alias("order_count"))

    def q5():
        C, O, L, S = Customer.ref(), Order.ref(), Lineitem.ref(), Supplier.ref()  # noqa: E741 - TPC-H's own letters
        N, R = Nation.ref(), Region.ref()
        revenue = kd.sum(L.extendedprice * (1 - L.discount)).per(N.name)
        return where(
            O.customer(C),
            L.order(O),
            L.supplier(S),
            C.nation(N),
            S.nation(N),
            N.region(R),
            R.name == "ASIA",
            O.orderdate >= date(1994, 1, 1),
            O.orderdate < date(1995, 1, 1),
            kd.order_by(kd.desc(revenue)),
        ).select(N.name, revenue.alias("revenue"))

    def q6():
        L = Lineitem.ref()
        return where(
            L.shipdate >= date(1994, 1, 1),
            L.shipdate < date(1995, 1, 1),
            L.discount >= 0.05,
            L.discount <= 0.07,
            L.quantity < 24,
        ).select(kd.sum(L.extendedprice * L.discount).alias("revenue"))

    def q7():
        S, L, O, C = Supplier.ref(), Lineitem.ref(), Order.ref(), Customer.ref()  # noqa: E741 - TPC-H's own letters
        N1, N2 = Nation.ref(), Nation.ref()
        year = kd.datetime.year(L.shipdate)
        revenue = kd.sum(L.extendedprice * (1 - L.discount)).per(N1.name, N2.name, year)
        return where(
            L.supplier(S),
            L.order(O),
            O.customer(C),
            S.nation(N1),
            C.nation(N2),
            (N1.name == "FRANCE") & (N2.name == "GERMANY")
            | (N1.name == "GERMANY") & (N2.name == "FRANCE"),
            L.shipdate >= date(1995, 1, 1),
            L.shipdate <= date(1996, 12, 31),
            kd.order_by(N1.name, N2.name, year),
        ).select(
            N1.name.alias("supp_nation"),
            N2.name.alias("cust_nation"),
            year.alias("l_year"),
            revenue.alias("revenue"),
        )

    def q9():
        P, S, L, PS = Part.ref(), Supplier.ref(), Lineitem.ref(), PartSupp.ref()
        O, N = Order.ref(), Nation.ref()  # noqa: E741 - TPC-H's own letters
        year = kd.datetime.year(O.orderdate)
        amount = L.extendedprice * (1 - L.discount) - PS.supplycost * L.quantity
        profit = kd.sum(amount).per(N.name, year)
        return where(
            L.supplier(S),
            PS.supplier(S),
            PS.part(P),
            L.part(P),
            L.order(O),
            S.nation(N),
            strings.like(P.name, "%green%"),
            kd.order_by(N.name, kd.desc(year)),
        ).select(N.name.alias("nation"), year.alias("o_year"), profit.alias("sum_profit"))

    def q10():
        C, O, L, N = Customer.ref(), Order.ref(), Lineitem.ref(), Nation.ref()  # noqa: E741 - TPC-H's own letters
        revenue = kd.sum(L.extendedprice * (1 - L.discount)).per(C)
        return where(
            O.customer(C),
            L.order(O),
            O.orderdate >= date(1993, 10, 1),
            O.orderdate < date(1994, 1, 1),
            L.returnflag == "R",
            C.nation(N),
            kd.top(20, kd.desc(revenue)),
        ).select(
            C.custkey, C.name, revenue.alias("revenue"), C.acctbal, N.name.alias("n_name"),
            C.address, C.phone, C.comment,
        )  # fmt: skip

    def q11():
        PS, S, N, P = PartSupp.ref(), Supplier.ref(), Nation.ref(), Part.ref()
        stock = PS.supplycost * PS.availqty
        value = kd.sum(stock).per(P)
        return where(
            PS.part(P),
            PS.supplier(S),
            S.nation(N),
            N.name == "GERMANY",
            value > kd.sum(stock) * 0.0001,
            kd.order_by(kd.desc(value)),
        ).select(P.partkey.alias("ps_partkey"), value.alias("value"))

    def q12():
        O, L = Order.ref(), Lineitem.ref()  # noqa: E741 - TPC-H's own letters
        urgent = O.orderpriority.isin(("1-URGENT", "2-HIGH"))
        high = kd.count(L).per(L.shipmode).where(urgent) | 0
        low = kd.count(L).per(L.shipmode).where(kd.not_(urgent)) | 0
        return where(
            L.order(O),
            L.shipmode.isin(("MAIL", "SHIP")),
            L.commitdate < L.receiptdate,
            L.shipdate < L.commitdate,
            L.receiptdate >= date(1994, 1, 1),
            L.receiptdate < date(1995, 1, 1),
            kd.order_by(L.shipmode),
        ).select(
            L.shipmode,
            high.alias("high_line_count"),
            low.alias("low_line_count"),
        )

    def q14():
        L, P = Lineitem.ref(), Part.ref()
        revenue = L.extendedprice * (1 - L.discount)
        promo = kd.sum(revenue).where(strings.like(P.type, "PROMO%")) | 0
        return where(
            L.part(P), L.shipdate >= date(1995, 9, 1), L.shipdate < date(1995, 10, 1)
        ).select((100.00 * promo / kd.sum(revenue)).alias("promo_revenue"))

    def q16():
        PS, P, S = PartSupp.ref(), Part.ref(), Supplier.ref()
        suppliers = kd.count(S).per(P.brand, P.type, P.size)
        return where(
            PS.part(P),
            PS.supplier(S),
            P.brand != "Brand#45",
            kd.not_(strings.like(P.type, "MEDIUM POLISHED%")),
            P.size.isin((49, 14, 23, 45, 19, 3, 36, 9)),
            kd.not_(strings.like(S.comment, "%Customer%Complaints%")),
            kd.order_by(kd.desc(suppliers), P.brand, P.type, P.size),
        ).select(P.brand, P.type, P.size, suppliers.alias("supplier_cnt"))

    def q17():
        L, P, L2 = Lineitem.ref(), Part.ref(), Lineitem.ref()
        usual = kd.avg(L2.quantity).per(P).where(L2.part(P))
        return where(
            L.part(P), P.brand == "Brand#23", P.container == "MED BOX", L.quantity < 0.2 * usual
        ).select((kd.sum(L.extendedprice) / 7.0).alias("avg_yearly"))

    def q19():
        L, P = Lineitem.ref(), Part.ref()

        def kind(brand, containers, least, most, largest):
            return (
                (P.brand == brand)
                & P.container.isin(containers)
                & (L.quantity >= least)
                & (L.quantity <= most)
                & (P.size >= 1)
                & (P.size <= largest)
                & L.shipmode.isin(("AIR", "AIR REG"))
                & (L.shipinstruct == "DELIVER IN PERSON")
            )

        return where(
            L.part(P),
            kind("Brand#12", ("SM CASE", "SM BOX", "SM PACK", "SM PKG"), 1, 11, 5)
            | kind("Brand#23", ("MED BAG", "MED BOX", "MED PKG", "MED PACK"), 10, 20, 10)
            | kind("Brand#34", ("LG CASE", "LG BOX", "LG PACK", "LG PKG"), 20, 30, 15),
        ).select(kd.sum(L.extendedprice * (1 - L.discount)).alias("revenue"))

    def q20():
        S, N, PS, P, L = Supplier.ref(), Nation.ref(), PartSupp.ref(), Part.ref(), Lineitem.ref()
        shipped = (
            kd.sum(L.quantity)
            .per(PS)
            .where(
                L.part(P),
                L.supplier(S),
                L.shipdate >= date(1994, 1, 1),
                L.shipdate < date(1995, 1, 1),
            )
        )
        return where(
            PS.part(P),
            PS.supplier(S),
            strings.startswith(P.name, "forest"),
            PS.availqty > 0.5 * shipped,
            S.nation(N),
            N.name == "CANADA",
            kd.order_by(S.name),
        ).select(kd.distinct(S.name, S.address))

    def q21():
        S, L1, O, N = Supplier.ref(), Lineitem.ref(), Order.ref(), Nation.ref()  # noqa: E741 - TPC-H's own letters
        L2, L3 = Lineitem.ref(), Lineitem.ref()
        waiting = kd.count(L1).per(S)
        return where(
            L1.supplier(S),
            L1.order(O),
            O.orderstatus == "F",
            L1.receiptdate > L1.commitdate,
            kd.exists(L2).where(L2.order(O), L2.supplier != S),
            kd.not_exists(L3).where(L3.order(O), L3.supplier != S, L3.receiptdate > L3.commitdate),
            S.nation(N),
            N.name == "SAUDI ARABIA",
            kd.top(100, kd.desc(waiting), kd.asc(S.name)),
        ).select(S.name, waiting.alias("numwait"))

    def q22():
        C, O, C2 = Customer.ref(), Order.ref(), Customer.ref()  # noqa: E741 - TPC-H's own letters
        codes = ("13", "31", "23", "29", "30", "18", "17")
        code = strings.substring(C.phone, 1, 2)
        usual = kd.avg(C2.acctbal).where(
            C2.acctbal > 0.00, strings.substring(C2.phone, 1, 2).isin(codes)
        )
        return where(
            code.isin(codes),
            C.acctbal > usual,
            kd.not_exists(O).where(O.customer(C)),
            kd.order_by(code),
        ).select(
            code.alias("cntrycode"),
            kd.count(C).per(code).alias("numcust"),
            kd.sum(C.acctbal).per(code).alias("totacctbal"),
        )

    def q13():
        C, O = Customer.ref(), Order.ref()  # noqa: E741 - TPC-H's own letters
        orders = (
            kd.count(O)
            .per(C)
            .where(O.customer(C), kd.not_(strings.like(O.comment, "%special%requests%")))
            | 0
        )
        customers = kd.count(C).per(orders)
        return kd.select(
            orders.alias("c_count"),
            customers.alias("custdist"),
        ).where(kd.order_by(kd.desc(customers), kd.desc(orders)))

    return {
        "18": (
            q18,
            """select c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice, sum(l_quantity)
from customer, orders, lineitem
where o_orderkey in (select l_orderkey from lineitem group by l_orderkey
                     having sum(l_quantity) > 300)
  and c_custkey = o_custkey and o_orderkey = l_orderkey
group by c_name, c_custkey, o_orderkey, o_orderdate, o_totalprice
order by o_totalprice desc, o_orderdate
limit 100""",
        ),
        "15": (
            q15,
            """with revenue0 as (
  select l_suppkey as supplier_no, sum(l_extendedprice * (1 - l_discount)) as total_revenue
  from lineitem
  where l_shipdate >= date '1996-01-01' and l_shipdate < date '1996-01-01' + interval '3' month
  group by l_suppkey)
select s_suppkey, s_name, s_address, s_phone, total_revenue
from supplier, revenue0
where s_suppkey = supplier_no and total_revenue = (select max(total_revenue) from revenue0)
order by s_suppkey""",
        ),
        "8": (
            q8,
            """select o_year, sum(case when nation = 'BRAZIL' then volume else 0 end) / sum(volume) as mkt_share
from (select extract(year from o_orderdate) as o_year,
             l_extendedprice * (1 - l_discount) as volume, n2.n_name as nation
      from part, supplier, lineitem, orders, customer, nation n1, nation n2, region
      where p_partkey = l_partkey and s_suppkey = l_suppkey and l_orderkey = o_orderkey
        and o_custkey = c_custkey and c_nationkey = n1.n_nationkey
        and n1.n_regionkey = r_regionkey and r_name = 'AMERICA'
        and s_nationkey = n2.n_nationkey
        and o_orderdate between date '1995-01-01' and date '1996-12-31'
        and p_type = 'ECONOMY ANODIZED STEEL') as all_nations
group by o_year
order by o_year""",
        ),
        "1": (
            q1,
            """select l_returnflag, l_linestatus, sum(l_quantity) as sum_qty,
       sum(l_extendedprice) as sum_base_price,
       sum(l_extendedprice * (1 - l_discount)) as sum_disc_price,
       sum(l_extendedprice * (1 - l_discount) * (1 + l_tax)) as sum_charge,
       avg(l_quantity) as avg_qty, avg(l_extendedprice) as avg_price,
       avg(l_discount) as avg_disc, count(*) as count_order
from lineitem
where l_shipdate <= date '1998-12-01' - interval '90' day
group by l_returnflag, l_linestatus
order by l_returnflag, l_linestatus""",
        ),
        "2": (
            q2,
            """select s_acctbal, s_name, n_name, p_partkey, p_mfgr, s_address, s_phone, s_comment
from part, supplier, partsupp, nation, region
where p_partkey = ps_partkey and s_suppkey = ps_suppkey and p_size = 15
  and p_type like '%BRASS' and s_nationkey = n_nationkey and n_regionkey = r_regionkey
  and r_name = 'EUROPE'
  and ps_supplycost = (select min(ps_supplycost) from partsupp, supplier, nation, region
                       where p_partkey = ps_partkey and s_suppkey = ps_suppkey
                         and s_nationkey = n_nationkey and n_regionkey = r_regionkey
                         and r_name = 'EUROPE')
order by s_acctbal desc, n_name, s_name, p_partkey
limit 100""",
        ),
        "3": (
            q3,
            """select l_orderkey, sum(l_extendedprice * (1 - l_discount)) as revenue, o_orderdate,
       o_shippriority
from customer, orders, lineitem
where c_mktsegment = 'BUILDING' and c_custkey = o_custkey and l_orderkey = o_orderkey
  and o_orderdate < date '1995-03-15' and l_shipdate > date '1995-03-15'
group by l_orderkey, o_orderdate, o_shippriority
order by revenue desc, o_orderdate
limit 10""",
        ),
        "4": (
            q4,
            """select o_orderpriority, count(*) as order_count
from orders
where o_orderdate >= date '1993-07-01' and o_orderdate < date '1993-07-01' + interval '3' month
  and exists (select * from lineitem where l_orderkey = o_orderkey and l_commitdate < l_receiptdate)
group by o_orderpriority
order by o_orderpriority""",
        ),
        "5": (
            q5,
            """select n_name, sum(l_extendedprice * (1 - l_discount)) as revenue
from customer, orders, lineitem, supplier, nation, region
where c_custkey = o_custkey and l_orderkey = o_orderkey and l_suppkey = s_suppkey
  and c_nationkey = s_nationkey and s_nationkey = n_nationkey
  and n_regionkey = r_regionkey and r_name = 'ASIA'
  and o_orderdate >= date '1994-01-01' and o_orderdate < date '1994-01-01' + interval '1' year
group by n_name
order by revenue desc""",
        ),
        "6": (
            q6,
            """select sum(l_extendedprice * l_discount) as revenue
from lineitem
where l_shipdate >= date '1994-01-01' and l_shipdate < date '1994-01-01' + interval '1' year
  and l_discount between 0.06 - 0.01 and 0.06 + 0.01 and l_quantity < 24""",
        ),
        "7": (
            q7,
            """select supp_nation, cust_nation, l_year, sum(volume) as revenue
from (select n1.n_name as supp_nation, n2.n_name as cust_nation,
             extract(year from l_shipdate) as l_year,
             l_extendedprice * (1 - l_discount) as volume
      from supplier, lineitem, orders, customer, nation n1, nation n2
      where s_suppkey = l_suppkey and o_orderkey = l_orderkey and c_custkey = o_custkey
        and s_nationkey = n1.n_nationkey and c_nationkey = n2.n_nationkey
        and ((n1.n_name = 'FRANCE' and n2.n_name = 'GERMANY')
             or (n1.n_name = 'GERMANY' and n2.n_name = 'FRANCE'))
        and l_shipdate between date '1995-01-01' and date '1996-12-31') as shipping
group by supp_nation, cust_nation, l_year
order by supp_nation, cust_nation, l_year""",
        ),
        "9": (
            q9,
            """select nation, o_year, sum(amount) as sum_profit
from (select n_name as nation, extract(year from o_orderdate) as o_year,
             l_extendedprice * (1 - l_discount) - ps_supplycost * l_quantity as amount
      from part, supplier, lineitem, partsupp, orders, nation
      where s_suppkey = l_suppkey and ps_suppkey = l_suppkey and ps_partkey = l_partkey
        and p_partkey = l_partkey and o_orderkey = l_orderkey and s_nationkey = n_nationkey
        and p_name like '%green%') as profit
group by nation, o_year
order by nation, o_year desc""",
        ),
        "10": (
            q10,
            """select c_custkey, c_name, sum(l_extendedprice * (1 - l_discount)) as revenue,
       c_acctbal, n_name, c_address, c_phone, c_comment
from customer, orders, lineitem, nation
where c_custkey = o_custkey and l_orderkey = o_orderkey
  and o_orderdate >= date '1993-10-01' and o_orderdate < date '1993-10-01' + interval '3' month
  and l_returnflag = 'R' and c_nationkey = n_nationkey
group by c_custkey, c_name, c_acctbal, c_phone, n_name, c_address, c_comment
order by revenue desc
limit 20""",
        ),
        "11": (
            q11,
            """select ps_partkey, sum(ps_supplycost * ps_availqty) as value
from partsupp, supplier, nation
where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY'
group by ps_partkey
having sum(ps_supplycost * ps_availqty) > (
  select sum(ps_supplycost * ps_availqty) * 0.0001
  from partsupp, supplier, nation
  where ps_suppkey = s_suppkey and s_nationkey = n_nationkey and n_name = 'GERMANY')
order by value desc""",
        ),
        "12": (
            q12,
            """select l_shipmode,
       sum(case when o_orderpriority = '1-URGENT' or o_orderpriority = '2-HIGH'
                then 1 else 0 end) as high_line_count,
       sum(case when o_orderpriority <> '1-URGENT' and o_orderpriority <> '2-HIGH'
                then 1 else 0 end) as low_line_count
from orders, lineitem
where o_orderkey = l_orderkey and l_shipmode in ('MAIL', 'SHIP')
  and l_commitdate < l_receiptdate and l_shipdate < l_commitdate
  and l_receiptdate >= date '1994-01-01' and l_receiptdate < date '1994-01-01' + interval '1' year
group by l_shipmode
order by l_shipmode""",
        ),
        "13": (
            q13,
            """select c_count, count(*) as custdist
from (select c_custkey, count(o_orderkey)
      from customer left outer join orders
        on c_custkey = o_custkey and o_comment not like '%special%requests%'
      group by c_custkey) as c_orders (c_custkey, c_count)
group by c_count
order by custdist desc, c_count desc""",
        ),
        "14": (
            q14,
            """select 100.00 * sum(case when p_type like 'PROMO%'
                         then l_extendedprice * (1 - l_discount) else 0 end)
       / sum(l_extendedprice * (1 - l_discount)) as promo_revenue
from lineitem, part
where l_partkey = p_partkey and l_shipdate >= date '1995-09-01'
  and l_shipdate < date '1995-09-01' + interval '1' month""",
        ),
        "16": (
            q16,
            """select p_brand, p_type, p_size, count(distinct ps_suppkey) as supplier_cnt
from partsupp, part
where p_partkey = ps_partkey and p_brand <> 'Brand#45'
  and p_type not like 'MEDIUM POLISHED%' and p_size in (49, 14, 23, 45, 19, 3, 36, 9)
  and ps_suppkey not in (select s_suppkey from supplier where s_comment like '%Customer%Complaints%')
group by p_brand, p_type, p_size
order by supplier_cnt desc, p_brand, p_type, p_size""",
        ),
        "17": (
            q17,
            """select sum(l_extendedprice) / 7.0 as avg_yearly
from lineitem, part
where p_partkey = l_partkey and p_brand = 'Brand#23' and p_container = 'MED BOX'
  and l_quantity < (select 0.2 * avg(l_quantity) from lineitem where l_partkey = p_partkey)""",
        ),
        "19": (
            q19,
            """select sum(l_extendedprice * (1 - l_discount)) as revenue
from lineitem, part
where (p_partkey = l_partkey and p_brand = 'Brand#12'
       and p_container in ('SM CASE', 'SM BOX', 'SM PACK', 'SM PKG')
       and l_quantity >= 1 and l_quantity <= 1 + 10 and p_size between 1 and 5
       and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')
   or (p_partkey = l_partkey and p_brand = 'Brand#23'
       and p_container in ('MED BAG', 'MED BOX', 'MED PKG', 'MED PACK')
       and l_quantity >= 10 and l_quantity <= 10 + 10 and p_size between 1 and 10
       and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')
   or (p_partkey = l_partkey and p_brand = 'Brand#34'
       and p_container in ('LG CASE', 'LG BOX', 'LG PACK', 'LG PKG')
       and l_quantity >= 20 and l_quantity <= 20 + 10 and p_size between 1 and 15
       and l_shipmode in ('AIR', 'AIR REG') and l_shipinstruct = 'DELIVER IN PERSON')""",
        ),
        "20": (
            q20,
            """select s_name, s_address
from supplier, nation
where s_suppkey in (
    select ps_suppkey from partsupp
    where ps_partkey in (select p_partkey from part where p_name like 'forest%')
      and ps_availqty > (select 0.5 * sum(l_quantity) from lineitem
                         where l_partkey = ps_partkey and l_suppkey = ps_suppkey
                           and l_shipdate >= date '1994-01-01'
                           and l_shipdate < date '1994-01-01' + interval '1' year))
  and s_nationkey = n_nationkey and n_name = 'CANADA'
order by s_name""",
        ),
        "21": (
            q21,
            """select s_name, count(*) as numwait
from supplier, lineitem l1, orders, nation
where s_suppkey = l1.l_suppkey and o_orderkey = l1.l_orderkey and o_orderstatus = 'F'
  and l1.l_receiptdate > l1.l_commitdate
  and exists (select * from lineitem l2
              where l2.l_orderkey = l1.l_orderkey and l2.l_suppkey <> l1.l_suppkey)
  and not exists (select * from lineitem l3
                  where l3.l_orderkey = l1.l_orderkey and l3.l_suppkey <> l1.l_suppkey
                    and l3.l_receiptdate > l3.l_commitdate)
  and s_nationkey = n_nationkey and n_name = 'SAUDI ARABIA'
group by s_name
order by numwait desc, s_name
limit 100""",
        ),
        "22": (
            q22,
            """select cntrycode, count(*) as numcust, sum(c_acctbal) as totacctbal
from (select substring(c_phone from 1 for 2) as cntrycode, c_acctbal
      from customer
      where substring(c_phone from 1 for 2) in ('13', '31', '23', '29', '30', '18', '17')
        and c_acctbal > (select avg(c_acctbal) from customer
                         where c_acctbal > 0.00
                           and substring(c_phone from 1 for 2)
                               in ('13', '31', '23', '29', '30', '18', '17'))
        and not exists (select * from orders where o_custkey = c_custkey)) as custsale
group by cntrycode
order by cntrycode""",
        ),
    }


def main() -> None:
    scale = sys.argv[1] if len(sys.argv) > 1 else SCALE
    cap = float(sys.argv[2]) if len(sys.argv) > 2 else CAP
    only = set(sys.argv[3].split(",")) if len(sys.argv) > 3 else None
    start = time.perf_counter()
    folder = data_directory(scale)
    model = Model()
    concepts = declare(model)
    load(model, folder)
    lineitems = model.con.execute("SELECT count(*) FROM lineitem").fetchone()[0]
    standard = model.con.cursor()
    standard.execute("SET search_path = 'tpch'").fetchall()
    print(
        f"TPC-H scale factor {scale}: {lineitems:,} line items; loaded in "
        f"{time.perf_counter() - start:.1f} s; cap {cap:g} s"
    )
    print(f"{'question':<10}{'library':>11}{'standard':>11}{'ratio':>9}  rows")
    ratios = []
    for number, (make, sql) in questions(concepts).items():
        if only is not None and number not in only:
            continue
        name = f"Q{number}"
        try:
            first, took = capped(model.con, lambda make=make: make().to_df(), cap)
        except (ValueError, duckdb.Error) as refusal:
            # a question Korvo cannot ask yet: the reason, and no figure
            print(f"{name:<10}refused: {str(refusal).splitlines()[0][:150]}")
            continue
        expected = standard.execute(sql).df()
        if first is None:
            print(f"{name:<10}{'> cap':>11}")
            continue
        assert rows_of(first) == rows_of(expected), (name, first.head(), expected.head())
        repeat = 15 if took < 1 else 5 if took < 3 else 3
        warm, hand, ratio = paired_medians(
            lambda make=make: make().to_df(), lambda sql=sql: standard.execute(sql).df(), repeat
        )
        ratios.append(ratio)
        print(f"{name:<10}{warm * 1e3:>9.1f}ms{hand * 1e3:>9.1f}ms{ratio:>9.2f}  {len(first):,}")
    if ratios:
        print(
            f"median ratio over the {len(ratios)} questions timed: {statistics.median(ratios):.2f}; "
            f"largest {max(ratios):.2f}"
        )


if __name__ == "__main__":
    main()
