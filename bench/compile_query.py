"""Compile benchmarks; each prints a figure and a ratio against a baseline run in
the same process.

Catalog size: 1,000 distinct constant-only compiles (each one a plan-cache miss)
in one statement, against catalogs of 10,000 and 100,000 unrelated concepts;
ratios against the same compiles on an empty catalog. Then the plan cache: the
same compiles again (all hits) against the misses.

Run: .venv/bin/python bench/compile_query.py
"""

from __future__ import annotations

import time

from engine_core import best_of as median_time
from engine_core import connect

COMPILES = 1000


def register_concepts(con, count: int) -> None:
    con.execute(
        "SELECT count(drev_register_concept('Concept' || i, 'concept_' || i, 'id', '')) "
        f"FROM range({count}) AS r(i)"
    ).fetchall()


def distinct_compiles(con, salt: list[int]) -> None:
    """COMPILES constant-only queries, distinct from every earlier run's."""
    salt[0] += 1
    con.execute(
        "SELECT count(drev_compile_ast('[9,,,[10,,,[5,,' || (i + ?) || ']][11,,,][12,,,][13,,,][15,,,]]')) "
        f"FROM range({COMPILES}) AS r(i)",
        [salt[0] * COMPILES],
    ).fetchall()


def repeated_compiles(con) -> None:
    con.execute(
        "SELECT count(drev_compile_ast('[9,,,[10,,,[5,,' || i || ']][11,,,][12,,,][13,,,][15,,,]]')) "
        f"FROM range({COMPILES}) AS r(i)"
    ).fetchall()


def bench_catalog_size() -> None:
    salt = [0]
    times = {}
    for size in (0, 10_000, 100_000):
        con = connect()
        start = time.perf_counter()
        register_concepts(con, size)
        registration = time.perf_counter() - start
        times[size] = median_time(lambda con=con: distinct_compiles(con, salt))
        per_compile = times[size] / COMPILES * 1e6
        line = f"compile against {size:>7,} concepts: {per_compile:7.1f} us a compile"
        if size:
            line += f", ratio to the empty catalog {times[size] / times[0]:.2f}"
            line += f" (registering them: {registration / size * 1e6:.1f} us a concept)"
        print(line)
        con.close()


def bench_plan_cache() -> None:
    con = connect()
    register_concepts(con, 10_000)
    salt = [0]
    misses = median_time(lambda: distinct_compiles(con, salt))
    repeated_compiles(con)
    hits = median_time(lambda: repeated_compiles(con))
    print(
        f"plan cache: {hits / COMPILES * 1e6:.1f} us a hit, {misses / COMPILES * 1e6:.1f} us a miss; "
        f"ratio hit to miss {hits / misses:.2f}"
    )


def main() -> None:
    bench_catalog_size()
    bench_plan_cache()


if __name__ == "__main__":
    main()
