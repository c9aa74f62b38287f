"""Validation metrics shared by the predictive estimators.

One vocabulary of metric names for every estimator: which names a task accepts,
which way each one improves, how a result prints, how classification labels are
put into one domain, and how each metric is computed on a validation split.

A metric with no value on the rows given (an AUC over one class, r2 over a
constant truth) is returned as ``None``: reporting a made-up number there would
look as trustworthy as a real one.

>>> validate_eval_metric("  ROC_AUC ", "binary_classification")
'roc_auc'
>>> compute_metric("accuracy", [0, 1, 1], y_pred=[0, 1, 0])
0.6666666666666666
>>> format_metric("r2", None)
'r2: not computable on this validation split'
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from types import MappingProxyType
from typing import Any

import numpy as np

__all__ = [
    "align_classification_labels",
    "compute_metric",
    "format_metric",
    "higher_is_better",
    "supported_metrics",
    "validate_eval_metric",
]

_CLASSIFICATION = "classification"
_REGRESSION = "regression"

# name -> (kind, higher is better). Read-only so no caller can widen the
# vocabulary that validate_eval_metric and compute_metric agree on.
_METRICS: MappingProxyType[str, tuple[str, bool]] = MappingProxyType(
    {
        "accuracy": (_CLASSIFICATION, True),
        "roc_auc": (_CLASSIFICATION, True),
        "macro_f1": (_CLASSIFICATION, True),
        "f1": (_CLASSIFICATION, True),
        "precision": (_CLASSIFICATION, True),
        "recall": (_CLASSIFICATION, True),
        "rmse": (_REGRESSION, False),
        "mse": (_REGRESSION, False),
        "mae": (_REGRESSION, False),
        "r2": (_REGRESSION, True),
    }
)

_LABEL_METRICS = frozenset({"accuracy", "macro_f1", "f1", "precision", "recall"})
_ERROR_METRICS = frozenset({"rmse", "mse", "mae", "r2"})
_NOT_COMPUTABLE = ": not computable on this validation split"


# ---------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------


def _task_kind(task_type: Any) -> str:
    # The estimators spell their task types differently ("binary_classification",
    # "classification", "regression"); everything that is not a regression task
    # is scored as classification, so a new classification spelling needs no change.
    if not task_type:
        return _CLASSIFICATION
    return _REGRESSION if _REGRESSION in str(task_type) else _CLASSIFICATION


def supported_metrics(task_type: Any) -> list[str]:
    """Metric names a task of ``task_type`` accepts, in ascending order.

    >>> supported_metrics("regression")
    ['mae', 'mse', 'r2', 'rmse']
    """
    kind = _task_kind(task_type)
    return sorted(name for name, (applies_to, _) in _METRICS.items() if applies_to == kind)


def validate_eval_metric(eval_metric: Any, task_type: Any) -> str | None:
    """Normalise a requested metric name, or refuse it for this task.

    Returns ``None`` when no metric was requested. Raises ``ValueError`` for a
    name outside the table or of the other task kind, listing the names that
    would be accepted.

    >>> validate_eval_metric(" RMSE ", "regression")
    'rmse'
    """
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    supported = ", ".join(supported_metrics(task_type))
    if name not in _METRICS:
        raise ValueError(
            f"eval_metric={eval_metric!r} is not a supported metric. "
            f"Supported for task_type={task_type!r}: {supported}."
        )
    kind = _task_kind(task_type)
    applies_to = _METRICS[name][0]
    if applies_to != kind:
        raise ValueError(
            f"eval_metric={eval_metric!r} is a {applies_to} metric, but "
            f"task_type={task_type!r} is a {kind} task. Supported here: {supported}."
        )
    return name


def higher_is_better(name: str) -> bool:
    """Whether a larger value of the metric ``name`` is better.

    ``name`` must be a table key exactly as ``validate_eval_metric`` returns it;
    anything else raises ``KeyError``.

    >>> higher_is_better("rmse")
    False
    """
    try:
        return _METRICS[name][1]
    except TypeError:
        # An unhashable name is as much "not a key" as a misspelt one.
        raise KeyError(name) from None


def format_metric(name: Any, value: Any) -> str:
    """One line reporting a metric result, six decimals or "not computable".

    >>> format_metric("accuracy", 0.5)
    'accuracy: 0.500000'
    """
    if value is None:
        return f"{name}{_NOT_COMPUTABLE}"
    return f"{name}: {value:.6f}"


# ---------------------------------------------------------------------------
# Classification label alignment
# ---------------------------------------------------------------------------


def _numeric(values: Iterable[Any]) -> bool:
    for v in values:
        try:
            float(v)
        except (TypeError, ValueError):
            return False
    return True


def _to_class(v: Any) -> int:
    # round() on a float rounds half to even; NaN and infinities raise here
    # (ValueError, OverflowError) rather than becoming an arbitrary class.
    return int(round(float(v)))


def _numeric_codes(values: Iterable[Any]) -> np.ndarray:
    return np.array([_to_class(v) for v in values], dtype=np.int64)


def _categorical_codes(values: Iterable[Any], position: dict[str, int]) -> np.ndarray:
    return np.array([position[str(v)] for v in values], dtype=np.int64)


def _class_positions(texts: Iterable[str]) -> dict[str, int]:
    return {text: i for i, text in enumerate(sorted(set(texts)))}


def align_classification_labels(
    y_true: Sequence[Any], y_pred: Sequence[Any]
) -> tuple[np.ndarray, np.ndarray]:
    """Map truth and predicted labels onto integer class codes of one domain.

    Labels read back from the database often arrive as text ("1") while a model
    predicts integers (1); compared directly every pair would differ. Numeric
    sides are coded by value, categorical sides by the position of their text in
    the sorted class names. A side of class names against a side of class
    indices takes the indices as positions in the names' sorted order.

    >>> align_classification_labels(["no", "yes", "no"], [0, 1, 0])
    (array([0, 1, 0]), array([0, 1, 0]))
    """
    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return _numeric_codes(y_true), _numeric_codes(y_pred)
    if true_numeric != pred_numeric:
        # One shared class list would give the names and the index texts disjoint
        # positions, so no truth could ever equal a prediction.
        categorical = y_pred if true_numeric else y_true
        numeric = y_true if true_numeric else y_pred
        names = _categorical_codes(categorical, _class_positions(str(v) for v in categorical))
        indices = _numeric_codes(numeric)
        return (indices, names) if true_numeric else (names, indices)
    position = _class_positions([*(str(v) for v in y_true), *(str(v) for v in y_pred)])
    return _categorical_codes(y_true, position), _categorical_codes(y_pred, position)


# ---------------------------------------------------------------------------
# Computation
# ---------------------------------------------------------------------------


def _row_array(values: Any, what: str, rows: int | None, dtype: Any = None) -> np.ndarray:
    array = np.asarray(values, dtype=dtype)
    if array.ndim != 1:
        raise ValueError(
            f"compute_metric: {what} must be a one-dimensional sequence (one entry per row), "
            f"got shape {array.shape}"
        )
    if rows is not None and array.shape[0] != rows:
        # Broadcasting would silently pair a one-entry side with every row.
        raise ValueError(
            f"compute_metric: {what} has {array.shape[0]} entries but y_true has {rows}"
        )
    return array


def _prf(y_true: np.ndarray, y_pred: np.ndarray, positive: Any) -> tuple[float, float, float]:
    true_pos = y_true == positive
    pred_pos = y_pred == positive
    tp = float(np.count_nonzero(pred_pos & true_pos))
    fp = float(np.count_nonzero(pred_pos & ~true_pos))
    fn = float(np.count_nonzero(~pred_pos & true_pos))
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def _binary_roc_auc(y_true: Any, scores: Any) -> float | None:
    labels = np.asarray(y_true)
    scores = np.asarray(scores, dtype=np.float64)
    n = scores.shape[0]
    classes = np.unique(labels)
    if classes.shape[0] != 2:
        return None
    negative_label, positive_label = classes[0], classes[1]
    is_pos = labels == positive_label
    # Python ints: n_pos * n_neg must not overflow on a large split.
    n_pos = int(np.count_nonzero(is_pos))
    n_neg = int(np.count_nonzero(labels == negative_label))
    if n_pos == 0 or n_neg == 0:
        return None
    order = np.argsort(scores, kind="stable")
    sorted_scores = scores[order]
    # Tied scores share the mean of their ranks, so a model that scores every row
    # alike gets 0.5 whatever order the sort left them in. A NaN ties with nothing
    # because NaN != NaN starts a new run.
    starts = np.empty(n, dtype=bool)
    starts[:1] = True
    starts[1:] = sorted_scores[1:] != sorted_scores[:-1]
    run = np.cumsum(starts) - 1
    run_first = np.flatnonzero(starts)
    run_last = np.append(run_first[1:] - 1, n - 1)
    mean_rank = (run_first + run_last + 2) / 2.0
    ranks = np.empty(n, dtype=np.float64)
    ranks[order] = mean_rank[run]
    rank_sum_pos = float(ranks[is_pos].sum())
    return float((rank_sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def compute_metric(
    name: str,
    y_true: Sequence[Any],
    y_pred: Sequence[Any] | None = None,
    y_score: Sequence[Any] | None = None,
) -> float | None:
    """The metric ``name`` over a validation split, or ``None`` when it has no value.

    Labels are compared as they arrive: put both sides into one domain first
    (``align_classification_labels``). ``y_score`` holds one score per row, the
    higher the likelier the larger of the two labels. Inputs that do not convert
    to numbers where a number is needed raise ``ValueError``.

    >>> compute_metric("roc_auc", [0, 0, 1, 1], y_score=[0.1, 0.4, 0.35, 0.8])
    0.75
    >>> compute_metric("r2", [2, 2], y_pred=[2, 2]) is None
    True
    """
    truth = _row_array(y_true, "y_true", None)
    rows = truth.shape[0]
    if rows == 0:
        return None
    if name == "roc_auc":
        if y_score is None:
            return None
        if np.unique(truth).shape[0] > 2:
            return None
        return _binary_roc_auc(truth, _row_array(y_score, "y_score", rows, np.float64))
    if name in _LABEL_METRICS:
        if y_pred is None:
            return None
        pred = _row_array(y_pred, "y_pred", rows)
        if name == "accuracy":
            return float(np.mean(truth == pred))
        classes = np.unique(np.concatenate([truth, pred]))
        if name == "macro_f1":
            return float(np.mean([_prf(truth, pred, c)[2] for c in classes]))
        precision, recall, f1 = _prf(truth, pred, classes[-1])
        return {"precision": precision, "recall": recall, "f1": f1}[name]
    if name in _ERROR_METRICS:
        if y_pred is None:
            return None
        pred_f = _row_array(y_pred, "y_pred", rows, np.float64)
        truth_f = truth.astype(np.float64)
        err = truth_f - pred_f
        if name == "mse":
            return float(np.mean(err**2))
        if name == "rmse":
            return float(np.sqrt(np.mean(err**2)))
        if name == "mae":
            return float(np.mean(np.abs(err)))
        denom = float(np.sum((truth_f - np.mean(truth_f)) ** 2))
        if denom == 0.0:
            return None
        return float(1.0 - float(np.sum(err**2)) / denom)
    return None
