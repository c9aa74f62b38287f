"""The hidden columns that row post-processing reads, read off a query's working clone.

A query that selects a ranking or carries a top-K filter may have its rows
ordered and cut in Python, by the sort and partition values the prepasses
project as "__sort_key_<i>" and "__group_key_<n + j>". Whether a compiled
plan's rows take that road is read from the clone the prepasses left, not
from the SQL the engine wrote: the query must ask for it, and the clone must
project the columns it reads. Without them the database has ordered and cut
the rows itself.

`to_sql` leaves those columns out (`strip_postprocess_only_columns`): nothing
post-processes the rows of a text the caller runs. An aggregate sort key is
kept under the ordering-only name instead, which the engine prints only where
its SQL needs it.

    >>> rows_need_postprocessing(query, clone)  # doctest: +SKIP
    False
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb.compiler.top_sort_key_aggregates import ORDERING_ONLY_PREFIX
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.std.aggregates import RankExpression, TopExpression

__all__ = [
    "POSTPROCESS_ONLY_ALIAS_RE",
    "contains_aggregate_or_window",
    "projects_postprocess_columns",
    "rows_need_postprocessing",
    "selects_ranking_or_top",
    "strip_postprocess_only_columns",
]

# "__sort_key_" or "__group_key_" and a decimal number.
POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"__(?:sort|group)_key_[0-9]+")


def selects_ranking_or_top(query: Any) -> bool:
    """Whether `query` selects a ranking (bare or under one alias) or carries a top-K filter."""
    for projection in getattr(query, "projections", None) or ():
        node = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(node, RankExpression):
            return True
    return any(isinstance(f, TopExpression) for f in getattr(query, "filters", None) or ())


def projects_postprocess_columns(clone: Any) -> bool:
    """Whether `clone` projects a column named as post-processing reads one."""
    for projection in clone.__dict__.get("projections") or ():
        if isinstance(projection, AliasedExpression) and _is_postprocess_alias(projection):
            return True
    return False


def rows_need_postprocessing(query: Any, clone: Any) -> bool:
    """Whether the rows of `clone`, the prepassed working copy of `query`, are sorted or cut in Python."""
    return selects_ranking_or_top(query) and projects_postprocess_columns(clone)


def strip_postprocess_only_columns(query: Any) -> None:
    """Drop from `query` (each member of a union) the columns kept only for row post-processing."""
    members = query.__dict__.get("queries")
    if members is not None:
        for member in members:
            strip_postprocess_only_columns(member)
        return
    kept = []
    for position, projection in enumerate(query.projections):
        if not isinstance(projection, AliasedExpression) or not _is_postprocess_alias(projection):
            kept.append(projection)
            continue
        expr = projection.__dict__.get("expr")
        # An aggregate used just in a sort key shows the compiler that the
        # query is grouped, so such a column stays, under the name the engine
        # leaves out of the SELECT list it prints.
        if contains_aggregate_or_window(expr):
            kept.append(AliasedExpression(expr, f"{ORDERING_ONLY_PREFIX}{position}"))
    query.projections = kept


def _is_postprocess_alias(projection: AliasedExpression) -> bool:
    name = projection.__dict__.get("alias_name")
    return isinstance(name, str) and POSTPROCESS_ONLY_ALIAS_RE.fullmatch(name) is not None


def contains_aggregate_or_window(node: Any) -> bool:
    """Whether an aggregate or window node is reachable through expr/exprs/arg/args/left/right.

    Reads each node's own attribute dictionary: looking an attribute up on a
    property reference would build a traversal step.
    """
    if node is None:
        return False
    if is_aggregate_or_window_shaped(node):
        return True
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return False
    if contains_aggregate_or_window(fields.get("expr")):
        return True
    if any(contains_aggregate_or_window(e) for e in fields.get("exprs") or ()):
        return True
    if contains_aggregate_or_window(fields.get("arg")):
        return True
    for item in fields.get("args") or ():
        if isinstance(item, list):
            if any(contains_aggregate_or_window(x) for x in item):
                return True
        elif contains_aggregate_or_window(item):
            return True
    return contains_aggregate_or_window(fields.get("left")) or contains_aggregate_or_window(
        fields.get("right")
    )
