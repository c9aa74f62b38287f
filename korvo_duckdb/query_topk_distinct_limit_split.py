"""Top-K queries the engine compiles only once split into an inner and an outer query.

A limit that counts distinct values (`top_distinct`, `bottom_distinct`) needs
the distinct rows first and the limit second, as SQL's
``SELECT DISTINCT ... ORDER BY ... LIMIT k`` does; the engine knows no limit
that deduplicates first. `split_topk_distinct_limit_query` answers the shape

    select(distinct(x, y, ...)).where(top_distinct(k, x), other_filters...)

with an inner query that deduplicates (the other filters go there) and an
outer query that keeps k of its rows with a plain top or bottom window.
The shape needs:

- exactly one projection, a non-empty ``distinct(...)`` with no aggregate in it;
- every sort key a property that the distinct list projects;
- no ``.per(...)`` on the window and no ``rollup`` on the query (a window with
  ``.per(...)`` whose distinct values are all sort or group keys is answered
  by the engine itself, per group);
- no other filter that uses a concept found neither in the distinct list nor
  in the sort keys.

`raise_if_unrewritten_topk_distinct_limit` stops a query whose shape the
split did not take, with a message that says which shape is answered.

    >>> outer = split_topk_distinct_limit_query(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import AliasedExpression, DistinctExpression
from korvo_duckdb.query import Query
from korvo_duckdb.query_split_concepts import split_concept, unsplit_column_names
from korvo_duckdb.query_split_shapes import (
    distinct_window,
    holds_aggregate,
    item_expr,
    same_property,
    sort_key_parts,
)
from korvo_duckdb.std.aggregates import SortKey, TopExpression

__all__ = ["raise_if_unrewritten_topk_distinct_limit", "split_topk_distinct_limit_query"]

# The distinct-first kinds and the plain window the outer query takes for each.
_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}

_COLUMN_PREFIX = "drev_topk_distinct_limit_col_"
_CONCEPT_PREFIX = "topk_distinct_limit_"


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Raise ValueError when a `top_distinct`/`bottom_distinct` filter is still among the filters."""
    for flt in query.__dict__.get("filters") or ():
        kind = getattr(flt, "kind", None) if isinstance(flt, TopExpression) else None
        if kind in _KIND_TRANSLATION and not _engine_answers_per_group(query, flt):
            raise ValueError(
                f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate "
                f"distinct() projection whose expressions include every {kind}(...) sort key, "
                "and no other filter referencing a concept not represented in that projection "
                "or its sort keys -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )


def _engine_answers_per_group(query: Any, window: Any) -> bool:
    """Whether the engine's own per-group form answers `window` as dedupe-first would.

    The engine keeps, per group, the rows whose sort values rank within the
    first k distinct ones (a dense rank) and then removes duplicates. That is
    per-group deduplication followed by the limit exactly when every distinct
    value is a sort key or a group key: each distinct row is then one
    (group, sort values) pair.
    """
    if not window.grouping or not window.sort_keys:
        return False
    projections = query.__dict__.get("projections") or []
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return False
    items = [item_expr(item) for item in projections[0].exprs or ()]
    if not items or any(holds_aggregate(item) for item in items):
        return False
    keys = [sort_key_parts(key)[0] for key in window.sort_keys] + list(window.grouping)
    return all(any(same_property(key, item) for key in keys) for item in items)


def split_topk_distinct_limit_query(query: Any) -> Any:
    """The outer query answering `query`'s distinct-first window, or None when the shape differs.

    A declined query, its model and the engine's catalog are left as they were.
    A split leaves one synthetic concept (a CTE of the deduplicated rows) in
    the model and the catalog, shared by every run of the same inner query.
    """
    matched = _match_shape(query)
    if matched is None:
        return None
    window, items, targets = matched
    return _build_outer(query, window, items, targets)


def _match_shape(query: Any) -> tuple[Any, list, list] | None:
    """(window, distinct items, sort-key targets) when `query` has the split's shape."""
    matched = distinct_window(query, _KIND_TRANSLATION, "_topk_distinct_limit_rewritten")
    if matched is None:
        return None
    window, items = matched
    targets = []
    for key in window.sort_keys:
        expr, direction = sort_key_parts(key)
        matched_idx = next(
            (idx for idx, item in enumerate(items) if same_property(expr, item_expr(item))),
            None,
        )
        if matched_idx is None:
            return None
        targets.append((matched_idx, direction))
    return window, items, targets


def _build_outer(query: Any, window: Any, items: list, targets: list) -> Any:
    model = query.model
    aliases = [f"{_COLUMN_PREFIX}{idx}" for idx in range(len(items))]
    inner_projs = [
        AliasedExpression(item_expr(item), alias)
        for item, alias in zip(items, aliases, strict=True)
    ]
    inner = Query(model, [flt for flt in query.filters if flt is not window])
    inner.projections = [DistinctExpression(inner_projs)]

    concept, sql = split_concept(inner, _CONCEPT_PREFIX, aliases)
    ctes = {concept._concept_name: sql}

    ref = concept.ref()
    # Each outer column takes the name the unsplit query gives it.
    names = unsplit_column_names(items)
    outer_exprs = [
        AliasedExpression(getattr(ref, alias), name)
        for alias, name in zip(aliases, names, strict=True)
    ]
    # A bare key stays bare, so that the outer window's kind still gives its direction.
    outer_keys = [
        getattr(ref, aliases[idx])
        if direction is None
        else SortKey(getattr(ref, aliases[idx]), direction)
        for idx, direction in targets
    ]
    outer_window = TopExpression(window.limit, outer_keys, kind=_KIND_TRANSLATION[window.kind])
    outer = Query(model, [outer_window])
    outer.projections = outer_exprs
    outer._graph_ctes = ctes
    outer._topk_distinct_limit_rewritten = True
    return outer
