"""The column cache follows the DDL that runs through the model's connection."""

from __future__ import annotations

import pytest

from korvo_duckdb.column_cache import _cache, get_columns
from korvo_duckdb.proxy import ConnectionProxy


def cached(model) -> dict[str, list[str]]:
    return dict(_cache(model))


@pytest.fixture
def tables(model):
    """Tables t (id, name) and u (id), both cached."""
    model.con.execute("CREATE TABLE t (id INTEGER, name VARCHAR); CREATE TABLE u (id INTEGER)")
    get_columns(model, "t")
    get_columns(model, "u")
    assert cached(model) == {"t": ["id", "name"], "u": ["id"]}
    return model


ALL = {"t": ["id", "name"], "u": ["id"]}
NOTHING: dict = {}


@pytest.mark.parametrize(
    ("statement", "after"),
    [
        ("ALTER TABLE t ADD COLUMN age INTEGER", {"t": ["id", "name", "age"], "u": ["id"]}),
        ("alter table t add age INTEGER", {"t": ["id", "name", "age"], "u": ["id"]}),
        (
            "ALTER TABLE t ADD COLUMN IF NOT EXISTS c INTEGER",
            {"t": ["id", "name", "c"], "u": ["id"]},
        ),
        ("ALTER TABLE t ADD COLUMN NAME2 VARCHAR", {"t": ["id", "name", "NAME2"], "u": ["id"]}),
        (
            'ALTER TABLE "T" ADD COLUMN "my col" INTEGER',
            {"t": ["id", "name", "my col"], "u": ["id"]},
        ),
        ("ALTER TABLE t DROP COLUMN name", {"u": ["id"]}),
        ("ALTER TABLE t RENAME TO w", {"u": ["id"]}),
        ("CREATE OR REPLACE TABLE t AS SELECT 1 AS x", {"u": ["id"]}),
        ("DROP TABLE IF EXISTS u", {"t": ["id", "name"]}),
        ("CREATE VIEW u_view AS SELECT 1", ALL),
        ("CREATE TABLE v (x VARCHAR DEFAULT 'a;b')", ALL),
        ("DROP TABLE t; DROP TABLE u", NOTHING),
        ("CREATE SCHEMA s; CREATE TABLE s.t (id INTEGER)", NOTHING),
        ("SET search_path = 'main'", NOTHING),
        ("SET threads TO 4", ALL),
        ("CREATE INDEX t_id ON t (id)", NOTHING),
        ("SELECT 1;; SELECT 2;", ALL),
        ("INSERT INTO t VALUES (1, 'a'); UPDATE u SET id = 2", ALL),
        ("BEGIN; ALTER TABLE t ADD COLUMN c INTEGER; ROLLBACK", NOTHING),
    ],
)
def test_statements_keep_the_cache_right(tables, statement, after):
    tables.con.execute(statement)
    assert cached(tables) == after
    for table, columns in after.items():
        assert [c.lower() for c in columns] == [c.lower() for c in get_columns(tables, table)], (
            "a cached list must match the table"
        )


def test_an_uncached_table_stays_uncached_and_a_known_column_is_not_added_twice(tables):
    tables.con.execute("CREATE TABLE w (id INTEGER)")
    tables.con.execute("ALTER TABLE w ADD COLUMN c INTEGER")
    tables.con.execute("ALTER TABLE t ADD COLUMN IF NOT EXISTS NAME VARCHAR")
    assert cached(tables) == ALL


def test_the_scan_stops_where_everything_was_forgotten(tables):
    proxy = tables.con
    proxy._track_column_schema("SELECT 1; ROLLBACK; ALTER TABLE t ADD COLUMN c INTEGER")
    assert cached(tables) == {}
    get_columns(tables, "t")
    proxy._track_column_schema("ALTER TABLE t ADD COLUMN c INTEGER; ATTACH ':memory:' AS x")
    assert cached(tables) == {}


def test_failures_and_rollbacks_forget_everything(tables):
    with pytest.raises(Exception, match="no_such_table"):
        tables.con.execute("SELECT * FROM no_such_table")
    assert cached(tables) == {}
    get_columns(tables, "t")
    tables.con.begin()
    tables.con.rollback()
    assert cached(tables) == {}


def test_forgetting_nothing_is_harmless(engine):
    ConnectionProxy(engine, None)._invalidate_column_cache()
