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
the window's order when every sort key is one of the distinct values, or an
aggregate per exactly those values (one value per distinct row): the inner
query, grouped by them, projects it beside them and the outer one orders by
it, its rows distinct already. The
shape needs a plain ``top``/``bottom``/``limit``/``order_by`` window with sort
keys and no ``.per(...)``, no ``rollup``, one non-empty ``distinct(...)``
projection without aggregates, and no other filter on a variable found neither
in the distinct list nor in the sort keys.

    >>> outer = split_topk_distinct_query(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import AliasedExpression, DistinctExpression
from korvo_duckdb.query import Query
from korvo_duckdb.query_split_concepts import split_concept, unsplit_column_names
from korvo_duckdb.query_split_shapes import (
    distinct_window,
    item_expr,
    same_property,
    sort_key_parts,
)
from korvo_duckdb.std.aggregates import SortKey, TopExpression

__all__ = ["split_topk_distinct_query"]

_COLUMN_PREFIX = "drev_topk_distinct_col_"
_KEY_PREFIX = "drev_topk_distinct_key_"
_CONCEPT_PREFIX = "topk_distinct_"
_WINDOW_KINDS = ("top", "bottom")


def split_topk_distinct_query(query: Any) -> Any:
    """The outer query deduplicating `query`'s top-K rows, or None when the shape differs.

    A declined query, its model and the engine's catalog are left as they
    were. The outer query is marked so that this split declines it.
    """
    matched = distinct_window(query, _WINDOW_KINDS, "_topk_distinct_rewritten")
    if matched is None:
        return None
    window, items = matched
    return _build_outer(query, window, items)


def _build_outer(query: Any, window: Any, items: list) -> Any:
    model = query.model
    aliases = [f"{_COLUMN_PREFIX}{idx}" for idx in range(len(items))]
    # Each sort key as (the distinct value's position, None), or (None, the
    # aggregate per exactly the distinct values the inner query projects).
    keys: list[tuple[int | None, Any, Any]] = []
    per_values: list = []
    for key in window.sort_keys:
        expr, direction = sort_key_parts(key)
        idx = next(
            (i for i, item in enumerate(items) if same_property(expr, item_expr(item))), None
        )
        if idx is None and _one_per_distinct_row(expr, items):
            per_values.append(expr)
            keys.append((None, len(per_values) - 1, direction))
        elif idx is None:
            # a key outside them has no single value per distinct row
            keys = []
            break
        else:
            keys.append((idx, None, direction))
    key_aliases = [f"{_KEY_PREFIX}{idx}" for idx in range(len(per_values))] if keys else []
    inner = Query(model, list(query.filters))
    inner.projections = [
        AliasedExpression(item_expr(item), alias)
        for item, alias in zip(items, aliases, strict=True)
    ] + [
        AliasedExpression(value, alias)
        for value, alias in zip(per_values, key_aliases, strict=False)
    ]
    concept, sql = split_concept(inner, _CONCEPT_PREFIX, aliases + key_aliases)

    ref = concept.ref()
    # Each outer column takes the name the unsplit query gives it.
    names = unsplit_column_names(items)
    outer_exprs = [
        AliasedExpression(getattr(ref, alias), name)
        for alias, name in zip(aliases, names, strict=True)
    ]

    outer_keys: list = []
    for idx, value_idx, direction in keys:
        alias = aliases[idx] if idx is not None else key_aliases[value_idx]
        column = getattr(ref, alias)
        # A bare key stays bare, so that the window's kind still gives its direction.
        outer_keys.append(column if direction is None else SortKey(column, direction))

    filters = [TopExpression(None, outer_keys, kind=window.kind)] if outer_keys else []
    outer = Query(model, filters)
    # Grouped per the distinct values, the inner rows are distinct already.
    outer.projections = outer_exprs if key_aliases else [DistinctExpression(outer_exprs)]
    outer._graph_ctes = {concept._concept_name: sql}
    outer._topk_distinct_rewritten = True
    return outer


def _one_per_distinct_row(expr: Any, items: list) -> bool:
    """Whether `expr` is an aggregate per exactly the distinct values (one value per row of them)."""
    if type(expr) is not AggregateExpression or not expr.func:
        return False
    keys = list(expr.__dict__.get("_per") or ())
    values = [item_expr(item) for item in items]
    return (
        bool(keys)
        and all(any(same_property(key, value) for value in values) for key in keys)
        and all(any(same_property(value, key) for key in keys) for value in values)
    )
