"""Advice for the GROUP BY refusal of a query that wanted a window aggregate.

``select(node.id, comp.id, count(node).per(comp))`` reads as "every node with
its component's size", but a plain aggregate with ``.per(...)`` groups the
result and DuckDB refuses the ungrouped columns beside it, suggesting fixes
that change the answer. `_augment_group_by_error` replaces that refusal by the
library's own, naming the column and the window form (``count_over``) that
means what the user wrote.
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.query import _collect_aggregates, _OrderedVarSetLike

__all__ = ["_augment_group_by_error", "_window_form_hint"]

_GROUP_BY_REFUSAL = "must appear in the GROUP BY clause"
_REFUSED_COLUMN = re.compile(r'column "([^"]+)" must appear in the GROUP BY clause')
_WINDOWABLE = frozenset({"min", "count", "sum", "avg", "max"})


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
    """`exc`, or for DuckDB's GROUP BY refusal of a ``.per()`` aggregate selected beside
    ungrouped columns, a ValueError of the library's own that says what the query means
    and how to write it. DuckDB's advice (add the column to the GROUP BY, or ANY_VALUE)
    would change the answer, so none of its text is kept."""
    message = str(exc)
    if _GROUP_BY_REFUSAL not in message:
        return exc
    hint = _window_form_hint(query)
    if hint is None:
        return exc
    plain = hint[: -len("_over")]
    found = _REFUSED_COLUMN.search(message)
    column = f"the column {found.group(1)!r}" if found else "a column"
    return ValueError(
        f"select(...): {column} is selected beside {plain}(...).per(...), which groups the "
        f"result into one row per group, where {column} has no single value. To keep every "
        f"row and show its group's value, use the window form: {hint}(...).per(...) instead "
        f"of {plain}(...).per(...). For one row per group, select only the .per(...) keys "
        "beside the aggregate."
    )
