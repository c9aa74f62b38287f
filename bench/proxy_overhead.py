"""What the model's connection costs over DuckDB's own, for users' SQL.

Prints, for each workload, the median time through `model.con.execute` and
through a bare DuckDB connection's `execute` (engine loaded in both, same
process, the two runs alternated five times), and their ratio:

1. 10,000 small statements: a parameterised point SELECT.
2. 10,000 small statements: a parameterised two-column INSERT ... VALUES, the
   shape whose edges the proxy reports to the engine's edge cache, then one
   read of the cache (which sends the queued edges).
3. One large INSERT ... SELECT of 2,000,000 rows.

Run: .venv/bin/python bench/proxy_overhead.py
"""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable

import duckdb

from korvo_duckdb.model import Model
from korvo_duckdb.model_connection import find_drev_extension, load_sql

SMALL_STATEMENTS = 10_000
LARGE_ROWS = 2_000_000
REPEAT = 5
SETUP = "CREATE OR REPLACE TABLE edges (src INTEGER, dst INTEGER)"


def bare_connection() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    return con


def median_time(prepare: Callable[[], None], run: Callable[[], None], repeat: int = 3) -> float:
    times = []
    for _ in range(repeat):
        prepare()
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def workloads(
    execute: Callable[..., object],
) -> dict[str, tuple[Callable[[], None], Callable[[], None]]]:
    def prepare() -> None:
        execute(SETUP)
        execute("INSERT INTO edges SELECT range, range + 1 FROM range(1000)")

    def point_selects() -> None:
        for i in range(SMALL_STATEMENTS):
            execute("SELECT dst FROM edges WHERE src = ?", [i % 1000]).fetchall()

    def small_inserts() -> None:
        for i in range(SMALL_STATEMENTS):
            execute("INSERT INTO edges (src, dst) VALUES (?, ?)", [i, i + 1]).fetchall()
        # Reading the edge cache sends the edges the model's connection queued.
        execute("SELECT drev_cache_stats()").fetchall()

    def large_insert_select() -> None:
        execute(
            "INSERT INTO edges (src, dst) SELECT range, range * 2 FROM range(?)", [LARGE_ROWS]
        ).fetchall()

    return {
        f"{SMALL_STATEMENTS:,} point SELECTs": (prepare, point_selects),
        f"{SMALL_STATEMENTS:,} two-column INSERTs": (prepare, small_inserts),
        f"one INSERT ... SELECT of {LARGE_ROWS:,} rows": (prepare, large_insert_select),
    }


def main() -> None:
    bare = bare_connection()
    model = Model("bench")
    through_bare = workloads(bare.execute)
    through_proxy = workloads(model.con.execute)
    for name in through_bare:
        # Alternated, so that a busy machine slows both sides alike.
        base_times, proxied_times = [], []
        for _ in range(REPEAT):
            base_times.append(median_time(*through_bare[name], repeat=1))
            proxied_times.append(median_time(*through_proxy[name], repeat=1))
        base, proxied = statistics.median(base_times), statistics.median(proxied_times)
        print(
            f"{name}: model.con {proxied * 1000:.1f} ms, bare {base * 1000:.1f} ms, "
            f"ratio {proxied / base:.2f}"
        )
    bare.close()
    model.con._con.close()


if __name__ == "__main__":
    main()
