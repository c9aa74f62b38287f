"""The optimiser's rewrites, on against off, over 1M rows.

- partition pruning: orders partitioned by month (12 partitions), a query
  filtered to one partition (the month's condition is added) and a query whose
  filter no partition can hold (an always-false condition is added);
- inverse collapse: a person's team and back to the team's members, where the
  return traversal collapses onto the starting team.

Each query is compiled once with the rewrite on and once with it off; the two
SQL texts are timed in turns on the same connection and their answers checked
equal. Ratios are off / on (above 1 means the rewrite pays).

Run: .venv/bin/python bench/optimisation.py [rows]
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

from korvo_duckdb import Integer
from korvo_duckdb.model import Model
from korvo_duckdb.optimizer import inverse, partition
from korvo_duckdb.std.ridero import max_cardinality

ROWS = 1_000_000


def interleaved(first: Callable, second: Callable, repeat: int = 11) -> tuple[float, float]:
    """Median times of two runs taken in turns, so a busy machine slows both alike."""
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(repeat):
        for fn, out in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def sql_on_and_off(model: Model, query: Any, module: Any, name: str, off: Callable) -> tuple:
    model.compile_state.plan_cache.clear()
    on_sql = query.to_sql()
    original = getattr(module, name)
    setattr(module, name, off)
    try:
        model.compile_state.plan_cache.clear()
        off_sql = query.to_sql()
    finally:
        setattr(module, name, original)
    return on_sql, off_sql


def compare(model: Model, title: str, on_sql: str, off_sql: str) -> None:
    con = model.con
    on_rows = sorted(con.execute(on_sql).fetchall())
    off_rows = sorted(con.execute(off_sql).fetchall())
    assert on_rows == off_rows, f"{title}: answers differ"
    on, off = interleaved(
        lambda: con.execute(on_sql).fetchall(), lambda: con.execute(off_sql).fetchall()
    )
    print(
        f"{title}: on {on * 1e3:.1f} ms, off {off * 1e3:.1f} ms, "
        f"ratio off/on {off / on:.2f} ({len(on_rows):,} rows)"
    )


def partition_cases(rows: int) -> None:
    model = Model()
    months = {f"m{m}": m for m in range(1, 13)}
    Order = model.Concept(
        "Order", identify_by={"id": Integer}, partition_by="month", partitions=months
    )
    Order.month = model.Property(f"{Order} has {Integer:month}")
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    model.define(Order.new(id=0, month=1, amount=0))
    model.con.execute(
        'INSERT INTO "order" (id, month, amount) SELECT i, 1 + i % 12, (i * 7919) % 10000 '
        f"FROM range(1, {rows}) r(i)"
    )
    o = Order.ref()

    def off(filters: list, projections: list, m: Any) -> tuple:
        return filters, False

    one = model.where(o.month >= 12, o.amount > 5000).select(o.id, o.amount)
    compare(
        model,
        f"one partition of 12, {rows:,} rows",
        *sql_on_and_off(model, one, partition, "optimize_semantic_partitioning", off),
    )
    none = model.where(o.month > 12, o.amount > 5000).select(o.id, o.amount)
    compare(
        model,
        f"no partition can hold the filter, {rows:,} rows",
        *sql_on_and_off(model, none, partition, "optimize_semantic_partitioning", off),
    )


def inverse_case(rows: int) -> None:
    model = Model()
    Team = model.Concept("Team", identify_by={"id": Integer})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Team.size = model.Property(f"{Team} has {Integer:size}")
    lead = model.Relationship(f"{Team} led by {Person}")
    Team.lead = lead
    Person.leads = model.Relationship(f"{Person} leads {Team}", inverse="lead")
    max_cardinality(lead, 1)
    model.define(Team.new(id=0, size=0), Person.new(id=0))
    model.define(Team.lead(Team.new(id=0), Person.new(id=0)))
    model.define(Person.leads(Person.new(id=0), Team.new(id=0)))
    con = model.con
    tables = [
        r[0] for r in con.execute("SELECT table_name FROM information_schema.tables").fetchall()
    ]
    lead_table = next(t for t in tables if "lead" in t and t.startswith("rel_person"))
    back_table = next(t for t in tables if "lead" in t and t.startswith("rel_team"))
    con.execute(f"INSERT INTO team (id, size) SELECT i, i % 50 FROM range(1, {rows}) r(i)")
    con.execute(f"INSERT INTO person (id) SELECT i FROM range(1, {rows}) r(i)")
    con.execute(
        f'INSERT INTO "{lead_table}" (source_id, target_id) SELECT i, i FROM range(1, {rows}) r(i)'
    )
    con.execute(
        f'INSERT INTO "{back_table}" (source_id, target_id) SELECT i, i FROM range(1, {rows}) r(i)'
    )
    p, t, p2 = Person.ref(), Team.ref(), Person.ref()
    query = model.where(p.leads(t), t.lead(p2), t.size > 25).select(p.id, p2.id, t.size)

    def off(filters: list, projections: list) -> tuple:
        return filters, projections

    compare(
        model,
        f"inverse pair collapsed, {rows:,} links",
        *sql_on_and_off(model, query, inverse, "optimize_inverse_relationships", off),
    )


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    partition_cases(rows)
    inverse_case(rows)


if __name__ == "__main__":
    main()
