"""Self-supervised pretraining of the graph network's encoder, without labels.

Two objectives: link prediction (tell each relationship's edges from sampled
non-edges by the dot product of their endpoint embeddings) and attribute
masking (hide random feature entries and reconstruct them per concept). The
encoder is built from the same convolutions as the trained network, under the
same parameter names, so a later fit starts from its weights.

Like the torch back end itself, this module loads without torch: the classes
then do not exist and `pretrain_gnn_local` returns None.

>>> model = pretrain_gnn_local(feats, edges, method="attribute_masking",  # doctest: +SKIP
...                            hyperparams={"n_epochs": 20})
>>> embeddings = model(x_dict, edge_index_dict)  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from korvo_duckdb.reasoners.predictive.predictive_nn import HAS_TORCH_PYG

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F

    from korvo_duckdb.reasoners.predictive.predictive_nn import (
        build_hetero_graph,
        check_trainable_graph,
        edge_arrays_of,
        endpoint_types,
    )
    from korvo_duckdb.reasoners.predictive.pretrain_network import (
        BaseSAGEEncoder,  # noqa: F401  (published: the encoder's class lives here too)
        GNNPretrainModel,
    )

__all__ = ["pretrain_gnn_local", "sample_negative_edges"]

PRETRAIN_METHODS = ("link_prediction", "attribute_masking")

_MIN_BATCH = 4096
_CANDIDATES_PER_NEGATIVE = 10


def sample_negative_edges(
    edge_index: Any, num_nodes_src: int, num_nodes_dst: int, num_neg_samples: int | None = None
) -> Any:
    """Samples negative edges for a bipartite or homogeneous edge list using vectorized PyTorch operations."""
    if num_neg_samples is None:
        num_neg_samples = edge_index.size(1)
    pos_flat_unique = torch.unique(edge_index[0] * num_nodes_dst + edge_index[1])
    neg_src = torch.empty(0, dtype=torch.long)
    neg_dst = torch.empty(0, dtype=torch.long)
    batch_size = max(num_neg_samples, _MIN_BATCH)
    attempts = 0
    max_attempts = num_neg_samples * _CANDIDATES_PER_NEGATIVE
    while neg_src.numel() < num_neg_samples and attempts < max_attempts:
        src_cand = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.long)
        dst_cand = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.long)
        keep = ~torch.isin(src_cand * num_nodes_dst + dst_cand, pos_flat_unique)
        neg_src = torch.cat([neg_src, src_cand[keep]])
        neg_dst = torch.cat([neg_dst, dst_cand[keep]])
        attempts += batch_size
    if neg_src.numel() > num_neg_samples:
        neg_src = neg_src[:num_neg_samples]
        neg_dst = neg_dst[:num_neg_samples]
    return torch.stack([neg_src, neg_dst])


def pretrain_gnn_local(
    features_dict: Mapping[Any, Any],
    edge_index_dict: Mapping[tuple, Any],
    method: str = "link_prediction",
    hyperparams: Mapping[str, Any] | None = None,
    node_to_idx: Mapping[Any, Mapping] | None = None,
) -> Any:
    """Pretrain a `GNNPretrainModel` on the graph; return it in evaluation mode.

    Without torch the result is None. Hyperparameters: `hidden_channels` (32),
    `out_channels` (16), `n_epochs` (50), `lr` (0.01), `mask_ratio` (0.2).
    """
    if method not in PRETRAIN_METHODS:
        names = ", ".join(repr(m) for m in PRETRAIN_METHODS)
        raise ValueError(
            f"pretrain_gnn_local: unknown method {method!r}, expected one of ({names})"
        )
    if not HAS_TORCH_PYG:
        return None
    hyperparams = hyperparams or {}
    hidden = hyperparams.get("hidden_channels", 32)
    out_channels = hyperparams.get("out_channels", 16)
    n_epochs = hyperparams.get("n_epochs", 50)
    lr = hyperparams.get("lr", 0.01)
    mask_ratio = hyperparams.get("mask_ratio", 0.2)

    caller = "pretrain_gnn_local"
    edge_arrays = edge_arrays_of(edge_index_dict, caller)
    with_edges = [e for e, a in edge_arrays.items() if len(a)]
    if with_edges:
        check_trainable_graph(with_edges, what="GNN pretraining")
    node_types = endpoint_types(edge_arrays) or list(features_dict)
    data, _sizes = build_hetero_graph(features_dict, edge_arrays, node_to_idx, node_types, caller)
    if not data.edge_types:
        check_trainable_graph([], what="GNN pretraining")  # no relationship at all: refused
    # Only concepts of the graph have embeddings to decode.
    decoded = {c: f for c, f in features_dict.items() if c in data.node_types}
    model = GNNPretrainModel(data.metadata(), hidden, out_channels, decoded, method)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    epoch = _link_prediction_loss if method == "link_prediction" else _attribute_masking_loss
    for _ in range(n_epochs):
        optimizer.zero_grad()
        loss = epoch(model, data, mask_ratio)
        if loss is not None:
            loss.backward()
            optimizer.step()
    model.eval()
    return model


def _link_prediction_loss(model: Any, data: Any, _mask_ratio: float) -> Any:
    """The mean over edge types of edge-vs-non-edge cross-entropy, or None with no term."""
    z = model(data.x_dict, data.edge_index_dict)
    loss = torch.zeros((), dtype=torch.float32)
    count = 0
    for (src, _rel, dst), index in data.edge_index_dict.items():
        if index.size(1) == 0:
            continue
        z_src, z_dst = z[src], z[dst]
        pos = (z_src[index[0]] * z_dst[index[1]]).sum(dim=-1)
        neg_index = sample_negative_edges(index, z_src.size(0), z_dst.size(0)).to(index.device)
        if neg_index.size(1) == 0:
            continue
        neg = (z_src[neg_index[0]] * z_dst[neg_index[1]]).sum(dim=-1)
        term = F.binary_cross_entropy_with_logits(
            pos, torch.ones_like(pos)
        ) + F.binary_cross_entropy_with_logits(neg, torch.zeros_like(neg))
        loss = loss + term
        count += 1
    return loss / count if count else None


def _attribute_masking_loss(model: Any, data: Any, mask_ratio: float) -> Any:
    """The mean over node types of the reconstruction error on masked entries, or None."""
    masks = {}
    masked_x = {}
    for node_type, x in data.x_dict.items():
        mask = torch.rand(x.shape, device=x.device) < mask_ratio
        masks[node_type] = mask
        masked_x[node_type] = x.masked_fill(mask, 0.0)
    reconstructed = model.decode_features(model(masked_x, data.edge_index_dict))
    loss = torch.zeros((), dtype=torch.float32)
    count = 0
    for node_type, mask in masks.items():
        # A concept without features has no decoder: its ones are not learned.
        if not bool(mask.any()) or node_type not in reconstructed:
            continue
        x = data.x_dict[node_type]
        loss = loss + F.mse_loss(reconstructed[node_type][mask], x[mask])
        count += 1
    return loss / count if count else None
