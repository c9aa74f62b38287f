"""The distinct values of a top-K window: the window cut first, duplicates removed second.

``where(top(3, p.score)).select(distinct(p.team))`` asks for the teams among the
three best rows. In one statement the window's sort key would be projected
beside the distinct values (so duplicates are removed over value and key
pairs), or be left out of a SELECT DISTINCT that DuckDB then orders by an
arbitrary row per value. `split_topk_distinct_query` answers the shape

    select(distinct(x, y, ...)).where(top(k, key), other_filters...)

with an inner query that keeps every filter (the window included) and projects
the raw values, held as the rows of a CTE-backed concept, and an outer query
whose SELECT DISTINCT reads only that concept's columns. The outer query keeps
the window's order when every sort key is one of the distinct values. The
shape needs a plain ``top``/``bottom``/``limit``/``order_by`` window with sort
keys and no ``.per(...)``, no ``rollup``, one non-empty ``distinct(...)``
projection without aggregates, and no other filter on a variable found neither
in the distinct list nor in the sort keys.

    >>> outer = split_topk_distinct_query(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

__all__ = ["split_topk_distinct_query"]

_COLUMN_PREFIX = "drev_topk_distinct_col_"
_CONCEPT_PREFIX = "topk_distinct_"
_WINDOW_KINDS = ("top", "bottom")


def _same_property(a: Any, b: Any) -> bool:
    """Whether `a` and `b` are references to one property through one alias."""
    from korvo_duckdb.compiler.utils import get_alias
    from korvo_duckdb.expression import PropertyReference

    if not (isinstance(a, PropertyReference) and isinstance(b, PropertyReference)):
        return False
    if str(get_alias(a.concept_ref)) != str(get_alias(b.concept_ref)):
        return False
    return a.name == b.name


def split_topk_distinct_query(query: Any) -> Any:
    """The outer query deduplicating `query`'s top-K rows, or None when the shape differs.

    A declined query, its model and the engine's catalog are left as they
    were. The outer query is marked so that this split declines it.
    """
    from korvo_duckdb.query_topk_distinct_limit_split import (
        _filters_covered,
        _holds_aggregate,
        _item_expr,
        _sort_key_parts,
    )

    matched = _match_shape(query, _filters_covered, _holds_aggregate)
    if matched is None:
        return None
    window, items = matched
    return _build_outer(query, window, items, _item_expr, _sort_key_parts)


def _match_shape(query: Any, filters_covered: Any, holds_aggregate: Any) -> tuple | None:
    from korvo_duckdb.expression import DistinctExpression
    from korvo_duckdb.std.aggregates import TopExpression

    fields = query.__dict__
    if fields.get("_topk_distinct_rewritten") or fields.get("grouping"):
        return None
    window = next(
        (
            flt
            for flt in fields.get("filters") or ()
            if isinstance(flt, TopExpression)
            and not flt.grouping
            and getattr(flt, "kind", "top") in _WINDOW_KINDS
        ),
        None,
    )
    if window is None or not window.sort_keys:
        return None
    projections = fields.get("projections") or []
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return None
    items = list(projections[0].exprs or ())
    if not items or any(holds_aggregate(item) for item in items):
        return None
    if not filters_covered(query, window, items):
        return None
    return window, items


def _build_outer(query: Any, window: Any, items: list, item_expr: Any, key_parts: Any) -> Any:
    from korvo_duckdb.expression import AliasedExpression, DistinctExpression
    from korvo_duckdb.query import Query
    from korvo_duckdb.query_split_concepts import split_concept, unsplit_column_names
    from korvo_duckdb.std.aggregates import SortKey, TopExpression

    model = query.model
    aliases = [f"{_COLUMN_PREFIX}{idx}" for idx in range(len(items))]
    inner = Query(model, list(query.filters))
    inner.projections = [
        AliasedExpression(item_expr(item), alias)
        for item, alias in zip(items, aliases, strict=True)
    ]
    concept, sql = split_concept(inner, _CONCEPT_PREFIX, aliases)

    ref = concept.ref()
    # Each outer column takes the name the unsplit query gives it.
    names = unsplit_column_names(items)
    outer_exprs = [
        AliasedExpression(getattr(ref, alias), name)
        for alias, name in zip(aliases, names, strict=True)
    ]

    # The window's order survives only when every key is one of the distinct
    # values: a key outside them has no single value per distinct row.
    outer_keys: list = []
    for key in window.sort_keys:
        expr, direction = key_parts(key)
        idx = next(
            (i for i, item in enumerate(items) if _same_property(expr, item_expr(item))), None
        )
        if idx is None:
            outer_keys = []
            break
        column = getattr(ref, aliases[idx])
        # A bare key stays bare, so that the window's kind still gives its direction.
        outer_keys.append(column if direction is None else SortKey(column, direction))

    filters = [TopExpression(None, outer_keys, kind=window.kind)] if outer_keys else []
    outer = Query(model, filters)
    outer.projections = [DistinctExpression(outer_exprs)]
    outer._graph_ctes = {concept._concept_name: sql}
    outer._topk_distinct_rewritten = True
    return outer
