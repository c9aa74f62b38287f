# Bits: set-bit counts, bit positions and single bits of bitstrings.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def bit_count(integer_expr: Any) -> FunctionCallExpression:
    """Returns the number of set bits in an integer or bitstring."""
    return FunctionCallExpression("bit_count", [integer_expr])


def bit_position(substring_expr: Any, bitstring_expr: Any) -> FunctionCallExpression:
    """Returns the 1-based index of the first occurrence of substring in bitstring."""
    return FunctionCallExpression("bit_position", [substring_expr, bitstring_expr])


def get_bit(bitstring_expr: Any, index_expr: Any) -> FunctionCallExpression:
    """Extracts a single bit value at the specified 0-based index."""
    return FunctionCallExpression("get_bit", [bitstring_expr, index_expr])


def set_bit(bitstring_expr: Any, index_expr: Any, state_expr: Any) -> FunctionCallExpression:
    """Sets a single bit value at the specified 0-based index to state (0 or 1)."""
    return FunctionCallExpression("set_bit", [bitstring_expr, index_expr, state_expr])
