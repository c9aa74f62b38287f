"""GNN training on the array-only back end, and learned embeddings stored in DuckDB.

A small graph of two clusters (feature +1 labelled 1, feature -1 labelled 0,
joined by one edge) trains for real; the validation score is recomputed here
from the network's own predictions, and saved embeddings are read back with
SQL and compared with the network's output arrays.
"""

from __future__ import annotations

import threading

import pandas as pd
import pytest
from x_feature import XFeature

import korvo_duckdb.reasoners.predictive.predictive as predictive
import korvo_duckdb.reasoners.predictive.predictive_numpy as predictive_numpy
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import GNN, get_target_property_name
from korvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy
from korvo_duckdb.types import Float, Integer, String

NUMPY_LINE = (
    "Drev GNN: torch/torch_geometric not available -- trained with the numpy backend. "
    "Same architecture (2-layer hetero SAGE, same per-relation message passing, same "
    "high/low-pass selection) and the same training objective; no GPU, and explain() is "
    "supported but slower."
)

# (id, feature, label, split)
NODES = [
    *((f"p{i}", 1.0, 1, "val" if i in (1, 3) else "train") for i in range(5)),
    *((f"q{i}", -1.0, 0, "val" if i in (1, 3) else "train") for i in range(5)),
]
LINKS = [("p0", "p1"), ("p1", "p2"), ("p2", "p3"), ("p3", "p4"), ("p4", "p0")]
LINKS += [(a.replace("p", "q"), b.replace("p", "q")) for a, b in LINKS] + [("p0", "q0")]


@pytest.fixture(autouse=True)
def numpy_back_end(monkeypatch):
    """These tests train the array-only network, whether or not torch is installed."""
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)


@pytest.fixture
def graph(model):
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    model.define(*(node.new(id=k, x=x, label=y, split=s) for k, x, y, s in NODES))
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in LINKS))
    return g


def split(graph, name: str):
    n = graph._node_concept.ref("n")
    return graph.model.select(n.id, n.label).where(n.split == name)


def estimator(graph, transformer=None, **kwargs) -> GNN:
    settings = {"eval_metric": "accuracy", "n_epochs": 60, "lr": 0.05, "hidden_channels": 8}
    settings.update(kwargs)
    return GNN(
        graph=graph,
        property_transformer=transformer or XFeature(),
        train=split(graph, "train"),
        validation=split(graph, "val"),
        **settings,
    )


def cname(graph) -> str:
    return graph._node_concept._concept_name


def table(graph) -> str:
    return graph._node_concept.table_name


# -- training ------------------------------------------------------------------


def test_fit_trains_the_numpy_network_and_scores_validation(model, graph, said):
    est = estimator(graph)
    est.onnx_model_path = "/tmp/stale.onnx"
    est.fit()
    out = said()

    assert est.backend == "numpy" and est.torch_model is None and est.fallback_model is None
    assert est.train_cname == cname(graph) and est.compiled_losses == []
    assert est.onnx_model_path is None
    assert out.count(NUMPY_LINE + "\n") == 1  # no constraint count appended

    # The score is the metric over the network's own predictions on the split.
    truth = model.con.execute(
        f"SELECT id, label FROM \"{table(graph)}\" WHERE split = 'val' ORDER BY id"
    ).fetchall()
    ids = [row[0] for row in truth]
    _probs, labels, _values = evaluate_gnn_numpy(
        est.numpy_model, est.numpy_state, ids, est.node_to_idx, cname(graph), est.task_type
    )
    expected = sum(int(p == t) for p, (_, t) in zip(labels, truth, strict=True)) / len(ids)
    assert est.eval_score == pytest.approx(expected)
    assert f"Drev validation accuracy: {expected:.6f}" in out
    # Two clusters apart in feature and structure: the network separates them.
    assert expected == 1.0


@pytest.mark.parametrize(("homophily", "high_pass"), [(0.3, True), (0.31, False)])
def test_high_pass_selection_threshold_is_inclusive(graph, monkeypatch, homophily, high_pass):
    monkeypatch.setattr(
        predictive_numpy,
        "classify_relationship_homophily_numpy",
        lambda features, edges: dict.fromkeys(edges, homophily),
    )
    est = estimator(graph, n_epochs=1)
    est.fit()
    convs = [*est.numpy_model.conv1.values(), *est.numpy_model.conv2.values()]
    assert convs and all(conv.high_pass is high_pass for conv in convs)


def test_constraints_that_compile_to_nothing_warn_once_and_training_goes_on(graph, said):
    node = graph._node_concept
    # Comparisons have no soft-logic form: both entries compile to nothing.
    est = estimator(graph, n_epochs=1, logic_constraints=[node.x > 0, node.x < 5])
    with pytest.warns(RuntimeWarning) as caught:
        est.fit()
    ours = [w for w in caught if str(w.message).startswith("drev: ")]
    assert [str(w.message) for w in ours] == [
        "drev: 2 logic constraint(s) compiled to no loss term and are NOT being enforced "
        "-- this model trains unconstrained."
    ]
    assert ours[0].filename == __file__  # attributed to the caller of fit
    assert est.backend == "numpy" and est.compiled_losses == []
    assert said().count(NUMPY_LINE + "\n") == 1


def test_compiled_constraints_are_counted_on_the_numpy_line(graph, said):
    node = graph._node_concept
    est = estimator(graph, n_epochs=1, logic_constraints=[node.label == 1, node.label == 0])
    est.fit()
    assert len(est.compiled_losses) == 2
    assert said().count(NUMPY_LINE + " 2 logic constraint(s) enforced.\n") == 1


def test_target_property_name(model, graph):
    n = graph._node_concept.ref("n")
    cases = [
        (object(), None),
        (model.select(n.id), None),
        (model.select(n.id, n.label), "label"),
    ]
    for rel, expected in cases:
        assert get_target_property_name(rel) == expected


def test_without_validation_it_trains_unscored_and_untrainable_graphs_fail(model, said):
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    model.define(*(node.new(id=k, x=x, label=y) for k, x, y in [("a", 1.0, 1), ("b", -1.0, 0)]))
    n = node.ref("n")
    est = GNN(
        graph=g,
        property_transformer=XFeature(),
        train=model.select(n.id, n.label),
        eval_metric="accuracy",
    )
    # No edge rows yet: nothing to propagate along.
    with pytest.raises(ValueError, match="^GNN training failed: the graph has no edges"):
        est.fit()
    assert est.backend is None and est.numpy_model is None

    model.define(edge.new(src=node.lookup(id="a"), dst=node.lookup(id="b")))
    est.fit()  # no validation relation: trains, and says the split is empty
    assert est.backend == "numpy" and est.eval_score is None
    assert "Drev eval_metric: validation split is empty; accuracy not computed" in (said())


def test_fallback_is_refused_unless_asked_for(graph, said):
    est = estimator(graph)
    frame = pd.DataFrame({"id": ["p0"], "label": [1]})
    with pytest.raises(RuntimeError) as refused:
        est._fit_fallback(frame, frame, cname(graph))
    lines = str(refused.value).split("\n")
    assert lines[0].startswith("GNN requires torch and torch_geometric, which are not")
    assert lines[1] == lines[3] == lines[7] == ""
    assert (
        lines[4] == "  pip install 'korvo_duckdb[torch]' -- installs torch/torch_geometric, and is"
    )
    assert lines[5] == " " * 39 + "the fix on any normal machine."
    assert (
        lines[6] == "  GNN(..., allow_fallback=True)     -- proceed with 1-NN anyway, deliberately."
    )
    assert lines[8].startswith("In a browser (Pyodide/wasm)") and len(lines) == 9
    assert est.fallback_model is None and said() == ""

    # Asked for, fit takes the 1-NN road: it warns once and fits the 1-NN model
    # on the labelled training rows; the array-only network is not trained.
    est = estimator(graph, allow_fallback=True)
    est.fit()
    out = said()
    assert out.count("WARNING: torch/torch_geometric not available -- falling back") == 1
    assert NUMPY_LINE not in out and est.numpy_model is None
    assert est.fallback_model is not None and est.fallback_model.is_fit


# -- requirement checks during fit ---------------------------------------------


def test_requirements_are_skipped_only_on_the_fitting_thread(model, graph):
    node = graph._node_concept
    n = node.ref("n")
    model.require(node.x > 0, name="positive_x")  # the q cluster violates it
    with pytest.raises(ValueError, match="positive_x"):
        model.select(n.id).to_df()

    seen: dict[str, object] = {}

    def other_thread_queries() -> None:
        def run() -> None:
            try:
                model.select(n.id).to_df()
                seen["other"] = "no error"
            except ValueError as error:
                seen["other"] = error

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()
        seen["own"] = len(model.select(n.id).to_df())  # the fitting thread reads freely

    est = estimator(graph, XFeature(hook=other_thread_queries), n_epochs=1)
    est.fit()
    assert est.backend == "numpy"
    assert isinstance(seen["other"], ValueError) and "positive_x" in str(seen["other"])
    assert seen["own"] == len(NODES)
    assert getattr(model, "_bypass_requirements", False) is False
    with pytest.raises(ValueError, match="positive_x"):  # checks are back after fit
        model.select(n.id).to_df()

    # A failing fit gives the checks back too.
    def fail() -> None:
        raise KeyError("encoder broke")

    with pytest.raises(KeyError, match="encoder broke"):
        estimator(graph, XFeature(hook=fail)).fit()
    with pytest.raises(ValueError, match="positive_x"):
        model.select(n.id).to_df()


# -- embeddings ----------------------------------------------------------------


def stored(model, graph, column: str) -> dict:
    sql = f'SELECT id, "{column}" FROM "{table(graph)}"'
    return dict(model.con.execute(sql).fetchall())


def leftover_frames(model) -> list:
    sql = "SELECT view_name FROM duckdb_views() WHERE view_name LIKE 'drev_emb_%'"
    return model.con.execute(sql).fetchall()


def test_embeddings_are_the_network_output_and_save_as_double_lists(model, graph):
    est = estimator(graph, n_epochs=5)
    est.fit()
    state = est.numpy_state
    output = est.numpy_model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])
    matrix = output[cname(graph)]

    vectors = est.get_embeddings(cname(graph))
    assert set(vectors) == {k for k, *_ in NODES}  # text keys: one entry each
    for key, vector in vectors.items():
        assert vector == matrix[est.node_to_idx[cname(graph)][key]].astype(float).tolist()
        assert len(vector) == 2  # two classes

    # A node defined after training has no vector and stays NULL.
    model.define(graph._node_concept.new(id="late", x=0.0, label=0, split="none"))
    model.flush_and_evaluate()
    est.save_embeddings(cname(graph), "emb")
    column_type = model.con.execute(
        "SELECT data_type FROM information_schema.columns "
        f"WHERE table_name = '{table(graph)}' AND column_name = 'emb'"
    ).fetchall()
    assert column_type == [("DOUBLE[]",)]
    saved = stored(model, graph, "emb")
    assert saved.pop("late") is None
    assert saved == vectors  # float32 outputs are exact as doubles

    # Saving again overwrites in the same column; no frame stays registered.
    model.con.execute(f'UPDATE "{table(graph)}" SET emb = [0.0]')
    est.save_embeddings(cname(graph), "emb")
    assert {k: v for k, v in stored(model, graph, "emb").items() if k != "late"} == vectors
    assert leftover_frames(model) == []


def test_concurrent_saves_on_one_model_do_not_collide(model, graph):
    est = estimator(graph, n_epochs=2)
    est.fit()
    vectors = est.get_embeddings(cname(graph))
    errors: list = []

    def save(column: str) -> None:
        try:
            for _ in range(5):
                est.save_embeddings(cname(graph), column)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    workers = [threading.Thread(target=save, args=(c,)) for c in ("e1", "e2", "e3")]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    for column in ("e1", "e2", "e3"):
        assert stored(model, graph, column) == vectors


def test_embedding_refusals(model, graph):
    est = estimator(graph)
    with pytest.raises(RuntimeError) as untrained:
        est.get_embeddings(cname(graph))
    assert str(untrained.value) == "PyTorch/PyG is required to extract GNN embeddings."
    # The model lookup comes before any network is needed.
    with pytest.raises(ValueError) as unknown:
        est.save_embeddings("Nope", "emb")
    assert str(unknown.value) == "Concept 'Nope' not found in model."

    est.fit()
    with pytest.raises(ValueError) as absent:
        est.get_embeddings("Nope")
    assert str(absent.value) == "Concept 'Nope' not found in GNN graph."

    # An update that fails (the column holds integers) is raised, and the frame is gone.
    model.con.execute(f'ALTER TABLE "{table(graph)}" ADD COLUMN bad INTEGER')
    with pytest.raises(Exception, match="(?i)conver|cast"):
        est.save_embeddings(cname(graph), "bad")
    assert leftover_frames(model) == []
    assert set(stored(model, graph, "bad").values()) == {None}
