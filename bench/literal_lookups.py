"""Literal entities with a lookup each, in one `define`: the library against one INSERT ... SELECT.

The library's side is what a user writes, ``model.define(*[Route.new(id=i,
origin=Port.lookup(code=...)) for i in range(rows)])``, timed from the call
until its rows are written (a creation that looks an entity up is applied by
the next statement: `flush_pending_rules` here); the fact objects are built
before the clock starts. The other side runs one ``INSERT INTO route SELECT
... FROM (VALUES ...) JOIN port`` of the same rows on a bare connection, into
tables made by the library's own DDL replayed, its text written before the
clock starts. Both connections keep DuckDB's default threads.

Each side runs three times, alternately; prints the medians and their ratio
(the target is <= 3), and the statements the library sent for a tenth of the
rows and for all of them, which should be the same number.

Run: .venv/bin/python bench/literal_lookups.py [rows] [ports]
"""

from __future__ import annotations

import statistics
import sys
import time

import duckdb

from korvo_duckdb import Integer, Model, String

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
PORTS = int(sys.argv[2]) if len(sys.argv) > 2 else 300
RUNS = 3


class _CountingConnection:
    """The model's DuckDB connection, counting the statements sent through it."""

    def __init__(self, con: duckdb.DuckDBPyConnection) -> None:
        self._con = con
        self.count = 0

    def execute(self, *args: object, **kwargs: object) -> object:
        self.count += 1
        return self._con.execute(*args, **kwargs)

    def __getattr__(self, name: str) -> object:
        return getattr(self._con, name)


def declare() -> tuple:
    model = Model("bench")
    Port = model.Concept("Port", identify_by={"code": String})
    Route = model.Concept("Route", identify_by={"id": Integer})
    Route.origin = model.Property(f"{Route} leaves {Port:origin}")
    model.define(*(Port.new(code=f"P{i}") for i in range(PORTS)))
    model.con.execute("SELECT 1").fetchall()  # the ports written, registrations sent
    return model, Port, Route


def load_through_library(rows: int) -> tuple[float, int, list[str]]:
    """Seconds to write `rows` routes, the statements sent, and the tables' DDL."""
    model, Port, Route = declare()
    facts = [Route.new(id=i, origin=Port.lookup(code=f"P{i % PORTS}")) for i in range(rows)]
    counting = _CountingConnection(model.con.__dict__["_con"])
    model.con.__dict__["_con"] = counting
    start = time.perf_counter()
    model.define(*facts)
    model.flush_pending_rules()
    elapsed = time.perf_counter() - start
    statements = counting.count
    model.con.__dict__["_con"] = counting._con
    written = model.con.execute(
        "SELECT count(*), count(origin_id) FROM route WHERE origin_id = 'P' || (id % ?)", [PORTS]
    ).fetchall()[0]
    assert written == (rows, rows), written
    ddl = [
        model.con.execute("SELECT sql FROM duckdb_tables() WHERE table_name = ?", [t]).fetchone()[0]
        for t in ("port", "route")
    ]
    return elapsed, statements, ddl


def load_with_plain_sql(rows: int, ddl: list[str]) -> float:
    con = duckdb.connect(":memory:")
    for statement in ddl:
        con.execute(statement)
    con.execute("INSERT INTO port SELECT 'P' || i FROM range(?) AS t(i)", [PORTS])
    values = ", ".join(f"({i}, 'P{i % PORTS}')" for i in range(rows))
    sql = (
        f"INSERT INTO route (id, origin_id) SELECT v.id, p.code FROM (VALUES {values}) "
        "AS v(id, code) JOIN port AS p ON p.code = v.code"
    )
    start = time.perf_counter()
    con.execute(sql)
    elapsed = time.perf_counter() - start
    assert con.execute("SELECT count(*) FROM route").fetchone()[0] == rows
    return elapsed


def main() -> None:
    _, few, ddl = load_through_library(max(ROWS // 10, 1))
    library, plain = [], []
    statements = 0
    for _ in range(RUNS):
        seconds, statements, _ = load_through_library(ROWS)
        library.append(seconds)
        plain.append(load_with_plain_sql(ROWS, ddl))
    lib, sql = statistics.median(library), statistics.median(plain)
    threads = duckdb.connect().execute("SELECT current_setting('threads')").fetchone()[0]
    print(f"{ROWS:,} routes, one lookup each among {PORTS} ports; DuckDB threads {threads}")
    print(f"  library define:        {lib * 1000:8.1f} ms")
    print(f"  INSERT ... SELECT:     {sql * 1000:8.1f} ms")
    print(f"  ratio:                 {lib / sql:8.2f}  (target <= 3)")
    print(f"  statements: {few} for {max(ROWS // 10, 1):,} rows, {statements} for {ROWS:,}")


if __name__ == "__main__":
    main()
