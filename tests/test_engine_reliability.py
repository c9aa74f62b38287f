"""Engine reliability: no waiting on itself, caches emptied with the catalog,
parent cycles refused, keys judged again after a transaction commits."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap

import duckdb
import pytest


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def test_engine_sql_that_reenters_the_engine_fails_instead_of_hanging(drev_path):
    """The key check reads `child`, a view that calls drev_register_fk again on
    the engine's own connection. Run apart, so a hang fails the test by timeout."""
    script = textwrap.dedent(
        f"""
        import duckdb
        con = duckdb.connect(":memory:", config={{"allow_unsigned_extensions": True}})
        con.execute("LOAD '{drev_path}'")
        con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
        con.execute("CREATE VIEW child AS SELECT 1 AS pid "
                    "WHERE drev_register_fk('parent', 'id', 'parent', 'id')")
        try:
            con.execute("SELECT drev_register_fk('child', 'pid', 'parent', 'id')").fetchall()
        except duckdb.Error as error:
            print(error)
        # the engine's connection is free again afterwards
        con.execute("CREATE TABLE kid (pid INTEGER)")
        print(con.execute("SELECT drev_register_fk('kid', 'pid', 'parent', 'id')").fetchall())
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    assert "drev_register_fk" in done.stdout
    assert "called from SQL the engine itself is running" in done.stdout
    assert done.stdout.strip().endswith("[(True,)]")


def test_clearing_the_catalog_empties_the_edge_cache(engine):
    for i in range(3):
        engine.execute("SELECT drev_add_edge('knows', 'src', 'dst', ?, '2')", [str(i)]).fetchall()
    edges = json.loads(one(engine, "SELECT drev_cache_stats()"))["edges"]
    assert edges["edges"] == 3 and edges["bytes"] > 0
    engine.execute("SELECT drev_clear_catalog()").fetchall()
    edges = json.loads(one(engine, "SELECT drev_cache_stats()"))["edges"]
    assert (edges["edges"], edges["bytes"], edges["complete"]) == (0, 0, True)


def test_large_edge_values_are_bounded_by_bytes(engine):
    engine.execute(
        "SELECT drev_add_edge('t', 's', 'd', i::VARCHAR || repeat('x', 1 << 20), repeat('y', 1 << 20)) "
        "FROM range(200) AS r(i)"
    ).fetchall()
    edges = json.loads(one(engine, "SELECT drev_cache_stats()"))["edges"]
    assert edges["bytes"] <= 64 << 20
    assert edges["complete"] is False


@pytest.mark.parametrize(
    ("setup", "parents", "message"),
    [
        ([], "A", "concept 'A' cannot be its own parent"),
        ([("B", "A")], "B", "concept 'A' would be its own ancestor (a parent cycle)"),
    ],
)
def test_parent_cycles_are_refused(engine, setup, parents, message):
    for name, parent in setup:
        engine.execute("SELECT drev_register_concept(?, 't', 'id', ?)", [name, parent]).fetchall()
    with pytest.raises(duckdb.Error, match=re.escape(f"drev_register_concept: {message}")):
        engine.execute("SELECT drev_register_concept('A', 'a', 'id', ?)", [parents]).fetchall()


@pytest.fixture
def keyed(engine):
    engine.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    engine.execute("CREATE TABLE child (pid INTEGER)")
    engine.execute("INSERT INTO parent VALUES (1)")
    engine.execute("INSERT INTO child VALUES (1)")
    return engine


def recheck(con) -> list:
    return json.loads(one(con, "SELECT drev_recheck_foreign_keys()"))


def test_a_key_registered_over_uncommitted_orphans_is_dropped_at_the_recheck(keyed):
    keyed.execute("BEGIN")
    keyed.execute("INSERT INTO child VALUES (9)")
    # the engine judges committed data: the orphan is invisible to it
    assert one(keyed, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True
    keyed.execute("COMMIT")
    dropped = recheck(keyed)
    assert [entry["params"] for entry in dropped] == [["child", "pid", "parent", "id"]]
    assert "drev_register_fk: child.pid does not reference parent.id" in dropped[0]["error"]
    assert recheck(keyed) == []  # gone: not reported twice
    with pytest.raises(duckdb.Error, match="does not reference"):
        keyed.execute("SELECT drev_register_fk('child', 'pid', 'parent', 'id')").fetchall()


def test_keys_that_still_hold_stay(keyed):
    assert one(keyed, "SELECT drev_register_fk('child', 'pid', 'parent', 'id')") is True
    keyed.execute("BEGIN")
    keyed.execute("INSERT INTO child VALUES (9)")
    keyed.execute("ROLLBACK")
    assert recheck(keyed) == []
    keyed.execute("DROP TABLE child")
    dropped = recheck(keyed)
    assert "child table 'child' does not exist" in dropped[0]["error"]
