from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
