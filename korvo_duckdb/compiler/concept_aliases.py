"""Which query variables a piece of a query tree uses, by identity.

A query variable is a concept used bare or a `ConceptReference` made by
``.ref()``; two references over one concept are two variables. The walkers add
the identity (``id``) of every variable they reach to the caller's set. The
semijoin rewrite compares such sets to decide whether a filter can move into
a sub-query of its own; the CTE extraction collects the outer projections'.

Nodes are recognised by their exact class name and only the fields listed
below are read: any other attribute read on a concept, a concept variable or
a property reference may declare a property or start a traversal. A visited
set makes each node count once, so a tree that reaches itself (a column
reference into the query that holds it) ends.

    >>> out = set()  # doctest: +SKIP
    >>> collect_concept_aliases(p.age > q.age, out)  # doctest: +SKIP
    >>> out == {id(p), id(q)}  # doctest: +SKIP
    True
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.prepass_nodes import field_value
from korvo_duckdb.union_query import UnionQuery

__all__ = ["collect_concept_aliases", "collect_concept_aliases_from_query"]

_VARIABLE_CLASSES = frozenset({"Concept", "ConceptReference"})

_WINDOW_FIELDS = ("arg", "sort_keys", "grouping")

# The fields each node kind is entered through, in walk order.
_FIELDS_BY_CLASS: dict[str, tuple[str, ...]] = {
    "PropertyReference": ("concept_ref",),
    "PropertyReferenceCall": ("prop_ref", "target"),
    "RelationshipCall": ("args",),
    "Expression": ("left", "right"),
    "ExistsExpression": ("left", "right"),
    "AliasedExpression": ("expr",),
    "PresenceExpression": ("expr",),
    "NegatedExpression": ("expr",),
    "DistinctExpression": ("exprs",),
    "FunctionCallExpression": ("args",),
    "AggregateExpression": ("arg", "_per", "_filters"),
    "SortKey": ("expr",),
    "RankExpression": ("sort_keys", "grouping"),
    "TopExpression": ("sort_keys", "grouping"),
    "WindowAggExpression": ("arg", "grouping"),
    "CumsumExpression": _WINDOW_FIELDS,
    "CumulativeExpression": _WINDOW_FIELDS,
    "LagLeadExpression": _WINDOW_FIELDS,
    "ValueWindowExpression": _WINDOW_FIELDS,
    "_CaseChain": ("arms",),
}

# Column references lead into the query they read, when the caller asks.
_QUERY_FIELD_BY_CLASS = {"QueryColumnReference": "query", "UnionColumnReference": "union_query"}


def collect_concept_aliases(
    node: Any, out: set[int], descend_into_queries: bool = True, visited: set[int] | None = None
) -> None:
    """Add to `out` the identity of every query variable under `node`.

    `node` may be a node, a list or tuple of them, None or a literal. With
    `descend_into_queries` false a column reference into another query adds
    none of that query's variables. Pass one `visited` set to several calls
    to walk each node once across them.
    """
    if visited is None:
        visited = set()
    if isinstance(node, (list, tuple)):
        if id(node) in visited:
            return
        visited.add(id(node))
        for item in node:
            collect_concept_aliases(item, out, descend_into_queries, visited)
        return
    class_name = type(node).__name__
    if class_name in _VARIABLE_CLASSES:
        out.add(id(node))
        return
    fields = _FIELDS_BY_CLASS.get(class_name)
    query_field = _QUERY_FIELD_BY_CLASS.get(class_name)
    if fields is None and query_field is None:
        return
    if id(node) in visited:
        return
    visited.add(id(node))
    if query_field is not None:
        if descend_into_queries:
            collect_concept_aliases_from_query(
                field_value(node, query_field), out, descend_into_queries, visited
            )
        return
    for name in fields:
        collect_concept_aliases(field_value(node, name), out, descend_into_queries, visited)


def collect_concept_aliases_from_query(
    query: Any, out: set[int], descend_into_queries: bool = True, visited: set[int] | None = None
) -> None:
    """Add to `out` the variables of a query's filters and projections (each member's, for a union).

    A union's own projections count too; grouping, sort keys and options do not.
    """
    if visited is None:
        visited = set()
    if query is None or id(query) in visited:
        return
    visited.add(id(query))
    if isinstance(query, UnionQuery):
        for member in query.queries:
            collect_concept_aliases_from_query(member, out, descend_into_queries, visited)
        collect_concept_aliases(query.projections, out, descend_into_queries, visited)
        return
    collect_concept_aliases(query.filters, out, descend_into_queries, visited)
    collect_concept_aliases(query.projections, out, descend_into_queries, visited)
