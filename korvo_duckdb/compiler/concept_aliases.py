"""Which query variables a piece of a query tree uses, by identity.

A query variable is a concept used bare or a `ConceptReference` made by
``.ref()``; two references over one concept are two variables. The walkers add
the identity (``id``) of every variable they reach to the caller's set. The
semijoin rewrite compares such sets to decide whether a filter can move into
a sub-query of its own; the CTE extraction collects the outer projections'.

Nodes are recognised by their exact class and only the fields listed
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

from collections.abc import Callable
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.prepass_nodes import field_value
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.query import QueryColumnReference
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

__all__ = ["collect_concept_aliases", "collect_concept_aliases_from_query", "concept_references"]

_VARIABLE_CLASSES = frozenset({Concept, ConceptReference})

_WINDOW_FIELDS = ("arg", "sort_keys", "grouping")

# The fields each node kind is entered through, in walk order.
_FIELDS_BY_CLASS: dict[type, tuple[str, ...]] = {
    PropertyReference: ("concept_ref",),
    PropertyReferenceCall: ("prop_ref", "target"),
    RelationshipCall: ("args",),
    Expression: ("left", "right"),
    ExistsExpression: ("left", "right"),
    AliasedExpression: ("expr",),
    PresenceExpression: ("expr",),
    NegatedExpression: ("expr",),
    DistinctExpression: ("exprs",),
    FunctionCallExpression: ("args",),
    AggregateExpression: ("arg", "_per", "_filters"),
    SortKey: ("expr",),
    RankExpression: ("sort_keys", "grouping"),
    TopExpression: ("sort_keys", "grouping"),
    WindowAggExpression: ("arg", "grouping"),
    CumsumExpression: _WINDOW_FIELDS,
    CumulativeExpression: _WINDOW_FIELDS,
    LagLeadExpression: _WINDOW_FIELDS,
    ValueWindowExpression: _WINDOW_FIELDS,
    _CaseChain: ("arms",),
}

# Column references lead into the query they read, when the caller asks.
_QUERY_FIELD_BY_CLASS = {QueryColumnReference: "query", UnionColumnReference: "union_query"}


def collect_concept_aliases(
    node: Any, out: set[int], descend_into_queries: bool = True, visited: set[int] | None = None
) -> None:
    """Add to `out` the identity of every query variable under `node`.

    `node` may be a node, a list or tuple of them, None or a literal. With
    `descend_into_queries` false a column reference into another query adds
    none of that query's variables. Pass one `visited` set to several calls
    to walk each node once across them.
    """
    _walk(
        node,
        lambda variable: out.add(id(variable)),
        descend_into_queries,
        set() if visited is None else visited,
    )


def collect_concept_aliases_from_query(
    query: Any, out: set[int], descend_into_queries: bool = True, visited: set[int] | None = None
) -> None:
    """Add to `out` the variables of a query's filters and projections (each member's, for a union).

    A union's own projections count too; grouping, sort keys and options do not.
    """
    _walk_query(
        query,
        lambda variable: out.add(id(variable)),
        descend_into_queries,
        set() if visited is None else visited,
    )


def concept_references(node: Any, descend_into_queries: bool = False) -> list:
    """The `ConceptReference` objects under `node`, each once, in walk order.

    Unlike the identity sets above this hands back the variables themselves
    (bare concepts are left out: they are one shared object anyway).
    """
    found: dict[int, Any] = {}

    def record(variable: Any) -> None:
        if type(variable) is ConceptReference:
            found.setdefault(id(variable), variable)

    _walk(node, record, descend_into_queries, set())
    return list(found.values())


def _walk(node: Any, record: Callable[[Any], None], descend: bool, visited: set[int]) -> None:
    if isinstance(node, (list, tuple)):
        if id(node) in visited:
            return
        visited.add(id(node))
        for item in node:
            _walk(item, record, descend, visited)
        return
    kind = type(node)
    if kind in _VARIABLE_CLASSES:
        record(node)
        return
    fields = _FIELDS_BY_CLASS.get(kind)
    query_field = _QUERY_FIELD_BY_CLASS.get(kind)
    if fields is None and query_field is None:
        return
    if id(node) in visited:
        return
    visited.add(id(node))
    if query_field is not None:
        if descend:
            _walk_query(field_value(node, query_field), record, descend, visited)
        return
    for name in fields:
        _walk(field_value(node, name), record, descend, visited)


def _walk_query(
    query: Any, record: Callable[[Any], None], descend: bool, visited: set[int]
) -> None:
    if query is None or id(query) in visited:
        return
    visited.add(id(query))
    if isinstance(query, UnionQuery):
        for member in query.queries:
            _walk_query(member, record, descend, visited)
        _walk(query.projections, record, descend, visited)
        return
    _walk(query.filters, record, descend, visited)
    _walk(query.projections, record, descend, visited)
