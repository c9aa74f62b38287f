from __future__ import annotations

from typing import Any

from korvo_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)
from korvo_duckdb.types import Boolean, Float, Integer, String

# The accepted names for merging parallel edges, and the aggregate each stands
# for. The graph keeps the name: it is what the engine is told.
_AGGREGATORS = {
    "sum": "SUM",
    "max": "MAX",
    "min": "MIN",
    "mean": "AVG",
    "avg": "AVG",
}


def _validate_aggregator(aggregator: Any) -> str | None:
    """The aggregator's normalised name, or None for a multigraph.

    >>> _validate_aggregator("  Mean ")
    'mean'
    """
    if aggregator is None:
        return None
    name = str(aggregator).strip().lower()
    if name in _AGGREGATORS:
        return name
    raise ValueError(
        f"Graph(aggregator={aggregator!r}) is not a supported aggregator. Supported: "
        f"{', '.join(sorted(_AGGREGATORS))}, or None to keep parallel edges as separate "
        "edges (a multigraph)."
    )


class Graph:
    def __init__(
        self,
        model: Any,
        *,
        directed: bool,
        weighted: bool,
        aggregator: str | None = None,
        node_concept: Any = None,
        edge_concept: Any = None,
        edge_src_relationship: Any = None,
        edge_dst_relationship: Any = None,
        edge_weight_relationship: Any = None,
    ) -> None:
        self.model = model
        # Algorithm calls are compiled by the engine from the query tree.
        model.use_cpp_compiler = True
        self.directed = directed
        self.weighted = weighted
        self.aggregator = _validate_aggregator(aggregator)

        if node_concept is None:
            node_concept = model._concepts.get("Node")
            if node_concept is None:
                node_concept = model.Concept("Node", identify_by={"id": String})
        self._node_concept = node_concept

        if edge_concept is None:
            edge_concept = model._concepts.get("Edge")
            if edge_concept is None:
                edge_concept = model.Concept("Edge")
                edge_concept.src = model.Relationship(f"{edge_concept} has src {node_concept}")
                edge_concept.dst = model.Relationship(f"{edge_concept} has dst {node_concept}")
            if weighted and "weight" not in edge_concept.properties:
                edge_concept.weight = model.Property(f"{edge_concept} has weight {Float:weight}")
            edge_src_relationship = edge_concept.src
            edge_dst_relationship = edge_concept.dst
            if weighted:
                edge_weight_relationship = edge_concept.weight
        elif weighted and edge_weight_relationship is None:
            raise ValueError(
                "Graph(edge_concept=..., weighted=True) requires edge_weight_relationship "
                "to be passed alongside it."
            )

        self._edge_concept = edge_concept
        self._edge_src_relationship = edge_src_relationship
        self._edge_dst_relationship = edge_dst_relationship
        self._edge_weight_relationship = edge_weight_relationship
        self.Node = GraphNodeProxy(self)
        self.Edge = GraphEdgeProxy(self)
        self.EdgeSrc = edge_src_relationship
        self.EdgeDst = edge_dst_relationship
        self.EdgeWeight = edge_weight_relationship

    # -- counts ---------------------------------------------------------

    def num_nodes(self) -> GraphAlgorithmRelationship:
        """The number of nodes: one `Integer` column."""
        return GraphAlgorithmRelationship(self, "num_nodes", arity=1, column_types=[Integer])

    def num_edges(self) -> GraphAlgorithmRelationship:
        """The number of edges: one `Integer` column."""
        return GraphAlgorithmRelationship(self, "num_edges", arity=1, column_types=[Integer])

    # -- neighbourhoods and degrees ------------------------------------

    def neighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its neighbours (node, node)."""
        return GraphAlgorithmRelationship(
            self, "neighbor", arity=2, column_types=[self._node_concept, self._node_concept], of=of
        )

    def inneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its in-neighbours (node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "inneighbor",
            arity=2,
            column_types=[self._node_concept, self._node_concept],
            of=of,
        )

    def outneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its out-neighbours (node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "outneighbor",
            arity=2,
            column_types=[self._node_concept, self._node_concept],
            of=of,
        )

    def common_neighbor(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """Pairs of nodes and a neighbour of both (node, node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "common_neighbor",
            arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    def degree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree (node, `Integer`)."""
        return GraphAlgorithmRelationship(
            self, "degree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's in-degree (node, `Integer`)."""
        return GraphAlgorithmRelationship(
            self, "indegree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's out-degree (node, `Integer`)."""
        return GraphAlgorithmRelationship(
            self, "outdegree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def weighted_degree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree weighted by the edge weights (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self, "weighted_degree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    def weighted_indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's weighted in-degree (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self, "weighted_indegree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    def weighted_outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's weighted out-degree (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self, "weighted_outdegree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    # -- centralities ---------------------------------------------------

    def degree_centrality(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree centrality (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self, "degree_centrality", arity=2, column_types=[self._node_concept, Float], of=of
        )

    def eigenvector_centrality(
        self, tolerance: float = 1e-06, max_iter: int = 200, *, diagnostic_info: bool = False
    ) -> GraphAlgorithmRelationship:
        """Each node's eigenvector centrality (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "eigenvector_centrality",
            arity=2,
            column_types=[self._node_concept, Float],
            tolerance=tolerance,
            max_iter=max_iter,
            diagnostic_info=diagnostic_info,
        )

    def betweenness_centrality(
        self, num_pivots: int = 100, *, diagnostic_info: bool = False
    ) -> GraphAlgorithmRelationship:
        """Each node's betweenness centrality, estimated from `num_pivots` pivots (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "betweenness_centrality",
            arity=2,
            column_types=[self._node_concept, Float],
            num_pivots=num_pivots,
            diagnostic_info=diagnostic_info,
        )

    def pagerank(
        self,
        damping_factor: float = 0.85,
        tolerance: float = 1e-06,
        max_iter: int = 200,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's PageRank score (node, `Float`).

        >>> score = Float.ref()  # doctest: +SKIP
        >>> model.where(graph.pagerank()(graph.Node.ref(), score))  # doctest: +SKIP
        """
        return GraphAlgorithmRelationship(
            self,
            "pagerank",
            arity=2,
            column_types=[self._node_concept, Float],
            damping_factor=damping_factor,
            tolerance=tolerance,
            max_iter=max_iter,
            diagnostic_info=diagnostic_info,
        )

    # -- triangles and clustering --------------------------------------

    def triangle(self, *, full: Any = None) -> GraphAlgorithmRelationship:
        """The node triples that form triangles (node, node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "triangle",
            arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept],
            full=full,
        )

    def unique_triangle(self, *, full: Any = None) -> GraphAlgorithmRelationship:
        """Every triangle once (node, node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "unique_triangle",
            arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept],
            full=full,
        )

    def num_triangles(self) -> GraphAlgorithmRelationship:
        """The graph's number of triangles: one `Integer` column."""
        return GraphAlgorithmRelationship(self, "num_triangles", arity=1, column_types=[Integer])

    def triangle_count(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """The number of triangles each node belongs to (node, `Integer`)."""
        return GraphAlgorithmRelationship(
            self, "triangle_count", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def local_clustering_coefficient(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's clustering coefficient (node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "local_clustering_coefficient",
            arity=2,
            column_types=[self._node_concept, Float],
            of=of,
        )

    def average_clustering_coefficient(self) -> GraphAlgorithmRelationship:
        """The graph's average clustering coefficient: one `Float` column."""
        return GraphAlgorithmRelationship(
            self, "average_clustering_coefficient", arity=1, column_types=[Float]
        )

    # -- reachability and connectivity ---------------------------------

    def reachable(
        self,
        *,
        full: Any = None,
        from_: Any = None,
        to: Any = None,
        between: Any = None,
        use_cache: bool = False,
        **kwargs: Any,
    ) -> GraphAlgorithmRelationship:
        """The pairs whose second node can be reached from the first (node, node)."""
        return GraphAlgorithmRelationship(
            self,
            "reachable",
            arity=2,
            column_types=[self._node_concept, self._node_concept],
            full=full,
            from_=from_,
            to=to,
            between=between,
            use_cache=use_cache,
            **kwargs,
        )

    def distance(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """Pairs of nodes with their distance (node, node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "distance",
            arity=3,
            column_types=[self._node_concept, self._node_concept, Float],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    def weakly_connected_component(
        self, *, of: Any = None, use_cache: bool = False, **kwargs: Any
    ) -> GraphAlgorithmRelationship:
        """Each node and the `Integer` identifier of its weakly connected component."""
        return GraphAlgorithmRelationship(
            self,
            "weakly_connected_component",
            arity=2,
            column_types=[self._node_concept, Integer],
            of=of,
            use_cache=use_cache,
            **kwargs,
        )

    def diameter_range(self) -> tuple[GraphAlgorithmRelationship, GraphAlgorithmRelationship]:
        """A lower and an upper bound of the diameter: ("min_bound", "max_bound")."""
        min_bound = GraphAlgorithmRelationship(self, "min_bound", arity=1, column_types=[Integer])
        max_bound = GraphAlgorithmRelationship(self, "max_bound", arity=1, column_types=[Integer])
        return min_bound, max_bound

    def is_connected(self, *, use_cache: bool = False, **kwargs: Any) -> GraphAlgorithmRelationship:
        """Whether the graph is connected: one `Boolean` column."""
        return GraphAlgorithmRelationship(
            self, "is_connected", arity=1, column_types=[Boolean], use_cache=use_cache, **kwargs
        )

    def is_acyclic(self) -> GraphAlgorithmRelationship:
        """Whether the graph has no cycle: one `Boolean` column."""
        return GraphAlgorithmRelationship(self, "is_acyclic", arity=1, column_types=[Boolean])

    # -- similarity -----------------------------------------------------

    def jaccard_similarity(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """The Jaccard similarity of pairs of nodes (node, node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "jaccard_similarity",
            arity=3,
            column_types=[self._node_concept, self._node_concept, Float],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    def cosine_similarity(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """The cosine similarity of pairs of nodes (node, node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "cosine_similarity",
            arity=3,
            column_types=[self._node_concept, self._node_concept, Float],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    def adamic_adar(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """The Adamic-Adar index of pairs of nodes (node, node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "adamic_adar",
            arity=3,
            column_types=[self._node_concept, self._node_concept, Float],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    def preferential_attachment(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """The preferential-attachment score of pairs of nodes (node, node, `Float`)."""
        return GraphAlgorithmRelationship(
            self,
            "preferential_attachment",
            arity=3,
            column_types=[self._node_concept, self._node_concept, Float],
            full=full,
            from_=from_,
            to=to,
            between=between,
        )

    # -- communities ----------------------------------------------------

    def infomap(
        self,
        max_levels: int = 1,
        max_sweeps: int = 10,
        level_tolerance: float = 0.01,
        sweep_tolerance: float = 0.0001,
        teleportation_rate: float = 0.15,
        visit_rate_tolerance: float = 1e-15,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's community by Infomap (node, `Integer` label)."""
        return GraphAlgorithmRelationship(
            self,
            "infomap",
            arity=2,
            column_types=[self._node_concept, Integer],
            max_levels=max_levels,
            max_sweeps=max_sweeps,
            level_tolerance=level_tolerance,
            sweep_tolerance=sweep_tolerance,
            teleportation_rate=teleportation_rate,
            visit_rate_tolerance=visit_rate_tolerance,
            randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info,
        )

    def louvain(
        self,
        max_levels: int = 1,
        max_sweeps: int = 10,
        level_tolerance: float = 0.01,
        sweep_tolerance: float = 0.0001,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's community by Louvain modularity optimisation (node, `Integer` label)."""
        return GraphAlgorithmRelationship(
            self,
            "louvain",
            arity=2,
            column_types=[self._node_concept, Integer],
            max_levels=max_levels,
            max_sweeps=max_sweeps,
            level_tolerance=level_tolerance,
            sweep_tolerance=sweep_tolerance,
            randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info,
        )

    def leiden(
        self, resolution: float = 1.0, max_levels: int = 100, *, of: Any = None
    ) -> GraphAlgorithmRelationship:
        """Each node's community by Leiden (node, `Integer` label); deterministic, no seed.

        Every community is internally connected. A `resolution` above 1.0
        favours more, smaller communities.
        """
        return GraphAlgorithmRelationship(
            self,
            "leiden",
            arity=2,
            column_types=[self._node_concept, Integer],
            resolution=resolution,
            max_levels=max_levels,
            of=of,
        )

    def label_propagation(
        self,
        max_sweeps: int = 10,
        sweep_tolerance: float = 0.0001,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's community by label propagation (node, `Integer` label)."""
        return GraphAlgorithmRelationship(
            self,
            "label_propagation",
            arity=2,
            column_types=[self._node_concept, Integer],
            max_sweeps=max_sweeps,
            sweep_tolerance=sweep_tolerance,
            randomization_seed=randomization_seed,
            diagnostic_info=diagnostic_info,
        )
