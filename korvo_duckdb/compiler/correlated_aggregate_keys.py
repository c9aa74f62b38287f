"""An aggregate in a row condition that reads a variable the query binds is taken per it.

``where(L.part(P), L.quantity < 0.2 * avg(L2.quantity).where(L2.part(P)))``
compares each line item with the average over the line items of its own part:
the aggregate's condition names P, which the query binds outside it. Without
``.per(P)`` the engine grouped the query by its selected keys and read the
row's own quantity beside the aggregate, SQL that DuckDB refuses. This prepass
writes what the condition means, ``avg(L2.quantity).per(P).where(L2.part(P))``,
which the per-key compilation answers.

It fires for an aggregate of a filter with no per keys and no window whose
conditions name variables that the query uses outside every aggregate and
that its argument does not read; those variables become its keys, in the
order its conditions meet them. In a query that aggregates, only when they
are all among its group keys (the variables its other projections read); an
existence test is left as it is, a test of each row.

    >>> key_correlated_filter_aggregates(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.expression import ExistsExpression
from korvo_duckdb.node_tree import children, walk
from korvo_duckdb.query import Query, _OrderedVarSetLike

__all__ = ["key_correlated_filter_aggregates"]


def key_correlated_filter_aggregates(query: Any) -> None:
    """Give per keys to the correlated aggregates of `query`'s filters (each member's, for a union)."""
    members = query.__dict__.get("queries")
    if members is not None:
        for member in members:
            key_correlated_filter_aggregates(member)
        return
    filters = query.__dict__.get("filters") or []
    projections = query.__dict__.get("projections") or []
    if not filters:
        return
    candidates = [agg for f in filters for agg in _aggregates_of(f) if _keyless(agg)]
    if not candidates:
        return
    outside = _OrderedVarSetLike()
    for node in (*filters, *projections):
        _variables_outside_aggregates(node, outside)
    grouped_by = None
    if any(_aggregates_of(p) for p in projections):
        # A grouped query takes an aggregate's keys only among its own group keys.
        grouped_by = _OrderedVarSetLike()
        for projection in projections:
            if not _aggregates_of(projection):
                extract_variables(projection, grouped_by)
    for aggregate in candidates:
        named = _OrderedVarSetLike()
        for condition in aggregate.__dict__.get("_filters") or ():
            extract_variables(condition, named)
        read = _OrderedVarSetLike()
        extract_variables(aggregate.__dict__.get("arg"), read)
        # What its argument reads is its own: avg(L.quantity) beside L is not per L.
        shared = [
            v for v in named if any(v is seen for seen in outside) and not any(v is r for r in read)
        ]
        if grouped_by is not None and not all(any(v is g for g in grouped_by) for v in shared):
            continue
        if shared:
            aggregate._per = shared


def _keyless(aggregate: AggregateExpression) -> bool:
    fields = aggregate.__dict__
    return not fields.get("_per") and not fields.get("_over")


# Kept whole: a nested query's aggregates are its own, and an existence test is
# a test of each row already.
_OPAQUE = (AggregateExpression, ExistsExpression, Query)


def _aggregates_of(node: Any) -> list:
    """The outermost aggregates under `node`, nested queries and existence tests left alone."""
    found = []
    for item in walk(node, lambda n: not isinstance(n, _OPAQUE)):
        if isinstance(item, AggregateExpression):
            found.append(item)
    return found


def _variables_outside_aggregates(node: Any, out: Any) -> None:
    if isinstance(node, (AggregateExpression, ExistsExpression)):
        return
    if not _aggregates_of(node):
        extract_variables(node, out)
        return
    for child in children(node):
        _variables_outside_aggregates(child, out)
