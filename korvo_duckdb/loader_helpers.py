"""The SQL text helpers through which names and values enter generated SQL, and the
entry points of fact loading.

Every table, column and view name goes through `quote_identifier`; every
literal written into SQL text goes through `sql_string_literal` or
`sql_literal`; a type name spliced into DDL unquoted is checked by
`validate_sql_type_name` first. The loaders write no value as text at all:
`bind_value` gives a value a named parameter (``$korvo_bound_7``) that any
fragment may carry, however fragments are composed, and `execute_bound` runs
a statement with the values its placeholders name.

The fact loaders (`korvo_duckdb.loader` and its siblings) are reached through
the four entry points here, which import their implementation when first
called: the implementation modules import this one while they load.

>>> quote_identifier('my"col')
'"my""col"'
>>> sql_string_literal("don't")
"'don''t'"
>>> sql_literal(None), sql_literal(True), sql_literal(1e16)
('NULL', 'TRUE', '1e+16')
"""

from __future__ import annotations

import datetime as _dt
import importlib
import itertools
import re
import threading
from decimal import Decimal
from typing import Any

__all__ = [
    "RenderedSQL",
    "as_python_scalar",
    "sql_param_value",
    "bind_value",
    "bound_condition",
    "bound_values_scope",
    "edge_names_sql",
    "execute_bound",
    "frame_view_name",
    "get_concept_class",
    "has_writable_id_column",
    "lookup_condition",
    "quote_identifier",
    "register_frame",
    "sql_literal",
    "sql_string_literal",
    "sync_edge_cache",
    "validate_sql_type_name",
]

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


# ----------------------------------------------------------------------
# Database helpers of the loaders
# ----------------------------------------------------------------------

_ID_COLUMN_DEFAULT_SQL = (
    "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
)


def has_writable_id_column(model: Any, table_name: str) -> bool:
    """Whether an INSERT into `table_name` may (and must) fill its "id" column itself.

    False without such a column, for a generated id or one with a default, and
    when the question cannot be asked.
    """
    from korvo_duckdb.proxy import statement_lock_of

    try:
        con = model.con
        with statement_lock_of(con):
            found = con.execute(_ID_COLUMN_DEFAULT_SQL, [table_name]).fetchall()
    except Exception:  # noqa: BLE001 - an unanswerable question counts as no
        return False
    return bool(found) and found[0][0] is None


def sync_edge_cache(model: Any, sql: str, params: Any, rows_sql: str | None = None) -> None:
    """Run one `drev_add_edge` statement; a failure only warns, the load goes on.

    Inside a fact load the statement is kept and run once the load's writes
    are committed: a failed statement would otherwise abort the load's
    transaction, and edges of a load that was rolled back must not be reported.
    `rows_sql`, a ``SELECT count(*)`` of the rows the statement reads, lets the
    load tell beforehand whether its edges fit in the cache.
    """
    deferred = getattr(model, "__dict__", {}).get("_deferred_edge_reports")
    if deferred is not None:
        deferred.append((sql, params, rows_sql))
        return
    run_edge_report(model, sql, params)


def run_edge_report(model: Any, sql: str, params: Any) -> None:
    """Run one edge-cache statement now, printing a warning when it fails.

    The statement yields a row per edge; it is read through one aggregate so a
    frame of a million links hands back one value, not a million.
    """
    try:
        execute_bound(
            model.con, f"SELECT count(__added) FROM ({sql}) AS __edges(__added)", params
        ).fetchall()
    except Exception as err:  # noqa: BLE001 - the cache is a hint
        print(
            f"WARNING: drev_add_edge cache sync failed ({err}); graph cache may be stale for: {sql}"
        )


# What the engine charges each cached edge besides its two key texts: a lower
# bound of an edge's cost, so a load whose count alone exceeds the room left
# cannot fit.
_EDGE_OVERHEAD_BYTES = 96


def run_edge_reports(model: Any, reports: list) -> None:
    """Run the edge reports a load kept, unless the cache could not hold them anyway.

    The cache stops taking edges once it is full or marked incomplete. When it
    is already incomplete every report would be a no-op, so none is sent; when
    the reported rows cannot fit in the room left, the cache is marked
    incomplete at once instead of being filled to its bound first.
    """
    if not reports:
        return
    stats = _edge_cache_stats(model)
    if stats is not None:
        if not stats.get("complete", True):
            return
        room = int(stats.get("max_bytes", 0)) - int(stats.get("bytes", 0))
        if room >= 0 and _edge_count(model, reports) * _EDGE_OVERHEAD_BYTES > room:
            run_edge_report(model, "SELECT drev_edge_cache_overflow()", [])
            return
    for sql, params, _rows_sql in reports:
        run_edge_report(model, sql, params)


def _edge_cache_stats(model: Any) -> dict | None:
    import json

    from korvo_duckdb.proxy import statement_lock_of

    try:
        with statement_lock_of(model.con):
            text = model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
        return json.loads(text)["edges"]
    except Exception:  # noqa: BLE001 - without the figures every report is simply sent
        return None


def _edge_count(model: Any, reports: list) -> int:
    """How many edges the reports add at most: a row count per frame report, one per other."""
    from korvo_duckdb.proxy import statement_lock_of

    total = 0
    for _sql, _params, rows_sql in reports:
        if rows_sql is None:
            total += 1
            continue
        try:
            with statement_lock_of(model.con):
                total += int(execute_bound(model.con, rows_sql).fetchall()[0][0])
        except Exception:  # noqa: BLE001 - an uncounted report is sent as it is
            total += 1
    return total


def frame_view_name(df: Any) -> str:
    """The view name a DataFrame is registered under: the same for the same frame object."""
    return f"temp_df_{id(df)}"


def register_frame(model: Any, df: Any) -> str:
    """Register `df` on the model's connection under its view name; returns the name."""
    name = frame_view_name(df)
    model.con.register(name, df)
    return name


def get_concept_class(ref_or_concept: Any) -> Any:
    """The concept behind a reference or entity creation: its `_concept`, else its `concept`, else itself."""
    fields = getattr(ref_or_concept, "__dict__", {})
    if "_concept" in fields:
        return fields["_concept"]
    if "concept" in fields:
        return fields["concept"]
    try:
        return ref_or_concept._concept
    except AttributeError:
        pass
    try:
        return ref_or_concept.concept
    except AttributeError:
        return ref_or_concept


# ----------------------------------------------------------------------
# Loader entry points
# ----------------------------------------------------------------------


def _implementation(module: str, name: str) -> Any:
    return getattr(importlib.import_module(f"korvo_duckdb.{module}"), name)


def _load_entity_creation(model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any) -> Any:
    """Load one `Concept.new(...)` fact (`korvo_duckdb.loader_entity`)."""
    implementation = _implementation("loader_entity", "_load_entity_creation")
    return implementation(model, rule, concept_df, concept_literal_rows)


def _load_property_definition(
    model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any
) -> Any:
    """Collect one property definition (`korvo_duckdb.loader_property`)."""
    implementation = _implementation("loader_property", "_load_property_definition")
    return implementation(model, rule, concept_df, concept_literal_rows)


def _load_relationship_fact(
    model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any
) -> Any:
    """Write one relationship fact (`korvo_duckdb.loader_relation`)."""
    implementation = _implementation("loader_relation", "_load_relationship_fact")
    return implementation(model, rule, concept_df, concept_literal_rows)


def _load_property_reference_call(
    model: Any, rule: Any, concept_df: Any, concept_literal_rows: Any
) -> Any:
    """Write one property-reference fact (`korvo_duckdb.loader_property`)."""
    implementation = _implementation("loader_property", "_load_property_reference_call")
    return implementation(model, rule, concept_df, concept_literal_rows)


def _execute_concept_insertions(model: Any, concept_df: Any, concept_literal_rows: Any) -> None:
    """Write the collected rows of new entities (`korvo_duckdb.loader_rows`)."""
    implementation = _implementation("loader_rows", "execute_concept_insertions")
    implementation(model, concept_df, concept_literal_rows)
