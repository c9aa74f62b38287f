"""Keeping the engine's catalog in step: the per-query check and a full re-registration.

A 200-concept model (5 properties each, 200 relationships) is declared once.
Measured against the same registration statements replayed on a bare
connection in the same process (the two run in turn, medians taken):

- the check every query makes on a model already in sync (no statement runs);
- a forced full re-registration (clear, then every row again);
- queries through the engine on two models over two databases used
  alternately, against the same queries on one model: a model must not
  re-register because another database was cleared.

Run: .venv/bin/python bench/catalog_sync.py
"""

from __future__ import annotations

import statistics
import tempfile
import time
from pathlib import Path
from typing import Any

from engine_core import connect

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.catalog_batch import CatalogBatch
from korvo_duckdb.compiler.catalog_entries import register_concept_entries
from korvo_duckdb.compiler.catalog_sync import sync_catalog_to_cpp, synced_catalog

CONCEPTS = 200
PROPERTIES = 5
TYPES = [Integer, Float, String]
CHECKS = 100_000
RESYNCS = 20
QUERIES = 2_000
QUERY = "[9,,,[10,,,[1,id,x]][11,,,][12,,,][13,,,[0,x,Thing0]][15,,,]]"


def declare(db_path: str) -> Model:
    model = Model("bench", db_path=db_path)
    concepts = []
    for i in range(CONCEPTS):
        concept = model.Concept(f"Thing{i}", identify_by={"id": Integer})
        for p in range(PROPERTIES):
            kind = TYPES[p % len(TYPES)]
            setattr(concept, f"p{p}", model.Property(f"{concept} has {kind:p{p}}"))
        concepts.append(concept)
    for i in range(CONCEPTS):
        source, target = concepts[i], concepts[(i + 1) % CONCEPTS]
        source.links_to = model.Relationship(f"{source} links to {target}")
    model.con.execute("INSERT INTO thing0 (id) VALUES (1), (2)").fetchall()
    sync_catalog_to_cpp(model)
    return model


class Recorder:
    """Keeps the statements a flush issues instead of running them."""

    def __init__(self) -> None:
        self.statements: list[tuple[str, list]] = []

    def execute(self, sql: str, params: Any = None) -> Any:
        self.statements.append((sql, list(params or [])))
        return self

    def fetchall(self) -> list:
        return []


def registration_statements(model: Model) -> list[tuple[str, list]]:
    """The statements of one full re-registration of `model`, clear first."""
    batch = CatalogBatch()
    for concept in model.concepts:
        register_concept_entries(model, concept, batch)
    recorder = Recorder()
    batch.flush(recorder)
    return [("SELECT drev_clear_catalog();", []), *recorder.statements]


def replay_bare(con: Any, statements: list[tuple[str, list]]) -> None:
    for sql, params in statements:
        con.execute(sql, params).fetchall()


def paired(first: Any, second: Any, runs: int) -> tuple[float, float]:
    """Median seconds of each of two actions run in turn, `runs` times each,
    so that a machine whose load moves slows both alike."""
    times: tuple[list, list] = ([], [])
    for _ in range(runs):
        for action, kept in ((first, times[0]), (second, times[1])):
            start = time.perf_counter()
            action()
            kept.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def per_call(action: Any, runs: int) -> float:
    start = time.perf_counter()
    for _ in range(runs):
        action()
    return (time.perf_counter() - start) / runs


def query(model: Model) -> None:
    with synced_catalog(model):
        model.con.execute(f'SELECT * FROM "drev_query_{QUERY}"').fetchall()


def main() -> None:
    with tempfile.TemporaryDirectory() as directory:
        first = declare(str(Path(directory) / "first.duckdb"))
        second = declare(str(Path(directory) / "second.duckdb"))
        statements = registration_statements(first)
        bare_con = connect()
        bare, resync = paired(
            lambda: replay_bare(bare_con, statements),
            lambda: sync_catalog_to_cpp(first, force=True),
            RESYNCS,
        )
        bare_con.close()

        check = per_call(lambda: sync_catalog_to_cpp(first), CHECKS)

        sync_catalog_to_cpp(first)
        one_model = per_call(lambda: query(first), QUERIES)

        def alternate() -> None:
            query(first)
            query(second)

        two_models = per_call(alternate, QUERIES // 2) / 2

        print(f"model: {CONCEPTS} concepts x {PROPERTIES} properties + {CONCEPTS} relationships")
        print(f"registration statements run bare: {len(statements)}, {bare * 1e3:.2f} ms")
        print(f"check on a model in sync: {check * 1e6:.2f} us (ratio {check / bare:.5f})")
        print(f"forced full re-registration: {resync * 1e3:.2f} ms (ratio {resync / bare:.2f})")
        print(f"query on one model: {one_model * 1e6:.0f} us")
        print(
            f"query on two models over two databases, alternately: {two_models * 1e6:.0f} us "
            f"(ratio {two_models / one_model:.2f})"
        )
        for model in (first, second):
            model.con._con.close()


if __name__ == "__main__":
    main()
