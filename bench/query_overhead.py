"""What answering a question through the library costs over hand-written SQL.

A model of 1,000,000 persons, each living in one of 1,000 cities, each city in
one of 50 countries. For each of three questions (a filter, a two-hop join and
a union) it times a warm `to_df` (plan cached) against the same question
written by hand in SQL and run with ``con.execute(...).df()`` on the same
connection, in 201 adjacent pairs (each first in every other pair), and prints
the median of each and the median of the pairs' ratios (the sought ratio is a
few percent, and a shared machine moves single runs by more); then the cold
first call (plan cache empty) in milliseconds, and the Python overhead of a
plan-cache hit in microseconds (a warm `to_df` of an empty answer against
running its cached statement alone), for a query and for a union.

Run: .venv/bin/python bench/query_overhead.py [rows]
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable

from korvo_duckdb import Integer, Model, String
from korvo_duckdb.semantic_helpers import union

ROWS = 1_000_000
CITIES = 1_000
COUNTRIES = 50


def median_time(fn: Callable[[], object], repeat: int = 7) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def paired_medians(a: Callable[[], object], b: Callable[[], object], repeat: int = 201) -> tuple:
    """Medians of `a` and `b` timed in adjacent pairs, and the median of the pairs' ratios.

    A shared machine's load moves both runs of a pair alike, and the ratio of
    each pair cancels it. Each takes the first place in every other pair: the
    one run second would otherwise always follow the other's DataFrame
    conversion.
    """
    times_a, times_b, ratios = [], [], []
    for turn in range(repeat):
        pair = ((a, times_a), (b, times_b))
        for fn, times in pair if turn % 2 == 0 else pair[::-1]:
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        ratios.append(times_a[-1] / times_b[-1])
    return statistics.median(times_a), statistics.median(times_b), statistics.median(ratios)


def build(rows: int):
    model = Model()
    country = model.Concept("Country", identify_by={"id": Integer})
    city = model.Concept("City", identify_by={"id": Integer})
    person = model.Concept("Person", identify_by={"id": Integer})
    country.name = model.Property(f"{country} has {String:name}")
    city.name = model.Property(f"{city} has {String:name}")
    city.country = model.Property(f"{city} is in {country:country}")
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.city = model.Property(f"{person} lives in {city:city}")
    con = model.con
    con.execute(
        f"INSERT INTO country SELECT i, 'country_' || i FROM range({COUNTRIES}) t(i)"
    ).fetchall()
    con.execute(
        f"INSERT INTO city SELECT i, 'city_' || i, i % {COUNTRIES} FROM range({CITIES}) t(i)"
    ).fetchall()
    con.execute(
        "INSERT INTO person SELECT i, 'person_' || i, i % 97, (i * 7) % "
        f"{CITIES} FROM range({rows}) t(i)"
    ).fetchall()
    return model, person


def questions(model, person) -> dict:
    columns = "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index"
    city_col = model.con.execute(columns, ["person"]).fetchall()[3][0]
    country_col = model.con.execute(columns, ["city"]).fetchall()[2][0]
    return {
        "filter": (
            lambda: model.where(person.age > 90).select(person.name, person.age),
            "SELECT name, age FROM person WHERE age > 90",
        ),
        "two-hop join": (
            lambda: model.where(person.city.country.name == "country_7").select(
                person.name, person.city.name.alias("city")
            ),
            f"SELECT p.name, c.name AS city FROM person p JOIN city c ON p.{city_col} = c.id "
            f"JOIN country k ON c.{country_col} = k.id WHERE k.name = 'country_7'",
        ),
        "union": (
            lambda: union(
                model.where(person.age > 95).select(person.name),
                model.where(person.city.name == "city_3").select(person.name),
            ),
            f"SELECT name FROM person WHERE age > 95 UNION SELECT p.name FROM person p "
            f"JOIN city c ON p.{city_col} = c.id WHERE c.name = 'city_3'",
        ),
    }


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else ROWS
    model, person = build(rows)
    con = model.con
    print(f"{rows:,} persons, {CITIES:,} cities, {COUNTRIES} countries")
    print(f"{'question':<14}{'to_df warm':>12}{'hand SQL':>11}{'ratio':>8}{'cold':>10}  rows")
    for name, (make, sql) in questions(model, person).items():
        first = make().to_df()
        expected = con.execute(sql).df()
        assert sorted(map(tuple, first.itertuples(index=False))) == sorted(
            map(tuple, expected.itertuples(index=False))
        ), name
        warm, hand, ratio = paired_medians(
            lambda make=make: make().to_df(), lambda sql=sql: con.execute(sql).df()
        )
        colds = []
        for _ in range(3):
            model._plan_cache.clear()
            colds.append(median_time(lambda make=make: make().to_df(), repeat=1))
        cold = statistics.median(colds)
        print(
            f"{name:<14}{warm * 1e3:>10.2f}ms{hand * 1e3:>9.2f}ms{ratio:>8.3f}"
            f"{cold * 1e3:>8.1f}ms  {len(first):,}"
        )

    # A plan-cache hit's own cost: an empty answer, so the statement is cheap.
    def empty():
        return model.where(person.age > 1000).select(person.name)

    def empty_union():
        return union(
            model.where(person.age > 1000).select(person.name),
            model.where(person.city.name == "nowhere").select(person.name),
        )

    for label, make in (("plan-cache hit", empty), ("union plan-cache hit", empty_union)):
        hit_overhead(model, label, make)


def hit_overhead(model, label: str, make: Callable[[], object]) -> None:
    """The Python a warm `to_df` of `make()` spends over its stored statement run alone."""
    con = model.con
    model._plan_cache.clear()
    make().to_df()
    (entry,) = model._plan_cache.values()
    statement = entry.get("direct_sql") or entry.get("sql") or entry["compiled_sql"]
    whole, alone, _ = paired_medians(
        lambda: make().to_df(), lambda: con.execute(statement).df(), repeat=201
    )
    build_only = median_time(make, repeat=201)
    print(
        f"{label}: to_df {whole * 1e6:.0f} us, its statement alone {alone * 1e6:.0f} us, "
        f"Python overhead {(whole - alone) * 1e6:.0f} us (of which building the question "
        f"{build_only * 1e6:.0f} us)"
    )


if __name__ == "__main__":
    main()
