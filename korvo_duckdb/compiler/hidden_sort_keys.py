"""Hidden projections of the sort and partition keys of a ranking or top-K node.

The runner's row post-processing sorts, ranks and cuts result rows per
partition by columns it finds by name: "__sort_key_<i>" for the sort keys in
order, then "__group_key_<n + j>" for the partition keys, n being the number
of sort keys. Columns beginning "__" never reach the user. The compiled SQL's
own ORDER BY, LIMIT and QUALIFY come from the node itself, not these columns.

`append_hidden_key_projections` is the rule; the compile road's unified prepass
applies it to the ranking or top-K node its walk finds. The standalone pass
`inject_sort_and_group_keys` finds the node its own way (a ranking projection,
possibly under one alias, over a top-K filter) and is run by no road.

    >>> inject_sort_and_group_keys(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.prepass_nodes import has_field
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.std.aggregates import RankExpression, TopExpression
from korvo_duckdb.union_query import UnionQuery

__all__ = ["append_hidden_key_projections", "inject_sort_and_group_keys", "sort_key_expression"]


def sort_key_expression(entry: Any) -> Any:
    """What a sort-key entry orders by: its `expr` (a `SortKey`), else the entry itself."""
    return entry.expr if has_field(entry, "expr") else entry


def append_hidden_key_projections(query: Any, source: Any) -> None:
    """Append `source`'s sort keys, then its partition keys, to `query`'s projections.

    The new projections refer to the source's own nodes; the direction is not projected.
    """
    sort_keys = list(source.sort_keys)
    for position, entry in enumerate(sort_keys):
        query.projections.append(
            AliasedExpression(sort_key_expression(entry), f"__sort_key_{position}")
        )
    for position, key in enumerate(source.grouping, start=len(sort_keys)):
        query.projections.append(AliasedExpression(key, f"__group_key_{position}"))


def inject_sort_and_group_keys(query: Any) -> None:
    """Project the keys of `query`'s ranking projection, else of its top-K filter, as hidden columns."""
    if isinstance(query, UnionQuery):
        for member in query.queries:
            inject_sort_and_group_keys(member)
        return
    rank = None
    for projection in query.projections:
        node = projection.expr if isinstance(projection, AliasedExpression) else projection
        if type(node) is RankExpression:
            rank = node
    top = None
    for condition in query.filters:
        if type(condition) is TopExpression:
            top = condition
    source = rank if rank is not None else top
    if source is not None:
        append_hidden_key_projections(query, source)
