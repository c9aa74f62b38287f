# Enumeration types: their range, first and last values, and member codes.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def enum_range(enum_val: Any) -> FunctionCallExpression:
    """Returns the range of values in an enum type."""
    return FunctionCallExpression("enum_range", [enum_val])


def enum_first(enum_val: Any) -> FunctionCallExpression:
    """Returns the first value of an enum type."""
    return FunctionCallExpression("enum_first", [enum_val])


def enum_last(enum_val: Any) -> FunctionCallExpression:
    """Returns the last value of an enum type."""
    return FunctionCallExpression("enum_last", [enum_val])


def enum_code(enum_val: Any) -> FunctionCallExpression:
    """Returns the internal code/index value of an enum member."""
    return FunctionCallExpression("enum_code", [enum_val])
