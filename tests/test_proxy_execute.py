"""`model.con` is the user's DuckDB connection: everything works as on DuckDB's own,
with the model's upkeep around each statement."""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest

from korvo_duckdb.column_cache import _cache, get_columns
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.proxy import ConnectionProxy, _statement_params


@pytest.fixture
def items(model):
    model.con.execute("CREATE TABLE items (id INTEGER, label VARCHAR)")
    model.con.execute("INSERT INTO items VALUES (1, 'a'), (2, 'b')")
    return model


def count(con) -> int:
    return con.execute("SELECT count(*) FROM items").fetchone()[0]


def _then(*steps):
    *actions, last = steps
    for action in actions:
        action()
    return last()


def _one_then_rest(result):
    return result.fetchone(), result.fetchall()


USER_CALLS = {
    "list parameters": (
        lambda c: c.execute("SELECT label FROM items WHERE id = ?", [2]).fetchall(),
        [("b",)],
    ),
    "named parameters": (lambda c: c.execute("SELECT $x + 1", {"x": 1}).fetchone(), (2,)),
    "fetchone then fetchall": (
        lambda c: _one_then_rest(c.execute("SELECT id FROM items ORDER BY id")),
        ((1,), [(2,)]),
    ),
    "fetchmany": (lambda c: c.execute("SELECT id FROM items ORDER BY id").fetchmany(1), [(1,)]),
    "fetchnumpy": (
        lambda c: c.execute("SELECT id FROM items ORDER BY id").fetchnumpy()["id"].tolist(),
        [1, 2],
    ),
    "df": (
        lambda c: c.execute("SELECT * FROM items ORDER BY id").df().to_dict("list"),
        {"id": [1, 2], "label": ["a", "b"]},
    ),
    "description": (
        lambda c: [d[0] for d in c.execute("SELECT id AS x FROM items").description],
        ["x"],
    ),
    "insert count": (lambda c: c.execute("INSERT INTO items VALUES (3, 'c')").fetchall(), [(1,)]),
    "insert returning": (
        lambda c: c.execute(
            "INSERT INTO items (id, label) VALUES (?, ?) RETURNING label", [3, "c"]
        ).fetchall(),
        [("c",)],
    ),
    "update returning": (
        lambda c: c.execute("UPDATE items SET label = 'z' WHERE id = 1 RETURNING *").fetchall(),
        [(1, "z")],
    ),
    "update count": (
        lambda c: c.execute("UPDATE items SET label = ? WHERE id = ?", ["q", 2]).fetchall(),
        [(1,)],
    ),
    "delete count": (lambda c: c.execute("DELETE FROM items").fetchall(), [(2,)]),
    "create table as": (
        lambda c: _then(
            lambda: c.execute("CREATE TABLE copy AS SELECT * FROM items"),
            lambda: c.execute("SELECT count(*) FROM copy").fetchone(),
        ),
        (2,),
    ),
    "register a DataFrame": (
        lambda c: _then(
            lambda: c.register("frame", pd.DataFrame({"v": [1, 2, 3]})),
            lambda: c.execute("SELECT sum(v) FROM frame").fetchone(),
        ),
        (6,),
    ),
    "sql relation": (lambda c: c.sql("SELECT count(*) FROM items").fetchall(), [(2,)]),
    "sql write": (
        lambda c: _then(lambda: c.sql("INSERT INTO items VALUES (3, 'c')"), lambda: count(c)),
        3,
    ),
    "query": (lambda c: c.query("SELECT max(id) FROM items").fetchall(), [(2,)]),
    "executemany": (
        lambda c: _then(
            lambda: c.executemany("INSERT INTO items VALUES (?, ?)", [[3, "c"], [4, "d"]]),
            lambda: count(c),
        ),
        4,
    ),
    "commit": (
        lambda c: _then(
            c.begin,
            lambda: c.execute("INSERT INTO items VALUES (3, 'c')"),
            c.commit,
            lambda: count(c),
        ),
        3,
    ),
    "rollback": (
        lambda c: _then(
            c.begin,
            lambda: c.execute("INSERT INTO items VALUES (3, 'c')"),
            c.rollback,
            lambda: count(c),
        ),
        2,
    ),
    "BEGIN and ROLLBACK as statements": (
        lambda c: _then(
            lambda: c.execute("BEGIN TRANSACTION"),
            lambda: c.execute("DELETE FROM items"),
            lambda: c.execute("ROLLBACK"),
            lambda: count(c),
        ),
        2,
    ),
    "a script answers with its last statement": (
        lambda c: c.execute("SELECT 1; SELECT 2").fetchall(),
        [(2,)],
    ),
    "a parsed statement": (
        lambda c: c.execute(
            c.extract_statements("INSERT INTO items VALUES (3, 'c')")[0]
        ).fetchall(),
        [(1,)],
    ),
    "cursor": (lambda c: c.cursor().execute("SELECT count(*) FROM items").fetchone(), (2,)),
}


@pytest.mark.parametrize(("call", "expected"), USER_CALLS.values(), ids=USER_CALLS.keys())
def test_the_connection_works_as_duckdbs_own(items, recwarn, call, expected):
    assert call(items.con) == expected
    assert not [w for w in recwarn if str(w.message).startswith("drev: ")]


def test_a_duckdb_error_reaches_the_user_unchanged_and_caches_are_forgotten(items):
    get_columns(items, "items")
    items.con._fivm_boolean_views_for("items")
    with pytest.raises(duckdb.CatalogException, match="nope") as raised:
        items.con.execute("SELECT * FROM nope")
    assert type(raised.value) is duckdb.CatalogException
    assert _cache(items) == {}
    assert "_fivm_views_memo" not in items.con.__dict__


def test_a_failing_rule_settlement_reaches_the_caller_and_nothing_is_printed(
    items, monkeypatch, capsys
):
    def broken():
        raise ValueError("rule r failed")

    monkeypatch.setattr(items, "flush_and_evaluate", broken)
    for _ in range(2):
        with pytest.raises(ValueError, match="rule r failed"):
            # a parameter keeps the binder from telling what it reads: everything settles
            items.con.execute("SELECT count(*) FROM items WHERE ? > 0", [1])
    # statements that read no derived rows run: nothing they answer depends on the rules
    assert items.con.execute("SELECT 1").fetchall() == [(1,)]
    assert items.con.execute("SELECT count(*) FROM items").fetchall()[0][0] >= 0
    items.con.execute("SET threads = 2")
    assert capsys.readouterr() == ("", "")


def test_no_settlement_while_rules_are_evaluated_and_writes_then_mark_only_data(items, monkeypatch):
    monkeypatch.setattr(
        items, "flush_and_evaluate", lambda: pytest.fail("settled during evaluation")
    )
    items.datalog_dirty = False
    items._evaluating_datalog = True
    items._datalog_data_dirty = False
    items.con.execute("  delete from items WHERE id = 1")
    assert items._datalog_data_dirty and not items.datalog_dirty


@pytest.mark.parametrize(
    ("statement", "is_write"),
    [
        ("  insert into items VALUES (5, 'e')", True),
        ("UPDATE items SET label = 'x'", True),
        # A write is a write wherever it stands: behind a WITH or a comment.
        ("WITH n AS (SELECT 5) INSERT INTO items SELECT 5, 'e'", True),
        ("-- note\nDELETE FROM items", True),
        ("CREATE TABLE copy_of_nothing (updated_at INTEGER)", False),
        ("SELECT 1", False),
    ],
)
def test_which_statements_mark_the_model_stale(items, statement, is_write):
    items.datalog_dirty = False
    items._datalog_data_dirty = False
    items.con.execute(statement)
    assert items.datalog_dirty is is_write and items._datalog_data_dirty is is_write


def test_a_bookkeeping_failure_never_fails_the_statement(items, monkeypatch):
    def broken(*args):
        raise RuntimeError("bookkeeping")

    for step in (
        "_track_column_schema",
        "_warn_if_fivm_write_was_not_intercepted",
        "_mark_data_stale",
    ):
        monkeypatch.setattr(items.con, step, broken)
    assert items.con.execute("INSERT INTO items VALUES (3, 'c') RETURNING id").fetchall() == [(3,)]


class Clears:
    """Epoch moves around statements that clear the engine's catalog."""

    @staticmethod
    def moved(proxy, statement, internal=False):
        before = catalog_sync._SYNC_EPOCH.value
        if internal:
            proxy._drev_internal_catalog_clear = True
        try:
            proxy.execute(statement).fetchall()
        except duckdb.Error:
            pass
        return catalog_sync._SYNC_EPOCH.value - before


def test_a_users_catalog_clear_moves_the_sync_epoch(engine):
    proxy = ConnectionProxy(engine, None)
    assert Clears.moved(proxy, "SELECT drev_clear_catalog()") == 1
    assert Clears.moved(proxy, "SELECT 'drev_clear_catalog()'") == 0
    assert Clears.moved(proxy, "SELECT drev_clear_catalog();", internal=True) == 0
    assert "_drev_internal_catalog_clear" not in proxy.__dict__
    assert Clears.moved(proxy, "SELECT drev_clear_catalog(1);", internal=True) == 0
    assert proxy.__dict__["_drev_internal_catalog_clear"] is True  # a failed clear leaves it armed


@pytest.mark.parametrize(
    ("args", "params"),
    [((), ()), (([1, 2],), [1, 2]), (((1,),), (1,)), ((1, 2), (1, 2)), (({"x": 1},), ({"x": 1},))],
)
def test_the_parameters_handed_to_the_write_upkeep(args, params):
    assert _statement_params(args) == params


class Split:
    """A text of several statements is split when one writes to a table with views."""

    @staticmethod
    def watch(monkeypatch, table="watched"):
        monkeypatch.setattr(
            ConnectionProxy,
            "_fivm_boolean_views_for",
            lambda self, t: ["v"] if t.lower() == table else [],
        )
        calls = []
        real = ConnectionProxy.execute

        def spy(self, query, *args, **kwargs):
            calls.append(query)
            return real(self, query, *args, **kwargs)

        monkeypatch.setattr(ConnectionProxy, "execute", spy)
        return calls


@pytest.fixture
def two_tables(model):
    model.con.execute("CREATE TABLE plain (a INTEGER); CREATE TABLE watched (a INTEGER)")
    return model


def test_a_script_with_an_intercepted_write_runs_part_by_part(two_tables, monkeypatch, recwarn):
    calls = Split.watch(monkeypatch)
    script = "INSERT INTO plain VALUES (1); INSERT INTO watched VALUES (2), (3)"
    assert two_tables.con.execute(script).fetchall() == [(2,)]
    assert [c.strip() for c in calls if "INSERT" in c] == [
        script,
        "INSERT INTO plain VALUES (1);",
        "INSERT INTO watched VALUES (2), (3)",
    ]
    with pytest.raises(duckdb.Error):
        two_tables.con.execute("INSERT INTO nope VALUES (1); INSERT INTO watched VALUES (4)")
    with pytest.raises(duckdb.Error):
        two_tables.con.execute("INSERT INTO plain VALUES (5); INSERT INTO watched VALUES ('x')")
    assert two_tables.con.execute("SELECT list(a ORDER BY a) FROM plain").fetchone() == ([1, 5],)
    assert two_tables.con.execute("SELECT list(a ORDER BY a) FROM watched").fetchone() == ([2, 3],)


def test_scripts_without_an_intercepted_write_or_with_parameters_run_whole(
    two_tables, monkeypatch, recwarn
):
    calls = Split.watch(monkeypatch)
    two_tables.con.execute("INSERT INTO plain VALUES (1); SELECT 1")
    two_tables.con.execute("INSERT INTO plain VALUES (1); INSERT INTO watched VALUES (?)", [7])
    assert len(calls) == 2


def test_a_catalog_neutral_script_flushes_in_none_of_its_parts(two_tables, monkeypatch, recwarn):
    Split.watch(monkeypatch)
    flushes = []
    monkeypatch.setattr(two_tables.con, "_flush_pending_registrations", lambda: flushes.append(1))
    two_tables.con.execute_catalog_neutral(
        "INSERT INTO plain VALUES (1); INSERT INTO watched VALUES (2)"
    )
    assert flushes == []
    two_tables.con.execute("SELECT 1")
    assert flushes == [1]
