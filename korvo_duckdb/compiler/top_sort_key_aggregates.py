"""Fast-road prepass: an aggregate used only in an ungrouped top-K sort key is projected.

``where(top(1, desc(count(r).per(r.year)))).select(r.year)`` sorts by a count
that nothing projects. The serialiser's aggregate analysis does not look inside
a top-K node (its keys compile into a QUALIFY or ORDER BY scope of their own),
so the query would get no GROUP BY and the database would refuse the ungrouped
column. Projecting the whole sort-key expression under "__order_aggregate_<n>"
(n its position among the projections) brings the aggregate and its grouping
into view. The engine leaves a column of that name out of the SELECT list it
prints (its ORDER BY holds the expression itself), so the rows never carry it;
only under DISTINCT, whose ORDER BY must name a selected value, does it stay,
and is dropped from the result like every "__" column.

Only the first ungrouped top-K filter is handled, and only sort keys holding an
aggregate are projected. The fast road makes no "__sort_key_" columns: its
post-processing would re-sort rows the SQL already ordered. Its aggregate walk
is its own, so a change to GROUP BY key injection's detection cannot alter it.

    >>> materialize_ungrouped_top_sort_key_aggregates(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.hidden_sort_keys import sort_key_expression
from korvo_duckdb.compiler.prepass_nodes import field_value, has_field
from korvo_duckdb.expression import AliasedExpression, PropertyReference
from korvo_duckdb.std.aggregates import TopExpression
from korvo_duckdb.union_query import UnionQuery

__all__ = [
    "ORDERING_ONLY_PREFIX",
    "_contains_aggregate",
    "materialize_ungrouped_top_sort_key_aggregates",
]

# The engine knows this prefix: such a column is printed only where its SQL needs it.
ORDERING_ONLY_PREFIX = "__order_aggregate_"


def materialize_ungrouped_top_sort_key_aggregates(query: Any) -> None:
    """Project each aggregate-holding sort key of `query`'s first ungrouped top-K filter."""
    if isinstance(query, UnionQuery):
        for member in query.queries:
            materialize_ungrouped_top_sort_key_aggregates(member)
        return
    top = next(
        (
            condition
            for condition in query.filters
            if type(condition) is TopExpression and not field_value(condition, "grouping")
        ),
        None,
    )
    if top is None:
        return
    position = len(query.projections)
    for entry in top.sort_keys:
        key = sort_key_expression(entry)
        if _contains_aggregate(key):
            query.projections.append(AliasedExpression(key, f"{ORDERING_ONLY_PREFIX}{position}"))
            position += 1


def _contains_aggregate(node: Any, visited: set[int] | None = None) -> bool:
    """Whether an `AggregateExpression` is reachable from `node`; each node is walked once."""
    if node is None:
        return False
    if visited is None:
        visited = set()
    if id(node) in visited:
        return False
    visited.add(id(node))
    if type(node) is AggregateExpression:
        return True
    if isinstance(node, PropertyReference):
        return False
    for name in ("left", "right", "expr", "arg"):
        if has_field(node, name) and _contains_aggregate(field_value(node, name), visited):
            return True
    for name in ("exprs", "args"):
        items = field_value(node, name) if has_field(node, name) else None
        for item in items or ():
            inner = item if isinstance(item, list) else (item,)
            if any(_contains_aggregate(element, visited) for element in inner):
                return True
    return False
