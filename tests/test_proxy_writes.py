"""After a write, the rows it wrote reach the engine's incremental views and graph
edge cache, while the user reads the result of their own statement."""

from __future__ import annotations

import warnings

import duckdb
import pytest

from korvo_duckdb.proxy import ConnectionProxy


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
                table, source_column, target_column, sources, targets = params
                found.extend(
                    (table, source_column, target_column, source, target)
                    for source, target in zip(sources, targets, strict=True)
                )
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


def test_without_incremental_views_in_the_engine_writes_leave_no_trace(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.con.execute("CREATE TABLE t (a INTEGER, b VARCHAR)")
        model.con.execute("INSERT INTO t VALUES (1, 'x')")
        model.con.execute("UPDATE t SET b = 'y' WHERE a = 1")
        model.con.execute("DELETE FROM t WHERE a = 1")
    assert "_fivm_propagation_failures" not in model.__dict__


@pytest.fixture
def watched(model, monkeypatch):
    """Table t with Boolean incremental view v, in an engine that cannot update it."""
    model.con.execute(
        "CREATE TABLE t (a INTEGER, b VARCHAR); INSERT INTO t VALUES (1, 'x'), (2, 'y')"
    )
    monkeypatch.setattr(
        ConnectionProxy,
        "_fivm_boolean_views_for",
        lambda self, table: ["v"] if table == "t" else [],
    )
    monkeypatch.setattr(
        ConnectionProxy, "_fivm_all_views_for", lambda self, table: ["v"] if table == "t" else []
    )
    propagated = []
    real = ConnectionProxy._fivm_propagate_rows

    def spy(self, table, op, rows, views):
        propagated.append((op, sorted(rows)))
        return real(self, table, op, rows, views)

    monkeypatch.setattr(ConnectionProxy, "_fivm_propagate_rows", spy)
    return model, propagated


INTERCEPTED_WRITES = {
    "insert": ("INSERT INTO t VALUES (3, 'z');\n", [(1, [(3, "z")])], [(1,)]),
    "insert with parameters": (
        "INSERT INTO t VALUES (?, ?), (4, 'w')",
        [(1, [(3, "z"), (4, "w")])],
        [(2,)],
    ),
    "update": (
        "UPDATE t SET b = 'q' WHERE a >= 1",
        [(-1, [(1, "x"), (2, "y")]), (1, [(1, "q"), (2, "q")])],
        [(2,)],
    ),
    "delete": ("DELETE FROM t WHERE a = 1", [(-1, [(1, "x")])], [(1,)]),
    "delete with a leading WITH": (
        "WITH k AS (SELECT 2 AS a) DELETE FROM t WHERE a IN (SELECT a FROM k)",
        [(-1, [(2, "y")])],
        [(1,)],
    ),
}


@pytest.mark.parametrize(
    ("statement", "propagated", "result"),
    INTERCEPTED_WRITES.values(),
    ids=INTERCEPTED_WRITES.keys(),
)
def test_intercepted_writes_propagate_their_rows_and_answer_the_user(
    watched, statement, propagated, result
):
    model, seen = watched
    args = ([3, "z"],) if "?" in statement else ()
    with pytest.warns(
        RuntimeWarning, match="^drev: incremental view 'v' over t was not brought up to date"
    ):
        assert model.con.execute(statement, *args).fetchall() == result
    assert seen == propagated
    failures = model._fivm_propagation_failures
    assert failures and all(f["view"] == "v" and f["table"] == "t" for f in failures)


def test_a_write_that_cannot_be_read_back_is_recorded_not_lost(watched):
    model, seen = watched
    with pytest.warns(RuntimeWarning, match="could not be read back"):
        rows = model.con.execute("INSERT INTO t VALUES (5, 'e') RETURNING a").fetchall()
    assert rows == [(5,)]
    assert seen == []
    assert any("read back" in f["error"] for f in model._fivm_propagation_failures)


def test_one_warning_per_view_table_and_kind_and_a_bounded_record(watched):
    model, _ = watched
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for n in range(120):
            model.con.execute("INSERT INTO t VALUES (?, 'n')", [n + 10])
    assert len([w for w in caught if str(w.message).startswith("drev: ")]) == 1
    assert len(model._fivm_propagation_failures) == 100


def test_an_update_whose_old_rows_cannot_be_read_runs_as_written(watched):
    model, seen = watched
    model.con.execute("CREATE TABLE s (a INTEGER, b VARCHAR); INSERT INTO s VALUES (1, 'new')")
    with pytest.warns(RuntimeWarning, match="could not be read back"):
        assert model.con.execute("UPDATE t SET b = s.b FROM s WHERE t.a = s.a").fetchall() == [(1,)]
    assert seen == []


def test_a_failing_propagation_step_warns_and_the_statement_stands(watched, monkeypatch):
    model, _ = watched

    def broken(self, query_str, params):
        raise RuntimeError("weights unreadable")

    monkeypatch.setattr(ConnectionProxy, "_fivm_weighted_intercept", broken)
    with pytest.warns(RuntimeWarning, match="^drev: .*weights unreadable"):
        assert model.con.execute("INSERT INTO t VALUES (3, 'z')").fetchall() == [(1,)]
    assert model.con.execute("SELECT count(*) FROM t").fetchall() == [(3,)]


TEXT_PATH = {
    "insert with a comment": (
        "INSERT INTO t VALUES (?, 'z') -- note",
        [3],
        [(1, ["3", "z"])],
    ),
    "insert naming its columns": (
        "INSERT INTO t (b, a) VALUES ('z', 3) /* c */",
        [],
        [(1, ["3", "z"])],
    ),
    "delete with a comment": ("DELETE FROM t WHERE a = 1 AND b = 'x' -- gone", [], []),
    "update": ("UPDATE t SET b = 'q' WHERE a = 1 -- c", [], []),
}


@pytest.mark.parametrize(("statement", "params", "rows"), TEXT_PATH.values(), ids=TEXT_PATH.keys())
def test_writes_not_read_back_reach_the_views_from_their_text(watched, statement, params, rows):
    model, _ = watched
    seen = []
    real = ConnectionProxy._fivm_propagate_boolean

    def spy(self, table, op, values, views):
        seen.append((op, values))
        return real(self, table, op, values, views)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ConnectionProxy, "_fivm_propagate_boolean", spy)
        with pytest.warns(RuntimeWarning) as caught:
            model.con.execute(statement, params)
    assert seen == rows
    assert any("could not be read back" in str(w.message) for w in caught)


def test_weighted_and_reseeded_views_get_their_rows(model):
    model.con.execute("CREATE TABLE w (src VARCHAR, weight DOUBLE)")
    model._fivm_weighted_bridge_meta = {"w": [{"fivm_name": "wv", "weight_col": "weight"}]}
    model._fivm_base_rule_reseed_meta = {
        "w": [{"fivm_name": "rv", "pk_col": "src", "filter_literal": "a", "payload": "p"}]
    }
    with pytest.warns(RuntimeWarning) as caught:
        assert model.con.execute("INSERT INTO w VALUES ('a', 0.5)").fetchall() == [(1,)]
    messages = [str(w.message) for w in caught]
    assert any(m.startswith("drev: incremental view 'wv' over w") for m in messages)
    assert any(m.startswith("drev: incremental rule re-seed") for m in messages)
    assert {f["view"] for f in model._fivm_propagation_failures} == {"wv", "*"}


@pytest.mark.parametrize(
    ("statement", "params", "rows"),
    [
        ("DELETE FROM t WHERE a = ? AND b = 'x'", [1], [(-1, ["1", "x"])]),
        ("DELETE FROM t WHERE a = 1", [], []),
        ("DELETE FROM t WHERE a = ? AND b = ?", [1], []),
    ],
)
def test_a_delete_text_names_its_row_only_with_every_column(watched, statement, params, rows):
    model, _ = watched
    seen = []
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(
            ConnectionProxy,
            "_fivm_propagate_boolean",
            lambda self, table, op, values, views: seen.append((op, values)),
        )
        model.con._fivm_intercept(statement, params)
    assert seen == rows
