"""The GNN estimator's construction, validation scoring and prediction relationship.

Estimators are built on real models with a `Graph`. Scoring is given trained
state by hand (a table of predictions per node standing where the back end's
network would be) and checked against metrics computed here; the prediction
relationship and properties are checked by the rows queries return against
SQL over the same tables.
"""

from __future__ import annotations

import math
import re

import pandas as pd
import pytest

import korvo_duckdb.reasoners.predictive.predictive as predictive
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import (
    GNN,
    GNNPredictionRelation,
    _register_concept_predictions_properties,
)
from korvo_duckdb.reasoners.predictive.predictive_data import get_df
from korvo_duckdb.storage_mapping import ForeignKey
from korvo_duckdb.types import Float, Integer, String


class Encoder:
    """A feature encoder the estimator only stores: construction encodes nothing."""


@pytest.fixture
def graph(model):
    g = Graph(model, directed=True, weighted=False)
    node = g._node_concept
    node.label = model.Property(f"{node} has {String:label}")
    node.score = model.Property(f"{node} has {Float:score}")
    return g


def tables(model) -> set:
    return {row[0] for row in model.con.execute("SHOW TABLES").fetchall()}


# -- construction --------------------------------------------------------------


def test_defaults_and_state_after_construction(model, graph):
    n = graph._node_concept.ref("n")
    train = model.select(n.id, n.label)
    encoder = Encoder()
    before = tables(model)
    est = GNN(graph=graph, property_transformer=encoder, train=train)
    assert tables(model) == before  # nothing read or written
    assert est.model is model and est.graph is graph and est.property_transformer is encoder
    assert est.train_rel is train and est.val_rel is None
    assert (est.task_type, est.device, est.seed, est.logic_weight) == (
        "binary_classification",
        "cpu",
        42,
        0.1,
    )
    assert est.allow_fallback is False and est.logic_constraints is None
    assert est.eval_metric is None and est.eval_score is None
    assert est.hyperparams == {}
    for field in (
        "node_to_idx",
        "idx_to_node",
        "id_to_concept",
        "features_dict",
        "edge_index_dict",
    ):
        assert getattr(est, field) == {}, field
    for field in (
        "torch_model",
        "numpy_model",
        "numpy_state",
        "backend",
        "pretrained_model",
        "fallback_model",
        "pyg_data",
        "train_cname",
    ):
        assert getattr(est, field) is None, field
    assert not hasattr(est, "exp_database") and not hasattr(est, "exp_schema")
    other = GNN(graph=graph, property_transformer=encoder, train=train)
    assert est.gnn_name.startswith("gnn_") and other.gnn_name.startswith("gnn_")
    assert est.gnn_name != other.gnn_name
    assert est.gnn_name == f"gnn_{id(est)}"


def test_positional_arguments_and_hyperparameters(graph, monkeypatch):
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    encoder, constraints = Encoder(), ["c1"]
    est = GNN(
        "db",
        "schema",
        graph,
        encoder,
        "train",
        "val",
        "regression",
        "  RMSE ",
        "cpu",
        7,
        constraints,
        0.5,
        True,
        hidden_channels=64,
        lr=0.005,
    )
    assert (est.train_rel, est.val_rel, est.task_type, est.eval_metric) == (
        "train",
        "val",
        "regression",
        "rmse",
    )
    assert (est.device, est.seed, est.logic_weight, est.allow_fallback) == ("cpu", 7, 0.5, True)
    assert est.logic_constraints is constraints
    assert est.hyperparams == {"hidden_channels": 64, "lr": 0.005}
    spaced = GNN(graph=graph, property_transformer=encoder, eval_metric=" ROC_AUC  ")
    assert spaced.eval_metric == "roc_auc"
    # Without an encoder of its own, the estimator encodes features with a fresh default one.
    default = GNN(graph=graph).property_transformer
    assert type(default).__name__ == "PropertyTransformer"
    assert default is not GNN(graph=graph).property_transformer


OPTIONS = (
    "GNN({}): unknown option '{}'{}. GNN takes: allow_fallback, device, eval_metric, "
    "exp_database, exp_schema, graph, hidden_channels, logic_constraints, logic_weight, lr, "
    "mask_ratio, n_epochs, out_channels, property_transformer, seed, task_type, train, "
    "validation."
)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        (
            {"eval_metric": "bogus"},
            ValueError,
            "eval_metric='bogus' is not a supported metric. Supported for "
            "task_type='binary_classification': accuracy, f1, macro_f1, precision, recall, "
            "roc_auc.",
        ),
        (
            {"eval_metric": "accuracy", "task_type": "regression"},
            ValueError,
            "eval_metric='accuracy' is a classification metric, but task_type='regression' is "
            "a regression task. Supported here: mae, mse, r2, rmse.",
        ),
        (
            {"eval_metric": "rmse", "task_type": "multiclass_classification"},
            ValueError,
            "eval_metric='rmse' is a regression metric, but "
            "task_type='multiclass_classification' is a classification task. Supported here: "
            "accuracy, f1, macro_f1, precision, recall, roc_auc.",
        ),
        # Misspelt training options would be carried and never read.
        (
            {"epochs": 1},
            TypeError,
            OPTIONS.format("epochs=1", "epochs", " (did you mean 'n_epochs'?)"),
        ),
        (
            {"learning_rate": 5.0},
            TypeError,
            OPTIONS.format("learning_rate=5.0", "learning_rate", " (did you mean 'lr'?)"),
        ),
        (
            {"hiden_channels": 8},
            TypeError,
            OPTIONS.format(
                "hiden_channels=8", "hiden_channels", " (did you mean 'hidden_channels'?)"
            ),
        ),
        ({"verbose": True}, TypeError, OPTIONS.format("verbose=True", "verbose", "")),
        # A task the network cannot learn is refused, not taken as classification.
        *(
            (
                {"task_type": task},
                ValueError,
                f"GNN(task_type={task!r}) is not a task the GNN can learn. Supported: "
                "'binary_classification', 'multiclass_classification', 'regression': a label "
                "per node (0 and 1 or a Boolean, or classes 0, 1, 2 and so on) or a number per "
                "node. For groups of nodes without labels, use a community algorithm of the "
                "Graph, e.g. g.louvain().",
            )
            for task in ("clustering", "ranking", "classification")
        ),
        (
            {"task_type": None},
            TypeError,
            "GNN(task_type=None): task_type takes a text, not the NoneType None.",
        ),
    ],
)
def test_construction_refusals(graph, kwargs, error, message):
    arguments = {"graph": graph, "property_transformer": Encoder(), **kwargs}
    with pytest.raises(error) as refused:
        GNN(**arguments)
    assert str(refused.value) == message


@pytest.mark.parametrize(
    ("device", "refused"),
    [("cuda", True), ("cuda:0", True), ("mps", True), ("cpu", False), (None, False)],
)
def test_a_device_without_torch_is_refused_not_ignored(graph, monkeypatch, device, refused):
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    if not refused:
        assert GNN(graph=graph, property_transformer=Encoder(), device=device).device == device
        return
    with pytest.raises(ValueError) as refusal:
        GNN(graph=graph, property_transformer=Encoder(), device=device)
    assert str(refusal.value) == (
        f"GNN(device={device!r}) needs PyTorch with that device, but torch/torch_geometric are "
        "not importable here; the array-only back end trains on the CPU only. Install torch "
        "(pip install 'korvo_duckdb[torch]') or pass device='cpu'. Training will NOT silently fall "
        "back to CPU."
    )


def test_pretrain_refuses_an_option_it_does_not_read(graph):
    est = GNN(graph=graph, property_transformer=Encoder())
    with pytest.raises(
        TypeError,
        match=r"^GNN\.pretrain\(learning_rate=0\.1\): unknown option "
        r"'learning_rate' \(did you mean 'lr'\?\)\. GNN\.pretrain takes: epochs, "
        r"hidden_channels, lr, mask_ratio, method, n_epochs, out_channels\.$",
    ):
        est.pretrain(learning_rate=0.1)


def test_construction_without_a_graph_fails_on_its_model():
    with pytest.raises(AttributeError, match="model"):
        GNN(property_transformer=Encoder())


# -- validation scoring --------------------------------------------------------


class Predictions:
    """Trained state set by hand: (prob, label, value) per node key."""

    def __init__(self, table: dict) -> None:
        self.table = table


@pytest.fixture
def evaluators(monkeypatch):
    """The three evaluators, answering from the `Predictions` held as trained state.

    Unknown ids get (0.0, 0, 0.0), as every back end reports them. Each call is
    recorded as (evaluator, ids, src_cname, node_to_idx).
    """
    calls: list = []

    def answer(name, held, ids, node_to_idx, src_cname):
        calls.append((name, list(ids), src_cname, node_to_idx))
        triple = [held.table.get(i, (0.0, 0, 0.0)) for i in ids]
        return tuple(list(column) for column in zip(*triple, strict=True))

    def local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
        return answer("local", torch_model, ids, node_to_idx, src_cname)

    def numpy(numpy_model, state, ids, node_to_idx, src_cname, task_type):
        return answer("numpy", numpy_model, ids, node_to_idx, src_cname)

    def fallback(gnn, ids, src_cname):
        return answer("fallback", gnn.fallback_model, ids, gnn.node_to_idx, src_cname)

    monkeypatch.setattr(predictive, "evaluate_gnn_local", local)
    monkeypatch.setattr(predictive, "evaluate_gnn_numpy", numpy)
    monkeypatch.setattr(predictive, "predictions_fallback", fallback)
    return calls


def labelled(model, graph, rows):
    """Node rows (id, label, score) loaded into the graph's node table."""
    node = graph._node_concept
    for key, label, score in rows:
        model.con.execute(
            f'INSERT INTO "{node.table_name}" (id, label, score) VALUES (?, ?, ?)',
            [key, label, score],
        )


def estimator(graph, metric, task_type="binary_classification", validation=None) -> GNN:
    return GNN(
        graph=graph,
        property_transformer=Encoder(),
        validation=validation,
        task_type=task_type,
        eval_metric=metric,
    )


def validation_frame(model, graph, column: str = "label") -> pd.DataFrame:
    n = graph._node_concept.ref("n")
    est = estimator(graph, None)
    return get_df(est, model.select(n.id, getattr(n, column)))


def test_accuracy_aligns_text_labels_and_counts_unknown_ids(model, graph, evaluators, said):
    # Labels come back from the database as the digits "0"/"1"; "d" is unknown
    # to the trained graph and is scored as class 0.
    labelled(model, graph, [("a", "1", 0.0), ("b", "0", 0.0), ("c", "1", 0.0), ("d", "0", 0.0)])
    frame = validation_frame(model, graph)
    assert sorted(frame.iloc[:, 1]) == ["0", "0", "1", "1"]
    est = estimator(graph, "accuracy")
    est.numpy_model = Predictions({"a": (0.9, 1, 0.0), "b": (0.2, 0, 0.0), "c": (0.4, 0, 0.0)})
    est._evaluate_on_validation(frame, "Node")
    truth = dict(zip(frame.iloc[:, 0], frame.iloc[:, 1], strict=True))
    predicted = {"a": 1, "b": 0, "c": 0, "d": 0}
    expected = sum(int(truth[k]) == predicted[k] for k in truth) / len(truth)
    assert est.eval_score == pytest.approx(expected) == pytest.approx(0.75)
    assert said() == "Drev validation accuracy: 0.750000\n"
    assert [c[:3] for c in evaluators] == [("numpy", frame.iloc[:, 0].tolist(), "Node")]


def test_perfect_model_scores_one_not_zero(model, graph, evaluators, capsys):
    labelled(model, graph, [("a", "1", 0.0), ("b", "0", 0.0)])
    est = estimator(graph, "accuracy")
    est.numpy_model = Predictions({"a": (0.8, 1, 0.0), "b": (0.1, 0, 0.0)})
    est._evaluate_on_validation(validation_frame(model, graph), "Node")
    assert est.eval_score == 1.0


def test_roc_auc_uses_probabilities(model, graph, evaluators, said):
    labelled(model, graph, [("a", "1", 0.0), ("b", "0", 0.0), ("c", "1", 0.0), ("d", "0", 0.0)])
    est = estimator(graph, "roc_auc")
    est.numpy_model = Predictions(
        {"a": (0.9, 1, 0.0), "b": (0.6, 1, 0.0), "c": (0.5, 1, 0.0), "d": (0.1, 0, 0.0)}
    )
    est._evaluate_on_validation(validation_frame(model, graph), "Node")
    # Positives a (0.9), c (0.5); negatives b (0.6), d (0.1): 3 of 4 pairs ranked right.
    assert est.eval_score == pytest.approx(0.75)
    assert said() == "Drev validation roc_auc: 0.750000\n"


def test_roc_auc_on_a_single_class_is_not_computable(model, graph, evaluators, said):
    labelled(model, graph, [("a", "1", 0.0), ("b", "1", 0.0)])
    est = estimator(graph, "roc_auc")
    est.eval_score = 0.5
    est.numpy_model = Predictions({"a": (0.9, 1, 0.0), "b": (0.3, 0, 0.0)})
    est._evaluate_on_validation(validation_frame(model, graph), "Node")
    assert est.eval_score is None
    assert said() == ("Drev validation roc_auc: not computable on this validation split\n")


def test_regression_scores_the_values(model, graph, evaluators, said):
    labelled(model, graph, [("a", None, 3.0), ("b", None, 1.0), ("c", None, 2.5)])
    frame = validation_frame(model, graph, "score")
    est = estimator(graph, "rmse", task_type="regression")
    # Probabilities and labels disagree with the values: only values count.
    est.numpy_model = Predictions({"a": (1.0, 9, 2.0), "b": (1.0, 9, 1.0), "c": (1.0, 9, 4.5)})
    est._evaluate_on_validation(frame, "Node")
    predicted = {"a": 2.0, "b": 1.0, "c": 4.5}
    errors = [
        (predicted[k] - v) ** 2 for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1], strict=True)
    ]
    expected = math.sqrt(sum(errors) / len(errors))
    assert est.eval_score == pytest.approx(expected)
    assert said() == f"Drev validation rmse: {expected:.6f}\n"


def test_evaluator_choice_and_source_concept(model, graph, evaluators, monkeypatch, said):
    labelled(model, graph, [("a", "1", 0.0)])
    frame = validation_frame(model, graph)
    held = Predictions({"a": (0.9, 1, 0.0)})
    est = estimator(graph, "accuracy")
    est.node_to_idx = {"First": {}, "Second": {}}
    est.torch_model = est.numpy_model = est.fallback_model = held

    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    est._evaluate_on_validation(frame, "")  # torch unusable: the array-only network
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", True)
    est._evaluate_on_validation(frame, "Node")  # torch usable and trained
    est.torch_model = None
    est._evaluate_on_validation(frame, None)
    est.numpy_model = None
    est._evaluate_on_validation(frame, "Node")
    assert [(name, src) for name, _, src, _ in evaluators] == [
        ("numpy", "First"),
        ("local", "Node"),
        ("numpy", "First"),
        ("fallback", "Node"),
    ]
    assert all(node_to_idx is est.node_to_idx for *_, node_to_idx in evaluators)
    assert said() == "Drev validation accuracy: 1.000000\n" * 4


def test_nothing_scored_without_a_metric(model, graph, evaluators, said):
    labelled(model, graph, [("a", "1", 0.0)])
    est = estimator(graph, None)
    est.numpy_model = Predictions({"a": (0.9, 1, 0.0)})
    est._evaluate_on_validation(pd.DataFrame(), "Node")
    est._evaluate_on_validation(validation_frame(model, graph), "Node")
    assert est.eval_score is None and evaluators == []
    assert said() == ""


def test_empty_split_keeps_the_score(model, graph, evaluators, said):
    est = estimator(graph, "accuracy")
    est.eval_score = 0.5
    est._evaluate_on_validation(validation_frame(model, graph), "Node")
    assert est.eval_score == 0.5 and evaluators == []
    assert said() == ("Drev eval_metric: validation split is empty; accuracy not computed\n")


@pytest.mark.parametrize(
    ("frame", "train_cname", "held", "cause"),
    [
        # no validation relation: a frame without columns
        (pd.DataFrame(), "Node", {}, "IndexError: single positional indexer is out-of-bounds"),
        # one column, no rows: the label column is taken before the emptiness test
        (
            pd.DataFrame({"id": []}),
            "Node",
            {},
            "IndexError: single positional indexer is out-of-bounds",
        ),
        # no training concept and no node concept to fall back on
        (pd.DataFrame({"id": ["a"], "y": [1]}), "", {}, "IndexError: list index out of range"),
        # an evaluator answering with two lists
        (
            pd.DataFrame({"id": ["a"], "y": [1]}),
            "Node",
            "short",
            "ValueError: evaluate_gnn_numpy returned 2 lists; expected 3 (probs, labels, values)",
        ),
    ],
)
def test_failures_become_a_line_and_keep_the_score(
    graph, evaluators, monkeypatch, said, frame, train_cname, held, cause
):
    est = estimator(graph, "accuracy")
    est.eval_score = 0.25
    est.numpy_model = Predictions({})
    if held == "short":
        monkeypatch.setattr(predictive, "evaluate_gnn_numpy", lambda *a: ([0.0], [0]))
    est._evaluate_on_validation(frame, train_cname)
    assert est.eval_score == 0.25
    assert said() == f"Drev eval_metric: could not compute accuracy ({cause})\n"


def test_no_trained_model_scores_the_default_predictions(graph, said):
    # With no trained network and no nearest-neighbour model every id gets the
    # default entries (probability 0.0, label 0), so a label of 1 scores 0.
    est = estimator(graph, "accuracy")
    est.node_to_idx = {"Node": {"a": 0}}
    est._evaluate_on_validation(pd.DataFrame({"id": ["a"], "y": [1]}), "Node")
    assert est.eval_score == 0.0
    assert "could not compute" not in said()


def test_interruptions_are_not_swallowed(graph, monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(predictive, "evaluate_gnn_numpy", interrupted)
    est = estimator(graph, "accuracy")
    est.numpy_model = object()
    with pytest.raises(KeyboardInterrupt):
        est._evaluate_on_validation(pd.DataFrame({"id": ["a"], "y": [1]}), "Node")


# -- prediction relationship and properties ------------------------------------


PREDICTED = [("a", 0.9, 1, 0.0), ("b", 0.2, 0, 0.0)]


def materialise(model, graph, est):
    """Predictions written the way prediction serving writes them, without a back end."""
    source = graph._node_concept
    name = est.gnn_name
    table = f"drev_pred_{name}"
    model.con.execute(
        f"CREATE TABLE {table} (id VARCHAR, probs DOUBLE, predicted_labels INTEGER, "
        "predicted_value DOUBLE)"
    )
    model.con.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?)", PREDICTED)
    companion = model.Concept(f"GNNPredictions_{name}", table_name=table)
    companion.probs = model.Property(f"{companion} has {Float:probs}")
    companion.predicted_labels = model.Property(f"{companion} has {Integer:predicted_labels}")
    companion.predicted_value = model.Property(f"{companion} has {Float:predicted_value}")

    _register_concept_predictions_properties(model, source)
    for column, kind in (
        ("predictions_probs", "DOUBLE"),
        ("predictions_predicted_labels", "INTEGER"),
        ("predictions_predicted_value", "DOUBLE"),
    ):
        try:
            model.con.execute(f'ALTER TABLE "{source.table_name}" ADD COLUMN {column} {kind}')
        except Exception:  # noqa: BLE001 -- the declaration may have added it already
            pass
    model.con.execute(
        f'UPDATE "{source.table_name}" AS s SET predictions_probs = p.probs, '
        "predictions_predicted_labels = p.predicted_labels, "
        "predictions_predicted_value = p.predicted_value "
        f"FROM {table} AS p WHERE CAST(s.id AS VARCHAR) = p.id"
    )
    rel = GNNPredictionRelation(
        model,
        "{Concept:" + source._concept_name + "} has {Concept:" + companion._concept_name + "}",
        companion.ref("gnn_preds_" + name),
        column_name="id",
        mapped_to=ForeignKey("id"),
    )
    rel.name = "predictions"
    rel.is_concept_to_concept = True
    # The engine learns a relationship's name when it is bound as a member.
    source.predictions = rel
    return rel


def test_prediction_relationship_reads_the_companion(model, graph):
    labelled(model, graph, [("a", "1", 0.0), ("b", "0", 0.0), ("c", "1", 0.0)])
    est = estimator(graph, None)
    rel = materialise(model, graph, est)
    alias = "gnn_preds_" + est.gnn_name
    assert rel.name == "predictions" and rel.column_name == "id"
    for member in (rel.probs, rel["probs"]):
        assert isinstance(member, PropertyReference)
        assert str(member) == f"{alias}.probs"
        assert member.concept_ref is rel.concept
    with pytest.raises(AttributeError, match="confidence"):
        _ = rel.confidence
    with pytest.raises(AttributeError):
        rel["_hidden"]

    n = graph._node_concept.ref("n")
    got = model.select(n.id, rel.probs, rel.predicted_labels, rel.predicted_value).where(
        rel(n, rel.concept)
    )
    expected = model.con.execute(
        f'SELECT s.id, p.probs, p.predicted_labels, p.predicted_value FROM "'
        f'{graph._node_concept.table_name}" s JOIN drev_pred_{est.gnn_name} p ON s.id = p.id'
    ).fetchall()
    assert sorted(map(tuple, got.to_df().itertuples(index=False))) == sorted(expected)


def test_prediction_properties_are_readable_on_the_source(model, graph):
    labelled(model, graph, [("a", "1", 0.0), ("b", "0", 0.0), ("c", "1", 0.0)])
    source = graph._node_concept
    materialise(model, graph, estimator(graph, None))
    for name in (
        "predictions_probs",
        "predictions_predicted_labels",
        "predictions_predicted_value",
    ):
        assert isinstance(getattr(source, name), PropertyReference)
        assert getattr(source, name).prop_obj is source.properties[name]
    n = source.ref("n")
    frame = model.select(
        n.id, n.predictions_probs, n.predictions_predicted_labels, n.predictions_predicted_value
    ).to_df()
    got = {tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False)}
    assert got == {("a", 0.9, 1, 0.0), ("b", 0.2, 0, 0.0), ("c", None, None, None)}
    # A path through the relationship reads the same filled columns.
    through = model.select(n.id, n.predictions.probs).to_df()
    assert {(k, None if pd.isna(v) else v) for k, v in through.itertuples(index=False)} == {
        ("a", 0.9),
        ("b", 0.2),
        ("c", None),
    }


def test_registering_twice_keeps_existing_properties(model):
    person = model.Concept("Person", identify_by={"id": String})
    person.predictions_probs = model.Property(f"{person} has {String:predictions_probs}")
    mine = person.properties["predictions_probs"]
    _register_concept_predictions_properties(model, person)
    declared = {name: person.properties[name] for name in person.properties}
    assert declared["predictions_probs"] is mine
    assert declared["predictions_predicted_labels"].fstring == (
        "{Concept:Person} has {Primitive:Integer:predictions_predicted_labels}"
    )
    assert declared["predictions_predicted_value"].fstring == (
        "{Concept:Person} has {Primitive:Float:predictions_predicted_value}"
    )
    _register_concept_predictions_properties(model, person)
    assert {name: person.properties[name] for name in person.properties} == declared


def test_relation_keywords(model):
    person = model.Concept("Person", identify_by={"id": String})
    preds = model.Concept("PersonPreds")
    preds.probs = model.Property(f"{preds} has {Float:probs}")
    reading = "{Concept:Person} has {Concept:PersonPreds}"
    rel = GNNPredictionRelation(model, reading, preds.ref("pp"), required=True, short_name="x")
    assert rel.column_name == "id" and rel.required is False and rel.name != "x"
    assert rel.source_concept_name == "Person" and rel.target_concept_name == "PersonPreds"
    assert person.properties[rel.name] is rel
    assert str(rel.probs) == "pp.probs"
    # Before the companion is stored a missing member is an error, not a lookup.
    bare = GNNPredictionRelation.__new__(GNNPredictionRelation)
    with pytest.raises(AttributeError, match="'probs'"):
        _ = bare.probs
    # The base refuses the reading before the companion is stored.
    with pytest.raises(ValueError, match="is not a placeholder a reading can carry"):
        GNNPredictionRelation(model, "{Concept:Person} has {Concept:Person Preds}", preds.ref("q"))


# -- a fit with nothing to learn from -----------------------------------------


def _churn(model):
    g = Graph(model, directed=False, weighted=False)
    node = g._node_concept
    node.spend = model.Property(f"{node} has {Float:spend}")
    node.churned = model.Property(f"{node} has {Integer:churned}")
    rows = [(f"c{i}", float(i * 10), int(i < 3)) for i in range(8)]
    model.define(*(node.new(id=k, spend=s, churned=c) for k, s, c in rows))
    ring = [(f"c{i}", f"c{(i + 1) % 8}") for i in range(8)]
    model.define(*(g.Edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in ring))
    return g, node


@pytest.mark.parametrize(
    ("transformer", "warned"),
    [("none", True), ("spend", False)],
    ids=["no features listed", "spend listed"],
)
def test_a_fit_with_no_features_to_learn_from_says_so(model, transformer, warned, recwarn):
    from korvo_duckdb.reasoners.predictive import PropertyTransformer

    g, node = _churn(model)
    n = node.ref()
    listed = PropertyTransformer(continuous=[node.spend]) if transformer == "spend" else None
    gnn = GNN(
        graph=g,
        property_transformer=listed,
        train=model.select(n.id, n.churned),
        n_epochs=2,
        hidden_channels=4,
    )
    gnn.fit()
    found = [
        str(w.message)
        for w in recwarn
        if "nothing" in str(w.message) or "to learn from" in str(w.message)
    ]
    if warned:
        assert len(found) == 1, found
        assert re.search(
            "the training concept Node has (no|only constant) features to learn", found[0]
        )
        assert "Node.spend" in found[0] and "Node.churned" not in found[0]
    else:
        assert found == []
