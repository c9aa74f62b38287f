"""Declaring a model: time and DuckDB statements per declaration, against its own DDL.

1. Declares 200 concepts with 10 properties each and 200 relationships through
   the library, recording every statement that reaches DuckDB, then replays
   exactly the DDL among them (CREATE, ALTER, CREATE INDEX) on a bare connection
   with the engine loaded, one statement per call (the library sends them
   queued, several to a text): that DDL is the floor any library must pay. Prints
   the library's time against the floor, where the rest of its time went
   (catalog probes, registration statements, foreign-key checks, Python), and,
   for comparison, the same tables created with one plain CREATE TABLE each.
   Both are the median of three runs taken in turn, after a warm-up pair.
2. Declares one more concept with 10 properties on a database that already
   holds 2,000 tables, and in a model that already declares 2,000 concepts,
   against the same on an empty one: declaring must not slow down as the
   database or the model grows.

Run: .venv/bin/python bench/declare_model.py
"""

from __future__ import annotations

import re
import statistics
import time
from typing import Any

import duckdb

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.model_connection import find_drev_extension, load_sql

CONCEPTS = 200
PROPERTIES = 10
TYPES = [Integer, Float, String]
LARGE_DATABASE_TABLES = 2_000
LARGE_MODEL_CONCEPTS = 2_000
ONE_MORE_SAMPLES = 15
ROUNDS = 3

_DDL_RE = re.compile(r"\s*(create|alter)\b", re.IGNORECASE)
_PROBE_RE = re.compile(r"duckdb_|information_schema|pragma", re.IGNORECASE)


def _kind(sql: str) -> str:
    if _DDL_RE.match(sql):
        return "DDL"
    if "drev_register_fk" in sql:
        return "foreign-key checks"
    if "drev_register" in sql or "drev_mark_concept" in sql:
        return "registration statements"
    if _PROBE_RE.search(sql):
        return "catalog probes"
    return "other statements"


class RecordingConnection:
    """A DuckDB connection that records, times and counts the statements it runs."""

    def __init__(self, con: duckdb.DuckDBPyConnection) -> None:
        self._raw = con
        self.recording = False
        self.statements: list[tuple[str, Any]] = []
        self.seconds: dict[str, float] = {}

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        if not self.recording:
            return self._raw.execute(query, *args, **kwargs)
        sql = query if isinstance(query, str) else str(query)
        start = time.perf_counter()
        try:
            return self._raw.execute(query, *args, **kwargs)
        finally:
            kind = _kind(sql)
            self.seconds[kind] = self.seconds.get(kind, 0.0) + time.perf_counter() - start
            self.statements.append((sql, args[0] if args else None))

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)


def engine_connection() -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(find_drev_extension()))
    return con


def declare_concept(model: Model, name: str) -> Any:
    concept = model.Concept(name, identify_by={"id": Integer})
    for p in range(PROPERTIES):
        kind = TYPES[p % len(TYPES)]
        setattr(concept, f"p{p}", model.Property(f"{concept} has {kind:p{p}}"))
    return concept


def declare_through_library() -> tuple[float, int, RecordingConnection]:
    recording = RecordingConnection(
        duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    )
    model = Model("bench", connection=recording)
    recording.recording = True
    declarations = 0
    start = time.perf_counter()
    concepts = []
    for i in range(CONCEPTS):
        concepts.append(declare_concept(model, f"Thing{i}"))
        declarations += 1 + PROPERTIES
    for i in range(CONCEPTS):
        source, target = concepts[i], concepts[(i + 1) % CONCEPTS]
        source.links_to = model.Relationship(f"{source} links to {target}")
        declarations += 1
    model.con.execute("SELECT 1").fetchall()  # flushes queued registrations
    elapsed = time.perf_counter() - start
    recording.recording = False
    return elapsed, declarations, recording


def ddl_statements(statements: list[tuple[str, Any]]) -> list[tuple[str, Any]]:
    """The recorded DDL one statement each: the library sends a model's DDL
    queued, several statements to a text, and the floor is those statements."""
    splitter = duckdb.connect(":memory:")
    ddl = []
    for sql, params in statements:
        if _kind(sql) != "DDL":
            continue
        if params:
            ddl.append((sql, params))
        else:
            ddl.extend((statement.query, None) for statement in splitter.extract_statements(sql))
    splitter.close()
    return ddl


def replay_ddl(statements: list[tuple[str, Any]]) -> tuple[float, int]:
    """The recorded DDL run again, in order, one statement per call, on a bare
    connection with the engine."""
    con = engine_connection()
    ddl = ddl_statements(statements)
    start = time.perf_counter()
    for sql, params in ddl:
        if params:
            con.execute(sql, params)
        else:
            con.execute(sql)
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed, len(ddl)


def declare_with_plain_ddl() -> float:
    con = engine_connection()
    columns = ", ".join(f"p{p} {('BIGINT', 'DOUBLE', 'VARCHAR')[p % 3]}" for p in range(PROPERTIES))
    start = time.perf_counter()
    for i in range(CONCEPTS):
        con.execute(f"CREATE TABLE thing{i} (id BIGINT PRIMARY KEY, {columns})")
    for i in range(CONCEPTS):
        con.execute(f"CREATE TABLE links_{i} (source_id BIGINT, target_id BIGINT)")
    con.close()
    return time.perf_counter() - start


def one_more_concept(existing_tables: int, existing_concepts: int = 0) -> float:
    """Median time to declare one concept with its properties, and flush, on a
    database already holding `existing_tables` tables and in a model already
    declaring `existing_concepts` concepts, each with a property and a
    relationship to the one before it."""
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    for i in range(existing_tables):
        con.execute(f"CREATE TABLE existing_{i} (id BIGINT PRIMARY KEY, name VARCHAR)")
    model = Model("bench", connection=con)
    previous = None
    for i in range(existing_concepts):
        concept = model.Concept(f"Known{i}", identify_by={"id": Integer})
        concept.label = model.Property(f"{concept} has {String:label}")
        if previous is not None:
            concept.after = model.Relationship(f"{concept} comes after {previous}")
        previous = concept
    model.con.execute("SELECT 1").fetchall()
    times = []
    for i in range(ONE_MORE_SAMPLES):
        start = time.perf_counter()
        declare_concept(model, f"Extra{i}")
        model.con.execute("SELECT 1").fetchall()
        times.append(time.perf_counter() - start)
    con.close()
    return statistics.median(times)


def declare_and_replay() -> tuple[float, int, RecordingConnection, float, int]:
    """The library's declaration and its replayed DDL, each the median of
    ROUNDS runs taken in turn after a first pair that warms the process up:
    on a shared machine a lone pair mostly measures which of the two ran first."""
    declare_through_library()
    replay_ddl(declare_through_library()[2].statements)
    runs, floors = [], []
    for _ in range(ROUNDS):
        runs.append(declare_through_library())
        floors.append(replay_ddl(runs[-1][2].statements))
    runs.sort(key=lambda run: run[0])
    floors.sort()
    library_time, declarations, recording = runs[len(runs) // 2]
    floor, ddl_count = floors[len(floors) // 2]
    return library_time, declarations, recording, floor, ddl_count


def main() -> None:
    library_time, declarations, recording, floor, ddl_count = declare_and_replay()
    plain = declare_with_plain_ddl()
    statements = len(recording.statements)
    print(f"declarations: {declarations}")
    print(
        f"library: {library_time:.2f} s, {library_time / declarations * 1e3:.2f} ms per "
        f"declaration, {statements} calls into DuckDB ({ddl_count} DDL statements among them)"
    )
    print(f"its DDL replayed on a bare connection ({ddl_count} statements): {floor:.2f} s")
    print(f"ratio library / its own DDL: {library_time / floor:.2f}")
    counts: dict[str, int] = {}
    for sql, _params in recording.statements:
        counts[_kind(sql)] = counts.get(_kind(sql), 0) + 1
    in_statements = sum(recording.seconds.values())
    for kind, seconds in sorted(recording.seconds.items(), key=lambda item: -item[1]):
        print(f"  {kind}: {seconds:.2f} s in {counts[kind]} calls")
    print(f"  Python: {library_time - in_statements:.2f} s")
    print(
        f"plain DDL ({2 * CONCEPTS} CREATE TABLE): {plain:.2f} s, ratio {library_time / plain:.1f}"
    )
    empty = one_more_concept(0)
    large = one_more_concept(LARGE_DATABASE_TABLES)
    print(
        f"one more concept with {PROPERTIES} properties: {empty * 1e3:.1f} ms on an empty "
        f"database, {large * 1e3:.1f} ms beside {LARGE_DATABASE_TABLES:,} tables, "
        f"ratio {large / empty:.2f}"
    )
    in_large_model = one_more_concept(0, LARGE_MODEL_CONCEPTS)
    print(
        f"  and {in_large_model * 1e3:.1f} ms in a model of {LARGE_MODEL_CONCEPTS:,} concepts "
        f"(each with a property and a relationship), ratio {in_large_model / empty:.2f}"
    )


if __name__ == "__main__":
    main()
