"""The predictive reasoner: learning over a model's concepts read as a graph.

`GNN` learns a label for the nodes of one concept from the features of every
concept and the relationships between them; `PropertyTransformer` declares
which properties become features and encodes them.

>>> from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer  # doctest: +SKIP
"""

from __future__ import annotations

from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

__all__ = ["GNN", "PropertyTransformer"]
