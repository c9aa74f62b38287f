"""The array-only graph network: layers against hand computations, every
backward pass against finite differences, and training, prediction and
explanation on small graphs (one read from a real model with the engine loaded).
"""

from __future__ import annotations

import math
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from korvo_duckdb.reasoners.predictive.predictive_numpy import (
    NumpyHeteroSAGE,
    _Adam,
    _AdaptiveConv,
    _add_logic_gradient,
    _cross_entropy,
    _kaiming_uniform_bound,
    _Linear,
    _mse,
    _softmax,
    build_numpy_gnn,
    classify_relationship_homophily_numpy,
    evaluate_gnn_numpy,
    explain_gnn_numpy,
    train_gnn_numpy,
)
from korvo_duckdb.types import Integer


def rng(seed: int = 0) -> np.random.Generator:
    return np.random.default_rng(seed)


def to_float64(layers) -> None:
    """Widen weights; the aggregates stay float32, so callers difference with a
    wide step (exact here, since the losses are at most quadratic per piece)."""
    for layer in layers:
        layer.W = layer.W.astype(np.float64)
        layer.dW = np.zeros_like(layer.W)
        if layer.b is not None:
            layer.b = layer.b.astype(np.float64)
            layer.db = np.zeros_like(layer.b)


def numeric_grad(f, arr: np.ndarray, eps: float = 1e-2) -> np.ndarray:
    g = np.zeros(arr.shape)
    for i in np.ndindex(arr.shape):
        old = arr[i]
        arr[i] = old + eps
        hi = f()
        arr[i] = old - eps
        lo = f()
        arr[i] = old
        g[i] = (hi - lo) / (2 * eps)
    return g


# -- dense layer -------------------------------------------------------------------


@pytest.mark.parametrize(("fan_in", "bound"), [(0, 0.0), (1, 1.0), (4, 0.5), (16, 0.25)])
def test_kaiming_bound(fan_in, bound):
    assert _kaiming_uniform_bound(fan_in) == bound


def test_linear_forward_draws_and_degenerate_sizes():
    layer = _Linear(2, 3, True, rng(1))
    assert layer.W.dtype == layer.b.dtype == np.float32
    assert np.all(np.abs(layer.W) <= 1 / math.sqrt(2)) and np.all(
        np.abs(layer.b) <= 1 / math.sqrt(2)
    )
    x = np.array([[1.0, 2.0], [0.0, -1.0]], dtype=np.float32)
    expected = [
        [sum(x[n, i] * layer.W[o, i] for i in range(2)) + layer.b[o] for o in range(3)]
        for n in range(2)
    ]
    np.testing.assert_allclose(layer.forward(x), expected, rtol=1e-6)

    # Weights before bias, from the generator it is given: a twin generator
    # reproduces both, and a bias-less layer asks only for the weights.
    twin = rng(1)
    np.testing.assert_array_equal(
        layer.W, twin.uniform(-1 / math.sqrt(2), 1 / math.sqrt(2), (3, 2)).astype(np.float32)
    )
    no_bias = _Linear(2, 3, False, rng(1))
    np.testing.assert_array_equal(no_bias.W, layer.W)
    assert no_bias.params_and_grads() == [(no_bias.W, no_bias.dW)]

    empty_in = _Linear(0, 3, True, rng(1))
    assert empty_in.W.shape == (3, 0) and np.all(empty_in.b == 0)
    assert empty_in.forward(np.zeros((4, 0), np.float32)).shape == (4, 3)
    assert empty_in.backward(np.ones((4, 3), np.float32)).shape == (4, 0)

    layer.forward(np.zeros((0, 2), np.float32))
    assert layer.backward(np.zeros((0, 3), np.float32)).shape == (0, 2)
    assert not layer.dW.any() and not layer.db.any()


def test_linear_gradients_accumulate_in_the_handed_out_arrays():
    layer = _Linear(2, 2, True, rng())
    pairs = layer.params_and_grads()
    x1 = np.ones((1, 2), np.float32)
    x2 = np.array([[2.0, 3.0]], np.float32)
    layer.forward(x1)
    layer.forward(x2)  # the backward pass differentiates the latest input only
    dy = np.array([[1.0, -1.0]], np.float32)
    layer.backward(dy)
    layer.backward(dy)
    np.testing.assert_allclose(pairs[0][1], 2 * dy.T @ x2)
    np.testing.assert_allclose(pairs[1][1], 2 * dy[0])
    layer.zero_grad()
    assert not pairs[0][1].any() and not pairs[1][1].any()


# -- relation convolution ----------------------------------------------------------


def test_conv_forward_by_hand_mask_and_degree():
    conv = _AdaptiveConv(1, 1, 1, rng(), high_pass=False)
    conv.lin_src.W[:] = 2.0
    conv.lin_dst.W[:] = 5.0
    conv.lin_self.W[:] = 1.0
    conv.lin_self.b[:] = 0.5
    x_src = np.array([[1.0], [3.0]], np.float32)
    x_dst = np.array([[10.0], [20.0], [30.0]], np.float32)
    # dst 0 hears src 0 and src 1; dst 1 hears src 1 twice; dst 2 hears nothing.
    edges = np.array([[0, 1, 1, 1], [0, 0, 1, 1]])
    out = conv.forward(x_src, x_dst, edges, 3)
    np.testing.assert_allclose(out[:, 0], [10.5 + (2 + 6) / 2, 20.5 + 6, 30.5])

    conv.high_pass = True  # message = dst projection - src projection
    out = conv.forward(x_src, x_dst, edges, 3)
    np.testing.assert_allclose(out[:, 0], [10.5 + ((50 - 2) + (50 - 6)) / 2, 20.5 + 100 - 6, 30.5])

    conv.high_pass = False
    conv.edge_mask = np.array([1.0, 0.0, 1.0, 1.0], np.float32)
    out = conv.forward(x_src, x_dst, edges, 3)
    assert out[0, 0] == pytest.approx(10.5 + 2 / 2)  # masked edge still counts in the degree
    conv.edge_mask = np.ones(4, np.float32)
    conv2 = conv.forward(x_src, x_dst, edges, 3)
    conv.edge_mask = None
    np.testing.assert_array_equal(conv2, conv.forward(x_src, x_dst, edges, 3))


def test_conv_without_edges_is_its_self_term():
    conv = _AdaptiveConv(2, 3, 4, rng(), high_pass=True)
    conv.edge_mask = np.zeros(0, np.float32)
    conv.d_edge_mask = np.array([7.0], np.float32)
    x_src, x_dst = (
        rng(5).normal(size=(2, 2)).astype(np.float32),
        rng(6).normal(size=(3, 3)).astype(np.float32),
    )
    out = conv.forward(x_src, x_dst, np.zeros((2, 0), np.int64), 3)
    np.testing.assert_allclose(out, x_dst @ conv.lin_self.W.T + conv.lin_self.b)
    d_src, d_dst = conv.backward(np.ones((3, 4), np.float32), x_src.shape, x_dst.shape)
    assert not d_src.any() and not conv.lin_src.dW.any() and not conv.lin_dst.dW.any()
    np.testing.assert_allclose(d_dst, np.ones((3, 4)) @ conv.lin_self.W, rtol=1e-6)
    assert conv.d_edge_mask[0] == 7.0  # untouched


def _conv_case(high_pass: bool, masked: bool):
    r = rng(3)
    conv = _AdaptiveConv(3, 2, 4, r, high_pass=high_pass)
    to_float64(conv.modules())
    x_src = r.normal(size=(4, 3))
    x_dst = r.normal(size=(3, 2))
    edges = np.array([[0, 1, 1, 3, 3], [0, 0, 2, 2, 2]])  # repeated pair, dst 1 isolated
    if masked:
        conv.edge_mask = r.uniform(0.1, 0.9, size=5)
    d_out = r.normal(size=(3, 4))

    def loss():
        return float(np.sum(conv.forward(x_src, x_dst, edges, 3) * d_out))

    loss()
    d_src, d_dst = conv.backward(d_out, x_src.shape, x_dst.shape)
    checks = [(d_src, x_src), (d_dst, x_dst)]
    for layer in conv.modules():
        checks += [(g.copy(), p) for p, g in layer.params_and_grads()]
    if masked:
        checks.append((conv.d_edge_mask.copy(), conv.edge_mask))
    return conv, loss, checks


@pytest.mark.parametrize(
    ("high_pass", "masked"), [(False, False), (True, False), (False, True), (True, True)]
)
def test_conv_backward_matches_finite_differences(high_pass, masked):
    conv, loss, checks = _conv_case(high_pass, masked)
    for analytic, arr in checks:
        np.testing.assert_allclose(analytic, numeric_grad(loss, arr), rtol=1e-3, atol=1e-4)
    if not high_pass:
        assert not conv.lin_dst.dW.any()  # low pass never reads lin_dst


# -- heterogeneous network ---------------------------------------------------------


def _hetero():
    """Users (source only in 'rates') and items with a self relation and two
    relations into items; item 2 has no incoming edge of either kind."""
    r = rng(9)
    x = {"U": r.normal(size=(3, 2)), "I": r.normal(size=(3, 4)), "X": np.ones((1, 1))}
    edges = {
        ("U", "rates", "I"): np.array([[0, 1, 2], [0, 0, 1]]),
        ("I", "near", "I"): np.array([[0, 1], [1, 0]]),
        ("U", "likes", "I"): np.array([[2], [1]]),
    }
    counts = {"U": 3, "I": 3, "X": 1}
    return x, edges, counts


def test_network_forward_sums_relations_and_zero_fills_source_only_types():
    x, edges, counts = _hetero()
    high = {("I", "near", "I"): 1}
    net = NumpyHeteroSAGE({"U": 2, "I": 4}, list(edges), 5, 2, high)
    out = net.forward({k: v.astype(np.float32) for k, v in x.items()}, edges, counts)
    assert list(out) == ["I"] and net.output_node_types == {"I"}
    assert not net._h_relu["U"].any() and "U" not in net._relu_mask
    assert net.conv1[("I", "near", "I")].high_pass and not net.conv2[("U", "rates", "I")].high_pass

    # By hand: item 2 hears nothing, so layer 1 gives it the sum of three self terms.
    h_item2 = sum(c.lin_self.W @ x["I"][2] + c.lin_self.b for c in net.conv1.values())
    h = np.maximum(h_item2, 0)
    expected = sum(c.lin_self.W @ h + c.lin_self.b for c in net.conv2.values())
    np.testing.assert_allclose(out["I"][2], expected, rtol=1e-5)

    layers = list(net.modules())
    assert len(layers) == 18 and layers[:3] == list(net.conv1[("U", "rates", "I")].modules())
    same = NumpyHeteroSAGE({"U": 2, "I": 4}, list(edges), 5, 2, high)
    flipped = NumpyHeteroSAGE({"U": 2, "I": 4}, list(edges)[::-1], 5, 2, high)
    e0 = ("U", "rates", "I")
    np.testing.assert_array_equal(same.conv1[e0].lin_src.W, net.conv1[e0].lin_src.W)
    assert not np.array_equal(flipped.conv1[e0].lin_src.W, net.conv1[e0].lin_src.W)


def test_network_backward_matches_finite_differences():
    x, edges, counts = _hetero()
    net = NumpyHeteroSAGE({"U": 2, "I": 4}, list(edges), 5, 2, {("I", "near", "I"): True}, seed=4)
    to_float64(net.modules())
    for e in edges:  # masks on both layers, as the explainer installs them
        m = rng(len(e[1])).uniform(0.2, 0.9, size=edges[e].shape[1])
        net.conv1[e].edge_mask = net.conv2[e].edge_mask = m
    d_out = rng(2).normal(size=(3, 2))

    def loss():
        return float(np.sum(net.forward(x, edges, counts)["I"] * d_out))

    loss()
    net.zero_grad()
    net.backward({"I": d_out})
    for layer in net.modules():
        for p, g in layer.params_and_grads():
            np.testing.assert_allclose(g, numeric_grad(loss, p), rtol=1e-3, atol=1e-4)
    e = ("I", "near", "I")
    mask_grad = net.conv1[e].d_edge_mask + net.conv2[e].d_edge_mask
    np.testing.assert_allclose(
        mask_grad, numeric_grad(loss, net.conv1[e].edge_mask), rtol=1e-3, atol=1e-4
    )
    net.zero_grad()
    assert not any(g.any() for layer in net.modules() for _, g in layer.params_and_grads())


# -- losses and optimiser ----------------------------------------------------------


def test_softmax_cases():
    cases = [
        (np.zeros((2, 4), np.float32), np.full((2, 4), 0.25)),
        (np.array([1000.0, 0.0], np.float32), [1.0, 0.0]),
        (np.array([[3.0], [-2.0]], np.float32), [[1.0], [1.0]]),
    ]
    for z, expected in cases:
        out = _softmax(z)
        assert out.dtype == np.float32
        np.testing.assert_allclose(out, expected, atol=1e-7)
    z = rng().normal(size=(3, 5)).astype(np.float32)
    np.testing.assert_allclose(_softmax(z + 7.0), _softmax(z), atol=1e-6)


def test_cross_entropy_and_mse_values_and_gradients():
    loss, grad = _cross_entropy(np.zeros((2, 2), np.float32), np.array([0, 1]))
    assert loss == pytest.approx(math.log(2))
    np.testing.assert_allclose(grad, [[-0.25, 0.25], [0.25, -0.25]])
    # Clamp on the loss only: an underflowed target probability costs -ln(1e-12).
    loss, grad = _cross_entropy(np.array([[0.0, 200.0]], np.float32), np.array([0]))
    assert loss == pytest.approx(-math.log(1e-12), rel=1e-6)
    np.testing.assert_allclose(grad, [[-1.0, 1.0]])
    assert _cross_entropy(np.ones((3, 1), np.float32), np.zeros(3, np.int64))[0] == 0.0

    logits = rng().normal(size=(4, 3))
    targets = np.array([0, 2, 1, 2])
    _, grad = _cross_entropy(logits, targets)
    np.testing.assert_allclose(
        grad, numeric_grad(lambda: _cross_entropy(logits, targets)[0], logits, 1e-6), atol=1e-7
    )

    loss, grad = _mse(np.array([1.0, 2.0]), np.zeros(2))
    assert loss == 2.5 and list(grad) == [1.0, 2.0]
    pred = rng(1).normal(size=(2, 2))
    _, grad = _mse(pred, np.zeros((2, 2)))
    np.testing.assert_allclose(grad, pred / 2)


def test_adam_steps_follow_the_formula_in_place():
    p = np.array([1.0, -2.0, 0.5], np.float32)
    g = np.array([0.3, -4.0, 0.0], np.float32)
    held = p
    opt = _Adam([(p, g)], 0.01)
    opt.step()
    np.testing.assert_allclose(held, [0.99, -1.99, 0.5], rtol=1e-6)  # ~lr against the sign

    # Second step with a new gradient, written into the same array, against Adam by hand.
    g2 = np.array([-1.0, 2.0, 0.5])
    g[:] = g2
    m = 0.1 * g2 + 0.9 * 0.1 * np.array([0.3, -4.0, 0.0])
    v = 0.001 * g2**2 + 0.999 * 0.001 * np.array([0.3, -4.0, 0.0]) ** 2
    expected = held.astype(np.float64) - 0.01 * (m / (1 - 0.9**2)) / (
        np.sqrt(v / (1 - 0.999**2)) + 1e-8
    )
    opt.step()
    np.testing.assert_allclose(held, expected, rtol=1e-5)
    assert opt.t == 2

    empty = _Adam([], 0.1)
    empty.step()
    assert empty.t == 1


# -- graph set-up ------------------------------------------------------------------


def test_setup_counts_pads_and_drops_empty_edge_types():
    feats32 = np.ones((2, 2), np.float32)
    features = {"A": np.arange(12, dtype=np.float64).reshape(3, 4), "D": feats32}
    edges = {
        ("A", "r", "B"): [(0, 1), (4, 0)],
        ("C", "r", "A"): [],
        ("X", "bad"): [],  # skipped before it is unpacked
        ("D", "r", "D"): [(0, 1)],
        ("E", "r", "A"): [(6, 2)],
    }
    node_to_idx = {"B": {1: 0, "1": 0, 2: 1, "2": 1}}
    x, arrays, counts = build_numpy_gnn(features, edges, node_to_idx, "A")
    assert list(arrays) == [("A", "r", "B"), ("D", "r", "D"), ("E", "r", "A")]
    np.testing.assert_array_equal(arrays[("A", "r", "B")], [[0, 4], [1, 0]])
    assert counts == {"A": 5, "B": 4, "D": 2, "E": 7}
    np.testing.assert_array_equal(x["A"], np.vstack([features["A"], np.zeros((2, 4))]))
    assert x["A"].dtype == np.float32 and x["D"] is feats32
    np.testing.assert_array_equal(x["B"], np.ones((4, 1)))
    assert x["E"].shape == (7, 1)

    assert build_numpy_gnn({}, {("A", "r", "B"): []}, None, "A")[2] == {"A": 1}
    assert build_numpy_gnn({}, {}, {}, "") == ({}, {}, {})
    with pytest.raises(ValueError):
        build_numpy_gnn({}, {("A", "B"): [(0, 0)]}, {}, "A")
    with pytest.raises(ValueError, match=r"build_numpy_gnn: the edge list of \('A', 'r', 'B'\)"):
        build_numpy_gnn({}, {("A", "r", "B"): [(0, 1, 2)]}, {}, "A")


def test_homophily_scores():
    x = {
        "P": np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0], [-1.0, 0.0]]),
        "W": np.zeros((2, 0)),
        "N": np.array([[np.nan, 1.0]]),
    }
    edges = {
        ("P", "same", "P"): [(0, 0), (1, 1)],
        ("P", "opposite", "P"): [(0, 3)],
        ("P", "orthogonal", "P"): [(0, 1), (-3, 7)],  # clamped to (0, 3): -1
        ("P", "zero", "P"): [(2, 0)],
        ("P", "empty", "P"): [],
        ("P", "missing", "Q"): [(0, 0)],
        ("P", "nowidth", "W"): [(0, 0)],
        ("N", "nan", "P"): [(0, 0)],
    }
    scores = classify_relationship_homophily_numpy(x, edges)
    expected = {
        "same": 1.0,
        "opposite": -1.0,
        "orthogonal": -0.5,
        "zero": 0.0,
        "missing": 1.0,
        "nowidth": 1.0,
        "nan": 1.0,
    }
    assert {k[1]: v for k, v in scores.items()} == pytest.approx(expected, abs=1e-6)
    assert classify_relationship_homophily_numpy(x, {}) == {}


# -- training ----------------------------------------------------------------------


def two_communities():
    """Two 3-cliques of nodes 0-2 (class 0) and 3-5 (class 1), features that
    separate them, and one labelled node per class left for validation."""
    feats = {
        "N": np.array([[1.0, 0.1], [0.9, 0.0], [1.1, 0.2], [0.0, 1.0], [0.1, 0.9], [0.2, 1.1]])
    }
    pairs = [(a, b) for grp in ((0, 1, 2), (3, 4, 5)) for a in grp for b in grp if a != b]
    edges = {("N", "to", "N"): pairs}
    node_to_idx = {"N": {**{i: i for i in range(6)}, **{str(i): i for i in range(6)}}}
    train = pd.DataFrame({"id": [0, 1, 3, 4], "label": [0, 0, 1, 1]})
    val = pd.DataFrame({"id": [2, 5], "label": [0, 1]})
    return feats, edges, train, val, node_to_idx


def train_loss(model, state, train) -> float:
    out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"]
    return _cross_entropy(out[train["id"].to_numpy()], train["label"].to_numpy())[0]


def test_training_lowers_the_loss_is_reproducible_and_predicts():
    feats, edges, train, val, idx = two_communities()
    untrained, st0 = train_gnn_numpy(
        feats, edges, train, val, "N", "classification", idx, {"n_epochs": 0, "hidden_channels": 8}
    )
    model, state = train_gnn_numpy(
        feats,
        edges,
        train,
        val,
        "N",
        "classification",
        idx,
        {"n_epochs": 60, "hidden_channels": 8, "lr": 0.05},
    )
    assert list(state) == ["x_dict", "edge_arrays", "node_counts", "src_cname", "task_type"]
    assert train_loss(model, state, train) < 0.5 * train_loss(untrained, st0, train)

    again, _ = train_gnn_numpy(
        feats,
        edges,
        train,
        val,
        "N",
        "classification",
        idx,
        {"n_epochs": 60, "hidden_channels": 8, "lr": 0.05},
    )
    other, _ = train_gnn_numpy(
        feats,
        edges,
        train,
        val,
        "N",
        "classification",
        idx,
        {"n_epochs": 60, "hidden_channels": 8, "lr": 0.05},
        seed=7,
    )
    weights = [layer.W for layer in model.modules()]
    assert all(np.array_equal(a, b.W) for a, b in zip(weights, again.modules(), strict=True))
    assert not all(np.array_equal(a, b.W) for a, b in zip(weights, other.modules(), strict=True))

    ids = [0, "5", 2, 99, 5]
    probs, labels, values = evaluate_gnn_numpy(model, state, ids, idx, "N", "classification")
    assert labels == [0, 1, 0, 0, 1] and values == [0.0] * 5
    out = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["N"]
    assert probs[1] == pytest.approx(float(_softmax(out[5])[1])) and probs[3] == 0.0
    assert evaluate_gnn_numpy(None, state, ids, idx, "N", "classification") == ([], [], [])


def test_regression_trains_towards_its_targets():
    feats, edges, _, val, idx = two_communities()
    train = pd.DataFrame({"id": [0, 1, 3, 4], "y": [1.0, 1.0, 3.0, 3.0]})
    before, st = train_gnn_numpy(
        feats, edges, train, val.iloc[:0], "N", "regression", idx, {"n_epochs": 0}
    )
    after, st = train_gnn_numpy(
        feats, edges, train, val.iloc[:0], "N", "regression", idx, {"n_epochs": 80, "lr": 0.05}
    )

    def err(model):
        _, _, values = evaluate_gnn_numpy(model, st, [0, 1, 3, 4], idx, "N", "regression")
        return float(np.mean((np.array(values) - train["y"].to_numpy()) ** 2))

    assert err(after) < 0.1 * err(before)
    probs, labels, values = evaluate_gnn_numpy(after, st, [3], idx, "N", "regression")
    assert probs == [1.0] and labels == values and isinstance(labels[0], float)


def test_ids_in_both_splits_keep_their_training_label_and_warn():
    feats, edges, train, _, idx = two_communities()
    # Ids 0 and 4 also sit in validation with the opposite labels; the string
    # '4' shares by text.
    val = pd.DataFrame({"id": [0, "4", 2], "label": [1, 0, 0]})
    with pytest.warns(
        RuntimeWarning, match=r"drev GNN: 2 id\(s\) .* concept 'N' \(e\.g\. \['0', '4'\]\)"
    ) as rec:
        model, state = train_gnn_numpy(
            feats,
            edges,
            train,
            val,
            "N",
            "classification",
            idx,
            {"n_epochs": 60, "hidden_channels": 8, "lr": 0.05},
        )
    assert rec[0].filename == __file__
    _, labels, _ = evaluate_gnn_numpy(model, state, [0, 4], idx, "N", "classification")
    assert labels == [0, 1]  # trained on the training labels, not the validation ones
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        train_gnn_numpy(
            feats, edges, train, val.iloc[:0], "N", "classification", idx, {"n_epochs": 1}
        )


@pytest.mark.parametrize(
    ("edges", "train_ids", "cname", "message"),
    [
        ({("N", "to", "N"): []}, [0], "N", "the graph has no edges"),
        ({("N", "to", "N"): [(0, 1)]}, [42], "N", "concept 'N' matched zero nodes"),
        (
            {("N", "to", "M"): [(0, 0)], ("M", "to", "M"): [(0, 0)]},
            [0],
            "N",
            "concept 'N' is never the destination",
        ),
        (
            {("B", "to", "N"): [(0, 0)], ("A", "to", "N"): [(0, 0)]},
            [0],
            "N",
            "concept(s) 'A', 'B' are the source",
        ),
    ],
    ids=["no-edges", "no-train-node", "not-destination", "source-only"],
)
def test_training_refuses_graphs_it_cannot_learn_on(edges, train_ids, cname, message):
    idx = {"N": {0: 0, 1: 1}}
    train = pd.DataFrame({"id": train_ids, "label": [1] * len(train_ids)})
    with pytest.raises(
        ValueError,
        match=r"^GNN training failed: .*" + message.replace("(", r"\(").replace(")", r"\)"),
    ):
        train_gnn_numpy({}, edges, train, train.iloc[:0], cname, "classification", idx, {})


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"device": "cuda"}, r"device='cuda' needs the torch back end"),
        ({"pretrained_model": object()}, r"a pretrained encoder needs the torch back end"),
    ],
)
def test_what_only_torch_can_do_is_refused_not_ignored(options, message):
    feats, edges, train, val, idx = two_communities()
    with pytest.raises(ValueError, match=r"^train_gnn_numpy: " + message):
        train_gnn_numpy(feats, edges, train, val, "N", "classification", idx, {}, **options)
    # the CPU, named either way, is what this back end runs on
    for device in ("cpu", None):
        train_gnn_numpy(
            feats, edges, train, val, "N", "classification", idx, {"n_epochs": 1}, device=device
        )


def test_empty_train_concept_falls_back_to_the_first_and_labels_size_the_output():
    feats, edges, _, val, idx = two_communities()
    train = pd.DataFrame({"id": [0, 3], "label": [0, 2]})
    model, state = train_gnn_numpy(
        feats, edges, train, val.iloc[:0], "", "classification", idx, {"n_epochs": 1}
    )
    assert state["src_cname"] == "N"
    assert model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[
        "N"
    ].shape == (6, 3)


class _Truth:
    """A constraint whose truth is the prediction itself: loss mean(1 - p)."""

    def forward(self, probs):
        return probs

    def backward(self, cotangent, probs, d_probs):
        d_probs += cotangent


@pytest.mark.parametrize(("regression", "columns"), [(True, 1), (False, 3), (False, 1)])
def test_logic_gradient_matches_finite_differences(regression, columns):
    pred = rng(columns).normal(size=(4, columns))
    weight = 0.3

    def loss():
        if regression:
            p = pred[:, 0]
        elif columns > 1:
            p = np.stack([_softmax(r) for r in pred])[:, 1]
        else:
            p = 1 / (1 + np.exp(-pred[:, 0]))
        return weight * float(np.mean(1 - p))

    d_pred = np.zeros_like(pred)
    _add_logic_gradient(pred, d_pred, regression, [_Truth()], weight)
    np.testing.assert_allclose(d_pred, numeric_grad(loss, pred, 1e-6), rtol=1e-4, atol=1e-6)


def test_logic_constraint_moves_unlabelled_nodes():
    feats, edges, _, val, idx = two_communities()
    train = pd.DataFrame({"id": [0, 3], "label": [0, 1]})
    args = (
        feats,
        edges,
        train,
        val.iloc[:0],
        "N",
        "classification",
        idx,
        {"n_epochs": 40, "lr": 0.05},
    )
    plain, st = train_gnn_numpy(*args)
    pushed, _ = train_gnn_numpy(*args, logic_losses=[_Truth()], logic_weight=5.0)
    p_plain, _, _ = evaluate_gnn_numpy(plain, st, list(range(6)), idx, "N", "classification")
    p_pushed, _, _ = evaluate_gnn_numpy(pushed, st, list(range(6)), idx, "N", "classification")
    assert np.mean(p_pushed) > np.mean(p_plain)  # the constraint wants every p(class 1) high


# -- prediction of fixed outputs ---------------------------------------------------


class _Fixed:
    def __init__(self, rows):
        self.rows = np.array(rows, np.float32)

    def forward(self, x_dict, edge_arrays, node_counts):
        return {"N": self.rows}


@pytest.mark.parametrize(
    ("rows", "task", "expected"),
    [
        ([[2.5], [-0.7]], "regression", ([1.0, 1.0], [2.5, 0.0], [2.5, 0.0])),
        ([[0.1, 2.0, 2.0], [0.0, 0.0, 5.0]], "classification", (None, [1, 2], [0.0, 0.0])),
        ([[0.0, 0.0], [3.0, 3.0]], "Regression", ([0.5, 0.5], [0, 0], [0.0, 0.0])),
        ([[4.0], [-4.0]], "classification", ([1.0, 1.0], [0, 0], [0.0, 0.0])),
    ],
)
def test_prediction_items(rows, task, expected):
    idx = {"N": {0: 0, 1: 1, 2: 2}}  # row 2 is past the output: neutral
    probs, labels, values = evaluate_gnn_numpy(
        _Fixed(rows), {"x_dict": 0, "edge_arrays": 0, "node_counts": 0}, [0, 1, 2], idx, "N", task
    )
    assert (labels, values) == (expected[1] + [0], expected[2] + [0.0])
    q = [float(_softmax(np.array(r, np.float32))[1 if len(r) > 1 else 0]) for r in rows]
    assert probs == pytest.approx((expected[0] or q) + [0.0])


# -- explanation -------------------------------------------------------------------


def test_explanation_masks_determinism_and_cleanup():
    feats, edges, train, val, idx = two_communities()
    edges[("N", "empty", "N")] = []
    model, state = train_gnn_numpy(
        feats, edges, train, val, "N", "classification", idx, {"n_epochs": 20, "hidden_channels": 8}
    )
    idx_to_node = {"N": {i: i for i in range(6)}}
    nodes, found = explain_gnn_numpy(model, state, 0, idx, idx_to_node, "N", "classification", None)
    assert len(found) == 12 and len(nodes) == 24
    assert all(0.0 < w <= 1.0 for _, _, w in found)
    assert [w for _, _, w in found] == sorted((w for _, _, w in found), reverse=True)
    # Edges of the other clique cannot reach node 0 in two hops: only the
    # sparsity pull acts on them, so they all end equal and below 0.5.
    far = {w for s, d, w in found if s >= 3}
    assert len(far) == 1 and far.pop() < 0.5
    assert all(c.edge_mask is None for c in (*model.conv1.values(), *model.conv2.values()))
    assert explain_gnn_numpy(model, state, 0, idx, idx_to_node, "N", "classification", None) == (
        nodes,
        found,
    )

    top, top_edges = explain_gnn_numpy(model, state, 0, idx, idx_to_node, "N", "classification", 2)
    assert top_edges == found[:2]
    # the torch explainer's method is not silently swapped for this one
    with pytest.warns(RuntimeWarning, match=r"method 'gnnexplainer' needs the torch back end"):
        assert explain_gnn_numpy(
            model, state, 0, idx, idx_to_node, "N", "classification", None, "gnnexplainer"
        ) == (nodes, found)
    assert explain_gnn_numpy(model, state, 0, idx, idx_to_node, "N", "classification", 0) == (
        [],
        [],
    )
    assert explain_gnn_numpy(model, state, 77, idx, idx_to_node, "N", "classification", 5) == (
        [],
        [],
    )
    assert explain_gnn_numpy(None, state, 0, idx, idx_to_node, "N", "classification", 5) == ([], [])


@pytest.mark.parametrize("task", ["regression", "classification"])
def test_explanation_of_regression_and_single_output(task):
    feats, edges, _, val, idx = two_communities()
    train = pd.DataFrame({"id": [0, 3], "label": [0, 0]})  # one class: a single output column
    model, state = train_gnn_numpy(
        feats, edges, train, val.iloc[:0], "N", task, idx, {"n_epochs": 5}
    )
    names = {"N": {i: f"n{i}" for i in range(6)}}
    nodes, found = explain_gnn_numpy(model, state, 1, idx, names, "N", task, 3, noise_std=0.0)
    assert len(found) == 3 and len(nodes) == 6
    assert all(0.0 < w < 1.0 and s.startswith("n") for s, _, w in found)

    # A failed explanation leaves its masks behind; the next one removes them
    # before taking the clean prediction, so it answers as on a clean network.
    with pytest.raises(ValueError):
        explain_gnn_numpy(model, state, 1, idx, names, "N", task, 3, noise_std=-1.0)
    assert model.conv1[("N", "to", "N")].edge_mask is not None
    again = explain_gnn_numpy(model, state, 1, idx, names, "N", task, 3, noise_std=0.0)
    assert again == (nodes, found)
    assert model.conv1[("N", "to", "N")].edge_mask is None


# -- a real model's graph ----------------------------------------------------------


class _Estimator:
    """The members of the estimator that the graph data path fills."""

    def __init__(self, graph) -> None:
        self.graph = graph
        self.model = graph.model
        self.property_transformer = self
        self.train_rel = self.val_rel = None
        self.node_to_idx: dict = {}
        self.idx_to_node: dict = {}
        self.id_to_concept: dict = {}
        self.features_dict: dict = {}
        self.edge_index_dict: dict = {}

    def fit_transform(self, concept_name: str, df: pd.DataFrame) -> np.ndarray:
        return df[["pid"]].to_numpy(dtype=float)  # the key itself as the one feature

    transform = fit_transform


def test_setup_training_and_prediction_on_a_real_graph(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    model.define(*(person.new(pid=i) for i in range(1, 5)))
    model.define(
        *(
            person.knows(person.lookup(pid=a), person.lookup(pid=b))
            for a, b in [(1, 2), (2, 3), (3, 4), (4, 1)]
        )
    )
    link = model.Concept("Link")
    link.a = model.Relationship(f"{link} from {person}")
    link.b = model.Relationship(f"{link} to {person}")
    model.define(link.new(a=person.lookup(pid=1), b=person.lookup(pid=3)))
    est = _Estimator(
        Graph(
            model,
            directed=False,
            weighted=False,
            node_concept=person,
            edge_concept=link,
            edge_src_relationship=link.a,
            edge_dst_relationship=link.b,
        )
    )
    prepare_gnn_data(est)

    x, arrays, counts = build_numpy_gnn(
        est.features_dict, est.edge_index_dict, est.node_to_idx, "Person"
    )
    assert counts["Person"] == x["Person"].shape[0] >= 4
    names = est.idx_to_node["Person"]
    knows = Counter(
        (names[int(s)], names[int(d)]) for s, d in arrays[("Person", "knows", "Person")].T
    )
    assert knows == Counter({(1, 2): 1, (2, 3): 1, (3, 4): 1, (4, 1): 1})
    # Row i of the features is node i's own row of the table.
    pids = [row[0] for row in model.con.execute("SELECT pid FROM person").fetchall()]
    assert sorted(pids) == [1, 2, 3, 4]
    assert [float(x["Person"][i, 0]) for i in range(4)] == [float(names[i]) for i in range(4)]
    to = Counter((names[int(s)], names[int(d)]) for s, d in arrays[("Person", "to", "Person")].T)
    assert to == Counter({(1, 3): 1, (3, 1): 1})

    train = pd.DataFrame({"pid": [1, 2], "label": [0, 1]})
    model_, state = train_gnn_numpy(
        est.features_dict,
        est.edge_index_dict,
        train,
        train.iloc[:0],
        "Person",
        "classification",
        est.node_to_idx,
        {"n_epochs": 3},
    )
    probs, labels, _ = evaluate_gnn_numpy(
        model_, state, [1, "2", 3, 4], est.node_to_idx, "Person", "classification"
    )
    assert len(probs) == 4 and set(labels) <= {0, 1} and all(0.0 < p < 1.0 for p in probs)
