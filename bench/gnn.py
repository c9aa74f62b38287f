"""Training the graph network: the torch back end against a plain torch_geometric
SAGE on the same tensors, at a small and a large size; the array-only back end
against the torch one; and where the time of a whole `GNN.fit` goes.

A heterogeneous graph of N nodes and M edges: users (60% of the nodes, 8
features) and items (6 features), with users rating items, the reverse
relation and users following users. A user's label is whether the first
feature of the user it follows is positive. The graph reaches the back ends as
the estimator hands it over (feature arrays, edge lists of index pairs, a
(key, label) frame per split). Sizes (--sizes, nodes:edges:epochs): 300 nodes
for 100 epochs and 50,000 nodes for 10.

- library: `train_gnn_local` for the epochs, everything included (graph
  assembly from the lists, labels, homophily, network construction, training);
- peer: a plain torch_geometric network, `to_hetero` over two `SAGEConv`
  layers with a ReLU between them (aggr "sum", the same hidden width), sized
  and trained with Adam and cross-entropy for the same epochs on the very
  tensors the library built. Ratio library / peer, goal <= 1.3 at both sizes;
- same network: the library's own network (`to_hetero` over
  `LocalHeteroSAGE`, the same message kinds) trained by that same plain loop:
  library / same network is what the data path adds (no goal);
- numpy: `train_gnn_numpy` for the same epochs on the same inputs; ratio
  numpy / library, printed for information (no goal).

Times are medians of --repeat runs after one warm-up run of each side, the
sides taking turns. Then `GNN.fit` on a model of 300 nodes in the database
(100 epochs) is timed by phase: settling and reading the graph out, reading
the two splits, training, validation scoring; and the first `export_onnx`.
Last, the graph's edges read out of the database for the estimator (the edge
stage of `prepare_gnn_data`) at --edge-read nodes:edges (100,000 people and
1,000,000 directed links by default): the edges statement's rows mapped in
pandas, as before, against the engine's edge read, after one edge is moved (the
engine builds the list from the rows and keeps it) and repeated on unchanged
tables (the list kept), the sides
taking turns; the edge lists are checked equal first.
Run: .venv/bin/python bench/gnn.py [--sizes 300:1500:100,50000:250000:10] [--threads T] [--no-numpy] [--no-fit]
     [--edge-read 100000:1000000]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time

import numpy as np
import pandas as pd
import torch
from torch_geometric.nn import SAGEConv, to_hetero

from korvo_duckdb.reasoners.predictive.predictive_nn import (
    LocalHeteroSAGE,
    get_hetero_conv_module,
    train_gnn_local,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import train_gnn_numpy

GOAL = 1.3


def hetero_graph(nodes: int, edges: int, seed: int):
    """Features, edge lists, node index and the two splits of the benchmark graph."""
    rng = np.random.default_rng(seed)
    users, items = int(nodes * 0.6), nodes - int(nodes * 0.6)
    feats = {"User": rng.normal(size=(users, 8)), "Item": rng.normal(size=(items, 6))}
    follows = users  # every user follows one user: that decides its label
    rates = (edges - follows) // 2
    followed = (np.arange(users) + rng.integers(1, users, size=users)) % users
    rater, rated = rng.integers(0, users, size=rates), rng.integers(0, items, size=rates)
    edge_lists = {
        ("User", "rates", "Item"): list(zip(rater.tolist(), rated.tolist(), strict=True)),
        ("Item", "rated_by", "User"): list(zip(rated.tolist(), rater.tolist(), strict=True)),
        ("User", "follows", "User"): list(zip(followed.tolist(), range(users), strict=True)),
    }
    node_to_idx = {"User": {i: i for i in range(users)}, "Item": {i: i for i in range(items)}}
    labels = (feats["User"][followed, 0] > 0).astype(int)
    order = rng.permutation(users)
    cut = int(users * 0.6)
    train_ids, val_ids = order[:cut], order[cut : int(users * 0.8)]
    train_df = pd.DataFrame({"id": train_ids, "label": labels[train_ids]})
    val_df = pd.DataFrame({"id": val_ids, "label": labels[val_ids]})
    return feats, edge_lists, node_to_idx, train_df, val_df


def library_run(graph, hyper):
    feats, edge_lists, node_to_idx, train_df, val_df = graph
    with contextlib.redirect_stdout(io.StringIO()):  # the per-relation lines
        return train_gnn_local(
            feats, edge_lists, train_df, val_df, "User", "binary_classification", node_to_idx, hyper
        )


class PlainSAGE(torch.nn.Module):
    def __init__(self, hidden: int, out_channels: int) -> None:
        super().__init__()
        self.conv1 = SAGEConv((-1, -1), hidden)
        self.conv2 = SAGEConv((-1, -1), out_channels)

    def forward(self, x, edge_index):
        return self.conv2(self.conv1(x, edge_index).relu(), edge_index)


def peer_run(data, hyper):
    """A plain two-layer SAGE made heterogeneous, trained on tensors already built."""
    out_channels = int(data["User"].y[data["User"].train_mask].max()) + 1
    network = to_hetero(PlainSAGE(hyper["hidden_channels"], out_channels), data.metadata(), "sum")
    return plain_loop(network, data, hyper)


def same_network_run(data, message_kinds, hyper):
    """The library's own network, trained by the plain loop on tensors already built."""
    out_channels = int(data["User"].y[data["User"].train_mask].max()) + 1
    network = to_hetero(
        LocalHeteroSAGE(hyper["hidden_channels"], out_channels), data.metadata(), aggr="sum"
    )
    for edge_type, high_pass in message_kinds.items():
        for layer in (network.conv1, network.conv2):
            get_hetero_conv_module(layer, edge_type).high_pass = high_pass
    return plain_loop(network, data, hyper)


def plain_loop(network, data, hyper):
    x_dict, edge_index_dict = data.x_dict, data.edge_index_dict
    store = data["User"]
    y, train_mask = store.y, store.train_mask
    with torch.no_grad():
        network(x_dict, edge_index_dict)
    optimizer = torch.optim.Adam(network.parameters(), lr=hyper["lr"])
    criterion = torch.nn.CrossEntropyLoss()
    train_idx = train_mask.nonzero(as_tuple=True)[0]
    y_train = y[train_idx]
    network.train()
    for _ in range(hyper["n_epochs"]):
        optimizer.zero_grad()
        loss = criterion(network(x_dict, edge_index_dict)["User"][train_idx], y_train)
        loss.backward()
        optimizer.step()
    network.eval()
    return network


def numpy_run(graph, hyper):
    feats, edge_lists, node_to_idx, train_df, val_df = graph
    return train_gnn_numpy(
        feats, edge_lists, train_df, val_df, "User", "binary_classification", node_to_idx, hyper
    )


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(nodes: int, edges: int, epochs: int, repeat: int, with_numpy: bool) -> None:
    graph = hetero_graph(nodes, edges, seed=0)
    total_edges = sum(len(p) for p in graph[1].values())
    print(f"graph: {nodes} nodes, {total_edges} edges, 3 relations; {epochs} epochs")
    hyper = {"n_epochs": epochs, "lr": 0.01, "hidden_channels": 32}

    torch.manual_seed(0)
    network, data = library_run(graph, hyper)
    kinds = {e: get_hetero_conv_module(network.conv1, e).high_pass for e in data.metadata()[1]}
    peer_run(data, hyper)  # warm-up of the others
    same_network_run(data, kinds, hyper)

    ours, peers, same = [], [], []
    for _ in range(repeat):
        ours.append(timed(lambda: library_run(graph, hyper)))
        peers.append(timed(lambda: peer_run(data, hyper)))
        same.append(timed(lambda: same_network_run(data, kinds, hyper)))
    mine, peer, by_hand = (statistics.median(t) for t in (ours, peers, same))
    print(f"  torch back end (train_gnn_local):  {mine * 1000:.0f} ms")
    print(f"  plain torch_geometric SAGE:        {peer * 1000:.0f} ms")
    print(f"  the same network by a plain loop:  {by_hand * 1000:.0f} ms")
    verdict = "met" if mine / peer <= GOAL else "NOT met"
    print(f"  ratio library / peer at {nodes} nodes: {mine / peer:.3f} (goal <= {GOAL}: {verdict})")
    print(f"  ratio library / same network: {mine / by_hand:.3f} (the data path; no goal)")

    if with_numpy:
        numpy_time = timed(lambda: numpy_run(graph, hyper))
        print(f"  numpy back end (train_gnn_numpy): {numpy_time * 1000:.0f} ms")
        print(f"  ratio numpy / torch: {numpy_time / mine:.2f}x (no goal)")


class PhaseClock:
    """Wraps named functions of a module so each call adds its time to a phase."""

    def __init__(self) -> None:
        self.spent: dict[str, float] = {}
        self._undo: list = []

    def wrap(self, owner, name: str, phase: str) -> None:
        original = getattr(owner, name)

        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self.spent[phase] = self.spent.get(phase, 0.0) + time.perf_counter() - start

        setattr(owner, name, timed_call)
        self._undo.append((owner, name, original))

    def restore(self) -> None:
        for owner, name, original in reversed(self._undo):
            setattr(owner, name, original)


def fit_phases(nodes: int, edges: int, epochs: int) -> None:
    """Where the time of one `GNN.fit` on a model in the database goes, and of its export."""
    from gnn_inference import build

    from korvo_duckdb.reasoners.predictive import predictive

    gnn = build(nodes, edges, seed=0)  # fitted and exported once: everything is warm
    gnn.hyperparams["n_epochs"] = epochs
    clock = PhaseClock()
    clock.wrap(predictive, "prepare_gnn_data", "graph read-out")
    clock.wrap(predictive.GNN, "_split", "the two splits")
    clock.wrap(predictive, "train_gnn_local", "training (train_gnn_local)")
    clock.wrap(predictive.GNN, "_evaluate_on_validation", "validation scoring")
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            start = time.perf_counter()
            gnn.fit()
            whole = time.perf_counter() - start
            start = time.perf_counter()
            gnn.export_onnx()
            export = time.perf_counter() - start
    finally:
        clock.restore()
    print(f"GNN.fit on {nodes} nodes in the database, {epochs} epochs: {whole * 1000:.0f} ms")
    for phase, spent in clock.spent.items():
        print(f"  {phase}: {spent * 1000:.0f} ms")
    rest = whole - sum(clock.spent.values())
    print(f"  the rest (settling rules, constraints, bookkeeping): {rest * 1000:.0f} ms")
    print(f"export_onnx after it: {export * 1000:.0f} ms")


class _EdgeReader:
    """The members of the estimator that the edge stage reads and fills."""

    def __init__(self, graph, person) -> None:
        self.graph, self.model = graph, graph.model
        keys = [
            row[0]
            for row in self.model.con.execute("SELECT pid FROM person ORDER BY pid").fetchall()
        ]
        index = {key: i for i, key in enumerate(keys)}
        index.update({str(key): i for i, key in enumerate(keys)})
        self.node_to_idx = {"Person": index}
        self.idx_to_node = {"Person": dict(enumerate(keys))}
        self.id_to_concept = dict.fromkeys(index, "Person")
        self.edge_index_dict: dict = {}


def edge_read(nodes: int, edges: int, repeat: int) -> None:
    from korvo_duckdb.model import Model
    from korvo_duckdb.reasoners.graph.graph import Graph
    from korvo_duckdb.reasoners.predictive import predictive_data
    from korvo_duckdb.types import Integer

    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    link = model.Concept("Link", identify_by={"lid": Integer})
    link.a = model.Relationship(f"{link} from {person}")
    link.b = model.Relationship(f"{link} to {person}")
    model.define(person.new(pid=0), link.new(lid=0, a=person.lookup(pid=0), b=person.lookup(pid=0)))
    graph = Graph(
        model,
        directed=True,
        weighted=False,
        node_concept=person,
        edge_concept=link,
        edge_src_relationship=link.a,
        edge_dst_relationship=link.b,
    )
    source, target = (link.properties[n].bridge_for("Link").table_name for n in ("a", "b"))
    raw = model.con
    raw.execute("DELETE FROM link")
    raw.execute(f'DELETE FROM "{source}"')
    raw.execute(f'DELETE FROM "{target}"')
    raw.execute(f"INSERT INTO person SELECT i FROM range(1, {nodes}) t(i)")
    raw.execute(f"INSERT INTO link SELECT i FROM range({edges}) t(i)")
    raw.execute(f'INSERT INTO "{source}" SELECT i, hash(i) % {nodes} FROM range({edges}) t(i)')
    raw.execute(f'INSERT INTO "{target}" SELECT i, hash(i + 7) % {nodes} FROM range({edges}) t(i)')
    reader = _EdgeReader(graph, person)

    def rows() -> dict:
        reader.edge_index_dict = {}
        predictive_data._load_graph_edge_rows(reader)
        return reader.edge_index_dict

    def kept() -> dict:
        reader.edge_index_dict = {}
        predictive_data._load_graph_edges(reader)
        return reader.edge_index_dict

    edge_type = ("Person", "to", "Person")
    assert sorted(rows()[edge_type]) == sorted(kept()[edge_type]), "the two reads differ"
    times: dict[str, list[float]] = {"rows": [], "cold": [], "kept": []}
    for round_ in range(repeat):
        # One edge moved through the model's connection: no list is kept for the new rows.
        raw.execute(f'UPDATE "{source}" SET target_id = {round_ + 1} WHERE source_id = 0')
        for name, run in (("rows", rows), ("cold", kept), ("kept", kept)):
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    median = {name: statistics.median(spent) for name, spent in times.items()}
    print(f"edge read for the estimator: {nodes} nodes, {edges} directed edges, median of {repeat}")
    print(f"  edges statement's rows, mapped in pandas (before): {median['rows'] * 1000:.0f} ms")
    print(f"  engine edge read, after an edit (list built):     {median['cold'] * 1000:.0f} ms")
    print(f"  engine edge read, unchanged tables (list kept):   {median['kept'] * 1000:.0f} ms")
    print(
        f"  ratio kept / before: {median['kept'] / median['rows']:.2f}; after an edit / before: {median['cold'] / median['rows']:.2f}"
    )
    model.con._con.close()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="300:1500:100,50000:250000:10")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--threads", type=int, default=3, help="torch threads (shared machine)")
    parser.add_argument("--no-numpy", action="store_true", help="skip the array-only back end")
    parser.add_argument("--no-fit", action="store_true", help="skip the phases of GNN.fit")
    parser.add_argument("--edge-read", default="100000:1000000", help="nodes:edges, or 'none'")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(f"torch threads: {args.threads}")
    for size in args.sizes.split(","):
        nodes, edges, epochs = (int(part) for part in size.split(":"))
        compare(nodes, edges, epochs, args.repeat, not args.no_numpy)
    if not args.no_fit:
        fit_phases(300, 1500, 100)
    if args.edge_read != "none":
        nodes, edges = (int(part) for part in args.edge_read.split(":"))
        edge_read(nodes, edges, args.repeat)


if __name__ == "__main__":
    main()
