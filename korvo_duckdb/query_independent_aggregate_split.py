"""Ungrouped aggregates over unrelated sources, each computed on its own.

``select(sum(spend[1]).alias("s"), count(Pet).alias("n"))`` would join the
embedded query and the concept table in one FROM clause, a cross join that
multiplies each aggregate by the other source's rows; the ordinary road
refuses it. Without grouping every aggregate is one value, so running each
projection as its own query and putting the values side by side answers what
uncorrelated scalar subqueries would. `split_independent_scalar_aggregates`
accepts only that shape, from the expression tree alone, and changes nothing.

    >>> split_independent_scalar_aggregates(query).to_df()  # doctest: +SKIP
          s  n
    0  21.0  6
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
)
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

# Nodes that wrap one expression, walked through it.
_WRAPPERS = frozenset({AliasedExpression, PresenceExpression, NegatedExpression})

__all__ = ["split_independent_scalar_aggregates"]

_DEPTH_LIMIT = 12
_SPLIT_MARK = "_independent_aggregate_split"
_NO_ROWS_MESSAGE = (
    "an aggregate projection returned no rows when run on its own; this shape cannot be "
    "stitched (see query_independent_aggregate_split)"
)
_COLUMNS_MESSAGE = (
    "expected exactly one column from a single-projection aggregate query, got {columns}"
)


class _IndependentAggregateResult:
    """The answer of an accepted query: one sub-query per projection, stitched into one row."""

    def __init__(self, query: Any) -> None:
        self.query = query

    def to_dict(self) -> list[dict]:
        query = self.query
        row: dict = {}
        for projection in query.projections:
            sub = query.model.where(*query.filters).select(projection)
            setattr(sub, _SPLIT_MARK, True)
            records = sub.to_dict()
            if not records:
                raise ValueError(_NO_ROWS_MESSAGE)
            first = records[0]
            if len(first) != 1:
                raise ValueError(_COLUMNS_MESSAGE.format(columns=list(first)))
            ((name, value),) = first.items()
            if name in row:
                counter = 1
                while f"{name}_{counter}" in row:
                    counter += 1
                name = f"{name}_{counter}"
            row[name] = value
        return [row]

    def to_df(self) -> pd.DataFrame:
        return pd.DataFrame(self.to_dict())


def split_independent_scalar_aggregates(query: Any) -> _IndependentAggregateResult | None:
    """The stitched answer of ungrouped aggregates over several sources, or None to decline."""
    fields = query.__dict__
    if fields.get(_SPLIT_MARK):
        return None
    if fields.get("grouping") or fields.get("_is_rollup"):
        return None
    projections = list(query.projections)
    if len(projections) < 2:
        return None
    if query.filters and not _filters_read_only_one_embedded_query(query):
        return None
    if not all(_is_scalar_aggregate(p) for p in projections):
        return None
    if not any(_reads_embedded_query(p) for p in projections):
        return None
    return _IndependentAggregateResult(query)


def _unwrap(projection: Any) -> Any:
    return projection.expr if isinstance(projection, AliasedExpression) else projection


def _is_scalar_aggregate(projection: Any) -> bool:
    node = _unwrap(projection)
    return isinstance(node, AggregateExpression) and not getattr(node, "_per", None)


def _reads_embedded_query(projection: Any) -> bool:
    """Whether a set operation, a query or a set operation's column is under `projection`."""
    visited: set[int] = set()

    def walk(node: Any, depth: int = 0) -> bool:
        if node is None or depth > _DEPTH_LIMIT or id(node) in visited:
            return False
        visited.add(id(node))
        if isinstance(node, (UnionQuery, Query, UnionColumnReference)):
            return True
        fields = getattr(node, "__dict__", None)
        if not isinstance(fields, dict):
            return False
        for name in ("expr", "arg", "left", "right"):
            if name in fields and walk(fields[name], depth + 1):
                return True
        for name in ("args", "exprs"):
            items = fields.get(name)
            if isinstance(items, (list, tuple)) and any(walk(i, depth + 1) for i in items):
                return True
        return False

    return walk(_unwrap(projection))


def _collect_outer_sources(node: Any, out: set, depth: int = 0) -> None:
    """Add to `out` each relation the outer query reads from `node`; unknown nodes count too."""
    if node is None:
        return
    if isinstance(node, (list, tuple)):
        for item in node:
            _collect_outer_sources(item, out, depth + 1)
        return
    if depth > _DEPTH_LIMIT:
        out.add(("unknown", "depth-limit"))
        return
    kind = type(node)
    fields = getattr(node, "__dict__", {})
    if kind is UnionQuery or kind is Query:
        out.add(("query", id(node)))
    elif kind is UnionColumnReference:
        out.add(("query", id(fields.get("union_query"))))
    elif kind is QueryColumnReference:
        out.add(("query", id(fields.get("query"))))
    elif kind is Concept or kind is ConceptReference:
        out.add(("concept", id(node)))
    elif kind is PropertyReference:
        _collect_outer_sources(fields.get("concept_ref"), out, depth + 1)
    elif kind is AggregateExpression:
        for child in ("arg", "_per", "_filters"):
            _collect_outer_sources(fields.get(child), out, depth + 1)
    elif kind in _WRAPPERS:
        _collect_outer_sources(fields.get("expr"), out, depth + 1)
    elif kind is DistinctExpression:
        _collect_outer_sources(fields.get("exprs"), out, depth + 1)
    elif kind is FunctionCallExpression:
        _collect_outer_sources(fields.get("args"), out, depth + 1)
    elif kind is Expression or kind is ExistsExpression:
        _collect_outer_sources(fields.get("left"), out, depth + 1)
        _collect_outer_sources(fields.get("right"), out, depth + 1)
    elif isinstance(node, BaseExpression):
        out.add(("unknown", kind.__name__))


def _filters_read_only_one_embedded_query(query: Any) -> bool:
    """Whether every projection and filter reads one and the same embedded query, and nothing else."""
    sources: set = set()
    for projection in query.projections:
        _collect_outer_sources(_unwrap(projection), sources)
    for flt in query.filters:
        _collect_outer_sources(flt, sources)
    return len(sources) == 1 and next(iter(sources))[0] == "query"
