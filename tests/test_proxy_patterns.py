"""The statement shapes the proxy recognises, as users write them."""

from __future__ import annotations

import re

import pytest

from korvo_duckdb import proxy
from korvo_duckdb.proxy import ConnectionProxy, _is_schema_only_ddl


def test_shapes_are_compiled_once_at_load_and_the_scanners_are_reachable_here():
    for name in (
        "_INSERT_PATTERN",
        "_FIVM_UPDATE_TARGET_RE",
        "_DDL_TABLE_RE",
        "_CREATE_TABLE_PLAIN_RE",
    ):
        assert isinstance(getattr(proxy, name), re.Pattern)
    for name in (
        "_split_statements",
        "_matches_outside_literals",
        "_strip_leading_ctes",
        "_skip_literal",
    ):
        assert callable(getattr(proxy, name))
    assert ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS < ConnectionProxy._SQL_PASSTHROUGHS
    assert ConnectionProxy._SQL_PASSTHROUGHS - ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS == {
        "begin",
        "commit",
        "rollback",
    }


@pytest.mark.parametrize(
    ("pattern", "text", "found"),
    [
        ("_INSERT_PATTERN", "INSERT OR IGNORE INTO e (a, b) VALUES (1, 2)", True),
        ("_INSERT_PATTERN", "insert or replace into e (a, b) values (1, 2)", True),
        ("_INSERT_PATTERN", "INSERT OR ABORT INTO e (a, b) VALUES (1, 2)", False),
        ("_WRITE_STATEMENT_RE", "   update t SET a = 1", True),
        ("_WRITE_STATEMENT_RE", "WITH x AS (SELECT 1) UPDATE t SET a = 1", False),
        ("_WRITE_STATEMENT_RE", "updates", False),
        ("_DREV_CLEAR_CATALOG_RE", "select DREV_CLEAR_CATALOG()", True),
        ("_DREV_CLEAR_CATALOG_RE", "select drev_clear_catalog_later()", False),
        (
            "_FIVM_UPSERT_DO_UPDATE_RE",
            "INSERT INTO t VALUES (1) ON CONFLICT\n(id) DO UPDATE SET x = 1",
            True,
        ),
        ("_FIVM_UPSERT_DO_UPDATE_RE", "INSERT OR REPLACE INTO t VALUES (1)", True),
        ("_FIVM_UPSERT_DO_UPDATE_RE", "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", False),
        ("_CREATE_TABLE_PLAIN_RE", "CREATE TABLE IF NOT EXISTS t (id INTEGER)", True),
        ("_CREATE_TABLE_PLAIN_RE", "CREATE TABLE t AS SELECT 1", False),
    ],
)
def test_shapes_found_or_not(pattern, text, found):
    assert bool(getattr(proxy, pattern).search(text)) is found


@pytest.mark.parametrize(
    ("text", "groups"),
    [
        ("UPDATE s.t AS a SET x = 1", ("s", "t", "a", None)),
        ("UPDATE t x SET y = 1", (None, "t", None, "x")),
        ("UPDATE t SET y = 1", (None, "t", None, None)),
    ],
)
def test_update_target_schema_table_and_alias(text, groups):
    assert proxy._FIVM_UPDATE_TARGET_RE.match(text).groups() == groups


def test_names_read_by_the_ddl_patterns():
    ddl = proxy._DDL_TABLE_RE
    assert (
        ddl.match('CREATE OR REPLACE TEMP TABLE IF NOT EXISTS "My Tab" (id INTEGER)').group(1)
        == "My Tab"
    )
    assert ddl.match("drop view v;").group(2) == "v"
    assert ddl.match("DROP TABLE t").group(2) == "t"
    assert proxy._ALTER_ADD_COLUMN_RE.match("ALTER TABLE t ADD c INT").group(2, 4) == ("t", "c")
    assert proxy._ALTER_ADD_COLUMN_RE.match("ALTER TABLE t ADD c") is None
    assert proxy._FIVM_CREATE_VIEW_NAME_RE.findall(
        "SELECT DREV_CREATE_INCREMENTAL_VIEW_RECURSIVE( 'reach', 'SELECT 1')"
    ) == ["reach"]
    assert proxy._FIVM_EQUALITY_PATTERN.match(' "Col" = 5 ').groups() == ("Col", "5")


@pytest.mark.parametrize(
    ("text", "schema_only"),
    [
        ("ALTER TABLE t ADD COLUMN c INTEGER", True),
        ("ALTER TABLE t ADD c INTEGER", True),
        ("ALTER TABLE IF EXISTS t ADD COLUMN IF NOT EXISTS c INTEGER", True),
        ('  alter table "T x" add column "c y" INTEGER', True),
        ("CREATE TABLE t (id INTEGER)", True),
        ("CREATE OR REPLACE TEMP TABLE t(id INTEGER)", True),
        ("CREATE TABLE IF NOT EXISTS t (id INTEGER)", True),
        ("CREATE TABLE t (id INTEGER); ALTER TABLE t ADD COLUMN c INTEGER;", True),
        ("CREATE TABLE t (id INTEGER); SELECT drev_clear_catalog()", False),
        ("ALTER TABLE main.t ADD COLUMN c INTEGER", False),
        ("ALTER TABLE t ADD c", False),
        ("ALTER TABLE t DROP COLUMN c", False),
        ("CREATE TABLE t AS SELECT 1", False),
        ("CREATE VIEW v AS SELECT 1", False),
        ("BEGIN", False),
        ("SELECT 1", False),
        ("", False),
    ],
)
def test_schema_only_ddl(text, schema_only):
    assert _is_schema_only_ddl(text) is schema_only
