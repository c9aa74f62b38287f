"""Shape tests shared by the top-K splits.

Each top-K split recognises its query by the same few traits: one top or
bottom filter without `.per(...)` keys and with sort keys, and (for the
distinct forms) a lone `distinct(...)` projection of plain values whose
variables cover every other filter. They are answered here once, so the
splits cannot drift apart on what counts as, say, an ungrouped window.

    >>> window = ungrouped_window(query, ("top", "bottom"))  # doctest: +SKIP
    >>> window, items = distinct_window(query, ("top",), "_my_mark")  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import extract_variables, get_alias
from korvo_duckdb.expression import AliasedExpression, DistinctExpression, PropertyReference
from korvo_duckdb.query import _OrderedVarSetLike
from korvo_duckdb.std.aggregates import SortKey, TopExpression

__all__ = [
    "AGGREGATE_SLOTS",
    "collect_aggregates",
    "distinct_window",
    "filters_covered",
    "holds_aggregate",
    "item_expr",
    "lone_distinct_items",
    "same_property",
    "sort_key_parts",
    "ungrouped_window",
]

# The slots the aggregate walk enters, in order; `args` may hold lists one level deep.
AGGREGATE_SLOTS = ("expr", "exprs", "left", "right", "arg")


def ungrouped_window(query: Any, kinds: Any) -> Any:
    """`query`'s first top filter of one of `kinds` without `.per(...)` keys, when it has sort keys.

    A query grouped as a whole (rollup) has none; so has one whose first such
    filter sorts by nothing.
    """
    fields = query.__dict__
    if fields.get("grouping"):
        return None
    window = next(
        (
            flt
            for flt in fields.get("filters") or ()
            if isinstance(flt, TopExpression)
            and not flt.grouping
            and getattr(flt, "kind", None) in kinds
        ),
        None,
    )
    if window is None or not window.sort_keys:
        return None
    return window


def distinct_window(query: Any, kinds: Any, mark: str) -> tuple[Any, list] | None:
    """(window, distinct items) of a query a distinct top-K split takes.

    None when `query` carries the split's own `mark` (it is the split's outer
    query), has no ungrouped window of one of `kinds`, or no lone
    `distinct(...)` of plain values covering its other filters.
    """
    if query.__dict__.get(mark):
        return None
    window = ungrouped_window(query, kinds)
    if window is None:
        return None
    items = lone_distinct_items(query, window)
    if items is None:
        return None
    return window, items


def lone_distinct_items(query: Any, window: Any) -> list | None:
    """The items of `query`'s only projection when it is `distinct(...)` of plain values.

    None unless the items hold no aggregate and every filter other than
    `window` reads only variables the items or the sort keys read: a filter
    on anything else would change which rows are distinct.
    """
    projections = query.__dict__.get("projections") or []
    if len(projections) != 1 or not isinstance(projections[0], DistinctExpression):
        return None
    items = list(projections[0].exprs or ())
    if not items or any(holds_aggregate(item) for item in items):
        return None
    if not filters_covered(query, window, items):
        return None
    return items


def holds_aggregate(item: Any) -> bool:
    found: list = []
    collect_aggregates(item, found)
    return bool(found)


def collect_aggregates(node: Any, found: list) -> None:
    """Append to `found` every aggregate reachable from `node`, without entering an aggregate."""
    if node is None:
        return
    if isinstance(node, AggregateExpression):
        found.append(node)
        return
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return
    for slot in AGGREGATE_SLOTS:
        if slot not in fields:
            continue
        value = fields[slot]
        if slot == "exprs":
            for item in value or ():
                collect_aggregates(item, found)
        else:
            collect_aggregates(value, found)
    for item in fields.get("args") or ():
        if isinstance(item, list):
            for inner in item:
                collect_aggregates(inner, found)
        else:
            collect_aggregates(item, found)


def filters_covered(query: Any, window: Any, items: list) -> bool:
    """Whether every other filter uses only variables the distinct list or the sort keys use."""
    output = _OrderedVarSetLike()
    for item in items:
        extract_variables(item, output)
    for key in window.sort_keys:
        extract_variables(sort_key_parts(key)[0], output)
    output_ids = {id(var) for var in output}
    for flt in query.filters:
        if flt is window:
            continue
        used = _OrderedVarSetLike()
        extract_variables(flt, used)
        if any(id(var) not in output_ids for var in used):
            return False
    return True


def sort_key_parts(key: Any) -> tuple[Any, str | None]:
    """The key's expression and direction; a bare key has none (the window's kind decides)."""
    if isinstance(key, SortKey):
        return key.expr, key.direction
    return key, None


def item_expr(item: Any) -> Any:
    return item.expr if isinstance(item, AliasedExpression) else item


def same_property(a: Any, b: Any) -> bool:
    """Whether `a` and `b` are references to one property through one alias."""
    if not (isinstance(a, PropertyReference) and isinstance(b, PropertyReference)):
        return False
    if str(get_alias(a.concept_ref)) != str(get_alias(b.concept_ref)):
        return False
    return a.name == b.name
