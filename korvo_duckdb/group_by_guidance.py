"""Advice for the GROUP BY refusal of a query that wanted a window aggregate.

``select(node.id, comp.id, count(node).per(comp))`` reads as "every node with
its component's size", but a plain aggregate with ``.per(...)`` groups the
result and DuckDB refuses the ungrouped columns beside it, suggesting fixes
that change the answer. `_augment_group_by_error` hands back that refusal with
a paragraph naming the window form (``count_over``) that means what the user
wrote.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.query import _collect_aggregates, _OrderedVarSetLike

__all__ = ["_augment_group_by_error", "_window_form_hint"]

_GROUP_BY_REFUSAL = "must appear in the GROUP BY clause"
_WINDOWABLE = frozenset({"min", "count", "sum", "avg", "max"})
_ADVICE = (
    "Both of those suggestions come from SQL, and neither is what this query means. A plain "
    "aggregate with .per(...) groups the result, so ungrouped columns selected beside it have "
    "nowhere to go. To keep every row AND show its group's value, use the window form instead:"
)


def _window_form_hint(query: Any) -> str | None:
    """The window aggregate (``count_over``, ...) for the first ``.per()`` aggregate selected."""
    projections = getattr(query, "projections", None)
    if not projections:
        return None
    for projection in projections:
        found = _OrderedVarSetLike()
        _collect_aggregates(projection, found)
        for node in found:
            if not isinstance(node, AggregateExpression) or not node.__dict__.get("_per"):
                continue
            func = (node.__dict__.get("func") or "").lower()
            if func in _WINDOWABLE:
                return f"{func}_over"
    return None


def _augment_group_by_error(query: Any, exc: BaseException) -> BaseException:
    """`exc`, or one of its class whose message adds the window-form advice."""
    message = str(exc)
    if _GROUP_BY_REFUSAL not in message:
        return exc
    hint = _window_form_hint(query)
    if hint is None:
        return exc
    plain = hint[: -len("_over")]
    advice = (
        f"{message}\n\n{_ADVICE}\n    {hint}(...).per(...)   instead of   {plain}(...).per(...)"
    )
    try:
        return type(exc)(advice)
    except Exception:  # noqa: BLE001 - a class that cannot be built from a message keeps its own
        return exc
