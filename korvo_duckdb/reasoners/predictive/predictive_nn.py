"""The graph network's torch back end: the network, its training, prediction and explanation.

A two-layer heterogeneous network in which every relationship (edge type) has
its own convolution. Each convolution passes the neighbour's features (low
pass) or the difference between a node and its neighbour (high pass), chosen
per relationship from how alike the features at its two ends are. Training
builds one `HeteroData` graph out of the estimator's arrays, may warm-start
from a pretrained encoder and adds the model's requirements as soft-logic loss
terms.

Torch and torch_geometric are optional: without them this module still loads,
`HAS_TORCH_PYG` is false, the torch classes do not exist and the entry points
return empty results. The torch-free helpers shared with the array-only back
end (labels, split overlap, the trainability check) live here for that reason.

>>> net, data = train_gnn_local(feats, edges, train_df, val_df, "Person",  # doctest: +SKIP
...                             "binary_classification", node_to_idx, {"n_epochs": 50})
>>> probs, labels, values = evaluate_gnn_local(net, data, ids, node_to_idx,  # doctest: +SKIP
...                                            "Person", "binary_classification")
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import pandas as pd

try:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.explain import Explainer, GNNExplainer

    # HeteroConv and SAGEConv are not called here; they are part of the
    # convolution kit whose presence the flag reports.
    from torch_geometric.nn import HeteroConv, MessagePassing, SAGEConv, to_hetero  # noqa: F401
    from torch_geometric.nn.to_hetero_transformer import key2str

    HAS_TORCH_PYG = True
except ImportError:
    HAS_TORCH_PYG = False

__all__ = [
    "HAS_TORCH_PYG",
    "assign_node_labels",
    "check_trainable_graph",
    "choose_labelled_concept",
    "class_count",
    "edge_pairs_array",
    "evaluate_gnn_local",
    "explain_gnn_local",
    "resolve_torch_device",
    "split_labels",
    "train_gnn_local",
    "zero_match_message",
]

# An edge type whose ends are at most this alike gets the high-pass message.
HIGH_PASS_HOMOPHILY = 0.3

_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5
_EXPLAIN_LR = 0.1
_SPARSITY_WEIGHT = 0.05
_VARIANCE_WEIGHT = 1.0
_GNN_EXPLAINER_EPOCHS = 10


# ----------------------------------------------------------------------
# Device
# ----------------------------------------------------------------------


def resolve_torch_device(device: Any) -> Any:
    """The torch device for the estimator's `device` setting, tested for availability.

    A device this machine cannot use is an error naming what it can use:
    training never substitutes the CPU for a requested accelerator.

    >>> resolve_torch_device("cpu")  # doctest: +SKIP
    device(type='cpu')
    """
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands "
                f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {exc}'
            ) from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type in available:
        return requested
    raise ValueError(
        f"GNN(device={device!r}) was requested but {requested.type!r} is not available in "
        f"this PyTorch install. Available: {', '.join(available)}. Training will NOT "
        "silently fall back to CPU -- pass device='cpu' if that is what you want."
    )


# ----------------------------------------------------------------------
# The network
# ----------------------------------------------------------------------

if HAS_TORCH_PYG:

    def _is_lazy(module: Any) -> bool:
        return torch.nn.parameter.is_lazy(module.weight)

    class AdaptiveConv(MessagePassing):
        """One relationship's convolution: a self term plus the mean incoming message.

        Low pass sends the source's projection; high pass sends the destination's
        minus the source's. `_edge_mask`, while set, scales each edge's message;
        the mean still divides by the edge count. Input widths are taken from
        the first call, so `in_channels` is accepted and ignored.
        """

        def __init__(self, in_channels: Any, out_channels: int) -> None:
            super().__init__(aggr="mean")
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels, bias=True)
            self.high_pass = False
            self._edge_mask = None

        def reset_parameters(self) -> None:
            super().reset_parameters()
            for lin in (self.lin_src, self.lin_dst, self.lin_self):
                lin.reset_parameters()

        def propagate(self, edge_index: Any, size: Any = None, **kwargs: Any) -> Any:
            # A layer class of its own propagate keeps the graph library from
            # generating one at the first layer of every process: it writes
            # that code to a file in the temporary directory and never takes
            # it away.
            return MessagePassing.propagate(self, edge_index, size=size, **kwargs)

        def forward(self, x: Any, edge_index: Any) -> Any:
            x_src, x_dst = (x, x) if isinstance(x, torch.Tensor) else x
            feat_src = self.lin_src(x_src)
            # Low pass never reads the destination projection: it is computed
            # only to size its weights, so a message pass gathers no unused rows.
            feat_dst = self.lin_dst(x_dst) if self.high_pass or _is_lazy(self.lin_dst) else None
            agg = self.propagate(
                edge_index,
                x=(feat_src, feat_dst if self.high_pass else None),
                size=(x_src.size(0), x_dst.size(0)),
            )
            return self.lin_self(x_dst) + agg

        def message(self, x_i: Any, x_j: Any) -> Any:
            msg = x_i - x_j if self.high_pass else x_j
            # While the graph library's own explainer runs (`explain` true), it
            # applies the sigmoid of its mask to the messages itself.
            if self._edge_mask is not None and not self.explain:
                msg = msg * self._edge_mask.view(-1, 1)
            return msg

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a ReLU between them, for one node set.

        Training makes it heterogeneous with `to_hetero` (one copy of each
        convolution per edge type, summed per destination node type).
        """

        def __init__(self, hidden_channels: int, out_channels: int) -> None:
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x: Any, edge_index: Any) -> Any:
            x = self.conv1(x, edge_index).relu()
            return self.conv2(x, edge_index)

    # ------------------------------------------------------------------
    # Relation homophily
    # ------------------------------------------------------------------

    def classify_relationship_homophily(
        features_dict: Mapping[Any, Any], edge_index_dict: Mapping[tuple, Any]
    ) -> dict[tuple, float]:
        """The mean feature cosine similarity over each relation type's edges.

        A similarity of at most 0.3 is heterophily (high pass on); any other
        value is homophily (high pass off). Where there is nothing to measure
        (no edges, a concept without features, a zero width, NaN features) the
        neutral 1.0 is stored.
        """
        result: dict[tuple, float] = {}
        for edge_type, pairs in edge_index_dict.items():
            src_type, _rel, dst_type = edge_type
            if len(pairs) == 0:
                result[edge_type] = 1.0
                continue
            if src_type not in features_dict or dst_type not in features_dict:
                result[edge_type] = 1.0
                continue
            index = torch.as_tensor(
                edge_pairs_array(pairs, edge_type, "classify_relationship_homophily")
            ).t()
            x_src = torch.tensor(np.asarray(features_dict[src_type]), dtype=torch.float32)
            x_dst = torch.tensor(np.asarray(features_dict[dst_type]), dtype=torch.float32)
            a = x_src[index[0]]
            b = x_dst[index[1]]
            min_dim = min(a.shape[-1], b.shape[-1])
            if min_dim == 0:
                result[edge_type] = 1.0
                continue
            sim = F.cosine_similarity(a[:, :min_dim], b[:, :min_dim], dim=-1)
            value = float(sim.mean().item())
            result[edge_type] = 1.0 if np.isnan(value) else value
        return result

    def get_hetero_conv_module(hetero_conv: Any, etype: tuple) -> Any:
        """The conv module for an edge type from a `HeteroConv` or a `ModuleDict`, or None."""
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            if etype in convs:
                return convs[etype]
            joined = "___".join(etype)
            if joined in convs:
                return convs[joined]
        if not hasattr(hetero_conv, "__contains__"):
            return None
        if etype in hetero_conv:
            return hetero_conv[etype]
        for key in (
            "___".join(etype),
            "__".join(etype),
            ", ".join(etype),
            str(tuple(etype)),
            key2str(tuple(etype)),
        ):
            if key in hetero_conv:
                return hetero_conv[key]
        for key in hetero_conv.keys():
            if all(part in key for part in etype):
                return hetero_conv[key]
        return None

    class HeteroModelWrapper(torch.nn.Module):
        """The heterogeneous network seen as one returning only the target type's output."""

        def __init__(self, model: Any, target_node_type: str) -> None:
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict: Any, edge_index_dict: Any) -> Any:
            return self.model(x_dict, edge_index_dict)[self.target_node_type]

    # ------------------------------------------------------------------
    # The graph
    # ------------------------------------------------------------------

    def build_hetero_graph(
        features_dict: Mapping[Any, Any],
        edge_arrays: Mapping[tuple, np.ndarray],
        node_to_idx: Mapping[Any, Mapping] | None,
        node_types: Iterable[Any],
        caller: str,
    ) -> tuple[Any, dict[Any, int]]:
        """The `HeteroData` of `node_types` and every edge type, and each type's node count.

        A featured concept's count is its feature rows, else its ids, else 1;
        edges widen it. A featureless concept gets one column of ones. An edge
        type without edges whose ends are no node type is left out: nothing
        would read it, and the network could not give it an input.
        """
        types = list(dict.fromkeys(node_types))
        sizes: dict[Any, int] = {}
        for t in types:
            if t in features_dict:
                sizes[t] = len(features_dict[t])
            elif node_to_idx and t in node_to_idx:
                sizes[t] = len(node_to_idx[t])
            else:
                sizes[t] = 1
        for (src, _rel, dst), arr in edge_arrays.items():
            if len(arr):
                sizes[src] = max(sizes[src], int(arr[:, 0].max()) + 1)
                sizes[dst] = max(sizes[dst], int(arr[:, 1].max()) + 1)
        data = HeteroData()
        for t in types:
            if t in features_dict:
                x = torch.tensor(np.asarray(features_dict[t]), dtype=torch.float32)
                if x.shape[0] < sizes[t]:
                    raise ValueError(
                        f"{caller}: the edges name node {sizes[t] - 1} of concept {t!r}, "
                        f"which has only {x.shape[0]} feature row(s)"
                    )
            else:
                x = torch.ones((sizes[t], 1), dtype=torch.float32)
            data[t].x = x
        for edge_type, arr in edge_arrays.items():
            src, _rel, dst = edge_type
            if src not in sizes or dst not in sizes:
                continue
            data[edge_type].edge_index = torch.from_numpy(arr).t().contiguous()
        return data, sizes

    def edge_arrays_of(edge_index_dict: Mapping[tuple, Any], caller: str) -> dict:
        """Every edge list as an (E, 2) int64 array, converted once for all readers."""
        arrays = {}
        for edge_type, pairs in edge_index_dict.items():
            if len(edge_type) != 3:
                raise ValueError(
                    f"{caller}: edge type {edge_type!r} is not a (source, relation, "
                    "destination) triple"
                )
            arr = edge_pairs_array(pairs, edge_type, caller)
            if len(arr) and arr.min() < 0:
                raise ValueError(f"{caller}: the edge list of {edge_type!r} has a negative index")
            arrays[tuple(edge_type)] = arr
        return arrays

    def endpoint_types(edge_arrays: Mapping[tuple, np.ndarray]) -> list:
        """The concepts at either end of a non-empty edge list, in edge order."""
        types: dict[Any, None] = {}
        for (src, _rel, dst), arr in edge_arrays.items():
            if len(arr):
                types[src] = None
                types[dst] = None
        return list(types)

    def _message_kind_line(edge_type: tuple, homophily: float, high_pass: bool) -> str:
        kind = "HETEROPHILY (High-Pass Conv)" if high_pass else "HOMOPHILY (Low-Pass SAGE)"
        return (
            f"Drev Dynamic Harmonization - Relation {tuple(edge_type)!r}: "
            f"homophily = {homophily:.4f} -> {kind}"
        )

    def _warm_start(network: Any, pretrained_model: Any) -> None:
        """Copy the pretrained encoder's parameters whose names and shapes match."""
        source = pretrained_model.encoder.state_dict()
        own = network.state_dict()
        matched = {
            name: value
            for name, value in source.items()
            if name in own
            and not torch.nn.parameter.is_lazy(value)
            and tuple(value.shape) == tuple(own[name].shape)
        }
        own.update(matched)
        network.load_state_dict(own, strict=True)
        print(
            f"Successfully loaded {len(matched)} matching parameter weights from "
            "pretrained encoder."
        )
        if not matched:
            warnings.warn(
                "drev: the warm start transferred no parameter: the pretrained encoder "
                "shares no parameter name and shape with this network (a graph with other "
                "relationships or feature widths, or an encoder pretrained for 0 epochs). "
                "The network trains from its own initial weights.",
                RuntimeWarning,
                stacklevel=4,  # the caller of train_gnn_local (the estimator's fit)
            )


# ----------------------------------------------------------------------
# Helpers shared with the array-only back end (no torch needed)
# ----------------------------------------------------------------------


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


# ----------------------------------------------------------------------
# Training
# ----------------------------------------------------------------------


def train_gnn_local(
    features_dict: Mapping[Any, Any],
    edge_index_dict: Mapping[tuple, Any],
    train_df: pd.DataFrame,
    val_df: pd.DataFrame,
    train_cname: Any,
    task_type: str,
    node_to_idx: Mapping[Any, Mapping],
    hyperparams: Mapping[str, Any],
    id_to_concept: Any = None,
    pretrained_model: Any = None,
    logic_losses: Sequence | None = None,
    logic_weight: float = 0.1,
    device: Any = "cpu",
) -> tuple[Any, Any]:
    """Train the heterogeneous network full-batch; return (network in eval mode, graph).

    Without torch the result is (None, None). An id in both splits keeps its
    training label (with a warning): the validation split only scores.
    """
    if not HAS_TORCH_PYG:
        return None, None
    torch_device = resolve_torch_device(device)
    caller = "train_gnn_local"

    edge_arrays = edge_arrays_of(edge_index_dict, caller)
    node_types = ([train_cname] if train_cname else []) + endpoint_types(edge_arrays)
    data, node_sizes = build_hetero_graph(
        features_dict, edge_arrays, node_to_idx, node_types, caller
    )
    src_cname = choose_labelled_concept(train_cname, node_to_idx)
    check_trainable_graph([e for e, a in edge_arrays.items() if len(a)], src_cname)

    is_regression = task_type == "regression"
    y, train_mask, val_mask = split_labels(
        node_to_idx, src_cname, train_df, val_df, node_sizes[src_cname], is_regression
    )
    out_channels = 1 if is_regression else class_count(y[train_mask])

    store = data[src_cname]
    store.y = torch.from_numpy(y)
    store.train_mask = torch.from_numpy(train_mask)
    store.val_mask = torch.from_numpy(val_mask)
    data = data.to(torch_device)
    store = data[src_cname]
    y_t, train_mask_t = store.y, store.train_mask

    network = _train_network(
        data,
        src_cname,
        is_regression,
        y_t,
        train_mask_t,
        out_channels,
        # The arrays already converted hold the same pairs as the call's lists.
        classify_relationship_homophily(features_dict, edge_arrays),
        hyperparams,
        torch_device,
        pretrained_model,
        logic_losses,
        logic_weight,
    )
    return network, data


def _train_network(
    data: Any,
    src_cname: Any,
    is_regression: bool,
    y: Any,
    train_mask: Any,
    out_channels: int,
    relation_homophily: Mapping[tuple, float],
    hyperparams: Mapping[str, Any],
    torch_device: Any,
    pretrained_model: Any,
    logic_losses: Sequence | None,
    logic_weight: float,
) -> Any:
    hidden = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)

    metadata = data.metadata()
    network = to_hetero(LocalHeteroSAGE(hidden, out_channels), metadata, aggr="sum")
    network = network.to(torch_device)
    for edge_type in metadata[1]:
        homophily = relation_homophily.get(edge_type, 1.0)
        high_pass = homophily <= HIGH_PASS_HOMOPHILY
        print(_message_kind_line(edge_type, homophily, high_pass))
        for layer in (network.conv1, network.conv2):
            conv = get_hetero_conv_module(layer, edge_type)
            if conv is not None:
                conv.high_pass = high_pass

    x_dict, edge_index_dict = data.x_dict, data.edge_index_dict
    with torch.no_grad():
        network(x_dict, edge_index_dict)  # gives every lazy layer its widths and weights
    if pretrained_model is not None:
        _warm_start(network, pretrained_model)

    optimizer = torch.optim.Adam(network.parameters(), lr=lr)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    # Index once: the epochs then read nothing back from the device.
    train_idx = train_mask.nonzero(as_tuple=True)[0]
    y_train = y[train_idx]
    network.train()
    for _epoch in range(n_epochs):
        optimizer.zero_grad()
        pred = network(x_dict, edge_index_dict)[src_cname]
        if is_regression:
            loss = criterion(pred[train_idx].squeeze(-1), y_train)
        else:
            loss = criterion(pred[train_idx], y_train)
        if logic_losses:
            loss = loss + _logic_loss(pred, is_regression, logic_losses, logic_weight)
        loss.backward()
        optimizer.step()
    network.eval()
    return network


def _logic_loss(pred: Any, is_regression: bool, logic_losses: Sequence, weight: float) -> Any:
    """The weighted soft-logic terms over every node of the target concept."""
    if is_regression:
        probs = pred.squeeze(-1)
    elif pred.shape[1] > 1:
        probs = torch.softmax(pred, dim=-1)[:, 1]
    else:
        probs = torch.sigmoid(pred.squeeze(-1))
    total = pred.new_zeros(())
    for term in logic_losses:
        value = term(probs)
        if value.numel() > 0:
            total = total + weight * value.mean()
    return total


# ----------------------------------------------------------------------
# Prediction
# ----------------------------------------------------------------------


def evaluate_gnn_local(
    torch_model: Any,
    pyg_data: Any,
    ids: Iterable,
    node_to_idx: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
) -> tuple[list[float], list, list[float]]:
    """Probability of class 1, label and value per id; an unknown id gets (0.0, 0, 0.0).

    One forward pass of the whole graph, without gradients, serves every id.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    with torch.no_grad():
        out = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]
        if task_type == "regression":
            table = out.cpu().numpy()
        else:
            soft = torch.softmax(out, dim=-1)
            column = 1 if out.shape[-1] > 1 else 0
            table = soft[:, column].cpu().numpy()
            raw = out.cpu().numpy()
    probs: list[float] = []
    labels: list = []
    values: list[float] = []
    for node_id in ids:
        row = node_to_idx[src_cname].get(node_id)
        if row is None:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        if task_type == "regression":
            cells = table[row]
            if cells.size != 1:
                raise ValueError(
                    f"evaluate_gnn_local: a regression network has one output column, this "
                    f"one has {cells.size}"
                )
            v = max(0.0, float(cells[0]))
            values.append(v)
            probs.append(1.0)
            labels.append(v)
        else:
            probs.append(float(table[row]))
            labels.append(int(np.argmax(raw[row])))
            values.append(0.0)
    return probs, labels, values


# ----------------------------------------------------------------------
# Explanation
# ----------------------------------------------------------------------


def _mask_keys(edge_type: tuple) -> tuple[str, ...]:
    """The names a per-edge-type module carries for `edge_type`, most usual first."""
    s, r, d = (str(part) for part in edge_type)
    return ("__".join((s, r, d)), f"('{s}', '{r}', '{d}')", repr((s, r, d)), key2str((s, r, d)))


def _clear_masks(torch_model: Any) -> None:
    """No message-passing module keeps a mask, whoever installed it."""
    for module in torch_model.modules():
        if isinstance(module, MessagePassing):
            # The library's explainer registers its mask as a parameter; left
            # registered, a later plain mask could not be assigned.
            module._parameters.pop("_edge_mask", None)
            module._edge_mask = None
            if module.explain is True:
                module.explain = None


def _read_out(
    weights: np.ndarray,
    edge_index: Any,
    edge_type: tuple,
    idx_to_node: Mapping[Any, Mapping],
    top_k: int | None,
    node_weights: list,
    edge_weights: list,
) -> None:
    """Append the `top_k` heaviest positive edges of one edge type and their endpoints."""
    order = np.argsort(weights, kind="stable")[::-1]
    if top_k is not None:
        order = order[:top_k]
    index = edge_index.cpu().numpy()
    src_names = idx_to_node.get(edge_type[0]) or {}
    dst_names = idx_to_node.get(edge_type[2]) or {}
    for pos in order:
        w = float(weights[pos])
        if not w > 0.0:
            continue
        u, v = int(index[0, pos]), int(index[1, pos])
        if u not in src_names or v not in dst_names:
            continue  # a placeholder node the estimator has no id for
        src_id, dst_id = src_names[u], dst_names[v]
        edge_weights.append((src_id, dst_id, w))
        node_weights.append((src_id, w))
        node_weights.append((dst_id, w))


def explain_gnn_local(
    torch_model: Any,
    pyg_data: Any,
    target_id: Any,
    node_to_idx: Mapping[Any, Mapping],
    idx_to_node: Mapping[Any, Mapping],
    src_cname: Any,
    task_type: str,
    top_k: int | None,
    method: str = "ood_robust",
    noise_std: float = 0.1,
) -> tuple[list[tuple[Any, float]], list[tuple[Any, Any, float]]]:
    """The edges one prediction rests on, as (node weights, edge weights).

    "ood_robust" learns one weight per edge that keeps the target's prediction
    under Gaussian feature noise while staying small and steady across the
    noisy passes; any other method runs the graph library's GNNExplainer.
    Masks are off the network when this returns, also after an error.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    node_weights: list = []
    edge_weights: list = []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    try:
        if method == "ood_robust":
            found = _ood_robust_weights(
                torch_model, pyg_data, target_idx, src_cname, task_type, noise_std
            )
        else:
            found = _gnn_explainer_weights(torch_model, pyg_data, target_idx, src_cname, task_type)
    finally:
        # A failed explanation must not leave later predictions masked.
        _clear_masks(torch_model)
    edge_index_dict = pyg_data.edge_index_dict
    for edge_type, weights in found:
        _read_out(
            weights,
            edge_index_dict[edge_type],
            edge_type,
            idx_to_node,
            top_k,
            node_weights,
            edge_weights,
        )
    return node_weights, edge_weights


def _ood_robust_weights(
    torch_model: Any,
    pyg_data: Any,
    target_idx: int,
    src_cname: Any,
    task_type: str,
    noise_std: float,
) -> list[tuple[tuple, np.ndarray]]:
    x_dict, edge_index_dict = pyg_data.x_dict, pyg_data.edge_index_dict
    edge_masks = {
        edge_type: torch.zeros(
            index.size(1), dtype=torch.float32, device=index.device, requires_grad=True
        )
        for edge_type, index in edge_index_dict.items()
    }
    mask_params = list(edge_masks.values())
    keys = [(_mask_keys(edge_type), mask) for edge_type, mask in edge_masks.items()]
    named_convs = [
        (name.rsplit(".", 1)[-1], module)
        for name, module in torch_model.named_modules()
        if isinstance(module, MessagePassing)
    ]

    def apply_masks() -> None:
        # A module takes the mask whose key is its own name, never one that is
        # merely contained in it: SalesPerson's module is no Person module.
        for segment, module in named_convs:
            for names, mask in keys:
                if segment in names:
                    module._edge_mask = torch.sigmoid(mask)
                    break

    is_regression = task_type == "regression"
    torch_model.eval()
    with torch.no_grad():
        _clear_masks(torch_model)
        orig_pred = torch_model(x_dict, edge_index_dict)[src_cname][target_idx].clone()
    optimizer = torch.optim.Adam(mask_params, lr=_EXPLAIN_LR)
    criterion = torch.nn.MSELoss() if is_regression else torch.nn.CrossEntropyLoss()
    n_out = orig_pred.shape[0]
    for _step in range(_EXPLAIN_STEPS):
        optimizer.zero_grad()
        apply_masks()
        rows = []
        for _pass in range(_EXPLAIN_PASSES):
            noisy = {t: x + torch.randn_like(x) * noise_std for t, x in x_dict.items()}
            rows.append(torch_model(noisy, edge_index_dict)[src_cname][target_idx])
        perturb_preds = torch.stack(rows)
        if is_regression:
            loss_pred = criterion(perturb_preds.mean(dim=0), orig_pred)
        elif n_out > 1:
            target_label = orig_pred.argmax().repeat(_EXPLAIN_PASSES)
            loss_pred = criterion(perturb_preds, target_label)
        else:
            label = 1.0 if float(orig_pred[0]) > 0.0 else 0.0
            target = torch.full((_EXPLAIN_PASSES,), label, device=orig_pred.device)
            loss_pred = F.binary_cross_entropy_with_logits(perturb_preds.squeeze(-1), target)
        loss_sparse = perturb_preds.new_zeros(())
        for mask in mask_params:
            if mask.numel():
                loss_sparse = loss_sparse + torch.sigmoid(mask).mean()
        loss_var = perturb_preds.var(dim=0).mean()
        loss = loss_pred + _SPARSITY_WEIGHT * loss_sparse + _VARIANCE_WEIGHT * loss_var
        loss.backward()
        optimizer.step()
    _clear_masks(torch_model)
    return [
        (edge_type, torch.sigmoid(mask).detach().cpu().numpy().astype(np.float32))
        for edge_type, mask in edge_masks.items()
    ]


def _gnn_explainer_weights(
    torch_model: Any, pyg_data: Any, target_idx: int, src_cname: Any, task_type: str
) -> list[tuple[tuple, np.ndarray]]:
    explainer = Explainer(
        model=HeteroModelWrapper(torch_model, src_cname),
        algorithm=GNNExplainer(epochs=_GNN_EXPLAINER_EPOCHS),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config={
            "mode": "regression" if task_type == "regression" else "multiclass_classification",
            "task_level": "node",
            "return_type": "raw",
        },
    )
    explanation = explainer(pyg_data.x_dict, pyg_data.edge_index_dict, index=target_idx)
    known = pyg_data.edge_index_dict
    return [
        (edge_type, mask.detach().cpu().numpy())
        for edge_type, mask in explanation.edge_mask_dict.items()
        if edge_type in known
    ]
