# JSON: extraction by path, construction of arrays and objects, and inspection
# of JSON text.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def json_extract(json_expr: Any, path: Any) -> FunctionCallExpression:
    """Extracts a JSON element from a JSON string or JSON column using a path: ``json_extract(e.payload, "$.id")``."""
    return FunctionCallExpression("json_extract", [json_expr, path])


def json_extract_string(json_expr: Any, path: Any) -> FunctionCallExpression:
    """Extracts a JSON element as a string from a JSON string or JSON column."""
    return FunctionCallExpression("json_extract_string", [json_expr, path])


def json_array(*args: Any) -> FunctionCallExpression:
    """Constructs a JSON array from the provided arguments."""
    return FunctionCallExpression("json_array", list(args))


def json_object(**kwargs: Any) -> FunctionCallExpression:
    """Constructs a JSON object from key-value pairs: ``json_object(id=p.id, name=p.name)``."""
    return FunctionCallExpression("json_object", _keyword_pairs(kwargs))


def _keyword_pairs(kwargs: dict[str, Any]) -> list:
    """The node arguments of a keyword-pair constructor: each name as text, then its
    value, in the order the call gave them."""
    args: list = []
    for name, value in kwargs.items():
        args.append(name)
        args.append(value)
    return args


def json_valid(json_expr: Any) -> FunctionCallExpression:
    """Checks if the string is valid JSON."""
    return FunctionCallExpression("json_valid", [json_expr])


def json_type(json_expr: Any) -> FunctionCallExpression:
    """Returns the type of the JSON root element."""
    return FunctionCallExpression("json_type", [json_expr])


def json_structure(json_expr: Any) -> FunctionCallExpression:
    """Returns the structural representation (schema) of the JSON expression."""
    return FunctionCallExpression("json_structure", [json_expr])


def json_keys(json_expr: Any) -> FunctionCallExpression:
    """Returns a list of keys at the root of the JSON object."""
    return FunctionCallExpression("json_keys", [json_expr])
