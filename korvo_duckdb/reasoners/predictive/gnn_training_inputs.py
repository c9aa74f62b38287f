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

import itertools
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

__all__ = [
    "HIGH_PASS_HOMOPHILY",
    "MIN_LABELLED_EDGES",
    "assign_node_labels",
    "check_trainable_graph",
    "choose_labelled_concept",
    "choose_message_kinds",
    "class_count",
    "edge_pairs_array",
    "label_homophily",
    "message_kind_line",
    "split_labels",
    "zero_match_message",
]


def edge_pairs_array(pairs: Any, edge_type: tuple, caller: str) -> np.ndarray:
    """An edge list as an (E, 2) int64 array; anything else is refused, not reshaped."""
    if isinstance(pairs, list) and pairs:
        flat = _flat_pairs(pairs)
        if flat is not None:
            return flat
    arr = np.asarray(pairs, dtype=np.int64)
    if arr.size == 0:
        return arr.reshape(0, 2)
    if arr.ndim != 2 or arr.shape[1] != 2:
        raise ValueError(
            f"{caller}: the edge list of {edge_type!r} must hold (source row, destination row) "
            f"pairs, got an array of shape {arr.shape}"
        )
    return arr


def _flat_pairs(pairs: list) -> np.ndarray | None:
    """A list of two-item pairs read as one flat run of integers: about three
    times faster than letting NumPy work out the nesting. None for anything
    else, which takes the general road and its checks."""
    try:
        if set(map(len, pairs)) != {2}:
            return None
        flat = np.fromiter(itertools.chain.from_iterable(pairs), np.int64, count=2 * len(pairs))
    except (TypeError, ValueError, OverflowError):
        return None
    return flat.reshape(-1, 2)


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
    pairs = list(zip(ids, labels, strict=False))
    if _assign_at_once(index, pairs, mask, y, is_regression):
        return
    for node_id, label in pairs:
        if node_id not in index or pd.isna(label):
            continue
        row = index[node_id]
        mask[row] = True
        y[row] = float(label) if is_regression else int(label)


def _assign_at_once(index: Mapping, pairs: list, mask: Any, y: Any, is_regression: bool) -> bool:
    """The pair-by-pair writes of `assign_node_labels` as one write per array.

    False, having written nothing, where the labels are not plain scalars or
    one does not convert: the pair-by-pair loop then raises at that pair,
    with the pairs before it written, as it always did. Where a row repeats,
    its last pair wins, as in the loop.
    """
    labels = np.empty(len(pairs), dtype=object)
    labels[:] = [label for _, label in pairs]
    try:
        missing = pd.isna(labels)
        found = [
            (index.get(node_id), label)
            for (node_id, label), gone in zip(pairs, missing, strict=True)
            if not gone
        ]
        found = [(row, label) for row, label in found if row is not None]
        rows = [row for row, _ in found]
        convert = float if is_regression else int
        values = [convert(label) for _, label in found]
    except (TypeError, ValueError, OverflowError):
        return False
    if not rows:
        return True
    at = np.asarray(rows, dtype=np.int64)
    # Keep each row's last pair: unique over the reversed order keeps first hits.
    _, last = np.unique(at[::-1], return_index=True)
    keep = len(at) - 1 - last
    mask[at[keep]] = True
    y[at[keep]] = np.asarray(values, dtype=y.dtype)[keep]
    return True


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
        # Plain Python values: numpy scalars hash several times slower in the index.
        ids, values = frame.iloc[:, 0].tolist(), frame.iloc[:, 1].tolist()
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


# An edge type whose ends are at most this alike gets the high-pass message.
HIGH_PASS_HOMOPHILY = 0.3

# Fewer edges than this between two training nodes say too little about how
# alike a relation's labels are; the features decide then.
MIN_LABELLED_EDGES = 20


def label_homophily(
    edge_arrays: Mapping[tuple, np.ndarray],
    src_cname: Any,
    y: np.ndarray,
    train_mask: np.ndarray,
    is_regression: bool,
) -> dict[tuple, float]:
    """How much more alike the training labels at the two ends of a relation's edges are
    than chance, for each edge type that joins the labelled concept to itself.

    Classes: the agreement beyond chance, (agree - chance) / (1 - chance), where
    chance is the agreement of the ends' label frequencies paired at random;
    values: the correlation of the two ends' labels. Both are 0 for edges that
    pair nodes at random and 1 where neighbours share their label. An edge
    type with fewer than `MIN_LABELLED_EDGES` edges between two training
    nodes, or with labels that do not vary, has no entry. `edge_arrays` holds
    (E, 2) arrays of (source row, destination row).
    """
    scores: dict[tuple, float] = {}
    for edge_type, arr in edge_arrays.items():
        if edge_type[0] != src_cname or edge_type[2] != src_cname or len(arr) == 0:
            continue
        u, v = arr[:, 0], arr[:, 1]
        inside = (u < len(y)) & (v < len(y))
        u, v = u[inside], v[inside]
        both = train_mask[u] & train_mask[v]
        if int(both.sum()) < MIN_LABELLED_EDGES:
            continue
        a, b = y[u[both]], y[v[both]]
        if is_regression:
            if a.std() == 0 or b.std() == 0:
                continue
            score = float(np.corrcoef(a.astype(np.float64), b.astype(np.float64))[0, 1])
        else:
            chance = sum(float(np.mean(a == c)) * float(np.mean(b == c)) for c in np.union1d(a, b))
            if chance >= 1.0:
                continue
            score = (float(np.mean(a == b)) - chance) / (1.0 - chance)
        if np.isfinite(score):
            scores[edge_type] = score
    return scores


def choose_message_kinds(
    edge_types: Sequence[tuple],
    feature_homophily: Mapping[tuple, float],
    label_scores: Mapping[tuple, float],
    given: Mapping[tuple, Any] | None,
) -> dict[tuple, tuple[bool, str]]:
    """Each edge type's message kind (True: high pass) and the reading that chose it.

    A kind the caller gives wins. Otherwise the training labels decide where
    they can be read (`label_homophily`): what tells whether averaging the
    neighbours helps is whether neighbours share their label, and features
    measure that poorly, since standardised features of unrelated nodes are
    as unlike as those of a heterophilous relation. Elsewhere the features'
    homophily decides (1.0 where it was not measured). Either way a score of
    at most `HIGH_PASS_HOMOPHILY` means high pass.
    """
    kinds: dict[tuple, tuple[bool, str]] = {}
    for edge_type in edge_types:
        feature = feature_homophily.get(edge_type, 1.0)
        reading = f"homophily = {feature:.4f}"
        if given and edge_type in given:
            kinds[edge_type] = (bool(given[edge_type]), reading + ", kind given")
        elif edge_type in label_scores:
            label = label_scores[edge_type]
            reading += f", training labels alike beyond chance = {label:.4f}"
            kinds[edge_type] = (label <= HIGH_PASS_HOMOPHILY, reading)
        else:
            kinds[edge_type] = (feature <= HIGH_PASS_HOMOPHILY, reading)
    return kinds


def message_kind_line(edge_type: tuple, reading: str, high_pass: bool) -> str:
    """The line training prints for one relation: what it read and the kind chosen."""
    kind = "HETEROPHILY (High-Pass Conv)" if high_pass else "HOMOPHILY (Low-Pass SAGE)"
    return f"Drev Dynamic Harmonization - Relation {tuple(edge_type)!r}: {reading} -> {kind}"
