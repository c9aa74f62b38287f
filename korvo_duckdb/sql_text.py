"""The SQL text helpers through which names and values enter generated SQL.

Every table, column and view name goes through `quote_identifier`; every
literal written into SQL text goes through `sql_string_literal` or
`sql_literal`; a type name spliced into DDL unquoted is checked by
`validate_sql_type_name` first. The loaders write no value as text at all:
`bind_value` gives a value a named parameter (``$korvo_bound_7``) that any
fragment may carry, however fragments are composed, and `execute_bound` runs
a statement with the values its placeholders name.

Every floor of the package writes SQL, so this module imports nothing of it.

>>> quote_identifier('my"col')
'"my""col"'
>>> sql_string_literal("don't")
"'don''t'"
>>> sql_literal(None), sql_literal(True), sql_literal(1e16)
('NULL', 'TRUE', '1e+16')
"""

from __future__ import annotations

import datetime as _dt
import itertools
import re
import threading
from decimal import Decimal
from typing import Any

__all__ = [
    "INTEGER_SQL_TYPES",
    "RenderedSQL",
    "as_python_scalar",
    "bind_value",
    "bound_condition",
    "bound_value_of",
    "bound_values_scope",
    "edge_names_sql",
    "execute_bound",
    "first_row",
    "lookup_condition",
    "quote_identifier",
    "sql_literal",
    "sql_param_value",
    "sql_string_literal",
    "validate_sql_type_name",
]

# DuckDB's integer column types, as `typeof` and the catalog name them.
INTEGER_SQL_TYPES = frozenset(
    {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT"}
    | {"UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "UHUGEINT"}
)

_TYPE_NAME_PUNCTUATION = frozenset(" (),_")

# The value kinds a loader writes as literals (a datetime is a date).
_WRITABLE_SCALARS = (
    str,
    bool,
    int,
    float,
    _dt.date,
    _dt.time,
    _dt.timedelta,
    Decimal,
    bytes,
)


class RenderedSQL(str):
    """The SQL of a value (a `bind_value` placeholder or a rendered literal), never a column name.

    Behaves as the text it holds; only its kind tells a writer that a value
    equal to a frame's column name is still the literal.

    >>> RenderedSQL("0") == "0"
    True
    """

    __slots__ = ()


# ----------------------------------------------------------------------
# Identifiers and literals
# ----------------------------------------------------------------------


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


_pandas_isna: Any = None


def _isna(value: Any) -> Any:
    global _pandas_isna
    if _pandas_isna is None:
        import pandas

        _pandas_isna = pandas.isna
    return _pandas_isna(value)


def _has_length(value: Any) -> bool:
    try:
        len(value)
    except TypeError:
        return False
    return True


def as_python_scalar(value: Any) -> Any:
    """The host's plain value of a NumPy scalar; None for a missing value (NaN, NaT, NA).

    NumPy datetimes and time spans come back unchanged: their conversion can
    yield a bare nanosecond count that would pass for a number nobody gave.

    >>> import numpy
    >>> as_python_scalar(numpy.int64(5)), as_python_scalar(float("nan"))
    (5, None)
    """
    if value is None:
        return None
    if not _has_length(value):
        try:
            if _isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return value
    if getattr(dtype, "kind", None) in ("M", "m"):
        return value
    if item is None or getattr(value, "ndim", None) != 0:
        return value
    try:
        return item()
    except Exception:  # noqa: BLE001 - an unconvertible scalar stays as it is
        return value


def sql_literal(value: Any) -> str:
    """`value` as SQL literal text that stays a value.

    NULL for a missing value, TRUE/FALSE, bare numbers (``'inf'`` and
    ``'-inf'`` quoted), a time-zone-aware datetime as its UTC wall time, bytes
    as a blob, and everything else as its quoted text.

    >>> sql_literal("it's"), sql_literal(-7), sql_literal(float("inf"))
    ("'it''s'", '-7', "'inf'")
    """
    value = as_python_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    # The base types' own text: a subclass's __str__ or __repr__ could print anything.
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        return float.__repr__(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        # The text form of bytes is their printable display, not the bytes.
        return f"from_hex('{bytes(value).hex()}')"
    if isinstance(value, _dt.datetime) and value.tzinfo is not None:
        value = value.astimezone(_dt.UTC).replace(tzinfo=None)
    return sql_string_literal(value)


def lookup_condition(lhs_sql: str, value: Any) -> str:
    """One WHERE condition comparing the quoted `lhs_sql` with `value` (IS NULL for none).

    >>> lookup_condition('"code"', "A'1"), lookup_condition('t."id"', None)
    ('"code" = \\'A\\'\\'1\\'', 't."id" IS NULL')
    """
    if as_python_scalar(value) is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {sql_literal(value)}"


# ----------------------------------------------------------------------
# Bound values
# ----------------------------------------------------------------------

_BOUND_PREFIX = "korvo_bound_"
_BOUND_PLACEHOLDER = re.compile(r"\$(" + _BOUND_PREFIX + r"\d+)(?!\w)")
_bound_counter = itertools.count()
_bound_state = threading.local()

# DuckDB's widest integer parameter; a larger int is read as a double, as its
# digits written in SQL would be.
_INT128_MIN, _INT128_MAX = -(2**127), 2**127 - 1


def _bound_registry() -> dict:
    registry = getattr(_bound_state, "values", None)
    if registry is None:
        registry = _bound_state.values = {}
        _bound_state.depth = 0
    return registry


def sql_param_value(value: Any) -> Any:
    """`value` as the parameter that stands for what `sql_literal` would write.

    Plain host values stay typed (so a parameter compares and casts as the
    literal did); a time-zone-aware datetime becomes its UTC wall time, a kind
    DuckDB cannot bind travels as its text.

    >>> sql_param_value(float("nan")), sql_param_value(2**200) == float(2**200)
    (None, True)
    """
    value = as_python_scalar(value)
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        value = int(value)
        return value if _INT128_MIN <= value <= _INT128_MAX else float(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    if isinstance(value, _dt.datetime) and value.tzinfo is not None:
        return value.astimezone(_dt.UTC).replace(tzinfo=None)
    if isinstance(value, (_dt.date, _dt.time, _dt.timedelta, Decimal)):
        return value
    return str(value)


def bind_value(value: Any) -> RenderedSQL:
    """A named parameter standing for `value` in any statement `execute_bound` runs.

    The value never enters the SQL text; the placeholder may be composed into
    larger fragments freely. Values are kept until the outermost
    `bound_values_scope` of this thread ends.
    """
    name = f"{_BOUND_PREFIX}{next(_bound_counter)}"
    _bound_registry()[name] = sql_param_value(value)
    return RenderedSQL(f"${name}")


def bound_value_of(placeholder: str) -> Any:
    """The value a `bind_value` placeholder (``$korvo_bound_7``) stands for, as it is bound."""
    return _bound_registry()[placeholder.removeprefix("$")]


def bound_condition(lhs_sql: str, value: Any) -> str:
    """`lookup_condition` with `value` bound as a parameter: `lhs_sql` = it, or IS NULL."""
    if as_python_scalar(value) is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {bind_value(value)}"


def edge_names_sql(table: str, start_column: str, end_column: str) -> str:
    """The three name arguments of a `drev_add_edge` call, as bound values."""
    return ", ".join(bind_value(name) for name in (table, start_column, end_column))


def execute_bound(con: Any, sql: str, params: Any = None) -> Any:
    """Run `sql` on `con` with the values of the bound placeholders it holds.

    A statement without placeholders runs with `params` as given; one with
    placeholders takes no other parameters (DuckDB does not mix the two kinds).
    """
    names = set(_BOUND_PLACEHOLDER.findall(sql))
    if not names:
        return con.execute(sql) if params is None else con.execute(sql, params)
    if params:
        raise TypeError("a statement with bound values takes no positional parameters")
    registry = _bound_registry()
    return con.execute(sql, {name: registry[name] for name in names})


def first_row(result: Any) -> Any:
    """The first row of a DuckDB result (None when it has none), the result read to its end.

    A connection whose result is not read to the end refuses any other work but
    a new `execute` (a `sql()`, a frame's registration): a one-row question is
    read whole, never by `fetchone`, which leaves the result open.

    >>> import duckdb
    >>> first_row(duckdb.connect().execute("SELECT 42"))
    (42,)
    """
    rows = result.fetchall()
    return rows[0] if rows else None


class bound_values_scope:  # noqa: N801 - used as a context manager, like contextlib's
    """Keeps this thread's bound values until the outermost scope ends, then drops them."""

    def __enter__(self) -> None:
        _bound_registry()
        _bound_state.depth += 1

    def __exit__(self, *exc: Any) -> None:
        _bound_state.depth -= 1
        if _bound_state.depth == 0:
            _bound_state.values.clear()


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
