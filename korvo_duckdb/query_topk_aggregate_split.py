"""Aggregates over a top-K selection, answered as an inner top-K query and an outer aggregate.

``where(top(3, item.score)).select(sum(item.score))`` asks for the sum of the
three best scores. In one flat statement the aggregate collapses every row
before ORDER BY and LIMIT apply (and DuckDB refuses the sort key beside an
aggregate without GROUP BY). `split_topk_aggregate_query` answers the shape

    select(agg(x), ...).where(top(k, key), other_filters...)

with an inner query that keeps every filter (the window included) and projects
the raw values the aggregates read, held as the rows of a CTE-backed concept,
and an outer query, without filters, whose aggregates read that concept.
It declines (None) a rollup, a window with ``.per(...)``, a distinct-first
window, a window without sort keys, a projection without an aggregate, and an
aggregate with its own ``.per(...)`` or ``.where(...)``.

`_rewrite_aggregates` rebuilds a projection over the inner query's columns; the
aggregates it replaces are found by the shape module's `collect_aggregates`.

    >>> outer = split_topk_aggregate_query(query)  # doctest: +SKIP
"""

from __future__ import annotations

import copy
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import AliasedExpression, DistinctExpression, FunctionCallExpression
from korvo_duckdb.query import Query, _OrderedVarSetLike
from korvo_duckdb.query_split_concepts import split_concept
from korvo_duckdb.query_split_shapes import AGGREGATE_SLOTS, ungrouped_window
from korvo_duckdb.query_split_shapes import collect_aggregates as _collect_aggregates
from korvo_duckdb.std.aggregates import SortKey

__all__ = ["split_topk_aggregate_query"]

_COLUMN_PREFIX = "drev_topk_col_"
_CONCEPT_PREFIX = "topk_"
_WINDOW_KINDS = ("top", "bottom")


# ----------------------------------------------------------------------
# Aggregate walkers
# ----------------------------------------------------------------------


def _rewrite_aggregates(node: Any, replacements: dict[int, Any]) -> Any:
    """A copy of `node` whose aggregates read `replacements[id(aggregate)]`; `node` is unchanged.

    Only the aggregates and the nodes above them are rebuilt; the rest is shared.
    A new aggregate keeps its function and a string_join's separator, nothing else.
    """
    if node is None:
        return None
    if isinstance(node, AggregateExpression):
        rebuilt = AggregateExpression(node.func, replacements[id(node)])
        separator = node.__dict__.get("_sep")
        if separator is not None:
            rebuilt._sep = separator
        return rebuilt
    if isinstance(node, AliasedExpression):
        return AliasedExpression(_rewrite_aggregates(node.expr, replacements), node.alias_name)
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return node
    if "left" in fields and "right" in fields and "op" in fields:
        left = _rewrite_aggregates(fields["left"], replacements)
        return type(node)(left, fields["op"], _rewrite_aggregates(fields["right"], replacements))
    if isinstance(node, FunctionCallExpression):
        return FunctionCallExpression(
            node.func_name, [_rewrite_aggregates(arg, replacements) for arg in node.args]
        )
    found: list = []
    _collect_aggregates(node, found)
    if not found:
        return node
    # Any other node with an aggregate below (a distinct, a negation, ...):
    # a shallow copy with its walked slots rewritten.
    rebuilt = copy.copy(node)
    for slot in AGGREGATE_SLOTS:
        if slot in fields:
            value = fields[slot]
            if slot == "exprs":
                value = [_rewrite_aggregates(item, replacements) for item in value or ()]
            else:
                value = _rewrite_aggregates(value, replacements)
            setattr(rebuilt, slot, value)
    if "args" in fields and fields["args"] is not None:
        rebuilt.args = [
            [_rewrite_aggregates(inner, replacements) for inner in item]
            if isinstance(item, list)
            else _rewrite_aggregates(item, replacements)
            for item in fields["args"]
        ]
    return rebuilt


# ----------------------------------------------------------------------
# The split
# ----------------------------------------------------------------------


def split_topk_aggregate_query(query: Any) -> Any:
    """The outer query aggregating over `query`'s top-K rows, or None when the shape differs.

    A declined query, its model and the engine's catalog are left as they
    were. A split leaves one CTE-backed concept in the model and the catalog,
    shared by every run of the same inner query.
    """
    matched = _match_shape(query)
    if matched is None:
        return None
    return _build_outer(query, *matched)


def _match_shape(query: Any) -> tuple[Any, bool, list, list] | None:
    """(window, distinct form, top-level items, aggregates) when `query` has the split's shape."""
    window = ungrouped_window(query, _WINDOW_KINDS)
    if window is None:
        return None
    projections = query.__dict__.get("projections") or []
    was_distinct = len(projections) == 1 and isinstance(projections[0], DistinctExpression)
    items = list(projections[0].exprs or ()) if was_distinct else list(projections)
    if not items:
        return None
    aggregates: list = []
    for item in items:
        found: list = []
        _collect_aggregates(item.expr if isinstance(item, AliasedExpression) else item, found)
        if not found:
            return None
        aggregates.extend(found)
    if any(agg._per for agg in aggregates) or any(agg._filters for agg in aggregates):
        return None
    return window, was_distinct, items, aggregates


def _build_outer(query: Any, window: Any, was_distinct: bool, items: list, aggregates: list) -> Any:
    inner_projs: list = []
    column_of: dict[int, str] = {}

    def _alias_for(expr: Any) -> str:
        name = column_of.get(id(expr))
        if name is None:
            name = f"{_COLUMN_PREFIX}{len(inner_projs)}"
            inner_projs.append(AliasedExpression(expr, name))
            column_of[id(expr)] = name
        return name

    # The synthetic concept has no key of its own, so an aggregate over a
    # concept reads that concept's identity column: count(item) becomes a
    # count of the distinct identities among the kept rows, as over the
    # concept itself. count() of rows reads the first variable's identity.
    entity: list = []
    distinct: list = []
    for agg in aggregates:
        arg = agg.arg
        if isinstance(arg, DistinctExpression):
            for element in arg.exprs:
                _alias_for(element)
            distinct.append(agg)
        elif arg is None or isinstance(arg, (Concept, ConceptReference)):
            entity.append(agg)
        else:
            _alias_for(arg)
    identity_of: dict[int, str] = {}
    for agg in entity:
        if agg.arg is not None:
            identity_of[id(agg)] = _alias_for(_identity_column(agg.arg))
    if len(identity_of) < len(entity) or not inner_projs:
        anchor = _anchor_column(window)
        if anchor is None:
            return None
        anchor_name = _alias_for(anchor)
        for agg in entity:
            identity_of.setdefault(id(agg), anchor_name)

    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = inner_projs
    concept, sql = split_concept(inner, _CONCEPT_PREFIX, [p.alias_name for p in inner_projs])

    ref = concept.ref()
    replacements: dict[int, Any] = {}
    for agg in entity:
        column = getattr(ref, identity_of[id(agg)])
        replacements[id(agg)] = column if agg.arg is None else DistinctExpression([column])
    for agg in distinct:
        replacements[id(agg)] = DistinctExpression(
            [getattr(ref, column_of[id(element)]) for element in agg.arg.exprs]
        )
    for agg in aggregates:
        if id(agg) not in replacements:
            replacements[id(agg)] = getattr(ref, column_of[id(agg.arg)])

    rewritten = [_rewrite_aggregates(item, replacements) for item in items]
    outer = Query(model, [])
    outer.projections = [DistinctExpression(rewritten)] if was_distinct else rewritten
    outer._graph_ctes = {**(inner.__dict__.get("_graph_ctes") or {}), concept._concept_name: sql}
    return outer


def _anchor_column(window: Any) -> Any:
    """The identity of the first variable a sort key reads, for aggregates that read only rows."""
    for key in window.sort_keys:
        variables = _OrderedVarSetLike()
        extract_variables(key.expr if isinstance(key, SortKey) else key, variables)
        if variables:
            return _identity_column(variables[0])
    return None


def _identity_column(variable: Any) -> Any:
    """The first identity property of a concept or reference, "id" when it declares none."""
    concept = variable.__dict__.get("concept", variable)
    identify_by = getattr(concept, "identify_by", None)
    return getattr(variable, next(iter(identify_by)) if identify_by else "id")
