"""Model construction: choosing or opening the connection, loading the engine,
the initial state, and what a failed construction leaves behind."""

from __future__ import annotations

import duckdb
import pytest
from db_helpers import rows as _rows

import korvo_duckdb.model as model_module
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.plan_cache import BoundedPlanCache, new_plan_cache
from korvo_duckdb.model import Model, _DirtyAppendList, _DirtySetDict
from korvo_duckdb.proxy import ConnectionProxy

EXTENSION_MISSING = (
    "drev extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading drev: ...' message above for the specific cause). Common "
    "causes: the extension hasn't been built (`make release`/`make debug`) or the wheel's "
    "bundled binary is missing; or, if you passed your own connection=, it wasn't created "
    "with allow_unsigned_extensions=true (drev is unsigned). Pass require_extension=False "
    "to construct a degraded Model anyway (e.g. for static inspection or tests that never "
    "evaluate a query); model.extension_loaded reports the actual state either way."
)


def _database_file(model: Model) -> str | None:
    return _rows(model, "PRAGMA database_list")[0][2]


@pytest.fixture
def opened(monkeypatch) -> list:
    """Records every connection the constructor opens itself."""
    connections: list = []
    real_connect = duckdb.connect

    def connect(*args, **kwargs):
        con = real_connect(*args, **kwargs)
        connections.append(con)
        return con

    monkeypatch.setattr(model_module.duckdb, "connect", connect)
    yield connections
    for con in connections:
        con.close()


def _is_closed(con) -> bool:
    try:
        con.execute("SELECT 1").fetchall()
    except duckdb.ConnectionException:
        return True
    return False


def _assert_initial_state(model: Model) -> None:
    assert model.name == "model"
    assert model.ref_counter == 0
    assert model.use_cpp_compiler is True
    assert isinstance(model._plan_cache, BoundedPlanCache) and len(model._plan_cache) == 0
    # registered at the clear the engine's load made, nothing declared yet; without
    # the engine there is no catalog to be in step with
    assert model._schema_dirty is not model.extension_loaded
    assert model.datalog_dirty is False
    assert model._datalog_data_dirty is True
    for name in ("_concepts", "views", "constraints"):
        registry = getattr(model, name)
        assert type(registry) is _DirtySetDict and registry._model is model and not registry
    for name in ("datalog_rules", "_extra_catalog_syncs"):
        registry = getattr(model, name)
        assert type(registry) is _DirtyAppendList and registry._model is model and not registry
    assert model._requirements == [] and model._pending_rules == []
    assert model.concepts == []


def test_default_model_is_in_memory_with_the_engine_loaded(model, drev_path):
    assert isinstance(model.con, ConnectionProxy)
    assert model.con._model is model
    assert model.extension_loaded is True
    assert _database_file(model) is None
    assert _rows(model, "SELECT current_setting('allow_unsigned_extensions')") == [(True,)]
    assert _rows(model, "SELECT drev_get_constraints()") == [("{}",)]
    _assert_initial_state(model)


def test_construction_reports_where_the_engine_came_from(monkeypatch, said, drev_path):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    built = Model()
    built.con._con.close()
    assert said() == f"LOADED DREV FROM: {drev_path}\n"


@pytest.mark.parametrize(
    ("env", "db_path", "opens"),
    [
        ("env.db", ":memory:", "env.db"),
        ("env.db", "given.db", "given.db"),
        (None, "given.db", "given.db"),
        (None, ":memory:", None),
    ],
)
def test_db_path_environment_replaces_only_the_in_memory_default(
    tmp_path, monkeypatch, env, db_path, opens
):
    if env:
        monkeypatch.setenv("DREV_DB_PATH", str(tmp_path / env))
    else:
        monkeypatch.delenv("DREV_DB_PATH", raising=False)
    if db_path != ":memory:":
        db_path = str(tmp_path / db_path)

    built = Model(db_path=db_path)
    try:
        assert _database_file(built) == (str(tmp_path / opens) if opens else None)
    finally:
        built.con._con.close()


def test_adopted_connection_is_used_unchanged_and_its_catalog_cleared(
    engine, tmp_path, monkeypatch
):
    monkeypatch.setenv("DREV_DB_PATH", str(tmp_path / "ignored.db"))
    engine.execute("SELECT drev_register_constraint('c', 'x > 0')").fetchall()
    epoch = catalog_sync._SYNC_EPOCH.value

    built = Model(connection=engine, db_path=str(tmp_path / "ignored.db"), config={"x": 1})

    assert built.con._con is engine
    assert _database_file(built) is None
    assert _rows(built, "SELECT drev_get_constraints()") == [("{}",)]
    assert catalog_sync._SYNC_EPOCH.value == epoch + 1
    assert not (tmp_path / "ignored.db").exists()


def test_adopted_connection_without_unsigned_extensions_is_refused_and_left_open(
    empty_extension_dir,
):
    con = duckdb.connect(":memory:", config=empty_extension_dir)
    try:
        with pytest.raises(RuntimeError) as raised:
            Model(connection=con)
        assert str(raised.value) == EXTENSION_MISSING
        assert not _is_closed(con)
    finally:
        con.close()


def test_callers_config_wins_and_a_refused_model_closes_the_connection_it_opened(
    monkeypatch, opened, empty_extension_dir, said
):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    with pytest.raises(RuntimeError) as raised:
        Model(config={"allow_unsigned_extensions": "false", **empty_extension_dir})
    assert str(raised.value) == EXTENSION_MISSING
    assert said().splitlines()[-1].startswith("Error loading drev: ")
    assert len(opened) == 1 and _is_closed(opened[0])


def test_degraded_model_without_the_engine_is_complete(monkeypatch, empty_extension_dir):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    config = {"allow_unsigned_extensions": "false", **empty_extension_dir}
    built = Model(config=config, require_extension=False)
    try:
        assert built.extension_loaded is False
        _assert_initial_state(built)
    finally:
        built.con._con.close()


def test_empty_config_is_no_config(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    built = Model(config={})
    try:
        assert built.extension_loaded is True
        assert _rows(built, "SELECT current_setting('allow_unsigned_extensions')") == [(True,)]
    finally:
        built.con._con.close()


def test_any_failure_after_opening_closes_the_connection(monkeypatch, opened):
    def broken_loader(model):
        raise ValueError("loader broke")

    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    monkeypatch.setattr(model_module, "load_drev_extension", broken_loader)
    with pytest.raises(ValueError, match="loader broke"):
        Model(require_extension=False)
    assert len(opened) == 1 and _is_closed(opened[0])


class _Session:
    def __init__(self, con):
        self.con = con


class _Config:
    """A configuration object offering its connection through ``get_connection``."""

    def __init__(self, con=None, fail=False):
        self._con = con
        self._fail = fail

    def get_connection(self, arg):
        assert arg is None
        return self

    def get_session(self):
        if self._fail:
            raise OSError("session store unreachable")
        return _Session(self._con)


def test_configuration_object_supplies_the_connection(engine):
    built = Model(config=_Config(engine))
    assert built.con._con is engine
    assert built.extension_loaded is True


@pytest.mark.parametrize(
    ("config", "message"),
    [
        (_Config(fail=True), "session store unreachable"),
        (_Config(con=None), "is None"),
    ],
    ids=["session fails", "no connection"],
)
def test_failing_configuration_object_raises_instead_of_opening_another_database(
    opened, config, message
):
    with pytest.raises(RuntimeError, match=message) as raised:
        Model(config=config)
    assert "config.get_connection(None).get_session().con" in str(raised.value)
    assert opened == []


def test_two_models_share_nothing(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    first, second = Model("first"), Model("second")
    try:
        for name in ("con", "_plan_cache", "_concepts", "views", "datalog_rules"):
            assert getattr(first, name) is not getattr(second, name)
        first._schema_dirty = second._schema_dirty = False
        first.views["v"] = "SELECT 1"
        assert (first._schema_dirty, second._schema_dirty) == (True, False)
    finally:
        first.con._con.close()
        second.con._con.close()


@pytest.mark.parametrize(
    ("setting", "budget"),
    [
        (None, 16777216),
        ("1024", 1024),
        (" +16_777_216 ", 16777216),
        ("0", 0),
        ("-5", -5),
        ("", 16777216),
        ("1.5", 16777216),
        ("1e6", 16777216),
        ("0x400", 16777216),
        ("lots", 16777216),
    ],
)
def test_plan_cache_budget_comes_from_the_environment(monkeypatch, setting, budget):
    if setting is None:
        monkeypatch.delenv("DREV_PLAN_CACHE_BYTES", raising=False)
    else:
        monkeypatch.setenv("DREV_PLAN_CACHE_BYTES", setting)
    assert new_plan_cache().budget_bytes == budget


def test_join_switch_reaches_only_models_built_after_it_changes(monkeypatch):
    from korvo_duckdb.compiler import drev_join_optimizer

    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    monkeypatch.setattr(drev_join_optimizer, "_is_drev_join_enabled", True)
    before = Model()
    drev_join_optimizer.enable_drev_join(False)
    after = Model()
    drev_join_optimizer.enable_drev_join()
    try:
        setting = "SELECT current_setting('enable_drev_join')"
        assert (_rows(before, setting), _rows(after, setting)) == ([(True,)], [(False,)])
        assert drev_join_optimizer.is_drev_join_enabled() is True
    finally:
        before.con._con.close()
        after.con._con.close()


def test_newest_model_becomes_the_threads_active_model(monkeypatch):
    import threading

    from korvo_duckdb.model import Model
    from korvo_duckdb.query import get_active_model

    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    first = Model()
    second = Model()
    assert get_active_model() is second

    seen = []

    def read_active() -> None:
        try:
            seen.append(get_active_model())
        except ValueError as error:
            seen.append(error)

    worker = threading.Thread(target=read_active)
    worker.start()
    worker.join()
    assert isinstance(seen[0], ValueError)  # the active model is per thread

    monkeypatch.setattr("korvo_duckdb.model.load_drev_extension", lambda model: False)
    with pytest.raises(RuntimeError):
        Model()
    assert get_active_model() is second  # a failed constructor changes nothing
    for model in (first, second):
        model.con._con.close()
