"""The fields of the AST text: escaping, literal values and keyword slots.

A node is ``[TYPE,NAME,VALUE,children...]``. Every NAME and VALUE that comes
from the model or the user is percent-escaped, so a field never holds ``,``,
``[``, ``]``, a space or a quote; the few fixed words the serialisers choose
themselves are written as they are. The text travels inside a double-quoted
table name, so no field may ever hold a raw ``"``.

    >>> escape("a b,c")
    'a%20b%2Cc'
    >>> literal_text(2.5), literal_text("it's")
    ('2.5', "'it''s'")
"""

from __future__ import annotations

import datetime as _dt
import functools
import re
import sys
from decimal import Decimal
from typing import Any
from urllib.parse import quote

__all__ = ["escape", "keyword", "literal_text", "plain_value", "sql_string_literal"]

# Letters, digits and "_.-~" are never quoted by `quote`; "/" is kept as well.
_SAFE = "/"

_KEYWORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def escape(s: Any) -> str:
    """The percent-encoded text of `s`; the empty text for None and for "".

    Letters, digits and ``_ . - ~ /`` stay; every other UTF-8 byte becomes %XX.
    """
    if type(s) in _PLAIN_TEXT_TYPES:
        escaped = _ESCAPED.get(s)
        if escaped is None:
            plain = str.__str__(s)
            if len(plain) > _CACHED_TEXT_CHARS:
                return quote(plain, safe=_SAFE)
            escaped = _escape_text(plain) if plain else ""
            if len(_ESCAPED) < _ESCAPED_LIMIT:
                _ESCAPED[plain] = escaped
        return escaped
    if s is None:
        return ""
    if not isinstance(s, str):
        s = literal_text(s) if isinstance(s, (bool, int, float, Decimal)) else str(s)
    elif type(s).__hash__ is str.__hash__ and type(s).__eq__ is str.__eq__:
        # A text class that hashes and compares as text (the aliases' own
        # class): looked up as plain text from now on.
        _PLAIN_TEXT_TYPES.add(type(s))
        return escape(s)
    plain = str.__str__(s)
    if len(plain) > _CACHED_TEXT_CHARS:
        return quote(plain, safe=_SAFE)
    return _escape_text(plain) if plain else ""


# Plain texts met so far and their escapes: names, aliases and operators
# repeat throughout a query and across queries. Bounded; past the bound the
# cache below still answers. Only texts of at most `_CACHED_TEXT_CHARS`
# characters are kept, so both caches together hold a few megabytes at most:
# a long text is a literal's, met once, and escaping it costs little beside
# the rest of its query.
_ESCAPED: dict[str, str] = {}
_ESCAPED_LIMIT = 8192
_CACHED_TEXT_CHARS = 256
_PLAIN_TEXT_TYPES: set[type] = {str}


@functools.lru_cache(maxsize=8192)
def _escape_text(text: str) -> str:
    # Names and aliases repeat throughout a query and across queries.
    return quote(text, safe=_SAFE)


def sql_string_literal(value: Any) -> str:
    """`value`'s text as a single-quoted SQL literal, every single quote doubled.

    >>> sql_string_literal("it's")
    "'it''s'"
    """
    return "'" + str(value).replace("'", "''") + "'"


def keyword(text: Any, what: str) -> str:
    """`text` for a slot the engine reads as a fixed word, refused unless it is one.

    Window names, kinds and sort directions are such slots: arbitrary text
    there could never be read back as the word it claims to be.
    """
    if isinstance(text, str) and _KEYWORD.fullmatch(text):
        return text
    raise ValueError(
        f"drev: {what} must be a plain word (letters, digits and underscores), got {text!r}"
    )


def literal_text(value: Any) -> str:
    """The literal text of a plain value: a quoted string, a number, True/False.

    Numbers have exactly one textual form each: floats the shortest form that
    reads back as the same double, decimals their scientific-string form.
    """
    if isinstance(value, str):
        return sql_string_literal(value)
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        # int.__repr__: an int-derived enum would print its member name.
        return int.__repr__(value)
    if isinstance(value, float):
        return float.__repr__(value)
    if isinstance(value, Decimal):
        return str(value)
    return _typed_literal(value)


def plain_value(value: Any) -> Any:
    """`value` as a Python number when it is a numpy scalar; otherwise itself."""
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(value, (numpy.integer, numpy.floating, numpy.bool_)):
        return value.item()
    return value


def _typed_literal(value: Any) -> str:
    """Dates and times as typed literals; any other object is refused.

    Pasted bare, 2024-01-01 would be arithmetic in SQL.
    """
    if isinstance(value, _dt.datetime):
        kind = "TIMESTAMP" if value.utcoffset() is None else "TIMESTAMPTZ"
        return f"{kind} '{_date_text(value)} {_time_text(value)}{_offset_text(value)}'"
    if isinstance(value, _dt.date):
        return f"DATE '{_date_text(value)}'"
    if isinstance(value, _dt.time):
        if value.utcoffset() is not None:
            raise TypeError(
                f"drev: cannot write the time of day {value!r} with a time zone as a "
                "literal; pass a naive datetime.time or a full aware datetime instead"
            )
        return f"TIME '{_time_text(value)}'"
    raise TypeError(
        f"drev: cannot write a value of type {type(value).__name__} ({value!r:.60}) into a "
        "query; use a string, a number, a bool, a Decimal, a date, a datetime or a time"
    )


def _date_text(value: Any) -> str:
    return f"{value.year:04d}-{value.month:02d}-{value.day:02d}"


def _time_text(value: Any) -> str:
    text = f"{value.hour:02d}:{value.minute:02d}:{value.second:02d}"
    if value.microsecond:
        text += f".{value.microsecond:06d}"
    return text


def _offset_text(value: _dt.datetime) -> str:
    offset = value.utcoffset()
    if offset is None:
        return ""
    sign = "-" if offset < _dt.timedelta(0) else "+"
    seconds = int(abs(offset).total_seconds())
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    text = f"{sign}{hours:02d}:{minutes:02d}"
    return text + (f":{seconds:02d}" if seconds else "")
