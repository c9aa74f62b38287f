"""A write-back run twice over a file database, the second run stopped the way a
crash stops it: `os._exit` right after its statement number `kill_at` through
the model's connection (0: run to the end). The first run has committed before
the count starts, so the file must hold either its values or the second run's.

Run: python tests/write_back_crash.py <scenario> <directory> <kill_at>,<kill_at>,...
Each kill point runs in a process of its own, forked once the scenario's modules
are imported and before any database is open, over <directory>/<kill_at>.db.
For each it prints one line: the kill point, the process's exit status, and the
second run's statement count when it ran to the end (else 0).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

KILLED = 17


def stop_after(kill_at: int) -> dict:
    """Count the statements run through any model connection from now on, and those
    a solve's write-back runs past it, and end the process after statement `kill_at`."""
    from korvo_duckdb.proxy import ConnectionProxy
    from korvo_duckdb.reasoners.prescriptive import prescriptive_writeback

    counted = {"statements": 0}

    def counting(original):
        def execute(*args, **kwargs):
            result = original(*args, **kwargs)
            counted["statements"] += 1
            if counted["statements"] == kill_at:
                os._exit(KILLED)
            return result

        return execute

    ConnectionProxy.execute = counting(ConnectionProxy.execute)
    prescriptive_writeback.execute_past_proxy = counting(prescriptive_writeback.execute_past_proxy)
    return counted


# --- Predictions ------------------------------------------------------------

PREDICTED = {1: (0.75, 1, 1.5), 2: (0.25, 0, 2.5)}  # run -> (probs, label, value)


def predictions(model, kill_at: int) -> dict:
    import korvo_duckdb.reasoners.predictive.predictive as predictive
    from korvo_duckdb.reasoners.graph.graph import Graph
    from korvo_duckdb.reasoners.predictive import predictive_predict
    from korvo_duckdb.reasoners.predictive.predictive import GNN
    from korvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
    from korvo_duckdb.types import Float, Integer, String

    predictive.HAS_TORCH_PYG = False
    graph = Graph(model, directed=False, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    rows = [(f"n{i}", float(i), i % 2, "train" if i < 6 else "val") for i in range(8)]
    model.define(*(node.new(id=k, x=x, label=y, split=s) for k, x, y, s in rows))
    model.define(edge.new(src=node.lookup(id="n0"), dst=node.lookup(id="n1")))
    n = node.ref("n")
    gnn = GNN(
        graph=graph,
        property_transformer=PropertyTransformer(continuous=[node.x]),
        train=model.select(n.id, n.label).where(n.split == "train"),
        validation=model.select(n.id, n.label).where(n.split == "val"),
        allow_fallback=True,
    )
    gnn.fit()
    for run in (1, 2):
        prob, label, value = PREDICTED[run]
        predictive_predict._in_process_values = lambda g, ids, c, p=prob, y=label, v=value: (
            [p] * len(ids),
            [y] * len(ids),
            [v] * len(ids),
        )
        counted = stop_after(kill_at) if run == 2 else None
        gnn.predictions(node)
    return counted


# --- A solve's answer ---------------------------------------------------------


def solve(model, kill_at: int) -> dict:
    from test_prescriptive_writeback import build, con_row, good_rows, status_row, var_row

    from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import SolverRows
    from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import write_back_solution

    ns = build(model)
    (k1, k2) = ("n\\_1_a\\\\b", "n_1\\_a\\\\b")
    second = [
        status_row("OPTIMAL"),
        var_row(ns.amount, "a", 4.0),
        var_row(ns.amount, "b_x", 5.0),
        var_row(ns.load, k1, 9.0),
        var_row(ns.load, k2, 10.0),
        con_row(ns.keyed, "a", 2.0, 0),
        con_row(ns.keyed, "b_x", 3.0, 1),
        con_row(ns.plain, "", 4.0, 1),
    ]
    counted = None
    for run, rows in ((1, good_rows(ns)), (2, second)):
        answer = SolverRows(rows)
        ns.problem._solve_info = answer.solve_info(False)
        if run == 2:
            counted = stop_after(kill_at)
        write_back_solution(ns.problem, answer)
    return counted


# --- Column autocomplete ------------------------------------------------------


def autocomplete(model, kill_at: int) -> dict:
    from tabfm_standin import install_tabfm_standin
    from test_predictive_autocomplete import OLD, OPEN, YOUNG

    from korvo_duckdb.reasoners.predictive.predictive_autocomplete import TabICLAutocomplete

    install_tabfm_standin(model)
    model.con.execute(
        "CREATE TABLE people (id INTEGER, age DOUBLE, city VARCHAR, segment VARCHAR, "
        "vip INTEGER, spend DOUBLE)"
    )
    model.con.executemany("INSERT INTO people VALUES (?, ?, ?, ?, ?, ?)", YOUNG + OLD + OPEN)
    filler = TabICLAutocomplete(model, "people", "segment", "id", feature_cols=["age", "city"])
    filler.autocomplete()
    model.con.execute("UPDATE people SET segment = NULL WHERE id > 12")  # open again
    counted = stop_after(kill_at)
    filler.autocomplete()
    return counted


# --- A procedure's assignment ----------------------------------------------------


def procedure(model, kill_at: int) -> dict:
    from test_procedures import graph

    N = graph(model)
    a, b, c = N.ref(), N.ref(), N.ref()
    for run in (1, 2):
        if run == 2:
            model.con.execute("INSERT INTO rel_node_edge_node VALUES (5, 1)")
            counted = stop_after(kill_at)
        with model.procedure(N.reach) as p:
            p.assign(N.reach(a, c), N.edge(a, b), N.edge(b, c))
    return counted


SCENARIOS = {
    "predictions": predictions,
    "solve": solve,
    "autocomplete": autocomplete,
    "procedure": procedure,
}


def run_one(scenario: str, path: str, kill_at: int) -> None:
    from korvo_duckdb.model import Model

    model = Model(db_path=path)
    counted = SCENARIOS[scenario](model, kill_at)
    print(f"{kill_at} 0 {counted['statements'] if counted else 0}")
    sys.stdout.flush()
    os._exit(0)  # as the crash would: no checkpoint, the file's log is replayed on opening


def main() -> None:
    scenario, directory, points = sys.argv[1], sys.argv[2], sys.argv[3]
    import korvo_duckdb.model  # noqa: F401 - imported once, before the forks
    import korvo_duckdb.reasoners.predictive.predictive  # noqa: F401
    import korvo_duckdb.reasoners.predictive.predictive_autocomplete  # noqa: F401
    import korvo_duckdb.reasoners.prescriptive  # noqa: F401

    for kill_at in map(int, points.split(",")):
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            try:
                run_one(scenario, os.path.join(directory, f"{kill_at}.db"), kill_at)
            finally:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        if os.waitstatus_to_exitcode(status) != 0:
            print(f"{kill_at} {os.waitstatus_to_exitcode(status)} 0")


if __name__ == "__main__":
    main()
