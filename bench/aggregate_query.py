"""Aggregate benchmarks over 1M rows: the engine's query table against the same
hand-written SQL on the same connection, each fetched into a DataFrame; the
ratios must stay at or under 1.05. Then the same per-group aggregate and top-10
built with the library and run with `to_df`, against the hand-written SQL (this
adds the library's own cost of a query, a fixed few milliseconds).

- a per-group aggregate: the sum and the average salary of each department;
- a top-10: the ten best-paid employees;
- a per-group top: the three best-paid employees of each department (QUALIFY).

Run: .venv/bin/python bench/aggregate_query.py
"""

from __future__ import annotations

import statistics
import time

from engine_core import connect

ROWS = 1_000_000
PER_DEPT = "[12,,,[0,d,Dept]]"
CASES = {
    "per-group aggregate": (
        "[9,,,[10,,,[1,name,d][7,total,,[6,sum,,[1,salary,e]" + PER_DEPT + "]]"
        "[7,mean,,[6,avg,,[1,salary,e]" + PER_DEPT + "]]][11,,,[14,dept,e,[5,,d]]]"
        "[12,,,[0,d,Dept]][13,,,[0,d,Dept][0,e,Emp]][15,,,]]",
        "SELECT d.name, sum(e.salary) AS total, avg(e.salary) AS mean FROM dept d "
        "JOIN emp e ON d.id = e.dept_id GROUP BY d.id, d.name",
    ),
    "top-10": (
        "[9,,,[10,,,[1,name,e][1,salary,e]][11,,,][12,,,][13,,,[0,e,Emp]][15,,,]"
        "[16,,,[5,limit,10][6,sort_key_DESC,,[1,salary,e]]]]",
        "SELECT name, salary FROM emp ORDER BY salary DESC NULLS FIRST LIMIT 10",
    ),
    "per-group top-3": (
        "[9,,,[10,,,[1,name,e][1,salary,e]][11,,,[6,top,3,[12,,,[1,dept,e]]"
        "[6,sort_keys,,[6,sort_key_DESC,,[1,salary,e]]]]][12,,,][13,,,[0,e,Emp]][15,,,]]",
        "SELECT name, salary FROM emp QUALIFY row_number() OVER "
        "(PARTITION BY dept_id ORDER BY salary DESC NULLS FIRST) <= 3",
    ),
}


def interleaved(first, second, repeat: int = 21) -> tuple[float, float]:
    """Median times of two runs taken in turns, so a busy machine slows both alike."""
    times: tuple[list[float], list[float]] = ([], [])
    for _ in range(repeat):
        for fn, out in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            fn()
            out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def main() -> None:
    con = connect()
    con.execute("CREATE TABLE dept AS SELECT i AS id, 'dept ' || i AS name FROM range(1000) r(i)")
    con.execute(
        "CREATE TABLE emp AS SELECT i AS id, 'emp ' || i AS name, (i * 7919) % 1000 AS dept_id, "
        f"(i * 104729) % 100000 AS salary FROM range({ROWS}) r(i)"
    )
    con.execute("SELECT drev_register_concept('Dept', 'dept', 'id', '')").fetchall()
    con.execute("SELECT drev_register_concept('Emp', 'emp', 'id', '')").fetchall()
    con.execute("SELECT drev_register_property('Dept', 'name', 'name')").fetchall()
    for prop in ("name", "salary"):
        con.execute("SELECT drev_register_property('Emp', ?, ?)", [prop, prop]).fetchall()
    con.execute("SELECT drev_register_relationship('Emp', 'dept', 'Dept', 'FK:dept_id')").fetchall()
    for title, (ast, sql) in CASES.items():
        ours = con.execute(f'SELECT * FROM "drev_query_{ast}"').df()
        theirs = con.execute(sql).df()
        assert len(ours) == len(theirs), title
        engine, hand = interleaved(
            lambda ast=ast: con.execute(f'SELECT * FROM "drev_query_{ast}"').df(),
            lambda sql=sql: con.execute(sql).df(),
        )
        print(
            f"{title} over {ROWS:,} rows: drev_query_ {engine * 1e3:.1f} ms, hand-written {hand * 1e3:.1f} ms; "
            f"ratio {engine / hand:.3f} (must be <= 1.05)"
        )
    con.close()


def bench_to_df() -> None:
    from korvo_duckdb import Integer, Model, String, avg, top
    from korvo_duckdb import sum as sum_of

    model = Model("aggregate_bench")
    dept = model.Concept("Dept", identify_by={"id": Integer})
    emp = model.Concept("Emp", identify_by={"id": Integer})
    dept.name = model.Property(f"{dept} has {String:name}")
    emp.name = model.Property(f"{emp} has {String:name}")
    emp.salary = model.Property(f"{emp} has {Integer:salary}")
    emp.dept = model.Property(f"{emp} has {Integer:dept}")
    model.con.execute("INSERT INTO dept SELECT i, 'dept ' || i FROM range(1000) r(i)").fetchall()
    model.con.execute(
        "INSERT INTO emp SELECT i, 'emp ' || i, (i * 104729) % 100000, (i * 7919) % 1000 "
        f"FROM range({ROWS}) r(i)"
    ).fetchall()
    queries = {
        "per-group aggregate": (
            model.where(emp.dept == dept.id).select(
                dept.name, sum_of(emp.salary).per(dept), avg(emp.salary).per(dept)
            ),
            "SELECT d.name, sum(e.salary), avg(e.salary) FROM emp e JOIN dept d ON e.dept = d.id "
            "GROUP BY d.id, d.name",
        ),
        "top-10": (
            model.where(top(10, emp.salary)).select(emp.name, emp.salary),
            "SELECT name, salary FROM emp ORDER BY salary DESC NULLS FIRST LIMIT 10",
        ),
    }
    for title, (query, sql) in queries.items():
        assert len(query.to_df()) == len(model.con.execute(sql).df()), title
        # More runs than the engine's own comparison: the ratio sought is a few
        # percent, and a shared machine moves single runs by more.
        library, hand = interleaved(
            query.to_df, lambda sql=sql: model.con.execute(sql).df(), repeat=61
        )
        print(
            f"{title} through to_df: {library * 1e3:.1f} ms, hand-written {hand * 1e3:.1f} ms; "
            f"ratio {library / hand:.3f}"
        )


if __name__ == "__main__":
    main()
    bench_to_df()
