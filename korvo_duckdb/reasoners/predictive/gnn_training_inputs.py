"""What both graph-network back ends train on, made without torch.

The edge lists as integer arrays, the label vector and masks of the labelled
concept, the check that message passing can reach every node type, and the
output width of a classifier. The torch back end and its array-only twin
call these same functions, so the two refuse the same graphs with the same
messages and label the same rows.

>>> edge_pairs_array([(0, 1), (1, 2)], ("P", "to", "P"), "doc").shape
(2, 2)
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

__all__ = [
    "assign_node_labels",
    "check_trainable_graph",
    "choose_labelled_concept",
    "class_count",
    "edge_pairs_array",
    "split_labels",
    "zero_match_message",
]


def edge_pairs_array(pairs: Any, edge_type: tuple, caller: str) -> np.ndarray:
    """An edge list as an (E, 2) int64 array; anything else is refused, not reshaped."""
    arr = np.asarray(pairs, dtype=np.int64)
    if arr.size == 0:
        return arr.reshape(0, 2)
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError(
            f"{caller}: the edge list of {edge_type!r} must hold (source row, destination row) "
            f"pairs, got an array of shape {arr.shape}"
        )
    return arr


def assign_node_labels(
    node_to_idx: Mapping[Any, Mapping],
    src_cname: Any,
    ids: Sequence,
    labels: Sequence,
    mask: Any,
    y: Any,
    is_regression: bool,
) -> None:
    """Mark and label the rows of `src_cname` whose id resolves and label is present.

    An id is looked up only in its own concept's index: ids of different
    concepts can coincide, and `mask` and `y` follow this concept's node order.
    """
    if not src_cname:
        return
    index = node_to_idx.get(src_cname) or {}
    for node_id, label in zip(ids, labels, strict=False):
        if node_id not in index or pd.isna(label):
            continue
        row = index[node_id]
        mask[row] = True
        y[row] = float(label) if is_regression else int(label)


def split_labels(
    node_to_idx: Mapping[Any, Mapping],
    src_cname: Any,
    train_df: pd.DataFrame,
    val_df: pd.DataFrame,
    num_nodes: int,
    is_regression: bool,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(labels, training mask, validation mask) of the labelled concept's nodes.

    A training split that labels no node is refused before the validation
    split is read. Training rows keep their training label: the validation
    split only scores, so letting it overwrite them would train on the
    answers; ids in both splits are warned about. Validation labels fill the
    other rows.
    """
    train_mask = np.zeros(num_nodes, dtype=bool)
    val_mask = np.zeros(num_nodes, dtype=bool)
    y = np.zeros(num_nodes, dtype=np.float32 if is_regression else np.int64)
    y_val = np.zeros_like(y)

    def fill(frame: pd.DataFrame, mask: np.ndarray, labels: np.ndarray) -> None:
        ids, values = list(frame.iloc[:, 0]), list(frame.iloc[:, 1])
        assign_node_labels(node_to_idx, src_cname, ids, values, mask, labels, is_regression)

    fill(train_df, train_mask, y)
    if not train_mask.any():
        raise ValueError(zero_match_message(src_cname))
    _warn_split_overlap(train_df, val_df, src_cname)
    fill(val_df, val_mask, y_val)
    only_val = val_mask & ~train_mask
    y[only_val] = y_val[only_val]
    return y, train_mask, val_mask


def _warn_split_overlap(train_df: pd.DataFrame, val_df: pd.DataFrame, src_cname: Any) -> None:
    """Warn, at the caller of the back end's training, about ids in both splits."""
    shared = {str(i) for i in train_df.iloc[:, 0]} & {str(i) for i in val_df.iloc[:, 0]}
    if not shared:
        return
    sample = sorted(shared)[:5]
    warnings.warn(
        f"drev GNN: {len(shared)} id(s) appear in BOTH the training and validation splits "
        f"for concept '{src_cname}' (e.g. {sample}). They train on their training label, "
        "but the validation score is computed on rows the model trained on. "
        "Make the splits disjoint.",
        RuntimeWarning,
        stacklevel=4,  # past split_labels and the training entry
    )


def choose_labelled_concept(train_cname: Any, node_to_idx: Mapping[Any, Any]) -> Any:
    """The training concept, or the first concept of the node index when it is unnamed."""
    if train_cname:
        return train_cname
    if node_to_idx:
        return next(iter(node_to_idx))
    raise ValueError(
        "GNN training failed: no concept to predict: the training concept is empty and "
        "the graph has no node concepts."
    )


def check_trainable_graph(
    edge_types: Sequence[tuple], target: Any = None, what: str = "GNN training"
) -> None:
    """Refuse a graph that message passing cannot give every node type a representation on.

    `edge_types` are the edge types that hold edges. A concept that is never a
    destination has no layer-1 output, so the second layer could only treat
    it as zeros; both back ends refuse rather than train on such a graph.
    """
    if not edge_types:
        raise ValueError(
            f"{what} failed: the graph has no edges, so there is nothing for message "
            "passing to propagate along. Check that the Graph's edge relationships actually "
            "matched rows."
        )
    destinations = {e[2] for e in edge_types}
    if target is not None and target not in destinations:
        raise ValueError(
            f"{what} failed: concept '{target}' is never the destination of any "
            "edge, so message passing produces no representation for it. Give the graph an "
            "edge whose target is this concept (an undirected graph, or the reverse "
            "relationship, is usually what is wanted)."
        )
    source_only = sorted({e[0] for e in edge_types} - destinations)
    if source_only:
        names = ", ".join(f"'{n}'" for n in source_only)
        raise ValueError(
            f"{what} failed: concept(s) {names} are the source of an edge but never "
            "the destination of one, so message passing produces no layer-1 representation "
            "for them and their contribution to the next layer is zero. Give each an incoming "
            "edge (an undirected graph, or the reverse relationship, is usually what is "
            "wanted), or drop the relation. The torch backend rejects this same graph "
            "outright rather than training on it."
        )


def class_count(train_labels: np.ndarray) -> int:
    """Output columns of a classifier: the largest training class id plus one."""
    lowest = int(train_labels.min())
    if lowest < 0:
        raise ValueError(
            f"GNN training failed: class labels must be integers 0 or more, but the "
            f"training split holds the class {lowest}. Map the classes to 0, 1, 2, ..."
        )
    return int(train_labels.max()) + 1


def zero_match_message(src_cname: Any) -> str:
    return (
        f"GNN training failed: the training relationship for concept '{src_cname}' matched "
        "zero nodes (train_mask is entirely False). This happens when the training "
        "relationship/query matches zero rows (e.g. an over-restrictive .where() filter) or "
        "when every matched training id failed to resolve against the graph's node index for "
        "this concept. Check that the training relationship returns at least one row whose "
        f"id exists among the graph nodes for '{src_cname}'."
    )
