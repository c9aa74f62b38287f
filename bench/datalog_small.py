"""Settling after a small write beside many small rules.

A model holds 20 relationships `edge_0` .. `edge_19` on one concept, each with
11 base rows, and 20 rules, rule i mirroring `edge_i` into `mirror_i`
(`where(edge_i(a, b)).define(mirror_i(b, a))`), evaluated once. A 21st
relationship, `other`, holds 11 rows and no rule reads it.

Then each of four writes is timed, median of the runs: a `define` of 10 facts
(`Node.new(id=s, edge_0=t)`) and a plain SQL INSERT of 10 rows through
`model.con`, each into `edge_0` (read by one rule) and into `other` (read by
none). Each write is timed twice over: as a user makes it, the write and then
the settle (`model.flush_and_evaluate()`); and alone, inside
`model.deferred_evaluation()`, so that no statement of the write settles rules
(the block's end settles once, outside the timing). After every settle the
stored `mirror_i` of every rule are compared with their hand-written SQL
answer; then the written rows are deleted and settled again outside the
timing, so every run starts from the same 11 rows.

Goal: settling after a 10-row write into a relation a rule reads takes under
20 ms. Settling is counted as the write and its settle less the write alone:
a write whose own statements settle rules counts that work too.

Run: .venv/bin/python bench/datalog_small.py [runs]
"""

from __future__ import annotations

import statistics
import sys
import time
from collections.abc import Callable
from typing import Any

from korvo_duckdb import Integer, Model

RULES = 20
BASE_ROWS = 11
WRITE_ROWS = 10
NODES = 40
GOAL = 0.020  # seconds: the settle after a 10-row write


def table(name: str) -> str:
    return f"rel_node_{name}_node"


def build() -> tuple[Model, Any, float]:
    """The model with its base rows and rules, evaluated once; also that evaluation's time."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    for i in range(RULES):
        setattr(node, f"edge_{i}", model.Relationship(f"{node} links to {node:dst}"))
        setattr(node, f"mirror_{i}", model.Relationship(f"{node} mirrors {node:dst}"))
    node.other = model.Relationship(f"{node} knows {node:dst}")
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range(1, {NODES + 1})")
    # Base rows join nodes 1-20 only; the timed writes start at node 21.
    for name in [f"edge_{i}" for i in range(RULES)] + ["other"]:
        shift = 1 + len(name) + sum(map(ord, name)) % 7
        values = ", ".join(f"({j}, {1 + (j + shift) % 20})" for j in range(1, BASE_ROWS + 1))
        con.execute(f"INSERT INTO {table(name)} VALUES {values}")
    for i in range(RULES):
        a, b = node.ref(), node.ref()
        model.where(getattr(node, f"edge_{i}")(a, b)).define(getattr(node, f"mirror_{i}")(b, a))
    start = time.perf_counter()
    model.flush_and_evaluate()
    return model, node, time.perf_counter() - start


def check(model: Model) -> None:
    """Every rule's stored rows equal the same rows written by hand in SQL."""
    raw = model.con._con  # the DuckDB connection, without the model's proxy
    for i in range(RULES):
        mirror, edge = table(f"mirror_{i}"), table(f"edge_{i}")
        differ = raw.execute(
            f"SELECT count(*) FROM ((SELECT source_id, target_id FROM {mirror} "
            f"EXCEPT SELECT target_id, source_id FROM {edge}) UNION ALL "
            f"(SELECT target_id, source_id FROM {edge} "
            f"EXCEPT SELECT source_id, target_id FROM {mirror}))"
        ).fetchall()[0][0]
        if differ:
            raise SystemExit(f"{mirror} differs from its hand-written answer in {differ} rows")


def pairs(run: int) -> list[tuple[int, int]]:
    """WRITE_ROWS new pairs, none among the base rows (those join nodes 1-20)."""
    return [(21 + k, 1 + (k + run) % NODES) for k in range(WRITE_ROWS)]


def by_define(model: Model, node: Any, name: str, rows: list) -> None:
    model.define(*(node.new(**{"id": s, name: t}) for s, t in rows))


def by_sql(model: Model, node: Any, name: str, rows: list) -> None:
    values = ", ".join(f"({s}, {t})" for s, t in rows)
    model.con.execute(f"INSERT INTO {table(name)} VALUES {values}")


def measure(
    model: Model, node: Any, write: Callable, name: str, runs: int
) -> tuple[float, float, float]:
    """Median times of the write, of the settle after it, and of the write alone."""
    written, settled, alone = [], [], []

    def undo(rows: list) -> None:
        """Checks the rows stored and every rule's answer, then takes the rows away."""
        stored = model.con._con.execute(
            f"SELECT count(*) FROM {table(name)} WHERE source_id > 20"
        ).fetchall()[0][0]
        if stored != len(rows):
            raise SystemExit(f"the write stored {stored} of {len(rows)} rows in {table(name)}")
        check(model)
        model.con.execute(f"DELETE FROM {table(name)} WHERE source_id > 20")
        model.flush_and_evaluate()

    for run in range(runs):
        rows = pairs(run)
        start = time.perf_counter()
        write(model, node, name, rows)
        middle = time.perf_counter()
        model.flush_and_evaluate()
        end = time.perf_counter()
        written.append(middle - start)
        settled.append(end - middle)
        undo(rows)
        with model.deferred_evaluation():
            start = time.perf_counter()
            write(model, node, name, rows)
            alone.append(time.perf_counter() - start)
        undo(rows)
    check(model)
    return statistics.median(written), statistics.median(settled), statistics.median(alone)


def main() -> None:
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    model, node, first = build()
    check(model)
    print(
        f"{RULES} rules, each over its own relation of {BASE_ROWS} rows "
        f"(answers equal to hand-written SQL)"
    )
    print(f"first evaluation of every rule: {first * 1000:8.1f} ms")
    print(f"{WRITE_ROWS}-row write, then settle (median of {runs}):")
    met = True
    for label, write in (("define", by_define), ("SQL INSERT", by_sql)):
        for name, read in (("edge_0", True), ("other", False)):
            written, settled, alone = measure(model, node, write, name, runs)
            settling = written + settled - alone
            where = "a relation one rule reads" if read else "a relation no rule reads"
            verdict = ""
            if read:
                verdict = "   goal met" if settling < GOAL else "   goal NOT met"
                met = met and settling < GOAL
            print(
                f"  {label:10} into {where:26}: write {written * 1000:7.1f} ms + "
                f"settle {settled * 1000:7.1f} ms; write alone {alone * 1000:6.1f} ms; "
                f"settling {settling * 1000:7.1f} ms{verdict}"
            )
    print(
        f"goal: settling under {GOAL * 1000:.0f} ms after a {WRITE_ROWS}-row write into a "
        f"relation a rule reads: {'met' if met else 'NOT met'}"
    )


if __name__ == "__main__":
    main()
