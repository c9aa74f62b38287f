"""The torch back end's network: the adaptive convolution, its two-layer stack,
the homophily that picks each relationship's message, and the training graph.

Every relationship (edge type) gets its own convolution, which passes the
neighbour's projection (low pass) or the node's own minus the neighbour's
(high pass); both add the node's own projection, so a node's features reach
its output whatever its neighbours say. This module needs torch and
torch_geometric: `predictive_nn` loads it only when `HAS_TORCH_PYG` is true.

>>> net = to_hetero(LocalHeteroSAGE(32, 2), data.metadata(), aggr="sum")  # doctest: +SKIP
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np
import torch
import torch.nn.functional as F
from torch_geometric.data import HeteroData
from torch_geometric.nn import MessagePassing
from torch_geometric.nn.to_hetero_transformer import key2str

from korvo_duckdb.reasoners.predictive.gnn_training_inputs import edge_pairs_array

__all__ = [
    "AdaptiveConv",
    "HeteroModelWrapper",
    "LocalHeteroSAGE",
    "build_hetero_graph",
    "classify_relationship_homophily",
    "edge_arrays_of",
    "endpoint_types",
    "get_hetero_conv_module",
    "warm_start",
]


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
        if self.explain:
            # The graph library's explainer applies its mask inside propagate.
            feat_src = self.lin_src(x_src)
            feat_dst = self.lin_dst(x_dst)
            agg = self.propagate(
                edge_index,
                x=(feat_src, feat_dst if self.high_pass else None),
                size=(x_src.size(0), x_dst.size(0)),
            )
        else:
            agg = self._mean_message(x_src, x_dst, edge_index)
        return self.lin_self(x_dst) + agg

    def _mean_message(self, x_src: Any, x_dst: Any, edge_index: Any) -> Any:
        """The mean incoming message of every destination row, 0 where none arrives.

        The message is linear in the source's features, so the mean of the
        projections is the projection of the mean: the rows are gathered at
        whichever width is narrower, the source's own or the projection's. The
        high-pass term's destination part is the same for every edge of a row,
        so it is the row's projection times its mean edge weight (1, or 0
        without edges, when no mask is set). The same sums as propagate with
        mean aggregation, in a few whole-tensor operations.
        """
        src, dst = edge_index[0], edge_index[1]
        n_dst = x_dst.size(0)
        ones = x_src.new_ones(dst.size(0))
        count = x_src.new_zeros(n_dst).index_add_(0, dst, ones).clamp_(min=1.0)
        project_first = self.lin_src.out_features < x_src.size(1)
        rows = self.lin_src(x_src) if project_first else x_src
        gathered = rows.index_select(0, src)
        if self._edge_mask is not None:
            gathered = gathered * self._edge_mask.view(-1, 1)
        # scatter_add_ over the index broadcast to the rows' width: its backward
        # is a plain gather, where index_add_'s is several times slower.
        spread = dst.view(-1, 1).expand(-1, rows.size(1))
        mean_src = rows.new_zeros((n_dst, rows.size(1))).scatter_add_(0, spread, gathered)
        mean_src = mean_src / count.unsqueeze(-1)
        if not project_first:
            mean_src = self.lin_src(mean_src)
        if not self.high_pass:
            if _is_lazy(self.lin_dst):
                self.lin_dst(x_dst)  # sized with the rest, though low pass never reads it
            return mean_src
        weights = ones if self._edge_mask is None else self._edge_mask
        mean_weight = x_src.new_zeros(n_dst).index_add_(0, dst, weights) / count
        return self.lin_dst(x_dst) * mean_weight.unsqueeze(-1) - mean_src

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
                f"{caller}: edge type {edge_type!r} is not a (source, relation, destination) triple"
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


def warm_start(network: Any, pretrained_model: Any) -> None:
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
    print(f"Successfully loaded {len(matched)} matching parameter weights from pretrained encoder.")
    if not matched:
        warnings.warn(
            "drev: the warm start transferred no parameter: the pretrained encoder "
            "shares no parameter name and shape with this network (a graph with other "
            "relationships or feature widths, or an encoder pretrained for 0 epochs). "
            "The network trains from its own initial weights.",
            RuntimeWarning,
            stacklevel=4,  # the caller of train_gnn_local (the estimator's fit)
        )
