"""The predictive reasoner: learning over a model's concepts read as a graph.

`predictive_data` reads node keys, features, edge lists and labelled relations
out of DuckDB for the estimators built on top of it.
"""

from __future__ import annotations

__all__: list[str] = []
