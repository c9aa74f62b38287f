"""Several models, databases and threads sharing the engine's per-database catalogs."""

from __future__ import annotations

import threading
import time

import duckdb
import pytest
from engine_catalog import concept_names, rows_through_engine

from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.catalog_sync import catalog_is_current, synced_catalog
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer


@pytest.fixture(autouse=True)
def no_env_database(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)


def declare_numbered(model, prefix, count):
    """`count` concepts with one row each, keyed by an integer; name -> its key."""
    keys = {}
    for i in range(count):
        name = f"{prefix}{i}"
        model.Concept(name, identify_by={"n": Integer})
        key = 10 * i + 7
        model.con.execute(f'INSERT INTO "{name.lower()}" (n) VALUES (?)', [key]).fetchall()
        keys[name] = key
    return keys


def answers(model, name):
    """What the engine answers for the concept's keys, holding the catalog in sync."""
    with synced_catalog(model):
        return rows_through_engine(model.con, name, "n")


def answers_to_df(model, name):
    """The concept's keys as a user asks for them: a query run with ``to_df``."""
    concept = model._concepts[name]
    return model.select(concept.n).to_df()["n"].tolist()


def run_threads(target, count):
    errors = []

    def guarded(index):
        try:
            target(index)
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(f"thread {index}: {error!r}")

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_models_on_two_databases_in_two_threads_do_not_disturb_each_other(tmp_path, monkeypatch):
    clears: list[str] = []
    real_bump = catalog_sync._bump_sync_epoch
    ready = threading.Barrier(2)

    def counting_bump(key=""):
        clears.append(key)
        return real_bump(key)

    monkeypatch.setattr(catalog_sync, "_bump_sync_epoch", counting_bump)

    def work(index):
        model = Model(db_path=str(tmp_path / f"db{index}.duckdb"))
        try:
            keys = declare_numbered(model, f"T{index}_", 5)
            answers(model, f"T{index}_0")
            ready.wait()
            for round_ in range(40):
                name = f"T{index}_{round_ % 5}"
                assert answers(model, name) == [keys[name]]
                assert concept_names(model.con) == set(keys)
        finally:
            model.con._con.close()

    assert run_threads(work, 2) == []
    # each model moved the epoch of its own database alone
    assert len(set(clears)) == 2


@pytest.mark.parametrize("ask", [answers, answers_to_df], ids=["engine", "to_df"])
def test_a_second_model_on_the_file_clears_it_and_the_first_registers_again(tmp_path, ask):
    path = str(tmp_path / "shared.duckdb")
    first = Model(db_path=path)
    try:
        first_keys = declare_numbered(first, "First", 3)
        assert ask(first, "First0") == [first_keys["First0"]]
        second = Model(db_path=path)
        assert concept_names(second.con) == set()
        assert not catalog_is_current(first)
        second_keys = declare_numbered(second, "Second", 2)
        for _ in range(3):  # used alternately, each registers itself again
            assert ask(first, "First2") == [first_keys["First2"]]
            assert ask(second, "Second1") == [second_keys["Second1"]]
        assert concept_names(second.con) == set(second_keys)
    finally:
        first.con._con.close()


@pytest.mark.parametrize("ask", [answers, answers_to_df], ids=["engine", "to_df"])
def test_eight_models_opened_on_one_file_lose_no_registration(tmp_path, ask):
    path = str(tmp_path / "busy.duckdb")
    lost: list[str] = []

    def work(index):
        time.sleep(0.02 * index)
        model = Model(db_path=path)
        try:
            keys = declare_numbered(model, f"M{index}_", 15)
            for name, key in keys.items():
                if ask(model, name) != [key]:
                    lost.append(name)
        finally:
            model.con._con.close()

    assert run_threads(work, 8) == []
    assert lost == []


def declared_in_a_rolled_back_transaction(model, rollback):
    model.con.execute("BEGIN").fetchall()
    person = model.Concept("Person", identify_by={"n": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("INSERT INTO person (n, age) VALUES (1, 40)").fetchall()
    assert answers(model, "Person") == [1]  # in sync inside the transaction
    rollback()
    return person


def commit_after_a_failure(model):
    with pytest.raises(duckdb.CatalogException):
        model.con.execute("SELECT * FROM no_such_table").fetchall()
    model.con.execute("COMMIT").fetchall()  # DuckDB rolls the failed transaction back


@pytest.mark.parametrize(
    "rollback",
    [
        lambda model: model.con.execute("ROLLBACK").fetchall(),
        lambda model: model.con.rollback(),
        commit_after_a_failure,
    ],
    ids=["statement", "method", "commit after a failure"],
)
def test_a_table_lost_to_a_rollback_is_created_again(model, rollback):

    declared_in_a_rolled_back_transaction(model, lambda: rollback(model))
    assert not catalog_is_current(model)
    with pytest.warns(RuntimeWarning, match="^drev: the table 'person' of concept 'Person'"):
        assert answers(model, "Person") == []
    model.con.execute("INSERT INTO person (n, age) VALUES (2, 41)").fetchall()
    assert answers(model, "Person") == [2]
    assert rows_through_engine(model.con, "Person", "age") == [41]


def test_a_table_that_cannot_be_made_again_is_reported_and_left_out(model, capsys, said):
    person = declared_in_a_rolled_back_transaction(
        model, lambda: model.con.execute("ROLLBACK").fetchall()
    )
    person.__dict__["_sync_schema"] = lambda: 1 / 0
    capsys.readouterr()
    catalog_sync.sync_catalog_to_cpp(model)
    out = said()
    assert out.startswith(
        "WARNING: failed to re-create the vanished table 'person' of concept 'Person': "
        "division by zero"
    )
    assert "Person" not in concept_names(model.con)
    assert not catalog_is_current(model)


def test_a_view_standing_for_a_dropped_table_is_read_not_made_again(model, recwarn):
    person = model.Concept("Person", identify_by={"n": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("DROP TABLE person").fetchall()
    model.con.execute("CREATE VIEW person AS SELECT 7 AS n, 30 AS age").fetchall()
    catalog_sync.sync_catalog_to_cpp(model, force=True)
    assert [w for w in recwarn if "had vanished" in str(w.message)] == []
    assert "Person" in concept_names(model.con)
    assert answers(model, "Person") == [7]


def test_opening_models_on_the_file_never_cuts_into_a_query(tmp_path):
    path = str(tmp_path / "opened.duckdb")
    querying = Model(db_path=path)
    keys = declare_numbered(querying, "Q", 1)
    done = threading.Event()
    wrong: list = []

    def query(index):
        while not done.is_set():
            found = answers(querying, "Q0")
            if found != [keys["Q0"]]:
                wrong.append(found)

    def open_models(index):
        try:
            for _ in range(20):
                Model(db_path=path).con._con.close()
        finally:
            done.set()

    try:
        assert run_threads(lambda i: (query, open_models)[i](i), 2) == []
        assert wrong == []
    finally:
        querying.con._con.close()
