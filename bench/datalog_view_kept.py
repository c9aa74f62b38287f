"""A transitive closure kept by an incremental view against evaluating it again.

One edge inserted and one deleted through the model's connection, then the
rules settled: with `enable_fivm_bridge` the connection hands both writes to
the closure's incremental view and the settle copies the view's difference
back into the closure's table; without it the engine evaluates the closure
again. Both models hold the same random graph and receive the same writes;
their closures are checked equal to each other and to a recursive CTE after
the timed rounds, before any figure is printed.

Goal: evaluation / view-kept >= 20.

Run: .venv/bin/python bench/datalog_view_kept.py [nodes] [degree] [rounds]
  (default 10,000 nodes, out-degree 1.0, 20 rounds; out-degree 3 on 500 nodes,
  whose closure is nearly every pair, is run as well when no arguments are given).
"""

from __future__ import annotations

import random
import statistics
import sys
import time

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"
REACH = "rel_node_reach_node"
GOAL = 20.0
CLOSURE_CTE = f"""
SELECT count(*) FROM (
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM {EDGE}
        UNION
        SELECT r.s, e.target_id FROM r JOIN {EDGE} e ON e.source_id = r.t
    ) SELECT s, t FROM r EXCEPT SELECT source_id, target_id FROM {REACH}
)
"""


def build(nodes: int, edges: list, bridged: bool) -> Model:
    model = Model()
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:dst}")
    model.con.execute(f"INSERT INTO node SELECT range FROM range(1, {nodes + 1})")
    model.con.execute(
        f"INSERT INTO {EDGE} SELECT unnest(?), unnest(?)",
        [[s for s, _ in edges], [t for _, t in edges]],
    )
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.edge(b, c)).define(node.reach(a, c))
    model.flush_and_evaluate()
    return model


def round_trip(model: Model, insert: tuple, delete: tuple) -> float:
    """Seconds for one edge inserted, one deleted, and the rules settled."""
    start = time.perf_counter()
    model.con.execute(f"INSERT INTO {EDGE} VALUES (?, ?)", list(insert))
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id = ? AND target_id = ?", list(delete))
    model.flush_and_evaluate()
    return time.perf_counter() - start


def closure_size(model: Model) -> int:
    return model.con._con.execute(f"SELECT count(*) FROM {REACH}").fetchone()[0]


def run(nodes: int, degree: float, rounds: int) -> bool:
    rng = random.Random(7)
    edges = sorted(
        {(rng.randint(1, nodes), rng.randint(1, nodes)) for _ in range(int(nodes * degree))}
    )
    kept, evaluated = build(nodes, edges, True), build(nodes, edges, False)
    assert kept.__dict__.get("_fivm_bridge_registered"), "the closure was not handed to a view"
    present = list(edges)
    times: dict[str, list[float]] = {"kept": [], "evaluated": []}
    for _ in range(rounds):
        while True:
            new = (rng.randint(1, nodes), rng.randint(1, nodes))
            if new not in present:
                break
        gone = present.pop(rng.randrange(len(present)))
        present.append(new)
        # alternate which model goes first, so neither profits from a warm cache
        order = [("kept", kept), ("evaluated", evaluated)]
        if len(times["kept"]) % 2:
            order.reverse()
        for name, model in order:
            times[name].append(round_trip(model, new, gone))
    size = closure_size(kept)
    if size != closure_size(evaluated):
        raise SystemExit("the view-kept closure differs from the evaluated one")
    for model in (kept, evaluated):
        if model.con._con.execute(CLOSURE_CTE).fetchone()[0]:
            raise SystemExit("a closure differs from the recursive CTE")
    view = statistics.median(times["kept"])
    full = statistics.median(times["evaluated"])
    ratio = full / view
    print(
        f"closure of {nodes} nodes, {len(edges)} random edges ({size} pairs), one edge "
        f"inserted and one deleted, median of {rounds}: view-kept {view * 1e3:.2f} ms, "
        f"evaluated again {full * 1e3:.2f} ms, evaluation / view-kept {ratio:.1f}x "
        f"(goal >= {GOAL:.0f}x: {'met' if ratio >= GOAL else 'NOT met'})"
    )
    for model in (kept, evaluated):
        model.con._con.close()
    return ratio >= GOAL


def main() -> None:
    args = [float(a) for a in sys.argv[1:]]
    if args:
        run(int(args[0]), args[1] if len(args) > 1 else 1.0, int(args[2]) if len(args) > 2 else 20)
        return
    run(10_000, 1.0, 20)
    run(500, 3.0, 10)


if __name__ == "__main__":
    main()
