"""The pretraining encoder: the trained network's own layers with optional feature decoders.

Needs torch and torch_geometric: `predictive_pretrain` loads it only when
`HAS_TORCH_PYG` is true. The encoder is `LocalHeteroSAGE` under another name,
so its parameters carry the names, and where the widths agree the shapes,
that a later fit's warm start copies.

>>> model = GNNPretrainModel(data.metadata(), 32, 16, features)  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import torch
from torch_geometric.nn import to_hetero

from korvo_duckdb.reasoners.predictive.adaptive_sage import LocalHeteroSAGE

__all__ = ["BaseSAGEEncoder", "GNNPretrainModel"]


class BaseSAGEEncoder(LocalHeteroSAGE):
    """Two GraphSAGE mean convolutions with a ReLU between them, for one node set.

    It is the trained network itself, whose convolutions stay in their
    low-pass mode here (the node's own projection plus the mean of its
    neighbours'), so the encoder's parameters carry the names, and where
    the widths agree the shapes, that a warm start copies.
    """


class GNNPretrainModel(torch.nn.Module):
    """The heterogeneous encoder and, for attribute masking, one feature decoder per concept."""

    def __init__(
        self,
        metadata: Any,
        hidden_channels: int,
        out_channels: int,
        features_dict: Mapping[Any, Any],
        method: str = "link_prediction",
    ) -> None:
        super().__init__()
        self.method = method
        self.encoder = to_hetero(
            BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum"
        )
        if method == "attribute_masking":
            self.decoders = torch.nn.ModuleDict()
            for concept, features in features_dict.items():
                self.decoders[concept] = torch.nn.Linear(out_channels, features.shape[1])

    def forward(self, x_dict: Any, edge_index_dict: Any) -> Any:
        return self.encoder(x_dict, edge_index_dict)

    def decode_features(self, z_dict: Mapping[Any, Any]) -> dict[Any, Any]:
        """Each decoded concept's reconstructed feature matrix from its embeddings."""
        if self.method != "attribute_masking":
            return {}
        return {concept: decoder(z_dict[concept]) for concept, decoder in self.decoders.items()}
