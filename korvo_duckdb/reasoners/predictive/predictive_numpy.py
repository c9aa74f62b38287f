"""The graph network trained, run and explained with NumPy arrays alone.

A two-layer heterogeneous network: one relation convolution per edge type and
layer, summed per destination node type. Every gradient is written out by hand
so the estimator can train when no autodiff library is installed, with the same
architecture, weight distribution, losses and optimiser as the torch backend.

Layers keep the activations of their last forward pass and accumulate weight
gradients in arrays allocated once; the optimiser holds those very arrays, so
nothing here ever replaces a parameter or gradient array, only writes into it.

>>> model, state = train_gnn_numpy(feats, edges, train_df, val_df, "Person",  # doctest: +SKIP
...                                 "classification", node_to_idx, {"n_epochs": 50})
>>> probs, labels, values = evaluate_gnn_numpy(model, state, ids, node_to_idx,  # doctest: +SKIP
...                                            "Person", "classification")
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.reasoners.predictive.gnn_training_inputs import (
    check_trainable_graph,
    choose_labelled_concept,
    choose_message_kinds,
    class_count,
    edge_pairs_array,
    label_homophily,
    split_labels,
)
from korvo_duckdb.reasoners.predictive.predictive_logic_numpy import logic_loss_and_grad

__all__ = [
    "NumpyHeteroSAGE",
    "build_numpy_gnn",
    "classify_relationship_homophily_numpy",
    "evaluate_gnn_numpy",
    "explain_gnn_numpy",
    "train_gnn_numpy",
]

_DTYPE = np.float32
_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08

_Pair = tuple[np.ndarray, np.ndarray]


# -- dense layer -----------------------------------------------------------------


def _kaiming_uniform_bound(fan_in: int) -> float:
    """Bound of the default linear-layer init (Kaiming-uniform, a = sqrt(5)).

    The gain and standard deviation cancel to 1/sqrt(fan_in); computing it
    directly keeps fan_in = 16 at exactly 0.25.
    """
    return 1.0 / math.sqrt(fan_in) if fan_in > 0 else 0.0


class _Linear:
    """y = x W^T + b with a hand-written backward pass."""

    def __init__(self, in_features: int, out_features: int, bias: bool, rng: np.random.Generator):
        bound = _kaiming_uniform_bound(in_features)
        # Weight before bias: the whole network's initial values depend on draw order.
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.b = rng.uniform(-bound, bound, size=(out_features,)).astype(_DTYPE) if bias else None
        self.dW = np.zeros_like(self.W)
        self.db = np.zeros_like(self.b) if self.b is not None else None
        self._x: np.ndarray | None = None

    def forward(self, x: np.ndarray) -> np.ndarray:
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y = y + self.b
        return y

    def backward(self, dy: np.ndarray) -> np.ndarray:
        if self._x is None:
            raise RuntimeError("_Linear.backward called before any forward pass")
        self.dW += dy.T @ self._x
        if self.db is not None:
            self.db += dy.sum(axis=0)
        return dy @ self.W

    def zero_grad(self) -> None:
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self) -> list[_Pair]:
        pairs = [(self.W, self.dW)]
        if self.b is not None and self.db is not None:
            pairs.append((self.b, self.db))
        return pairs


# -- relation convolution --------------------------------------------------------


class _AdaptiveConv:
    """One edge type's convolution: self term plus the mean incoming message.

    Low pass sends the source projection; high pass sends destination minus
    source, which suits relations whose endpoints tend to differ. An installed
    `edge_mask` scales each message but not the degree, so the explainer's
    weights change what a node hears, not how many it averages over.
    """

    def __init__(
        self,
        in_src: int,
        in_dst: int,
        out_features: int,
        rng: np.random.Generator,
        high_pass: bool = False,
    ):
        self.lin_src = _Linear(in_src, out_features, False, rng)
        # Drawn in low pass too, so both modes consume the generator alike.
        self.lin_dst = _Linear(in_dst, out_features, False, rng)
        self.lin_self = _Linear(in_dst, out_features, True, rng)
        self.high_pass = bool(high_pass)
        self.edge_mask: np.ndarray | None = None
        self._cache: tuple | None = None
        self.d_edge_mask: np.ndarray

    def forward(
        self, x_src: np.ndarray, x_dst: np.ndarray, edge_index: np.ndarray, num_dst: int
    ) -> np.ndarray:
        u, v = edge_index[0], edge_index[1]
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        if u.shape[0] == 0:
            self._cache = (u, v, None, None, np.zeros(num_dst, dtype=_DTYPE))
            return self_out
        msg = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        pre_mask = msg
        if self.edge_mask is not None:
            msg = pre_mask * self.edge_mask[:, None]
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        agg = np.zeros((num_dst, msg.shape[1]), dtype=_DTYPE)
        np.add.at(agg, v, msg)  # repeated destinations must all count
        agg /= np.maximum(deg, 1.0)[:, None]
        self._cache = (u, v, pre_mask, feat_src.shape, deg)
        return self_out + agg

    def backward(
        self, d_out: np.ndarray, x_src_shape: tuple[int, ...], x_dst_shape: tuple[int, ...]
    ) -> tuple[np.ndarray, np.ndarray]:
        if self._cache is None:
            raise RuntimeError("_AdaptiveConv.backward called before any forward pass")
        u, v, pre_mask, feat_src_shape, deg = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if u.shape[0] == 0:
            return d_x_src, d_x_dst
        d_msg = d_out[v] / np.maximum(deg[v], 1.0)[:, None]
        if self.edge_mask is not None:
            self.d_edge_mask = (d_msg * pre_mask).sum(axis=1)
            d_msg = d_msg * self.edge_mask[:, None]
        d_feat_src = np.zeros(feat_src_shape, dtype=_DTYPE)
        if self.high_pass:
            d_feat_dst = np.zeros((x_dst_shape[0], d_msg.shape[1]), dtype=_DTYPE)
            np.add.at(d_feat_dst, v, d_msg)
            np.add.at(d_feat_src, u, -d_msg)
            d_x_dst = d_x_dst + self.lin_dst.backward(d_feat_dst)
        else:
            np.add.at(d_feat_src, u, d_msg)
        d_x_src = d_x_src + self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst

    def modules(self) -> tuple[_Linear, _Linear, _Linear]:
        return (self.lin_src, self.lin_dst, self.lin_self)


# -- heterogeneous network -------------------------------------------------------


class NumpyHeteroSAGE:
    """Two layers of relation convolutions, summed per destination node type.

    The order of `edge_types` fixes the weight draws, the summation order and
    the optimiser's parameter order, so equal arguments give equal networks.
    """

    def __init__(
        self,
        node_feature_dims: Mapping[Any, int],
        edge_types: Sequence[tuple],
        hidden_channels: int,
        out_channels: int,
        relation_high_pass: Mapping[tuple, Any],
        seed: int = 42,
    ):
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self.node_feature_dims = dict(node_feature_dims)
        self._hidden = hidden_channels
        self.conv1: dict[tuple, _AdaptiveConv] = {}
        self.conv2: dict[tuple, _AdaptiveConv] = {}
        for e in self.edge_types:
            s, _r, d = e
            high = bool(relation_high_pass.get(e, False))
            self.conv1[e] = _AdaptiveConv(
                node_feature_dims[s], node_feature_dims[d], hidden_channels, rng, high
            )
            self.conv2[e] = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high)
        self.output_node_types = {e[2] for e in self.edge_types}
        self._relu_mask: dict[Any, np.ndarray] = {}
        self._h_relu: dict[Any, np.ndarray] = {}
        self._x_dict: Mapping[Any, np.ndarray] | None = None
        self._node_counts: Mapping[Any, int] | None = None

    def _layer_forward(
        self,
        convs: Mapping[tuple, _AdaptiveConv],
        x_dict: Mapping[Any, np.ndarray],
        edge_index_dict: Mapping[tuple, np.ndarray],
        node_counts: Mapping[Any, int],
    ) -> dict[Any, np.ndarray]:
        out: dict[Any, np.ndarray] = {}
        for e in self.edge_types:
            s, _r, d = e
            part = convs[e].forward(x_dict[s], x_dict[d], edge_index_dict[e], node_counts[d])
            out[d] = part if d not in out else out[d] + part
        return out

    def forward(
        self,
        x_dict: Mapping[Any, np.ndarray],
        edge_index_dict: Mapping[tuple, np.ndarray],
        node_counts: Mapping[Any, int],
    ) -> dict[Any, np.ndarray]:
        h = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        self._relu_mask = {t: h[t] > 0 for t in h}
        h_relu = {t: h[t] * self._relu_mask[t] for t in h}
        for s, _r, _d in self.edge_types:
            if s not in h_relu:
                # A source-only type has no layer-1 output: it speaks in zeros.
                h_relu[s] = np.zeros((node_counts[s], self._hidden), dtype=_DTYPE)
        self._h_relu = h_relu
        self._x_dict = x_dict
        self._node_counts = node_counts
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict: Mapping[Any, np.ndarray]) -> None:
        if self._x_dict is None:
            raise RuntimeError("NumpyHeteroSAGE.backward called before any forward pass")
        d_h_relu = {t: np.zeros_like(a) for t, a in self._h_relu.items()}
        for e in self.edge_types:
            s, _r, d = e
            if d not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[e].backward(
                d_out_dict[d], self._h_relu[s].shape, self._h_relu[d].shape
            )
            d_h_relu[s] += d_src
            d_h_relu[d] += d_dst
        d_h = {t: d_h_relu[t] * self._relu_mask[t] for t in d_h_relu if t in self._relu_mask}
        for e in self.edge_types:
            s, _r, d = e
            if d not in d_h:
                continue
            self.conv1[e].backward(d_h[d], self._x_dict[s].shape, self._x_dict[d].shape)

    def modules(self) -> Iterator[_Linear]:
        for convs in (self.conv1, self.conv2):
            for conv in convs.values():
                yield from conv.modules()

    def zero_grad(self) -> None:
        for layer in self.modules():
            layer.zero_grad()


# -- losses and optimiser --------------------------------------------------------


def _softmax(z: np.ndarray) -> np.ndarray:
    e = np.exp(z - np.max(z, axis=-1, keepdims=True))
    return e / np.sum(e, axis=-1, keepdims=True)


def _cross_entropy(logits: np.ndarray, targets: np.ndarray) -> tuple[float, np.ndarray]:
    """Mean cross-entropy and its gradient; the clamp guards the log, not the gradient."""
    p = _softmax(logits)
    n = logits.shape[0]
    rows = np.arange(n)
    loss = float(-np.mean(np.log(np.maximum(p[rows, targets], 1e-12))))
    grad = p.copy()
    grad[rows, targets] -= 1.0
    return loss, grad / n


def _mse(pred: np.ndarray, target: np.ndarray) -> tuple[float, np.ndarray]:
    diff = pred - target
    loss = float(np.mean(diff**2))
    return loss, (2.0 / diff.size) * diff


class _Adam:
    """Adam with bias correction, updating the caller's arrays in place."""

    def __init__(self, params_and_grads: Iterable[_Pair], lr: float):
        self.entries = list(params_and_grads)
        self.lr = lr
        self.m = [np.zeros_like(p) for p, _ in self.entries]
        self.v = [np.zeros_like(p) for p, _ in self.entries]
        self.t = 0

    def step(self) -> None:
        self.t += 1
        b1, b2 = _ADAM_BETAS
        bc1 = 1.0 - b1**self.t
        bc2 = 1.0 - b2**self.t
        for (p, g), m, v in zip(self.entries, self.m, self.v, strict=True):
            m *= b1
            m += (1 - b1) * g
            v *= b2
            v += (1 - b2) * (g * g)
            p -= (self.lr * (m / bc1)) / (np.sqrt(v / bc2) + _ADAM_EPS)


# -- graph set-up ----------------------------------------------------------------


def build_numpy_gnn(
    features_dict: Mapping[Any, Any],
    edge_index_dict: Mapping[tuple, Sequence],
    node_to_idx: Mapping[Any, Mapping] | None,
    train_cname: Any,
) -> tuple[dict[Any, np.ndarray], dict[tuple, np.ndarray], dict[Any, int]]:
    """Feature matrices, (2, E) edge arrays and node counts the network can index.

    Every count covers the largest row an edge uses, feature matrices are
    padded with zero rows to their count, and featureless types get ones.
    """
    types: set[Any] = {train_cname} if train_cname else set()
    edge_arrays: dict[tuple, np.ndarray] = {}
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        s, _r, d = edge_type
        types.add(s)
        types.add(d)
        edge_arrays[edge_type] = edge_pairs_array(pairs, edge_type, "build_numpy_gnn").T
    node_counts: dict[Any, int] = {}
    for t in types:
        if t in features_dict:
            node_counts[t] = len(features_dict[t])
        elif node_to_idx and t in node_to_idx:
            node_counts[t] = len(node_to_idx[t])
        else:
            node_counts[t] = 1
    for (s, _r, d), arr in edge_arrays.items():
        if arr.shape[1]:
            node_counts[s] = max(node_counts[s], int(arr[0].max()) + 1)
            node_counts[d] = max(node_counts[d], int(arr[1].max()) + 1)
    x_dict: dict[Any, np.ndarray] = {}
    for t in types:
        if t in features_dict:
            x = np.asarray(features_dict[t], dtype=_DTYPE)
            if x.shape[0] < node_counts[t]:
                pad = np.zeros((node_counts[t] - x.shape[0], x.shape[1]), dtype=_DTYPE)
                x = np.vstack([x, pad])
            x_dict[t] = x
        else:
            x_dict[t] = np.ones((node_counts[t], 1), dtype=_DTYPE)
    return x_dict, edge_arrays, node_counts


# -- relation homophily ----------------------------------------------------------


def classify_relationship_homophily_numpy(
    features_dict: Mapping[Any, Any], edge_index_dict: Mapping[tuple, Sequence]
) -> dict[tuple, float]:
    """Mean endpoint cosine similarity of every edge type with edges.

    1.0 (homophilous, so low pass) wherever the similarity cannot be measured:
    a missing feature matrix, no common column, or a non-finite mean.
    """
    scores: dict[tuple, float] = {}
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        s, _r, d = edge_type
        if s not in features_dict or d not in features_dict:
            scores[edge_type] = 1.0
            continue
        xs = np.asarray(features_dict[s], dtype=_DTYPE)
        xd = np.asarray(features_dict[d], dtype=_DTYPE)
        if xs.ndim != 2 or xd.ndim != 2:
            raise ValueError(
                f"classify_relationship_homophily_numpy: features of {s!r} and {d!r} "
                "must be two-dimensional"
            )
        idx = edge_pairs_array(pairs, edge_type, "classify_relationship_homophily_numpy")
        u = np.clip(idx[:, 0], 0, xs.shape[0] - 1)
        v = np.clip(idx[:, 1], 0, xd.shape[0] - 1)
        min_dim = min(xs.shape[1], xd.shape[1])
        if min_dim == 0:
            scores[edge_type] = 1.0
            continue
        a = xs[u, :min_dim]
        b = xd[v, :min_dim]
        with np.errstate(over="ignore", invalid="ignore"):
            denom = np.maximum(np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1), _DTYPE(1e-08))
            sim = (a * b).sum(axis=1) / denom
            score = float(np.mean(sim, dtype=_DTYPE)) if sim.size else 1.0
        scores[edge_type] = score if math.isfinite(score) else 1.0
    return scores


# -- training --------------------------------------------------------------------

DEFAULT_SEED = 42


def _check_array_only(device: Any, pretrained_model: Any, caller: str) -> None:
    """Refuse what only the torch back end can do, rather than ignore it."""
    if device is not None and str(device) != "cpu":
        raise ValueError(
            f"{caller}: device={device!r} needs the torch back end; the array-only network "
            "runs on the CPU (pass device='cpu' or None)"
        )
    if pretrained_model is not None:
        raise ValueError(
            f"{caller}: a pretrained encoder needs the torch back end, which made it; the "
            "array-only network trains from its own initial weights (pass pretrained_model=None)"
        )


def _add_logic_gradient(
    pred: np.ndarray,
    d_pred: np.ndarray,
    is_regression: bool,
    logic_losses: list,
    logic_weight: float,
) -> None:
    """Add the weighted soft-logic gradient for every node of the concept into `d_pred`."""
    if is_regression:
        probs = pred[:, 0]
    elif pred.shape[1] > 1:
        sm = np.stack([_softmax(row) for row in pred]) if len(pred) else pred.copy()
        probs = sm[:, 1]
    else:
        probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
    _total, d_probs = logic_loss_and_grad(logic_losses, probs)
    if is_regression:
        d_pred[:, 0] += logic_weight * d_probs
    elif pred.shape[1] > 1:
        w = logic_weight * d_probs
        e1 = np.eye(pred.shape[1], dtype=pred.dtype)[1]
        # d softmax_1 / d z_k = s_1 (delta_1k - s_k)
        d_pred += (w[:, None] * sm[:, 1:2]) * (e1 - sm)
    else:
        d_pred[:, 0] += ((logic_weight * d_probs) * probs) * (1.0 - probs)


def train_gnn_numpy(
    features_dict: Mapping[Any, Any],
    edge_index_dict: Mapping[tuple, Sequence],
    train_df: pd.DataFrame,
    val_df: pd.DataFrame,
    train_cname: Any,
    task_type: str,
    node_to_idx: Mapping[Any, Mapping],
    hyperparams: Mapping[str, Any],
    id_to_concept: Any = None,
    *,
    pretrained_model: Any = None,
    logic_losses: list | None = None,
    logic_weight: float = 0.1,
    device: Any = "cpu",
    relation_high_pass: Mapping[tuple, Any] | None = None,
    seed: int | None = None,
) -> tuple[NumpyHeteroSAGE, dict[str, Any]]:
    """Train the network full-batch and return it with its training state record.

    The arguments are `train_gnn_local`'s, and the message kinds are chosen
    as there (`choose_message_kinds`): a kind given in `relation_high_pass`
    wins, then the training labels' homophily, then the features'. `seed`
    (None: 42) fixes the initial weights; `device` can only be the CPU, and a
    pretrained encoder, which only the torch back end makes, is refused.

    An id in both splits keeps its training label: the validation split only
    scores, so letting it overwrite training labels would train on the answers.
    """
    _check_array_only(device, pretrained_model, "train_gnn_numpy")
    seed = DEFAULT_SEED if seed is None else seed
    hidden = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"

    x_dict, edge_arrays, node_counts = build_numpy_gnn(
        features_dict, edge_index_dict, node_to_idx, train_cname
    )
    src_cname = choose_labelled_concept(train_cname, node_to_idx)
    check_trainable_graph(list(edge_arrays), src_cname)
    y, train_mask, _val_mask = split_labels(
        node_to_idx, src_cname, train_df, val_df, node_counts[src_cname], is_regression
    )
    out_channels = 1 if is_regression else class_count(y[train_mask])
    feature_dims = {t: x.shape[1] for t, x in x_dict.items()}
    kinds = choose_message_kinds(
        list(edge_arrays),
        classify_relationship_homophily_numpy(features_dict, edge_index_dict),
        label_homophily(
            {e: a.T for e, a in edge_arrays.items()}, src_cname, y, train_mask, is_regression
        ),
        relation_high_pass,
    )
    high_pass = {e: kind for e, (kind, _reading) in kinds.items()}
    model = NumpyHeteroSAGE(feature_dims, list(edge_arrays), hidden, out_channels, high_pass, seed)

    pairs = [pair for layer in model.modules() for pair in layer.params_and_grads()]
    optimizer = _Adam(pairs, lr)
    for _epoch in range(n_epochs):
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        d_pred = np.zeros_like(pred)
        if is_regression:
            _loss, g = _mse(pred[train_mask][:, 0], y[train_mask])
            d_pred[train_mask] = g.reshape(-1, 1)
        else:
            _loss, g = _cross_entropy(pred[train_mask], y[train_mask].astype(np.int64))
            d_pred[train_mask] = g
        if logic_losses:
            _add_logic_gradient(pred, d_pred, is_regression, logic_losses, logic_weight)
        model.backward({src_cname: d_pred})
        optimizer.step()

    state = {
        "x_dict": x_dict,
        "edge_arrays": edge_arrays,
        "node_counts": node_counts,
        "src_cname": src_cname,
        "task_type": task_type,
    }
    return model, state


# -- prediction ------------------------------------------------------------------


def evaluate_gnn_numpy(
    model: NumpyHeteroSAGE | None,
    state: Mapping[str, Any] | None,
    ids: Sequence,
    node_to_idx: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
) -> tuple[list[float], list, list[float]]:
    """Probability, label and value per id; an unknown id gets the neutral (0.0, 0, 0.0)."""
    if model is None or state is None:
        return [], [], []
    out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])
    preds = out[src_cname]
    probs: list[float] = []
    labels: list = []
    values: list[float] = []
    for node_id in ids:
        row_idx = node_to_idx[src_cname].get(node_id)
        if row_idx is None or row_idx >= preds.shape[0]:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = preds[row_idx]
        if task_type == "regression":
            first = float(row[0])
            v = first if first > 0.0 else 0.0
            values.append(v)
            probs.append(1.0)
            labels.append(v)
        else:
            q = _softmax(row)
            probs.append(float(q[1] if q.shape[0] > 1 else q[0]))
            labels.append(int(np.argmax(row)))
            values.append(0.0)
    return probs, labels, values


# -- edge-mask explanation -------------------------------------------------------

_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5
_EXPLAIN_LR = 0.1
_SPARSITY_WEIGHT = 0.05


def _clear_masks(model: NumpyHeteroSAGE) -> None:
    for e in model.edge_types:
        model.conv1[e].edge_mask = None
        model.conv2[e].edge_mask = None


def _fidelity_row(
    z: np.ndarray, orig_pred: np.ndarray, is_regression: bool, target_label: int | None
) -> np.ndarray:
    """Gradient in the target's output row of the per-pass fidelity loss, averaged over passes."""
    if is_regression:
        diff = z - orig_pred
        return (2.0 / max(diff.size, 1)) * diff / float(_EXPLAIN_PASSES)
    if target_label is not None:
        p = _softmax(z)
        p[target_label] -= 1.0
        return p / float(_EXPLAIN_PASSES)
    logit = float(z[0])
    t = 1.0 if orig_pred[0] > 0.0 else 0.0
    return np.array([(1.0 / (1.0 + math.exp(-logit)) - t) / _EXPLAIN_PASSES], dtype=_DTYPE)


def explain_gnn_numpy(
    model: NumpyHeteroSAGE | None,
    state: Mapping[str, Any] | None,
    target_id: Any,
    node_to_idx: Mapping[Any, Mapping],
    idx_to_node: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
    top_k: int | None,
    method: str = "ood_robust",
    noise_std: float = 0.1,
    seed: int | None = None,
) -> tuple[list[tuple[Any, float]], list[tuple[Any, Any, float]]]:
    """Edges that keep one node's prediction steady under feature noise.

    The arguments are `explain_gnn_local`'s. Learns a sigmoid mask per edge
    (shared by both layers) that preserves the clean prediction across noisy
    passes, keeps its spread small and is pushed towards zero; reports the
    `top_k` heaviest edges of each edge type. This is the "ood_robust" method,
    the one explainer written for arrays: any other `method` is explained by it
    too, with a warning. `seed` (None: 42) draws the noise.
    """
    if model is None or state is None:
        return [], []
    if method != "ood_robust":
        warnings.warn(
            f"explain_gnn_numpy: method {method!r} needs the torch back end; the array-only "
            "network explains with 'ood_robust' instead.",
            RuntimeWarning,
            stacklevel=2,
        )
    seed = DEFAULT_SEED if seed is None else seed
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    rng = np.random.default_rng(seed)
    x_dict = state["x_dict"]
    edge_arrays = state["edge_arrays"]
    node_counts = state["node_counts"]
    is_regression = task_type == "regression"

    _clear_masks(model)  # also drops masks a failed explanation left behind
    orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
    n_classes = orig_pred.shape[0]
    target_label = int(np.argmax(orig_pred)) if not is_regression and n_classes > 1 else None

    mask_logits = {e: np.zeros(edge_arrays[e].shape[1], dtype=_DTYPE) for e in model.edge_types}
    mask_grads = {e: np.zeros_like(mask_logits[e]) for e in model.edge_types}
    optimizer = _Adam([(mask_logits[e], mask_grads[e]) for e in model.edge_types], lr=_EXPLAIN_LR)

    for _step in range(_EXPLAIN_STEPS):
        for e in model.edge_types:
            mask_grads[e].fill(0.0)
            m = (1.0 / (1.0 + np.exp(-mask_logits[e]))).astype(_DTYPE)
            for conv in (model.conv1[e], model.conv2[e]):
                conv.edge_mask = m
                conv.d_edge_mask = np.zeros_like(m)

        perturbations: list[dict[Any, np.ndarray]] = []
        preds: list[np.ndarray] = []
        for _pass in range(_EXPLAIN_PASSES):
            noisy = {
                t: x + rng.normal(0.0, noise_std, size=x.shape).astype(_DTYPE)
                for t, x in x_dict.items()
            }
            out = model.forward(noisy, edge_arrays, node_counts)
            perturbations.append(noisy)
            preds.append(out[src_cname][target_idx].copy())

        stacked = np.stack(preds)
        mean_pred = stacked.mean(axis=0)
        n = stacked.shape[0]
        n_out = int(np.prod(stacked.shape[1:])) or 1
        var_scale = 2.0 / (max(n - 1, 1) * n_out)

        for s, noisy in enumerate(perturbations):
            model.zero_grad()
            out = model.forward(noisy, edge_arrays, node_counts)[src_cname]
            d_pred = np.zeros_like(out)
            z = out[target_idx]
            d_pred[target_idx] = _fidelity_row(z, orig_pred, is_regression, target_label)
            d_pred[target_idx] += (var_scale * (stacked[s] - mean_pred)).astype(_DTYPE)
            model.backward({src_cname: d_pred})
            for e in model.edge_types:
                m = model.conv1[e].edge_mask
                dsig = m * (1.0 - m)
                mask_grads[e] += (model.conv1[e].d_edge_mask + model.conv2[e].d_edge_mask) * dsig

        for e in model.edge_types:
            m = model.conv1[e].edge_mask
            mask_grads[e] += _SPARSITY_WEIGHT * (m * (1.0 - m)) / max(m.shape[0], 1)
        optimizer.step()

    _clear_masks(model)
    node_weights: list[tuple[Any, float]] = []
    edge_weights: list[tuple[Any, Any, float]] = []
    for e, logits in mask_logits.items():
        s_type, _r, d_type = e
        w = (1.0 / (1.0 + np.exp(-logits))).astype(_DTYPE)
        ranking = np.argsort(w)[::-1]
        if top_k is not None:
            ranking = ranking[:top_k]
        src_names = idx_to_node.get(s_type) or {}
        dst_names = idx_to_node.get(d_type) or {}
        for i in ranking:
            weight = float(w[i])
            if weight <= 0.0:
                continue
            u = int(edge_arrays[e][0, i])
            v = int(edge_arrays[e][1, i])
            if u not in src_names or v not in dst_names:
                continue
            src_id, dst_id = src_names[u], dst_names[v]
            edge_weights.append((src_id, dst_id, weight))
            node_weights.append((src_id, weight))
            node_weights.append((dst_id, weight))
    return node_weights, edge_weights
