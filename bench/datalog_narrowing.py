"""Settling after a rule is added: only the rules it affects, against every rule.

A model holds the transitive closure of a random recursive forest of N nodes
(default 10,000), evaluated once. Then one rule is added that mirrors the edges
into a relation nothing else reads or writes. The settle after that addition
evaluates the added rule alone; the same settle with the model marked as
changed by data evaluates every rule again. The baseline is the added rule's
work written by hand: one INSERT ... SELECT into a fresh table. Each timed run
adds a fresh rule to a fresh copy of the model state (the closure stays stored),
and the mirrored rows are compared with the baseline's before any figure is
printed.

Run: .venv/bin/python bench/datalog_narrowing.py [nodes]
"""

from __future__ import annotations

import random
import statistics
import sys
import time

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"
MIRROR = "rel_node_mirror_node"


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
    hand_sql = f"CREATE OR REPLACE TABLE hand_mirror AS SELECT target_id, source_id FROM {EDGE}"

    def hand() -> float:
        start = time.perf_counter()
        con.execute(hand_sql)
        return time.perf_counter() - start

    runs = 5
    narrowed = statistics.median(settle_after_adding(model, node, False) for _ in range(runs))
    full = statistics.median(settle_after_adding(model, node, True) for _ in range(runs))
    baseline = statistics.median(hand() for _ in range(runs))
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.mirror(b, a))
    model.flush_and_evaluate()
    differ = con.execute(
        f"SELECT count(*) FROM ((SELECT * FROM {MIRROR} EXCEPT SELECT * FROM hand_mirror) "
        f"UNION ALL (SELECT * FROM hand_mirror EXCEPT SELECT * FROM {MIRROR}))"
    ).fetchone()[0]
    if differ:
        raise SystemExit(f"answers differ in {differ} rows")
    size = con.execute(f"SELECT count(*) FROM {MIRROR}").fetchone()[0]
    print(f"{nodes} nodes, {size} mirrored pairs (answers equal)")
    print(f"added rule alone : {narrowed * 1000:8.1f} ms  ({narrowed / baseline:6.1f}x hand SQL)")
    print(f"every rule again : {full * 1000:8.1f} ms  ({full / baseline:6.1f}x hand SQL)")
    print(f"hand-written SQL : {baseline * 1000:8.1f} ms")
    print(f"every rule / added rule alone: {full / narrowed:.1f}x")


if __name__ == "__main__":
    main()
