"""Incremental views follow the user's transactions on the model's connection."""

from __future__ import annotations

import duckdb
import pytest

VIEW_SQL = "SELECT a, b FROM t WHERE a > 0"


def view_rows(con, view="v"):
    """The view's rows as the engine holds them, payload left out."""
    rows = con.execute(f"SELECT * FROM drev_fivm_view('{view}')").fetchall()
    return ordered(row[:-1] for row in rows)


def ordered(rows):
    return sorted(rows, key=lambda row: [(v is not None, v) for v in row])


def query_rows(con):
    return ordered(set(con.execute(VIEW_SQL).fetchall()))


@pytest.fixture
def viewed(model):
    con = model.con
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR)")
    con.execute(f"SELECT drev_create_incremental_view('v', '{VIEW_SQL}', 'boolean')")
    con.execute("INSERT INTO t VALUES (1, 'x'), (2, 'y')").fetchall()
    return model


def write_some(con):
    con.execute("INSERT INTO t VALUES (3, 'z')").fetchall()
    con.execute("UPDATE t SET b = 'q' WHERE a = 1").fetchall()
    con.execute("DELETE FROM t WHERE a = 2").fetchall()
    con.sql("INSERT INTO t VALUES (4, 'w')")


ENDINGS = {
    "ROLLBACK": (lambda con: con.execute("BEGIN TRANSACTION"), lambda con: con.execute("ROLLBACK")),
    "ABORT": (lambda con: con.execute("START TRANSACTION"), lambda con: con.execute("ABORT")),
    "rollback()": (lambda con: con.begin(), lambda con: con.rollback()),
    "COMMIT": (lambda con: con.execute("BEGIN"), lambda con: con.execute("COMMIT")),
    "END": (lambda con: con.execute("BEGIN"), lambda con: con.execute("END")),
    "commit()": (lambda con: con.begin(), lambda con: con.commit()),
    "sql COMMIT": (lambda con: con.sql("BEGIN"), lambda con: con.sql("COMMIT")),
}


@pytest.mark.parametrize(("begin", "end"), ENDINGS.values(), ids=ENDINGS.keys())
def test_the_view_follows_the_transaction(viewed, begin, end):
    con = viewed.con
    before = view_rows(con)
    begin(con)
    write_some(con)
    assert view_rows(con) == query_rows(con)  # the connection reads its own rows
    other = con._con.cursor()
    assert view_rows(other) == before  # no other connection sees them yet
    end(con)
    assert view_rows(con) == query_rows(con)
    assert view_rows(other) == view_rows(con)


def test_a_script_with_its_own_transaction(viewed):
    con = viewed.con
    con.execute("BEGIN; INSERT INTO t VALUES (5, 'e'); ROLLBACK")
    con.execute("BEGIN; INSERT INTO t VALUES (6, 'f'); COMMIT")
    assert view_rows(con) == query_rows(con) == [(1, "x"), (2, "y"), (6, "f")]


def test_a_commit_after_a_failed_statement_rolls_the_view_back(viewed):
    con = viewed.con
    con.execute("BEGIN")
    con.execute("INSERT INTO t VALUES (3, 'z')")
    with pytest.raises(duckdb.Error):
        con.execute("INSERT INTO t VALUES (1, 'duplicate key')")
    try:
        con.execute("COMMIT")
    except duckdb.Error:
        pass  # DuckDB rolls back either way
    assert view_rows(con) == query_rows(con) == [(1, "x"), (2, "y")]


def test_the_users_result_survives_the_transaction_reports(viewed):
    con = viewed.con
    con.execute("BEGIN")
    con.sql("INSERT INTO t VALUES (6, 'f')")  # the answer of BEGIN holds nothing up
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        assert con.execute("INSERT INTO t VALUES (7, 'g') -- comment").fetchall() == [(1,)]
        assert con.execute("INSERT INTO t VALUES (8, 'h') RETURNING a, b").fetchall() == [(8, "h")]
    assert con.execute("COMMIT").fetchall() == []


def test_a_view_refusing_rows_inside_a_transaction_costs_the_user_nothing(viewed):
    con = viewed.con
    con.execute("ALTER TABLE t ADD COLUMN c INTEGER")  # the view took t's rows two columns wide
    con.execute("BEGIN")
    with pytest.warns(RuntimeWarning, match="drev: F-IVM view 'v' was not maintained"):
        con.execute("INSERT INTO t VALUES (5, 'v', 0)").fetchall()
    con.execute("INSERT INTO t VALUES (6, 'u', 0)").fetchall()
    con.execute("COMMIT")
    # the refusal raised nothing on the user's connection: their transaction committed whole
    assert sorted(row[0] for row in con.execute("SELECT a FROM t").fetchall()) == [1, 2, 5, 6]
    assert [r["view"] for r in viewed.fivm_propagation_failures] == ["v", "v"]
    assert "has 2 columns, not 3" in viewed.fivm_propagation_failures[0]["error"]


FAILING_STATEMENTS = {
    "missing table": "SELECT * FROM no_such_table",
    "key violation": "INSERT INTO t VALUES (1, 'duplicate key')",
    "not null violation": "INSERT INTO t VALUES (NULL, 'no key')",
}


@pytest.mark.parametrize("failing", FAILING_STATEMENTS.values(), ids=FAILING_STATEMENTS.keys())
@pytest.mark.parametrize("ending", ["commit()", "COMMIT"])
def test_a_transaction_begun_after_a_failed_statement_commits_its_rows(viewed, failing, ending):
    con = viewed.con
    with pytest.raises(duckdb.Error):
        con.execute(failing)  # in autocommit: it leaves no transaction behind
    con.begin()
    con.execute("INSERT INTO t VALUES (50, 'Rome')")
    con.commit() if ending == "commit()" else con.execute("COMMIT")
    assert view_rows(con) == query_rows(con) == [(1, "x"), (2, "y"), (50, "Rome")]
    assert not viewed.__dict__.get("fivm_propagation_failures")


CURSOR_ENDINGS = {
    "autocommit": (None, None),
    "commit()": ("begin", "commit"),
    "COMMIT": ("BEGIN", "COMMIT"),
    "rollback()": ("begin", "rollback"),
    "ROLLBACK": ("BEGIN", "ROLLBACK"),
}


@pytest.mark.parametrize(("begin", "end"), CURSOR_ENDINGS.values(), ids=CURSOR_ENDINGS.keys())
def test_writes_through_a_cursor_reach_the_views(viewed, begin, end):
    con = viewed.con
    with con.cursor() as cur:
        if begin is not None:
            cur.begin() if begin == "begin" else cur.execute(begin)
        write_some(cur)
        assert view_rows(cur) == query_rows(cur)  # the cursor reads its own rows
        if end is not None:
            getattr(cur, end)() if end.islower() else cur.execute(end)
    assert view_rows(con) == query_rows(con)
    assert not viewed.__dict__.get("fivm_propagation_failures")


def test_a_cursor_sees_views_made_after_it_was_handed_out(viewed):
    con = viewed.con
    cur = con.cursor()
    cur.execute("INSERT INTO t VALUES (3, 'z')")  # its lookup of t's views is remembered
    with pytest.warns(RuntimeWarning, match="created over base tables that already hold rows"):
        con.execute("SELECT drev_create_incremental_view('w', 'SELECT b FROM t', 'boolean')")
    con.execute("SELECT drev_fivm_propagate('w', 't', 1, ['1', 'x'], 'true')").fetchall()
    cur.execute("INSERT INTO t VALUES (4, 'w')")
    assert view_rows(con, "w") == [("w",), ("x",)]
    assert view_rows(con) == query_rows(con)


@pytest.mark.xfail(
    strict=True,
    reason="DuckDB lets another connection delete rows of a table without a key that an "
    "open transaction has updated, reporting no conflict to either, and the update is "
    "lost at its commit; the views keep the updated rows",
)
def test_a_delete_of_rows_an_open_transaction_updated(model):
    con = model.con
    con.execute("CREATE TABLE c (y BIGINT, z VARCHAR)")
    con.execute("SELECT drev_create_incremental_view('w', 'SELECT y, z FROM c', 'boolean')")
    con.execute("INSERT INTO c VALUES (2, 's'), (1, 'u')")
    own, other = con.cursor(), con.cursor()
    own.begin()
    own.execute("UPDATE c SET z = NULL WHERE y = 2")
    other.execute("DELETE FROM c WHERE y = 2")
    own.commit()
    assert view_rows(con, "w") == ordered(set(con.execute("SELECT y, z FROM c").fetchall()))
