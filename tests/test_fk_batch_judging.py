"""Foreign keys registered many to a statement are judged together, and answer
exactly as each key judged alone does: same keys recorded, same refusals.

The batch reads its tables one by one when it is small, by catalog scans when
it is large beside a small database, and one by one again beside a large one;
each way is run over the same keys."""

from __future__ import annotations

import json

import duckdb
import pytest

TABLES = [
    "CREATE TABLE parent (id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, plain INTEGER)",
    "CREATE TABLE pair (a INTEGER, b INTEGER, PRIMARY KEY (a, b))",
    "CREATE TABLE empty_child (pid INTEGER NOT NULL)",
    "CREATE TABLE full_child (pid INTEGER, loose INTEGER)",
    "CREATE TABLE orphan_child (pid INTEGER)",
    "CREATE TABLE emptied_child (pid INTEGER)",
    'CREATE TABLE "MixedChild" ("Pid" INTEGER)',
    "CREATE TABLE good_code (code VARCHAR)",
    "CREATE TABLE bad_code (code VARCHAR)",
    "CREATE VIEW view_child AS SELECT pid FROM orphan_child",
    "INSERT INTO parent VALUES (1, 'a', 1), (2, 'b', 2)",
    "INSERT INTO full_child VALUES (1, NULL), (2, 2), (NULL, 1)",
    "INSERT INTO orphan_child VALUES (1), (7), (8)",
    "INSERT INTO emptied_child VALUES (9)",
    "DELETE FROM emptied_child",  # no row left, though its storage counted one
    'INSERT INTO "MixedChild" VALUES (2)',
    "INSERT INTO good_code VALUES ('a'), ('b')",
    "INSERT INTO bad_code VALUES ('a'), ('zz')",
]

GOOD = [
    ("empty_child", "pid", "parent", "id"),
    ("full_child", "pid", "parent", "id"),
    ("full_child", "loose", "parent", "id"),
    ("emptied_child", "pid", "parent", "id"),
    ("mixedchild", "PID", "PARENT", "ID"),
    ("good_code", "code", "parent", "code"),  # a UNIQUE column is a key too
]

REFUSED = [
    (("orphan_child", "pid", "parent", "id"), "2 present values have no parent row"),
    (("view_child", "pid", "parent", "id"), "2 present values have no parent row"),
    (("bad_code", "code", "parent", "code"), "1 present values have no parent row"),
    (("full_child", "pid", "parent", "plain"), "no single-column PRIMARY KEY or UNIQUE"),
    (("full_child", "pid", "pair", "a"), "no single-column PRIMARY KEY or UNIQUE"),
    (("full_child", "nope", "parent", "id"), "column 'nope' does not exist"),
    (("nowhere", "pid", "parent", "id"), "child table 'nowhere' does not exist"),
    (("full_child", "pid", "nowhere", "id"), "parent table 'nowhere' does not exist"),
]

# filler keys, filler tables: enough keys for a catalog scan, then enough
# unrelated tables that reading one by one is cheaper again
SIZES = {"small batch": (0, 0), "large batch": (70, 0), "large batch, large database": (70, 700)}


@pytest.fixture(params=list(SIZES))
def keyed(request, engine):
    filler_keys, unrelated = SIZES[request.param]
    for statement in TABLES:
        engine.execute(statement)
    for i in range(filler_keys):
        engine.execute(f"CREATE TABLE filler_{i} (pid INTEGER)")
    for i in range(unrelated):
        engine.execute(f"CREATE TABLE unrelated_{i} (id INTEGER)")
    fillers = [(f"filler_{i}", "pid", "parent", "id") for i in range(filler_keys)]
    return engine, GOOD + fillers


def register(con, keys):
    values = ", ".join(["(?, ?, ?, ?)"] * len(keys))
    sql = f"SELECT drev_register_fk(a, b, c, d) FROM (VALUES {values}) AS t(a, b, c, d)"
    return con.execute(sql, [value for key in keys for value in key]).fetchall()


def refusal_alone(con, key):
    try:
        con.execute("SELECT drev_register_fk(?, ?, ?, ?)", list(key)).fetchall()
    except duckdb.Error as error:
        return str(error)
    return None


def registered(con):
    return json.loads(con.execute("SELECT drev_catalog_json()").fetchone()[0])["counts"][
        "foreign_keys"
    ]


def test_keys_that_hold_register_together(keyed):
    con, good = keyed
    assert register(con, good) == [(True,)] * len(good)
    assert registered(con) == len(good)
    # judged again on unchanged data, every key still holds
    assert json.loads(con.execute("SELECT drev_recheck_foreign_keys()").fetchone()[0]) == []


def test_a_refused_key_fails_the_batch_as_it_fails_alone(keyed):
    con, good = keyed
    for key, message in REFUSED:
        alone = refusal_alone(con, key)
        assert alone is not None and message in alone
        with pytest.raises(duckdb.Error) as batch:
            register(con, [*good, key])
        assert str(batch.value) == alone
    assert registered(con) == len(good)


def test_keys_after_a_refused_row_are_not_recorded(keyed):
    con, good = keyed
    refused_key = REFUSED[0][0]
    with pytest.raises(duckdb.Error, match="2 present values have no parent row"):
        register(con, [good[0], refused_key, good[1]])
    assert registered(con) == 1


def test_recheck_drops_the_keys_new_rows_break_with_their_refusal(keyed):
    con, good = keyed
    register(con, good)
    con.execute("INSERT INTO full_child VALUES (99, NULL)")
    con.execute("INSERT INTO emptied_child VALUES (98), (97)")
    dropped = json.loads(con.execute("SELECT drev_recheck_foreign_keys()").fetchone()[0])
    assert sorted((tuple(entry["params"]), entry["error"]) for entry in dropped) == [
        (
            ("emptied_child", "pid", "parent", "id"),
            "drev_register_fk: emptied_child.pid does not reference parent.id: "
            "2 present values have no parent row",
        ),
        (
            ("full_child", "pid", "parent", "id"),
            "drev_register_fk: full_child.pid does not reference parent.id: "
            "1 present values have no parent row",
        ),
    ]
    assert registered(con) == len(good) - 2


def test_a_recheck_over_written_tables_judges_only_the_keys_over_them(keyed):
    con, good = keyed
    register(con, good)
    con.execute("INSERT INTO full_child VALUES (99, NULL)")
    con.execute("INSERT INTO emptied_child VALUES (98)")

    def recheck(tables: str) -> list:
        answer = con.execute("SELECT drev_recheck_foreign_keys(?)", [tables]).fetchone()[0]
        return sorted(entry["params"][0] for entry in json.loads(answer))

    assert recheck('["good_code", "nowhere"]') == []  # written, but its key still holds
    assert recheck('["Emptied_Child"]') == ["emptied_child"]  # names compare as DuckDB's do
    assert registered(con) == len(good) - 1
    assert recheck("[]") == []
    assert recheck('["parent"]') == ["full_child"]  # a parent's write reaches its children's keys
    with pytest.raises(duckdb.Error, match="drev_recheck_foreign_keys: the written tables must be"):
        con.execute("SELECT drev_recheck_foreign_keys('parent')").fetchall()


def test_a_key_over_a_new_table_rests_on_a_held_key_onto_its_parent_or_is_judged(engine):
    """A key over a table just made, empty, registers on the word of a key the
    engine holds onto the same parent key; without one it is judged in full,
    and refused as drev_register_fk refuses it."""
    for statement in TABLES:
        engine.execute(statement)
    engine.execute("CREATE TABLE fresh (pid INTEGER, code VARCHAR, plain INTEGER)")
    new_key = "SELECT drev_register_fk_of_new_table(?, ?, ?, ?)"
    assert register(engine, [("full_child", "pid", "parent", "id")]) == [(True,)]
    # the count's own text names table_info too: whether it is logged before
    # its own scan reads the log is not ordered, so it is left out
    judged = (
        "SELECT count(*) FROM duckdb_logs "
        "WHERE message ILIKE '%table_info%' AND message NOT ILIKE '%duckdb_logs%'"
    )
    engine.execute("CALL enable_logging('QueryLog')")
    engine.execute(new_key, ["fresh", "pid", "parent", "id"]).fetchall()
    on_its_word = engine.execute(judged).fetchone()[0]
    engine.execute(
        new_key, ["fresh", "code", "parent", "code"]
    ).fetchall()  # nothing held onto code
    assert (on_its_word, engine.execute(judged).fetchone()[0] > 0) == (0, True)
    engine.execute("CALL disable_logging()")
    assert registered(engine) == 3
    with pytest.raises(duckdb.Error, match="no single-column PRIMARY KEY or UNIQUE"):
        engine.execute(new_key, ["fresh", "plain", "parent", "plain"]).fetchall()
    assert registered(engine) == 3
