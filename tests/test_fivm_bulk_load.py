"""`fivm_bulk_load` seeds a view with the rows a base table already holds."""

from __future__ import annotations

import duckdb
import pytest

import korvo_duckdb
from korvo_duckdb import fivm_bulk_load


def view_rows(con, view="v"):
    """The view's rows as the engine holds them."""
    rows = con.execute(f"SELECT * FROM drev_fivm_view('{view}')").fetchall()
    return ordered(rows)


def ordered(rows):
    return sorted(rows, key=lambda row: [(v is not None, v) for v in row])


def create_over_rows(con, name, sql, semiring="boolean"):
    """Make a view over a table that holds rows already: the proxy says to seed it."""
    with pytest.warns(RuntimeWarning, match="starts EMPTY"):
        con.execute(f"SELECT drev_create_incremental_view('{name}', '{sql}', '{semiring}')")


@pytest.fixture
def tables(model):
    con = model.con
    con.execute(
        "CREATE TABLE edges (src VARCHAR, dst VARCHAR, n INTEGER);"
        "INSERT INTO edges VALUES ('a', 'b', 2), ('b', 'c', 3), ('a', 'b', 4), (NULL, 'c', 1)"
    )
    return model


def test_a_boolean_view_gets_every_row_of_the_table(tables, engine):
    con = tables.con
    create_over_rows(con, "pairs", "SELECT src, dst FROM edges")
    assert korvo_duckdb.fivm_bulk_load is fivm_bulk_load
    assert fivm_bulk_load(con, "pairs", "edges") == 4
    expected = con.execute("SELECT DISTINCT src, dst, true FROM edges").fetchall()
    assert view_rows(con, "pairs") == ordered(expected)
    # a plain DuckDB connection works as well as the model's
    raw = con._con
    raw.execute("CREATE TABLE more (src VARCHAR, dst VARCHAR, n INTEGER)")
    raw.execute("INSERT INTO more VALUES ('x', 'y', 1)")
    raw.execute("SELECT drev_create_incremental_view('m', 'SELECT src FROM more', 'boolean')")
    assert fivm_bulk_load(raw, "m", "more") == 1
    assert view_rows(raw, "m") == [("x", True)]


def test_a_counting_view_takes_its_payload_from_a_column(tables):
    con = tables.con
    create_over_rows(con, "counts", "SELECT src, dst FROM edges", "natural")
    assert fivm_bulk_load(con, "counts", "edges", payload_column="N") == 4
    expected = con.execute(
        "SELECT src, dst, sum(n) FROM edges WHERE src IS NOT NULL GROUP BY ALL"
    ).fetchall()
    assert [r for r in view_rows(con, "counts") if r[0] is not None] == sorted(expected)


def test_bad_arguments_are_refused_before_anything_is_handed_over(tables):
    con = tables.con
    create_over_rows(con, "pairs", "SELECT src FROM edges")
    with pytest.raises(ValueError) as raised:
        fivm_bulk_load(con, "pairs", "edges", payload_column="w")
    assert str(raised.value) == "fivm_bulk_load: payload_column 'w' is not a column of 'edges'"
    with pytest.raises(duckdb.CatalogException, match="missing"):
        fivm_bulk_load(con, "pairs", "missing")
    assert view_rows(con, "pairs") == []


def test_a_table_without_columns_is_refused():
    class NoColumns:
        def execute(self, sql):
            assert sql == "PRAGMA table_info('\"gone\"');"
            return self

        def fetchall(self):
            return []

    with pytest.raises(ValueError) as raised:
        fivm_bulk_load(NoColumns(), "v", "gone")
    assert str(raised.value) == "fivm_bulk_load: table 'gone' not found or has no columns"


def test_the_engines_refusal_passes_through(tables):
    with pytest.raises(duckdb.Error, match="drev: .*'nope'"):
        fivm_bulk_load(tables.con, "nope", "edges")


def test_a_table_name_with_a_dot_is_one_identifier(model):
    con = model.con
    con.execute('CREATE TABLE "a.b" (x INTEGER); INSERT INTO "a.b" VALUES (1), (2)')
    create_over_rows(con, "dotted", 'SELECT x FROM "a.b"')
    assert fivm_bulk_load(con, "dotted", "a.b") == 2
    assert view_rows(con, "dotted") == [(1, True), (2, True)]
