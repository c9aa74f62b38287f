"""Queued catalog registrations go out through the proxy before the statements
that could read the engine's catalog."""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb import catalog_batch
from korvo_duckdb.catalog_batch import queue
from korvo_duckdb.proxy import ConnectionProxy


def concept(name: str) -> tuple[str, str, str, str]:
    return (name, name.lower(), "id", "")


def is_registered(con, name: str) -> bool:
    ast = f"[9,,,[10,,,[1,id,x]][11,,,][12,,,][13,,,[0,x,{name}]][15,,,]]"
    try:
        con.execute("SELECT drev_compile_ast(?)", [ast]).fetchall()
    except duckdb.Error:
        return False
    return True


def pending(model) -> int:
    batch = model.__dict__.get("_pending_catalog_batch")
    return 0 if batch is None else len(batch)


@pytest.fixture
def queued(model):
    """A model with one concept's registration queued and its table created."""
    model.con._con.execute("CREATE TABLE person (id INTEGER)")
    queue(model, "drev_register_concept", concept("Person"))
    assert pending(model) == 1
    return model


def test_schema_only_ddl_lets_registrations_accumulate_and_the_next_statement_flushes(queued):
    queued.con.execute("CREATE TABLE pet (id INTEGER)")
    queued.con.execute("ALTER TABLE pet ADD COLUMN name VARCHAR")
    assert pending(queued) == 1
    queue(queued, "drev_register_concept", concept("Pet"))
    assert queued.con.execute("SELECT 42").fetchall() == [(42,)]
    assert pending(queued) == 0
    assert "_pending_catalog_batch" not in queued.__dict__
    assert is_registered(queued.con._con, "Person") and is_registered(queued.con._con, "Pet")


def test_a_catalog_neutral_statement_issues_nothing_and_its_marker_is_one_shot(queued):
    assert queued.con.execute_catalog_neutral("SELECT ?::INTEGER", [7]).fetchall() == [(7,)]
    assert pending(queued) == 1
    assert "_suppress_registration_flush" not in queued.con.__dict__
    queued.con.execute("SELECT 1").fetchall()
    assert pending(queued) == 0


def test_begin_issues_the_registrations_outside_the_transaction(queued):
    queued.con.execute("BEGIN")
    queued.con.execute("ROLLBACK")
    assert is_registered(queued.con._con, "Person")


def test_looking_up_a_passthrough_flushes_and_other_members_do_not(queued):
    queued.con.fetchall  # noqa: B018
    queued.con.description  # noqa: B018
    assert pending(queued) == 1
    queued.con.sql  # noqa: B018
    assert pending(queued) == 0


def test_handing_out_a_cursor_issues_the_registrations(queued):
    queued.con.cursor()
    assert pending(queued) == 0


def test_registration_statements_do_not_settle_rules_again(queued, monkeypatch):
    queue(queued, "drev_register_property", ("Person", "id", "id"))
    settles = []
    monkeypatch.setattr(queued, "flush_and_evaluate", lambda: settles.append(1))
    # a parameter keeps the binder from telling what it reads: everything settles
    queued.con.execute("SELECT count(*) FROM person WHERE ? > 0", [1]).fetchall()
    assert settles == [1]
    assert pending(queued) == 0


def test_a_refused_foreign_key_is_recorded_once_and_the_statement_runs(model):
    refused = ("Nobody", "x", "Nothing", "y")
    queue(model, "drev_register_fk", refused)
    assert model.con.execute("SELECT 5").fetchall() == [(5,)]
    queue(model, "drev_register_fk", refused)
    model.con.execute("SELECT 6").fetchall()
    assert [entry["params"] for entry in model._fk_registration_failures] == [refused]


def test_an_empty_batch_is_dropped_without_a_statement(model, monkeypatch):
    model._pending_catalog_batch = catalog_batch.CatalogBatch()
    model.con._flush_pending_registrations()
    assert "_pending_catalog_batch" not in model.__dict__


def test_without_a_model_nothing_is_flushed(engine):
    proxy = ConnectionProxy(engine, None)
    proxy._flush_pending_registrations()
    assert proxy.execute("SELECT 1").fetchall() == [(1,)]


def test_an_interrupted_flush_keeps_the_unissued_rows_and_the_next_statement_sends_them(
    queued, monkeypatch
):
    queue(queued, "drev_register_property", ("Person", "id", "id"))
    real_execute = ConnectionProxy.execute

    def interrupt_the_registrations(self, query, *args, **kwargs):
        # the concept and its property go out in one statement
        if "drev_register_rows" in str(query):
            raise KeyboardInterrupt
        return real_execute(self, query, *args, **kwargs)

    monkeypatch.setattr(ConnectionProxy, "execute", interrupt_the_registrations)
    with pytest.raises(KeyboardInterrupt):
        queued.con.execute("SELECT 1")
    assert pending(queued) == 2  # neither went out
    monkeypatch.undo()
    settles = []
    monkeypatch.setattr(queued, "flush_and_evaluate", lambda: settles.append(1))
    queued.con.execute("SELECT count(*) FROM person WHERE ? > 0", [1]).fetchall()
    assert pending(queued) == 0 and settles == [1]


def test_an_ordinary_flush_error_never_reaches_the_statement(queued, monkeypatch):
    def broken(batch, con):
        raise RuntimeError("engine gone")

    monkeypatch.setattr(catalog_batch.CatalogBatch, "flush", broken)
    assert queued.con.execute("SELECT 3").fetchall() == [(3,)]
    assert pending(queued) == 1


@pytest.mark.parametrize(
    "script",
    [
        "CREATE TABLE t (a INTEGER); SELECT drev_catalog_json()",
        "ALTER TABLE person ADD COLUMN age INTEGER; SELECT drev_catalog_json()",
        "CREATE TABLE t (a INTEGER);\n-- then read\nSELECT drev_catalog_json();",
    ],
)
def test_a_script_opening_with_schema_only_ddl_still_flushes_before_a_later_read(queued, script):
    catalog = queued.con.execute(script).fetchall()[0][0]
    assert '"Person"' in catalog and pending(queued) == 0


def test_a_script_of_schema_only_ddl_alone_lets_registrations_accumulate(queued):
    queued.con.execute("CREATE TABLE t (a INTEGER); ALTER TABLE t ADD COLUMN b INTEGER;")
    assert pending(queued) == 1
