"""The declaration-time registration batch against the real engine."""

from __future__ import annotations

import json
import threading
from types import SimpleNamespace
from typing import Any

import duckdb
import pytest

from korvo_duckdb.catalog_batch import (
    CatalogBatch,
    _requeue_unissued,
    drain,
    queue,
    report_failures,
)
from korvo_duckdb.model_connection import load_sql

CONCEPT = "drev_register_concept"
PROPERTY = "drev_register_property"
FK = "drev_register_fk"


BATCHED_CONCEPTS = (
    "SELECT drev_register_concept(a0, a1, a2, a3) FROM (SELECT unnest(?::VARCHAR[]) AS a0, "
    "unnest(?::VARCHAR[]) AS a1, unnest(?::VARCHAR[]) AS a2, unnest(?::VARCHAR[]) AS a3) AS t"
)
IN_ORDER = "SELECT drev_register_rows(?)"


def in_order_functions(params: Any) -> list[str]:
    """The registration of each row a statement of rows in order sends, in order."""
    return [row[0] for row in json.loads(params[0])]


def concept(name: str, table: str | None = None) -> tuple[str, str, str, str]:
    return (name, table if table is not None else name.lower(), "id", "")


def is_registered(con: Any, name: str) -> bool:
    """Whether the engine compiles a query over concept `name`."""
    ast = f"[9,,,[10,,,[1,id,x]][11,,,][12,,,][13,,,[0,x,{name}]][15,,,]]"
    try:
        con.execute("SELECT drev_compile_ast(?)", [ast]).fetchall()
    except duckdb.Error as error:
        assert "not a registered concept" in str(error)
        return False
    return True


def pending(model: Any) -> dict[str, list[tuple]]:
    """The model's pending rows per function, leaving out empty functions."""
    batch = model.__dict__.get("_pending_catalog_batch")
    if batch is None:
        return {}
    return {fn: list(rows.values()) for fn, rows in batch._rows.items() if rows}


class Recorder:
    """A connection that records every statement; `interrupt` picks one to cut short.

    A statement chosen by `interrupt(sql, index)` runs in DuckDB, and then the
    interrupt arrives before its rows are fetched, as a Ctrl-C would.
    """

    def __init__(self, inner: Any, interrupt=None) -> None:
        self.inner = inner
        self.statements: list[str] = []
        self.params: list[Any] = []
        self.interrupt = interrupt

    def execute(self, sql: str, params: Any = None) -> Any:
        self.statements.append(sql)
        self.params.append(params)
        result = self.inner.execute(sql, params or [])
        if self.interrupt and self.interrupt(sql, len(self.statements) - 1):
            raise KeyboardInterrupt
        return result


class StandInProxy(Recorder):
    """The proxy's share in the batch: pending registrations are flushed before each
    statement, by the same steps as `drain`, with the proxy as the connection."""

    def __init__(self, inner: Any, model: Any, interrupt=None) -> None:
        super().__init__(inner, interrupt)
        self._model = model

    def execute(self, sql: str, params: Any = None) -> Any:
        self._flush_pending_registrations()
        return super().execute(sql, params)

    def _flush_pending_registrations(self) -> None:
        model = self.__dict__.get("_model")
        if model is not None:
            drain(model, self)


class StandInModel:
    """A model's `con`: assigning drains the pending batch through the old connection."""

    @property
    def con(self) -> Any:
        return self.__dict__.get("con")

    @con.setter
    def con(self, value: Any) -> None:
        if "_pending_catalog_batch" in self.__dict__:
            current = self.__dict__.get("con")
            target = current if current is not None else value
            if target is not None:
                drain(self, target)
        self.__dict__["con"] = value


@pytest.fixture
def second_engine(drev_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    con.execute(load_sql(drev_path))
    yield con
    con.close()


@pytest.fixture
def keyed(engine):
    engine.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, plain INTEGER)")
    engine.execute("CREATE TABLE child (pid INTEGER, other INTEGER, third INTEGER)")
    engine.execute("INSERT INTO parent VALUES (1, 1), (2, 2)")
    engine.execute("INSERT INTO child VALUES (1, 2, 1)")
    return engine


# -- the batch itself ---------------------------------------------------------


def test_add_keeps_one_row_per_key_at_its_first_position():
    batch = CatalogBatch()
    batch.add(PROPERTY, ("A", "p", "p_col"))
    batch.add(PROPERTY, ("A", "q", "q_col"))
    batch.add(PROPERTY, ["A", "p", "p_renamed"])
    assert len(batch) == 2
    assert list(batch._rows[PROPERTY].values()) == [("A", "p", "p_renamed"), ("A", "q", "q_col")]


def test_add_refuses_wrong_arity_and_unknown_functions_without_change():
    batch = CatalogBatch()
    batch.add(FK, ("c", "p", "parent", "id"))
    with pytest.raises(ValueError, match="^drev_register_fk takes 4 arguments, got 3$"):
        batch.add(FK, ("c", "p", "parent"))
    with pytest.raises(KeyError):
        batch.add("drev_register_view", ("v", "SELECT 1"))
    assert len(batch) == 1 and batch
    assert not CatalogBatch()


@pytest.mark.parametrize(
    ("count", "shapes"),
    [
        (1, [("single", 1)]),
        (2, [("batched", 2)]),
        (1000, [("batched", 1000)]),
        (1001, [("batched", 1000), ("single", 1)]),
        (2500, [("batched", 1000), ("batched", 1000), ("batched", 500)]),
    ],
)
def test_chunks_of_at_most_a_thousand_rows(engine, count, shapes):
    batch = CatalogBatch()
    for i in range(count):
        batch.add(CONCEPT, concept(f"C{i}"))
    con = Recorder(engine)
    assert batch.flush(con) == []
    seen = []
    for sql, params in zip(con.statements, con.params, strict=True):
        if sql.endswith(");"):
            assert sql == "SELECT drev_register_concept(?, ?, ?, ?);"
            seen.append(("single", len(params) // 4))
        else:
            assert sql == BATCHED_CONCEPTS
            seen.append(("batched", len(params[0])))
    assert seen == shapes
    assert not batch
    assert is_registered(engine, "C0") and is_registered(engine, f"C{count - 1}")


def test_batched_statement_text_and_parameters(engine):
    engine.execute("SELECT drev_register_concept('R', 'r', 'id', '')").fetchall()
    batch = CatalogBatch()
    for prop in ("x", "y", "z"):
        batch.add("drev_register_relationship_property", ("rel", prop))
    con = Recorder(engine)
    assert batch.flush(con) == []
    assert con.statements == [
        (
            "SELECT drev_register_relationship_property(a0, a1) "
            "FROM (SELECT unnest(?::VARCHAR[]) AS a0, unnest(?::VARCHAR[]) AS a1) AS t"
        )
    ]
    assert con.params == [[["rel", "rel", "rel"], ["x", "y", "z"]]]


def test_phases_go_out_in_dependency_order(keyed):
    batch = CatalogBatch()
    batch.add(FK, ("child", "pid", "parent", "id"))
    batch.add("drev_register_relationship", ("Child", "parent", "Parent", "FK:pid"))
    batch.add(PROPERTY, ("Child", "other", "other"))
    batch.add("drev_mark_concept_synthetic", ("Child",))
    batch.add(CONCEPT, concept("Child"))
    batch.add(CONCEPT, concept("Parent"))
    con = Recorder(keyed)
    # Issued in the order of the add calls, all but the concepts would be refused.
    # The phases before the foreign keys go out in one statement, in phase order.
    assert batch.flush(con) == []
    assert [sql.split("(")[0] for sql in con.statements] == [
        "SELECT drev_register_rows",
        "SELECT drev_register_fk",
    ]
    assert in_order_functions(con.params[0]) == [
        CONCEPT,
        CONCEPT,
        "drev_mark_concept_synthetic",
        PROPERTY,
        "drev_register_relationship",
    ]
    assert is_registered(keyed, "Child") and is_registered(keyed, "Parent")


def test_a_refused_row_of_the_leading_phases_goes_out_again_phase_by_phase(engine):
    batch = CatalogBatch()
    for row in (concept("Good"), concept("Bad", "")):
        batch.add(CONCEPT, row)
    batch.add(PROPERTY, ("Good", "p", "p_column"))
    con = Recorder(engine)
    failures = batch.flush(con)
    assert [(fn, row) for fn, row, _ in failures] == [(CONCEPT, ("Bad", "", "id", ""))]
    assert "concept table must not be empty" in str(failures[0][2])
    assert con.statements[0] == IN_ORDER
    assert con.statements[1:3] == ["SELECT 1", BATCHED_CONCEPTS]
    assert is_registered(engine, "Good") and not is_registered(engine, "Bad")
    catalog = engine.execute("SELECT drev_catalog_json()").fetchone()[0]
    assert "p_column" in catalog
    assert not batch


def test_refused_row_in_a_batch_is_found_by_retrying_row_by_row(engine):
    batch = CatalogBatch()
    for row in (concept("Good1"), concept("Bad", ""), concept("Good2")):
        batch.add(CONCEPT, row)
    con = Recorder(engine)
    failures = batch.flush(con)
    assert [(fn, row) for fn, row, _ in failures] == [(CONCEPT, ("Bad", "", "id", ""))]
    assert "concept table must not be empty" in str(failures[0][2])
    assert con.statements[1:] == ["SELECT 1"] + ["SELECT drev_register_concept(?, ?, ?, ?);"] * 3
    assert is_registered(engine, "Good1") and is_registered(engine, "Good2")
    assert not is_registered(engine, "Bad")
    assert not batch


def test_aborted_transaction_reports_every_row_without_retries(engine):
    batch = CatalogBatch()
    for name in ("A", "B"):
        batch.add(CONCEPT, concept(name))
    batch.add(PROPERTY, ("A", "p", "p"))
    for name in ("A", "B"):
        batch.add(FK, (name.lower(), "x", "parent", "id"))
    engine.execute("BEGIN")
    with pytest.raises(duckdb.Error):
        engine.execute("SELECT * FROM missing_table").fetchall()
    model = SimpleNamespace()
    con = Recorder(engine)
    failures = report_failures(batch.flush(con), model)
    engine.execute("ROLLBACK")

    assert con.statements == [
        IN_ORDER,
        "SELECT 1",
        BATCHED_CONCEPTS.replace("drev_register_concept", "drev_register_fk"),
        "SELECT 1",
    ]
    assert [row[0] for _, row, _ in failures] == ["A", "B", "A", "a", "b"]
    # Batched rows carry their statement's error.
    assert failures[0][2] is failures[1][2] is failures[2][2]
    assert failures[3][2] is failures[4][2]
    assert all("aborted" in str(error) for _, _, error in failures)
    assert not batch
    assert [entry["params"] for entry in model._fk_registration_failures] == [
        ("a", "x", "parent", "id"),
        ("b", "x", "parent", "id"),
    ]


def test_absorb_keeps_the_newer_rows_and_appends_the_rest():
    newer, older = CatalogBatch(), CatalogBatch()
    newer.add(CONCEPT, concept("B", "b_new"))
    older.add(CONCEPT, concept("A"))
    older.add(CONCEPT, concept("B", "b_old"))
    older.add(FK, ("c", "p", "parent", "id"))
    newer.absorb_unissued(older)
    assert list(newer._rows[CONCEPT].values()) == [concept("B", "b_new"), concept("A")]
    assert list(newer._rows[FK]) == [("c", "p")]


# -- reporting failures -------------------------------------------------------


def test_report_failures_records_each_refused_key_once():
    first, second = RuntimeError("first"), RuntimeError("second")
    model = SimpleNamespace(
        _fk_registration_failures=[{"params": ("c", "q", "parent", "id"), "error": "old"}]
    )
    failures = [
        (FK, ("c", "p", "parent", "id"), first),
        (CONCEPT, concept("X"), RuntimeError("dropped")),
        (FK, ["c", "p", "parent", "id"], second),
        (FK, ("c", "q", "parent", "id"), second),
    ]
    assert report_failures(failures, model) is failures
    assert model._fk_registration_failures == [
        {"params": ("c", "q", "parent", "id"), "error": "old"},
        {"params": ("c", "p", "parent", "id"), "error": "first"},
    ]


def test_report_failures_without_a_model_or_key_records_nothing():
    failures = [(FK, ("c", "p", "parent", "id"), RuntimeError("x"))]
    assert report_failures(failures) is failures
    model = SimpleNamespace()
    report_failures([(CONCEPT, concept("X"), RuntimeError("x"))], model)
    assert not hasattr(model, "_fk_registration_failures")


# -- queueing on a model ------------------------------------------------------


def test_raw_connection_registers_at_once_and_raises_refusals(keyed):
    model = SimpleNamespace(con=Recorder(keyed))
    queue(model, CONCEPT, concept("Parent"))
    assert model.con.statements == ["SELECT drev_register_concept(?, ?, ?, ?);"]
    assert is_registered(keyed, "Parent") and pending(model) == {}

    with pytest.raises(duckdb.Error, match="has no single-column PRIMARY KEY"):
        queue(model, FK, ("child", "pid", "parent", "plain"))
    # Declarations ignore the error; the record keeps the key from being lost.
    assert [e["params"] for e in model._fk_registration_failures] == [
        ("child", "pid", "parent", "plain")
    ]
    with pytest.raises(duckdb.Error):
        queue(model, PROPERTY, ("Ghost", "p", "p"))
    assert len(model._fk_registration_failures) == 1


def test_proxy_defers_until_the_next_statement(engine):
    model = SimpleNamespace()
    model.con = StandInProxy(engine, model)
    queue(model, PROPERTY, ("P", "name", "name"))
    queue(model, CONCEPT, concept("P"))
    queue(model, CONCEPT, concept("P", "people"))
    assert model.con.statements == []
    assert pending(model) == {CONCEPT: [concept("P", "people")], PROPERTY: [("P", "name", "name")]}

    model.con.execute("SELECT 42").fetchall()
    assert model.con.statements == [IN_ORDER, "SELECT 42"]
    assert "_pending_catalog_batch" not in model.__dict__
    assert is_registered(engine, "P")


def test_wrong_arity_on_the_deferred_path_raises_and_stores_nothing():
    model = SimpleNamespace()
    with pytest.raises(ValueError, match="takes 4 arguments, got 2"):
        queue(model, FK, ("c", "p"))
    assert "_pending_catalog_batch" not in model.__dict__


def test_model_without_connection_defers_and_drains_into_the_first_one(engine):
    model = StandInModel()
    queue(model, CONCEPT, concept("Early"))
    assert pending(model) == {CONCEPT: [concept("Early")]}
    model.con = engine
    assert pending(model) == {} and model.con is engine
    assert is_registered(engine, "Early")


def test_replacing_the_connection_drains_through_the_old_one(engine, second_engine):
    model = StandInModel()
    model.con = StandInProxy(engine, model)
    queue(model, CONCEPT, concept("Old"))
    model.con = StandInProxy(second_engine, model)
    assert is_registered(engine, "Old")
    assert not is_registered(second_engine, "Old")
    assert pending(model) == {}


@pytest.mark.parametrize("batch", [None, CatalogBatch()], ids=["absent", "empty"])
def test_drain_without_rows_issues_nothing(engine, batch):
    model = SimpleNamespace()
    if batch is not None:
        model._pending_catalog_batch = batch
    con = Recorder(engine)
    drain(model, con)
    assert con.statements == [] and "_pending_catalog_batch" not in model.__dict__


def test_drain_records_a_refused_key_in_the_middle_of_a_batch(keyed):
    model = SimpleNamespace()
    model.con = StandInProxy(keyed, model)
    for column, parent_key in (("pid", "id"), ("other", "plain"), ("third", "id")):
        queue(model, FK, ("child", column, "parent", parent_key))
    model.con.execute("SELECT 1").fetchall()
    [entry] = model._fk_registration_failures
    assert entry["params"] == ("child", "other", "parent", "plain")
    assert "has no single-column PRIMARY KEY" in entry["error"]
    assert pending(model) == {}


def test_drain_discards_ordinary_errors_from_a_dead_connection():
    class Broken:
        def execute(self, sql, params=None):
            raise RuntimeError("closed")

    model = SimpleNamespace()
    queue(model, CONCEPT, concept("A"))
    queue(model, FK, ("c", "p", "parent", "id"))
    drain(model, Broken())
    assert pending(model) == {}
    assert [e["error"] for e in model._fk_registration_failures] == ["closed"]


# -- interrupts ---------------------------------------------------------------


def second_batched_statement(sql: str, index: int) -> bool:
    return "unnest" in sql and index == 1


def test_interrupt_in_a_chunk_puts_that_chunk_and_later_rows_back(engine):
    model = SimpleNamespace()
    model.con = StandInProxy(engine, model, interrupt=second_batched_statement)
    for i in range(2500):
        queue(model, CONCEPT, concept(f"C{i}"))
    queue(model, PROPERTY, ("C0", "p", "p"))
    with pytest.raises(KeyboardInterrupt):
        model.con.execute("SELECT 1")
    rows = pending(model)
    assert [row[0] for row in rows[CONCEPT]] == [f"C{i}" for i in range(1000, 2500)]
    assert rows[PROPERTY] == [("C0", "p", "p")]

    model.con.interrupt = None
    model.con.execute("SELECT 1").fetchall()
    assert pending(model) == {}
    assert all(is_registered(engine, f"C{i}") for i in (0, 999, 1000, 1999, 2000, 2499))


def test_rows_queued_during_an_interrupted_flush_win_over_the_put_back_ones(engine):
    model = SimpleNamespace()

    def declare_meanwhile(sql: str, index: int) -> bool:
        if not second_batched_statement(sql, index):
            return False
        queue(model, CONCEPT, concept("C1500", "newer"))
        queue(model, CONCEPT, concept("Late"))
        return True

    model.con = StandInProxy(engine, model, interrupt=declare_meanwhile)
    for i in range(2000):
        queue(model, CONCEPT, concept(f"C{i}"))
    with pytest.raises(KeyboardInterrupt):
        model.con.execute("SELECT 1")
    names = pending(model)[CONCEPT]
    assert names[:2] == [concept("C1500", "newer"), concept("Late")]
    assert [row[0] for row in names[2:]] == [f"C{i}" for i in range(1000, 2000) if i != 1500]


def test_requeue_of_an_emptied_batch_does_nothing():
    model = SimpleNamespace()
    _requeue_unissued(model, CatalogBatch())
    assert "_pending_catalog_batch" not in model.__dict__


# -- one catalog per database ---------------------------------------------------


def test_models_on_two_databases_in_two_threads_keep_their_own_registrations(engine, second_engine):
    models = {}
    for name, con in (("a", engine), ("b", second_engine)):
        model = SimpleNamespace()
        model.con = StandInProxy(con, model)
        models[name] = model
    barrier = threading.Barrier(2)
    seen: dict[str, list[bool]] = {"a": [], "b": []}
    errors: list[BaseException] = []

    def work(name: str) -> None:
        model = models[name]
        try:
            for round_ in range(20):
                for i in range(50):
                    queue(model, CONCEPT, concept(f"{name}{round_}_{i}"))
                model.con.execute("SELECT 1").fetchall()
                barrier.wait()
                if name == "a":
                    model.con.execute("SELECT drev_clear_catalog()").fetchall()
                barrier.wait()
                seen[name].append(is_registered(model.con, f"{name}{round_}_49"))
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            errors.append(error)
            barrier.abort()

    threads = [threading.Thread(target=work, args=(name,)) for name in models]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert seen == {"a": [False] * 20, "b": [True] * 20}
