"""Loading a DataFrame as entities: the library against DuckDB's own INSERT ... SELECT.

Loads a 1M-row frame into a concept with five properties and one relationship
(a bridge to the same concept) the way a user does, `df = model.data(frame)`
then `model.define(Item.new(...))`, timed together from the frame in hand to
the rows written; and inserts the same rows on a bare connection with `INSERT
INTO ... SELECT ... FROM df` into tables of the same shape (the entity table
and the bridge) in the same process. Each side runs three times, alternately;
prints the medians and their ratio (the target is <= 1.3), and whether the
load's edges went to the engine's graph cache: a load whose edges do not fit
marks the cache incomplete and skips reporting them, which a smaller frame pays
for.

Run: .venv/bin/python bench/load_facts.py [rows]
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
    baselines: list[float] = []
    library: list[float] = []
    # Alternated, so a busy spell of the machine weighs on both sides alike.
    for _ in range(RUNS):
        baselines.append(load_with_plain_sql(frame))
        elapsed, cache = load_through_library(frame)
        library.append(elapsed)
    baseline, ours = statistics.median(baselines), statistics.median(library)
    print(f"rows:                      {ROWS:,}")
    print(f"plain INSERT SELECT:       {baseline:.3f} s (median of {RUNS})")
    print(f"model.data + define(new):  {ours:.3f} s (median of {RUNS})")
    print(f"ratio:                     {ours / baseline:.2f} (target <= 1.3)")
    print(f"graph cache of the load:   {cache}")


if __name__ == "__main__":
    main()
