# Regular expressions over text: matching, searching, extraction, replacement,
# escaping and splitting. Patterns pass through unchanged; the engine's dialect
# applies when the query runs.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression


def match(expr: Any, pattern: Any) -> FunctionCallExpression:
    """True when the start of `expr` matches `pattern`: ``match(p.code, "[A-Z]{2}")``."""
    return FunctionCallExpression("regex_match_anchored", [expr, pattern])


def search(expr: Any, pattern: Any) -> FunctionCallExpression:
    """True when `expr` contains a match for `pattern` anywhere."""
    return FunctionCallExpression("regex_search", [expr, pattern])


def fullmatch(expr: Any, pattern: Any) -> FunctionCallExpression:
    """True when all of `expr` matches `pattern`."""
    return FunctionCallExpression("regex_fullmatch", [expr, pattern])


def findall(expr: Any, pattern: Any) -> FunctionCallExpression:
    """The list of all non-overlapping matches of `pattern` in `expr`."""
    return FunctionCallExpression("regex_findall", [expr, pattern])


def sub(expr: Any, pattern: Any, replacement: Any) -> FunctionCallExpression:
    """`expr` with every match of `pattern` replaced by `replacement`."""
    return FunctionCallExpression("regex_sub", [expr, pattern, replacement])


def regexp_extract(expr: Any, pattern: Any, group: Any = 0) -> FunctionCallExpression:
    """The capturing group numbered `group` (0: the whole match) of the first match."""
    return FunctionCallExpression("regexp_extract", [expr, pattern, group])


def regexp_escape(expr: Any) -> FunctionCallExpression:
    """`expr` with the regular-expression special characters escaped."""
    return FunctionCallExpression("regexp_escape", [expr])


def regexp_split_to_array(expr: Any, pattern: Any) -> FunctionCallExpression:
    """`expr` split at the matches of `pattern`, as a list of parts."""
    return FunctionCallExpression("regexp_split_to_array", [expr, pattern])
