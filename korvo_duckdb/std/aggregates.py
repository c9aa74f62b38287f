"""Aggregates, grouping, sort keys and top-K of the standard library.

This is the start of the aggregates module; it holds so far the grouping
object, sort keys, the top-K node and the ranking and window nodes (which the
DSL argument checks and the compiler recognise). The functions that build them
arrive with the standard library.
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

    _child_fields = ("expr",)

    def __init__(self, expr: Any, direction: str) -> None:
        self.expr = expr
        self.direction = direction

    def __str__(self) -> str:
        return f"{self.expr} {self.direction}"


class TopExpression(BaseExpression):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    _child_fields = ("sort_keys", "grouping")

    def __init__(self, limit: Any, sort_keys: Any, kind: str = "top") -> None:
        self.limit = limit
        self.sort_keys = sort_keys
        self.grouping: list = []
        self.kind = kind

    def per(self, *grouping: Any) -> TopExpression:
        """Keep the top rows within each partition of `grouping`; returns this node."""
        if self.limit is None:
            raise ValueError(_ORDER_BY_PER_MESSAGE)
        return _extend_grouping(self, grouping)


_ORDER_BY_PER_MESSAGE = (
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering "
    "isn't supported yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit "
    "limit instead."
)


def _extend_grouping(node: Any, grouping: tuple) -> Any:
    node.grouping.extend(grouping)
    return node


class _WindowNode(BaseExpression):
    """A window function over a partition: `per` adds partition terms; no filters."""

    _child_fields = ("arg", "sort_keys", "grouping")

    def per(self, *grouping: Any) -> Any:
        """Partition the window by `grouping`; returns this node."""
        return _extend_grouping(self, grouping)

    def where(self, *filters: Any) -> Any:
        raise ValueError(
            f"{type(self).__name__} takes no .where(...) -- a window function reads every "
            "row of its partition; filter the query instead, e.g. model.where(cond).select(...)"
        )


class RankExpression(BaseExpression):
    """A ranking window: rank, dense_rank, percent_rank, cume_dist or row_number."""

    _child_fields = ("sort_keys", "grouping")

    def __init__(self, sort_keys: Any, func: str = "rank") -> None:
        self.sort_keys = sort_keys
        self.func = func
        self.grouping: list = []

    def per(self, *grouping: Any) -> RankExpression:
        """Rank within each partition of `grouping`; returns this node."""
        return _extend_grouping(self, grouping)


class CumsumExpression(_WindowNode):
    """A running sum of `arg` in the order of `sort_keys`."""

    def __init__(self, arg: Any, sort_keys: Any) -> None:
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class CumulativeExpression(_WindowNode):
    """A running minimum or maximum (`func` "min" or "max")."""

    def __init__(self, func: str, arg: Any, sort_keys: Any) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class WindowAggExpression(_WindowNode):
    """An aggregate broadcast over its partition (sum_over, count_over, ...)."""

    _child_fields = ("arg", "grouping")

    def __init__(self, func: str, arg: Any) -> None:
        self.func = func
        self.arg = arg
        self.grouping: list = []


class LagLeadExpression(_WindowNode):
    """The value `offset` rows before (lag) or after (lead), else `default`."""

    def __init__(
        self, func: str, arg: Any, sort_keys: Any, offset: Any = 1, default: Any = None
    ) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping: list = []


class ValueWindowExpression(_WindowNode):
    """first_value, last_value or nth_value (1-based `index`) of the sorted partition."""

    def __init__(self, func: str, arg: Any, sort_keys: Any, index: Any = None) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping: list = []
