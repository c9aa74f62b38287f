"""Case-when chains: ``where(c1).select(v1) | where(c2).select(v2) | 0``.

For each row of the enclosing query a chain yields the value of its first arm
whose conditions hold; a trailing plain value is the default. It is a per-row
fallback, not a set union of rows (that is ``union()``). A chain is an ordinary
expression node and compiles to one n-ary ``coalesce`` over one
``CASE WHEN <conditions> THEN <value> ELSE NULL END`` per arm.

An arm is either a carrier, an `AggregateExpression` with an empty `func` that
holds an arm query's one selected value in `arg` and its conditions in
`_filters` (it is never an aggregate), or a bare operand used as it is: a
literal, an expression node, or a nested chain.

The query module imports this one at load, so `Query` is imported here only
inside the functions that need it.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from korvo_duckdb.expression import BaseExpression

_ONE_VALUE_MESSAGE = "`|` case-when arms must select() exactly one value"

_MIXED_GRAIN_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another "
    "arm that reads a plain per-row column -- the aggregate arm collapses to one row "
    "per group, the other arm is one row per input row, and there's no way to "
    "reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. "
    "count(...)), or move the aggregate comparison outside the `|` chain entirely."
)


class _CaseChain(BaseExpression):
    """A flattened ``|`` chain of case-when arms, evaluated left to right per row.

    >>> where(Order.amount > 100).select("big") | where(Order.amount > 10).select("mid") | "small"  # doctest: +SKIP
    """

    _child_fields = ("arms",)

    def __init__(self, arms: list) -> None:
        _validate_case_chain_arms(arms)
        self.arms = arms

    # Each `|` builds a new chain over a new list: neither operand changes.
    def __or__(self, other: Any) -> _CaseChain:
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> _CaseChain:
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)

    @staticmethod
    def _arms_of(operand: Any) -> list:
        """A chain's own arms, or the one arm that any other operand makes."""
        if isinstance(operand, _CaseChain):
            return list(operand.arms)
        return [_to_case_arm(operand)]

    def __repr__(self) -> str:
        return "coalesce(" + ", ".join(_describe_arm(arm) for arm in self.arms) + ")"


def _to_case_arm(operand: Any) -> Any:
    """A query operand as a carrier of its one value and its conditions; others unchanged."""
    from korvo_duckdb.query import Query

    if not isinstance(operand, Query):
        return operand
    if len(operand.projections) != 1:
        raise ValueError(_ONE_VALUE_MESSAGE)
    # Built without the aggregate's constructor, whose checks are for real
    # aggregates: a carrier may hold a string literal as its value.
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = operand.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*operand.filters)
    return carrier


def _is_carrier(arm: Any) -> bool:
    return type(arm).__name__ == "AggregateExpression" and getattr(arm, "func", None) == ""


def _case_chain_arm_value(arm: Any) -> Any:
    """The value an arm yields: a carrier's `arg`, or the bare operand itself."""
    return arm.arg if _is_carrier(arm) else arm


def _validate_case_chain_arms(arms: list) -> None:
    """Refuse a chain that mixes an aggregate-valued arm with one that reads per-row columns.

    Literals and constant expressions may stand beside aggregate arms; only the
    arms' values are examined, never their conditions.
    """
    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(value) for value in values):
        return
    for value in values:
        if not is_aggregate_or_window_shaped(value) and _reads_query_variables(value):
            raise ValueError(_MIXED_GRAIN_MESSAGE)


def _describe_arm(arm: Any) -> str:
    if _is_carrier(arm):
        if not arm._filters:
            return repr(arm.arg)
        conditions = " AND ".join(repr(condition) for condition in arm._filters)
        return f"CASE WHEN {conditions} THEN {arm.arg!r} END"
    return repr(arm)


def _reads_query_variables(value: Any) -> bool:
    """Whether `value` reads a query variable: a concept, a concept variable,
    the data frame behind a data column or the source behind a union column.

    Literals, parameters, primitive variables and nested queries read none.
    """
    from korvo_duckdb.compiler.utils import extract_variables

    found: list = []
    extract_variables(value, _Appender(found))
    return bool(found)


class _Appender:
    """A collector for `extract_variables` that keeps every addition."""

    def __init__(self, items: list) -> None:
        self.add = items.append
