"""The user's handle on the engine catalog: clear it, read its constraints.

Failures never raise, but they warn: a failed clear or read must not pass for
a successful one.
"""

import warnings
from types import SimpleNamespace

import duckdb
import pytest

from korvo_duckdb import catalog as catalog_module
from korvo_duckdb.catalog import Catalog


@pytest.fixture
def epoch_moves(monkeypatch):
    """Calls of the real epoch step made through the wrapper."""
    calls = []

    def counting(*model):
        calls.append(1)
        real_invalidate(*model)

    real_invalidate = catalog_module.invalidate_sync_epoch
    monkeypatch.setattr(catalog_module, "invalidate_sync_epoch", counting)
    return calls


@pytest.fixture
def plain_duckdb():
    """An in-memory database without the engine."""
    con = duckdb.connect(":memory:")
    yield con
    con.close()


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def register_constraint(con, name, sql):
    con.execute("SELECT drev_register_constraint(?, ?)", [name, sql]).fetchall()


class FailingConnection:
    """A connection whose every statement fails with `error`."""

    def __init__(self, error):
        self.error = error

    def execute(self, *args):
        raise self.error


class Rows:
    """A connection whose every statement returns `rows`."""

    def __init__(self, rows):
        self.rows = rows

    def execute(self, *args):
        return SimpleNamespace(fetchall=lambda: self.rows)


def test_constraints_read_back_and_clear_empties_them(engine, epoch_moves, no_warnings):
    wrapper = Catalog(SimpleNamespace(con=engine))
    register_constraint(engine, "positive", "SELECT 1 WHERE NOT (1 > 0)")
    register_constraint(engine, "named", "SELECT 2")
    assert wrapper.get_constraints() == {
        "positive": "SELECT 1 WHERE NOT (1 > 0)",
        "named": "SELECT 2",
    }
    assert wrapper.clear() is None
    assert wrapper.get_constraints() == {} and epoch_moves == [1]
    # The connection is free for more work afterwards.
    assert engine.execute("SELECT 42").fetchall() == [(42,)]


def test_the_connection_is_looked_up_at_every_call(engine, plain_duckdb, no_warnings):
    model = SimpleNamespace(con=plain_duckdb)
    wrapper = Catalog(model)
    model.con = engine
    register_constraint(engine, "c", "SELECT 1")
    assert wrapper.get_constraints() == {"c": "SELECT 1"}


@pytest.mark.parametrize(
    "make_model",
    [
        pytest.param(lambda plain: SimpleNamespace(con=plain), id="engine-not-loaded"),
        pytest.param(lambda plain: SimpleNamespace(), id="no-connection"),
        pytest.param(lambda plain: None, id="no-model"),
    ],
)
def test_a_failed_clear_warns_and_still_moves_the_epoch(make_model, plain_duckdb, epoch_moves):
    wrapper = Catalog(make_model(plain_duckdb))
    with pytest.warns(RuntimeWarning, match=r"^drev: Catalog\.clear\(\) could not clear"):
        assert wrapper.clear() is None
    with pytest.warns(RuntimeWarning, match=r"^drev: Catalog\.clear\(\) could not clear"):
        wrapper.clear()
    assert epoch_moves == [1, 1]


def test_a_failed_epoch_step_warns_and_keeps_the_clear(engine, monkeypatch):
    def failing(*_model):
        raise RuntimeError("epoch lock unavailable")

    monkeypatch.setattr(catalog_module, "invalidate_sync_epoch", failing)
    register_constraint(engine, "c", "SELECT 1")
    with pytest.warns(RuntimeWarning, match=r"^drev: .*could not mark the models' catalogs stale"):
        Catalog(SimpleNamespace(con=engine)).clear()
    assert engine.execute("SELECT drev_get_constraints()").fetchall() == [("{}",)]


def null_constraints(plain):
    plain.execute("CREATE MACRO drev_get_constraints() AS NULL").fetchall()
    return plain


@pytest.mark.parametrize(
    "make_con",
    [
        pytest.param(lambda plain: plain, id="engine-not-loaded"),
        pytest.param(null_constraints, id="null-value"),
        pytest.param(lambda plain: Rows([]), id="no-row"),
        pytest.param(lambda plain: Rows([("not json",)]), id="not-json"),
        pytest.param(lambda plain: Rows([('["a JSON list"]',)]), id="not-an-object"),
        pytest.param(lambda plain: FailingConnection(RuntimeError("boom")), id="statement-fails"),
    ],
)
def test_an_unreadable_catalog_gives_an_empty_mapping_with_a_warning(make_con, plain_duckdb):
    con = make_con(plain_duckdb)
    with pytest.warns(RuntimeWarning, match=r"^drev: Catalog\.get_constraints\(\)"):
        constraints = Catalog(SimpleNamespace(con=con)).get_constraints()
    assert constraints == {}


def test_a_model_without_a_connection(epoch_moves):
    wrapper = Catalog(object())
    with pytest.warns(RuntimeWarning, match="^drev: "):
        assert wrapper.get_constraints() == {}
    with pytest.warns(RuntimeWarning, match="^drev: "):
        wrapper.clear()
    assert epoch_moves == [1]


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(interrupt, epoch_moves):
    wrapper = Catalog(SimpleNamespace(con=FailingConnection(interrupt())))
    with pytest.raises(interrupt):
        wrapper.clear()
    with pytest.raises(interrupt):
        wrapper.get_constraints()
    assert epoch_moves == []
