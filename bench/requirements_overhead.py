"""What ten requirements cost a query, beyond running their own SQL.

A model of persons (default 200,000 rows) is asked one filtered question,
warm (plan cached), once without requirements and once with ten. Every query
checks the requirements first, so the second run pays for their violation
SQL; the figure that matters is the rest: the ratio of (with - their SQL) to
without, which stays near 1 when checking needs no catalog resynchronisation
and no fresh compilation.

Run: .venv/bin/python bench/requirements_overhead.py [rows]
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable

from korvo_duckdb import Integer, Model, String

ROWS = 200_000
REQUIREMENTS = 10


def paired_medians(a: Callable[[], object], b: Callable[[], object], repeat: int = 21) -> tuple:
    """Medians of `a` and `b` timed alternately, so a busy machine slows both alike."""
    times_a, times_b = [], []
    for _ in range(repeat):
        for fn, times in ((a, times_a), (b, times_b)):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return statistics.median(times_a), statistics.median(times_b)


def build(rows: int, requirements: int):
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute(
        f"INSERT INTO person SELECT i, 'person_' || i, i % 97 FROM range({rows}) t(i)"
    ).fetchall()
    for limit in range(requirements):
        model.require(person.age >= -1 - limit, name=f"age_floor_{limit}")
    query = model.where(person.age > 90).select(person.id, person.name)
    return model, query


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    plain_model, plain_query = build(rows, 0)
    checked_model, checked_query = build(rows, REQUIREMENTS)
    plain_query.to_df()
    checked_query.to_df()  # first runs fill the plan caches

    own_sql = [checked_model.constraints[name] for name, _c, _q in checked_model.requirements]

    def run_own_sql() -> None:
        for sql in own_sql:
            checked_model.con.execute(sql).fetchone()  # as the check runs it

    plain, checked = paired_medians(plain_query.to_df, checked_query.to_df)
    own, _ = paired_medians(run_own_sql, lambda: None)
    ratio = (checked - own) / plain
    print(f"rows={rows} requirements={REQUIREMENTS}")
    print(f"query without requirements: {plain * 1e3:8.2f} ms")
    print(f"query with requirements:    {checked * 1e3:8.2f} ms")
    print(f"the requirements' own SQL:  {own * 1e3:8.2f} ms")
    print(f"ratio (with - own SQL) / without: {ratio:.2f}  (target <= 1.5)")
    print(f"catalog left in sync after checks: {not checked_model._schema_dirty}")


if __name__ == "__main__":
    main()
