"""The engine's incremental views through a real DuckDB connection: a view's
rows after any mix of inserts and deletes equal its query run over the
tables, refusals leave views untouched, and rows handed over in a
connection's transaction are seen by it alone until it commits."""

from __future__ import annotations

import random

import duckdb
import pytest

TABLES = {
    "a": "k BIGINT, x VARCHAR, w DOUBLE",
    "b": "k BIGINT, y BIGINT",
    "c": "y BIGINT, z VARCHAR",
}

# name, query, semiring
VIEWS = [
    ("sel", "SELECT a.k, a.x FROM a WHERE a.w > 2 AND a.x <> 'q'", "boolean"),
    ("proj", "SELECT DISTINCT x FROM a", "counting"),
    ("ab", "SELECT a.x, b.y FROM a JOIN b ON a.k = b.k", "counting"),
    (
        "abc",
        "SELECT a.k, c.z FROM a, b, c WHERE a.k = b.k AND b.y = c.y AND c.z IS NOT NULL",
        "boolean",
    ),
    ("abc_n", "SELECT a.x AS name, c.z FROM a JOIN b USING (k) JOIN c ON c.y = b.y", "natural"),
]


def random_row(rng: random.Random, table: str) -> tuple:
    if table == "a":
        return (rng.randint(0, 5), rng.choice(["p", "q", "r", None]), rng.choice([1.0, 2.5, 3.0]))
    if table == "b":
        return (rng.randint(0, 5), rng.randint(0, 3))
    return (rng.randint(0, 3), rng.choice(["s", "t", None]))


def propagate(
    con, view: str, table: str, op: int, rows: list[tuple], payload: str = "true"
) -> None:
    """One statement for the whole batch, values cast to text by DuckDB."""
    if not rows:
        return
    width = len(rows[0])
    cols = ", ".join(f"c{i}" for i in range(width))
    values = ", ".join(f"CAST(c{i} AS VARCHAR)" for i in range(width))
    group = "(" + ", ".join(["?"] * width) + ")"
    con.execute(
        f"SELECT drev_fivm_propagate(?, ?, ?, [{values}], ?, false) "
        f"FROM (VALUES {', '.join([group] * len(rows))}) AS t({cols})",
        [view, table, op, payload, *[v for row in rows for v in row]],
    ).fetchall()


def view_rows(con, view: str, semiring: str) -> list[tuple]:
    rows = con.execute("SELECT * FROM drev_fivm_view(?)", [view]).fetchall()
    if semiring == "boolean":
        assert all(row[-1] is True for row in rows)
        return sorted((row[:-1] for row in rows), key=repr)
    return sorted(rows, key=repr)


def recomputed(con, query: str, semiring: str) -> list[tuple]:
    if semiring == "boolean":
        return sorted(con.execute(f"SELECT DISTINCT * FROM ({query})").fetchall(), key=repr)
    # a DISTINCT query's rows are a set: each is there once
    rows = con.execute(f"SELECT *, count(*) FROM ({query}) GROUP BY ALL").fetchall()
    return sorted(rows, key=repr)


@pytest.fixture
def tables(engine):
    for name, schema in TABLES.items():
        engine.execute(f"CREATE TABLE {name} ({schema})")
    return engine


def test_views_follow_random_inserts_and_deletes(tables):
    con = tables
    for name, query, semiring in VIEWS:
        assert con.execute(
            "SELECT drev_create_incremental_view(?, ?, ?)", [name, query, semiring]
        ).fetchall() == [(name,)]
    rng = random.Random(7)
    for step in range(120):
        table = rng.choice(list(TABLES))
        present = con.execute(f"SELECT * FROM {table}").fetchall()
        if present and rng.random() < 0.4:
            gone = rng.sample(present, min(len(present), rng.randint(1, 3)))
            for row in gone:
                # one copy of a duplicated row at a time, as a DELETE ... RETURNING of one row would
                con.execute(
                    f"DELETE FROM {table} WHERE rowid = (SELECT min(rowid) FROM {table} WHERE "
                    + " AND ".join(
                        f"{col.split()[0]} IS NOT DISTINCT FROM ?"
                        for col in TABLES[table].split(", ")
                    )
                    + ")",
                    list(row),
                )
            op, rows = -1, gone
        else:
            rows = [random_row(rng, table) for _ in range(rng.randint(1, 4))]
            group = "(" + ", ".join(["?"] * len(rows[0])) + ")"
            con.execute(
                f"INSERT INTO {table} VALUES {', '.join([group] * len(rows))}",
                [v for r in rows for v in r],
            )
            op = 1
        for name in con.execute("SELECT drev_fivm_views_for_table(?)", [table]).fetchall()[0][0]:
            propagate(con, name, table, op, rows)
        for name, query, semiring in VIEWS:
            assert view_rows(con, name, semiring) == recomputed(con, query, semiring), (step, name)


def test_views_for_a_table_ignore_case_and_answer_empty_for_unknown_tables(tables):
    con = tables
    for name, query, semiring in VIEWS:
        con.execute(
            "SELECT drev_create_incremental_view(?, ?, ?)", [name, query, semiring]
        ).fetchall()
    assert sorted(con.execute("SELECT drev_fivm_views_for_table('A')").fetchall()[0][0]) == [
        "ab",
        "abc",
        "abc_n",
        "proj",
        "sel",
    ]
    # the views a plain write keeps: Boolean ones, and counting ones (a plain row counts once)
    assert con.execute("SELECT drev_fivm_boolean_views_for_table('C')").fetchall()[0][0] == [
        "abc",
        "abc_n",
    ]
    assert con.execute(
        "SELECT drev_fivm_views_for_table('nothing'), drev_fivm_views_for_table(NULL)"
    ).fetchall() == [([], [])]


def test_read_out_is_typed_by_the_tables_columns(tables):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('ab', 'SELECT a.k, a.w, b.y FROM a JOIN b USING (k)', 'real')"
    )
    propagate(con, "ab", "a", 1, [(1, "p", 2.5)], payload="3")
    con.execute("SELECT drev_fivm_propagate('ab', 'b', 1, ['1', '7'], '4', false)").fetchall()
    described = con.execute("DESCRIBE SELECT * FROM drev_fivm_view('ab')").fetchall()
    assert [(row[0], row[1]) for row in described] == [
        ("k", "BIGINT"),
        ("w", "DOUBLE"),
        ("y", "BIGINT"),
        ("payload", "DOUBLE"),
    ]
    # the payload is the product of the joined rows' weights
    assert con.execute("SELECT * FROM drev_fivm_view(?)", ["ab"]).fetchall() == [(1, 2.5, 7, 12.0)]


BAD_CALLS = [
    (
        "SELECT drev_fivm_propagate('nope', 'a', 1, ['1', 'p', '1'], 'true')",
        "no incremental view is named 'nope'",
    ),
    (
        "SELECT drev_fivm_propagate('sel', 'a', 2, ['1', 'p', '1'], 'true')",
        "incremental view 'sel'",
    ),
    (
        "SELECT drev_fivm_propagate('sel', 'a', 1, ['1'], 'true')",
        "incremental view 'sel': a row of 'a' has 3",
    ),
    ("SELECT drev_fivm_propagate('sel', 'b', 1, ['1', '2'], 'true')", "incremental view 'sel'"),
    (
        "SELECT drev_fivm_propagate('sel', 'a', NULL, ['1', 'p', '1'], 'true')",
        "incremental view 'sel'",
    ),
    ("SELECT drev_fivm_propagate('sel', 'a', 1, NULL, 'true')", "incremental view 'sel'"),
    ("SELECT drev_fivm_propagate('ab', 'b', 1, ['1', '2'], 'many')", "incremental view 'ab'"),
    (
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')",
        "'sel' exists already",
    ),
    (
        "SELECT drev_create_incremental_view('v2', 'SELECT k FROM a', 'bogus')",
        "incremental view 'v2': unknown semiring",
    ),
    (
        "SELECT drev_create_incremental_view('v2', 'SELECT k FROM a, a AS a2', 'boolean')",
        "incremental view 'v2'",
    ),
    (
        "SELECT drev_create_incremental_view('v2', 'SELECT k FROM missing', 'boolean')",
        "incremental view 'v2'",
    ),
    ("SELECT drev_create_incremental_view('v2', 'SELEC k', 'boolean')", "incremental view 'v2'"),
    (
        "SELECT drev_create_incremental_view('v2', 'SELECT count(*) FROM a', 'boolean')",
        "incremental view 'v2'",
    ),
    (
        "SELECT drev_create_incremental_view(NULL, 'SELECT k FROM a', 'boolean')",
        "view must not be NULL",
    ),
    ("SELECT drev_fivm_transaction('later')", "action must be"),
    ("SELECT * FROM drev_fivm_view('nope')", "no incremental view is named 'nope'"),
]


@pytest.mark.parametrize(("sql", "message"), BAD_CALLS)
def test_bad_calls_are_refused_naming_the_view_and_change_nothing(tables, sql, message):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    con.execute(
        "SELECT drev_create_incremental_view('ab', 'SELECT x, y FROM a JOIN b USING (k)', 'counting')"
    )
    propagate(con, "sel", "a", 1, [(1, "p", 1.0)])
    with pytest.raises(duckdb.Error, match="drev: ") as raised:
        con.execute(sql).fetchall()
    assert message in str(raised.value)
    assert con.execute("SELECT * FROM drev_fivm_view('sel')").fetchall() == [(1, True)]
    assert not con.execute("SELECT 1 FROM duckdb_functions() WHERE function_name = 'v2'").fetchall()


def test_a_batch_with_one_bad_row_changes_nothing(tables):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    with pytest.raises(duckdb.Error, match="drev: incremental view 'sel'"):
        con.execute(
            "SELECT drev_fivm_propagate('sel', 'a', 1, v, 'true', false) "
            "FROM (VALUES (['1', 'p', '1']), (['2', 'p', '1']), (['3'])) AS t(v)"
        ).fetchall()
    assert con.execute("SELECT * FROM drev_fivm_view('sel')").fetchall() == []


def test_a_delete_of_a_row_never_received_does_not_cancel_its_later_insert(tables):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    propagate(con, "sel", "a", -1, [(1, "p", 1.0)])
    propagate(con, "sel", "a", 1, [(1, "p", 1.0)])
    assert con.execute("SELECT * FROM drev_fivm_view('sel')").fetchall() == [(1, True)]


@pytest.fixture
def two_connections(tables):
    """Two connections of one database, with the Boolean view sel over a's keys."""
    tables.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    return tables, tables.cursor()


def seen(con, view="sel"):
    """The keys of a one-column view, as `con` sees them."""
    return sorted(
        row[0] for row in con.execute(f"SELECT k FROM drev_fivm_view('{view}')").fetchall()
    )


def test_a_transaction_sees_its_rows_alone_until_commit_and_rollback_undoes_them(
    two_connections,
):
    mine, other = two_connections
    mine.execute("SELECT drev_fivm_transaction('begin')").fetchall()
    propagate(mine, "sel", "a", 1, [(1, "p", 1.0)])
    assert (seen(mine), seen(other)) == ([1], [])
    mine.execute("SELECT drev_fivm_transaction('rollback')").fetchall()
    assert (seen(mine), seen(other)) == ([], [])

    mine.execute("SELECT drev_fivm_transaction('BEGIN')").fetchall()
    propagate(mine, "sel", "a", 1, [(2, "p", 1.0)])
    propagate(other, "sel", "a", 1, [(3, "p", 1.0)])  # committed at once, outside any transaction
    # a transaction reads what others committed since it began, with its own rows
    assert (seen(mine), seen(other)) == ([2, 3], [3])
    mine.execute("SELECT drev_fivm_transaction('commit')").fetchall()
    assert (seen(mine), seen(other)) == ([2, 3], [2, 3])
    # commit and rollback without a transaction change nothing
    mine.execute(
        "SELECT drev_fivm_transaction('rollback'), drev_fivm_transaction('commit')"
    ).fetchall()
    assert seen(mine) == [2, 3]


# After rows 1 (settled under token 7) and then: what the rollback of a failing
# statement, given a token, leaves in the view.
SETTLED_THEN = {
    "its own token takes them back": ([], "rollback_7", []),
    "another statement's token does not": ([], "rollback_8", [1]),
    "once the connection begins again": ([2], "rollback_7", [1]),
    "nor once it commits": ([], "commit_then_rollback_7", [1]),
}


@pytest.mark.parametrize(("more", "then", "left"), SETTLED_THEN.values(), ids=SETTLED_THEN.keys())
def test_a_settled_write_stands_for_all_and_only_its_own_failure_takes_it_back(
    two_connections, more, then, left
):
    """drev_fivm_settle ends the transaction inside the writing statement: every
    connection sees its rows at once, and they stay undoable by that statement
    alone (its token) until the connection's next transaction begins or ends."""
    mine, other = two_connections
    mine.execute("SELECT drev_fivm_transaction('begin')").fetchall()
    propagate(mine, "sel", "a", 1, [(1, "p", 1.0)])
    assert mine.execute("SELECT drev_fivm_settle(1, 7)").fetchall() == [(1,)]
    assert (seen(mine), seen(other)) == ([1], [1])
    if more:  # a later statement's rows open a new transaction
        mine.execute("SELECT drev_fivm_transaction('begin')").fetchall()
        propagate(mine, "sel", "a", 1, [(k, "p", 1.0) for k in more])
    if then == "commit_then_rollback_7":
        mine.execute("SELECT drev_fivm_transaction('commit')").fetchall()
    token = 8 if then == "rollback_8" else 7
    mine.execute("SELECT drev_fivm_transaction('rollback', ?)", [token]).fetchall()
    assert (seen(mine), seen(other)) == (left, left)


def test_a_quiet_refusal_answers_false_and_leaves_the_callers_transaction_alive(tables):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    con.execute("BEGIN")
    con.execute("INSERT INTO a VALUES (1, 'p', 1.0)")
    answer = con.execute(
        "SELECT bool_and(drev_fivm_propagate('sel', 'a', 1, v, 'true', true)) "
        "FROM (VALUES (['1', 'p', '1']), (['2'])) AS t(v)"
    ).fetchall()
    assert answer == [(False,)]
    refusal = con.execute("SELECT drev_fivm_last_refusal(), drev_fivm_last_refusal()").fetchall()[0]
    assert refusal[0].startswith("drev: incremental view 'sel': a row of 'a' has 3 columns")
    assert refusal[1] is None  # read once
    con.execute("COMMIT")  # the transaction was not aborted: the user's row stands
    assert con.execute("SELECT count(*) FROM a").fetchall() == [(1,)]
    assert con.execute("SELECT * FROM drev_fivm_view('sel')").fetchall() == []


def test_a_dropped_view_is_gone_and_its_name_free_again(tables):
    con = tables
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT k FROM a', 'boolean')"
    ).fetchall()
    propagate(con, "sel", "a", 1, [(1, "p", 1.0)])
    assert con.execute("SELECT drev_drop_incremental_view('SEL')").fetchall() == [("SEL",)]
    assert con.execute("SELECT drev_fivm_views_for_table('a')").fetchall() == [([],)]
    with pytest.raises(duckdb.Error, match="drev: no incremental view is named 'sel'"):
        con.execute("SELECT drev_drop_incremental_view('sel')").fetchall()
    con.execute(
        "SELECT drev_create_incremental_view('sel', 'SELECT x FROM a', 'boolean')"
    ).fetchall()
    assert con.execute("SELECT * FROM drev_fivm_view('sel')").fetchall() == []
