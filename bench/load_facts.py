"""Loading a DataFrame as entities: the library against DuckDB's own INSERT ... SELECT.

Loads a 1M-row frame into a concept with five properties and one relationship
(a bridge to the same concept) through `model.define(Item.new(...))`, and
inserts the same rows on a bare connection with `INSERT INTO ... SELECT ...
FROM df` into tables of the same shape (the entity table and the bridge) in the
same process. Prints both times and their ratio; the target is <= 1.3.

Run: .venv/bin/python bench/load_facts.py [rows]
"""

from __future__ import annotations

import sys
import time

import duckdb
import numpy as np
import pandas as pd

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.model_connection import find_drev_extension, load_sql

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000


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


def load_through_library(frame: pd.DataFrame) -> float:
    model = Model("bench")
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.name = model.Property(f"{Item} has {String:name}")
    Item.code = model.Property(f"{Item} has {String:code}")
    Item.qty = model.Property(f"{Item} has {Integer:qty}")
    Item.price = model.Property(f"{Item} has {Float:price}")
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.next_to = model.Relationship(f"{Item} is next to {Item:parent}")
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    df = model.data(frame)
    start = time.perf_counter()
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
    return elapsed


def load_with_plain_sql(frame: pd.DataFrame) -> float:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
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


def main() -> None:
    frame = make_frame(ROWS)
    baseline = min(load_with_plain_sql(frame) for _ in range(3))
    library = min(load_through_library(frame) for _ in range(3))
    print(f"rows:                 {ROWS:,}")
    print(f"plain INSERT SELECT:  {baseline:.3f} s")
    print(f"model.define(new):    {library:.3f} s")
    print(f"ratio:                {library / baseline:.2f} (target <= 1.3)")


if __name__ == "__main__":
    main()
