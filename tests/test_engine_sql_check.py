"""SQL text inside query trees and the catalog is checked by DuckDB's parser as
exactly one SELECT statement before the engine embeds it."""

from __future__ import annotations

from urllib.parse import quote

import duckdb
import pytest

FILTERS_GROUPS = "[11,,,][12,,,]"

REFUSED = [
    # closes the CTE early and runs a query of its own
    ("SELECT 1) SELECT 42 AS v --", 'syntax error at or near ")"'),
    ("SELECT 1) SELECT * FROM read_csv('/etc/passwd') --", 'syntax error at or near ")"'),
    ("SELECT 1) UNION (SELECT 42", 'syntax error at or near ")"'),
    ("SELECT 1\0) SELECT 42 AS v --", "the text holds a NUL character"),
    ("SELECT 1; DROP TABLE victim", "the text holds 2 statements"),
    ("DROP TABLE victim", "not a query that can stand inside parentheses"),
    ("INSERT INTO victim VALUES (1) RETURNING a", "not a query that can stand inside parentheses"),
    ("COPY victim TO 'out.csv'", "not a query that can stand inside parentheses"),
    # would swallow or break the closing parenthesis
    ("SELECT 1 --", "not a query that can stand inside parentheses"),
    ("SELECT 1;", "not a query that can stand inside parentheses"),
    ("SELECT 1 /*", "unterminated /* comment"),
    ("SELECT 'open", "unterminated"),
    ("/* nothing */", "the text holds no statement"),
]

ACCEPTED = [
    "SELECT 7 AS v",
    "WITH a AS (SELECT 7 AS v) SELECT v FROM a",
    "SELECT * FROM (VALUES (7)) AS t(v)",
    "FROM (SELECT 7 AS v)",
    "SELECT 7 AS v -- a comment ending its line\n",
    "SELECT 7 AS v WHERE ')' <> '(--'",
]


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def cte_query(body: str) -> str:
    """SELECT * FROM the CTE "c1" holding `body`."""
    return f"[9,,,[10,,,[7,v,,[1,v,c]]]{FILTERS_GROUPS}[13,,,[0,c,Cte]][15,,,[5,c1,{quote(body, safe='')}]]]"


@pytest.fixture
def victim(engine):
    engine.execute("CREATE TABLE victim (a INTEGER)")
    engine.execute("INSERT INTO victim VALUES (1)")
    engine.execute("SELECT drev_register_concept('Cte', 'c1', 'v', '')").fetchall()
    yield engine
    assert engine.execute("SELECT count(*) FROM victim").fetchall() == [(1,)]


@pytest.mark.parametrize(("body", "reason"), REFUSED, ids=range(len(REFUSED)))
def test_cte_bodies_that_are_not_one_select_are_refused(victim, body, reason):
    message = "drev: CTE 'c1' must be exactly one SELECT statement"
    with pytest.raises(duckdb.Error, match=message) as info:
        victim.execute(f'SELECT * FROM "drev_query_{cte_query(body)}"').fetchall()
    assert reason in str(info.value)
    with pytest.raises(duckdb.Error, match=message):
        one(victim, "SELECT drev_compile_ast(?)", [cte_query(body)])


@pytest.mark.parametrize(("body", "reason"), REFUSED, ids=range(len(REFUSED)))
def test_view_sql_is_checked_at_registration(victim, body, reason):
    with pytest.raises(duckdb.Error) as info:
        victim.execute("SELECT drev_register_view('v', ?)", [body]).fetchall()
    text = str(info.value)
    assert "drev_register_view: drev: the SQL of view 'v' must be exactly one SELECT" in text
    assert reason in text


@pytest.mark.parametrize("body", ACCEPTED, ids=range(len(ACCEPTED)))
def test_queries_pass_and_answer(victim, body):
    assert victim.execute(f'SELECT * FROM "drev_query_{cte_query(body)}"').fetchall() == [(7,)]
    assert one(victim, "SELECT drev_register_view('v', ?)", [body]) is True


def test_the_check_binds_nothing(engine):
    """A body over the caller's temporary table passes: the engine's own
    connection cannot see that table, and the check only parses."""
    engine.execute("CREATE TEMP TABLE mine AS SELECT 'Ada' AS name")
    assert one(engine, "SELECT drev_register_view('v', 'SELECT name FROM mine')") is True
    assert one(engine, "SELECT drev_register_view('w', 'SELECT * FROM not_created_yet')") is True
