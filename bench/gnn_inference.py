"""Predictions inside the engine against onnxruntime's Python API, in one process.

A graph of --nodes nodes (a continuous, an integer and a category feature)
and --edges undirected edges is stored in the model's tables; a torch network
is trained on it for two epochs and exported once with `export_onnx`. Then:

- engine: `drev_gnn_infer` over that file, everything included (reading and
  checking the file, loading it into a session, reading the concept's rows in
  key order, encoding them from the transformer's JSON, running the edges
  statement, running the network, deriving the four columns), its rows
  consumed inside the database;
- baseline: the same file loaded into an `onnxruntime.InferenceSession` and
  run on the very feature matrix and edge list the library built for training,
  with the probabilities and labels derived in NumPy.

Ratio engine / baseline, goal <= 1.2. Medians of --repeat runs after a warm-up
run of each side, the sides taking turns. For reference, the baseline runs
again on the edges ordered by target, as the engine hands them over, then also
with the engine's session setting (threads that do not spin). Run: .venv/bin/python bench/gnn_inference.py [--nodes N] [--edges M]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time

import numpy as np
import onnxruntime as ort

from korvo_duckdb.model import Model
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_data import get_edges_query
from korvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from korvo_duckdb.types import Float, Integer, String

GOAL = 1.2
INFER = (
    "SELECT count(*), sum(probs), sum(predicted_labels) "
    "FROM drev_gnn_infer(?, ?, ?, ?, ?, model_sha256 := ?)"
)


def build(nodes: int, edges: int, seed: int) -> GNN:
    model = Model()
    graph = Graph(model, directed=False, weighted=False)
    node = graph._node_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.n = model.Property(f"{node} has {Integer:n}")
    node.kind = model.Property(f"{node} has {String:kind}")
    node.label = model.Property(f"{node} has {Integer:label}")
    model.define(node.new(id="seed", x=0.0, n=0, kind="a", label=0))  # creates the tables
    con = model.con
    con.execute("DELETE FROM node")
    con.execute(
        "INSERT INTO node SELECT 'n' || lpad(i::VARCHAR, 7, '0'), sin(i * ?), (i * 7) % 13, "
        "chr(97 + (i % 5)::INTEGER), CASE WHEN i % 3 = 0 THEN (sin(i * ?) > 0)::INTEGER END "
        "FROM range(?) t(i)",
        [seed + 0.1, seed + 0.1, nodes],
    )
    rng = np.random.default_rng(seed)
    src, dst = rng.integers(0, nodes, size=edges), rng.integers(0, nodes, size=edges)
    con.execute(
        "CREATE TEMP TABLE pairs AS SELECT * FROM (SELECT unnest(?) AS s, unnest(?) AS d)",
        [src.tolist(), dst.tolist()],
    )
    con.execute("DELETE FROM edge")
    con.execute("INSERT INTO edge SELECT 'e' || rowid FROM pairs")
    con.execute(
        "INSERT INTO rel_edge_src_node SELECT 'e' || rowid, 'n' || lpad(s::VARCHAR, 7, '0') FROM pairs"
    )
    con.execute(
        "INSERT INTO rel_edge_dst_node SELECT 'e' || rowid, 'n' || lpad(d::VARCHAR, 7, '0') FROM pairs"
    )
    n = node.ref("b")
    gnn = GNN(
        graph=graph,
        property_transformer=PropertyTransformer(
            continuous=[node.x], integer=[node.n], category=[node.kind]
        ),
        train=model.select(n.id, n.label).where(n.label >= 0),
        n_epochs=2,
        hidden_channels=16,
    )
    with contextlib.redirect_stdout(io.StringIO()):
        gnn.fit()
        gnn.export_onnx()
    return gnn


def engine_run(gnn: GNN, params: list) -> tuple:
    return gnn.model.con.execute(INFER, params).fetchone()


def baseline_run(path: str, x: np.ndarray, edge_index: np.ndarray, spin: bool = True) -> tuple:
    if spin:
        session = ort.InferenceSession(path)  # the runtime's defaults: the baseline
    else:
        options = ort.SessionOptions()
        options.add_session_config_entry("session.intra_op.allow_spinning", "0")
        session = ort.InferenceSession(path, options)
    (logits,) = session.run(["logits"], {"x": x, "edge_index": edge_index})
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    probs = shifted[:, 1] / shifted.sum(axis=1)
    labels = logits.argmax(axis=1)
    return len(probs), float(probs.sum()), int(labels.sum())


def near_ties(path: str, x: np.ndarray, edge_index: np.ndarray) -> int:
    """Nodes whose two best logits lie within 1e-5 of each other."""
    (logits,) = ort.InferenceSession(path).run(["logits"], {"x": x, "edge_index": edge_index})
    best_two = np.sort(logits, axis=1)[:, -2:]
    return int((best_two[:, 1] - best_two[:, 0] < 1e-5).sum())


def median_seconds(runs: list, repeat: int) -> list[float]:
    """Each run's median time; the runs take turns, so a change in the machine's
    load falls on every side alike."""
    for run in runs:
        run()  # warm-up
    times: list[list[float]] = [[] for _ in runs]
    for _ in range(repeat):
        for run, taken in zip(runs, times, strict=True):
            start = time.perf_counter()
            run()
            taken.append(time.perf_counter() - start)
    return [statistics.median(taken) for taken in times]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=300_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()

    gnn = build(args.nodes, args.edges, args.seed)
    path = gnn.onnx_model_path
    params = [
        path,
        "Node",
        get_edges_query(gnn.graph, undirected=True),
        gnn.property_transformer.to_json(),
        gnn.task_type,
        gnn.onnx_model_sha256,
    ]
    x = np.asarray(gnn.features_dict["Node"], dtype=np.float32)
    pairs = gnn.edge_index_dict.get(("Node", "to", "Node"), [])
    edge_index = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy()

    engine_answer, baseline_answer = engine_run(gnn, params), baseline_run(path, x, edge_index)
    # The engine's sums over each node's neighbours add in another order, so a
    # node whose two best logits tie to within rounding may take either label.
    ties = near_ties(path, x, edge_index)
    assert engine_answer[0] == baseline_answer[0] == args.nodes, (engine_answer, baseline_answer)
    assert abs(engine_answer[1] - baseline_answer[1]) < 1e-3 * args.nodes
    assert abs(engine_answer[2] - baseline_answer[2]) <= ties, (engine_answer, baseline_answer)

    # For reference, not the goal's baseline: the engine hands the runtime its
    # edges ordered by target (then source), which the network's sums over
    # each target's neighbours run faster on, and its runtime's threads wait
    # asleep rather than spinning. The Python side given the same order, then
    # the same order and settings, shows how much of the ratio each makes.
    by_target = edge_index[:, np.lexsort((edge_index[0], edge_index[1]))].copy()
    for spin in (True, False):
        answer = baseline_run(path, x, by_target, spin)
        assert answer[0] == baseline_answer[0] and abs(answer[2] - baseline_answer[2]) <= ties
        assert abs(answer[1] - baseline_answer[1]) < 1e-3 * args.nodes

    engine, baseline, ordered, asleep = median_seconds(
        [
            lambda: engine_run(gnn, params),
            lambda: baseline_run(path, x, edge_index),
            lambda: baseline_run(path, x, by_target),
            lambda: baseline_run(path, x, by_target, spin=False),
        ],
        args.repeat,
    )
    ratio = engine / baseline
    print(
        f"gnn inference, {args.nodes:,} nodes, {edge_index.shape[1]:,} directed edges: "
        f"engine {engine * 1000:.1f} ms, onnxruntime Python {baseline * 1000:.1f} ms, "
        f"ratio {ratio:.2f} (goal <= {GOAL})"
    )
    print(
        f"for reference, onnxruntime Python on the edges ordered by target {ordered * 1000:.1f} ms "
        f"(ratio {engine / ordered:.2f}), and with its threads not spinning as well "
        f"{asleep * 1000:.1f} ms (ratio {engine / asleep:.2f})"
    )
    # What the engine cannot go below: DuckDB's own time for the edges
    # statement, its rows summed inside the database and kept in a table.
    con, edges_sql = gnn.model.con, params[2]
    summed, kept = median_seconds(
        [
            lambda: con.execute(
                f"SELECT count(*), sum(length(src::VARCHAR)), sum(length(dst::VARCHAR)) FROM ({edges_sql})"
            ).fetchone(),
            lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE bench_edges AS {edges_sql}"),
        ],
        args.repeat,
    )
    print(
        f"edges statement alone: summed {summed * 1000:.1f} ms, kept in a table {kept * 1000:.1f} ms"
    )


if __name__ == "__main__":
    main()
