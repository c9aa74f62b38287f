# Structs: packing named values and reading one field.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression
from korvo_duckdb.std.json import _keyword_pairs


def struct_pack(**kwargs: Any) -> FunctionCallExpression:
    """Constructs a struct containing the key-value pairs: ``struct_pack(x=p.x, y=p.y)``."""
    return FunctionCallExpression("struct_pack", _keyword_pairs(kwargs))


def struct_extract(struct_expr: Any, key: Any) -> FunctionCallExpression:
    """Extracts a field value from a struct by its key."""
    return FunctionCallExpression("struct_extract", [struct_expr, key])
