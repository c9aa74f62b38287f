"""Writes through the model's connection keep the engine's incremental views current.

Every check reads the view back from the engine and compares it with the view's
own query run as plain SQL over the base tables.
"""

from __future__ import annotations

import datetime
import warnings

import duckdb
import pytest
from db_helpers import logged_statements

from korvo_duckdb import fivm_bulk_load, fivm_commit
from korvo_duckdb.proxy import ConnectionProxy

VIEW_SQL = "SELECT a, b FROM t WHERE a > 0"


def view_rows(con, view="v"):
    """The view's rows as the engine holds them, payload left out."""
    rows = con.execute(f"SELECT * FROM drev_fivm_view('{view}')").fetchall()
    return ordered(row[:-1] for row in rows)


def ordered(rows):
    return sorted(rows, key=lambda row: [(v is not None, v) for v in row])


def query_rows(con, sql=VIEW_SQL):
    """The view's query over the base tables, distinct, as a Boolean view keeps it."""
    return ordered(set(con.execute(sql).fetchall()))


def in_step(con, view="v", sql=VIEW_SQL):
    return view_rows(con, view) == query_rows(con, sql)


@pytest.fixture
def viewed(model):
    """Table t (a primary key) under Boolean view v, both holding (1, 'x') and (2, 'y')."""
    con = model.con
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR)")
    con.execute(f"SELECT drev_create_incremental_view('v', '{VIEW_SQL}', 'boolean')")
    # a write's answer is read, as a caller of DuckDB must before other work
    con.execute("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (-1, 'hidden')").fetchall()
    assert view_rows(con) == [(1, "x"), (2, "y")]
    return model


def test_declarations_between_writes_keep_the_view_lookups_and_the_view(viewed):
    """A concept declared between two writes registers itself in the engine's catalog,
    which names no view: the engine's answer of which views read t is kept, and the
    next write keeps the view in step."""
    from korvo_duckdb.types import String

    con = viewed.con
    for number, name in ((3, "Shelf"), (4, "Bin")):
        con.execute("INSERT INTO t VALUES (?, 'n')", [number]).fetchall()  # asks for t's views
        concept = viewed.Concept(name, identify_by={"code": String})
        viewed.define(concept.new(code="c1"))
        assert len(viewed.select(concept.code).to_df()) == 1  # its registration went out
        assert con.__dict__["_fivm_views_memo"]["t"] == ["v"]
        con.execute("INSERT INTO t VALUES (?, 'm')", [-number]).fetchall()
        con.execute("UPDATE t SET b = 'u' WHERE a = ?", [number]).fetchall()
        assert in_step(con)
    assert view_rows(con) == [(1, "x"), (2, "y"), (3, "u"), (4, "u")]


def test_reading_a_view_keeps_the_view_lookups_and_dropping_one_forgets_them(viewed):
    """Reading a view changes no view, so the lookups of which views read t stand;
    dropping the view must forget them, and a view made again under its name is kept
    from its next write on."""
    con = viewed.con
    con.execute("INSERT INTO t VALUES (3, 'z')").fetchall()
    assert view_rows(con) == [(1, "x"), (2, "y"), (3, "z")]
    assert con.__dict__["_fivm_views_memo"]["t"] == ["v"]
    con.execute("SELECT drev_drop_incremental_view('v')").fetchall()
    assert "t" not in con.__dict__.get("_fivm_views_memo", {})
    con.execute("INSERT INTO t VALUES (4, 'w')").fetchall()
    assert failures(viewed) == []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # made over rows it never saw
        con.execute(f"SELECT drev_create_incremental_view('v', '{VIEW_SQL}', 'boolean')")
    con.execute("INSERT INTO t VALUES (5, 'q')").fetchall()
    assert view_rows(con) == [(5, "q")]


def test_a_table_altered_between_writes_has_its_views_asked_again(viewed):
    """What the connection keeps of a viewed table (its columns' types, the clause
    that hands its rows over) is asked anew after a column's type changes, with no
    read of the view in between to hide it."""
    con = viewed.con
    con.execute("INSERT INTO t VALUES (3, '3.5')").fetchall()
    con.execute("ALTER TABLE t ALTER COLUMN b TYPE BLOB")
    con.execute("INSERT INTO t (a) VALUES (4)").fetchall()
    con.execute("DELETE FROM t WHERE a = 1").fetchall()
    kept = {row[0] for row in con.execute("SELECT * FROM drev_fivm_view('v')").fetchall()}
    assert failures(viewed) == []
    assert kept == {2, 3, 4}


def failures(model):
    return model.__dict__.get("fivm_propagation_failures") or []


RETURNING_PATH = {
    "insert": ("INSERT INTO t VALUES (3, 'z');\n", (), [(1,)]),
    "insert with parameters and several rows": (
        "INSERT INTO t VALUES (?, ?), (4, 'w')",
        ([3, "z"],),
        [(2,)],
    ),
    "a null parameter arrives as null": ("INSERT INTO t VALUES (?, ?)", ([5, None],), [(1,)]),
    "a NULL literal arrives as null": ("INSERT INTO t VALUES (6, NULL)", (), [(1,)]),
    "update retracts the old rows": ("UPDATE t SET b = 'q' WHERE a >= 1", (), [(2,)]),
    "update with an alias and parameters": (
        "UPDATE t AS u SET b = ? WHERE u.a = ?",
        (["p", 2],),
        [(1,)],
    ),
    "update moving a row out of the view": ("UPDATE t SET a = -2 WHERE a = 2", (), [(1,)]),
    "delete": ("DELETE FROM t WHERE a = 1", (), [(1,)]),
    "delete behind a WITH": (
        "WITH k AS (SELECT 2 AS a) DELETE FROM t WHERE a IN (SELECT a FROM k)",
        (),
        [(1,)],
    ),
    "insert or ignore of a present key": ("INSERT OR IGNORE INTO t VALUES (1, 'dup')", (), [(0,)]),
    "insert of a thousand rows": (
        "INSERT INTO t SELECT i, 'r' || i FROM range(10, 1010) AS r(i)",
        (),
        [(1000,)],
    ),
    "insert of more rows than one engine chunk": (
        "INSERT INTO t SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE 'r' || i END "
        "FROM range(10, 5010) AS r(i)",
        (),
        [(5000,)],
    ),
}


@pytest.mark.parametrize(
    ("statement", "args", "result"), RETURNING_PATH.values(), ids=RETURNING_PATH.keys()
)
def test_read_back_writes_keep_the_view_in_step(viewed, statement, args, result):
    con = viewed.con
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert con.execute(statement, *args).fetchall() == result
    assert in_step(con)
    assert failures(viewed) == []


def test_nulls_are_sql_nulls_in_the_view(viewed):
    con = viewed.con
    con.execute("INSERT INTO t VALUES (?, ?)", [5, None]).fetchall()
    con.sql("INSERT INTO t VALUES (6, NULL)")
    con.executemany("INSERT INTO t VALUES (?, ?) -- many", [[7, None]])
    assert (
        (5, None) in view_rows(con) and (6, None) in view_rows(con) and (7, None) in view_rows(con)
    )
    assert in_step(con)


def test_a_big_delete_and_its_reinsertion(viewed):
    con = viewed.con
    con.execute("INSERT INTO t SELECT i, 'r' || i FROM range(10, 3010) AS r(i)")
    assert con.execute("DELETE FROM t WHERE a >= 10 AND a % 3 = 0").fetchall() == [(1000,)]
    assert in_step(con)
    con.execute("INSERT INTO t SELECT i, 'again' FROM range(10, 3010) AS r(i) WHERE i % 3 = 0")
    assert in_step(con)


TEXT_PATH = {
    # a comment stops the RETURNING rewrite; the text still names the rows
    "insert with a comment": ("INSERT INTO t VALUES (?, 'z') -- note", [3]),
    "insert naming its columns": ("INSERT INTO t (b, a) VALUES ('z', 3) /* c */", []),
    "several tuples": ("INSERT INTO t VALUES (3, 'z'), (4, NULL) -- two", []),
}


@pytest.mark.parametrize(("statement", "params"), TEXT_PATH.values(), ids=TEXT_PATH.keys())
def test_writes_not_read_back_reach_the_view_from_their_text(viewed, statement, params):
    con = viewed.con
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        assert con.execute(statement, params).fetchall() == [(len(query_rows(con)) - 2,)]
    assert in_step(con)


PASSTHROUGH_WRITES = {
    "insert": "INSERT INTO t VALUES (3, 'z')",
    "delete naming every column": "DELETE FROM t WHERE a = 1 AND b = 'x'",
    "update retracts the old row": "UPDATE t SET b = 'q' WHERE a = 1 AND b = 'x'",
    "update of the key": "UPDATE t SET a = 7 WHERE b = 'y' AND a = 2",
    "update of nothing": "UPDATE t SET b = 'q' WHERE a = 99 AND b = 'x'",
    "insert from a query": "INSERT INTO t SELECT 10 + i, 'r' FROM range(3) AS r(i)",
    "insert or ignore of a present key": "INSERT OR IGNORE INTO t VALUES (1, 'dup')",
    # rows the text does not tell: `sql` runs the write as `execute` does, and
    # the views get the rows the database reports
    "update naming some columns": "UPDATE t SET b = 'q' WHERE a = 1",
    "update with an expression": "UPDATE t SET b = b || '!' WHERE a = 1 AND b = 'x'",
    "delete with OR": "DELETE FROM t WHERE a = 1 OR b = 'y'",
    "delete with an expression": "DELETE FROM t WHERE a = 0 + 1 AND b = 'x'",
    "insert from a query over the same table": "INSERT INTO t SELECT a + 10, b FROM t WHERE a > 0",
}


@pytest.mark.parametrize("statement", PASSTHROUGH_WRITES.values(), ids=PASSTHROUGH_WRITES.keys())
def test_writes_through_sql_reach_the_view(viewed, statement):
    con = viewed.con
    expected = duckdb.connect()
    expected.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR)")
    expected.execute("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (-1, 'hidden')")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        answer = con.sql(statement)
    # the answer plain DuckDB gives
    assert answer.fetchall() == expected.sql(statement).fetchall()
    assert in_step(con)


UNDETERMINED = {
    "an upsert": "INSERT INTO t VALUES (1, 'new') ON CONFLICT DO UPDATE SET b = 'new'",
    "insert or replace": "INSERT OR REPLACE INTO t VALUES (2, 'new')",
}


@pytest.mark.parametrize("statement", UNDETERMINED.values(), ids=UNDETERMINED.keys())
def test_a_passthrough_write_its_text_does_not_determine_is_recorded(viewed, statement):
    con = viewed.con
    before = view_rows(con)
    with pytest.warns(RuntimeWarning, match="^drev: F-IVM view 'v' was not maintained"):
        con.sql(statement)
    assert view_rows(con) == before  # the view was left alone, not half-updated
    assert [f["view"] for f in failures(viewed)] == ["v"]
    assert "could not determine which rows" in failures(viewed)[0]["error"]


def test_an_upsert_through_execute_is_recorded_and_left_alone(viewed):
    con = viewed.con
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        con.execute("INSERT INTO t VALUES (2, 'new') ON CONFLICT DO UPDATE SET b = 'new'")
    assert view_rows(con) == [(1, "x"), (2, "y")]
    assert con.execute("SELECT b FROM t WHERE a = 2").fetchall() == [("new",)]


def test_executemany_propagates_every_parameter_set(viewed):
    con = viewed.con
    # a plain INSERT runs each set through execute; one with a comment takes the
    # text path once for all sets
    assert con.executemany("INSERT INTO t VALUES (?, ?)", [[3, "c"], [4, "d"]]).fetchall() == [(1,)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        con.executemany("INSERT INTO t VALUES (?, ?) -- note", [[5, "e"], [6, None], [7, "g"]])
        con.executemany("DELETE FROM t WHERE a = ? AND b = ?", [[3, "c"], [5, "e"]])
    assert view_rows(con) == [(1, "x"), (2, "y"), (4, "d"), (6, None), (7, "g")]
    assert in_step(con)


@pytest.mark.parametrize(
    ("fragments", "params", "allow_null", "parsed"),
    [
        (["a = 1", "b = 'it''s'"], [], False, ({"a": "1", "b": "it's"}, 0)),
        (['"A" = ?', "b = ?"], [5, "x"], False, ({"a": "5", "b": "x"}, 2)),
        (["a = TRUE"], [], False, ({"a": "true"}, 0)),
        (["b = NULL"], [], True, ({"b": None}, 0)),
        (["b = NULL"], [], False, None),  # a WHERE clause's NULL matches nothing
        (["b = ?"], [None], False, None),
        (["a = 1 OR b = 2"], [], False, None),
        (["a = b + 1"], [], False, None),
        (["a = lower('X')"], [], False, None),
        (["a > 1"], [], False, None),
        (["a = ?"], [], False, None),  # a placeholder without its parameter
    ],
)
def test_an_equality_value_is_one_literal_or_one_placeholder(
    engine, fragments, params, allow_null, parsed
):
    proxy = ConnectionProxy(engine, None)
    assert proxy._fivm_parse_equalities(fragments, params, 0, allow_null) == parsed


def test_a_refusing_view_does_not_stop_the_next(viewed):
    con = viewed.con
    with pytest.warns(RuntimeWarning, match="^drev: F-IVM view 'nope' was not maintained"):
        con._fivm_propagate_changes("t", [(1, ["3", "z"])], ["nope", "v"])
    assert (3, "z") in view_rows(con)
    assert [(f["view"], f["table"]) for f in failures(viewed)] == [("nope", "t")]


def test_a_refused_chunk_leaves_the_view_as_it_was(viewed):
    """The engine takes a chunk whole or not at all; chunks taken before a refused
    one are handed back."""
    con = viewed.con
    changes = [(1, [str(i), "r"]) for i in range(10, 3010)]
    changes[2500] = (1, ["bad"])  # wrong width, in the second chunk
    with pytest.raises(duckdb.Error, match="drev: incremental view 'v'"):
        con._fivm_send("v", "t", changes)
    assert view_rows(con) == [(1, "x"), (2, "y")]


def test_an_interrupted_upkeep_reaches_the_caller_and_leaves_the_view_as_it_was(
    viewed, monkeypatch
):
    """Ctrl-C inside the upkeep of a write (its second chunk): the chunk taken is
    handed back, the view is recorded as out of step, and the interrupt is the
    caller's KeyboardInterrupt, not a failure the upkeep reports and moves past."""
    con = viewed.con
    real = type(con)._fivm_run
    statements = []

    def second_interrupted(target, sql, params):
        statements.append(params)
        if len(statements) == 2:
            raise duckdb.InterruptException("INTERRUPT Error: Interrupted!")
        real(target, sql, params)

    monkeypatch.setattr(type(con), "_fivm_run", staticmethod(second_interrupted))
    changes = [(1, [str(i), "r"]) for i in range(10, 3010)]
    with pytest.warns(RuntimeWarning, match="out of step"), pytest.raises(KeyboardInterrupt):
        con._fivm_propagate_changes("t", changes, ["v"])
    assert view_rows(con) == [(1, "x"), (2, "y")]
    assert [(f["view"], f["table"]) for f in failures(viewed)] == [("v", "t")]


def test_a_write_that_fails_leaves_the_view_as_it_was(viewed):
    """Rows go to the view inside the write itself: a write refused at its
    5,000th row (a key already taken) hands the view none of them."""
    con = viewed.con
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO t SELECT 5001 - range, 'n' FROM range(5000) ORDER BY range")
    assert view_rows(con) == [(1, "x"), (2, "y")] and in_step(con)
    con.execute("INSERT INTO t SELECT range, 'n' FROM range(10, 5010)").fetchall()
    assert in_step(con) and len(view_rows(con)) == 5002


@pytest.mark.parametrize(
    ("write", "count"),
    [
        ("INSERT INTO t SELECT range, 'n' FROM range(10, 3010)", 3000),
        ("DELETE FROM t WHERE a = 1", 1),
        ("DELETE FROM t WHERE a = 12345", 0),  # no rows: the engine is told of none
    ],
)
def test_a_write_kept_inside_its_statement_is_committed_with_its_count(viewed, write, count):
    """The rows of a write open the engine's transaction themselves and the
    statement making the caller's count commits it: another connection of the
    database sees them at once, and the caller reads the write's count."""
    con = viewed.con
    assert con.execute(write).fetchall() == [(count,)]
    other = con._con.cursor()  # a connection of the same database the proxy never sees
    kept = ordered(
        row[:-1] for row in other.execute("SELECT * FROM drev_fivm_view('v')").fetchall()
    )
    assert kept == query_rows(con) == view_rows(con)
    # and the connection's next write starts afresh: its rollback takes back its own rows only
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO t SELECT 7001 - range, 'n' FROM range(7000) ORDER BY range")
    assert in_step(con) and failures(viewed) == []


def test_a_kept_writes_count_is_its_rows_once_however_many_views_take_them(viewed):
    """Each view's call in a write's RETURNING clause sees all of its rows: the
    count the caller reads is the rows written, once, and the next write's count
    is its own, after a write that failed as after one that stood."""
    con = viewed.con
    with pytest.warns(RuntimeWarning, match="created over base tables that already hold rows"):
        con.execute(f"SELECT drev_create_incremental_view('w', '{VIEW_SQL}', 'boolean')")
    fivm_bulk_load(con, "w", "t")
    assert con.execute("INSERT INTO t SELECT range, 'n' FROM range(10, 3010)").fetchall() == [
        (3000,)
    ]
    assert con.execute("INSERT INTO t SELECT range, 'm' FROM range(5000, 5005)").fetchall() == [
        (5,)
    ]
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO t SELECT 6001 - range, 'n' FROM range(6000) ORDER BY range")
    assert con.execute("DELETE FROM t WHERE a >= 5000").fetchall() == [(5,)]
    assert in_step(con, "v") and in_step(con, "w") and failures(viewed) == []


def test_a_kept_write_is_one_statement_that_leaves_its_connection_free(viewed):
    """A write whose rows the views take inside it runs as one statement, after
    which the views are committed without another: nothing else goes to the
    database until its count is read, and another connection sees the rows and
    the view at once."""
    con = viewed.con
    logged = logged_statements(
        viewed, lambda: con.execute("INSERT INTO t SELECT range, 'n' FROM range(10, 3010)")
    )
    # the engine's watcher probes the database's connections on a timer of its own
    sent = [
        text
        for text in logged
        if text != "CALL disable_logging()" and "duckdb_connection_count()" not in text
    ]
    assert len(sent) == 1 and "drev_fivm_keep(" in sent[0]
    other = con._con.cursor()  # the proxy never sees it
    assert other.execute("SELECT count(*) FROM t").fetchall() == [(3003,)]
    kept = ordered(
        row[:-1] for row in other.execute("SELECT * FROM drev_fivm_view('v')").fetchall()
    )
    assert con.fetchall() == [(3000,)]
    assert kept == query_rows(con)


@pytest.mark.parametrize(
    "commit", ["by call", "by call on a cursor", "by statement", "call finds no views"]
)
def test_a_kept_write_is_committed_for_the_views_however_the_engine_is_reached(
    viewed, monkeypatch, commit
):
    """The views' transaction a kept write opened is committed once the write
    succeeds: by the engine's call (for the connection that wrote, a cursor's
    its own), or by a statement where the call is missing or names views the
    engine does not hold. Another connection then sees the view in step, and a
    write that fails leaves it as it was."""
    con = viewed.con.cursor() if commit == "by call on a cursor" else viewed.con
    if commit == "by statement":
        monkeypatch.setattr(fivm_commit, "available", lambda: False)
    elif commit == "call finds no views":
        con.execute("SELECT 1").fetchall()
        number, connection = con._fivm_caller()
        con.__dict__["_fivm_caller_ids"] = (number ^ 1, connection)
    con.execute("INSERT INTO t SELECT range, 'n' FROM range(10, 3010)")
    assert con.fetchall() == [(3000,)]
    other = con._con.cursor()
    seen = ordered(
        row[:-1] for row in other.execute("SELECT * FROM drev_fivm_view('v')").fetchall()
    )
    assert seen == query_rows(con) and len(seen) == 3002
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO t SELECT 4001 - range, 'n' FROM range(4000) ORDER BY range")
    seen = ordered(
        row[:-1] for row in other.execute("SELECT * FROM drev_fivm_view('v')").fetchall()
    )
    assert seen == query_rows(con) and len(seen) == 3002
    assert failures(viewed) == []


READ_AS_DUCKDB_READS = {
    "fetchall": lambda con: con.fetchall(),
    "fetchone": lambda con: [con.fetchone()],
    "fetchnumpy": lambda con: [(int(con.fetchnumpy()["Count"][0]),)],
    "df": lambda con: list(con.df().itertuples(index=False, name=None)),
    "description": lambda con: [(con.description[0][0], str(con.description[0][1]))],
}
READ_EXPECTED = {
    "description": [("Count", "BIGINT")],
}


@pytest.mark.parametrize("read", READ_AS_DUCKDB_READS.keys())
def test_a_kept_writes_count_reads_as_its_statements_own(viewed, read):
    """The count a kept write holds back is what every reader of the connection
    finds, and a later statement's answer replaces it as it would DuckDB's."""
    con = viewed.con
    write = "INSERT INTO t SELECT range, 'n' FROM range(10, 3010)"
    con.execute(write)
    assert READ_AS_DUCKDB_READS[read](con) == READ_EXPECTED.get(read, [(3000,)])
    con.execute("DELETE FROM t WHERE a >= 10")
    assert con.execute("SELECT 42").fetchall() == [(42,)]
    assert in_step(con) and failures(viewed) == []


def test_a_view_refusing_rows_inside_the_write_is_recorded_and_the_write_stands(viewed):
    con = viewed.con
    con.execute("ALTER TABLE t ADD COLUMN c INTEGER")  # the view took t's rows two columns wide
    with pytest.warns(RuntimeWarning, match="drev: F-IVM view 'v' was not maintained"):
        assert con.execute("INSERT INTO t VALUES (7, 'z', 0)").fetchall() == [(1,)]
    assert con.execute("SELECT count(*) FROM t").fetchall() == [(4,)]
    assert "has 2 columns, not 3" in failures(viewed)[0]["error"]


def test_failures_are_recorded_up_to_a_bound_and_warned_once_per_kind(viewed):
    con = viewed.con
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for n in range(150):
            con._record_fivm_propagation_failure("v", "t", RuntimeError(f"no {n}"))
        con._record_fivm_propagation_failure("v", "t", ValueError("other kind"))
        con._record_fivm_propagation_failure("w", "t", RuntimeError("other view"))
    assert len(failures(viewed)) == 100
    assert failures(viewed)[0] == {"view": "v", "table": "t", "error": "RuntimeError: no 0"}
    messages = [str(w.message) for w in caught]
    assert len(messages) == 3
    assert messages[0].startswith("drev: F-IVM view 'v' was not maintained for a write to 't'")
    assert "(RuntimeError: no 0)" in messages[0]


def test_a_proxy_without_a_model_warns_and_records_nothing(engine):
    proxy = ConnectionProxy(engine, None)
    with pytest.warns(RuntimeWarning, match="^drev: F-IVM view 'v'"):
        proxy._record_fivm_propagation_failure("v", "t", RuntimeError("x"))
    assert "fivm_propagation_failures" not in proxy.__dict__


def test_views_of_other_semirings_are_reported_on_every_write(viewed):
    con = viewed.con
    con.execute("SELECT drev_create_incremental_view('w', 'SELECT a FROM t', 'tropical')")
    with pytest.warns(RuntimeWarning, match="non-Boolean semiring") as caught:
        con.execute("INSERT INTO t VALUES (3, 'z')")
        con.execute("DELETE FROM t WHERE a = 3")
    assert len([w for w in caught if "'w'" in str(w.message)]) == 1
    assert [f["view"] for f in failures(viewed)] == ["w", "w"]
    assert in_step(con)  # the Boolean view was kept, and never reported


def test_lookups_are_remembered_per_table_and_forgotten_on_a_registration(viewed):
    con = viewed.con
    con._invalidate_fivm_view_memo()
    assert con._fivm_boolean_views_for("T") == ["v"]
    assert con.__dict__["_fivm_views_memo"] == {"t": ["v"]}
    assert con._fivm_all_views_for("nothing_here") == []
    with pytest.warns(RuntimeWarning, match="starts EMPTY"):
        con.execute("SELECT drev_create_incremental_view('v2', 'SELECT a FROM t', 'boolean')")
    assert "_fivm_views_memo" not in con.__dict__
    assert sorted(con._fivm_boolean_views_for("t")) == ["v", "v2"]


def test_a_view_created_over_populated_tables_warns_with_its_seeding_call(model):
    con = model.con
    con.execute(
        "CREATE TABLE T2 (a INTEGER); CREATE TABLE a1 (a INTEGER); CREATE TABLE e (a INTEGER)"
    )
    con.execute("INSERT INTO T2 VALUES (1), (2); INSERT INTO a1 VALUES (1)")
    with pytest.warns(RuntimeWarning) as caught:
        con.execute(
            "SELECT drev_create_incremental_view('Perm', "
            "'SELECT T2.a FROM T2 JOIN a1 ON T2.a = a1.a JOIN e ON e.a = a1.a', 'boolean')"
        )
    (message,) = [str(w.message) for w in caught]
    assert message.startswith(
        "drev: F-IVM view(s) ['perm'] were created over base tables that already hold rows "
        "-- T2 (2 rows), a1 (1 rows). "
    )
    assert "fivm_bulk_load(con, 'perm', 'T2'); fivm_bulk_load(con, 'perm', 'a1') (pass" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        con.execute("SELECT drev_create_incremental_view('quiet', 'SELECT a FROM e', 'boolean')")


def test_only_rows_an_insert_added_are_reseeded(model):
    con = model.con
    con.execute("CREATE TABLE node (id VARCHAR PRIMARY KEY, w INTEGER)")
    model._fivm_base_rule_reseed_meta = {
        "node": [{"fivm_name": "dist", "pk_col": "id", "filter_literal": "A", "payload": 0.0}]
    }
    sent = []
    real_con = con._con

    class Watch:
        def execute(self, sql, params=None):
            if "drev_fivm_propagate" in sql:
                sent.append(params)
            return real_con.cursor().execute(sql, params or [])

    con.__dict__["_upkeep_cursor"] = Watch()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        con.execute("INSERT INTO node VALUES ('A', 1)")
        con.execute("INSERT OR IGNORE INTO node VALUES ('A', 2)")  # nothing added
        con.execute("INSERT INTO node (w, id) VALUES (?, ?)", [3, "B"])  # another key
    # view, the view's own relation, the key, the payload, and not asked to refuse quietly
    assert sent == [["dist", "dist", ["A"], "0.0", False]]


def test_values_reach_the_view_as_the_database_writes_them(model):
    """Rows read back and rows read off the text meet in one form, so a later
    retraction finds the row it retracts."""
    con = model.con
    con.execute("CREATE TABLE f (a INTEGER, x FLOAT, d DOUBLE)")
    con.execute("SELECT drev_create_incremental_view('fv', 'SELECT a, x, d FROM f', 'boolean')")
    con.execute("INSERT INTO f VALUES (1, 0.1, 0.1), (2, 1.5, 1e20)").fetchall()
    con.execute("UPDATE f SET a = 3 WHERE a = 1").fetchall()
    con.sql("DELETE FROM f WHERE a = 2 AND x = 1.50 AND d = 100000000000000000000")
    # the view reads its FLOAT back as the DOUBLE of the FLOAT's shortest text
    as_written = "SELECT a, CAST(CAST(x AS VARCHAR) AS DOUBLE), d FROM f"
    assert view_rows(con, "fv") == query_rows(con, as_written) == [(3, 0.1, 0.1)]
    assert failures(model) == []


def test_weighted_views_get_each_rows_weight(model):
    con = model.con
    con.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR, w DOUBLE)")
    con.execute("SELECT drev_create_incremental_view('wv', 'SELECT src, dst FROM e', 'tropical')")
    model._fivm_weighted_bridge_meta = {"e": [{"fivm_name": "wv", "weight_col": "W"}]}
    with warnings.catch_warnings():
        # kept by the writes' own weights: no view is reported out of step
        warnings.simplefilter("error", RuntimeWarning)
        con.execute("INSERT INTO e VALUES ('a', 'b', 2.5)").fetchall()
        con.execute("INSERT INTO e (dst, w, src) VALUES (?, ?, ?)", ["c", 4.0, "a"]).fetchall()
        con.execute("UPDATE e SET w = ? WHERE src = ? AND dst = ? AND w = ?", [1.0, "a", "c", 4.0])
        con.execute("DELETE FROM e WHERE src = 'a' AND dst = 'b' AND w = 2.5").fetchall()
    rows = con.execute("SELECT * FROM drev_fivm_view('wv')").fetchall()
    expected = con.execute("SELECT src, dst, min(w) FROM e GROUP BY ALL").fetchall()
    assert [(s, d, float(p)) for s, d, p in rows] == expected == [("a", "c", 1.0)]
    assert failures(model) == []
    # a write whose rows the text does not tell is said, not passed over
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        con.execute("DELETE FROM e WHERE w > 0").fetchall()
    assert [f["view"] for f in failures(model)] == ["wv"]


WRITE_THEN_SQL = {
    "execute with parameters": ("INSERT INTO t VALUES (?, 'Oslo')", [7]),
    "execute of a literal": ("INSERT INTO t VALUES (7, 'Oslo')", None),
    "update": ("UPDATE t SET b = 'Oslo' WHERE a = ?", [1]),
    "delete": ("DELETE FROM t WHERE a = 2", None),
}


@pytest.mark.parametrize("in_transaction", [False, True], ids=["autocommit", "transaction"])
@pytest.mark.parametrize(("write", "params"), WRITE_THEN_SQL.values(), ids=WRITE_THEN_SQL.keys())
def test_the_upkeep_of_a_write_leaves_no_result_open(viewed, write, params, in_transaction):
    con = viewed.con
    con.execute("CREATE TABLE orders (id INTEGER, person INTEGER)")
    if in_transaction:
        con.execute("BEGIN")
    result = con.execute(write, params) if params is not None else con.execute(write)
    # as plain DuckDB runs them after the write, its answer unread
    con.sql("INSERT INTO orders VALUES (1, 7)")
    con.sql("INSERT INTO t VALUES (8, 'Bergen')")
    assert result.fetchall() == [(1,)]
    if in_transaction:
        con.execute("COMMIT")
    assert con.execute("SELECT count(*) FROM orders").fetchall() == [(1,)]
    assert in_step(con)


def test_a_replayed_result_keeps_its_values_and_types(viewed):
    con = viewed.con
    con.execute("ALTER TABLE t ADD COLUMN d DATE")
    con.execute("ALTER TABLE t ADD COLUMN w DOUBLE")
    con.execute("BEGIN")
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        # read by the upkeep, which looks for the rows its text names
        got = con.execute(
            "INSERT INTO t VALUES (9, 'it''s', DATE '2020-02-29', 0.1), (10, NULL, NULL, -1e300) "
            "RETURNING a, b, d, w"
        )
    con.sql("CREATE TABLE other (x INTEGER)")  # the replay is a finished result
    assert [d[1] for d in got.description] == ["INTEGER", "VARCHAR", "DATE", "DOUBLE"]
    assert got.fetchall() == [
        (9, "it's", datetime.date(2020, 2, 29), 0.1),
        (10, None, None, -1e300),
    ]
    con.execute("COMMIT")


TYPED_COLUMNS = (
    "k INTEGER, ti TINYINT, si SMALLINT, bi BIGINT, ut UTINYINT, us USMALLINT, ui UINTEGER, "
    "ub UBIGINT, hi HUGEINT, flag BOOLEAN, s VARCHAR, d DATE, n DECIMAL(9, 2), x DOUBLE"
)
TYPED_NAMES = "k, ti, si, bi, ut, us, ui, ub, hi, flag, s, d, n, x"
TYPED_ROWS = [
    (1, -128, -32768, -(2**63), 0, 0, 0, 0, -(2**100), True, "", "0044-03-15", "-1.50", -0.0),
    (
        2,
        127,
        32767,
        2**63 - 1,
        255,
        65535,
        2**32 - 1,
        2**64 - 1,
        2**100,
        False,
        "it's",
        "2024-02-29",
        "12.00",
        1e300,
    ),
    (3, None, None, None, None, None, None, None, None, None, None, None, None, None),
    (4, 0, 7, 10, 3, 4, 5, 6, 7, True, "x" * 40, "1970-01-01", "0.01", 0.1),
]


def test_written_rows_reach_the_view_in_the_databases_words_whatever_their_types(model):
    """Integers of every width, Booleans and text are handed over as they stand,
    other types as text; a row handed over so is retracted by an UPDATE's old
    rows, read back and written out in Python, so both must agree."""
    con = model.con
    con.execute(f"CREATE TABLE ty ({TYPED_COLUMNS})")
    sql = f"SELECT {TYPED_NAMES} FROM ty"
    con.execute(f"SELECT drev_create_incremental_view('tv', '{sql}', 'boolean')")
    # compared as text: the read-out gives some types back as text
    as_text = ", ".join(f"CAST({c} AS VARCHAR)" for c in TYPED_NAMES.split(", "))

    def in_step_as_text() -> bool:
        kept = con.execute(f"SELECT {as_text} FROM drev_fivm_view('tv')").fetchall()
        return ordered(kept) == query_rows(con, f"SELECT {as_text} FROM ty")

    placeholders = ", ".join("?" for _ in TYPED_NAMES.split(", "))
    for row in TYPED_ROWS:
        con.execute(f"INSERT INTO ty VALUES ({placeholders})", list(row)).fetchall()
    assert in_step_as_text()
    assert len(view_rows(con, "tv")) == 4
    con.execute("DELETE FROM ty WHERE k = 2").fetchall()  # read back
    con.execute("UPDATE ty SET s = 'moved' WHERE k = 1").fetchall()  # old rows read first
    assert in_step_as_text()
    # a column's type changed through the connection: its values are read anew
    # (as they stood they would be refused: a DOUBLE is handed over as text)
    con.execute("ALTER TABLE ty ALTER COLUMN ub TYPE DOUBLE")
    con.execute("INSERT INTO ty (k, ub) VALUES (5, 6)").fetchall()
    kept = con.execute("SELECT k, ub FROM drev_fivm_view('tv') WHERE k = 5").fetchall()
    assert kept == [(5, "6.0")]
    assert failures(model) == []


def test_a_value_of_a_type_not_read_as_it_stands_is_refused_by_name(model):
    con = model.con
    con.execute("CREATE TABLE tz (a INTEGER, d DOUBLE)")
    con.execute("SELECT drev_create_incremental_view('zv', 'SELECT a, d FROM tz', 'boolean')")
    call = (
        "SELECT drev_fivm_propagate_values('zv', 'tz', 1, 'true', {quiet}, false, 1, 2.5::DOUBLE)"
    )
    with pytest.raises(duckdb.Error, match="value 2 is of a type handed over as text only"):
        con._con.execute(call.format(quiet="false")).fetchall()
    assert con._con.execute(call.format(quiet="true")).fetchall() == [(False,)]
    refusal = con._con.execute("SELECT drev_fivm_last_refusal()").fetchall()[0][0]
    assert "cast it to VARCHAR" in refusal
    assert view_rows(con, "zv") == []


def test_the_values_of_only_the_columns_read_are_the_whole_rows_to_a_view(model):
    """drev_fivm_propagate_read_values takes the values of the columns a view
    reads, with the table's width now: the view is as the whole rows leave it,
    and a width, a count or a view that does not fit is refused by name."""
    con = model.con
    con.execute("CREATE TABLE r (a INTEGER, b VARCHAR, c INTEGER, d DOUBLE)")
    sql = "SELECT b, c FROM r WHERE c > 1"
    for name in ("whole", "narrow"):
        con.execute(f"SELECT drev_create_incremental_view('{name}', '{sql}', 'natural')")
    assert con.execute("SELECT drev_fivm_columns_read('narrow', 'r')").fetchall() == [(["b", "c"],)]
    rows = "SELECT range AS a, 'b' || (range % 3) AS b, range % 5 AS c, 0.5 AS d FROM range(5000)"
    for op, source in ((1, rows), (-1, rows + " WHERE a % 4 = 0")):
        whole = (
            f"drev_fivm_propagate_values('whole', 'r', {op}, 'true', false, false, a, b, c, NULL)"
        )
        narrow = (
            f"drev_fivm_propagate_read_values('narrow', 'r', {op}, 'true', false, false, 4, b, c)"
        )
        assert con._con.execute(
            f"SELECT bool_and({whole}), bool_and({narrow}) FROM ({source})"
        ).fetchall() == [(True, True)]
    read = "SELECT * FROM drev_fivm_view('{}')"
    kept = {n: ordered(con.execute(read.format(n)).fetchall()) for n in ("whole", "narrow")}
    assert kept["narrow"] == kept["whole"]
    recounted = f"SELECT b, c, count(*) FROM ({rows}) WHERE c > 1 AND a % 4 <> 0 GROUP BY ALL"
    assert kept["narrow"] == ordered(con.execute(recounted).fetchall())
    refused = {
        "has 4 columns, not 5": "'narrow', 'r', 1, 'true', false, false, 5, 'x', 2",
        "reads 2 columns of 'r', not 1": "'narrow', 'r', 1, 'true', false, false, 4, 'x'",
        "reads whole rows of 's' \\(or not that table\\)": "'narrow', 's', 1, 'true', false, false, 1, 1",
        "no incremental view is named": "'nowhere', 'r', 1, 'true', false, false, 4, 'x', 2",
    }
    for message, arguments in refused.items():
        with pytest.raises(duckdb.Error, match=message):
            con._con.execute(f"SELECT drev_fivm_propagate_read_values({arguments})").fetchall()
    assert ordered(con.execute(read.format("narrow")).fetchall()) == kept["narrow"]


def test_a_handle_names_the_view_table_op_and_settings_of_a_call(model):
    """drev_fivm_keep takes the values of the columns a view reads after one
    number, which drev_fivm_keep_handle gives for the view, table, op and
    settings (the same number for the same ones): the view is as its query over
    the same rows has it, and a handle that does not fit is refused by name."""
    con = model.con
    raw = con._con
    con.execute("CREATE TABLE r (a INTEGER, b VARCHAR, c INTEGER, d DOUBLE)")
    sql = "SELECT b, c FROM r WHERE c > 1"
    con.execute(f"SELECT drev_create_incremental_view('kv', '{sql}', 'natural')")

    def handle(op=1, quiet="false", width=4, view="kv"):
        call = f"SELECT drev_fivm_keep_handle('{view}', 'r', {op}, 'true', {quiet}, false, {width})"
        return raw.execute(call).fetchall()[0][0]

    insert, delete = handle(1), handle(-1)
    assert handle(1) == insert != delete
    rows = "SELECT range AS a, 'b' || (range % 3) AS b, range % 5 AS c FROM range(5000)"
    for number, source in ((insert, rows), (delete, rows + " WHERE a % 4 = 0")):
        kept_all = f"SELECT bool_and(drev_fivm_keep({number}, b, c)) FROM ({source})"
        assert raw.execute(kept_all).fetchall() == [(True,)]
    read = "SELECT * FROM drev_fivm_view('kv')"
    recounted = f"SELECT b, c, count(*) FROM ({rows}) WHERE c > 1 AND a % 4 <> 0 GROUP BY ALL"
    kept = ordered(con.execute(read).fetchall())
    assert kept == ordered(con.execute(recounted).fetchall())
    refused = {
        "no handle is numbered 999": "SELECT drev_fivm_keep(999, 'x', 2)",
        "name one handle \\(not NULL\\)": "SELECT drev_fivm_keep(NULL::BIGINT, 'x', 2)",
        "has 4 columns, not 5": f"SELECT drev_fivm_keep({handle(width=5)}, 'x', 2)",
        "reads 2 columns of 'r', not 1": f"SELECT drev_fivm_keep({insert}, 'x')",
        "the rows of one call name one handle": (
            f"SELECT drev_fivm_keep(CASE WHEN range = 0 THEN {insert} ELSE {delete} END, 'x', 2) "
            "FROM range(3)"
        ),
    }
    for message, statement in refused.items():
        with pytest.raises(duckdb.Error, match=message):
            raw.execute(statement).fetchall()
    with pytest.raises(duckdb.Error, match="no incremental view is named 'nowhere'"):
        handle(view="nowhere")
    # a quiet handle's refusal answers false, its reason kept
    quiet = handle(width=5, quiet="true")
    assert raw.execute(f"SELECT drev_fivm_keep({quiet}, 'x', 2)").fetchall() == [(False,)]
    assert "has 4 columns, not 5" in raw.execute("SELECT drev_fivm_last_refusal()").fetchall()[0][0]
    assert ordered(con.execute(read).fetchall()) == kept


def test_columns_a_view_never_reads_are_handed_over_as_null(model):
    """A write's rows reach a view with NULL in the columns it never reads (no
    text of them is made), and are the same rows to it as the whole rows an
    UPDATE retracts."""
    con = model.con
    con.execute("CREATE TABLE w (a INTEGER, b DOUBLE, c VARCHAR, d DATE, e INTEGER[])")
    sql = "SELECT c FROM w WHERE a > 0"
    con.execute(f"SELECT drev_create_incremental_view('wv', '{sql}', 'natural')")
    assert con.execute("SELECT drev_fivm_columns_read('wv', 'W')").fetchall() == [(["a", "c"],)]
    assert con.execute("SELECT drev_fivm_columns_read('wv', 'other')").fetchall() == [(None,)]
    con.execute(
        "INSERT INTO w SELECT range % 5, range / 7, 'c' || (range % 3), DATE '2024-01-01', [range] "
        "FROM range(3000)"
    ).fetchall()
    con.execute("UPDATE w SET c = 'moved' WHERE a = 2").fetchall()  # retracts whole rows
    con.execute("DELETE FROM w WHERE a = 3").fetchall()
    kept = ordered(con.execute("SELECT * FROM drev_fivm_view('wv')").fetchall())
    assert kept == ordered(con.execute(f"SELECT c, count(*) FROM ({sql}) GROUP BY c").fetchall())
    assert failures(model) == []


@pytest.mark.parametrize("width", [3, 10])
def test_batches_of_integer_keys_with_texts_and_nulls_among_them_keep_their_counts(model, width):
    """A batch's integer keys are read once ahead of their rows (a row with a
    text or a key too wide for that is read in its turn): inserts and deletes
    of many rows, in and out of a transaction, match the view's query."""
    con = model.con
    names = [f"c{i}" for i in range(width)]
    con.execute(f"CREATE TABLE wide ({', '.join(n + ' VARCHAR' for n in names)})")
    sql = f"SELECT {', '.join(names)} FROM wide"
    con.execute(f"SELECT drev_create_incremental_view('wide_v', '{sql}', 'natural')")
    # mostly small integers; every 7th row a text key, every 11th a NULL, with repeats
    values = ", ".join(
        f"CASE WHEN range % 7 = 0 THEN 't' || ((range + {i}) % 5) "
        f"WHEN range % 11 = 0 THEN NULL ELSE ((range + {i}) % 13)::VARCHAR END"
        for i in range(width)
    )
    con.execute(f"INSERT INTO wide SELECT {values} FROM range(500)").fetchall()
    con.execute("DELETE FROM wide WHERE c0 IN ('1', '2', 't3') OR c0 IS NULL").fetchall()

    def in_step_with_sql() -> bool:
        kept = ordered(con.execute("SELECT * FROM drev_fivm_view('wide_v')").fetchall())
        counted = f"SELECT {', '.join(names)}, count(*) FROM wide GROUP BY ALL"
        return kept == ordered(con.execute(counted).fetchall())

    assert in_step_with_sql()
    before = ordered(con.execute("SELECT * FROM drev_fivm_view('wide_v')").fetchall())
    con.begin()
    con.execute(f"INSERT INTO wide SELECT {values} FROM range(300)")
    con.execute("DELETE FROM wide WHERE c1 IN ('4', '5', 't1')")
    assert in_step_with_sql()
    con.rollback()
    assert ordered(con.execute("SELECT * FROM drev_fivm_view('wide_v')").fetchall()) == before
    assert in_step_with_sql()
    assert failures(model) == []


def test_integer_keys_handed_over_as_integers_join_as_their_texts_would(model):
    """A write's integer keys reach a join view as integers (a batch's first
    rows, and rows written one at a time, go by their text): either way a key
    is the same key, at the edges of the range kept small too, negative and
    beyond 32 bits included, so joins and deletes match the view's query."""
    con = model.con
    con.execute("CREATE TABLE f (id BIGINT, k BIGINT, u UBIGINT)")
    con.execute("CREATE TABLE d (k INTEGER, name VARCHAR)")
    sql = "SELECT f.id, f.u, d.name FROM f JOIN d ON f.k = d.k"
    con.execute(f"SELECT drev_create_incremental_view('fd', '{sql}', 'boolean')")
    as_text = sql.replace("f.u", "CAST(f.u AS VARCHAR)")  # the view reads UBIGINT back as text
    edges = [0, 1, 9, 10, 2**31 - 2, 2**31 - 1, -1, -(2**31), None]
    for key in edges:  # one row a statement: each goes by its text
        con.execute("INSERT INTO d VALUES (?, ?)", [key, f"n{key}"]).fetchall()
    big = [2**31, 2**32 + 5, 2**63 - 1, -(2**63)]
    keys = ", ".join("NULL" if k is None else str(k) for k in edges + big)
    con.execute(
        f"INSERT INTO f SELECT range, ([{keys}])[1 + range % {len(edges + big)}], "
        "CASE WHEN range % 3 = 0 THEN 18446744073709551615 ELSE range % 4 END FROM range(400)"
    ).fetchall()
    assert in_step(con, "fd", as_text)
    assert len(view_rows(con, "fd")) > 200
    con.execute("DELETE FROM f WHERE k IN (1, 2147483647, -1) OR id % 5 = 0").fetchall()
    con.execute("DELETE FROM d WHERE k = 2147483646").fetchall()
    assert in_step(con, "fd", as_text)
    assert failures(model) == []


def test_writes_of_small_integer_keys_alone_keep_a_counting_join_view(model):
    """Rows whose every value the view reads is a small integer or NULL reach a
    counting join view as integers alone: inserts and deletes of thousands of
    them match the view's query counted by SQL, and a write refused at a late
    row (a key already taken) leaves the view as it was."""
    con = model.con
    con.execute("CREATE TABLE fact (id BIGINT PRIMARY KEY, k INTEGER, g UTINYINT, amount DOUBLE)")
    con.execute("CREATE TABLE dim (id BIGINT, region VARCHAR)")
    sql = "SELECT d.region, f.g FROM fact AS f JOIN dim AS d ON f.k = d.id"
    con.execute(f"SELECT drev_create_incremental_view('fk', '{sql}', 'natural')")
    con.execute("INSERT INTO dim SELECT range, 'r' || (range % 3) FROM range(50)").fetchall()
    counted = f"SELECT region, g, count(*) FROM ({sql}) GROUP BY ALL"

    def kept() -> list:
        return ordered(con.execute("SELECT * FROM drev_fivm_view('fk')").fetchall())

    # keys past the dimension join nothing; every 13th g is NULL
    con.execute(
        "INSERT INTO fact SELECT range, range % 60, CASE WHEN range % 13 = 0 THEN NULL "
        "ELSE range % 7 END, 1.0 FROM range(6000)"
    ).fetchall()
    assert kept() == ordered(con.execute(counted).fetchall()) and len(kept()) > 20
    con.execute("DELETE FROM fact WHERE id % 4 = 1 OR g IS NULL").fetchall()
    assert kept() == ordered(con.execute(counted).fetchall())
    before = kept()
    with pytest.raises(duckdb.ConstraintException):
        con.execute("INSERT INTO fact SELECT 10000 - range, range % 50, 1, 1.0 FROM range(4002)")
    assert kept() == before == ordered(con.execute(counted).fetchall())
    assert failures(model) == []
