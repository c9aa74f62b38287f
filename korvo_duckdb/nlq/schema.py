"""A model's schema as the text an LLM reads before it writes Korvo code.

Concepts come in declaration order, each with its identity keys and its members
(related concepts are usually declared near each other, which reads better than
an alphabetical list): a relationship once, with its reading, and in the block of
the concept it leads to, the call that walks it backwards; then one block per
graph exposed to generated code, with the algorithms that can be called on it.
Only in-memory registries are read.

>>> print(serialize_model_schema(model))  # doctest: +SKIP
Concept Person  (identity: name)
    Person.name -> String
"""

from __future__ import annotations

import re
from typing import Any

__all__ = ["concept_members", "incoming_links", "reverse_call_text", "serialize_model_schema"]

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


# A reading's placeholders as a declaration writes them: "{Concept:Employee}",
# "{Concept:Employee:report}" or "{Primitive:Integer:age}".
_PLACEHOLDER_RE = re.compile(r"\{(Concept|Primitive):([^:{}]+)(?::([^:{}]+))?\}")


def _reading_text(member: Any) -> str | None:
    """The member's reading in plain words ("Employee manages Employee (report)"), or None."""
    fstring = getattr(member, "fstring", None)
    if not isinstance(fstring, str) or "{" not in fstring:
        return None

    def plain(match: re.Match[str]) -> str:
        kind, name, role = match.groups()
        if kind == "Concept":
            return f"{name} ({role})" if role else name
        return role or name

    return _PLACEHOLDER_RE.sub(plain, fstring)


def concept_members(concept: Any) -> list[tuple[str, Any]]:
    """Each member once: a relationship listed under its role name as well as the
    name it was bound to is shown under the bound name alone."""
    listed = concept.properties
    members = []
    for member_name, member in listed.items():
        bound = getattr(member, "name", member_name)
        if bound != member_name and listed.get(bound) is member:
            continue
        members.append((member_name, member))
    return members


def _concept_lines(concept: Any, reverse: list[str]) -> list[str]:
    name = concept._concept_name
    header = f"Concept {name}"
    keys = list(concept.identify_by) if concept.identify_by else []
    if keys:
        header += f"  (identity: {', '.join(str(k) for k in keys)})"
    lines = [header]
    if not concept.properties:
        lines.append("    (no properties declared)")
    for member_name, member in concept_members(concept):
        line = f"    {name}.{member_name} -> {member.target}"
        if member.is_concept_to_concept:
            reading = _reading_text(member)
            line += f'   (relationship: "{reading}")' if reading else "   (relationship)"
        lines.append(line)
    lines += reverse
    lines.append("")
    return lines


def incoming_links(concepts: list) -> dict[str, list[tuple[str, str, Any]]]:
    """Per concept name, the (source concept, member name, member) of every
    concept-valued member that leads to it, self-links included, in declaration order."""
    leading: dict[str, list[tuple[str, str, Any]]] = {}
    for concept in concepts:
        source = concept._concept_name
        for member_name, member in concept_members(concept):
            if member.is_concept_to_concept:
                leading.setdefault(str(member.target), []).append((source, member_name, member))
    return leading


def reverse_call_text(source: str, member_name: str, member: Any, target: str) -> str:
    """How code walks `source.member_name` from its target back to its source."""
    if target == source:
        reading = _reading_text(member) or f"{source} {member_name} {source}"
        return (
            f"for a, b = {source}.ref(), {source}.ref(), where(a.{member_name}(b)) reads "
            f'"{reading}" as a, then b'
        )
    variable = target[:1].lower() or "x"
    return (
        f"for {variable} = {target}.ref(), where({source}.{member_name}({variable})) gives "
        f"the {source} of each {variable}"
    )


def _reverse_lines(concepts: list) -> dict[str, list[str]]:
    """Per concept, the relationships that lead to it, with the call that walks them
    backwards (from the target to its sources); a self-link, both ways."""
    lines: dict[str, list[str]] = {}
    for target, links in incoming_links(concepts).items():
        for source, member_name, member in links:
            label = "(both ways)" if source == target else "(reverse)"
            lines.setdefault(target, []).append(
                f"    {label} {source}.{member_name}: "
                + reverse_call_text(source, member_name, member, target)
            )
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
    concepts = list(model.concepts)
    reverse = _reverse_lines(concepts)
    for concept in concepts:
        lines += _concept_lines(concept, reverse.get(concept._concept_name, []))
    for name, graph in (graphs or {}).items():
        lines += _graph_lines(name, graph)
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
