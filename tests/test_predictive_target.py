"""What a GNN trains on: the target read where the selection puts it, checked for the task.

The back end is replaced by one that records the (key, label) rows it is
handed, so each case shows exactly what training would see; one case trains
for real to show the predicted labels are classes of the target.
"""

from __future__ import annotations

import pandas as pd
import pytest

import korvo_duckdb.reasoners.predictive.predictive as predictive
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.types import Boolean, Float, Integer, String

# (id, spend, churned, segment, tier, score, digits)
NODES = [
    (f"n{i}", 10.0 * i + 23, i % 2 == 0, "ab"[i % 2], i % 3, i * 0.5, str(i % 2)) for i in range(8)
]


@pytest.fixture
def graph(model, monkeypatch):
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    g = Graph(model, directed=False, weighted=False)
    c = g._node_concept
    c.spend = model.Property(f"{c} has {Float:spend}")
    c.churned = model.Property(f"{c} has {Boolean:churned}")
    c.segment = model.Property(f"{c} has {String:segment}")
    c.tier = model.Property(f"{c} has {Integer:tier}")
    c.score = model.Property(f"{c} has {Float:score}")
    c.digits = model.Property(f"{c} has {String:digits}")
    model.define(
        *(
            c.new(id=k, spend=s, churned=b, segment=t, tier=r, score=x, digits=d)
            for k, s, b, t, r, x, d in NODES
        )
    )
    model.define(
        *(
            g._edge_concept.new(src=c.lookup(id=f"n{i}"), dst=c.lookup(id=f"n{(i + 1) % 8}"))
            for i in range(8)
        )
    )
    return g


@pytest.fixture
def handed(monkeypatch):
    """The training rows the back end receives, instead of training on them."""
    seen: dict = {}

    def record(features, edges, train_df, val_df, *args, **kwargs):
        seen["train"] = dict(zip(train_df.iloc[:, 0], train_df.iloc[:, 1], strict=True))
        return None, {}

    monkeypatch.setattr(predictive, "train_gnn_numpy", record)
    return seen


def column(index: int) -> dict:
    return {row[0]: row[index] for row in NODES}


def select(graph, form: str):
    c = graph._node_concept.ref("c")
    model = graph.model
    return {
        "node, churned": lambda: model.select(c, c.churned),
        "concept, churned": lambda: model.select(graph._node_concept, graph._node_concept.churned),
        "id, churned": lambda: model.select(c.id, c.churned),
        "node, churned, spend": lambda: model.select(c, c.churned, c.spend),
        "id, aliased churned": lambda: model.select(c.id, c.churned.alias("y")),
        "node, tier": lambda: model.select(c, c.tier),
        "id, digits": lambda: model.select(c.id, c.digits),
        "id, score": lambda: model.select(c.id, c.score),
        "node, spend": lambda: model.select(c, c.spend),
    }[form]()


ints = {k: int(v) for k, v in column(2).items()}


@pytest.mark.parametrize(
    ("form", "task", "expected"),
    [
        # A selected node spans all its columns: the target is still churned, not spend.
        ("node, churned", "binary_classification", ints),
        ("concept, churned", "binary_classification", ints),
        ("id, churned", "binary_classification", ints),
        ("node, churned, spend", "binary_classification", ints),
        ("id, aliased churned", "binary_classification", ints),
        ("node, tier", "multiclass_classification", column(4)),
        ("id, digits", "binary_classification", {k: int(v) for k, v in column(6).items()}),
        ("node, spend", "regression", column(1)),
        ("id, score", "regression", column(5)),
    ],
)
def test_the_target_is_read_where_the_selection_puts_it(graph, handed, form, task, expected):
    GNN(graph=graph, train=select(graph, form), task_type=task).fit()
    assert handed["train"] == expected
    assert all(type(v) is not bool for v in handed["train"].values())


@pytest.mark.parametrize(
    ("form", "task", "message"),
    [
        (
            "node, tier",
            "binary_classification",
            "GNN(train=...): task_type='binary_classification' takes the labels 0 and 1 (or a "
            "Boolean), but Node.tier holds 0, 1, 2. Pass task_type='multiclass_classification' "
            "for more classes.",
        ),
        (
            "id, score",
            "binary_classification",
            "GNN(train=...): Node.score holds fractional values (0.5, 1.5, 2.5, 3.5), which "
            "task_type='binary_classification' would cut to whole classes. For a numeric target "
            "pass task_type='regression'.",
        ),
        (
            "id, score",
            "multiclass_classification",
            "GNN(train=...): Node.score holds fractional values (0.5, 1.5, 2.5, 3.5), which "
            "task_type='multiclass_classification' would cut to whole classes. For a numeric "
            "target pass task_type='regression'.",
        ),
        (
            "id, churned",
            "regression",
            None,  # a Boolean regresses as 0.0 and 1.0
        ),
    ],
)
def test_targets_the_task_cannot_hold_are_refused_by_name(graph, handed, form, task, message):
    gnn = GNN(graph=graph, train=select(graph, form), task_type=task)
    if message is None:
        gnn.fit()
        assert set(handed["train"].values()) == {0.0, 1.0}
        return
    with pytest.raises(ValueError) as refused:
        gnn.fit()
    assert str(refused.value).startswith(message)
    assert "train" not in handed


@pytest.mark.parametrize("task", ["binary_classification", "multiclass_classification"])
def test_a_text_target_is_refused_naming_the_property(graph, handed, task):
    c = graph._node_concept.ref("c")
    gnn = GNN(graph=graph, train=graph.model.select(c, c.segment), task_type=task)
    with pytest.raises(ValueError) as refused:
        gnn.fit()
    assert str(refused.value) == (
        f"GNN(train=...): Node.segment holds text ('a', 'b'), but a {task} target is a Boolean "
        "or whole-number classes (0, 1, 2 and so on). Declare an Integer property holding the "
        "class of each node and train on it."
    )


def test_a_text_target_for_regression_is_refused(graph, handed):
    c = graph._node_concept.ref("c")
    gnn = GNN(graph=graph, train=graph.model.select(c.id, c.segment), task_type="regression")
    with pytest.raises(ValueError, match=r"^GNN\(train=\.\.\.\): task_type='regression' learns a "):
        gnn.fit()


def test_the_validation_split_is_checked_as_the_training_one(graph, handed):
    c = graph._node_concept.ref("c")
    model = graph.model
    gnn = GNN(
        graph=graph,
        train=model.select(c, c.churned),
        validation=model.select(c, c.tier),
        eval_metric="accuracy",
    )
    with pytest.raises(ValueError, match=r"^GNN\(validation=\.\.\.\): .*Node\.tier holds 0, 1, 2"):
        gnn.fit()


def test_a_boolean_target_selected_with_its_node_trains_into_its_two_classes(graph, capsys):
    c = graph._node_concept.ref("c")
    model = graph.model
    gnn = GNN(graph=graph, train=model.select(c, c.churned), n_epochs=5, hidden_channels=4)
    gnn.fit()
    gnn.predictions(graph._node_concept)
    labels = model.select(c.id, c.predictions_predicted_labels).to_df()
    assert set(labels.iloc[:, 1]) <= {0, 1}
    assert isinstance(labels, pd.DataFrame) and len(labels) == len(NODES)
