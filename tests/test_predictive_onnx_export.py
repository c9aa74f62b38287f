"""ONNX export of the torch network and native inference of the exported file.

The engine's predictions from an exported file must equal the torch network's
own (FP32 file) or the Python runtime's on the same file (INT8 file); a file
changed after export, or exported over other rows, must be refused, and
predictions() then exports the network again over the rows as they stand; a
failure of the engine on those rows is raised, never answered in process over
the rows seen at fit(). Skipped without torch and torch_geometric.
"""

from __future__ import annotations

import os
import stat

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")
onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

from korvo_duckdb.reasoners.graph.graph import Graph  # noqa: E402
from korvo_duckdb.reasoners.predictive import predictive_nn, predictive_onnx  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive import GNN  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive_transformer import (  # noqa: E402
    PropertyTransformer,
)
from korvo_duckdb.types import Float, Integer, String  # noqa: E402

NODES = [
    *((f"p{i}", 1.0 + i / 10, 1, "val" if i in (1, 3) else "train") for i in range(5)),
    *((f"q{i}", -1.0 - i / 10, 0, "val" if i in (1, 3) else "train") for i in range(5)),
]
LINKS = [("p0", "p1"), ("p1", "p2"), ("p2", "p3"), ("p3", "p4"), ("q0", "q1"), ("q2", "q3")]
LINKS += [("p0", "q0")]
IDS = sorted(k for k, *_ in NODES)


@pytest.fixture
def trained(model):
    torch.manual_seed(0)
    graph = Graph(model, directed=False, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    model.define(*(node.new(id=k, x=x, label=y, split=s) for k, x, y, s in NODES))
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in LINKS))
    n = node.ref("n")
    gnn = GNN(
        graph=graph,
        property_transformer=PropertyTransformer(continuous=[node.x]),
        train=model.select(n.id, n.label).where(n.split == "train"),
        n_epochs=20,
        hidden_channels=8,
    )
    gnn.fit()
    assert gnn.backend == "torch"
    return gnn


@pytest.fixture
def fp32(monkeypatch):
    """Exports keep their FP32 weights, as when the quantiser is unavailable."""
    monkeypatch.setattr(predictive_onnx, "_quantise_in_place", lambda path: None)


def torch_predictions(gnn):
    return predictive_nn.evaluate_gnn_local(
        gnn.torch_model, gnn.pyg_data, IDS, gnn.node_to_idx, "Node", gnn.task_type
    )


def native_rows(gnn, cached=True):
    predictive_onnx.run_onnx_inference(gnn, "native", "Node", None, IDS, cached)
    return gnn.model.con.execute("SELECT * FROM native ORDER BY id").df()


def test_native_inference_equals_the_torch_network(trained, fp32):
    path = trained.export_onnx()
    rows = native_rows(trained)
    probs, labels, _ = torch_predictions(trained)
    np.testing.assert_allclose(rows["probs"], probs, atol=1e-5)
    assert rows["predicted_labels"].tolist() == labels
    assert trained.onnx_model_path == path  # the cached file was the one run

    model = onnx.load(path)
    assert [i.name for i in model.graph.input] == ["x", "edge_index"]
    assert [o.name for o in model.graph.output] == ["logits"]
    assert {p.key: p.value for p in model.metadata_props} == {
        "drev.node_type": "Node",
        "drev.node_count": "10",
        "drev.feature_count": "1",
    }
    assert [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")] == [17]


def test_exports_are_private_fresh_and_quantised(trained, said):
    first = trained.export_onnx()
    directory = os.path.dirname(first)
    assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
    assert "quantised the exported GNN model to INT8" in said()
    second = trained.export_onnx()
    # A new name for each export; the estimator's earlier file is gone, and no
    # intermediate file is left beside it.
    assert second != first and not os.path.exists(first)
    own = [f for f in os.listdir(directory) if trained.gnn_name in f or f.startswith(".drev")]
    assert own == [os.path.basename(second)]
    rows = native_rows(trained)
    x = np.asarray(trained.features_dict["Node"], dtype=np.float32)
    pairs = np.asarray(trained.edge_index_dict[("Node", "to", "Node")], dtype=np.int64).T.copy()
    (logits,) = ort.InferenceSession(second).run(["logits"], {"x": x, "edge_index": pairs})
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(
        rows["probs"], (shifted / shifted.sum(axis=1, keepdims=True))[:, 1], atol=1e-5
    )


def test_a_failed_quantisation_keeps_the_fp32_file(trained, monkeypatch, said, tmp_path):
    import onnxruntime.quantization as quantization

    def broken(**kwargs):
        raise ValueError("no kernels")

    monkeypatch.setattr(quantization, "quantize_dynamic", broken)
    target = tmp_path / "gnn.onnx"
    assert trained.export_onnx(str(target)) == str(target)
    assert (
        said().count(
            "WARNING: Could not quantize ONNX model to INT8: no kernels. Proceeding with FP32 model."
        )
        == 1
    )
    assert sorted(os.listdir(tmp_path)) == ["gnn.onnx"]
    assert ort.InferenceSession(str(target)).get_inputs()[0].name == "x"


def test_a_tampered_cached_file_is_refused_and_exported_again(trained, fp32):
    path = trained.export_onnx()
    with open(path, "ab") as file:
        file.write(b"\0")
    with pytest.raises(Exception, match="is not the one recorded at export"):
        native_rows(trained)
    relation = trained.predictions(trained.graph._node_concept, use_cached_onnx_export=True)
    assert relation.name == "predictions"
    table = trained.model.con.execute(
        f"SELECT id, probs FROM drev_pred_{trained.gnn_name} ORDER BY id"
    ).df()
    probs, _, _ = torch_predictions(trained)
    np.testing.assert_allclose(table["probs"], probs, atol=1e-6)


def test_a_cached_export_over_other_rows_is_refused(trained, fp32, monkeypatch):
    trained.export_onnx()
    node = trained.graph._node_concept
    trained.model.define(node.new(id="late", x=0.0, label=0, split="val"))
    with pytest.raises(Exception, match="has 11 nodes now; the model was exported over 10"):
        native_rows(trained)
    # Without the cached flag the network is exported again and runs.
    exports = []
    real = predictive_onnx.export_onnx
    monkeypatch.setattr(
        predictive_onnx, "export_onnx", lambda gnn, path=None: exports.append(1) or real(gnn, path)
    )
    with pytest.raises(Exception, match="has 11 nodes now; the model was exported over 10"):
        native_rows(trained, cached=False)  # the network itself holds 10 nodes
    assert exports == [1]


# -- the export wrapper ------------------------------------------------------------


class Recorder(torch.nn.Module):
    """Records what reaches the network; answers each node type's first feature column."""

    def __init__(self):
        super().__init__()
        self.seen = None

    def forward(self, x_dict, edge_index_dict):
        self.seen = (list(x_dict), {k: v.clone() for k, v in edge_index_dict.items()})
        out = {}
        for name, x in x_dict.items():
            total = x[:, :1].clone()
            for (src, _, dst), edges in edge_index_dict.items():
                if dst == name and edges.shape[1]:
                    total = total.index_add(0, edges[1], x_dict[src][edges[0], :1])
            out[name] = total
        return out


FEATURES = {"P": np.ones((3, 2)), "Q__x": np.full((2, 1), 5.0)}
EDGES = {("P", "to", "P"): [(0, 1)], ("Q__x", "r__s", "P"): [(1, 2)], ("P", "to", "Q__x"): []}


def test_wrapper_maps_the_self_edge_type_and_freezes_the_rest():
    wrapper = predictive_onnx.HomoONNXWrapper(Recorder(), "P", ("P", "to", "P"), FEATURES, EDGES)
    assert wrapper.can_map_edges
    x = torch.full((3, 2), 2.0)
    out = wrapper(x, torch.tensor([[2], [0]]))
    names, edges = wrapper.hetero_model.seen
    assert names == ["P", "Q__x"]
    assert edges[("P", "to", "P")].tolist() == [[2], [0]]  # the input, not the stored pair
    assert edges[("Q__x", "r__s", "P")].tolist() == [[1], [2]]  # reached under its own triple
    assert edges[("P", "to", "Q__x")].shape == (2, 0)
    assert out[:, 0].tolist() == [4.0, 2.0, 7.0]
    assert not any(p.requires_grad for p in wrapper.other_edges.parameters())


def test_wrapper_with_a_foreign_edge_type_ignores_the_edge_input():
    wrapper = predictive_onnx.HomoONNXWrapper(
        Recorder(), "P", ("Q__x", "r__s", "P"), FEATURES, EDGES
    )
    assert not wrapper.can_map_edges
    x = torch.ones((3, 2))
    first = wrapper(x, torch.zeros((2, 0), dtype=torch.int64))
    second = wrapper(x, torch.tensor([[0, 1], [2, 2]]))
    assert torch.equal(first, second)
    assert wrapper.hetero_model.seen[1][("P", "to", "P")].tolist() == [[0], [1]]


def test_export_refuses_when_torch_is_unusable(trained, monkeypatch):
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model"):
        trained.export_onnx()


def test_native_inference_reads_the_callers_transaction(trained, fp32):
    """Inside the caller's transaction the engine predicts from the transaction's
    rows, features and an edge it wrote and has not committed: the same answer as
    over those rows committed, and none of it once rolled back."""
    trained.export_onnx()
    model, node, edge = trained.model, trained.graph._node_concept, trained.graph._edge_concept

    def write():
        model.con.execute("UPDATE node SET x = -x WHERE id IN ('p0', 'p2', 'q1')")
        model.define(edge.new(src=node.lookup(id="q4"), dst=node.lookup(id="p4")))

    before = native_rows(trained)
    model.con.execute("BEGIN")
    write()
    inside = native_rows(trained)
    model.con.execute("ROLLBACK")
    assert not np.allclose(inside["probs"], before["probs"], atol=1e-3)
    np.testing.assert_allclose(native_rows(trained)["probs"], before["probs"], atol=1e-9)
    write()
    committed = native_rows(trained)
    assert committed["id"].tolist() == inside["id"].tolist() == IDS
    np.testing.assert_allclose(inside["probs"], committed["probs"], atol=1e-9)
    assert inside["predicted_labels"].tolist() == committed["predicted_labels"].tolist()


def test_predictions_the_engine_cannot_make_over_the_current_rows_raise(model, fp32):
    """The in-process networks answer over the rows seen at fit(): where the engine
    refuses the rows as they stand now (a category's column retyped to one it does
    not encode), predictions() raises that cause and writes nothing, instead of
    answering over other data."""
    torch.manual_seed(0)
    graph = Graph(model, directed=False, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.tag = model.Property(f"{node} is tagged {String:tag}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    model.define(*(node.new(id=k, x=x, tag="ab"[y], label=y, split=s) for k, x, y, s in NODES))
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in LINKS))
    n = node.ref("n")
    gnn = GNN(
        graph=graph,
        property_transformer=PropertyTransformer(continuous=[node.x], category=[node.tag]),
        train=model.select(n.id, n.label).where(n.split == "train"),
        n_epochs=5,
        hidden_channels=4,
    )
    gnn.fit()
    gnn.predictions()
    table = f"drev_pred_{gnn.gnn_name}"
    stored = model.con.execute(f"SELECT * FROM {table} ORDER BY id").fetchall()
    model.con.execute(
        "ALTER TABLE node ALTER COLUMN tag SET DATA TYPE DOUBLE USING (CASE tag WHEN 'a' THEN 1.5 END)"
    )
    with pytest.raises(RuntimeError, match=r"rows of 'Node' as they stand.*fit\(\)") as raised:
        gnn.predictions()
    assert "does not encode as training did" in str(raised.value.__cause__)
    assert model.con.execute(f"SELECT * FROM {table} ORDER BY id").fetchall() == stored
