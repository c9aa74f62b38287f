# The graph reasoner under the second module layout: the very classes of
# korvo_duckdb.reasoners.graph.
# ruff: noqa: F401

from korvo_duckdb.reasoners.graph import (
    Graph,
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)
