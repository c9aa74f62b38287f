"""Validation metrics of the predictive estimators: names, label alignment and
the numbers themselves, checked against hand computations and against SQL over
the same rows in DuckDB."""

from __future__ import annotations

import math

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    higher_is_better,
    supported_metrics,
    validate_eval_metric,
)

CLASSIFICATION = "accuracy, f1, macro_f1, precision, recall, roc_auc"
REGRESSION = "mae, mse, r2, rmse"
ALL_NAMES = CLASSIFICATION.split(", ") + REGRESSION.split(", ")

# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("task_type", "expected"),
    [
        ("binary_classification", CLASSIFICATION),
        ("multiclass_classification", CLASSIFICATION),
        ("classification", CLASSIFICATION),
        (None, CLASSIFICATION),
        ("", CLASSIFICATION),
        (0, CLASSIFICATION),
        ("Regression", CLASSIFICATION),  # the test is case-sensitive
        ("ranking", CLASSIFICATION),
        ("regression", REGRESSION),
        ("quantile_regression", REGRESSION),
    ],
)
def test_supported_metrics_by_task_kind(task_type, expected) -> None:
    names = supported_metrics(task_type)
    assert ", ".join(names) == expected
    names.append("mutated")
    assert "mutated" not in supported_metrics(task_type)


@pytest.mark.parametrize(
    ("eval_metric", "task_type", "expected"),
    [
        (None, "regression", None),
        (None, "no_such_task", None),
        ("  ROC_AUC ", "binary_classification", "roc_auc"),
        ("R2", "regression", "r2"),
        ("\tmacro_f1\n", "classification", "macro_f1"),
        ("mae", "my_regression", "mae"),
    ],
)
def test_validate_eval_metric_accepts_and_normalises(eval_metric, task_type, expected) -> None:
    assert validate_eval_metric(eval_metric, task_type) == expected


@pytest.mark.parametrize(
    ("eval_metric", "task_type", "message"),
    [
        (
            "RMSE",
            "binary_classification",
            "eval_metric='RMSE' is a regression metric, but task_type='binary_classification' "
            f"is a classification task. Supported here: {CLASSIFICATION}.",
        ),
        (
            "rmse",
            "multiclass_classification",
            "eval_metric='rmse' is a regression metric, but task_type='multiclass_classification' "
            f"is a classification task. Supported here: {CLASSIFICATION}.",
        ),
        (
            "accuracy",
            "regression",
            "eval_metric='accuracy' is a classification metric, but task_type='regression' "
            f"is a regression task. Supported here: {REGRESSION}.",
        ),
        (
            "r2",
            None,
            "eval_metric='r2' is a regression metric, but task_type=None "
            f"is a classification task. Supported here: {CLASSIFICATION}.",
        ),
        (
            "auroc",
            "binary_classification",
            "eval_metric='auroc' is not a supported metric. "
            f"Supported for task_type='binary_classification': {CLASSIFICATION}.",
        ),
        (
            "auroc",
            "regression",
            f"eval_metric='auroc' is not a supported metric. Supported for task_type='regression': {REGRESSION}.",
        ),
        (
            1,
            None,
            f"eval_metric=1 is not a supported metric. Supported for task_type=None: {CLASSIFICATION}.",
        ),
        (
            "",
            "classification",
            f"eval_metric='' is not a supported metric. Supported for task_type='classification': {CLASSIFICATION}.",
        ),
    ],
)
def test_validate_eval_metric_refusals(eval_metric, task_type, message) -> None:
    with pytest.raises(ValueError) as caught:
        validate_eval_metric(eval_metric, task_type)
    assert str(caught.value) == message


def test_higher_is_better() -> None:
    assert {name: higher_is_better(name) for name in ALL_NAMES} == {
        **{name: True for name in CLASSIFICATION.split(", ")},
        "r2": True,
        "rmse": False,
        "mse": False,
        "mae": False,
    }
    for bad in ("RMSE", " r2", None, ["r2"]):
        with pytest.raises(KeyError):
            higher_is_better(bad)


@pytest.mark.parametrize(
    ("name", "value", "text"),
    [
        ("accuracy", 0.5, "accuracy: 0.500000"),
        ("accuracy", None, "accuracy: not computable on this validation split"),
        ("r2", -0.0000001, "r2: -0.000000"),
        ("mae", 1, "mae: 1.000000"),
        ("f1", True, "f1: 1.000000"),
        ("rmse", math.nan, "rmse: nan"),
        ("mse", np.float64(1 / 3), "mse: 0.333333"),
    ],
)
def test_format_metric(name, value, text) -> None:
    assert format_metric(name, value) == text
    assert "\n" not in text


def test_format_metric_refuses_non_numbers() -> None:
    with pytest.raises(ValueError):
        format_metric("accuracy", "0.5")


# ---------------------------------------------------------------------------
# Label alignment
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("y_true", "y_pred", "codes_true", "codes_pred"),
    [
        (["0", "1", "1"], [0, 1, 1], [0, 1, 1], [0, 1, 1]),
        ([1.0, True, " 1 ", "1e0"], [0.5, 1.5, 2.5, -1.5], [1, 1, 1, 1], [0, 2, 2, -2]),
        (["no", "yes", "no"], [0, 1, 0], [0, 1, 0], [0, 1, 0]),
        ([0, 1], ["yes", "no"], [0, 1], [1, 0]),
        (["b", "a"], ["c", "a"], [1, 0], [2, 0]),
        (["True", "False"], [True, False], [1, 0], [1, 0]),
        (["a", 1, None], ["a"], [2, 0, 1], [2]),  # classes "1", "None", "a"
        (["10", "2", "x"], ["x"], [0, 1, 2], [2]),  # class names sort by code point
        (["x", "y"], [5], [0, 1], [5]),  # an index with no class matches nothing
        ([], ["a", "b"], [], [0, 1]),
        ([], [], [], []),
    ],
)
def test_align_classification_labels(y_true, y_pred, codes_true, codes_pred) -> None:
    got_true, got_pred = align_classification_labels(y_true, y_pred)
    assert got_true.dtype == np.int64 and got_pred.dtype == np.int64
    assert got_true.tolist() == codes_true
    assert got_pred.tolist() == codes_pred


@pytest.mark.parametrize(
    ("y_true", "y_pred", "error"),
    [
        ([0, 1, math.nan], [0, 1, 1], ValueError),
        ([0, 1], ["0", "inf"], OverflowError),
    ],
)
def test_align_refuses_values_without_a_class(y_true, y_pred, error) -> None:
    with pytest.raises(error):
        align_classification_labels(y_true, y_pred)


def test_alignment_turns_text_labels_into_a_perfect_score() -> None:
    truth, predicted = ["1", "0", "1"], np.array([1, 0, 1])
    assert compute_metric("accuracy", truth, y_pred=predicted) == 0.0
    aligned = align_classification_labels(truth, predicted)
    assert compute_metric("accuracy", aligned[0], y_pred=aligned[1]) == 1.0


# ---------------------------------------------------------------------------
# Computation
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "y_true", "y_pred", "y_score", "expected"),
    [
        # AUC: rank sums, tied scores averaged, text labels take the larger as positive.
        ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.4, 0.35, 0.8], 0.75),
        ("roc_auc", [0, 1, 0, 1], None, [0.5, 0.5, 0.2, 0.9], 0.875),
        ("roc_auc", [1, 0, 1, 0, 0], None, [0.3] * 5, 0.5),
        ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.2, 0.3, 0.4], 1.0),
        ("roc_auc", [0, 0, 1, 1], None, [0.4, 0.3, 0.2, 0.1], 0.0),
        ("roc_auc", ["no", "yes", "no"], None, [0.2, 0.9, 0.4], 1.0),
        ("roc_auc", [0, 1, 1], None, ["0.1", "0.9", "0.8"], 1.0),
        # NaN sorts last and ties with nothing, so it ranks above every number.
        ("roc_auc", [0, 1, 0], None, [0.1, 0.2, math.nan], 0.5),
        # Classification from labels.
        ("accuracy", [0, 1, 1, 0], [0, 1, 0, 0], None, 0.75),
        ("accuracy", ["1", "0"], [1, 0], None, 0.0),
        ("accuracy", ["a", "b", "c"], ["a", "b", "b"], None, 2 / 3),
        ("precision", [0, 1, 1, 0], [0, 1, 0, 1], None, 0.5),
        ("recall", [0, 1, 1, 0], [0, 1, 0, 1], None, 0.5),
        ("f1", [0, 1, 1, 0], [0, 1, 0, 1], None, 0.5),
        ("precision", [0, 1, 1, 1], [0, 1, 1, 0], None, 1.0),
        ("recall", [0, 1, 1, 1], [0, 1, 1, 0], None, 2 / 3),
        ("f1", [0, 1, 1, 1], [0, 1, 1, 0], None, 0.8),
        # The positive label is the largest on either side: here 2, never true.
        ("precision", [0, 1, 1], [0, 1, 2], None, 0.0),
        ("recall", [0, 1, 1], [0, 1, 2], None, 0.0),
        ("f1", [0, 1, 1], [0, 1, 2], None, 0.0),
        # No predicted positive: precision 0; no true positive: recall 0.
        ("precision", [0, 1, 1], [0, 0, 0], None, 0.0),
        ("recall", [0, 0, 0], [0, 1, 0], None, 0.0),
        ("f1", [0, 0, 0], [0, 1, 0], None, 0.0),
        ("f1", ["cat", "dog", "dog"], ["dog", "dog", "cat"], None, 0.5),  # "dog" positive
        ("macro_f1", [0, 1, 1], [0, 1, 3], None, 5 / 9),
        ("macro_f1", [0, 1, 2, 2], [0, 2, 2, 1], None, (1 + 0 + 0.5) / 3),
        ("macro_f1", ["a", "b"], ["a", "b"], None, 1.0),
        # Regression.
        ("mse", [1, 2, 3, 4], [1.5, 2, 2, 5], None, 0.5625),
        ("rmse", [1, 2, 3, 4], [1.5, 2, 2, 5], None, 0.75),
        ("mae", [1, 2, 3, 4], [1.5, 2, 2, 5], None, 0.625),
        ("r2", [1, 2, 3, 4], [1.5, 2, 2, 5], None, 0.55),
        ("r2", [1, 2, 3], [3, 3, 3], None, -1.5),
        ("mae", ["1.5", " 2 ", "3e0"], [1, 2, 4], None, 0.5),
        ("mse", [1, 2], ["1", "4"], None, 2.0),
    ],
)
def test_compute_metric_values(name, y_true, y_pred, y_score, expected) -> None:
    got = compute_metric(name, y_true, y_pred=y_pred, y_score=y_score)
    assert type(got) is float
    assert got == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    ("name", "y_true", "y_pred", "y_score"),
    [
        *[(name, [], [], []) for name in ALL_NAMES],
        ("roc_auc", [0, 1], [0, 1], None),
        ("roc_auc", [1, 1, 1], None, [0.1, 0.2, 0.3]),
        ("roc_auc", [0, 1, 2], None, [0.1, 0.2, 0.3]),
        ("roc_auc", [math.nan, 1.0], None, [0.1, 0.2]),  # NaN is a label of no rows
        *[(name, [0, 1], None, [0.1, 0.9]) for name in ALL_NAMES if name != "roc_auc"],
        ("r2", [2, 2, 2], [2, 2, 2], None),
        ("ROC_AUC", [0, 1], [0, 1], [0.1, 0.9]),
        (" accuracy", [0, 1], [0, 1], None),
        ("auroc", [0, 1], [0, 1], [0.1, 0.9]),
    ],
)
def test_compute_metric_without_a_value(name, y_true, y_pred, y_score) -> None:
    assert compute_metric(name, y_true, y_pred=y_pred, y_score=y_score) is None


def test_regression_nan_propagates_as_a_number() -> None:
    for name in ("mse", "rmse", "mae", "r2"):
        got = compute_metric(name, [1.0, math.nan, 3.0], y_pred=[1.0, 2.0, 3.0])
        assert got is not None and math.isnan(got), name


@pytest.mark.parametrize(
    ("name", "y_true", "y_pred", "y_score", "message"),
    [
        ("mse", ["1", "abc"], [1, 2], None, "abc"),
        ("r2", [1, 2], [1, "x"], None, "x"),
        ("roc_auc", [0, 1], None, [0.1, "high"], "high"),
        (
            "accuracy",
            [0, 1, 1],
            [0, 1],
            None,
            "compute_metric: y_pred has 2 entries but y_true has 3",
        ),
        ("accuracy", [0, 1, 1], [1], None, "compute_metric: y_pred has 1 entries but y_true has 3"),
        (
            "roc_auc",
            [0, 1],
            None,
            [[0.9, 0.1], [0.2, 0.8]],
            "compute_metric: y_score must be a one-dimensional sequence",
        ),
    ],
)
def test_compute_metric_refuses_inputs_that_do_not_convert(
    name, y_true, y_pred, y_score, message
) -> None:
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        compute_metric(name, y_true, y_pred=y_pred, y_score=y_score)


# ---------------------------------------------------------------------------
# Against SQL over the same rows
# ---------------------------------------------------------------------------


@pytest.fixture
def scored_rows(engine):
    """A validation split stored with text labels, as an estimator reads it back."""
    rng = np.random.default_rng(39)
    n = 200
    frame = pd.DataFrame(
        {
            "label": rng.integers(0, 2, n).astype(str),
            "predicted": rng.integers(0, 2, n),
            # One decimal place makes many tied scores, exercising rank averaging.
            "score": np.round(rng.random(n), 1),
            "value": rng.normal(10, 3, n),
            "estimate": rng.normal(10, 3, n),
        }
    )
    engine.register("rows_view", frame)
    engine.execute("CREATE TABLE rows AS SELECT row_number() OVER () AS id, * FROM rows_view")
    return engine


def test_classification_metrics_match_sql(scored_rows) -> None:
    labels, predicted, scores = zip(
        *scored_rows.execute("SELECT label, predicted, score FROM rows ORDER BY id").fetchall(),
        strict=True,
    )
    assert isinstance(labels[0], str)
    y_true, y_pred = align_classification_labels(list(labels), list(predicted))
    accuracy, precision, recall, f1, macro_f1 = scored_rows.execute(
        """
        WITH c AS (
            SELECT count(*) FILTER (label = '1' AND predicted = 1)::DOUBLE AS tp,
                   count(*) FILTER (label = '0' AND predicted = 1)::DOUBLE AS fp,
                   count(*) FILTER (label = '1' AND predicted = 0)::DOUBLE AS fn,
                   count(*) FILTER (label = '0' AND predicted = 0)::DOUBLE AS tn,
                   count(*)::DOUBLE AS n
            FROM rows)
        SELECT (tp + tn) / n, tp / (tp + fp), tp / (tp + fn),
               2 * tp / (2 * tp + fp + fn),
               (2 * tp / (2 * tp + fp + fn) + 2 * tn / (2 * tn + fn + fp)) / 2
        FROM c
        """
    ).fetchone()
    # AUC as the share of (positive, negative) pairs ranked correctly, ties half.
    (auc,) = scored_rows.execute(
        """
        SELECT avg(CASE WHEN p.score > q.score THEN 1.0 WHEN p.score = q.score THEN 0.5 ELSE 0.0 END)
        FROM rows p JOIN rows q ON p.label = '1' AND q.label = '0'
        """
    ).fetchone()
    got = {
        name: compute_metric(name, y_true, y_pred=y_pred, y_score=list(scores))
        for name in CLASSIFICATION.split(", ")
    }
    expected = {
        "accuracy": accuracy,
        "precision": precision,
        "recall": recall,
        "f1": f1,
        "macro_f1": macro_f1,
        "roc_auc": auc,
    }
    assert got == pytest.approx(expected, abs=1e-12)


def test_regression_metrics_match_sql(scored_rows) -> None:
    values, estimates = zip(
        *scored_rows.execute("SELECT value, estimate FROM rows ORDER BY id").fetchall(), strict=True
    )
    mse, mae, r2 = scored_rows.execute(
        """
        SELECT avg((value - estimate) ^ 2), avg(abs(value - estimate)),
               1 - sum((value - estimate) ^ 2) / sum((value - m) ^ 2)
        FROM rows, (SELECT avg(value) AS m FROM rows)
        """
    ).fetchone()
    got = {
        name: compute_metric(name, list(values), y_pred=list(estimates))
        for name in REGRESSION.split(", ")
    }
    assert got == pytest.approx(
        {"mse": mse, "rmse": math.sqrt(mse), "mae": mae, "r2": r2}, rel=1e-12
    )
