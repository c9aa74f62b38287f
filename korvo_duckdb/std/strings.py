# Text functions: length and case, trimming and padding, searching, splitting,
# replacing, pattern matching, edit distance, hashes and character codes.
#
# Every function builds a call node that the engine resolves when the query is
# compiled. The pattern matchers `like`, `ilike` and `glob` also cast a direct
# reference to a Date or DateTime property to text, since the database matches
# patterns against text only.

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import FunctionCallExpression
from korvo_duckdb.std import numbers

# Logical type names whose values pattern matching must see as text.
_DATE_LIKE_TYPE_NAMES = ("Date", "DateTime")


def _cast_date_like_to_varchar(expr: Any) -> Any:
    """`expr` cast to VARCHAR when it is a direct reference to a Date or DateTime
    property; anything else, computed dates included, passes unchanged."""
    prop_obj = getattr(expr, "prop_obj", None)
    if prop_obj is None:
        return expr
    target_type = getattr(prop_obj, "target_type", None)
    if target_type is None:
        return expr
    if hasattr(target_type, "name"):
        type_name = target_type.name
    elif isinstance(target_type, str):
        type_name = target_type
    else:
        return expr
    if type_name not in _DATE_LIKE_TYPE_NAMES:
        return expr
    return numbers.cast(expr, "VARCHAR")


def length(expr: Any) -> FunctionCallExpression:
    """The length of a string in characters."""
    return FunctionCallExpression("length", [expr])


def lower(expr: Any) -> FunctionCallExpression:
    """The string in lower case."""
    return FunctionCallExpression("lower", [expr])


def upper(expr: Any) -> FunctionCallExpression:
    """The string in upper case."""
    return FunctionCallExpression("upper", [expr])


def strip(expr: Any) -> FunctionCallExpression:
    """The string with whitespace trimmed from both ends."""
    return FunctionCallExpression("strip", [expr])


def concat(expr1: Any, expr2: Any) -> FunctionCallExpression:
    """The two strings concatenated."""
    return FunctionCallExpression("concat", [expr1, expr2])


def join(exprs: Any, separator: Any) -> FunctionCallExpression:
    """The strings of the list `exprs` joined with `separator`: ``join([p.first, p.last], " ")``."""
    return FunctionCallExpression("join", [exprs, separator])


def replace(expr: Any, old: Any, new: Any) -> FunctionCallExpression:
    """The string with every occurrence of `old` replaced by `new`."""
    return FunctionCallExpression("replace", [expr, old, new])


def like(expr: Any, pattern: Any) -> FunctionCallExpression:
    """SQL LIKE pattern match: ``like(Order.placed_on, "1996-01%")``.

    A direct reference to a Date or DateTime property is matched as its text form.
    """
    return FunctionCallExpression("like", [_cast_date_like_to_varchar(expr), pattern])


def startswith(expr: Any, prefix: Any) -> FunctionCallExpression:
    """Whether the string starts with `prefix`."""
    return FunctionCallExpression("startswith", [expr, prefix])


def endswith(expr: Any, suffix: Any) -> FunctionCallExpression:
    """Whether the string ends with `suffix`."""
    return FunctionCallExpression("endswith", [expr, suffix])


def split_part(expr: Any, delim: Any, part: Any) -> FunctionCallExpression:
    """The `part`-th piece (1-indexed) of the string split on `delim`."""
    return FunctionCallExpression("split_part", [expr, delim, part])


def contains(expr: Any, search_expr: Any) -> FunctionCallExpression:
    """Whether the string contains `search_expr`."""
    return FunctionCallExpression("contains", [expr, search_expr])


def substring(expr: Any, start: Any, length: Any = None) -> FunctionCallExpression:
    """The substring from `start` (1-indexed), `length` characters long or to the end."""
    args = [expr, start] if length is None else [expr, start, length]
    return FunctionCallExpression("substring", args)


def levenshtein(expr1: Any, expr2: Any) -> FunctionCallExpression:
    """The Levenshtein (edit) distance between two strings."""
    return FunctionCallExpression("levenshtein", [expr1, expr2])


def split(expr: Any, delim: Any) -> FunctionCallExpression:
    """The list of pieces of the string split on `delim`."""
    return FunctionCallExpression("split", [expr, delim])


def regex_match(expr: Any, pattern: Any) -> FunctionCallExpression:
    """Whether the string contains a match for the regular expression anywhere."""
    return FunctionCallExpression("regex_match", [expr, pattern])


def soundex(expr: Any) -> FunctionCallExpression:
    """The soundex code of the string."""
    return FunctionCallExpression("soundex", [expr])


def instr(string: Any, substring: Any) -> FunctionCallExpression:
    """The 1-based position of the first occurrence of `substring`, 0 when there is none."""
    return FunctionCallExpression("instr", [string, substring])


def left(string: Any, count: Any) -> FunctionCallExpression:
    """The first `count` characters."""
    return FunctionCallExpression("left", [string, count])


def right(string: Any, count: Any) -> FunctionCallExpression:
    """The last `count` characters."""
    return FunctionCallExpression("right", [string, count])


def lpad(string: Any, width: Any, pad_string: Any = " ") -> FunctionCallExpression:
    """The string padded on the left to `width` characters with `pad_string`."""
    return FunctionCallExpression("lpad", [string, width, pad_string])


def rpad(string: Any, width: Any, pad_string: Any = " ") -> FunctionCallExpression:
    """The string padded on the right to `width` characters with `pad_string`."""
    return FunctionCallExpression("rpad", [string, width, pad_string])


def trim(string: Any, characters: Any = None) -> FunctionCallExpression:
    """Whitespace trimmed from both ends; with `characters`, every leading and
    trailing character of that set instead."""
    args = [string] if characters is None else [string, characters]
    return FunctionCallExpression("trim", args)


def ltrim(string: Any, characters: Any = None) -> FunctionCallExpression:
    """Whitespace trimmed from the left; with `characters`, every leading character
    of that set instead."""
    args = [string] if characters is None else [string, characters]
    return FunctionCallExpression("ltrim", args)


def rtrim(string: Any, characters: Any = None) -> FunctionCallExpression:
    """Whitespace trimmed from the right; with `characters`, every trailing
    character of that set instead."""
    args = [string] if characters is None else [string, characters]
    return FunctionCallExpression("rtrim", args)


def md5(string: Any) -> FunctionCallExpression:
    """The MD5 hash of the string, as 32 hex characters."""
    return FunctionCallExpression("md5", [string])


def sha256(string: Any) -> FunctionCallExpression:
    """The SHA-256 hash of the string, as 64 hex characters."""
    return FunctionCallExpression("sha256", [string])


def reverse(string: Any) -> FunctionCallExpression:
    """The characters of the string in reverse order."""
    return FunctionCallExpression("reverse", [string])


def repeat(string: Any, count: Any) -> FunctionCallExpression:
    """The string repeated `count` times."""
    return FunctionCallExpression("repeat", [string, count])


def ascii(string: Any) -> FunctionCallExpression:
    """The numeric code of the first character."""
    return FunctionCallExpression("ascii", [string])


def chr(code: Any) -> FunctionCallExpression:
    """The character of a numeric ASCII or Unicode code."""
    return FunctionCallExpression("chr", [code])


def ilike(expr: Any, pattern: Any) -> FunctionCallExpression:
    """Case-insensitive LIKE pattern match.

    A direct reference to a Date or DateTime property is matched as its text form.
    """
    return FunctionCallExpression("ilike", [_cast_date_like_to_varchar(expr), pattern])


def glob(expr: Any, pattern: Any) -> FunctionCallExpression:
    """Match against a file-system-style glob pattern: ``glob(f.name, "*.csv")``.

    A direct reference to a Date or DateTime property is matched as its text form.
    """
    return FunctionCallExpression("glob", [_cast_date_like_to_varchar(expr), pattern])
