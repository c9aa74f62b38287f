"""Several threads declaring on one model leave every declaration whole."""

from __future__ import annotations

import sys
import threading

import pytest
from engine_catalog import concept_names

from korvo_duckdb.types import Integer, String

THREADS = 8
PER_THREAD = 15


def _run_threads(target) -> list:
    errors: list = []
    start = threading.Barrier(THREADS)

    def guarded(index: int) -> None:
        start.wait()
        try:
            target(index)
        except Exception as error:  # noqa: BLE001 - collected for the assertion
            errors.append(f"thread {index}: {error!r}")

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


@pytest.fixture
def switchy():
    """Threads switch as often as the interpreter allows, so races show."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-3)
    yield
    sys.setswitchinterval(interval)


def test_threads_declaring_on_one_model_leave_every_concept_whole(model, switchy):
    anchor = model.Concept("Anchor", identify_by={"code": String})

    def declare(index: int) -> None:
        for i in range(PER_THREAD):
            concept = model.Concept(f"T{index}C{i}", identify_by={"n": Integer})
            concept.label = model.Property(f"{concept} has {String:label}")
            concept.anchor = model.Relationship(f"{concept} belongs to {anchor}")

    assert _run_threads(declare) == []
    names = [f"T{t}C{i}" for t in range(THREADS) for i in range(PER_THREAD)]
    assert all(name in model._concepts for name in names)
    columns: dict = {}
    for table, column in model.con.execute(
        "SELECT table_name, column_name FROM duckdb_columns()"
    ).fetchall():
        columns.setdefault(table, set()).add(column)
    assert [n for n in names if columns.get(n.lower()) != {"n", "label"}] == []
    bridges = {model._concepts[n].anchor.prop_obj.table_name for n in names}
    assert len(bridges) == len(names) and bridges <= set(columns)
    # Any statement flushes what is still queued; then the engine holds them all.
    model.con.execute("SELECT 1").fetchall()
    registered = concept_names(model.con)
    assert [n for n in names if n not in registered] == []
