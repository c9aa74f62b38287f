"""A stored plan's text runs parsed once: each run still binds against the catalog
and reads the rows as they are then, on whichever connection runs it."""

from __future__ import annotations

import threading

import duckdb
import pandas as pd
import pytest

from korvo_duckdb import Model
from korvo_duckdb.parsed_statements import parsed
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.types import Integer, String


def test_a_text_run_again_reads_what_its_names_name_now() -> None:
    con = duckdb.connect()
    con.execute("CREATE TABLE t AS SELECT range AS v FROM range(3)")
    con.execute("CREATE VIEW w AS SELECT v * 2 AS v FROM t")
    sql = "SELECT v FROM w ORDER BY v"
    assert fetch_frame(con, sql)["v"].tolist() == [0, 2, 4]
    # New rows, then the view and the table replaced by others of other types.
    con.execute("INSERT INTO t VALUES (10)")
    assert fetch_frame(con, sql)["v"].tolist() == [0, 2, 4, 20]
    con.execute("CREATE OR REPLACE TABLE t AS SELECT 'x' || range AS v FROM range(2)")
    con.execute("CREATE OR REPLACE VIEW w AS SELECT v || '!' AS v FROM t")
    assert fetch_frame(con, sql)["v"].tolist() == ["x0!", "x1!"]
    con.execute("DROP VIEW w")
    with pytest.raises(duckdb.CatalogException):
        fetch_frame(con, sql)


def test_one_parse_serves_connections_on_threads_each_with_its_own_rows() -> None:
    sql = "SELECT sum(v) AS s FROM t"
    answers: dict[int, int] = {}

    def run(n: int) -> None:
        con = duckdb.connect()
        con.execute(f"CREATE TABLE t AS SELECT range AS v FROM range({n})")
        for _ in range(50):
            answers[n] = int(fetch_frame(con, sql)["s"][0])

    threads = [threading.Thread(target=run, args=(n,)) for n in (10, 100, 1000, 10000)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == {n: n * (n - 1) // 2 for n in (10, 100, 1000, 10000)}


@pytest.mark.parametrize(
    "sql",
    [
        "INSERT INTO t VALUES (1)",  # a write goes by its text
        "SELECT 1; SELECT 2",  # several statements
        "SELECT FROM WHERE",  # no parse: its run reports why
    ],
)
def test_what_is_no_single_read_is_handed_on_as_text(sql: str) -> None:
    con = duckdb.connect()
    assert parsed(sql, con) is sql
    assert parsed(sql, con) is sql


def test_a_question_asked_again_after_writes_answers_as_plain_sql() -> None:
    model = Model("parsed_statements_question")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(id=1, name="ada"), person.new(id=2, name="bo"))
    p = person.ref()
    query = model.select(p.id, p.name).where(p.id > 1)
    for step in range(3):
        got = query.to_df().sort_values("id").reset_index(drop=True)
        want = model.con.execute("SELECT id, name FROM person WHERE id > 1 ORDER BY id").df()
        pd.testing.assert_frame_equal(got, want, check_dtype=False)
        model.con.execute("INSERT INTO person VALUES (?, ?)", [10 + step, f"p{step}"])
