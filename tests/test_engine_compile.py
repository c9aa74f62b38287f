"""drev_compile_ast and the "drev_query_<AST text>" table against a real DuckDB."""

from __future__ import annotations

from pathlib import Path

import duckdb
import pandas as pd
import pytest

AST_DIR = Path(__file__).parent / "fixtures" / "ast"
EMPTY = "[11,,,][12,,,][13,,,][15,,,]"


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def run_table(con, ast: str) -> list[tuple]:
    return con.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()


@pytest.mark.parametrize(
    ("ast", "rows"),
    [
        (f"[9,,,[10,,,[5,,1]]{EMPTY}]", [(1,)]),
        (
            f"[9,,,[10,,,[7,s,,[5,,%27it%27%27s%27]][7,b,,[5,,True]][7,n,,[5,,null]]]{EMPTY}]",
            [("it's", True, None)],
        ),
        (f"[9,,,[10,,,[7,l,,[26,,,[5,,1][5,,2]]]]{EMPTY}]", [([1, 2],)]),
        (f"[9,,,[10,,,[7,e,,[5,,%27%C3%A9%27]]]{EMPTY}]", [("é",)]),
        (f"[9,,,[10,,,[5,,1e%2B16][5,,1.50]]{EMPTY}]", [(1e16, pytest.approx(1.5))]),
        (AST_DIR.joinpath("alias_list_cte_limit.ast").read_text(), [("it's", [1, 2])]),
    ],
)
def test_compile_and_query_table_agree(engine, ast, rows):
    sql = one(engine, "SELECT drev_compile_ast(?)", [ast])
    assert engine.execute(sql).fetchall() == rows
    assert run_table(engine, ast) == rows


def test_column_names_come_from_aliases(engine):
    rel = engine.sql(f'SELECT * FROM "drev_query_[9,,,[10,,,[7,first name,,[5,,1]]]{EMPTY}]"')
    assert rel.columns == ["first name"]


def test_refusals_reach_both_entry_points(engine):
    ast = f"[9,,,[10,,,[6,sum,,]]{EMPTY}]"
    with pytest.raises(
        duckdb.Error, match=r"drev: the aggregate 'sum' needs an argument \(at byte 11\)"
    ):
        one(engine, "SELECT drev_compile_ast(?)", [ast])
    with pytest.raises(
        duckdb.Error, match=r"drev: the aggregate 'sum' needs an argument \(at byte 11\)"
    ):
        run_table(engine, ast)


def test_malformed_text_names_the_byte(engine):
    with pytest.raises(duckdb.Error, match="malformed AST text at byte 6: trailing text"):
        one(engine, "SELECT drev_compile_ast('[5,,1]]')")


def test_double_quote_in_the_table_name_is_refused(engine):
    with pytest.raises(duckdb.Error, match="must not contain a double quote"):
        engine.execute('SELECT * FROM "drev_query_[5,,a""b]"').fetchall()


def test_single_quotes_in_raw_fields_survive_the_query_table(engine):
    ast = f"[9,,,[10,,,[5,,1]]{EMPTY}[16,,,[5,limit,'__DREV_PARAM_n__']]]"
    sql = one(engine, "SELECT drev_compile_ast(?)", [ast])
    assert sql == "SELECT 1 AS \"val\" LIMIT '__DREV_PARAM_n__'"


def test_literal_text_is_never_pasted_as_sql(engine):
    engine.execute("CREATE TABLE victim (a INTEGER)")
    injected = "[9,,,[10,,,[5,,1%3B%20DROP%20TABLE%20victim]]" + EMPTY + "]"
    with pytest.raises(duckdb.Error, match="is not a literal"):
        run_table(engine, injected)
    assert engine.execute("SELECT count(*) FROM victim").fetchall() == [(0,)]


def people_query(concept: str = "Person") -> str:
    return f"[9,,,[10,,,[7,name,,[1,name,p]]][11,,,][12,,,][13,,,[0,p,{concept}]][15,,,]]"


def test_query_table_sees_the_callers_temporary_tables(engine):
    engine.execute("CREATE TEMP TABLE tmp_people AS SELECT 'Ada' AS name")
    engine.execute("SELECT drev_register_concept('Person', 'tmp_people', 'name', '')").fetchall()
    assert run_table(engine, people_query()) == [("Ada",)]


def test_query_table_sees_registered_dataframes(engine):
    engine.register("df_people", pd.DataFrame({"name": ["Grace", "Edsger"]}))
    engine.execute("SELECT drev_register_concept('Person', 'df_people', 'name', '')").fetchall()
    assert sorted(run_table(engine, people_query())) == [("Edsger",), ("Grace",)]


def test_query_table_sees_uncommitted_rows_and_tables(engine):
    engine.execute("CREATE TABLE people (name VARCHAR)")
    engine.execute("SELECT drev_register_concept('Person', 'people', 'name', '')").fetchall()
    engine.execute("BEGIN")
    engine.execute("INSERT INTO people VALUES ('Barbara')")
    engine.execute("CREATE TABLE fresh AS SELECT 'Alan' AS name")
    engine.execute("SELECT drev_register_concept('Fresh', 'fresh', 'name', '')").fetchall()
    assert run_table(engine, people_query()) == [("Barbara",)]
    assert run_table(engine, people_query("Fresh")) == [("Alan",)]
    engine.execute("ROLLBACK")
    assert run_table(engine, people_query()) == []


def test_ctes_run_in_the_callers_context(engine):
    engine.execute("CREATE TEMP TABLE src AS SELECT 'Ken' AS name")
    engine.execute("SELECT drev_register_concept('FromCte', 'c1', 'name', '')").fetchall()
    ast = "[9,,,[10,,,[1,name,p]][11,,,][12,,,][13,,,[0,p,FromCte]][15,,,[5,c1,SELECT%20name%20FROM%20src]]]"
    assert run_table(engine, ast) == [("Ken",)]


def test_contradiction_probe_is_per_connection(engine):
    other = engine.cursor()
    contradictory = "[9,,,[10,,,[5,,1]][11,,,[5,,False]][12,,,][13,,,][15,,,]]"
    assert run_table(engine, contradictory) == []
    assert one(engine, "SELECT drev_last_compile_was_contradiction()") is True
    assert one(other, "SELECT drev_last_compile_was_contradiction()") is False
    one(engine, "SELECT drev_compile_ast(?)", [f"[9,,,[10,,,[5,,1]]{EMPTY}]"])
    assert one(engine, "SELECT drev_last_compile_was_contradiction()") is False


def test_a_call_the_optimizer_copies_runs_as_its_caller(engine):
    # `(b.id >= 0)` is implied by the join and folded away; the filter left is
    # pushed down to one side as a copy of the call, which must still know its
    # connection (a copy without its bind data read another connection's probe).
    contradictory = "[9,,,[10,,,[5,,1]][11,,,[5,,False]][12,,,][13,,,][15,,,]]"
    assert run_table(engine, contradictory) == []
    engine.execute("CREATE TEMP TABLE ids AS SELECT range AS id FROM range(4)")
    rows = engine.execute(
        "SELECT a.id FROM ids a JOIN ids b ON a.id = b.id "
        "WHERE drev_last_compile_was_contradiction() = (b.id >= 0) ORDER BY a.id"
    ).fetchall()
    assert rows == [(0,), (1,), (2,), (3,)]
    assert one(engine, "SELECT drev_asserted_key_compile_count()") == 0


def test_compiled_sql_reads_the_callers_settings(engine):
    """Bind-time settings reach the compiler (seen through the probe path working
    with the join switch off)."""
    engine.execute("SET enable_drev_join = false")
    assert run_table(engine, f"[9,,,[10,,,[5,,1]]{EMPTY}]") == [(1,)]


def test_engine_writes_are_visible_to_the_callers_next_statement(engine):
    """The engine's own SQL runs on its own connection in autocommit."""
    engine.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    engine.execute("CREATE TABLE child (pid INTEGER)")
    engine.execute("INSERT INTO parent VALUES (1)")
    engine.execute("INSERT INTO child VALUES (1)")
    # the engine's connection reads committed data: the key registers
    assert one(engine, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True
    # rows the caller has not committed are invisible to it
    engine.execute("BEGIN")
    engine.execute("INSERT INTO child VALUES (9)")
    assert one(engine, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True
    engine.execute("ROLLBACK")
