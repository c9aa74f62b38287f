"""Foreign keys refused for want of parent rows are asked for again at each re-registration."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from engine_catalog import engine_catalog

from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.catalog_sync import (
    _recheck_foreign_keys,
    _retry_recorded_fk_failures,
    catalog_is_current,
    sync_catalog_to_cpp,
)
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import String


@pytest.fixture
def follows(model):
    """A bridge table loaded before its concept: both of its keys are refused at declaration."""
    model.con.execute("CREATE TABLE follows (a VARCHAR, b VARCHAR)").fetchall()
    model.con.execute("INSERT INTO follows VALUES ('ann', 'bob')").fetchall()
    person = model.Concept("Person", identify_by={"email": String})
    model.Relationship(
        f"{person} follows {person:followed}",
        mapped_to=JoinTable("follows", "a", "b", False, False),
    )
    model.con.execute("SELECT 1").fetchall()  # the queued registrations go out
    return model


def recorded(model):
    return [(entry["params"], entry["error"]) for entry in model._fk_registration_failures]


def foreign_key_count(model):
    return engine_catalog(model.con)["counts"]["foreign_keys"]


def test_keys_register_once_the_parent_rows_are_loaded(follows):
    assert [params for params, _ in recorded(follows)] == [
        ("follows", "a", "person", "email"),
        ("follows", "b", "person", "email"),
    ]
    assert all("does not reference" in error for _, error in recorded(follows))
    keys_before = foreign_key_count(follows)

    follows.con.execute("INSERT INTO person (email) VALUES ('ann')").fetchall()
    sync_catalog_to_cpp(follows)
    assert [params for params, _ in recorded(follows)] == [("follows", "b", "person", "email")]
    assert "1 present values have no parent row" in recorded(follows)[0][1]
    assert foreign_key_count(follows) == keys_before + 1
    assert catalog_is_current(follows)  # a key still refused keeps no model out of sync

    follows.con.execute("INSERT INTO person (email) VALUES ('bob')").fetchall()
    sync_catalog_to_cpp(follows, force=True)
    assert not hasattr(follows, "_fk_registration_failures")
    assert foreign_key_count(follows) == keys_before + 2


def test_keys_the_data_no_longer_bears_out_are_dropped_and_asked_for_again(follows):
    follows.con.execute("INSERT INTO person (email) VALUES ('ann'), ('bob')").fetchall()
    sync_catalog_to_cpp(follows)
    assert not hasattr(follows, "_fk_registration_failures")
    keys = foreign_key_count(follows)

    follows.con.execute("DELETE FROM person WHERE email = 'bob'").fetchall()
    sync_catalog_to_cpp(follows, force=True)
    assert foreign_key_count(follows) == keys - 1
    [(params, error)] = recorded(follows)
    assert params == ("follows", "b", "person", "email") and "does not reference" in error

    follows.con.execute("INSERT INTO person (email) VALUES ('bob')").fetchall()
    sync_catalog_to_cpp(follows, force=True)
    assert foreign_key_count(follows) == keys
    assert not hasattr(follows, "_fk_registration_failures")


def test_keys_are_judged_again_only_once_data_may_have_moved(follows, monkeypatch):
    rechecks = []
    real_runner = catalog_sync._statement_runner

    def recording_runner(con):
        run = real_runner(con)

        def recorded_run(sql, *args):
            rechecks.extend([sql] if "drev_recheck_foreign_keys" in sql else [])
            return run(sql, *args)

        return recorded_run if run is not None else None

    monkeypatch.setattr(catalog_sync, "_statement_runner", recording_runner)

    def resync_rechecked() -> bool:
        rechecks.clear()
        sync_catalog_to_cpp(follows, force=True)
        return bool(rechecks)

    follows.con.execute("INSERT INTO person (email) VALUES ('ann'), ('bob')").fetchall()
    assert resync_rechecked()
    keys = foreign_key_count(follows)
    assert not resync_rechecked()  # nothing written since

    # Inside a transaction the engine sees only committed rows: the recheck
    # stays due until the commit shows it the deletion.
    follows.con.execute("BEGIN").fetchall()
    follows.con.execute("DELETE FROM person WHERE email = 'bob'").fetchall()
    assert resync_rechecked() and foreign_key_count(follows) == keys
    follows.con.execute("COMMIT").fetchall()
    assert resync_rechecked() and foreign_key_count(follows) == keys - 1
    assert not resync_rechecked()


@pytest.mark.parametrize(
    "write",
    [
        "WITH gone AS (SELECT 'bob' AS e) DELETE FROM person WHERE email IN (SELECT e FROM gone)",
        "SELECT 1; DELETE FROM person WHERE email = 'bob'",
        "TRUNCATE person",
        "COPY follows FROM '{csv}'",
    ],
    ids=["with-delete", "script", "truncate", "copy"],
)
def test_every_kind_of_write_has_the_keys_judged_again(follows, write, tmp_path):
    follows.con.execute("INSERT INTO person (email) VALUES ('ann'), ('bob')").fetchall()
    sync_catalog_to_cpp(follows, force=True)
    keys = foreign_key_count(follows)

    csv = tmp_path / "orphans.csv"
    csv.write_text("a,b\nann,nobody\n")
    follows.con.execute(write.format(csv=csv)).fetchall()
    sync_catalog_to_cpp(follows, force=True)
    assert foreign_key_count(follows) < keys


class Runs:
    """A connection that records what it runs and answers from the real one."""

    def __init__(self, con):
        self.con, self.sql = con, []

    def execute(self, sql, params=None):
        self.sql.append(sql)
        return self.con.execute(sql, params or [])


def test_other_refusals_are_never_asked_again(engine):
    structural = {"params": ("t", "c", "p", "id"), "error": "parent key p.id is not unique"}
    other = {"params": ("t", "c2", "p", "id"), "error": "x does not reference y"}
    model = SimpleNamespace(con=Runs(engine), _fk_registration_failures=[structural, other])

    _retry_recorded_fk_failures(model)  # no table "t": refused now for another reason
    assert len(model.con.sql) == 1
    assert model._fk_registration_failures[0] is structural
    assert model._fk_registration_failures[1]["params"] == other["params"]
    assert "does not reference" not in model._fk_registration_failures[1]["error"]

    _retry_recorded_fk_failures(model)
    assert len(model.con.sql) == 1


@pytest.mark.parametrize(
    "model",
    [
        SimpleNamespace(con=None, _fk_registration_failures=[{"params": (), "error": "x"}]),
        SimpleNamespace(con=object(), _fk_registration_failures=[{"params": (), "error": "x"}]),
        SimpleNamespace(con=Runs(None), _fk_registration_failures=[]),
        SimpleNamespace(con=Runs(None)),
    ],
    ids=["no connection", "no runner", "empty record", "no record"],
)
def test_nothing_to_retry_runs_nothing(model):
    before = dict(vars(model))
    _retry_recorded_fk_failures(model)
    assert vars(model) == before
    assert getattr(model.con, "sql", []) == []


def test_a_raw_connection_has_its_keys_judged_at_every_re_registration(engine):
    model = SimpleNamespace(con=Runs(engine))  # marks no writes, so it cannot tell
    _recheck_foreign_keys(model)
    _recheck_foreign_keys(model)
    assert model.con.sql.count("SELECT drev_recheck_foreign_keys();") == 2
