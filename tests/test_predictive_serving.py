"""Prediction serving without torch: the word hash, re-encoding, the
nearest-neighbour predictions and writing predictions back into the model.

The write-back is proven by its answers: the prediction table, the companion
concept, the mirrored columns and the "predictions" relation are queried
through the library and compared with SQL over the same tables.
"""

from __future__ import annotations

import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import korvo_duckdb.reasoners.predictive.predictive as predictive
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive import predictive_onnx, predictive_predict
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from korvo_duckdb.reasoners.predictive.predictive_predict import predictions_fallback
from korvo_duckdb.reasoners.predictive.predictive_transformer import (
    FallbackModel,
    PropertyTransformer,
    _djb2_hash_word,
    _text_hash_bucket,
)
from korvo_duckdb.types import Float, Integer, String

FIXTURE = Path(__file__).parent / "fixtures" / "djb2_words.tsv"


def djb2_cases() -> list[tuple[str, int, int]]:
    rows = []
    for line in FIXTURE.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            continue
        word, digest, bucket = line.split("\t")
        rows.append((word, int(digest), int(bucket)))
    return rows


@pytest.mark.parametrize(("word", "digest", "bucket"), djb2_cases())
def test_word_hash_matches_the_engines_fixture(word, digest, bucket):
    # The engine's unit tests read the same file: training and native
    # inference put every word into the same bucket.
    assert _djb2_hash_word(word) == digest
    assert _text_hash_bucket(word, 16) == bucket


NODES = [
    *((f"p{i}", 1.0 + i / 10, "red" if i % 2 else "blue", 1, "train") for i in range(5)),
    *((f"q{i}", -1.0 - i / 10, "green", 0, "train" if i < 3 else "val") for i in range(5)),
]


@pytest.fixture
def graph(model):
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.colour = model.Property(f"{node} has {String:colour}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    model.define(*(node.new(id=k, x=x, colour=c, label=y, split=s) for k, x, c, y, s in NODES))
    model.define(edge.new(src=node.lookup(id="p0"), dst=node.lookup(id="q0")))
    return g


def split(graph, name):
    n = graph._node_concept.ref("n")
    return graph.model.select(n.id, n.label).where(n.split == name)


@pytest.fixture
def fitted(graph, monkeypatch):
    """An estimator trained with the nearest-neighbour fallback."""
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    node = graph._node_concept
    gnn = GNN(
        graph=graph,
        property_transformer=PropertyTransformer(continuous=[node.x], category=[node.colour]),
        train=split(graph, "train"),
        validation=split(graph, "val"),
        allow_fallback=True,
    )
    gnn.fit()
    return gnn


def test_transform_after_fit_transform_reproduces_the_training_matrix(graph):
    node = graph._node_concept
    pt = PropertyTransformer(continuous=[node.x], category=[node.colour])
    frame = graph.model.con.execute("SELECT id, x, colour FROM node ORDER BY id").df()
    fitted = pt.fit_transform("Node", frame)
    np.testing.assert_array_equal(pt.transform("Node", frame), fitted)
    # Rows outside the fit are coded with the fitted state, not their own.
    np.testing.assert_array_equal(pt.transform("Node", frame.iloc[:2]), fitted[:2])


def test_fallback_predictions_by_case(fitted):
    ids = ["p1", "nobody", "q4", "p1"]
    probs, labels, values = predictions_fallback(fitted, ids, "Node")
    assert labels == [1, 0, 0, 1]
    assert probs[1] == 0.0 and values == [0.0] * 4
    assert probs[0] == probs[3] > 0.5
    fitted.fallback_model = None
    assert predictions_fallback(fitted, ["p1"], "Node") == ([0.0], [0], [0.0])


def test_fallback_regression_clips_at_zero(fitted):
    fitted.task_type = "regression"
    fitted.fallback_model = FallbackModel("regression")
    features = fitted.features_dict["Node"]
    index = fitted.node_to_idx["Node"]
    fitted.fallback_model.fit(features[[index["p0"], index["q0"]]], np.array([2.25, -3.5]))
    assert predictions_fallback(fitted, ["p0", "q0"], "Node") == (
        [1.0, 1.0],
        [2.25, 0.0],
        [2.25, 0.0],
    )


def test_predictions_are_queryable_like_any_concept(fitted, graph):
    model, node = graph.model, graph._node_concept
    rel = fitted.predictions(node)
    table = f"drev_pred_{fitted.gnn_name}"
    ids = sorted(k for k, *_ in NODES)
    probs, labels, _ = predictions_fallback(fitted, ids, "Node")
    stored = model.con.execute(f"SELECT * FROM {table} ORDER BY id").df()
    assert stored["id"].tolist() == ids
    np.testing.assert_allclose(stored["probs"], probs)
    assert stored["predicted_labels"].tolist() == labels

    companion = model._concepts[f"GNNPredictions_{fitted.gnn_name}"]
    c = companion.ref("c")
    through_concept = model.select(c.probs, c.predicted_labels).to_df()
    by_sql = model.con.execute(f"SELECT probs, predicted_labels FROM {table}").df()
    pd.testing.assert_frame_equal(
        through_concept.sort_values("probs").reset_index(drop=True),
        by_sql.sort_values("probs").reset_index(drop=True),
        check_dtype=False,
    )
    n = node.ref("n")
    mirrored = model.select(n.id, n.predictions_probs).to_df().sort_values("id")
    np.testing.assert_allclose(mirrored.iloc[:, 1], probs)
    # The relation joins each entity to its row; its members are the companion's.
    through_relation = model.select(n.id, rel.probs).where(rel(n, rel.concept)).to_df()
    joined = through_relation.sort_values("id")
    assert joined.iloc[:, 0].tolist() == ids
    np.testing.assert_allclose(joined.iloc[:, 1], probs)
    assert rel.name == "predictions"


def test_a_domain_keeps_its_repeats_and_a_second_call_touches_only_its_rows(fitted, graph):
    model, node = graph.model, graph._node_concept
    fitted.predictions(node)
    before = dict(model.con.execute("SELECT id, predictions_probs FROM node").fetchall())
    n = node.ref("n")
    domain = model.select(n.id).where(n.split == "val")
    fitted.fallback_model = None  # the second call predicts the defaults
    fitted.predictions(domain)
    rows = model.con.execute(f"SELECT id, probs FROM drev_pred_{fitted.gnn_name}").fetchall()
    assert sorted(rows) == [("q3", 0.0), ("q4", 0.0)]
    after = dict(model.con.execute("SELECT id, predictions_probs FROM node").fetchall())
    assert after["q3"] == after["q4"] == 0.0
    assert {k: v for k, v in after.items() if k not in ("q3", "q4")} == {
        k: v for k, v in before.items() if k not in ("q3", "q4")
    }


def test_concurrent_requests_keep_their_own_rows(graph, monkeypatch):
    # Each request writes through a frame of its own name under the statement
    # lock: no request reads another's rows.
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    estimators = []
    for label in (0, 1):
        gnn = GNN(graph=graph, train=split(graph, "train"), allow_fallback=True)
        prepare_gnn_data(gnn)
        gnn.train_cname = "Node"
        gnn.fallback_model = FallbackModel("binary_classification")
        gnn.fallback_model.fit(np.zeros((1, 1)), np.array([label]))
        estimators.append(gnn)
    errors: list = []

    def predict(gnn):
        try:
            for _ in range(5):
                gnn.predictions(graph._node_concept)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=predict, args=(g,)) for g in estimators]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for label, gnn in enumerate(estimators):
        table = f"drev_pred_{gnn.gnn_name}"
        labels = graph.model.con.execute(f"SELECT DISTINCT predicted_labels FROM {table}")
        assert labels.fetchall() == [(label,)]


def test_export_refuses_without_a_network(fitted):
    with pytest.raises(RuntimeError) as raised:
        fitted.export_onnx()
    assert str(raised.value) == (
        "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. "
        "The 1-nearest-neighbor fallback model cannot be exported to ONNX."
    )
    assert getattr(fitted, "onnx_model_path", None) is None


def test_native_inference_is_skipped_where_the_engine_cannot_reproduce_it(fitted):
    assert predictive_onnx.native_inference_refusal(fitted, "Node") is None
    assert "predicts 'Node', not 'Other'" in predictive_onnx.native_inference_refusal(
        fitted, "Other"
    )
    # A sentence model exists in this process only: its embeddings cannot be
    # recomputed next to the data, so the native path is never tried.
    fitted.property_transformer.text_encoding = "sentence_transformer"
    assert "sentence model" in predictive_onnx.native_inference_refusal(fitted, "Node")
    with pytest.raises(RuntimeError, match="sentence model"):
        predictive_onnx.run_onnx_inference(fitted, "t", "Node", None, [])


def test_a_failed_probe_means_no_native_attempt(fitted, monkeypatch):
    calls = []
    monkeypatch.setattr(predictive_predict, "run_onnx_inference", lambda *a, **k: calls.append(a))
    monkeypatch.setattr(predictive_predict, "_torch_backend", lambda: (True, None))
    fitted.torch_model = object()

    class NoExtension:
        def execute(self, sql, *args):
            raise RuntimeError("no such function")

    assert predictive_predict._engine_has_onnxruntime(NoExtension()) is False
    assert predictive_predict._engine_has_onnxruntime(fitted.model.con) is True
    assert calls == []
