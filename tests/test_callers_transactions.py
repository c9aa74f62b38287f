"""The library's work around a transaction the caller opens on the model's connection.

A define still queued when the caller opens a transaction lands before it, by
every road that opens one, so the caller's rollback takes only their own
writes. A load refused inside the caller's transaction is refused before it
writes, leaving the transaction usable; where a failure did abort it, the
caller's COMMIT raises instead of rolling back unannounced.
"""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.model import Model


def rows(con, sql):
    return sorted(con.execute(sql).fetchall())


def _cursor_begin(model):
    cursor = model.con.cursor()
    cursor.begin()
    return cursor


def _cursor_statement(model):
    cursor = model.con.cursor()
    cursor.execute("BEGIN").fetchall()
    return cursor


def _statement(text):
    return lambda model: (model.con.execute(text).fetchall(), model.con)[1]


# Each opens a transaction and answers the connection it is open on.
OPENERS = {
    "begin()": lambda model: (model.con.begin(), model.con)[1],
    "BEGIN": _statement("BEGIN"),
    "BEGIN TRANSACTION": _statement("BEGIN TRANSACTION"),
    "START TRANSACTION": _statement("START TRANSACTION"),
    "sql('BEGIN')": lambda model: (model.con.sql("BEGIN"), model.con)[1],
    "cursor().begin()": _cursor_begin,
    "cursor BEGIN": _cursor_statement,
}
CLOSERS = {
    "ROLLBACK": lambda con: con.execute("ROLLBACK").fetchall(),
    "rollback()": lambda con: con.rollback(),
}


@pytest.fixture
def network():
    """An adopted `stops` table and `links` with two key columns, and a define of a
    link queued (its lookups read other rows) before any transaction."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
    con.execute("INSERT INTO stops VALUES (1), (2)")
    con.execute("CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT)")
    model = Model("x", connection=con)
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.define(link.new(link_id=10, src=stop.lookup(id=1), dst=stop.lookup(id=2)))
    yield model
    model.con.close()


@pytest.mark.parametrize("close", CLOSERS.values(), ids=CLOSERS.keys())
@pytest.mark.parametrize("open_transaction", OPENERS.values(), ids=OPENERS.keys())
def test_a_define_queued_before_a_transaction_outlives_its_rollback(
    network, open_transaction, close
):
    con = open_transaction(network)
    con.execute("INSERT INTO links VALUES (11, 2, 1)").fetchall()
    assert rows(con, "SELECT link_id FROM links") == [(10,), (11,)]
    close(con)
    assert rows(network.con, "SELECT link_id, src, dst FROM links") == [(10, 1, 2)]


@pytest.fixture
def staff(model):
    """P works for C (a key column of p); C 'A' committed."""
    company = model.Concept("C", identify_by={"code": String})
    person = model.Concept("P", identify_by={"id": Integer})
    person.emp = model.Property(f"{person} works for {company:emp}")
    model.define(company.new(code="A"))
    return model, company, person


def _frame_keys(model, company, person):
    data = model.data(pd.DataFrame({"id": [7, 8], "c": ["A", "ZZ"]}))
    return (person.new(id=data.id, emp=data.c),)


# Loads that name the C 'ZZ', which does not exist.
REFUSED_LOADS = {
    "frame key column": _frame_keys,
    "literal key": lambda model, company, person: (person.new(id=7, emp="ZZ"),),
    "lookup": lambda model, company, person: (person.new(id=7, emp=company.lookup(code="ZZ")),),
}


@pytest.mark.parametrize("load", REFUSED_LOADS.values(), ids=REFUSED_LOADS.keys())
def test_a_load_refused_inside_the_callers_transaction_keeps_their_writes(staff, load):
    model, company, person = staff
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('MINE')")
    with pytest.raises(ValueError, match="ZZ"):
        model.define(*load(model, company, person))
        model.con.execute("SELECT 1").fetchall()
    model.con.execute("COMMIT")
    assert rows(model.con, "SELECT code FROM c") == [("A",), ("MINE",)]
    assert rows(model.con, "SELECT id FROM p") == []


# Each commits the connection's open transaction.
COMMITS = {
    "COMMIT": lambda con: con.execute("COMMIT").fetchall(),
    "END": lambda con: con.execute("END").fetchall(),
    "commit()": lambda con: con.commit(),
    "sql('COMMIT')": lambda con: con.sql("COMMIT"),
}


@pytest.mark.parametrize("commit", COMMITS.values(), ids=COMMITS.keys())
def test_the_commit_of_a_transaction_a_load_aborted_raises(staff, commit):
    """A lookup through what the load itself writes is judged after its writes: the
    refusal aborts the caller's transaction, whose COMMIT then raises instead of
    rolling back their writes unannounced, until they roll it back."""
    model, company, person = staff
    person.code = model.Property(f"{person} has {String:code}")
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('MINE')")
    with pytest.raises(ValueError, match="ZZ") as refusal:
        model.define(person.new(id=7, code="ZZ"), person.emp(company.lookup(code=person.code)))
        model.con.execute("SELECT 1").fetchall()
    assert any("COMMIT raises" in note for note in refusal.value.__notes__)
    for _ in range(2):
        with pytest.raises(duckdb.TransactionException, match="COMMIT refused.*ZZ"):
            commit(model.con)
    model.con.rollback()
    assert rows(model.con, "SELECT code FROM c") == [("A",)]
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO c (code) VALUES ('NEXT')")
    commit(model.con)
    assert rows(model.con, "SELECT code FROM c") == [("A",), ("NEXT",)]
