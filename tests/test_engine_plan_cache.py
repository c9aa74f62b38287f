"""The engine's plan cache: compiled SQL per AST text, compile settings and
database, dropped on every catalog change, probes set on hits as on compiles."""

from __future__ import annotations

import json
import threading

import duckdb
import pytest

EMPTY = "[11,,,][12,,,][13,,,][15,,,]"
CONSTANT = f"[9,,,[10,,,[5,,1]]{EMPTY}]"
CONTRADICTION = "[9,,,[10,,,[5,,1]][11,,,[5,,False]][12,,,][13,,,][15,,,]]"
PEOPLE = "[9,,,[10,,,[7,name,,[1,name,p]]][11,,,][12,,,][13,,,[0,p,Person]][15,,,]]"


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def plans(con) -> dict:
    return json.loads(one(con, "SELECT drev_cache_stats()"))["plans"]


def compiled(con, ast: str) -> str:
    return one(con, "SELECT drev_compile_ast(?)", [ast])


def test_repeated_compiles_hit_and_answer_the_same(engine):
    first = compiled(engine, CONSTANT)
    assert compiled(engine, CONSTANT) == first
    assert engine.execute(f'SELECT * FROM "drev_query_{CONSTANT}"').fetchall() == [(1,)]
    stats = plans(engine)
    assert (stats["entries"], stats["misses"], stats["hits"]) == (1, 1, 2)


def test_a_registration_drops_cached_plans(engine):
    engine.execute("CREATE TABLE old_people AS SELECT 'Ada' AS name")
    engine.execute("CREATE TABLE new_people AS SELECT 'Grace' AS name")
    engine.execute("SELECT drev_register_concept('Person', 'old_people', 'name', '')").fetchall()
    table = f'SELECT * FROM "drev_query_{PEOPLE}"'
    assert engine.execute(table).fetchall() == [("Ada",)]
    assert engine.execute(table).fetchall() == [("Ada",)]
    engine.execute("SELECT drev_register_concept('Person', 'new_people', 'name', '')").fetchall()
    assert engine.execute(table).fetchall() == [("Grace",)]
    misses = plans(engine)["misses"]
    engine.execute("SELECT drev_register_constraint('c', 'x > 0')").fetchall()
    assert engine.execute(table).fetchall() == [("Grace",)]
    assert plans(engine)["misses"] == misses + 1  # any change drops every plan
    engine.execute("SELECT drev_clear_catalog()").fetchall()
    assert plans(engine)["entries"] == 0
    with pytest.raises(duckdb.Error, match="not a registered concept"):
        engine.execute(table).fetchall()


def test_settings_that_change_the_compile_are_part_of_the_key(engine):
    compiled(engine, CONSTANT)
    engine.execute("SET enable_drev_join = false")
    compiled(engine, CONSTANT)
    engine.execute("SET drev_no_asserted_key_elimination = true")
    compiled(engine, CONSTANT)
    assert plans(engine)["misses"] == 3
    engine.execute("RESET enable_drev_join")
    engine.execute("RESET drev_no_asserted_key_elimination")
    compiled(engine, CONSTANT)
    assert plans(engine)["hits"] == 1


def test_a_hit_sets_the_callers_probes_like_a_compile(engine):
    other = engine.cursor()
    assert engine.execute(f'SELECT * FROM "drev_query_{CONTRADICTION}"').fetchall() == []
    assert one(other, "SELECT drev_last_compile_was_contradiction()") is False
    # the other connection's compile is a hit, and its probe says what the compile said
    assert other.execute(f'SELECT * FROM "drev_query_{CONTRADICTION}"').fetchall() == []
    assert plans(engine)["hits"] == 1
    assert one(other, "SELECT drev_last_compile_was_contradiction()") is True
    compiled(other, CONSTANT)
    assert one(other, "SELECT drev_last_compile_was_contradiction()") is False
    compiled(other, CONTRADICTION)
    assert one(other, "SELECT drev_last_compile_was_contradiction()") is True
    assert one(engine, "SELECT drev_asserted_key_compile_count()") == 0


def test_caches_are_per_database(engine, other_engine):
    compiled(engine, CONSTANT)
    assert plans(engine)["entries"] == 1
    assert plans(other_engine)["entries"] == 0


def test_failed_compiles_are_not_cached(engine):
    for _ in range(2):
        with pytest.raises(duckdb.Error, match="not a registered concept"):
            compiled(engine, PEOPLE)
    assert plans(engine)["entries"] == 0


def test_concurrent_compiles_and_registrations(engine):
    """Compiles with CTE bodies (each checked on the engine's parsing
    connection) run from several connections while another one registers."""
    errors: list = []
    engine.execute("SELECT drev_register_concept('Cte', 'c1', 'v', '')").fetchall()

    def compile_many(worker: int) -> None:
        try:
            cur = engine.cursor()
            for i in range(40):
                ast = (
                    "[9,,,[10,,,[1,v,c]][11,,,][12,,,][13,,,[0,c,Cte]]"
                    f"[15,,,[5,c1,SELECT%20{worker * 1000 + i}%20AS%20v]]]"
                )
                rows = cur.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()
                assert rows == [(worker * 1000 + i,)]
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    def register_many() -> None:
        try:
            cur = engine.cursor()
            for i in range(200):
                cur.execute("SELECT drev_register_concept(?, 't', 'id', '')", [f"R{i}"]).fetchall()
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(error)

    threads = [threading.Thread(target=compile_many, args=(w,)) for w in range(4)]
    threads.append(threading.Thread(target=register_many))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
