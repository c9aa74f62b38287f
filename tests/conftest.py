"""Shared fixtures: DuckDB connections with the real drev engine loaded."""

from __future__ import annotations

import functools
import logging
import os
import warnings

import duckdb
import pytest

from korvo_duckdb.library_log import LibraryWarning
from korvo_duckdb.model_connection import find_drev_extension, load_sql


def _cap_duckdb_threads_at_the_cpus_allowed() -> None:
    """DuckDB sizes each database's thread pool by the machine's cores, not by the
    CPUs this process may run on. Under a CPU mask (taskset, a container's cpuset)
    on a large machine every database the tests open would start a thread a core,
    which only contend for the few CPUs there are. A test's own `threads` stays."""
    try:
        allowed = len(os.sched_getaffinity(0))
    except AttributeError:  # no CPU masks on this platform
        return
    if allowed >= (os.cpu_count() or allowed):
        return
    connect = duckdb.connect

    @functools.wraps(connect)
    def connect_with_threads_allowed(*args, **kwargs):
        if len(args) < 3:
            config = dict(kwargs.get("config") or {})
            config.setdefault("threads", max(allowed, 2))
            kwargs["config"] = config
        return connect(*args, **kwargs)

    duckdb.connect = connect_with_threads_allowed


_cap_duckdb_threads_at_the_cpus_allowed()


@pytest.fixture(scope="session")
def drev_path() -> str:
    path = find_drev_extension()
    if path is None:
        pytest.fail("the drev engine is not built; run `make test`")
    return path


def _open_engine(drev_path: str) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(drev_path))
    return con


@pytest.fixture
def engine(drev_path: str) -> duckdb.DuckDBPyConnection:
    """A fresh in-memory database with the engine loaded."""
    con = _open_engine(drev_path)
    yield con
    con.close()


@pytest.fixture
def other_engine(drev_path: str) -> duckdb.DuckDBPyConnection:
    """A second in-memory database with the engine loaded, beside `engine`."""
    con = _open_engine(drev_path)
    yield con
    con.close()


def pytest_generate_tests(metafunc) -> None:
    # The engine evaluates recursive rules in memory or by SQL rounds: every rule
    # test runs on both ("auto" takes memory wherever the rules allow), and both
    # must answer alike. A module may name its own roads in DATALOG_EVALUATORS.
    module = metafunc.module.__name__.rsplit(".", 1)[-1]
    if module.startswith("test_datalog") and "model" in metafunc.fixturenames:
        roads = getattr(metafunc.module, "DATALOG_EVALUATORS", ["auto", "sql"])
        metafunc.parametrize("datalog_evaluator", roads)


@pytest.fixture
def datalog_evaluator() -> str:
    """The engine's road for recursive rules (setting drev_datalog_evaluator)."""
    return "auto"


@pytest.fixture
def model(monkeypatch, datalog_evaluator):
    """A `Model` on a fresh in-memory database, its connection closed afterwards."""
    from korvo_duckdb.model import Model

    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    built = Model()
    if datalog_evaluator != "auto":
        built.con.execute(f"SET drev_datalog_evaluator = '{datalog_evaluator}'")
    yield built
    built.con._con.close()


@pytest.fixture
def empty_extension_dir(tmp_path) -> dict:
    """Connection options with an empty extension directory, so ``LOAD drev`` by
    name fails the same way on every machine."""
    directory = tmp_path / "duckdb_extensions"
    directory.mkdir()
    return {"extension_directory": str(directory)}


def _record_queue(monkeypatch, module) -> list:
    """Record what `module` queues on the registration batch, as (function,
    arguments) in order; each call still goes to the batch and the engine."""
    calls: list = []
    real_queue = module.queue

    def record(model, fn, params):
        calls.append((fn, tuple(params)))
        real_queue(model, fn, params)

    monkeypatch.setattr(module, "queue", record)
    return calls


@pytest.fixture
def property_registrations(monkeypatch) -> list:
    """The registrations property storage queues, as (function, arguments), in order."""
    from korvo_duckdb import property_schema

    return _record_queue(monkeypatch, property_schema)


@pytest.fixture
def queued(monkeypatch) -> list:
    """The registrations relationship storage queues, as (function, arguments), in order."""
    from korvo_duckdb import relationship_schema

    return _record_queue(monkeypatch, relationship_schema)


@pytest.fixture
def retail_model(model):
    """`model` with the retail concepts declared and filled (tests/retail_world.py)."""
    from retail_world import retail

    return model, retail(model)


class _Lines(logging.Handler):
    def __init__(self, lines: list) -> None:
        super().__init__(logging.INFO)
        self.lines = lines

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(record.getMessage())


@pytest.fixture
def said(capsys):
    """What the library told its user, as text: what it printed (its reports), then
    each `LibraryWarning` and each record of its logger at INFO or above, a line
    each. Each call reads what came since the last."""
    lines: list = []
    logger = logging.getLogger("korvo_duckdb")
    handler, level = _Lines(lines), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    with warnings.catch_warnings():
        warnings.simplefilter("always", LibraryWarning)
        shown = warnings.showwarning

        def show(message, category, *args, **kwargs):
            if issubclass(category, LibraryWarning):
                lines.append(str(message))
            else:
                shown(message, category, *args, **kwargs)

        warnings.showwarning = show

        def read() -> str:
            text = capsys.readouterr().out + "".join(line + "\n" for line in lines)
            lines.clear()
            return text

        try:
            yield read
        finally:
            logger.removeHandler(handler)
            logger.setLevel(level)
