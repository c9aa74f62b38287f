"""Declaring a model: time and DuckDB statements per declaration, against plain DDL.

Declares 200 concepts with 10 properties each and 200 relationships through the
library, counting every statement that reaches DuckDB, and creates the same
tables with plain DDL on a bare connection in the same process.

Run: .venv/bin/python bench/declare_model.py
"""

from __future__ import annotations

import time
from typing import Any

import duckdb

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.model_connection import find_drev_extension, load_sql

CONCEPTS = 200
PROPERTIES = 10
TYPES = [Integer, Float, String]


class CountingConnection:
    """A DuckDB connection that counts the statements it is asked to run."""

    def __init__(self, con: duckdb.DuckDBPyConnection) -> None:
        self._raw = con
        self.statements = 0

    def execute(self, *args: Any, **kwargs: Any) -> Any:
        self.statements += 1
        return self._raw.execute(*args, **kwargs)

    def executemany(self, *args: Any, **kwargs: Any) -> Any:
        self.statements += 1
        return self._raw.executemany(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def declare_through_library() -> tuple[float, int, int]:
    raw = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    counting = CountingConnection(raw)
    model = Model("bench", connection=counting)
    counting.statements = 0
    declarations = 0
    start = time.perf_counter()
    concepts = []
    for i in range(CONCEPTS):
        concept = model.Concept(f"Thing{i}", identify_by={"id": Integer})
        declarations += 1
        for p in range(PROPERTIES):
            kind = TYPES[p % len(TYPES)]
            setattr(concept, f"p{p}", model.Property(f"{concept} has {kind:p{p}}"))
            declarations += 1
        concepts.append(concept)
    for i in range(CONCEPTS):
        source, target = concepts[i], concepts[(i + 1) % CONCEPTS]
        source.links_to = model.Relationship(f"{source} links to {target}")
        declarations += 1
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    elapsed = time.perf_counter() - start
    return elapsed, declarations, counting.statements


def declare_with_plain_ddl() -> float:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    columns = ", ".join(f"p{p} {('BIGINT', 'DOUBLE', 'VARCHAR')[p % 3]}" for p in range(PROPERTIES))
    start = time.perf_counter()
    for i in range(CONCEPTS):
        con.execute(f"CREATE TABLE thing{i} (id BIGINT PRIMARY KEY, {columns})")
    for i in range(CONCEPTS):
        con.execute(f"CREATE TABLE links_{i} (source_id BIGINT, target_id BIGINT)")
    return time.perf_counter() - start


def main() -> None:
    library_time, declarations, statements = declare_through_library()
    ddl_time = declare_with_plain_ddl()
    print(f"declarations: {declarations}")
    print(
        f"library: {library_time:.2f} s, {library_time / declarations * 1e3:.2f} ms per declaration"
    )
    print(
        f"statements sent to DuckDB: {statements} ({statements / declarations:.2f} per declaration)"
    )
    print(f"plain DDL ({2 * CONCEPTS} CREATE TABLE): {ddl_time:.2f} s")
    print(f"ratio library / plain DDL: {library_time / ddl_time:.1f}")


if __name__ == "__main__":
    main()
