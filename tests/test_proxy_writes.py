"""After a write, the rows it wrote reach the engine's incremental views and graph
edge cache, while the user reads the result of their own statement."""

from __future__ import annotations

import json
import warnings

import duckdb
import pytest

from korvo_duckdb.proxy import ConnectionProxy
from korvo_duckdb.types import Float, Integer


class Recorder:
    """The proxy's upkeep connection, recording the statements it is given."""

    def __init__(self, inner) -> None:
        self.inner = inner
        self.statements: list[tuple[str, list]] = []

    def execute(self, sql, params=None):
        self.statements.append((sql, list(params or [])))
        return self.inner.execute(sql, params or [])

    def edges(self) -> list[tuple]:
        """Every edge sent, one (table, source column, target column, source, target) each."""
        found = []
        for sql, params in self.statements:
            if "drev_add_edge" not in sql:
                continue
            if "unnest" in sql:
                found.extend(zip(*params, strict=True))
            else:
                found.append(tuple(params))
        return found


@pytest.fixture
def upkeep(model):
    model.con.execute(
        "CREATE TABLE edges (src VARCHAR, dst VARCHAR); CREATE TABLE people (id VARCHAR, manager VARCHAR);"
        "CREATE TABLE source (pk VARCHAR, v VARCHAR); INSERT INTO source VALUES ('1', 'x'), ('2', 'y')"
    )
    recorder = Recorder(model.con._con.cursor())
    model.con.__dict__["_upkeep_cursor"] = recorder
    return recorder


def both(table, a, b, x, y):
    return [(table, a, b, x, y), (table, b, a, y, x)]


EDGE_REPORTS = {
    "placeholders": (
        "INSERT INTO edges (src, dst) VALUES (?, ?)",
        [1, 2],
        both("edges", "src", "dst", "1", "2"),
    ),
    "quoted names and values": (
        'INSERT INTO "edges" ("src", "dst") VALUES (\'a\', \'b\')',
        [],
        both("edges", "src", "dst", "a", "b"),
    ),
    "a comma inside a value": (
        "INSERT INTO edges (src, dst) VALUES ('a,b', 'c')",
        [],
        both("edges", "src", "dst", "a,b", "c"),
    ),
    "every row of a multi-row VALUES": (
        "INSERT INTO edges (src, dst) VALUES ('a', 'b'), (?, 'd')",
        ["c"],
        both("edges", "src", "dst", "a", "b") + both("edges", "src", "dst", "c", "d"),
    ),
    "one placeholder on the right": (
        "INSERT INTO edges (src, dst) VALUES ('x', ?)",
        [5],
        both("edges", "src", "dst", "x", "5"),
    ),
    "one-column update": (
        "UPDATE people SET manager = 'bob' WHERE id = 'al';",
        [],
        both("people", "manager", "id", "bob", "al"),
    ),
    "update with placeholders": (
        "UPDATE people SET manager = ? WHERE id = ?",
        ["bob", "al"],
        both("people", "manager", "id", "bob", "al"),
    ),
    "a null endpoint": ("INSERT INTO edges (src, dst) VALUES (?, 'b'), (NULL, 'c')", [None], []),
    "an expression is no value": ("INSERT INTO edges (src, dst) VALUES (lower('A'), 'b')", [], []),
    "three columns": ("INSERT INTO people (id, manager, id) VALUES ('a', 'b', 'c')", None, []),
    "two columns set": ("UPDATE people SET manager = 'b', id = 'c' WHERE id = 'a'", [], []),
    "a qualified value": (
        "UPDATE people SET manager = s.v FROM source s WHERE people.id = s.pk",
        [],
        [],
    ),
    "update from another table": (
        "UPDATE people SET manager = v FROM source WHERE people.id = source.pk",
        [],
        [],
    ),
    "insert from a query": (
        "INSERT INTO edges (src, dst)\nSELECT pk, v\nFROM source\nWHERE pk = '1'",
        [],
        [],
    ),
    "a where clause on several lines": (
        "UPDATE people SET manager = 'b' WHERE id = 'a'\n  AND manager IS NULL",
        [],
        [],
    ),
    "a write inside a string": ("SELECT 'INSERT INTO edges (src, dst) VALUES (1, 2)'", [], []),
    "not a write": ("SELECT * FROM edges", [], []),
}


@pytest.mark.parametrize(
    ("statement", "params", "edges"), EDGE_REPORTS.values(), ids=EDGE_REPORTS.keys()
)
def test_edges_reported_to_the_engine(model, upkeep, statement, params, edges):
    args = () if params is None else (params,)
    try:
        model.con.execute(statement, *args)
    except duckdb.Error:
        pass  # the report depends on the text only
    model.con.flush_edges()
    assert sorted(upkeep.edges()) == sorted(edges)


def test_an_update_of_a_concepts_plain_value_reports_no_edge(model, upkeep):
    # A route's cost is a number of its own, no key or reference: setting it by
    # the route's id is no edge; setting the reference to its source still is.
    Stop = model.Concept("Stop", identify_by={"id": Integer})
    Leg = model.Concept("Leg", identify_by={"id": Integer})
    Leg.start = model.Property(f"{Leg} starts at {Stop:start}")
    Leg.cost = model.Property(f"{Leg} costs {Float:cost}")
    model.define(Stop.new(id=1), Stop.new(id=2))
    model.define(Leg.new(id=7, start=Stop.lookup(id=1), cost=3.0))
    model.con.flush_edges()
    upkeep.statements.clear()
    model.con.execute("UPDATE leg SET cost = ? WHERE id = ?", [4.0, 7])
    model.con.flush_edges()
    assert upkeep.edges() == []
    model.con.execute("UPDATE leg SET start_id = ? WHERE id = ?", [2, 7])
    model.con.flush_edges()
    assert sorted(upkeep.edges()) == sorted(both("leg", "start_id", "id", "2", "7"))


def test_an_unresolved_placeholder_is_never_sent_as_a_value(engine):
    proxy = ConnectionProxy(engine, None)
    recorder = Recorder(engine.cursor())
    proxy.__dict__["_upkeep_cursor"] = recorder
    proxy._sync_edge_cache("INSERT INTO edges (src, dst) VALUES (?, ?)", ())
    proxy._sync_edge_cache("UPDATE people SET manager = ? WHERE id = 'a'", ())
    assert recorder.edges() == []


def test_the_users_result_survives_the_edge_report(model, upkeep):
    con = model.con
    assert con.execute(
        "INSERT INTO edges (src, dst) VALUES ('a', 'b'), ('c', 'd') RETURNING *"
    ).fetchall() == [
        ("a", "b"),
        ("c", "d"),
    ]
    assert con.execute("UPDATE people SET manager = 'bob' WHERE id = 'al'").fetchall() == [(0,)]
    con.flush_edges()
    assert len(upkeep.edges()) == 6


def test_every_queued_group_reaches_the_cache_in_one_statement(model, upkeep):
    """Writes of two tables queue four groups (each edge both ways): one statement
    sends them, and the engine's cache holds every edge."""
    con = model.con

    def cached() -> int:
        stats = con._con.execute("SELECT drev_cache_stats()").fetchone()[0]
        return json.loads(stats)["edges"]["edges"]

    before = cached()
    con.execute("INSERT INTO edges (src, dst) VALUES ('p', 'q'), ('r', 's')")
    con.execute("UPDATE people SET manager = ? WHERE id = ?", ["m", "e"])
    con.flush_edges()
    sent = [sql for sql, _ in upkeep.statements if "drev_add_edge" in sql]
    assert len(sent) == 1
    assert sorted(upkeep.edges()) == sorted(
        both("edges", "src", "dst", "p", "q")
        + both("edges", "src", "dst", "r", "s")
        + both("people", "manager", "id", "m", "e")
    )
    assert cached() - before == 6


def test_an_engine_without_the_edge_cache_is_silent(monkeypatch):
    con = duckdb.connect()
    proxy = ConnectionProxy(con, None)
    proxy.execute("CREATE TABLE edges (src VARCHAR, dst VARCHAR)")
    recorder = Recorder(con.cursor())
    proxy.__dict__["_upkeep_cursor"] = recorder
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = proxy.execute(
            "INSERT INTO edges (src, dst) VALUES ('a', 'b'), ('c', 'd') RETURNING src"
        )
    assert result.fetchall() == [("a",), ("c",)]
    proxy.flush_edges()
    # the batch was refused, then every edge was tried on its own
    assert [sql for sql, _ in recorder.statements].count("SELECT drev_add_edge(?, ?, ?, ?, ?)") == 4
    con.close()


def test_without_incremental_views_writes_leave_no_trace(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.con.execute("CREATE TABLE t (a INTEGER, b VARCHAR)")
        model.con.execute("INSERT INTO t VALUES (1, 'x')")
        model.con.execute("UPDATE t SET b = 'y' WHERE a = 1")
        model.con.execute("DELETE FROM t WHERE a = 1")
        model.con.sql("INSERT INTO t VALUES (2, 'z')")
    assert "fivm_propagation_failures" not in model.__dict__
