"""A model's schema as the text an LLM reads before it writes Korvo code.

Concepts come in declaration order, each with its identity keys and its members
(related concepts are usually declared near each other, which reads better than
an alphabetical list); then one block per graph exposed to generated code, with
the algorithms that can be called on it. Only in-memory registries are read.

>>> print(serialize_model_schema(model))  # doctest: +SKIP
Concept Person  (identity: name)
    Person.name -> String
"""

from __future__ import annotations

from typing import Any

__all__ = ["serialize_model_schema"]

# The algorithm methods every Graph declares, in declaration order, less `leiden`.
_GRAPH_ALGORITHM_METHODS = (
    "num_nodes",
    "num_edges",
    "neighbor",
    "inneighbor",
    "outneighbor",
    "common_neighbor",
    "degree",
    "indegree",
    "outdegree",
    "weighted_degree",
    "weighted_indegree",
    "weighted_outdegree",
    "degree_centrality",
    "eigenvector_centrality",
    "betweenness_centrality",
    "pagerank",
    "triangle",
    "unique_triangle",
    "num_triangles",
    "triangle_count",
    "local_clustering_coefficient",
    "average_clustering_coefficient",
    "reachable",
    "distance",
    "weakly_connected_component",
    "diameter_range",
    "is_connected",
    "is_acyclic",
    "jaccard_similarity",
    "cosine_similarity",
    "adamic_adar",
    "preferential_attachment",
    "infomap",
    "louvain",
    "label_propagation",
)


def _concept_lines(concept: Any) -> list[str]:
    name = concept._concept_name
    header = f"Concept {name}"
    keys = list(concept.identify_by) if concept.identify_by else []
    if keys:
        header += f"  (identity: {', '.join(str(k) for k in keys)})"
    lines = [header]
    if not concept.properties:
        lines.append("    (no properties declared)")
    for member_name, member in concept.properties.items():
        line = f"    {name}.{member_name} -> {member.target}"
        if member.is_concept_to_concept:
            line += "   (relationship)"
        lines.append(line)
    lines.append("")
    return lines


def _graph_lines(name: str, graph: Any) -> list[str]:
    kind = "directed" if graph.directed else "undirected"
    weighting = "weighted" if graph.weighted else "unweighted"
    nodes = graph._node_concept._concept_name
    edges = graph._edge_concept._concept_name
    return [
        f"Graph {name}  ({kind}, {weighting}; nodes: {nodes}, edges: {edges})",
        f"    {name}.Node.ref(...) / {name}.Edge.ref(...) -- reference the concepts above",
        "    Call an algorithm like a relationship inside where(...), e.g. "
        f"{name}.pagerank()(node_ref, score_ref). Available: "
        + ", ".join(_GRAPH_ALGORITHM_METHODS),
        "",
    ]


def serialize_model_schema(model: Any, graphs: dict | None = None) -> str:
    """The schema text of `model` and of the graphs generated code may use."""
    lines: list[str] = []
    for concept in model.concepts:
        lines += _concept_lines(concept)
    for name, graph in (graphs or {}).items():
        lines += _graph_lines(name, graph)
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
