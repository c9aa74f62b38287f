"""Settling after a rule is added: only the rules it affects, against every rule.

A model holds the transitive closure of a random recursive forest of N nodes
(default 10,000), evaluated once. Then one rule is added that mirrors the edges
into a relation nothing else reads or writes. The settle after that addition
evaluates the added rule alone; the same settle with the model marked as
changed by data evaluates every rule again. The baseline is the added rule's
work written by hand on the plain DuckDB connection: one INSERT ... SELECT of
the same rows into a fresh table with the mirror bridge's columns, types and
primary key (created outside the timing). Each timed run adds a fresh rule to a
fresh copy of the model state (the closure stays stored), and the mirrored rows
are compared with the baseline's before any figure is printed.

Goal: the added rule settles within twice its hand-written INSERT ... SELECT
plus 2 ms; printed as settle / (2 * hand + 2 ms), met at 1.0 or below.

Run: .venv/bin/python bench/datalog_narrowing.py [nodes]
"""

from __future__ import annotations

import random
import re
import statistics
import sys
import time

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"
MIRROR = "rel_node_mirror_node"
HAND = "hand_mirror"


def build(nodes: int) -> tuple[Model, object]:
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    node.mirror = model.Relationship(f"{node} mirrors {node:dst}")
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    rng = random.Random(7)
    pairs = sorted({(i, rng.randrange(1, i)) for i in range(2, nodes + 1)})
    con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", pairs)
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.reach(a, b))
    model.where(node.edge(a, b), node.reach(b, c)).define(node.reach(a, c))
    model.flush_and_evaluate()
    return model, node


def settle_after_adding(model: Model, node: object, every_rule: bool) -> float:
    """Add the mirroring rule, settle, time the settle, then take the rule away again."""
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.mirror(b, a))
    if every_rule:
        model._datalog_data_dirty = True
    start = time.perf_counter()
    model.flush_and_evaluate()
    elapsed = time.perf_counter() - start
    model.datalog_rules.pop()
    model.con.execute(f"DELETE FROM {MIRROR}")
    model.flush_and_evaluate()  # the delete and the removal settle outside the timing
    return elapsed


def main() -> None:
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    model, node = build(nodes)
    con = model.con
    raw = con._con  # the DuckDB connection, without the model's proxy
    (definition,) = raw.execute(
        "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [MIRROR]
    ).fetchall()[0]
    fresh = re.sub(rf'^CREATE TABLE "?{MIRROR}"?\s*\(', f"CREATE TABLE {HAND}(", definition)
    assert fresh != definition, f"unexpected definition of {MIRROR}: {definition}"
    hand_sql = f"INSERT INTO {HAND} SELECT target_id, source_id FROM {EDGE}"

    def hand() -> float:
        raw.execute(f"DROP TABLE IF EXISTS {HAND}")
        raw.execute(fresh)
        start = time.perf_counter()
        raw.execute(hand_sql)
        return time.perf_counter() - start

    runs = 5
    narrowed = statistics.median(settle_after_adding(model, node, False) for _ in range(runs))
    full = statistics.median(settle_after_adding(model, node, True) for _ in range(runs))
    baseline = statistics.median(hand() for _ in range(runs))
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.mirror(b, a))
    model.flush_and_evaluate()
    differ = con.execute(
        f"SELECT count(*) FROM ((SELECT * FROM {MIRROR} EXCEPT SELECT * FROM {HAND}) "
        f"UNION ALL (SELECT * FROM {HAND} EXCEPT SELECT * FROM {MIRROR}))"
    ).fetchall()[0][0]
    if differ:
        raise SystemExit(f"answers differ in {differ} rows")
    size = con.execute(f"SELECT count(*) FROM {MIRROR}").fetchall()[0][0]
    print(f"{nodes} nodes, {size} mirrored pairs (answers equal)")
    print(f"added rule alone : {narrowed * 1000:8.1f} ms  ({narrowed / baseline:6.1f}x hand SQL)")
    print(f"every rule again : {full * 1000:8.1f} ms  ({full / baseline:6.1f}x hand SQL)")
    print(
        f"hand-written SQL : {baseline * 1000:8.1f} ms  (INSERT ... SELECT into a fresh keyed table)"
    )
    print(f"every rule / added rule alone: {full / narrowed:.1f}x")
    allowed = 2 * baseline + 0.002
    verdict = "met" if narrowed <= allowed else "NOT met"
    print(
        f"goal: added rule alone / (2 * hand + 2 ms) = {narrowed * 1000:.1f} / "
        f"{allowed * 1000:.1f} ms = {narrowed / allowed:.2f} (<= 1): {verdict}"
    )


if __name__ == "__main__":
    main()
