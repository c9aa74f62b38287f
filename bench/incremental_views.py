"""What keeping an incremental view current costs, against recomputing it.

A join view over a fact table of 1,000,000 rows and two dimension tables
(counting semiring: each (region, category) pair with the number of fact rows
behind it), fed through the model's connection. Prints, as medians of the
repeats (the sides compared take turns in each round, so that both meet the
same load), with the view's rows checked equal to plain SQL afterwards:

1. A batch of 1,000 written rows (500 inserted, 500 deleted, two statements
   through `model.con`): the view's upkeep (the writes with the view kept,
   less the same writes with no view) against recomputing the view from
   scratch, both by DuckDB running its query and by the engine rebuilding it
   from every row (`fivm_bulk_load` of the three tables into a new view).
2. A user's 10,000-row INSERT ... SELECT through `model.con` into the fact
   table with the view kept, against the same INSERT into a copy of the table
   that no view reads; and the floor under any upkeep of it, the same INSERT
   handing back the columns the view reads (RETURNING) with no view.
3. The memory a Boolean view over a two-table join with integer keys holds,
   per input row it stores: the process's resident memory grown by loading
   the view, over the rows loaded (goal: at most 150 bytes).

DuckDB (the peer that recomputes the view, and the database under both
sides) runs on its default threads, every core; the bench prints the number.

Run: .venv/bin/python bench/incremental_views.py [--facts N] [--memory-rows N]

The engine's upkeep of part 2's view alone, with no DuckDB or library around
it (a 10,000-row insert, warm and with cold caches):
build/release/drev/ivm_view_bench (built by `make cpp-test`).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import warnings
from collections.abc import Callable

from korvo_duckdb import fivm_bulk_load
from korvo_duckdb.model import Model

VIEW_SQL = "SELECT d1.region, d2.category FROM fact AS f JOIN dim1 AS d1 ON f.d1 = d1.id JOIN dim2 AS d2 ON f.d2 = d2.id"
RECOMPUTE_SQL = (
    "SELECT d1.region, d2.category, count(*) FROM fact AS f JOIN dim1 AS d1 ON f.d1 = d1.id "
    "JOIN dim2 AS d2 ON f.d2 = d2.id GROUP BY ALL"
)
REPEAT = 5
ROUNDS = 3


def median_ms(run: Callable[[], object], repeat: int = REPEAT) -> float:
    return paired_medians_ms({"run": run}, rounds=1, block=repeat)["run"]


def paired_medians_ms(
    runs: dict[str, Callable[[], object]], rounds: int = ROUNDS, block: int = REPEAT
) -> dict[str, float]:
    """The median of each run's times, the runs taking turns in `rounds`
    rounds of `block` runs each: a side compared with another meets the same
    load on a shared machine, and runs warm (its state in the caches, as its
    own earlier runs left them)."""
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(rounds):
        for name, run in runs.items():
            for _ in range(block):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(taken) * 1000 for name, taken in times.items()}


def build(facts: int, with_view: bool) -> Model:
    model = Model()
    con = model.con
    con.execute(
        "CREATE TABLE fact AS SELECT range AS id, range % 1000 AS d1, range % 97 AS d2, "
        f"(range % 13)::DOUBLE AS amount FROM range({facts})"
    )
    con.execute("CREATE TABLE plain_fact AS SELECT * FROM fact")
    con.execute(
        "CREATE TABLE dim1 AS SELECT range AS id, 'r' || (range % 20) AS region FROM range(1000)"
    )
    con.execute(
        "CREATE TABLE dim2 AS SELECT range AS id, 'c' || (range % 7) AS category FROM range(97)"
    )
    if with_view:
        create_view(con, "sales")
    return model


def create_view(con, name: str) -> None:
    con.execute("SELECT drev_create_incremental_view(?, ?, 'natural')", [name, VIEW_SQL]).fetchall()
    for table in ("dim1", "dim2", "fact"):
        fivm_bulk_load(con, name, table)


class Batches:
    """Fresh ids for each batch: 500 new fact rows, then the 500 oldest deleted."""

    def __init__(self, facts: int) -> None:
        self.next_id = facts + 10_000_000
        self.oldest = 0

    def run(self, con, table: str = "fact") -> None:
        start, self.next_id = self.next_id, self.next_id + 500
        con.execute(
            f"INSERT INTO {table} SELECT range, range % 1000, range % 97, 1.0 FROM range({start}, {start + 500})"
        )
        low, self.oldest = self.oldest, self.oldest + 500
        con.execute(f"DELETE FROM {table} WHERE id >= {low} AND id < {low + 500}")


def resident_bytes() -> int:
    """The process's resident memory, from /proc (Linux)."""
    with open("/proc/self/statm") as statm:
        pages = int(statm.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def view_memory_per_row(rows: int) -> float:
    """Bytes of resident memory per stored input row of a Boolean join view."""
    model = Model()
    con = model.con
    con.execute(f"CREATE TABLE f AS SELECT range AS id, range % 100000 AS k FROM range({rows})")
    con.execute("CREATE TABLE d AS SELECT range AS id FROM range(100000)")
    con.execute(
        "SELECT drev_create_incremental_view('joined', "
        "'SELECT f.id, d.id AS d FROM f JOIN d ON f.k = d.id', 'boolean')"
    ).fetchall()
    before = resident_bytes()
    for table in ("d", "f"):
        fivm_bulk_load(con, "joined", table)
    grown = resident_bytes() - before
    model.con._con.close()
    return grown / (rows + 100_000)


def check(con) -> None:
    kept = sorted(con.execute("SELECT * FROM drev_fivm_view('sales')").fetchall())
    assert kept == sorted(con.execute(RECOMPUTE_SQL).fetchall()), "the view differs from its query"


def main() -> None:
    # the views are loaded with fivm_bulk_load, as the creation warning advises
    warnings.simplefilter("ignore", RuntimeWarning)
    parser = argparse.ArgumentParser()
    parser.add_argument("--facts", type=int, default=1_000_000)
    parser.add_argument("--memory-rows", type=int, default=1_000_000)
    arguments = parser.parse_args()
    facts = arguments.facts
    per_row = view_memory_per_row(arguments.memory_rows)  # first: a fresh process's memory

    kept = build(facts, with_view=True)
    bare = build(facts, with_view=False)
    kept_batches, bare_batches = Batches(facts), Batches(facts)
    batch_times = paired_medians_ms(
        {
            "with": lambda: kept_batches.run(kept.con),
            "without": lambda: bare_batches.run(bare.con),
        }
    )
    with_view, without_view = batch_times["with"], batch_times["without"]
    upkeep = max(with_view - without_view, 1e-3)
    recompute = median_ms(
        lambda: kept.con.execute(RECOMPUTE_SQL).fetchall(), repeat=ROUNDS * REPEAT
    )
    # rebuilt on the model that keeps no view, so the views made here never
    # weigh on the writes timed below
    names = iter(f"rebuilt_{i}" for i in range(100))
    rebuild = median_ms(lambda: create_view(bare.con, next(names)), repeat=3)
    check(kept.con)

    insert = "INSERT INTO {table} SELECT range, range % 1000, range % 97, 1.0 FROM range({start}, {start} + 10000)"
    starts = iter(range(facts + 50_000_000, facts + 60_000_000, 10_000))
    # What no upkeep can go below: DuckDB handing the written rows back, as a
    # write kept by a view has it do (RETURNING of the columns the view reads),
    # with no view.
    read = kept.con.execute("SELECT drev_fivm_columns_read('sales', 'fact')").fetchall()[0][0]
    values = ", ".join(read)
    insert_times = paired_medians_ms(
        {
            "with": lambda: kept.con.execute(insert.format(table="fact", start=next(starts))),
            "without": lambda: kept.con.execute(
                insert.format(table="plain_fact", start=next(starts))
            ),
            "returning": lambda: kept.con._con.execute(
                insert.format(table="plain_fact", start=next(starts)) + f" RETURNING {values}"
            ).fetchnumpy(),
        }
    )
    with_view_insert, plain_insert = insert_times["with"], insert_times["without"]
    returning_insert = insert_times["returning"]
    check(kept.con)

    threads = kept.con.execute("SELECT current_setting('threads')").fetchall()[0][0]
    print(
        f"view over {facts:,} fact rows and two dimension tables (natural semiring); "
        f"DuckDB, the peer recomputing it, on {threads} threads (its default: every core)"
    )
    print(
        f"1,000-row batch through model.con: {with_view:.2f} ms with the view, {without_view:.2f} ms without"
    )
    print(
        f"  upkeep {upkeep:.2f} ms; recompute by SQL {recompute:.2f} ms; rebuild by the engine {rebuild:.0f} ms"
    )
    print(f"  ratio recompute by SQL / upkeep: {recompute / upkeep:.1f}x (goal >= 3x)")
    print(f"  ratio rebuild by the engine / upkeep: {rebuild / upkeep:.0f}x (goal >= 100x)")
    print(
        f"10,000-row INSERT through model.con: {with_view_insert:.2f} ms with the view, {plain_insert:.2f} ms without"
    )
    print(
        f"  ratio with / without: {with_view_insert / plain_insert:.2f}x (goal <= 1.6x in every run)"
    )
    print(
        f"  floor: the INSERT handing back the columns the view reads ({values}; RETURNING, no view) "
        f"{returning_insert:.2f} ms, {returning_insert / plain_insert:.2f}x"
    )
    print(
        f"Boolean join view over {arguments.memory_rows:,} + 100,000 integer-keyed rows: "
        f"{per_row:.0f} bytes of resident memory per stored input row (goal <= 150)"
    )


if __name__ == "__main__":
    main()
