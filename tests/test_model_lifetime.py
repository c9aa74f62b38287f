"""A model no one refers to any longer lets go of its database."""

from __future__ import annotations

import gc
import subprocess
import sys
import time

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


def _open_elsewhere_once_free(path, attempts: int = 20) -> subprocess.CompletedProcess:
    # The engine lets go of its own connection to a database within a second of
    # that database's last other connection closing.
    for _ in range(attempts):
        opened = _open_elsewhere(path)
        if opened.returncode == 0:
            break
        time.sleep(0.5)
    return opened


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
    opened = _open_elsewhere_once_free(path)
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
    opened = _open_elsewhere_once_free(path)
    assert opened.returncode == 0, opened.stderr
    assert opened.stdout.strip() == "2"
