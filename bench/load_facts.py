"""Loading DataFrames as entities: the library against DuckDB's own INSERT ... SELECT.

Two cases, each loaded the way a user does it, `df = model.data(frame)` then
`model.define(Concept.new(...))`, timed together from the frame in hand to the
rows written, against `INSERT INTO ... SELECT ... FROM df` on a bare
connection into tables of the same shape in the same process (for the line
items, the library's own DDL replayed):

- items: a `rows`-row frame into a concept with five properties and one
  relationship (a bridge to the same concept);
- line items: a `rows`-row frame into a concept identified by (order number,
  line number) whose three links (its order, part and supplier) are lookups of
  concepts loaded first from frames of their own (a quarter, a fifth and a
  hundredth of the rows), once as bridges (relationships) and once as key
  columns (properties). The hand-written side writes each bridge's composite
  key text itself and checks nothing; the library also refuses a lookup that
  finds no entity.

Each side runs three times, alternately; prints the medians and their ratio
(the target is <= 1.2), and for the items whether the load's edges went to the
engine's graph cache: a load whose edges do not fit marks the cache incomplete
and skips reporting them, which a smaller frame pays for.

Run: .venv/bin/python bench/load_facts.py [rows] [case: items, lines or all]
"""

from __future__ import annotations

import json
import statistics
import sys
import time

import duckdb
import numpy as np
import pandas as pd

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.model_connection import find_drev_extension, load_sql

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
CASE = sys.argv[2] if len(sys.argv) > 2 else "all"
RUNS = 3


def make_frame(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    ids = np.arange(rows, dtype=np.int64)
    return pd.DataFrame(
        {
            "id": ids,
            "name": [f"item {i}" for i in ids],
            "code": (ids % 977).astype(str),
            "qty": rng.integers(0, 1000, rows),
            "price": rng.random(rows) * 100,
            "weight": rng.random(rows),
            "parent": (ids + 1) % rows,
        }
    )


def load_through_library(frame: pd.DataFrame) -> tuple[float, str]:
    """Seconds from the frame in hand to its rows written, and what the graph cache took."""
    model = Model("bench")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.name = model.Property(f"{Item} has {String:name}")
    Item.code = model.Property(f"{Item} has {String:code}")
    Item.qty = model.Property(f"{Item} has {Integer:qty}")
    Item.price = model.Property(f"{Item} has {Float:price}")
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.next_to = model.Relationship(f"{Item} is next to {Item:parent}")
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    start = time.perf_counter()
    df = model.data(frame)
    model.define(
        Item.new(
            id=df.id,
            name=df.name,
            code=df.code,
            qty=df.qty,
            price=df.price,
            weight=df.weight,
            next_to=df.parent,
        )
    )
    elapsed = time.perf_counter() - start
    loaded = model.con.execute("SELECT count(*) FROM item").fetchall()[0][0]
    bridge = Item.next_to.prop_obj.bridge_for("Item").table_name
    linked = model.con.execute(f'SELECT count(*) FROM "{bridge}"').fetchall()[0][0]
    assert (loaded, linked) == (len(frame), len(frame)), (loaded, linked)
    edges = json.loads(model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0])["edges"]
    if edges["complete"]:
        return elapsed, f"{edges['edges']:,} edges reported"
    return elapsed, "too many edges to hold: marked incomplete, none reported"


def bare_connection() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    return con


def load_with_plain_sql(frame: pd.DataFrame) -> float:
    con = bare_connection()
    con.execute(
        "CREATE TABLE item (id BIGINT PRIMARY KEY, name VARCHAR, code VARCHAR, qty BIGINT, "
        "price DOUBLE, weight DOUBLE)"
    )
    con.execute(
        "CREATE TABLE item_next_to (item_id BIGINT, parent_id BIGINT, PRIMARY KEY (item_id, parent_id))"
    )
    con.register("df", frame)
    start = time.perf_counter()
    con.execute("BEGIN")
    con.execute("INSERT INTO item SELECT id, name, code, qty, price, weight FROM df")
    con.execute("INSERT INTO item_next_to SELECT id, parent FROM df")
    con.execute("COMMIT")
    return time.perf_counter() - start


# ----------------------------------------------------------------------
# Line items: a composite identity, links by lookups
# ----------------------------------------------------------------------


def make_line_frames(rows: int) -> dict[str, pd.DataFrame]:
    """Orders, parts, suppliers, and `rows` line items numbered 1.. within their order."""
    rng = np.random.default_rng(31)
    orders, parts, suppliers = max(rows // 4, 1), max(rows // 5, 1), max(rows // 100, 1)
    order_of = np.sort(rng.integers(0, orders, rows))
    first = np.r_[0, np.flatnonzero(np.diff(order_of)) + 1]
    start_of_row = np.repeat(first, np.diff(np.r_[first, rows]))
    return {
        "order": pd.DataFrame({"key": np.arange(orders), "day": rng.integers(0, 2557, orders)}),
        "part": pd.DataFrame({"key": np.arange(parts), "size": rng.integers(1, 51, parts)}),
        "supplier": pd.DataFrame(
            {"key": np.arange(suppliers), "nation": rng.integers(0, 25, suppliers)}
        ),
        "line": pd.DataFrame(
            {
                "ord": order_of,
                "line_no": np.arange(rows) - start_of_row + 1,
                "part": rng.integers(0, parts, rows),
                "supp": rng.integers(0, suppliers, rows),
                "qty": rng.integers(1, 51, rows),
                "price": rng.random(rows) * 1000,
            }
        ),
    }


def declare_lines(model: Model, bridges: bool) -> tuple:
    Order = model.Concept("Order", table_name="orders", identify_by={"key": Integer})
    Order.day = model.Property(f"{Order} placed on {Integer:day}")
    Part = model.Concept("Part", identify_by={"key": Integer})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Supplier = model.Concept("Supplier", identify_by={"key": Integer})
    Supplier.nation = model.Property(f"{Supplier} in {Integer:nation}")
    Line = model.Concept("Line", identify_by={"order_no": Integer, "line_no": Integer})
    link = model.Relationship if bridges else model.Property
    Line.order = link(f"{Line} belongs to {Order:order}")
    Line.part = link(f"{Line} ships {Part:part}")
    Line.supplier = link(f"{Line} comes from {Supplier:supplier}")
    Line.qty = model.Property(f"{Line} has {Integer:qty}")
    Line.price = model.Property(f"{Line} costs {Float:price}")
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    return Order, Part, Supplier, Line


def load_lines_through_library(frames: dict, bridges: bool) -> tuple[float, dict[str, str]]:
    """Seconds to load the line items, the parents loaded before; and each table's DDL."""
    model = Model("bench")
    Order, Part, Supplier, Line = declare_lines(model, bridges)
    for concept, name in ((Order, "order"), (Part, "part"), (Supplier, "supplier")):
        parent = model.data(frames[name])
        model.define(
            concept.new(key=parent.key, **{c: getattr(parent, c) for c in frames[name].columns[1:]})
        )
    model.con.execute("SELECT 1").fetchall()
    frame = frames["line"]
    start = time.perf_counter()
    df = model.data(frame)
    model.define(
        Line.new(
            order_no=df.ord,
            line_no=df.line_no,
            order=Order.lookup(key=df.ord),
            part=Part.lookup(key=df.part),
            supplier=Supplier.lookup(key=df.supp),
            qty=df.qty,
            price=df.price,
        )
    )
    # A creation that looks its links up is a rule: the next statement applies it.
    loaded = model.con.execute("SELECT count(*) FROM line").fetchall()[0][0]
    elapsed = time.perf_counter() - start
    assert loaded == len(frame), loaded
    tables = ["orders", "part", "supplier", "line"]
    if bridges:
        tables += [
            link.prop_obj.bridge_for("Line").table_name
            for link in (Line.order, Line.part, Line.supplier)
        ]
        for table in tables[4:]:
            linked = model.con.execute(f'SELECT count(*) FROM "{table}"').fetchall()[0][0]
            assert linked == len(frame), (table, linked)
    ddl = {
        table: model.con.execute(
            "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table]
        ).fetchall()[0][0]
        for table in tables
    }
    model.con._con.close()
    return elapsed, ddl


def _key_part(column: str) -> str:
    return f"replace(replace(CAST({column} AS VARCHAR), '\\', '\\\\'), '_', '\\_')"


def load_lines_with_plain_sql(frames: dict, ddl: dict[str, str], bridges: bool) -> float:
    con = bare_connection()
    for statement in ddl.values():
        con.execute(statement)
    for name, table in (("order", "orders"), ("part", "part"), ("supplier", "supplier")):
        con.register("parent", frames[name])
        con.execute(f"INSERT INTO {table} SELECT * FROM parent")
    con.register("df", frames["line"])
    key = f"concat_ws('_', {_key_part('ord')}, {_key_part('line_no')})"
    start = time.perf_counter()
    con.execute("BEGIN")
    if bridges:
        con.execute(
            "INSERT INTO line (order_no, line_no, qty, price) SELECT ord, line_no, qty, price FROM df"
        )
        bridge_tables = list(ddl)[4:]  # the order's, the part's, the supplier's
        for table, column in zip(bridge_tables, ("ord", "part", "supp"), strict=True):
            con.execute(f"INSERT INTO {table} SELECT {key}, {column} FROM df")
    else:
        con.execute(
            "INSERT INTO line (order_no, line_no, order_id, part_id, supplier_id, qty, price) "
            "SELECT ord, line_no, ord, part, supp, qty, price FROM df"
        )
    con.execute("COMMIT")
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed


def compare(label: str, baseline_run, library_run) -> None:
    """Alternated runs of both sides, then the medians and their ratio."""
    baselines: list[float] = []
    library: list[float] = []
    for _ in range(RUNS):
        ours, note = library_run()
        library.append(ours)
        baselines.append(baseline_run(note))
    baseline, ours = statistics.median(baselines), statistics.median(library)
    print(f"{label}")
    print(f"  plain INSERT SELECT:       {baseline:.3f} s (median of {RUNS})")
    print(f"  model.data + define(new):  {ours:.3f} s (median of {RUNS})")
    print(f"  ratio:                     {ours / baseline:.2f} (target <= 1.2)")


def main() -> None:
    print(f"rows: {ROWS:,}")
    if CASE in ("items", "all"):
        frame = make_frame(ROWS)
        caches: list[str] = []

        def library_items() -> tuple[float, None]:
            elapsed, cache = load_through_library(frame)
            caches.append(cache)
            return elapsed, None

        compare(
            "items (five properties, a bridge)", lambda _: load_with_plain_sql(frame), library_items
        )
        print(f"  graph cache of the load:   {caches[-1]}")
    if CASE in ("lines", "all"):
        frames = make_line_frames(ROWS)
        for bridges, label in ((True, "bridges"), (False, "key columns")):
            compare(
                f"line items (composite identity, three lookups as {label})",
                lambda ddl, b=bridges: load_lines_with_plain_sql(frames, ddl, b),
                lambda b=bridges: load_lines_through_library(frames, b),
            )


if __name__ == "__main__":
    main()
