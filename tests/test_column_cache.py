"""The per-connection column cache against a real DuckDB connection."""

from __future__ import annotations

import gc
from types import SimpleNamespace
from typing import Any

import duckdb
import pytest

from korvo_duckdb.column_cache import (
    _CACHES,
    _pick_owning_table,
    column_exists,
    get_columns,
    invalidate,
    invalidate_all,
    note_column_added,
)


class StandInProxy:
    """A proxy as the cache sees it: the raw connection in `_con`, the catalog-neutral
    runner, and forwarding that must never be reached from a cache operation."""

    def __init__(self, con: Any, model: Any = None) -> None:
        self._con = con
        self._model = model
        self.statements: list[str] = []
        self.forwarded: list[str] = []

    def execute_catalog_neutral(self, sql: str, params: Any = None) -> Any:
        self.statements.append(sql)
        return self._con.execute(sql, params or [])

    def execute(self, sql: str, params: Any = None) -> Any:
        raise AssertionError("a column lookup must not flush pending registrations")

    def __getattr__(self, name: str) -> Any:
        self.__dict__["forwarded"].append(name)
        return getattr(self.__dict__["_con"], name)


@pytest.fixture
def model(engine):
    engine.execute("CREATE TABLE orders (id INTEGER, Total DOUBLE)")
    model = SimpleNamespace()
    model.con = StandInProxy(engine, model)
    return model


def queries(model: Any) -> int:
    return sum(sql.startswith("SELECT database_name") for sql in model.con.statements)


# -- reading and the cache ------------------------------------------------------


def test_lookup_reads_once_in_declared_order_whatever_the_case(model):
    assert get_columns(model, "Orders") == ["id", "Total"]
    assert get_columns(model, "ORDERS") is get_columns(model, "orders")
    assert column_exists(model, "ORDERS", "total") and column_exists(model, "orders", "ID")
    assert not column_exists(model, "orders", "missing")
    assert queries(model) == 1
    assert model.con.forwarded == []


def test_model_proxy_and_raw_connection_share_one_map(model, engine):
    columns = get_columns(model, "orders")
    assert _CACHES[engine] == {"orders": columns}
    for owner in (model.con, engine):
        invalidate(owner, "orders")
        assert _CACHES[engine] == {}
        assert get_columns(model, "orders") == columns
    invalidate_all(model.con)
    assert _CACHES[engine] == {}
    assert model.con.forwarded == []


def test_model_keeping_its_connection_behind_a_property_shares_the_map(model, engine):
    class PropertyModel:
        @property
        def con(self) -> Any:
            return self.__dict__.get("_connection")

    owner = PropertyModel()
    owner._connection = model.con
    columns = get_columns(owner, "orders")
    note_column_added(model.con, "orders", "extra")
    assert get_columns(owner, "orders") is columns and columns[-1] == "extra"
    assert model.con.forwarded == []


def test_missing_table_is_not_remembered(model, engine):
    assert get_columns(model, "later") is None
    assert not column_exists(model, "later", "x")
    engine.execute("CREATE TABLE later (x INTEGER)")
    assert get_columns(model, "later") == ["x"]


def test_table_name_with_a_double_quote(model, engine):
    engine.execute('CREATE TABLE "we""ird" ("a""b" INTEGER)')
    assert get_columns(model, 'we"ird') == ['a"b']
    assert column_exists(model, 'WE"IRD', 'A"B')


@pytest.mark.parametrize(
    "owner", [None, SimpleNamespace(con=None), SimpleNamespace()], ids=["none", "con-none", "bare"]
)
def test_owner_without_connection(owner):
    assert get_columns(owner, "orders") is None
    assert not column_exists(owner, "orders", "id")
    note_column_added(owner, "orders", "x")
    invalidate(owner, "orders")
    invalidate_all(owner)


def test_empty_table_name_does_nothing(model):
    get_columns(model, "orders")
    assert get_columns(model, "") is None and get_columns(model, None) is None
    note_column_added(model, "", "x")
    note_column_added(model, "orders", "")
    invalidate(model, "")
    assert get_columns(model, "orders") == ["id", "Total"]
    assert queries(model) == 1


def test_failed_introspection_answers_false_and_stores_nothing(engine):
    class Failing:
        def execute(self, sql: str, params: Any = None) -> Any:
            raise duckdb.ConnectionException("connection closed")

    model = SimpleNamespace(con=Failing())
    assert get_columns(model, "orders") is None
    assert not column_exists(model, "orders", "id")
    assert _CACHES.get(model.con) == {}


def test_unreferenceable_connection_reads_every_time(engine):
    class Slotted:
        __slots__ = ("count", "inner")

        def __init__(self, inner: Any) -> None:
            self.inner, self.count = inner, 0

        def execute(self, sql: str, params: Any = None) -> Any:
            self.count += 1
            return self.inner.execute(sql, params or [])

    engine.execute("CREATE TABLE t (a INTEGER)")
    model = SimpleNamespace(con=Slotted(engine))
    assert get_columns(model, "t") == ["a"]
    note_column_added(model, "t", "b")
    invalidate_all(model)
    assert get_columns(model, "t") == ["a"]
    assert model.con.count == 2


def test_destroyed_connection_drops_its_map():
    con = duckdb.connect(":memory:")
    con.execute("CREATE TABLE t (a INTEGER)")
    get_columns(SimpleNamespace(con=con), "t")
    assert con in _CACHES
    gc.collect()
    size = len(_CACHES)
    con.close()
    del con
    gc.collect()
    assert len(_CACHES) == size - 1


# -- keeping the cache right after DDL ----------------------------------------


def test_added_column_is_appended_in_place_without_a_read(model, engine):
    handed_out = get_columns(model, "orders")
    engine.execute("ALTER TABLE orders ADD COLUMN Status VARCHAR")
    note_column_added(model.con, "ORDERS", "Status")
    note_column_added(model.con, "orders", "STATUS")
    assert handed_out == ["id", "Total", "Status"]
    assert column_exists(model, "orders", "status")
    assert queries(model) == 1


def test_added_column_on_an_unread_table_waits_for_the_full_read(model, engine):
    note_column_added(model.con, "orders", "guess")
    assert "orders" not in _CACHES[engine]
    assert get_columns(model, "orders") == ["id", "Total"]


@pytest.mark.parametrize(
    ("ddl", "after"),
    [
        ("DROP TABLE orders", None),
        ("ALTER TABLE orders RENAME COLUMN Total TO amount", ["id", "amount"]),
        ("ALTER TABLE orders DROP COLUMN Total", ["id"]),
        ("CREATE OR REPLACE TABLE orders (code VARCHAR)", ["code"]),
        ("CREATE TEMP TABLE orders (shadow INTEGER)", ["shadow"]),
    ],
)
def test_user_ddl_reported_by_table(model, engine, ddl, after):
    get_columns(model, "orders")
    engine.execute(ddl)
    invalidate(model.con, "Orders")
    assert get_columns(model, "orders") == after
    assert column_exists(model, "orders", "Total") == ("Total" in (after or []))


def test_rolled_back_column_is_forgotten_with_the_whole_map(model, engine):
    engine.execute("CREATE VIEW big_orders AS SELECT id FROM orders")
    engine.execute("BEGIN")
    engine.execute("ALTER TABLE orders ADD COLUMN note VARCHAR")
    get_columns(model, "orders")
    get_columns(model, "big_orders")
    engine.execute("ROLLBACK")
    invalidate_all(model.con)
    assert not column_exists(model, "orders", "note")
    assert get_columns(model, "big_orders") == ["id"]


def test_read_overtaken_by_ddl_is_not_stored(model, engine):
    """Another statement's DDL and its report land while a lookup is reading."""
    real = model.con.execute_catalog_neutral

    def read_then_alter(sql: str, params: Any = None) -> Any:
        result = real(sql, params)
        rows = result.fetchall()
        engine.execute("ALTER TABLE orders ADD COLUMN late INTEGER")
        note_column_added(model.con, "orders", "late")
        return SimpleNamespace(fetchall=lambda: rows)

    model.con.execute_catalog_neutral = read_then_alter
    assert get_columns(model, "orders") == ["id", "Total"]
    del model.con.execute_catalog_neutral
    assert column_exists(model, "orders", "late")


# -- same-named tables ----------------------------------------------------------


@pytest.fixture
def attached(engine):
    engine.execute("ATTACH ':memory:' AS db1")
    engine.execute("ATTACH ':memory:' AS db2")
    return engine


@pytest.mark.parametrize(
    ("ddl", "expected"),
    [
        (["CREATE TABLE t (a INTEGER, b INTEGER)", "CREATE TABLE db1.t (zzz INTEGER)"], ["a", "b"]),
        (
            [
                "CREATE TABLE db1.t (zzz INTEGER)",
                "CREATE TABLE t (a INTEGER, b INTEGER)",
                "CREATE TEMP TABLE t (shadow INTEGER)",
            ],
            ["shadow"],
        ),
        (
            [
                "CREATE SCHEMA db1.other",
                "CREATE TABLE db1.other.t (a INTEGER)",
                "CREATE TABLE db2.main.t (b INTEGER, c INTEGER)",
            ],
            ["b", "c"],
        ),
        (
            ["CREATE TABLE db2.t (y INTEGER)", "CREATE TABLE db1.t (x INTEGER, w INTEGER)"],
            ["x", "w"],
        ),
    ],
    ids=["current-schema", "temporary-first", "schema-named-like-current", "sorted-first"],
)
def test_same_named_tables_give_the_one_the_name_means(attached, ddl, expected):
    for statement in ddl:
        attached.execute(statement)
    model = SimpleNamespace(con=attached)
    assert get_columns(model, "T") == expected


def test_unknown_position_falls_back_to_the_first_sorted_pair():
    def failing(sql: str, params: Any = None) -> Any:
        raise duckdb.ConnectionException("gone")

    groups = {("memory", "main"): ["a"], ("db1", "main"): ["z"], ("db1", "aux"): ["q"]}
    assert _pick_owning_table(failing, groups) == ["q"]
