"""How each relation's message kind is chosen, alike on both graph-network back ends.

The training labels decide where a relation joins the labelled concept to
itself: standardised features of unrelated nodes are as unlike as those of a
heterophilous relation, so the features' homophily alone sent a relation of
four homophilous communities down the high-pass road, and the network fell
behind a plain neighbour average.
"""

from __future__ import annotations

import contextlib
import io

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb.reasoners.predictive import predictive_nn as nn
from korvo_duckdb.reasoners.predictive.gnn_training_inputs import (
    MIN_LABELLED_EDGES,
    choose_message_kinds,
    label_homophily,
)
from korvo_duckdb.reasoners.predictive.predictive_numpy import (
    classify_relationship_homophily_numpy,
    train_gnn_numpy,
)

E = ("P", "to", "P")


def ring_pairs(n: int, step: int) -> np.ndarray:
    return np.array([(i, (i + step) % n) for i in range(n)], dtype=np.int64)


def labels_of(values, regression=False):
    return np.asarray(values, dtype=np.float32 if regression else np.int64)


N = 40
ALTERNATING = labels_of([i % 2 for i in range(N)])
EVERY_TRAINED = np.ones(N, dtype=bool)


@pytest.mark.parametrize(
    ("edges", "y", "mask", "regression", "expected"),
    [
        # neighbours two apart share their label; one apart never do
        ({E: ring_pairs(N, 2)}, ALTERNATING, EVERY_TRAINED, False, 1.0),
        ({E: ring_pairs(N, 1)}, ALTERNATING, EVERY_TRAINED, False, -1.0),
        # values: the correlation of the two ends
        ({E: ring_pairs(N, 2)}, labels_of(ALTERNATING * 3.0, True), EVERY_TRAINED, True, 1.0),
        # one class only, or too few edges between training nodes: no reading
        ({E: ring_pairs(N, 2)}, labels_of([1] * N), EVERY_TRAINED, False, None),
        (
            {E: ring_pairs(N, 2)},
            ALTERNATING,
            np.arange(N) < MIN_LABELLED_EDGES,  # the edges of the last node leave the split
            False,
            None,
        ),
        # a relation to another concept has labels at one end only
        ({("P", "to", "Q"): ring_pairs(N, 2)}, ALTERNATING, EVERY_TRAINED, False, None),
    ],
    ids=["alike", "opposite", "values", "one-class", "too-few", "other-concept"],
)
def test_label_homophily_cases(edges, y, mask, regression, expected):
    scores = label_homophily(edges, "P", y, mask, regression)
    if expected is None:
        assert scores == {}
    else:
        assert scores == {next(iter(edges)): pytest.approx(expected)}


def test_random_pairs_read_as_chance_and_validation_rows_do_not_count():
    rng = np.random.default_rng(0)
    y = labels_of(rng.integers(0, 3, size=2000))
    pairs = np.column_stack([rng.integers(0, 2000, 6000), rng.integers(0, 2000, 6000)])
    assert abs(label_homophily({E: pairs}, "P", y, np.ones(2000, bool), False)[E]) < 0.05
    # rows outside the training mask carry validation labels: they must not be read
    mask = np.arange(2000) < 1000
    planted = y.copy()
    planted[~mask] = 0
    with_val = label_homophily({E: pairs}, "P", planted, mask, False)[E]
    assert with_val == pytest.approx(label_homophily({E: pairs}, "P", y, mask, False)[E])


@pytest.mark.parametrize(
    ("feature", "label", "given", "high_pass"),
    [
        (0.9, None, None, False),
        (0.3, None, None, True),  # the bound belongs to heterophily
        (0.0, 0.9, None, False),  # the labels outvote the features
        (0.9, 0.3, None, True),
        (0.0, 0.9, True, True),  # a kind given wins over both
    ],
)
def test_choose_message_kinds(feature, label, given, high_pass):
    labels = {} if label is None else {E: label}
    kinds = choose_message_kinds([E], {E: feature}, labels, None if given is None else {E: given})
    assert kinds[E][0] is high_pass


def noisy_communities(n: int = 240, k: int = 4, seed: int = 0):
    """Nine in ten edges inside a community; features a weak noisy copy of it."""
    rng = np.random.default_rng(seed)
    labels = rng.integers(0, k, size=n)
    members = [np.flatnonzero(labels == c) for c in range(k)]
    pairs = []
    for node in range(n):
        for _ in range(5):
            near = rng.random() < 0.9
            other = int(rng.choice(members[labels[node]])) if near else int(rng.integers(0, n))
            if other != node:
                pairs.append((other, node))
    features = np.eye(k)[labels] * 0.6 + rng.normal(size=(n, k))
    ids = rng.permutation(n)
    train_df = pd.DataFrame({"id": ids[:150], "label": labels[ids[:150]]})
    val_df = pd.DataFrame({"id": ids[150:], "label": labels[ids[150:]]})
    return {"P": features}, {E: pairs}, {"P": {i: i for i in range(n)}}, train_df, val_df


def test_a_homophilous_relation_with_noisy_features_keeps_the_neighbour_average():
    feats, edges, idx, train_df, val_df = noisy_communities()
    # the features alone would call this relation heterophilous
    assert classify_relationship_homophily_numpy(feats, edges)[E] <= 0.3
    hyper = {"n_epochs": 0}
    array_net, _ = train_gnn_numpy(feats, edges, train_df, val_df, "P", "c", idx, hyper)
    assert not array_net.conv1[E].high_pass and not array_net.conv2[E].high_pass
    if not nn.HAS_TORCH_PYG:
        return
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        net, _ = nn.train_gnn_local(feats, edges, train_df, val_df, "P", "c", idx, hyper)
    for layer in (net.conv1, net.conv2):
        assert not nn.get_hetero_conv_module(layer, E).high_pass
    assert "training labels alike beyond chance = 0." in out.getvalue()
    assert out.getvalue().rstrip().endswith("-> HOMOPHILY (Low-Pass SAGE)")


def test_a_relation_whose_neighbours_differ_gets_the_high_pass_message():
    feats, edges, idx, train_df, val_df = noisy_communities()
    # every edge now joins two different communities
    labels = {int(i): int(v) for i, v in zip(train_df["id"], train_df["label"], strict=True)}
    rng = np.random.default_rng(1)
    by_class = {c: [i for i, v in labels.items() if v == c] for c in range(4)}
    pairs = [(int(rng.choice(by_class[(labels[i] + 1) % 4])), i) for i in labels for _ in range(3)]
    pairs += [(j, i) for i in range(240) if i not in labels for j in (i - 1, i + 1) if 0 <= j < 240]
    feats = {"P": np.abs(feats["P"]) + 1.0}  # positive features: alike by cosine
    edges = {E: pairs}
    assert classify_relationship_homophily_numpy(feats, edges)[E] > 0.3
    array_net, _ = train_gnn_numpy(feats, edges, train_df, val_df, "P", "c", idx, {"n_epochs": 0})
    assert array_net.conv1[E].high_pass and array_net.conv2[E].high_pass


# -- the shared inputs both back ends read (labels, edge lists) ----------------------

from korvo_duckdb.reasoners.predictive.gnn_training_inputs import (  # noqa: E402
    assign_node_labels,
    edge_pairs_array,
)


@pytest.mark.parametrize(
    ("ids", "labels", "regression", "mask", "y"),
    [
        # a repeated id: its last present label wins; missing labels and unknown ids skip
        ([7, 8, 7, 9, 8], [1, 2, 3, 1, None], False, [True, True, False], [3, 2, 0]),
        ([7, 8], [np.nan, 2.5], True, [False, True, False], [0.0, 2.5, 0.0]),
        ([7, "7", 8], ["4", 1.9, pd.NA], False, [True, False, False], [4, 0, 0]),  # "7" is not 7
    ],
)
def test_labels_land_on_their_own_rows(ids, labels, regression, mask, y):
    got_mask = np.zeros(3, dtype=bool)
    got_y = np.zeros(3, dtype=np.float32 if regression else np.int64)
    assign_node_labels({"P": {7: 0, 8: 1}}, "P", ids, labels, got_mask, got_y, regression)
    assert got_mask.tolist() == mask and got_y.tolist() == pytest.approx(y)


def test_a_label_that_does_not_convert_fails_at_its_pair_after_the_earlier_ones():
    mask, y = np.zeros(3, dtype=bool), np.zeros(3, dtype=np.int64)
    with pytest.raises(ValueError, match="invalid literal"):
        assign_node_labels({"P": {7: 0, 8: 1, 9: 2}}, "P", [7, 8, 9], [1, "x", 1], mask, y, False)
    assert mask[0] and not mask[2] and y.tolist() == [1, 0, 0]


@pytest.mark.parametrize(
    ("pairs", "expected"),
    [
        ([(0, 1), (2, 3)], [[0, 1], [2, 3]]),
        ([[0, 1], (2.0, 3)], [[0, 1], [2, 3]]),
        (np.array([[4, 5]]), [[4, 5]]),
        ([], np.zeros((0, 2)).tolist()),
        ([(0, 1, 2)], "got an array of shape (1, 3)"),
        ([(0, 1), (2,)], "setting an array element with a sequence"),
    ],
)
def test_edge_lists_become_pair_arrays_or_are_refused(pairs, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected.replace("(", r"\(").replace(")", r"\)")):
            edge_pairs_array(pairs, E, "here")
    else:
        got = edge_pairs_array(pairs, E, "here")
        assert got.dtype == np.int64 and got.tolist() == expected
