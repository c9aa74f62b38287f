"""Graph-algorithm calls as AST text.

A query calls a graph algorithm like a relationship: ``graph.pagerank(p, s)``.
The engine runs the algorithm; the call's text tells it which one, which result
columns it yields (the source first, then the targets), which concepts and
relations make up the graph, how it is weighted and aggregated, and every
parameter the caller recorded:

    [14,pagerank,p,[5,,s][16,pagerank,,<columns><graph options><param_ options>]]

Every name is escaped; only the directed/weighted flags are written as they are.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.ast_text import escape
from korvo_duckdb.compiler.utils import get_alias

__all__ = ["ALGO_COLUMNS", "_serialize_graph_algorithm"]

# Result columns of each algorithm, in order: the first belongs to the call's
# source argument, the rest to its targets.
ALGO_COLUMNS: dict[str, tuple[str, ...]] = {
    "num_nodes": ("count",),
    "num_edges": ("count",),
    "degree": ("node", "node_degree"),
    "indegree": ("node", "node_indegree"),
    "outdegree": ("node", "node_outdegree"),
    "weighted_degree": ("node", "node_weighted_degree"),
    "weighted_indegree": ("node", "node_weighted_indegree"),
    "weighted_outdegree": ("node", "node_weighted_outdegree"),
    "degree_centrality": ("node", "centrality"),
    "pagerank": ("node", "score"),
    "eigenvector_centrality": ("node", "centrality"),
    "betweenness_centrality": ("node", "centrality"),
    "reachable": ("node_u", "node_v"),
    "distance": ("node_u", "node_v", "score"),
    "weakly_connected_component": ("node", "component_id"),
    "min_bound": ("value",),
    "max_bound": ("value",),
    "is_connected": ("connected",),
    "is_acyclic": ("acyclic",),
    "jaccard_similarity": ("node_u", "node_v", "score"),
    "cosine_similarity": ("node_u", "node_v", "score"),
    "adamic_adar": ("node_u", "node_v", "score"),
    "preferential_attachment": ("node_u", "node_v", "score"),
    "infomap": ("node", "community_label"),
    "louvain": ("node", "community_label"),
    "label_propagation": ("node", "community_label"),
    "leiden": ("node", "community_label"),
    "local_clustering_coefficient": ("node", "coefficient"),
    "average_clustering_coefficient": ("coefficient",),
    "neighbor": ("node", "neighbor_node"),
    "inneighbor": ("node", "inneighbor_node"),
    "outneighbor": ("node", "outneighbor_node"),
    "common_neighbor": ("node_u", "node_v", "common_neighbor_node"),
    "triangle": ("node_a", "node_b", "node_c"),
    "unique_triangle": ("node_a", "node_b", "node_c"),
    "num_triangles": ("count",),
    "triangle_count": ("node", "triangle_count"),
}

_EMPTY_PARAMETER_MESSAGE = (
    "{algo}({keyword}=...) was given a {kind}, which resolves to no query alias -- the graph "
    "operator would receive an empty one. This parameter names a node set by its alias, so "
    "pass a concept or a concept reference ({keyword}=Node, or {keyword}=Node.ref()) and "
    "express any predicate on those nodes as an ordinary filter in the query. Selecting a "
    "node set with a relationship is not supported."
)


def _own(obj: Any, name: str) -> Any:
    fields = getattr(obj, "__dict__", None)
    return None if fields is None else fields.get(name)


def _concept_name(concept: Any) -> str:
    return _own(concept, "_concept_name") or concept.name


def _relation_name(relation: Any) -> str:
    if relation is None:
        return ""
    return _own(relation, "_name") or _own(relation, "name") or ""


def _endpoint_concept(graph: Any, relation: Any) -> Any:
    """The concept an edge endpoint relation points at; the node concept when unknown."""
    concept = graph._node_concept
    if relation is None:
        return concept
    target = _own(relation, "target_concept_name")
    if target is None and _own(relation, "prop_obj") is not None:
        target = getattr(relation.prop_obj, "target_concept_name", None)
    if target:
        registered = graph.model._concepts.get(target)
        if registered is not None:
            return registered
    return concept


def _parameter_text(value: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    try:
        return get_alias(value)
    except Exception:  # noqa: BLE001 - an alias lookup that fails falls back to the plain text
        return str(value)


def _constant(name: str, value: str) -> str:
    return "[5," + name + "," + value + "]"


def _serialize_graph_algorithm(node: Any) -> str:
    """The text of a relationship call whose relation is a graph algorithm."""
    rel, args = node.rel, node.args
    source_alias = get_alias(args[0])
    graph = rel.graph
    src_rel = _own(graph, "_edge_src_relationship")
    dst_rel = _own(graph, "_edge_dst_relationship")
    weight_rel = _own(graph, "_edge_weight_relationship")
    fixed = (
        _constant("node_concept", escape(_concept_name(graph._node_concept)))
        + _constant("edge_concept", escape(_concept_name(graph._edge_concept)))
        + _constant("src_concept", escape(_concept_name(_endpoint_concept(graph, src_rel))))
        + _constant("dst_concept", escape(_concept_name(_endpoint_concept(graph, dst_rel))))
        + _constant("src_rel", escape(_relation_name(src_rel)))
        + _constant("dst_rel", escape(_relation_name(dst_rel)))
        + _constant("weight_rel", escape(_relation_name(weight_rel)))
        + _constant("directed", "1" if graph.directed else "0")
        + _constant("weighted", "1" if graph.weighted else "0")
        + _constant("aggregator", escape(graph.aggregator or ""))
    )
    parameters = ""
    for keyword, value in (_own(rel, "kwargs") or {}).items():
        if value is None:
            continue
        text = _parameter_text(value)
        if not text:
            raise ValueError(
                _EMPTY_PARAMETER_MESSAGE.format(
                    algo=_own(rel, "algo_name") or "graph algorithm",
                    keyword=keyword,
                    kind=type(value).__name__,
                )
            )
        parameters += _constant("param_" + escape(keyword), escape(text))
    name = rel.name
    columns = ALGO_COLUMNS.get(name)
    if columns is None:
        raise ValueError(f"no result-column schema registered for graph algorithm '{name}'")
    column_nodes = "".join("[5,," + escape(column) + "]" for column in columns)
    targets = "".join("[5,," + escape(get_alias(arg)) + "]" for arg in args[1:])
    options = "[16," + escape(name) + ",," + column_nodes + fixed + parameters + "]"
    return "[14," + escape(name) + "," + escape(source_alias) + "," + targets + options + "]"
