"""Constraint markers for `Problem.satisfy`: implication, all-different and SOS1/SOS2.

Each builds a plain expression node whose operator, aggregate or function name
is the tag the prescriptive compiler and the solver recognise.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression, FunctionCallExpression

__all__ = [
    "all_different",
    "implies",
    "special_ordered_set_type_1",
    "special_ordered_set_type_2",
]


def implies(left: Any, right: Any) -> Expression:
    """``left`` (an equality, e.g. ``X.on == 1``) forces ``right`` (a comparison)."""
    return Expression(left, "implies", right)


def all_different(*args: Any) -> AggregateExpression:
    """All values of the last argument differ, within each group of the leading ones."""
    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    if len(args) > 1:
        node._over = list(args[:-1])
    return node


def special_ordered_set_type_1(var_ref: Any) -> FunctionCallExpression:
    """At most one instance of the decision variable `var_ref` is non-zero."""
    return FunctionCallExpression("sos1", [var_ref])


def special_ordered_set_type_2(var_ref: Any) -> FunctionCallExpression:
    """At most two instances of `var_ref` are non-zero, and two only when adjacent by key."""
    return FunctionCallExpression("sos2", [var_ref])
