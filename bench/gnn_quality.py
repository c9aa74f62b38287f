"""Held-out accuracy of the graph network against a plain two-layer SAGE on the same tensors.

Three planted tasks, each on a few seeds, one concept `P` and one relation:

- own: a node's label comes from its own two features (the churn rule
  `spend < 60 and visits < 6`, standardised), over random edges that say
  nothing about it;
- neighbour: each node hears one partner, and its label is whether the
  partner's first feature is positive (its own features say nothing);
- communities: four communities, nine in ten edges inside one, features a
  weak noisy copy of the community, the label the community.

Each task is trained by both back ends of the library (`train_gnn_local` on
torch, `train_gnn_numpy` on arrays) and by a plain torch_geometric network of
two `SAGEConv` layers with a ReLU between them, with the same hidden width,
learning rate, epochs, Adam and cross-entropy, on the very tensors the torch
back end built. The printed gap is the peer's held-out accuracy minus the
back end's, as a mean over the seeds; goal: at most 0.03 on every task.

Each task runs at --epochs 30 and 100 (the count of the report that asked for
this bench, and one where every side has settled).

Run: .venv/bin/python bench/gnn_quality.py [--seeds 5] [--nodes 300] [--epochs 30,100] [--threads 3]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import statistics
import time
from dataclasses import dataclass

import numpy as np
import pandas as pd
import torch
from torch_geometric.nn import SAGEConv

from korvo_duckdb.reasoners.predictive.predictive_nn import (
    evaluate_gnn_local,
    get_hetero_conv_module,
    train_gnn_local,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import (
    evaluate_gnn_numpy,
    train_gnn_numpy,
)

GOAL = 0.03
EDGE = ("P", "links", "P")


@dataclass(frozen=True)
class Task:
    """One planted graph: features, one relation's (source, destination) pairs, labels."""

    features: np.ndarray
    pairs: list[tuple[int, int]]
    labels: np.ndarray
    train_ids: np.ndarray
    test_ids: np.ndarray


def _standardise(x: np.ndarray) -> np.ndarray:
    return (x - x.mean(axis=0)) / x.std(axis=0)


def _split(n: int, rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    order = rng.permutation(n)
    cut = int(n * 0.6)
    return np.sort(order[:cut]), np.sort(order[cut:])


def own_features(n: int, seed: int) -> Task:
    """The churn rule over a node's own spend and visits; random edges, four per node."""
    rng = np.random.default_rng(seed)
    spend = rng.uniform(0, 200, size=n)
    visits = rng.integers(0, 20, size=n).astype(float)
    labels = ((spend < 60) & (visits < 6)).astype(int)
    src = rng.integers(0, n, size=4 * n)
    dst = rng.integers(0, n, size=4 * n)
    pairs = [(int(s), int(d)) for s, d in zip(src, dst, strict=True) if s != d]
    features = _standardise(np.column_stack([spend, visits]))
    return Task(features, pairs, labels, *_split(n, rng))


def neighbour_feature(n: int, seed: int) -> Task:
    """Each node's label is whether its one partner's first feature is positive."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 4))
    partner = (np.arange(n) + rng.integers(1, n, size=n)) % n
    labels = (x[partner, 0] > 0).astype(int)
    pairs = [(int(partner[i]), i) for i in range(n)]
    return Task(x, pairs, labels, *_split(n, rng))


def communities(n: int, seed: int, k: int = 4) -> Task:
    """Four communities, nine in ten edges inside one; features a weak copy of the label."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, k, size=n)
    members = [np.flatnonzero(labels == c) for c in range(k)]
    pairs = []
    for node in range(n):
        for _ in range(5):
            if rng.random() < 0.9:
                other = int(rng.choice(members[labels[node]]))
            else:
                other = int(rng.integers(0, n))
            if other != node:
                pairs.append((other, node))
    features = np.eye(k)[labels] * 0.6 + rng.normal(size=(n, k))
    return Task(features, pairs, labels, *_split(n, rng))


TASKS = {"own": own_features, "neighbour": neighbour_feature, "communities": communities}


def _inputs(task: Task):
    n = len(task.labels)
    node_to_idx = {"P": {i: i for i in range(n)}}
    train_df = pd.DataFrame({"id": task.train_ids, "label": task.labels[task.train_ids]})
    test_df = pd.DataFrame({"id": task.test_ids, "label": task.labels[task.test_ids]})
    return {"P": task.features}, {EDGE: task.pairs}, node_to_idx, train_df, test_df


def _accuracy(predicted, task: Task) -> float:
    return float(np.mean(np.asarray(predicted) == task.labels[task.test_ids]))


def torch_backend(task: Task, hyper: dict, seed: int):
    """(held-out accuracy, the graph it trained on, its message kind)."""
    feats, edges, idx, train_df, test_df = _inputs(task)
    with contextlib.redirect_stdout(io.StringIO()):  # the per-relation line
        net, data = train_gnn_local(
            feats, edges, train_df, test_df, "P", "classification", idx, hyper, seed=seed
        )
    _, labels, _ = evaluate_gnn_local(net, data, list(task.test_ids), idx, "P", "classification")
    high_pass = get_hetero_conv_module(net.conv1, EDGE).high_pass
    return _accuracy(labels, task), data, high_pass


def array_backend(task: Task, hyper: dict, seed: int) -> float:
    feats, edges, idx, train_df, test_df = _inputs(task)
    net, state = train_gnn_numpy(
        feats, edges, train_df, test_df, "P", "classification", idx, hyper, seed=seed
    )
    _, labels, _ = evaluate_gnn_numpy(net, state, list(task.test_ids), idx, "P", "classification")
    return _accuracy(labels, task)


class PlainSAGE(torch.nn.Module):
    def __init__(self, in_channels: int, hidden: int, out_channels: int) -> None:
        super().__init__()
        self.conv1 = SAGEConv(in_channels, hidden)
        self.conv2 = SAGEConv(hidden, out_channels)

    def forward(self, x, edge_index):
        return self.conv2(self.conv1(x, edge_index).relu(), edge_index)


def peer(task: Task, data, hyper: dict, seed: int) -> float:
    """The plain network trained on the torch back end's own tensors."""
    x, edge_index = data["P"].x, data[EDGE].edge_index
    y, train_mask = data["P"].y, data["P"].train_mask
    train_idx = train_mask.nonzero(as_tuple=True)[0]
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        network = PlainSAGE(x.shape[1], hyper["hidden_channels"], int(y[train_idx].max()) + 1)
    optimizer = torch.optim.Adam(network.parameters(), lr=hyper["lr"])
    criterion = torch.nn.CrossEntropyLoss()
    network.train()
    for _ in range(hyper["n_epochs"]):
        optimizer.zero_grad()
        criterion(network(x, edge_index)[train_idx], y[train_idx]).backward()
        optimizer.step()
    network.eval()
    with torch.no_grad():
        predicted = network(x, edge_index).argmax(-1).numpy()
    return _accuracy(predicted[task.test_ids], task)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=300)
    parser.add_argument("--seeds", type=int, default=5)
    parser.add_argument("--epochs", default="30,100")
    parser.add_argument("--lr", type=float, default=0.01)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--threads", type=int, default=3, help="torch threads (shared machine)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    print(
        f"{args.nodes} nodes, 60/40 train/held-out split, lr {args.lr}, hidden {args.hidden}, "
        f"seeds 0..{args.seeds - 1}; gap = peer's mean accuracy minus the back end's"
    )
    started = time.perf_counter()
    worst = -1.0
    for epochs in (int(e) for e in args.epochs.split(",")):
        hyper = {"n_epochs": epochs, "lr": args.lr, "hidden_channels": args.hidden}
        print(f"{epochs} epochs:")
        for name, make in TASKS.items():
            scores: dict[str, list[float]] = {"torch": [], "numpy": [], "peer": []}
            kinds = set()
            for seed in range(args.seeds):
                task = make(args.nodes, seed)
                accuracy, data, high_pass = torch_backend(task, hyper, seed)
                scores["torch"].append(accuracy)
                kinds.add("high pass" if high_pass else "low pass")
                scores["numpy"].append(array_backend(task, hyper, seed))
                scores["peer"].append(peer(task, data, hyper, seed))
            mean = {side: statistics.mean(values) for side, values in scores.items()}
            gaps = {side: mean["peer"] - mean[side] for side in ("torch", "numpy")}
            worst = max(worst, *gaps.values())
            print(
                f"  {name:<12} peer {mean['peer']:.3f}  torch {mean['torch']:.3f} "
                f"(gap {gaps['torch']:+.3f})  numpy {mean['numpy']:.3f} "
                f"(gap {gaps['numpy']:+.3f})  [{', '.join(sorted(kinds))}]"
            )
    verdict = "met" if worst <= GOAL else "NOT met"
    print(f"largest accuracy gap to the peer: {worst:+.3f} (goal <= {GOAL}: {verdict})")
    print(f"ran in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
