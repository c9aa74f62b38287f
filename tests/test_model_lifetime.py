"""A model no one refers to any longer lets go of its database."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import weakref

import duckdb
import pytest

from korvo_duckdb.model import Model
from korvo_duckdb.query import get_active_model
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String

_OPEN_FOR_WRITING = (
    "import duckdb, sys; con = duckdb.connect(sys.argv[1]); "
    "con.execute('CREATE TABLE IF NOT EXISTS probe (x INTEGER)'); "
    "print(con.execute('SELECT count(*) FROM person').fetchall()[0][0])"
)


def _open_elsewhere(path) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", _OPEN_FOR_WRITING, str(path)],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_a_dropped_model_closes_its_database_for_other_processes(tmp_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = tmp_path / "shop.duckdb"
    model = Model(db_path=str(path))
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.con.execute("INSERT INTO person VALUES (1, 'Ada')").fetchall()
    assert _open_elsewhere(path).returncode != 0  # held while the model lives
    del model, person
    gc.collect()
    opened = _open_elsewhere(path)
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.strip() == "1"
    with pytest.raises(ValueError, match="No active Model"):
        get_active_model()


def test_the_active_model_is_the_newest_one_still_alive(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    first = Model()
    second = Model()
    assert get_active_model() is second
    del second
    gc.collect()
    with pytest.raises(ValueError, match="No active Model"):
        get_active_model()
    first.con._con.close()


def test_a_dropped_model_that_solved_again_closes_its_database(tmp_path, monkeypatch):
    # A re-solve leaves its prints' statement prepared on the engine's
    # connection; it must not hold the database once the model is gone.
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = tmp_path / "plan.duckdb"
    model = Model(db_path=str(path))
    person = model.Concept("Person", identify_by={"id": Integer})
    person.hours = model.Property(f"{person} works {Float:hours}")
    person.most = model.Property(f"{person} works at most {Float:most}")
    model.con.execute("INSERT INTO person VALUES (1, NULL, 8.0), (2, NULL, 6.0)").fetchall()
    problem = Problem(model)
    problem.solve_for(person.hours, lower=0, upper=person.most)
    problem.maximize(agg.sum(person.hours))
    for most in (8.0, 5.0):
        model.con.execute("UPDATE person SET most = ? WHERE id = 1", [most]).fetchall()
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(most + 6.0)
    del model, person, problem
    gc.collect()
    opened = _open_elsewhere(path)
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.strip() == "2"


# -- the database and its threads go with the model ------------------------------------


def _threads() -> int:
    return len(os.listdir("/proc/self/task"))


def _database_threads(con) -> int:
    """The threads DuckDB runs for the database `con` is on: workers and I/O."""
    workers, io = con.execute(
        "SELECT current_setting('threads'), current_setting('async_threads')"
    ).fetchone()
    return int(workers) - 1 + int(io)


def _used_shop(model):
    """A model put to use: a declaration, a write, a rule evaluated, a query read."""
    customer = model.Concept("Customer", identify_by={"id": String})
    store = model.Concept("Store", identify_by={"code": String})
    visited = model.Relationship(f"{customer} visited {store}")
    liked = model.Relationship(f"{customer} liked {store}")
    model.con.execute("INSERT INTO customer VALUES ('c1'), ('c2')").fetchall()
    model.define(store.new(code="S1"))
    model.define(visited(customer.lookup(id="c1"), store.lookup(code="S1")))
    a, b = customer.ref(), store.ref()
    model.where(visited(a, b)).define(liked(a, b))
    frame = model.where(liked(a, b)).select(a.id, b.code).to_df()
    assert [tuple(row) for row in frame.itertuples(index=False)] == [("c1", "S1")]
    return customer, store, visited, liked


def _read_reopened(path, sql: str) -> list:
    """The rows of `sql` on the file at `path` opened anew, in settings DuckDB
    refuses while another connection still holds the database open."""
    reopened = duckdb.connect(path, config={"threads": 1})
    try:
        return reopened.execute(sql).fetchall()
    finally:
        reopened.close()


def _collected(model_ref) -> None:
    # The model and its declarations refer to each other: only the cycle
    # collector frees them, and the model's connection with them.
    gc.collect()
    assert model_ref() is None


_LET_GO = ["closed", "closed with a cursor open", "dropped"]


def _let_go(how, model):
    """Close `model`'s connection (with a cursor of it in use), or return it for
    the caller to drop."""
    if how == "dropped":
        return
    cursor = model.con.cursor() if how == "closed with a cursor open" else None
    if cursor is not None:
        assert cursor.execute("SELECT count(*) FROM customer").fetchall() == [(2,)]
    model.con.close()
    for con in (model.con, cursor):
        if con is not None:
            with pytest.raises(duckdb.ConnectionException):
                con.execute("SELECT 1")


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the threads in /proc")
@pytest.mark.parametrize("how", _LET_GO)
def test_a_model_let_go_of_ends_its_database_and_its_threads(how, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    model = Model()
    used = _used_shop(model)
    own = _database_threads(model.con)
    model_ref = weakref.ref(model)
    before = _threads()
    _let_go(how, model)
    if how == "dropped":
        del model, used
        _collected(model_ref)
    after = _threads()
    assert before - after >= own, f"{before} threads before, {after} after; the database ran {own}"


@pytest.mark.parametrize("how", _LET_GO)
def test_a_file_database_is_free_for_another_opening_once_its_model_lets_go(
    how, tmp_path, monkeypatch
):
    # DuckDB hands out the database still open for a path; one opened with other
    # settings is refused while it is.
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = str(tmp_path / "shop.duckdb")
    model = Model(db_path=path)
    used = _used_shop(model)
    model_ref = weakref.ref(model)
    with pytest.raises(duckdb.ConnectionException, match="different configuration"):
        duckdb.connect(path, config={"threads": 1})
    _let_go(how, model)
    if how == "dropped":
        del model, used
        _collected(model_ref)
    rows = _read_reopened(path, "SELECT * FROM rel_customer_liked_store")
    assert len(rows) == 1


def test_closing_one_of_two_models_on_a_database_leaves_the_other_answering(tmp_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = str(tmp_path / "shared.duckdb")
    first = Model(db_path=path)
    _used_shop(first)
    second = Model(db_path=path)  # DuckDB hands it the database the first has open
    customer = second.Concept("Customer", identify_by={"id": String})
    store = second.Concept("Store", identify_by={"code": String})
    visited = second.Relationship(f"{customer} visited {store}")
    trusted = second.Relationship(f"{customer} trusted {store}")
    a, b = customer.ref(), store.ref()
    second.where(visited(a, b)).define(trusted(a, b))
    first.con.close()
    # the rule's evaluation runs on the engine's own connections to the database
    second.con.execute("INSERT INTO rel_customer_visited_store VALUES ('c2', 'S1')").fetchall()
    frame = second.where(trusted(a, b)).select(a.id, b.code).to_df()
    assert sorted(tuple(row) for row in frame.itertuples(index=False)) == [
        ("c1", "S1"),
        ("c2", "S1"),
    ]
    second.con.close()


def test_declarations_still_queued_when_a_model_is_dropped_reach_its_file(tmp_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = str(tmp_path / "late.duckdb")
    model = Model(db_path=path)
    person = model.Concept("Person", identify_by={"id": Integer})
    assert model.con.__dict__.get("_queued_ddl") is not None, "the table must still be queued"
    model_ref = weakref.ref(model)
    del model, person
    _collected(model_ref)
    tables = _read_reopened(path, "SELECT table_name FROM duckdb_tables()")
    assert ("person",) in tables


def test_a_handed_in_connection_outlives_the_dropped_model(drev_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model = Model(connection=con)
    used = _used_shop(model)
    model_ref = weakref.ref(model)
    del model, used
    _collected(model_ref)
    try:
        assert con.execute("SELECT id FROM customer ORDER BY id").fetchall() == [("c1",), ("c2",)]
        con.execute("INSERT INTO customer VALUES ('c3')")
        assert con.execute("SELECT count(*) FROM customer").fetchall() == [(3,)]
    finally:
        con.close()


def test_a_relation_read_from_a_dropped_model_still_answers(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    model = Model()
    customer = model.Concept("Customer", identify_by={"id": String})
    model.con.execute("INSERT INTO customer VALUES ('c1'), ('c2')").fetchall()
    relation = model.con.sql("SELECT id FROM customer ORDER BY id")
    model_ref = weakref.ref(model)
    del model, customer
    _collected(model_ref)
    assert relation.fetchall() == [("c1",), ("c2",)]


def test_dropped_models_are_collected_while_more_are_made(monkeypatch):
    # No collection of Python's own comes (one of long-lived objects may wait
    # for dozens of models); making models frees the dropped ones all the same.
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    made = []
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(20):
            model = Model()
            model.Concept("Thing", identify_by={"id": Integer})
            made.append(weakref.ref(model))
            del model
        # counted before collections resume: the first would free them all
        standing = sum(ref() is not None for ref in made)
    finally:
        if was_enabled:
            gc.enable()
    assert standing <= 10, f"{standing} of 20 dropped models still stand"
