# Tagged unions: packing one named member, reading a member, the active tag.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression
from korvo_duckdb.std.json import _keyword_pairs


def union_value(**kwargs: Any) -> FunctionCallExpression:
    """Packs a single member name and value into a tagged union: ``union_value(num=2)``."""
    if len(kwargs) != 1:
        raise ValueError(
            f"union_value() takes exactly one keyword argument (member=value), got {len(kwargs)}"
        )
    return FunctionCallExpression("union_value", _keyword_pairs(kwargs))


def union_extract(union_expr: Any, member: Any) -> FunctionCallExpression:
    """Extracts a member value from a tagged union by its member name."""
    return FunctionCallExpression("union_extract", [union_expr, member])


def union_tag(union_expr: Any) -> FunctionCallExpression:
    """Returns the name/tag of the currently active union member."""
    return FunctionCallExpression("union_tag", [union_expr])
