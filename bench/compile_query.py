"""Compile benchmarks; each prints a figure and a ratio against a baseline run in
the same process.

Catalog size: 1,000 distinct constant-only compiles (each one a plan-cache miss)
in one statement, against catalogs of 10,000 and 100,000 unrelated concepts;
ratios against the same compiles on an empty catalog. Then the plan cache: the
same compiles again (all hits) against the misses.

A 10-variable join (a chain of nine relationship calls): cold compiles (each
text new, so a plan-cache miss) and warm ones (the same text again), in
microseconds.

Two joins over 1M rows: `SELECT * FROM "drev_query_<AST>"` materialised into a
table, against the same hand-written SQL on the same connection; the ratio must
stay at or under 1.05.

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


def chain_ast(variables: int, salt: str) -> str:
    """A chain of `variables` people, each managed by the next; `salt` varies the text."""
    calls = "".join(f"[14,manager,v{i},[5,,v{i + 1}]]" for i in range(variables - 1))
    concepts = "".join(f"[0,v{i},Person]" for i in range(variables))
    return (
        f"[9,,,[10,,,[1,name,v0][1,name,v{variables - 1}]][11,,,{calls}"
        f"[2,%3E,,[1,age,v0][5,,{salt}]]][12,,,][13,,,{concepts}][15,,,]]"
    )


def bench_join_compile() -> None:
    con = connect()
    con.execute("CREATE TABLE person (id INTEGER, name VARCHAR, age INTEGER, manager_id INTEGER)")
    con.execute("SELECT drev_register_concept('Person', 'person', 'id', '')").fetchall()
    for prop in ("name", "age"):
        con.execute("SELECT drev_register_property('Person', ?, ?)", [prop, prop]).fetchall()
    con.execute(
        "SELECT drev_register_relationship('Person', 'manager', 'Person', 'FK:manager_id')"
    ).fetchall()
    salt = [0]

    def cold() -> None:
        salt[0] += 1
        con.execute(
            "SELECT count(drev_compile_ast(replace(?, 'SALT', (i + ?)::VARCHAR))) "
            f"FROM range({COMPILES}) AS r(i)",
            [chain_ast(10, "SALT"), salt[0] * COMPILES],
        ).fetchall()

    def warm() -> None:
        con.execute(
            f"SELECT count(drev_compile_ast(?)) FROM range({COMPILES})", [chain_ast(10, "7")]
        ).fetchall()

    cold_time = median_time(cold)
    warm()
    warm_time = median_time(warm)
    sql = con.execute("SELECT drev_compile_ast(?)", [chain_ast(10, "7")]).fetchone()[0]
    print(
        f"10-variable join: cold compile {cold_time / COMPILES * 1e6:.1f} us, "
        f"warm {warm_time / COMPILES * 1e6:.1f} us ({len(sql)} bytes of SQL)"
    )
    con.close()


TWO_JOINS_AST = (
    "[9,,,[10,,,[7,person,,[1,name,p]][7,company,,[1,name,c]][7,city,,[1,name,t]]]"
    "[11,,,[14,employer,p,[5,,c]][14,located,c,[5,,t]][2,%3E,,[1,age,p][5,,30]]]"
    "[12,,,][13,,,[0,p,Person][0,c,Company][0,t,City]][15,,,]]"
)
TWO_JOINS_SQL = (
    "SELECT p.name AS person, c.name AS company, t.name AS city FROM person p "
    "JOIN company c ON c.id = p.employer_id JOIN city t ON t.id = c.city_id WHERE p.age > 30"
)


def bench_two_joins(rows: int = 1_000_000) -> None:
    con = connect()
    con.execute("CREATE TABLE city AS SELECT i AS id, 'city ' || i AS name FROM range(100) r(i)")
    con.execute(
        "CREATE TABLE company AS SELECT i AS id, 'company ' || i AS name, i % 100 AS city_id "
        "FROM range(10000) r(i)"
    )
    con.execute(
        "CREATE TABLE person AS SELECT i AS id, 'person ' || i AS name, (i * 7) % 90 AS age, "
        f"(i * 13) % 10000 AS employer_id FROM range({rows}) r(i)"
    )
    for concept, table in (("Person", "person"), ("Company", "company"), ("City", "city")):
        con.execute("SELECT drev_register_concept(?, ?, 'id', '')", [concept, table]).fetchall()
        con.execute("SELECT drev_register_property(?, 'name', 'name')", [concept]).fetchall()
    con.execute("SELECT drev_register_property('Person', 'age', 'age')").fetchall()
    con.execute(
        "SELECT drev_register_relationship('Person', 'employer', 'Company', 'FK:employer_id')"
    ).fetchall()
    con.execute(
        "SELECT drev_register_relationship('Company', 'located', 'City', 'FK:city_id')"
    ).fetchall()

    def engine() -> None:
        con.execute(
            f'CREATE OR REPLACE TEMP TABLE sink AS SELECT * FROM "drev_query_{TWO_JOINS_AST}"'
        )

    def hand_written() -> None:
        con.execute(f"CREATE OR REPLACE TEMP TABLE sink AS {TWO_JOINS_SQL}")

    engine()
    assert (
        con.execute("SELECT count(*) FROM sink").fetchone()
        == con.execute(f"SELECT count(*) FROM ({TWO_JOINS_SQL})").fetchone()
    )
    hand_written()
    hand = median_time(hand_written, repeat=7)
    ours = median_time(engine, repeat=7)
    print(
        f"two joins over {rows:,} rows: drev_query_ {ours * 1e3:.1f} ms, hand-written {hand * 1e3:.1f} ms; "
        f"ratio {ours / hand:.3f} (must be <= 1.05)"
    )
    con.close()


def main() -> None:
    bench_catalog_size()
    bench_plan_cache()
    bench_join_compile()
    bench_two_joins()


if __name__ == "__main__":
    main()
