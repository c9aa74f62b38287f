"""The graph network's torch back end: device checks, the convolution against the
array-only network with the same weights, homophily and module lookup, graph and
label assembly, training (on a graph whose labels only a neighbour's feature
decides), prediction, explanation with its masks, and pretraining.

Skipped when torch and torch_geometric are not installed.
"""

from __future__ import annotations

import os
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from torch_geometric.nn import MessagePassing, to_hetero  # noqa: E402
from torch_geometric.nn.to_hetero_transformer import key2str  # noqa: E402

from korvo_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from korvo_duckdb.reasoners.predictive import predictive_pretrain as pt  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive_numpy import (  # noqa: E402
    NumpyHeteroSAGE,
    evaluate_gnn_numpy,
    explain_gnn_numpy,
    train_gnn_numpy,
)
from korvo_duckdb.reasoners.predictive.predictive_transformer import FallbackModel  # noqa: E402


@pytest.fixture(autouse=True, scope="module")
def one_thread():
    """Tiny graphs: extra threads only contend on a busy machine."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def train(feats, edges, train_df, val_df, cname, task, idx, hyper=None, **kwargs):
    return nn.train_gnn_local(
        feats, edges, train_df, val_df, cname, task, idx, hyper or {}, **kwargs
    )


def convs_of(network):
    return [m for m in network.modules() if isinstance(m, MessagePassing)]


# -- device ------------------------------------------------------------------------

UNAVAILABLE = (
    "GNN(device={shown}) was requested but '{kind}' is not available in this PyTorch "
    "install. Available: {listed}. Training will NOT silently fall back to CPU -- pass "
    "device='cpu' if that is what you want."
)


@pytest.mark.parametrize(
    ("device", "cuda", "expected"),
    [
        (None, False, "cpu"),
        ("cpu", False, "cpu"),
        ("cuda:7", True, "cuda:7"),  # only the type is tested, never the index
        ("cuda", False, UNAVAILABLE.format(shown="'cuda'", kind="cuda", listed="cpu")),
        ("mps", True, UNAVAILABLE.format(shown="'mps'", kind="mps", listed="cpu, cuda")),
        (
            "DEVICE_OBJECT",
            False,
            UNAVAILABLE.format(shown="device(type='cuda')", kind="cuda", listed="cpu"),
        ),
    ],
)
def test_device_resolution(monkeypatch, device, cuda, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    monkeypatch.setattr(torch.backends.mps, "is_available", lambda: False)
    if device == "DEVICE_OBJECT":
        device = torch.device("cuda")
    if expected.startswith("GNN("):
        with pytest.raises(ValueError) as info:
            nn.resolve_torch_device(device)
        assert str(info.value) == expected
    else:
        assert nn.resolve_torch_device(device) == torch.device(expected)


def test_unparsable_device_embeds_the_parser_error_without_chaining():
    with pytest.raises(ValueError) as info:
        nn.resolve_torch_device("gpu")
    text = str(info.value)
    assert text.startswith(
        "GNN(device='gpu') is not a device string PyTorch understands "
        '(expected e.g. "cpu", "cuda", "cuda:0", "mps"): '
    )
    assert "gpu" in text[len("GNN(device='gpu') is not") :]
    assert info.value.__cause__ is None and info.value.__suppress_context__


# -- the convolution and the array-only network with the same weights ------------


def conv_case():
    conv = nn.AdaptiveConv((-1, -1), 3)
    x_src = torch.randn(4, 2)
    x_dst = torch.randn(3, 5)
    # Destination 2 hears nothing; the edge 1->0 is listed twice.
    edge_index = torch.tensor([[0, 1, 1, 3], [0, 0, 0, 1]])
    conv((x_src, x_dst), edge_index)
    return conv, x_src, x_dst, edge_index


def test_a_layer_writes_no_file_in_the_temporary_directory(tmp_path):
    """The graph library generates a layer's message passing at the first layer
    a process builds, into a file it never removes, unless the layer class has
    a propagate of its own."""
    import subprocess
    import sys

    code = (
        "import torch\n"
        "from korvo_duckdb.reasoners.predictive import predictive_nn as nn\n"
        "conv = nn.AdaptiveConv((-1, -1), 3)\n"
        "conv(torch.randn(4, 2), torch.tensor([[0, 1], [1, 2]]))\n"
    )
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=120)
    assert sorted(path.name for path in tmp_path.iterdir()) == []


@pytest.mark.parametrize("high_pass", [False, True])
def test_conv_by_hand_with_masks(high_pass):
    torch.manual_seed(0)
    conv, x_src, x_dst, edge_index = conv_case()
    conv.high_pass = high_pass
    w_src, w_dst = conv.lin_src.weight, conv.lin_dst.weight
    w_self, b_self = conv.lin_self.weight, conv.lin_self.bias

    def by_hand(weights):
        out = x_dst @ w_self.T + b_self
        for i in range(3):
            edges = [e for e in range(4) if edge_index[1, e] == i]
            if not edges:
                continue
            total = 0
            for e in edges:
                j = edge_index[0, e]
                msg = x_src[j] @ w_src.T
                if high_pass:
                    msg = x_dst[i] @ w_dst.T - msg
                total = total + weights[e] * msg
            out[i] = out[i] + total / len(edges)  # the edge count, never the weights
        return out

    with torch.no_grad():
        plain = conv((x_src, x_dst), edge_index)
        torch.testing.assert_close(plain, by_hand(torch.ones(4)))
        torch.testing.assert_close(plain[2], x_dst[2] @ w_self.T + b_self)
        weights = torch.tensor([0.5, 0.2, 0.9, 0.0])
        conv._edge_mask = weights
        torch.testing.assert_close(conv((x_src, x_dst), edge_index), by_hand(weights))
        conv._edge_mask = torch.ones(4)
        torch.testing.assert_close(conv((x_src, x_dst), edge_index), plain)
        # Under the library's own explainer, its raw mask goes through one sigmoid only.
        raw = torch.tensor([0.3, -1.0, 2.0, 0.0])
        conv._edge_mask = raw
        conv.explain = True
        torch.testing.assert_close(conv((x_src, x_dst), edge_index), by_hand(raw.sigmoid()))
        conv.explain = None
        conv._edge_mask = None
        # One matrix serves as both ends.
        square = torch.randn(4, 2)
        fresh = nn.AdaptiveConv(-1, 3)
        torch.testing.assert_close(
            fresh(square, edge_index[:, :1]), fresh((square, square), edge_index[:, :1])
        )
    lazy = nn.LocalHeteroSAGE(4, 2)
    assert all(torch.nn.parameter.is_lazy(p) for p in lazy.parameters())


def shared_graph():
    """Two concepts, each a destination: A<->B in both directions and A->A."""
    r = np.random.default_rng(5)
    x = {"A": r.normal(size=(4, 3)).astype(np.float32), "B": r.normal(size=(3, 2))}
    x["B"] = x["B"].astype(np.float32)
    edges = {
        ("A", "to", "B"): np.array([[0, 1, 3, 3], [0, 0, 1, 2]]),
        ("B", "back", "A"): np.array([[0, 2, 1], [1, 1, 3]]),
        ("A", "near", "A"): np.array([[0, 1, 2], [1, 2, 0]]),
    }
    return x, edges, {"A": 4, "B": 3}


def torch_twin(net: NumpyHeteroSAGE, x, edges):
    """The torch network with the array-only network's weights and message kinds."""
    data_x = {t: torch.from_numpy(v) for t, v in x.items()}
    data_e = {e: torch.from_numpy(a) for e, a in edges.items()}
    metadata = (list(x), list(edges))
    twin = to_hetero(nn.LocalHeteroSAGE(5, 2), metadata, aggr="sum")
    for e in edges:
        for layer in ("conv1", "conv2"):
            nn.get_hetero_conv_module(getattr(twin, layer), e).high_pass = getattr(net, layer)[
                e
            ].high_pass
    with torch.no_grad():
        twin(data_x, data_e)
    state = {}
    for layer in ("conv1", "conv2"):
        for e, conv in getattr(net, layer).items():
            prefix = f"{layer}.{key2str(e)}"
            state[f"{prefix}.lin_src.weight"] = torch.from_numpy(conv.lin_src.W.copy())
            state[f"{prefix}.lin_dst.weight"] = torch.from_numpy(conv.lin_dst.W.copy())
            state[f"{prefix}.lin_self.weight"] = torch.from_numpy(conv.lin_self.W.copy())
            state[f"{prefix}.lin_self.bias"] = torch.from_numpy(conv.lin_self.b.copy())
    twin.load_state_dict(state, strict=True)
    return twin, data_x, data_e


@pytest.mark.parametrize("masked", [False, True])
def test_torch_and_array_networks_agree_on_outputs_and_gradients(masked):
    x, edges, counts = shared_graph()
    high = {("B", "back", "A"): True}
    net = NumpyHeteroSAGE({"A": 3, "B": 2}, list(edges), 5, 2, high, seed=3)
    twin, data_x, data_e = torch_twin(net, x, edges)
    if masked:
        for e, arr in edges.items():
            m = np.random.default_rng(arr.shape[1]).uniform(0.1, 0.9, arr.shape[1])
            m = m.astype(np.float32)
            net.conv1[e].edge_mask = net.conv2[e].edge_mask = m
            for layer in (twin.conv1, twin.conv2):
                nn.get_hetero_conv_module(layer, e)._edge_mask = torch.from_numpy(m)
    d_out = {
        t: np.random.default_rng(7).normal(size=(n, 2)).astype(np.float32)
        for t, n in counts.items()
    }

    out = net.forward(x, edges, counts)
    net.zero_grad()
    net.backward(d_out)
    twin_out = twin(data_x, data_e)
    sum((twin_out[t] * torch.from_numpy(d_out[t])).sum() for t in counts).backward()

    for t in counts:
        np.testing.assert_allclose(twin_out[t].detach().numpy(), out[t], atol=1e-5)
    grads = dict(twin.named_parameters())
    for layer in ("conv1", "conv2"):
        for e, conv in getattr(net, layer).items():
            prefix = f"{layer}.{key2str(e)}"
            for name, lin in (("lin_src", conv.lin_src), ("lin_dst", conv.lin_dst)):
                got = grads[f"{prefix}.{name}.weight"].grad
                got = np.zeros_like(lin.dW) if got is None else got.numpy()
                np.testing.assert_allclose(got, lin.dW, atol=1e-5)
            np.testing.assert_allclose(
                grads[f"{prefix}.lin_self.weight"].grad.numpy(), conv.lin_self.dW, atol=1e-5
            )
            np.testing.assert_allclose(
                grads[f"{prefix}.lin_self.bias"].grad.numpy(), conv.lin_self.db, atol=1e-5
            )


# -- homophily and convolution lookup ---------------------------------------------


def test_homophily_cases():
    base = np.array([[1.0, 2.0, 0.5], [0.0, 1.0, 1.0]])
    feats = {
        "A": base,
        "Neg": -base,
        "Z": np.zeros((2, 3)),
        "W0": np.zeros((2, 0)),
        "Wide": np.array([[1.0, 2.0, 0.5, 9.0, 9.0], [0.0, 1.0, 1.0, -9.0, 3.0]]),
        "NaN": np.array([[np.nan, 1.0, 1.0], [1.0, 1.0, 1.0]]),
    }
    both = [(0, 0), (1, 1)]
    edges = {
        ("A", "empty", "A"): [],
        ("A", "missing", "Ghost"): both,
        ("A", "same", "A"): both,
        ("A", "negated", "Neg"): both,
        ("A", "zero", "Z"): both,
        ("W0", "width0", "A"): both,
        ("Wide", "wide", "A"): np.array(both),  # an E x 2 array serves as well
        ("NaN", "nan", "A"): both,
    }
    got = nn.classify_relationship_homophily(feats, edges)
    assert list(got) == list(edges)
    expected = {"empty": 1.0, "missing": 1.0, "same": 1.0, "negated": -1.0, "zero": 0.0}
    expected.update({"width0": 1.0, "wide": 1.0, "nan": 1.0})
    assert {e[1]: v for e, v in got.items()} == pytest.approx(expected, abs=1e-6)
    assert nn.classify_relationship_homophily(feats, {}) == {}
    with pytest.raises(ValueError):
        nn.classify_relationship_homophily(feats, {("A", "r"): []})


class Convs:
    def __init__(self, convs):
        self.convs = convs


@pytest.mark.parametrize(
    ("container", "etype", "found"),
    [
        (Convs({("A", "r", "B"): "hit"}), ("A", "r", "B"), "hit"),
        (Convs({"A___r___B": "hit"}), ("A", "r", "B"), "hit"),
        (Convs({"A__r__B": "hit"}), ("A", "r", "B"), None),  # convs: triple and ___ only
        ({"A__r__B": "hit"}, ("A", "r", "B"), "hit"),
        ({"A, r, B": "hit"}, ("A", "r", "B"), "hit"),
        ({"('A', 'r', 'B')": "hit"}, ("A", "r", "B"), "hit"),
        ({"A__rx__C": "loose"}, ("A", "r", "C"), "loose"),
        ({"A__rx__B": "loose", "A__r__B": "exact"}, ("A", "r", "B"), "exact"),
        ({"X__y__Z": "other"}, ("A", "r", "B"), None),
        (object(), ("A", "r", "B"), None),
    ],
)
def test_conv_lookup(container, etype, found):
    assert nn.get_hetero_conv_module(container, etype) == found


# -- graph assembly and labels ----------------------------------------------------


def labelled_graph():
    feats = {"P": np.arange(12, dtype=float).reshape(4, 3), "Lone": np.ones((2, 2))}
    edges = {
        ("P", "likes", "Item"): [(0, 5), (3, 2)],
        ("Item", "liked_by", "P"): [(5, 0), (2, 3)],
        ("P", "knows", "P"): [(1, 2), (2, 1)],
        ("P", "idle", "P"): [],  # no edges, known ends: kept
        ("Ghost", "idle", "Void"): [],  # no edges, unknown ends: left out
    }
    idx = {"P": {10: 0, 11: 1, 12: 2, 13: 3}, "Item": {"i0": 0, "i1": 1}}
    return feats, edges, idx


def test_graph_labels_and_masks(said):
    feats, edges, idx = labelled_graph()
    train_df = pd.DataFrame(
        {"id": [10, 11, 11, "i0", 12, 13], "label": [2.7, 0, np.nan, 1, None, 0]}
    )
    val_df = pd.DataFrame({"id": [10, 12], "label": [1, 1]})
    with pytest.warns(RuntimeWarning, match=r"drev GNN: 2 id\(s\) appear in BOTH") as rec:
        net, data = train(feats, edges, train_df, val_df, "P", "multiclass", idx, {"n_epochs": 0})
    assert rec[0].filename == __file__
    assert set(data.node_types) == {"P", "Item"}  # Lone has features but no edge
    assert data["P"].x.dtype == torch.float32 and data["P"].x.shape == (4, 3)
    # Item has no features: ids count 2, the edges name node 5, so six rows of ones.
    torch.testing.assert_close(data["Item"].x, torch.ones(6, 1))
    assert data.edge_types == [e for e in edges if e[0] != "Ghost"]
    assert data["P", "likes", "Item"].edge_index.tolist() == [[0, 3], [5, 2]]
    assert data["P", "idle", "P"].edge_index.shape == (2, 0)
    store = data["P"]
    assert store.y.dtype == torch.int64
    # 2.7 truncates; the id of another concept, a NaN and a None label are skipped;
    # node 10 keeps its training label although validation says 1.
    assert store.y.tolist() == [2, 0, 1, 0]
    assert store.train_mask.tolist() == [True, True, False, True]
    assert store.val_mask.tolist() == [True, False, True, False]
    assert not net.training
    # Training labels {0, 2}: three output columns.
    assert net(data.x_dict, data.edge_index_dict)["P"].shape == (4, 3)
    rows = feats["P"][[1, 2]]
    knows = float(rows[0] @ rows[1] / (np.linalg.norm(rows[0]) * np.linalg.norm(rows[1])))
    low = "HOMOPHILY (Low-Pass SAGE)"
    assert said().splitlines() == [
        f"Drev Dynamic Harmonization - Relation {e!r}: homophily = {h:.4f} -> {low}"
        for e, h in [
            (("P", "likes", "Item"), 1.0),  # Item has no features: nothing to measure
            (("Item", "liked_by", "P"), 1.0),
            (("P", "knows", "P"), knows),
            (("P", "idle", "P"), 1.0),
        ]
    ]

    one = pd.DataFrame({"id": [11], "label": [1]})
    _net, reg = train(feats, edges, one, val_df.iloc[:0], "P", "regression", idx, {"n_epochs": 0})
    assert reg["P"].y.dtype == torch.float32 and reg["P"].y.tolist() == [0.0, 1.0, 0.0, 0.0]
    assert not reg["P"].val_mask.any()


@pytest.mark.parametrize(
    ("edges", "train_ids", "labels", "message"),
    [
        ({("P", "knows", "P"): [(0, 1)]}, [99], [1], "concept 'P' matched zero nodes"),
        ({("P", "knows", "P"): [(0, 1)]}, [0], [-1], "class labels must be integers 0 or more"),
        ({("P", "knows", "P"): []}, [0], [1], "the graph has no edges"),
        ({("P", "to", "Q"): [(0, 0)], ("Q", "to", "Q"): [(0, 0)]}, [0], [1], "never the dest"),
        ({("Q", "to", "P"): [(0, 0)]}, [0], [1], "concept(s) 'Q' are the source"),
        ({("P", "knows", "P"): [(0, 7)]}, [0], [1], "name node 7 of concept 'P'"),
    ],
    ids=["zero-match", "negative-class", "no-edges", "not-destination", "source-only", "range"],
)
def test_training_refusals(edges, train_ids, labels, message):
    feats = {"P": np.ones((2, 2))}
    idx = {"P": {0: 0, 1: 1}, "Q": {0: 0}}
    train_df = pd.DataFrame({"id": train_ids, "label": labels})
    with pytest.raises(ValueError) as info:
        train(feats, edges, train_df, train_df.iloc[:0], "P", "b", idx, {"n_epochs": 0})
    assert message in str(info.value)
    if message.startswith("concept 'P' matched"):
        assert str(info.value).endswith("exists among the graph nodes for 'P'.")


def test_threshold_switches_both_layers(monkeypatch, said):
    feats, edges, idx = labelled_graph()
    monkeypatch.setattr(
        nn,
        "classify_relationship_homophily",
        lambda f, e: {("P", "knows", "P"): 0.3, ("P", "likes", "Item"): 0.30000001},
    )
    train_df = pd.DataFrame({"id": [10], "label": [1]})
    net, _ = train(feats, edges, train_df, train_df.iloc[:0], "P", "b", idx, {"n_epochs": 0})
    out = said()
    assert "('P', 'knows', 'P'): homophily = 0.3000 -> HETEROPHILY (High-Pass Conv)" in out
    assert "('P', 'likes', 'Item'): homophily = 0.3000 -> HOMOPHILY (Low-Pass SAGE)" in out
    for layer in (net.conv1, net.conv2):
        assert nn.get_hetero_conv_module(layer, ("P", "knows", "P")).high_pass
        assert not nn.get_hetero_conv_module(layer, ("P", "likes", "Item")).high_pass


# -- training on a planted-label graph --------------------------------------------


def planted(n: int = 200, seed: int = 3):
    """Each node hears one partner; its label is whether the partner's feature is positive.

    A node's own feature says nothing about its label, so a model blind to the
    edges can do no better than chance.
    """
    r = np.random.default_rng(seed)
    x = r.normal(size=(n, 1))
    partner = (np.arange(n) + r.integers(1, n, size=n)) % n
    label = (x[partner, 0] > 0).astype(int)
    edges = {("P", "knows", "P"): [(int(partner[i]), i) for i in range(n)]}
    idx = {"P": {i: i for i in range(n)}}
    ids = np.arange(n)
    train_df = pd.DataFrame({"id": ids[:150], "label": label[:150]})
    val_df = pd.DataFrame({"id": ids[150:], "label": label[150:]})
    return {"P": x}, edges, idx, train_df, val_df, partner


PLANTED_HYPER = {"n_epochs": 150, "lr": 0.05, "hidden_channels": 16}


@pytest.fixture(scope="module")
def planted_torch():
    feats, edges, idx, train_df, val_df, partner = planted()
    torch.manual_seed(0)
    net, data = train(feats, edges, train_df, val_df, "P", "b", idx, PLANTED_HYPER)
    return net, data, idx, train_df, val_df, partner


def accuracy(labels, val_df) -> float:
    return float(np.mean(np.array(labels) == val_df["label"].to_numpy()))


def test_planted_labels_need_the_graph(planted_torch):
    net, data, idx, train_df, val_df, _ = planted_torch
    ids = list(val_df["id"])
    _, labels, _ = nn.evaluate_gnn_local(net, data, ids, idx, "P", "b")
    assert accuracy(labels, val_df) >= 0.9

    feats, edges, *_ = planted()
    array_net, state = train_gnn_numpy(feats, edges, train_df, val_df, "P", "b", idx, PLANTED_HYPER)
    _, labels, _ = evaluate_gnn_numpy(array_net, state, ids, idx, "P", "b")
    assert accuracy(labels, val_df) >= 0.9

    blind = FallbackModel("b")
    blind.fit(feats["P"][train_df["id"]], train_df["label"].to_numpy())
    assert accuracy(blind.predict(feats["P"][ids]), val_df) < 0.7


def test_training_is_deterministic_per_seed():
    feats, edges, idx, train_df, val_df, _ = planted(n=30)

    def state(seed):
        torch.manual_seed(seed)
        net, _ = train(feats, edges, train_df.iloc[:20], val_df, "P", "b", idx, {"n_epochs": 5})
        return net.state_dict()

    first, again, other = state(1), state(1), state(2)
    assert all(torch.equal(first[k], again[k]) for k in first)
    assert not all(torch.equal(first[k], other[k]) for k in first)


def test_a_seed_of_its_own_leaves_the_process_generator_alone():
    feats, edges, idx, train_df, val_df, _ = planted(n=30)

    def state(seed):
        net, _ = train(
            feats, edges, train_df.iloc[:20], val_df, "P", "b", idx, {"n_epochs": 5}, seed=seed
        )
        return net.state_dict()

    torch.manual_seed(123)
    expected_next = torch.rand(3)
    torch.manual_seed(123)
    first, again, other = state(1), state(1), state(2)
    assert torch.equal(torch.rand(3), expected_next)  # training drew from its own generator
    assert all(torch.equal(first[k], again[k]) for k in first)
    assert not all(torch.equal(first[k], other[k]) for k in first)


def test_message_kinds_given_override_the_measured_ones(capsys):
    feats, edges, idx = labelled_graph()
    train_df = pd.DataFrame({"id": [10], "label": [1]})
    measured = nn.classify_relationship_homophily(feats, edges)
    flipped = {("P", "knows", "P"): not measured[("P", "knows", "P")] <= 0.3}
    net, _ = train(
        feats, edges, train_df, train_df.iloc[:0], "P", "b", idx, {"n_epochs": 0},
        relation_high_pass=flipped,
    )  # fmt: skip
    for layer in (net.conv1, net.conv2):
        assert (
            nn.get_hetero_conv_module(layer, ("P", "knows", "P")).high_pass
            == flipped[("P", "knows", "P")]
        )
        # an edge type the mapping leaves out keeps its measured kind
        likes = nn.get_hetero_conv_module(layer, ("P", "likes", "Item"))
        assert likes.high_pass == (measured[("P", "likes", "Item")] <= 0.3)


@pytest.mark.parametrize(
    ("torch_entry", "array_entry"),
    [
        (nn.train_gnn_local, train_gnn_numpy),
        (nn.explain_gnn_local, explain_gnn_numpy),
    ],
)
def test_both_back_ends_take_one_signature(torch_entry, array_entry):
    import inspect

    def shape(entry):
        return [(p.name, p.kind) for p in inspect.signature(entry).parameters.values()][2:]

    # the first two of explain are each back end's own network and graph
    assert shape(torch_entry) == shape(array_entry)


def test_logic_losses_run_every_epoch_and_steer_training():
    feats, edges, idx, train_df, val_df, _ = planted(n=30)
    seen = []

    def push_up(probs):
        seen.append(tuple(probs.shape))
        return 1.0 - probs  # every node's class-1 probability should be 1

    def empty(probs):
        return probs[:0]

    hyper = {"n_epochs": 30, "lr": 0.05}
    torch.manual_seed(4)
    net, data = train(
        feats,
        edges,
        train_df,
        val_df,
        "P",
        "b",
        idx,
        hyper,
        logic_losses=[push_up, empty],
        logic_weight=5.0,
    )
    assert seen == [(30,)] * 30
    probs, _, _ = nn.evaluate_gnn_local(net, data, list(range(30)), idx, "P", "b")
    torch.manual_seed(4)
    plain, data = train(feats, edges, train_df, val_df, "P", "b", idx, hyper)
    base, _, _ = nn.evaluate_gnn_local(plain, data, list(range(30)), idx, "P", "b")
    assert np.mean(probs) > np.mean(base) + 0.1


# -- prediction ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("rows", "task", "expected"),
    [
        ([[0.0, 1.0]], "b", ([float(np.exp(1) / (1 + np.exp(1)))], [1], [0.0])),
        ([[2.0, 2.0]], "b", ([0.5], [0], [0.0])),
        (
            [[0.0, 1.0, 3.0]],
            "multiclass",
            ([float(np.exp(1) / (1 + np.exp(1) + np.exp(3)))], [2], [0.0]),
        ),
        ([[4.2]], "b", ([1.0], [0], [0.0])),
        ([[-3.2]], "regression", ([1.0], [0.0], [0.0])),
        ([[2.5]], "regression", ([1.0], [2.5], [2.5])),
        ([[float("nan")]], "regression", ([1.0], [0.0], [0.0])),
    ],
)
def test_prediction_readings(rows, task, expected):
    out = torch.tensor(rows, dtype=torch.float32)
    net = lambda x_dict, edge_index_dict: {"P": out}  # noqa: E731
    data = SimpleNamespace(x_dict={}, edge_index_dict={})
    probs, labels, values = nn.evaluate_gnn_local(net, data, [0], {"P": {0: 0}}, "P", task)
    assert (probs, labels, values) == (pytest.approx(expected[0]), expected[1], expected[2])


def test_prediction_positions_and_refusals(planted_torch):
    net, data, idx, *_ = planted_torch
    probs, labels, values = nn.evaluate_gnn_local(net, data, [0, "x", 0, 5], idx, "P", None)
    assert probs[1] == 0.0 and labels[1] == 0 and values == [0.0] * 4
    assert probs[0] == probs[2] and labels[0] == labels[2]
    assert nn.evaluate_gnn_local(net, data, [], idx, "P", "b") == ([], [], [])
    assert nn.evaluate_gnn_local(None, data, [0], idx, "P", "b") == ([], [], [])
    assert nn.evaluate_gnn_local(net, None, [0], idx, "P", "b") == ([], [], [])


# -- explanation ----------------------------------------------------------------------


def test_explanations_find_the_planted_edge(planted_torch):
    net, data, idx, train_df, val_df, partner = planted_torch
    names = {"P": {i: i for i in range(200)}}
    feats, edges, *_ = planted()
    array_net, state = train_gnn_numpy(feats, edges, train_df, val_df, "P", "b", idx, PLANTED_HYPER)
    for target in (150, 160, 170):
        edge = (int(partner[target]), target)
        torch.manual_seed(target)
        nodes, robust = nn.explain_gnn_local(net, data, target, idx, names, "P", "b", 3)
        assert edge in [(s, d) for s, d, _ in robust]
        assert len(robust) == 3 and len(nodes) == 6 and all(0 < w < 1 for *_, w in robust)
        _, library = nn.explain_gnn_local(
            net, data, target, idx, names, "P", "b", 3, "gnnexplainer"
        )
        assert edge in [(s, d) for s, d, _ in library] and all(0 < w <= 1 for *_, w in library)
        _, arrays = explain_gnn_numpy(array_net, state, target, idx, names, "P", "b", 3)
        assert edge in [(s, d) for s, d, _ in arrays]
    assert all(m._edge_mask is None and not m.explain for m in convs_of(net))
    assert nn.explain_gnn_local(net, data, 150, idx, names, "P", "b", 0) == ([], [])
    assert nn.explain_gnn_local(net, data, "nobody", idx, names, "P", "b", 3) == ([], [])
    with pytest.raises(KeyError):
        nn.explain_gnn_local(net, data, 150, idx, names, "Q", "b", 3)


@pytest.mark.parametrize(
    ("task", "method"),
    [("regression", "ood_robust"), ("one_class", "ood_robust"), ("regression", "gnnexplainer")],
)
def test_explanations_of_regression_and_single_output_networks(task, method):
    """Regression scores the mean noisy output; a one-column classifier its logit's sign."""
    feats, edges, idx, train_df, _, _ = planted(n=30)
    labels = train_df["label"] * 2.5 if task == "regression" else train_df["label"] * 0
    train_df = train_df.assign(label=labels)
    torch.manual_seed(5)
    net, data = train(feats, edges, train_df, train_df.iloc[:0], "P", task, idx, {"n_epochs": 5})
    assert net(data.x_dict, data.edge_index_dict)["P"].shape == (30, 1)
    names = {"P": {i: i for i in range(30)}}
    nodes, found = nn.explain_gnn_local(net, data, 3, idx, names, "P", task, 2, method, 0.0)
    assert len(found) == 2 and len(nodes) == 4 and all(0 < w <= 1 for *_, w in found)
    assert all(m._edge_mask is None for m in convs_of(net))


def test_a_failed_explanation_leaves_no_mask(planted_torch, monkeypatch):
    net, data, idx, _, val_df, _ = planted_torch
    names = {"P": {i: i for i in range(200)}}
    ids = list(val_df["id"])
    before = nn.evaluate_gnn_local(net, data, ids, idx, "P", "b")
    calls = []

    def noisy_then_broken(x):
        calls.append(1)
        if len(calls) > 7:  # masks are installed by now
            raise RuntimeError("noise source failed")
        return torch.zeros_like(x)

    monkeypatch.setattr(torch, "randn_like", noisy_then_broken)
    with pytest.raises(RuntimeError, match="noise source failed"):
        nn.explain_gnn_local(net, data, 150, idx, names, "P", "b", 3)
    monkeypatch.undo()
    assert all(m._edge_mask is None for m in convs_of(net))
    assert nn.evaluate_gnn_local(net, data, ids, idx, "P", "b") == before


def test_each_relationship_gets_its_own_mask():
    """SalesPerson's module name contains Person's key; each must take its own mask."""
    r = np.random.default_rng(1)
    feats = {"Person": r.normal(size=(3, 2)), "SalesPerson": r.normal(size=(4, 2))}
    feats["Item"] = r.normal(size=(2, 2))
    edges = {
        ("Person", "buys", "Item"): [(0, 0), (1, 1)],
        ("SalesPerson", "buys", "Item"): [(0, 0), (1, 0), (2, 1), (3, 1), (3, 0)],
        ("Item", "sold_to", "Person"): [(0, 0), (1, 1), (1, 2)],
        ("Item", "sold_to", "SalesPerson"): [(0, 0), (0, 1), (1, 2), (1, 3)],
    }
    idx = {t: {i: i for i in range(len(f))} for t, f in feats.items()}
    train_df = pd.DataFrame({"id": [0, 1], "label": [0, 1]})
    torch.manual_seed(0)
    net, data = train(feats, edges, train_df, train_df.iloc[:0], "Item", "b", idx, {"n_epochs": 3})
    _, found = nn.explain_gnn_local(net, data, 0, idx, idx, "Item", "b", None)
    assert len(found) == sum(len(p) for p in edges.values())


# -- pretraining and the warm start ---------------------------------------------------


def test_negative_sampling():
    edges = torch.tensor([[0, 1, 1, 4], [2, 0, 0, 3]])
    torch.manual_seed(0)
    neg = pt.sample_negative_edges(edges, 5, 4)
    assert neg.dtype == torch.int64 and neg.shape == (2, 4)  # a repeated edge counts in E
    positive = set(zip(edges[0].tolist(), edges[1].tolist(), strict=True))
    assert not positive & set(zip(neg[0].tolist(), neg[1].tolist(), strict=True))
    state = torch.get_rng_state()
    for empty in (
        pt.sample_negative_edges(edges, 5, 4, 0),
        pt.sample_negative_edges(edges[:, :0], 5, 4),
    ):
        assert empty.shape == (2, 0)
    assert torch.equal(torch.get_rng_state(), state)  # nothing was drawn
    complete = torch.tensor([[0, 0, 1, 1], [0, 1, 0, 1]])
    assert pt.sample_negative_edges(complete, 2, 2).shape == (2, 0)
    all_but = torch.tensor([[a, b] for a in range(3) for b in range(3) if (a, b) != (1, 1)]).t()
    only = pt.sample_negative_edges(all_but, 3, 3, 6)
    assert only.tolist() == [[1] * 6, [1] * 6]


def test_pretraining_models():
    r = np.random.default_rng(0)
    feats = {"A": r.normal(size=(6, 5)), "B": r.normal(size=(4, 3))}
    edges = {
        ("A", "to", "B"): [(0, 0), (1, 1), (2, 3), (5, 2)],
        ("B", "to", "A"): [(0, 0), (1, 1), (3, 2), (2, 5)],
    }
    untrained = pt.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 0})
    assert not untrained.training and untrained.method == "link_prediction"
    assert not hasattr(untrained, "decoders") and untrained.decode_features({"A": 1}) == {}
    assert all(torch.nn.parameter.is_lazy(p) for p in untrained.parameters())

    masking = pt.pretrain_gnn_local(
        feats, edges, method="attribute_masking", hyperparams={"n_epochs": 3}
    )
    assert list(masking.decoders) == ["A", "B"]
    assert masking.decoders["A"].weight.shape == (5, 16) and masking.decoders["B"].bias.shape == (
        3,
    )
    data_x = {t: torch.tensor(f, dtype=torch.float32) for t, f in feats.items()}
    data_e = {e: torch.tensor(p).t().contiguous() for e, p in edges.items()}
    z = masking(data_x, data_e)
    assert {t: tuple(v.shape) for t, v in z.items()} == {"A": (6, 16), "B": (4, 16)}
    assert {t: v.shape[1] for t, v in masking.decode_features(z).items()} == {"A": 5, "B": 3}

    torch.manual_seed(1)
    linked = pt.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 20, "lr": 0.05})
    z = linked(data_x, data_e)
    pos = (z["A"][[0, 1, 2, 5]] * z["B"][[0, 1, 3, 2]]).sum(-1)
    neg = (z["A"][[0, 1, 2, 5]] * z["B"][[3, 2, 0, 1]]).sum(-1)
    assert pos.mean() > neg.mean()  # edges now score above non-edges

    for method in ("Link_Prediction", "", "masking"):
        with pytest.raises(ValueError) as info:
            pt.pretrain_gnn_local(feats, edges, method=method)
        assert str(info.value) == (
            f"pretrain_gnn_local: unknown method {method!r}, expected one of "
            "('link_prediction', 'attribute_masking')"
        )


def test_warm_start_copies_the_pretrained_encoder(said):
    feats, edges, idx, train_df, val_df, _ = planted(n=30)
    torch.manual_seed(2)
    encoder = pt.pretrain_gnn_local(feats, edges, hyperparams={"n_epochs": 5, "out_channels": 2})
    net, _ = train(
        feats, edges, train_df, val_df, "P", "b", idx, {"n_epochs": 0}, pretrained_model=encoder
    )
    assert said().endswith(
        "Successfully loaded 8 matching parameter weights from pretrained encoder.\n"
    )
    mine, theirs = net.state_dict(), encoder.encoder.state_dict()
    assert list(mine) == list(theirs) and all(torch.equal(mine[k], theirs[k]) for k in mine)

    # Other relationships share no parameter: nothing transfers, and that is said.
    other = {("P", "meets", "P"): edges[("P", "knows", "P")]}
    stranger = pt.pretrain_gnn_local(feats, other, hyperparams={"n_epochs": 1})
    with pytest.warns(RuntimeWarning, match="drev: the warm start transferred no parameter"):
        train(
            feats,
            edges,
            train_df,
            val_df,
            "P",
            "b",
            idx,
            {"n_epochs": 0},
            pretrained_model=stranger,
        )
    assert "Successfully loaded 0 matching" in said()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        train(feats, edges, train_df, val_df, "P", "b", idx, {"n_epochs": 1})


# -- the estimator on the torch back end ---------------------------------------------

import korvo_duckdb.reasoners.predictive.predictive as predictive  # noqa: E402
from korvo_duckdb.reasoners.graph.graph import Graph  # noqa: E402
from korvo_duckdb.reasoners.predictive import GNN  # noqa: E402
from korvo_duckdb.types import Float, Integer, String  # noqa: E402


class XFeature:
    """Feature encoder: the node's `x` as its only feature column."""

    def fit_transform(self, concept_name, df):
        return self.transform(concept_name, df)

    def transform(self, concept_name, df):
        return df[["x"]].to_numpy(dtype=float)


@pytest.fixture
def estimator(model):
    """Two five-node rings (x = +1 labelled 1, x = -1 labelled 0) joined by one edge."""
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    rows = [(f"{p}{i}", s, y) for p, s, y in (("p", 1.0, 1), ("q", -1.0, 0)) for i in range(5)]
    model.define(
        *(
            node.new(id=k, x=x, label=y, split="val" if k[1] in "13" else "train")
            for k, x, y in rows
        )
    )
    ring = [(f"{p}{i}", f"{p}{(i + 1) % 5}") for p in "pq" for i in range(5)] + [("p0", "q0")]
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in ring))
    n = node.ref("n")
    torch.manual_seed(0)
    return GNN(
        graph=g,
        property_transformer=XFeature(),
        train=model.select(n.id, n.label).where(n.split == "train"),
        validation=model.select(n.id, n.label).where(n.split == "val"),
        eval_metric="accuracy",
        n_epochs=60,
        lr=0.05,
        hidden_channels=8,
    )


def test_fit_pretrain_warm_start_embeddings_and_explanation(model, estimator, said):
    est = estimator
    est.fit()
    out = said()
    assert est.backend == "torch" and est.numpy_model is None and est.fallback_model is None
    assert "Drev validation accuracy: 1.000000" in out and "Drev GNN:" not in out
    cname = est.train_cname
    trained = est.get_embeddings(cname)
    assert len(trained) == 10 and all(len(v) == 2 for v in trained.values())

    est.pretrain(epochs=3)
    assert not est.pretrained_model.training
    est.fit()  # warm-starts from the encoder; the embeddings now come from it
    assert "Successfully loaded 4 matching parameter weights" in said()
    vectors = est.get_embeddings(cname)
    assert all(len(v) == 16 for v in vectors.values())
    est.save_embeddings(cname, "emb")
    saved = dict(
        model.con.execute(f'SELECT id, emb FROM "{est.graph._node_concept.table_name}"').fetchall()
    )
    assert saved == vectors  # float32 outputs are exact as doubles

    nodes, edges = est.explain("p2", top_k=2)
    rows = model.con.execute(f'SELECT src, dst FROM "explain_edges_{est.gnn_name}"').fetchall()
    assert ("p1", "p2") in rows or ("p3", "p2") in rows
    assert all(m._edge_mask is None for m in convs_of(est.torch_model))


def test_pretrain_settings_and_refusals(model, estimator, monkeypatch, said):
    est = estimator
    seen = []
    monkeypatch.setattr(predictive, "pretrain_gnn_local", lambda *a, **k: seen.append(k) or "enc")
    est.pretrain("attribute_masking", 5, n_epochs=7, lr=0.5)
    assert est.pretrained_model == "enc"
    assert seen[0]["method"] == "attribute_masking" and seen[0]["node_to_idx"] is est.node_to_idx
    assert seen[0]["hyperparams"] == {"n_epochs": 7, "lr": 0.5, "hidden_channels": 8}
    assert est.hyperparams == {"n_epochs": 60, "lr": 0.05, "hidden_channels": 8}

    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    est.pretrain()
    assert est.pretrained_model is None
    assert said() == ("WARNING: torch/torch_geometric not available -- skipping pretraining.\n")
    monkeypatch.undo()
    with pytest.raises(ValueError, match=r"^GNN\(device='gpu'\) is not a device string"):
        GNN(graph=est.graph, device="gpu")
