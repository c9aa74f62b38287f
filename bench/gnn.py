"""Training the graph network: the torch back end against a plain torch_geometric
script, and the array-only back end against the torch one, in the same process.

A heterogeneous graph of --nodes nodes and --edges edges: users (60% of the
nodes, 8 features) and items (6 features), with users rating items, the
reverse relation and users following users. A user's label is whether the
first feature of the user it follows is positive. The graph reaches the back
ends as the estimator hands it over (feature arrays, edge lists of index
pairs, a (key, label) frame per split).

- library: `train_gnn_local` for --epochs epochs, everything included (graph
  assembly from the lists, labels, homophily, network construction, training);
- baseline: a plain script that builds the same network (`to_hetero` over
  `LocalHeteroSAGE`, the same message kinds), sizes it and trains it with Adam
  and cross-entropy for the same epochs on the very tensors the library built.
  Ratio library / baseline, goal <= 1.3: the data path must not dominate.
- numpy: `train_gnn_numpy` for the same epochs on the same inputs; ratio
  numpy / library, printed for information (no goal).

Times are medians of --repeat runs after one warm-up run of each side.
Run: .venv/bin/python bench/gnn.py [--nodes N] [--edges M] [--threads T] [--no-numpy]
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
from torch_geometric.nn import to_hetero

from korvo_duckdb.reasoners.predictive.predictive_nn import (
    LocalHeteroSAGE,
    get_hetero_conv_module,
    train_gnn_local,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import (
    classify_relationship_homophily_numpy,
    train_gnn_numpy,
)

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


def baseline_run(data, message_kinds, hyper):
    """The same network trained by hand on tensors already built."""
    x_dict, edge_index_dict = data.x_dict, data.edge_index_dict
    store = data["User"]
    y, train_mask = store.y, store.train_mask
    out_channels = int(y[train_mask].max()) + 1
    network = to_hetero(
        LocalHeteroSAGE(hyper["hidden_channels"], out_channels), data.metadata(), aggr="sum"
    )
    for edge_type, high_pass in message_kinds.items():
        for layer in (network.conv1, network.conv2):
            get_hetero_conv_module(layer, edge_type).high_pass = high_pass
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
    homophily = classify_relationship_homophily_numpy(feats, edge_lists)
    high = {e: h <= 0.3 for e, h in homophily.items()}
    return train_gnn_numpy(
        feats,
        edge_lists,
        train_df,
        val_df,
        "User",
        "binary_classification",
        node_to_idx,
        hyper,
        relation_high_pass=high,
    )


def timed(run) -> float:
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=50_000)
    parser.add_argument("--edges", type=int, default=250_000)
    parser.add_argument("--epochs", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=3, help="torch threads (shared machine)")
    parser.add_argument("--no-numpy", action="store_true", help="skip the array-only back end")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    graph = hetero_graph(args.nodes, args.edges, seed=0)
    total_edges = sum(len(p) for p in graph[1].values())
    print(f"graph: {args.nodes} nodes, {total_edges} edges, 3 relations; {args.epochs} epochs")
    hyper = {"n_epochs": args.epochs, "lr": 0.01, "hidden_channels": 32}

    torch.manual_seed(0)
    network, data = library_run(graph, hyper)
    kinds = {e: get_hetero_conv_module(network.conv1, e).high_pass for e in data.metadata()[1]}
    baseline_run(data, kinds, hyper)  # warm-up of both sides

    ours, theirs = [], []
    for _ in range(args.repeat):
        ours.append(timed(lambda: library_run(graph, hyper)))
        theirs.append(timed(lambda: baseline_run(data, kinds, hyper)))
    mine, base = statistics.median(ours), statistics.median(theirs)
    print(f"torch back end (train_gnn_local): {mine * 1000:.0f} ms")
    print(f"plain torch_geometric script:      {base * 1000:.0f} ms")
    verdict = "met" if mine / base <= GOAL else "NOT met"
    print(f"  ratio library / baseline: {mine / base:.3f} (goal <= {GOAL}: {verdict})")

    if not args.no_numpy:
        numpy_time = timed(lambda: numpy_run(graph, hyper))
        print(f"numpy back end (train_gnn_numpy): {numpy_time * 1000:.0f} ms")
        print(f"  ratio numpy / torch: {numpy_time / mine:.2f}x (no goal)")


if __name__ == "__main__":
    main()
