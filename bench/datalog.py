"""Transitive closure by rules against DuckDB's recursive CTE on the same connection.

A random recursive forest of N nodes (default 10,000): node i links to `degree`
nodes drawn from those before it. Two rules define `reach` (an edge, and an
edge followed by a reach); the engine evaluates them to a fixpoint
(semi-naive SQL rounds, the relation rebuilt each time). The baseline is one
`WITH RECURSIVE ... UNION` statement computing the same closure into a table.
Both answers are compared row for row before any figure is printed.

Run: .venv/bin/python bench/datalog.py [nodes] [degree]
"""

from __future__ import annotations

import random
import statistics
import sys
import time

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"
REACH = "rel_node_reach_node"
CTE = f"""
CREATE OR REPLACE TABLE cte_reach AS
WITH RECURSIVE r(s, t) AS (
    SELECT source_id, target_id FROM {EDGE}
    UNION
    SELECT e.source_id, r.t FROM {EDGE} e JOIN r ON r.s = e.target_id
) SELECT s, t FROM r
"""


def build(nodes: int, degree: int) -> Model:
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    rng = random.Random(7)
    pairs = {(i, rng.randrange(1, i)) for i in range(2, nodes + 1) for _ in range(degree)}
    con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", sorted(pairs))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.auto_evaluate_rules = False
    model.where(node.edge(a, b)).define(node.reach(a, b))
    model.where(node.edge(a, b), node.reach(b, c)).define(node.reach(a, c))
    model.auto_evaluate_rules = True
    return model


def timed(fn, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    degree = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    model = build(nodes, degree)
    con = model.con

    def rules() -> None:
        model.datalog_dirty = True
        model.flush_and_evaluate()

    def cte() -> None:
        con.execute(CTE)

    rule_time = timed(rules)
    cte_time = timed(cte)
    size = con.execute(f"SELECT count(*) FROM {REACH}").fetchone()[0]
    differ = con.execute(
        f"SELECT count(*) FROM ((SELECT * FROM {REACH} EXCEPT SELECT * FROM cte_reach) "
        f"UNION ALL (SELECT * FROM cte_reach EXCEPT SELECT * FROM {REACH}))"
    ).fetchone()[0]
    cte_size = con.execute("SELECT count(*) FROM cte_reach").fetchone()[0]
    assert differ == 0 and size == cte_size, (size, cte_size, differ)
    edges = con.execute(f"SELECT count(*) FROM {EDGE}").fetchone()[0]
    print(f"transitive closure: {nodes} nodes, {edges} edges, {size} pairs (equal answers)")
    print(f"  rules (engine fixpoint): {rule_time * 1000:8.1f} ms")
    print(f"  recursive CTE          : {cte_time * 1000:8.1f} ms")
    print(f"  rules / CTE            : {rule_time / cte_time:8.2f}")


if __name__ == "__main__":
    main()
