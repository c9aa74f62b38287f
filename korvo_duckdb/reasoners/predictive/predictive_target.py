"""What a GNN is told to learn: its options, its task and the target of a split.

A split is a selection of the node and its target, ``model.select(c, c.churned)``
or ``model.select(c.id, c.churned)``. A selected concept spans all of its
columns in the result, so the target is found by where the selection puts
it, not at a fixed position, and is checked against the task before any
training: a text target, labels a binary task cannot hold, fractional
classes or a task of another kind are refused by the property's name.

>>> checked_task_type("regression")
'regression'
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.keyword_options import NUMBER, WHOLE, OptionKind

__all__ = [
    "TASK_TYPES",
    "TRAINING_OPTIONS",
    "checked_task_type",
    "labelled_pairs",
    "refuse_device_without_torch",
    "selected_pairs",
]

# What the back ends read from an estimator's hyperparameters (training and
# pretraining); any other keyword would be carried and never read.
TRAINING_OPTIONS: dict[str, OptionKind | None] = {
    "hidden_channels": WHOLE,
    "n_epochs": WHOLE,
    "lr": NUMBER,
    "out_channels": WHOLE,
    "mask_ratio": NUMBER,
}

# Names users reach for first, and the option each means.
OPTION_SYNONYMS = {
    "epochs": "n_epochs",
    "num_epochs": "n_epochs",
    "learning_rate": "lr",
    "hidden": "hidden_channels",
    "hidden_dim": "hidden_channels",
    "hidden_size": "hidden_channels",
}

TASK_TYPES = ("binary_classification", "multiclass_classification", "regression")


def checked_task_type(task_type: Any) -> str:
    """`task_type` when it is one of `TASK_TYPES`; otherwise `ValueError` naming them."""
    if task_type in TASK_TYPES:
        return task_type
    raise ValueError(
        f"GNN(task_type={task_type!r}) is not a task the GNN can learn. Supported: "
        f"{', '.join(repr(t) for t in TASK_TYPES)}: a label per node (0 and 1 or a "
        "Boolean, or classes 0, 1, 2 and so on) or a number per node. For groups of nodes "
        "without labels, use a community algorithm of the Graph, e.g. g.louvain()."
    )


def refuse_device_without_torch(device: Any) -> None:
    """Without torch only the CPU trains: any other device is refused, not ignored."""
    if device is None or (isinstance(device, str) and device.strip().lower().startswith("cpu")):
        return
    raise ValueError(
        f"GNN(device={device!r}) needs PyTorch with that device, but torch/torch_geometric "
        "are not importable here; the array-only back end trains on the CPU only. Install "
        "torch (pip install 'korvo_duckdb[torch]') or pass device='cpu'. Training will NOT "
        "silently fall back to CPU."
    )


def labelled_pairs(
    frame: pd.DataFrame, rel: Any, task_type: str, concept: str | None, split: str
) -> pd.DataFrame:
    """The (key, target) frame of a split read from `frame`, its target checked for the task.

    `rel` is what produced `frame` (a selection, or another relation `get_df`
    reads); `split` names the GNN argument ("train", "validation") in messages.
    A Boolean target becomes the classes 0 and 1, whole-number values and
    digit texts become integer classes.
    """
    if frame.shape[1] < 2:
        return frame
    label_at = _target_column(frame, rel, split, "GNN")
    pairs = pd.DataFrame({frame.columns[0]: frame.iloc[:, 0], "label": frame.iloc[:, label_at]})
    name = _target_name(rel, concept)
    labels = pairs["label"]
    if task_type == "regression":
        pairs["label"] = _numeric_target(labels, name, split)
    else:
        pairs["label"] = _class_labels(labels, name, split, task_type)
    return pairs


def selected_pairs(frame: pd.DataFrame, rel: Any, split: str, call: str) -> pd.DataFrame:
    """The key and target columns of a split's rows, wherever the selection puts the target.

    `call` names the estimator in messages; the target is not checked here.
    """
    if frame.shape[1] < 2:
        return frame
    return frame.iloc[:, [0, _target_column(frame, rel, split, call)]]


def _target_column(frame: pd.DataFrame, rel: Any, split: str, call: str) -> int:
    """The result column of a selection's second projection.

    Only a selected concept spans several columns; one selected after the
    node makes the target's place unknowable, and is refused.
    """
    projections = getattr(rel, "projections", None)
    if not projections or len(projections) < 2:
        return 1
    if any(_spans(p) for p in projections[1:]):
        raise ValueError(
            f"{call}({split}=...) selects a concept after the node; the selection must be the "
            f"node and then its target property, e.g. {split}=model.select(c, c.churned)."
        )
    return frame.shape[1] - (len(projections) - 1)


def _spans(projection: Any) -> bool:
    return isinstance(projection, (Concept, ConceptReference))


def _target_name(rel: Any, concept: str | None) -> str:
    projections = getattr(rel, "projections", None)
    label = projections[1] if projections and len(projections) > 1 else rel
    label = getattr(label, "expr", label)
    name = getattr(label, "_name", None) or getattr(label, "name", None)
    if not isinstance(name, str):
        return "the target"
    return f"{concept}.{name}" if concept else name


def _examples(values: pd.Series) -> str:
    shown = sorted({repr(v) for v in values.tolist()})[:4]
    return ", ".join(shown)


def _numeric_target(labels: pd.Series, name: str, split: str) -> pd.Series:
    present = labels.dropna()
    if present.map(lambda v: isinstance(v, (bool, np.bool_))).all() and len(present):
        return labels.astype("float64")
    numbers = pd.to_numeric(labels, errors="coerce")
    bad = present[numbers[present.index].isna()]
    if len(bad):
        raise ValueError(
            f"GNN({split}=...): task_type='regression' learns a number, but {name} holds "
            f"text ({_examples(bad)}). Train on a numeric property, or pass "
            "task_type='binary_classification' / 'multiclass_classification' with classes "
            "0, 1, 2 and so on."
        )
    return numbers


def _class_labels(labels: pd.Series, name: str, split: str, task_type: str) -> pd.Series:
    present = labels.dropna()
    if not len(present):
        return labels
    if present.map(lambda v: isinstance(v, (bool, np.bool_))).all():
        return labels.map(lambda v: v if pd.isna(v) else int(bool(v)))
    numbers = pd.to_numeric(present, errors="coerce")
    text = present[numbers.isna()]
    if len(text):
        raise ValueError(
            f"GNN({split}=...): {name} holds text ({_examples(text)}), but a "
            f"{task_type} target is a Boolean or whole-number classes (0, 1, 2 and so on). Declare "
            "an Integer property holding the class of each node and train on it."
        )
    fractional = present[(numbers % 1 != 0).to_numpy()]
    if len(fractional):
        raise ValueError(
            f"GNN({split}=...): {name} holds fractional values ({_examples(fractional)}), "
            f"which task_type={task_type!r} would cut to whole classes. For a numeric "
            "target pass task_type='regression'."
        )
    classes = numbers.astype("int64")
    negative = classes[classes < 0]
    if len(negative):
        raise ValueError(
            f"GNN({split}=...): {name} holds negative classes ({_examples(negative)}); "
            "classes are numbered 0, 1, 2 and so on."
        )
    found = sorted(set(classes.tolist()))
    if task_type == "binary_classification" and not set(found) <= {0, 1}:
        raise ValueError(
            f"GNN({split}=...): task_type='binary_classification' takes the labels 0 and 1 "
            f"(or a Boolean), but {name} holds {', '.join(map(str, found[:6]))}"
            f"{', ...' if len(found) > 6 else ''}. Pass "
            "task_type='multiclass_classification' for more classes."
        )
    result = labels.astype(object)
    result[classes.index] = classes.tolist()
    return result
