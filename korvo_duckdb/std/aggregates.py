"""Aggregates, grouping, sort keys and top-K of the standard library.

This is the start of the aggregates module; it holds so far the grouping
object, sort keys and the top-K node, which the DSL argument checks recognise.
The aggregate functions, ranking and windows arrive with the standard library.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import BaseExpression


class PerBuilder:
    """Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"""

    def __init__(self, *grouping: Any) -> None:
        self.grouping = grouping


def per(*grouping: Any) -> PerBuilder:
    """Specifies a grouping dimension for subsequent aggregates."""
    return PerBuilder(*grouping)


class SortKey:
    """Specifies a property and a sorting direction (ASC or DESC)."""

    def __init__(self, expr: Any, direction: str) -> None:
        self.expr = expr
        self.direction = direction

    def __str__(self) -> str:
        return f"{self.expr} {self.direction}"


class TopExpression(BaseExpression):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    def __init__(self, limit: Any, sort_keys: Any, kind: str = "top") -> None:
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping: list = []
        self.kind = kind
