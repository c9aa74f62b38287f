"""When a model must register its catalog again: the epoch, database keys and locks."""

from __future__ import annotations

import threading
from types import SimpleNamespace

import duckdb
import pytest

from korvo_duckdb.catalog import Catalog
from korvo_duckdb.compile_state import NEVER_SYNCED, compile_state_of
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.catalog_sync import (
    catalog_is_current,
    invalidate_sync_epoch,
    sync_catalog_to_cpp,
)
from korvo_duckdb.model import Model


@pytest.fixture
def models(monkeypatch):
    """Builds models (in memory, or on a given file) and closes them afterwards."""
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    built = []

    def build(db_path=":memory:"):
        model = Model(db_path=str(db_path))
        built.append(model)
        return model

    yield build
    for model in built:
        model.con._con.close()


def synced(*models):
    for model in models:
        sync_catalog_to_cpp(model)
        assert catalog_is_current(model)
    return models


def held_elsewhere(lock) -> bool:
    """Whether another thread holds `lock` (a non-blocking try from a fresh thread fails)."""
    result = []

    def attempt():
        got = lock.acquire(blocking=False)
        result.append(got)
        if got:
            lock.release()

    thread = threading.Thread(target=attempt)
    thread.start()
    thread.join()
    return not result[0]


def test_concurrent_bumps_each_get_their_own_value():
    start = catalog_sync._SYNC_EPOCH.value
    seen: list[int] = []

    def bump_many():
        seen.extend(catalog_sync._bump_sync_epoch() for _ in range(200))

    threads = [threading.Thread(target=bump_many) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(seen) == list(range(start + 1, start + 1601))
    assert catalog_sync._SYNC_EPOCH.value >= start + 1600


def test_invalidating_without_a_model_puts_every_model_out_of_sync(models):
    first, second = synced(models(), models())
    assert invalidate_sync_epoch() is None
    assert not catalog_is_current(first) and not catalog_is_current(second)


def test_clears_of_one_database_leave_other_databases_in_sync(models, tmp_path):
    shared_file = tmp_path / "shared.duckdb"
    other, model = synced(models(), models(shared_file))
    clears = [
        lambda: Catalog(model).clear(),
        lambda: model.con.execute("SELECT drev_clear_catalog()").fetchall(),
        lambda: models(shared_file),  # a new model over the same file clears its catalog
        lambda: sync_catalog_to_cpp(models(shared_file)),  # so does its re-registration
    ]
    for clear in clears:
        clear()
        assert not catalog_is_current(model)
        assert catalog_is_current(other)
        synced(model)
    models()  # a model over a database of its own leaves both alone
    assert catalog_is_current(model) and catalog_is_current(other)


def test_one_lock_and_key_per_database(models, tmp_path, drev_path):
    first, second = models(tmp_path / "one.duckdb"), models(tmp_path / "one.duckdb")
    elsewhere, in_memory = models(tmp_path / "two.duckdb"), models()
    assert catalog_sync._catalog_lock(first) is catalog_sync._catalog_lock(second)
    locks = {id(catalog_sync._catalog_lock(m)) for m in (first, elsewhere, in_memory, models())}
    assert len(locks) == 4  # two in-memory databases are two catalogs
    raw = first.con._con.cursor()  # another raw connection to the same database
    plain = SimpleNamespace(con=raw)
    assert catalog_sync._database_key(plain) == catalog_sync._database_key(first)
    assert isinstance(
        catalog_sync._connection_lock(plain), type(catalog_sync._connection_lock(None))
    )
    assert catalog_sync._connection_lock(first) is first.con.statement_lock()


@pytest.mark.parametrize("con", ["missing", None, "no runner"])
def test_a_model_that_cannot_tell_its_database_uses_the_fallback_lock(con):
    model = SimpleNamespace() if con == "missing" else SimpleNamespace(con=con)
    if con == "no runner":
        model.con = object()
    assert catalog_sync._database_key(model) == ""
    assert model._drev_database_key == ""
    assert catalog_sync._catalog_lock(model) is catalog_sync._CATALOG_RESYNC_LOCK
    with catalog_sync._connection_lock(model):
        pass


def test_the_key_is_asked_once_and_kept(engine):
    class FlakyConnection:
        def __init__(self):
            self.failing = True

        def execute(self, sql, *args):
            if self.failing:
                raise duckdb.ConnectionException("not yet")
            return engine.execute(sql, *args)

    flaky = SimpleNamespace(con=FlakyConnection())
    assert catalog_sync._database_key(flaky) == ""
    flaky.con.failing = False
    assert catalog_sync._database_key(flaky) == ""  # still the fallback

    plain = SimpleNamespace(con=engine)
    key = catalog_sync._database_key(plain)
    assert key.startswith("drev-catalog:")
    engine.execute("ATTACH ':memory:' AS later").fetchall()
    assert catalog_sync._database_key(plain) == key


def test_threads_asking_for_a_new_database_share_one_lock(engine):
    model = SimpleNamespace(con=engine)
    catalog_sync._database_key(model)
    found = []
    barrier = threading.Barrier(8)

    def ask():
        barrier.wait()
        found.append(catalog_sync._catalog_lock(model))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({id(lock) for lock in found}) == 1


class StatementLog:
    """Every statement `model.con.execute` runs, from the moment it is installed."""

    def __init__(self, model):
        self.sql: list[str] = []
        real = model.con.execute

        def execute(sql, *args, **kwargs):
            self.sql.append(str(sql))
            return real(sql, *args, **kwargs)

        model.con.execute = execute


def test_a_model_in_sync_runs_no_statement_until_something_moves(models):
    (model,) = synced(models())
    model._plan_cache["plan"] = "kept"
    log = StatementLog(model)
    sync_catalog_to_cpp(model)
    assert log.sql == [] and model._plan_cache == {"plan": "kept"}

    for make_stale in (
        invalidate_sync_epoch,
        lambda: setattr(model, "_schema_dirty", True),
        lambda: None,  # forced
    ):
        make_stale()
        sync_catalog_to_cpp(model, force=True)
        assert log.sql.count("SELECT drev_clear_catalog();") == 1
        assert model._plan_cache == {}
        log.sql.clear()


def test_an_object_standing_in_for_a_model_is_given_a_compile_state(engine):
    stand_in = SimpleNamespace(con=engine, concepts=[])
    for _ in range(2):
        sync_catalog_to_cpp(stand_in)
    state = compile_state_of(stand_in)
    assert state.synced_epoch == catalog_sync._DB_EPOCHS[stand_in._drev_database_key]
    assert catalog_is_current(stand_in)
    state.set_synced_epoch(NEVER_SYNCED)  # never registered: -1 never equals an epoch
    assert not catalog_is_current(stand_in)


def test_a_failed_registration_frees_both_locks_and_is_retried(models):
    model = models()
    held = []

    def failing():
        held.append(
            held_elsewhere(model.con.statement_lock())
            and held_elsewhere(catalog_sync._catalog_lock(model))
        )
        raise KeyboardInterrupt  # not an Exception: nothing catches it

    model._extra_catalog_syncs.append(failing)
    with pytest.raises(KeyboardInterrupt):
        sync_catalog_to_cpp(model)
    assert held == [True]
    assert not held_elsewhere(model.con.statement_lock())
    assert not held_elsewhere(catalog_sync._catalog_lock(model))
    assert not catalog_is_current(model)
    model._extra_catalog_syncs.clear()
    synced(model)
