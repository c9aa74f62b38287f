"""The SQL text helpers through which names and values enter generated SQL.

Every table, column and view name goes through `quote_identifier`; every
literal written into SQL text goes through `sql_string_literal`; a type name
spliced into DDL unquoted is checked by `validate_sql_type_name` first. Values
that can travel as ``?`` parameters need none of them.

>>> quote_identifier('my"col')
'"my""col"'
>>> sql_string_literal("don't")
"'don''t'"
"""

from __future__ import annotations

from typing import Any

__all__ = ["quote_identifier", "sql_string_literal", "validate_sql_type_name"]

_TYPE_NAME_PUNCTUATION = frozenset(" (),_")


def quote_identifier(name: Any) -> str:
    """`name` as a double-quoted SQL identifier, inner double quotes doubled.

    Every name is quoted, whatever it holds; non-text values are converted first.
    """
    text = str(name).replace('"', '""')
    return f'"{text}"'


def sql_string_literal(value: Any) -> str:
    """`value`'s text as a single-quoted SQL string literal, inner quotes doubled."""
    text = str(value).replace("'", "''")
    return f"'{text}'"


def validate_sql_type_name(sql_type: Any, context: str = "type") -> Any:
    """Return `sql_type` when it is shaped like a plain DuckDB type name, else raise ValueError.

    Accepted: letters, digits, blanks, underscores, and one parenthesised tail of
    digits, blanks and commas (``DECIMAL(38, 4)``).

    >>> validate_sql_type_name("DECIMAL(38, 4)", context="t.c")
    'DECIMAL(38, 4)'
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(
            f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}"
        )
    for char in sql_type:
        if not (char.isalnum() or char in _TYPE_NAME_PUNCTUATION):
            raise ValueError(f'invalid {context} "{sql_type}": disallowed character {char!r}')
    open_at = sql_type.find("(")
    if open_at == -1:
        return sql_type
    inner = sql_type[open_at + 1 : -1]
    if (
        not sql_type.endswith(")")
        or ")" in sql_type[:open_at]
        or not all(char.isdigit() or char in " ," for char in inner)
    ):
        raise ValueError(f'invalid {context} "{sql_type}"')
    return sql_type
