# Map values: construction from key and value lists or entries, keys, values,
# entries, lookup and size.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def map(keys_expr: Any, values_expr: Any) -> FunctionCallExpression:
    """Constructs a map from key and value lists."""
    return FunctionCallExpression("map", [keys_expr, values_expr])


def map_keys(map_expr: Any) -> FunctionCallExpression:
    """Extracts a list of keys from a map."""
    return FunctionCallExpression("map_keys", [map_expr])


def map_values(map_expr: Any) -> FunctionCallExpression:
    """Extracts a list of values from a map."""
    return FunctionCallExpression("map_values", [map_expr])


def map_from_entries(entries_list_expr: Any) -> FunctionCallExpression:
    """Constructs a map from a list of key-value structs/entries."""
    return FunctionCallExpression("map_from_entries", [entries_list_expr])


def map_entries(map_expr: Any) -> FunctionCallExpression:
    """Extracts a list of entries (key-value structs) from a map."""
    return FunctionCallExpression("map_entries", [map_expr])


def element_at(map_expr: Any, key_expr: Any) -> FunctionCallExpression:
    """Retrieves the value for a given key in a map."""
    return FunctionCallExpression("element_at", [map_expr, key_expr])


def cardinality(map_or_list_expr: Any) -> FunctionCallExpression:
    """Returns the size/number of entries in a map or elements in a list."""
    return FunctionCallExpression("cardinality", [map_or_list_expr])
