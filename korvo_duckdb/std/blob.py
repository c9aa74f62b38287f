# Binary data: UTF-8 encoding and decoding, base64 and hexadecimal text.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def encode(string_expr: Any) -> FunctionCallExpression:
    """Encodes a string into a binary BLOB (UTF-8 -- DuckDB's `encode` takes no encoding argument)."""
    return FunctionCallExpression("encode", [string_expr])


def decode(blob_expr: Any, encoding: Any = "utf-8") -> FunctionCallExpression:
    """Decodes a binary BLOB into a string using the specified encoding."""
    return FunctionCallExpression("decode", [blob_expr, encoding])


def base64(blob_expr: Any) -> FunctionCallExpression:
    """Converts a binary BLOB to a base64 encoded string."""
    return FunctionCallExpression("base64", [blob_expr])


def from_base64(string_expr: Any) -> FunctionCallExpression:
    """Converts a base64 encoded string to a binary BLOB."""
    return FunctionCallExpression("from_base64", [string_expr])


def hex(blob_expr: Any) -> FunctionCallExpression:
    """Converts a binary BLOB to its hexadecimal representation."""
    return FunctionCallExpression("hex", [blob_expr])


def unhex(string_expr: Any) -> FunctionCallExpression:
    """Converts a hexadecimal string representation back to a binary BLOB."""
    return FunctionCallExpression("unhex", [string_expr])
