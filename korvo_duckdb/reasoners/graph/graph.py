from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.property import Property
from korvo_duckdb.reasoners.graph.graph_proxies import (
    GraphAlgorithmRelationship,
    GraphEdgeProxy,
    GraphNodeProxy,
)
from korvo_duckdb.relationship import Relationship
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


def _refuse_non_concept(argument: str, value: Any, directed: Any) -> None:
    """A node or edge concept must be a concept; anything else fails only at the first query."""
    if value is None or isinstance(value, Concept):
        return
    link = getattr(value, "prop_obj", value)
    if argument == "edge_concept" and isinstance(link, (Relationship, Property)):
        source = getattr(link, "source_concept_name", None) or "Person"
        target = getattr(link, "target_concept_name", None) or source
        name = getattr(value, "_name", None) or getattr(link, "name", None) or "follows"
        pairs = f"{source}_{name}"
        raise TypeError(
            f"Graph(edge_concept={source}.{name}): edge_concept is the concept whose "
            f"entities are the edges, but {source}.{name} is a relationship. Make a concept "
            "of its pairs, keyed by them, and pass that with its two links:\n"
            f'    {pairs} = model.Concept("{pairs}", identify_by={{"src": {source}, '
            f'"dst": {target}}})\n'
            f"    a, b = {source}.ref(), {target}.ref()\n"
            f"    model.where({source}.{name}(a, b)).define({pairs}.new(src=a, dst=b))\n"
            f"    g = Graph(model, directed={bool(directed)}, weighted=False, "
            f"node_concept={source}, edge_concept={pairs},\n"
            f"              edge_src_relationship={pairs}.src, "
            f"edge_dst_relationship={pairs}.dst)"
        )
    concept = getattr(value, "concept", None)
    hint = (
        f" Pass the concept itself, {argument}={concept._concept_name}."
        if isinstance(concept, Concept)
        else f' Pass a concept of the model, e.g. {argument}=model.Concept("Person").'
    )
    raise TypeError(
        f"Graph({argument}=...) must be a Concept, got {type(value).__name__} {value!r}.{hint}"
    )


class Graph:
    """The model's data seen as a graph: a node concept, an edge concept and its links.

    By default the nodes are the concept "Node" (keyed by a String `id`) and
    the edges the concept "Edge" with the relationships `src` and `dst` and,
    when `weighted`, the property `weight`; both are declared on first use
    and adopted afterwards. `node_concept` and `edge_concept` adopt the
    model's own concepts instead; an edge concept comes with the
    relationships from an edge to its source and destination
    (`edge_src_relationship`, `edge_dst_relationship`) and, when weighted,
    its weight (`edge_weight_relationship`). `aggregator` ("sum", "max",
    "min", "mean", "avg") merges parallel edges; none keeps them apart.

    Every algorithm method returns a relationship that a query calls with
    one variable per result column, or reads whole with `to_df()`; the
    engine runs the algorithm when the query runs, over the data as it is
    then.

    >>> model = Model("roads")
    >>> g = Graph(model, directed=True, weighted=True)
    >>> model.define(*(g.Node.new(id=name) for name in "abcd"))
    <korvo_duckdb.model.Model object at ...>
    >>> roads = model.data(pd.DataFrame({"a": ["a", "b", "c", "a"], "b": ["b", "c", "a", "d"],
    ...                                  "km": [1.0, 2.0, 3.0, 5.0]}))
    >>> model.define(g.Edge.new(src=g.Node.lookup(id=roads.a), dst=g.Node.lookup(id=roads.b),
    ...                         weight=roads.km))
    RuleBuilder(Edge.new(...))
    >>> g.num_edges().to_dict()
    [{'var_0': 4}]
    >>> start, end, km = g.Node.ref(), g.Node.ref(), Float.ref("km")
    >>> rows = model.select(end.id, km).where(g.distance(from_=start)(start, end, km),
    ...                                       start.id == "a").to_df()
    >>> print(rows.sort_values("id").to_string(index=False))
    id  km
     a 0.0
     b 1.0
     c 3.0
     d 5.0

    A relationship between two concepts is not an edge concept: make a
    concept of its pairs, keyed by them, and pass that (see the message of
    ``Graph(..., edge_concept=Person.follows)``).
    """

    @checked_options()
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
        _refuse_non_concept("node_concept", node_concept, directed)
        _refuse_non_concept("edge_concept", edge_concept, directed)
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
        """The number of nodes: one `Integer` column.

        >>> g.num_nodes().to_dict()
        [{'var_0': 4}]
        """
        return GraphAlgorithmRelationship(self, "num_nodes", arity=1, column_types=[Integer])

    def num_edges(self) -> GraphAlgorithmRelationship:
        """The number of edges: one `Integer` column.

        >>> g.num_edges().to_dict()
        [{'var_0': 4}]
        """
        return GraphAlgorithmRelationship(self, "num_edges", arity=1, column_types=[Integer])

    # -- neighbourhoods and degrees ------------------------------------

    def neighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its neighbours (node, node).

        >>> a, b = g.Node.ref(), g.Node.ref()
        >>> rows = model.select(a.id.alias("a"), b.id.alias("b")).where(g.neighbor()(a, b)).to_df()
        >>> print(rows.sort_values(["a", "b"]).to_string(index=False))
        a b
        a b
        a c
        a d
        b a
        b c
        c a
        c b
        d a
        """
        return GraphAlgorithmRelationship(
            self, "neighbor", arity=2, column_types=[self._node_concept, self._node_concept], of=of
        )

    def inneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its in-neighbours (node, node).

        >>> a, b = g.Node.ref(), g.Node.ref()
        >>> rows = model.select(a.id.alias("a"), b.id.alias("b")).where(g.inneighbor()(a, b)).to_df()
        >>> print(rows.sort_values(["a", "b"]).to_string(index=False))
        a b
        a c
        b a
        c b
        d a
        """
        return GraphAlgorithmRelationship(
            self,
            "inneighbor",
            arity=2,
            column_types=[self._node_concept, self._node_concept],
            of=of,
        )

    def outneighbor(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node and each of its out-neighbours (node, node).

        >>> a, b = g.Node.ref(), g.Node.ref()
        >>> rows = model.select(a.id.alias("a"), b.id.alias("b")).where(g.outneighbor()(a, b)).to_df()
        >>> print(rows.sort_values(["a", "b"]).to_string(index=False))
        a b
        a b
        a d
        b c
        c a
        """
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
        """Pairs of nodes and a neighbour of both (node, node, node).

        >>> a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
        >>> query = model.select(a.id.alias("a"), b.id.alias("b"), c.id.alias("c"))
        >>> rows = query.where(g.common_neighbor()(a, b, c)).to_df()
        >>> print(rows.sort_values(["a", "b", "c"]).to_string(index=False))
        a b c
        a b c
        a c b
        b a c
        b c a
        b d a
        c a b
        c b a
        c d a
        d b a
        d c a
        """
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
        """Each node's degree (node, `Integer`).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.degree()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  3
         b  2
         c  2
         d  1
        """
        return GraphAlgorithmRelationship(
            self, "degree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's in-degree (node, `Integer`).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.indegree()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  1
         c  1
         d  1
        """
        return GraphAlgorithmRelationship(
            self, "indegree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's out-degree (node, `Integer`).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.outdegree()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  2
         b  1
         c  1
         d  0
        """
        return GraphAlgorithmRelationship(
            self, "outdegree", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def weighted_degree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree weighted by the edge weights (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.weighted_degree()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id   v
         a 9.0
         b 3.0
         c 5.0
         d 5.0
        """
        return GraphAlgorithmRelationship(
            self, "weighted_degree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    def weighted_indegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's weighted in-degree (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.weighted_indegree()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id   v
         a 3.0
         b 1.0
         c 2.0
         d 5.0
        """
        return GraphAlgorithmRelationship(
            self, "weighted_indegree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    def weighted_outdegree(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's weighted out-degree (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.weighted_outdegree()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id   v
         a 6.0
         b 2.0
         c 3.0
         d 0.0
        """
        return GraphAlgorithmRelationship(
            self, "weighted_outdegree", arity=2, column_types=[self._node_concept, Float], of=of
        )

    # -- centralities ---------------------------------------------------

    def degree_centrality(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's degree centrality (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.degree_centrality()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     v
         a 1.000
         b 0.667
         c 0.667
         d 0.333
        """
        return GraphAlgorithmRelationship(
            self, "degree_centrality", arity=2, column_types=[self._node_concept, Float], of=of
        )

    @checked_options()
    def eigenvector_centrality(
        self, tolerance: float = 1e-06, max_iter: int = 200, *, diagnostic_info: bool = False
    ) -> GraphAlgorithmRelationship:
        """Each node's eigenvector centrality (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.eigenvector_centrality()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     v
         a 0.329
         b 0.181
         c 0.199
         d 0.905
        """
        return GraphAlgorithmRelationship(
            self,
            "eigenvector_centrality",
            arity=2,
            column_types=[self._node_concept, Float],
            tolerance=tolerance,
            max_iter=max_iter,
            diagnostic_info=diagnostic_info,
        )

    @checked_options()
    def betweenness_centrality(
        self, num_pivots: int = 100, *, diagnostic_info: bool = False
    ) -> GraphAlgorithmRelationship:
        """Each node's betweenness centrality, estimated from `num_pivots` pivots (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.betweenness_centrality()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     v
         a 0.500
         b 0.167
         c 0.333
         d 0.000
        """
        return GraphAlgorithmRelationship(
            self,
            "betweenness_centrality",
            arity=2,
            column_types=[self._node_concept, Float],
            num_pivots=num_pivots,
            diagnostic_info=diagnostic_info,
        )

    @checked_options()
    def pagerank(
        self,
        damping_factor: float = 0.85,
        tolerance: float = 1e-06,
        max_iter: int = 200,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's PageRank score (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.pagerank()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     v
         a 0.302
         b 0.148
         c 0.231
         d 0.319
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
        """The node triples that form triangles (node, node, node).

        >>> a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
        >>> query = model.select(a.id.alias("a"), b.id.alias("b"), c.id.alias("c"))
        >>> rows = query.where(g.triangle()(a, b, c)).to_df()
        >>> print(rows.sort_values(["a", "b", "c"]).to_string(index=False))
        a b c
        a b c
        a c b
        b a c
        b c a
        c a b
        c b a
        """
        return GraphAlgorithmRelationship(
            self,
            "triangle",
            arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept],
            full=full,
        )

    def unique_triangle(self, *, full: Any = None) -> GraphAlgorithmRelationship:
        """Every triangle once (node, node, node).

        >>> a, b, c = g.Node.ref(), g.Node.ref(), g.Node.ref()
        >>> query = model.select(a.id.alias("a"), b.id.alias("b"), c.id.alias("c"))
        >>> rows = query.where(g.unique_triangle()(a, b, c)).to_df()
        >>> print(rows.sort_values(["a", "b", "c"]).to_string(index=False))
        a b c
        a b c
        """
        return GraphAlgorithmRelationship(
            self,
            "unique_triangle",
            arity=3,
            column_types=[self._node_concept, self._node_concept, self._node_concept],
            full=full,
        )

    def num_triangles(self) -> GraphAlgorithmRelationship:
        """The graph's number of triangles: one `Integer` column.

        >>> g.num_triangles().to_dict()
        [{'var_0': 1}]
        """
        return GraphAlgorithmRelationship(self, "num_triangles", arity=1, column_types=[Integer])

    def triangle_count(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """The number of triangles each node belongs to (node, `Integer`).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.triangle_count()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  1
         c  1
         d  0
        """
        return GraphAlgorithmRelationship(
            self, "triangle_count", arity=2, column_types=[self._node_concept, Integer], of=of
        )

    def local_clustering_coefficient(self, *, of: Any = None) -> GraphAlgorithmRelationship:
        """Each node's clustering coefficient (node, `Float`).

        >>> n, v = g.Node.ref(), Float.ref("v")
        >>> rows = model.select(n.id, v).where(g.local_clustering_coefficient()(n, v)).to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     v
         a 0.333
         b 1.000
         c 1.000
         d 0.000
        """
        return GraphAlgorithmRelationship(
            self,
            "local_clustering_coefficient",
            arity=2,
            column_types=[self._node_concept, Float],
            of=of,
        )

    def average_clustering_coefficient(self) -> GraphAlgorithmRelationship:
        """The graph's average clustering coefficient: one `Float` column.

        >>> g.average_clustering_coefficient().to_dict()
        [{'var_0': 0.5833333333333333}]
        """
        return GraphAlgorithmRelationship(
            self, "average_clustering_coefficient", arity=1, column_types=[Float]
        )

    # -- reachability and connectivity ---------------------------------

    @checked_options()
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
        """The pairs whose second node can be reached from the first (node, node).

        >>> a, b = g.Node.ref(), g.Node.ref()
        >>> rows = model.select(a.id.alias("a"), b.id.alias("b")).where(g.reachable()(a, b)).to_df()
        >>> print(rows.sort_values(["a", "b"]).to_string(index=False))
        a b
        a a
        a b
        a c
        a d
        b a
        b b
        b c
        b d
        c a
        c b
        c c
        c d
        d d
        """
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
        """Pairs of nodes with their distance (node, node, `Float`).

        >>> a, b, x = g.Node.ref(), g.Node.ref(), Float.ref("x")
        >>> rows = model.select(b.id, x).where(g.distance(from_=a)(a, b, x), a.id == "a").to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id   x
         a 0.0
         b 1.0
         c 3.0
         d 5.0
        """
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

    @checked_options()
    def weakly_connected_component(
        self, *, of: Any = None, use_cache: bool = False, **kwargs: Any
    ) -> GraphAlgorithmRelationship:
        """Each node and the `Integer` identifier of its weakly connected component.

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.weakly_connected_component()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  1
         c  1
         d  1
        """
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
        """A lower and an upper bound of the diameter: ("min_bound", "max_bound").

        >>> low, high = g.diameter_range()
        >>> low.to_dict(), high.to_dict()
        ([{'var_0': 3}], [{'var_0': 3}])
        """
        min_bound = GraphAlgorithmRelationship(self, "min_bound", arity=1, column_types=[Integer])
        max_bound = GraphAlgorithmRelationship(self, "max_bound", arity=1, column_types=[Integer])
        return min_bound, max_bound

    @checked_options()
    def is_connected(self, *, use_cache: bool = False, **kwargs: Any) -> GraphAlgorithmRelationship:
        """Whether the graph is connected: one `Boolean` column.

        >>> g.is_connected().to_dict()
        [{'var_0': True}]
        """
        return GraphAlgorithmRelationship(
            self, "is_connected", arity=1, column_types=[Boolean], use_cache=use_cache, **kwargs
        )

    def is_acyclic(self) -> GraphAlgorithmRelationship:
        """Whether the graph has no cycle: one `Boolean` column.

        >>> g.is_acyclic().to_dict()
        [{'var_0': False}]
        """
        return GraphAlgorithmRelationship(self, "is_acyclic", arity=1, column_types=[Boolean])

    # -- similarity -----------------------------------------------------

    def jaccard_similarity(
        self, *, full: Any = None, from_: Any = None, to: Any = None, between: Any = None
    ) -> GraphAlgorithmRelationship:
        """The Jaccard similarity of pairs of nodes (node, node, `Float`).

        >>> a, b, x = g.Node.ref(), g.Node.ref(), Float.ref("x")
        >>> rows = model.select(b.id, x).where(g.jaccard_similarity(from_=a)(a, b, x), a.id == "a").to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id    x
         b 0.25
         c 0.25
        """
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
        """The cosine similarity of pairs of nodes (node, node, `Float`).

        >>> a, b, x = g.Node.ref(), g.Node.ref(), Float.ref("x")
        >>> rows = model.select(b.id, x).where(g.cosine_similarity(from_=a)(a, b, x), a.id == "a").to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     x
         b 0.408
         c 0.408
        """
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
        """The Adamic-Adar index of pairs of nodes (node, node, `Float`).

        >>> a, b, x = g.Node.ref(), g.Node.ref(), Float.ref("x")
        >>> rows = model.select(b.id, x).where(g.adamic_adar(from_=a)(a, b, x), a.id == "a").to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id     x
         b 1.443
         c 1.443
        """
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
        """The preferential-attachment score of pairs of nodes (node, node, `Float`).

        >>> a, b, x = g.Node.ref(), g.Node.ref(), Float.ref("x")
        >>> rows = model.select(b.id, x).where(g.preferential_attachment(from_=a)(a, b, x), a.id == "a").to_df()
        >>> print(rows.sort_values("id").round(3).to_string(index=False))
        id   x
         b 6.0
         c 6.0
        """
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

    @checked_options()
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
        """Each node's community by Infomap (node, `Integer` label).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.infomap()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  1
         c  1
         d  2
        """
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

    @checked_options()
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
        """Each node's community by Louvain modularity optimisation (node, `Integer` label).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.louvain()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  2
         c  2
         d  1
        """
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

    @checked_options()
    def leiden(
        self, resolution: float = 1.0, max_levels: int = 100, *, of: Any = None
    ) -> GraphAlgorithmRelationship:
        """Each node's community by Leiden (node, `Integer` label); deterministic, no seed.

        Every community is internally connected. A `resolution` above 1.0
        favours more, smaller communities.

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.leiden()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  2
         c  2
         d  1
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

    @checked_options()
    def label_propagation(
        self,
        max_sweeps: int = 10,
        sweep_tolerance: float = 0.0001,
        randomization_seed: int = 8675309,
        *,
        diagnostic_info: bool = False,
    ) -> GraphAlgorithmRelationship:
        """Each node's community by label propagation (node, `Integer` label).

        >>> n, v = g.Node.ref(), Integer.ref("v")
        >>> rows = model.select(n.id, v).where(g.label_propagation()(n, v)).to_df()
        >>> print(rows.sort_values("id").to_string(index=False))
        id  v
         a  1
         b  1
         c  1
         d  1
        """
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
