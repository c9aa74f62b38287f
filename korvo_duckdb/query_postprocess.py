"""The running code's share of case-when chains and of rankings and top-K filters.

Case-when chains (`korvo_duckdb.case_chain`) are query-tree nodes; the check
that a chain's arms agree on their grain needs the compiler's walks, so it is
installed here, when the running code loads. The chain's names stay
importable from here.

Beside it sits the row post-processing of queries that select a ranking or
carry a top-K filter: `_needs_python_postprocess` says whether a query needs
it, and `post_process_results` orders and cuts the records read back as JSON
by the hidden "__sort_key_<i>" and "__group_key_<n + j>" columns, then drops
every "__" column. The database's own values of every ranking function stand
as computed.

Last, `fetch_frame` runs a query's SQL and returns its rows as a DataFrame
with integers wider than 64 bits kept exact: pandas receives a HUGEINT
column (what DuckDB's SUM of any integer column returns) as float64, which
rounds every value beyond 2**53. Such a column comes back as int64 (Int64
when it holds NULLs, as a BIGINT column does) when every value fits in 64
bits, and as Python ints otherwise. A result whose columns are all numbers,
booleans, dates or timestamps is framed from DuckDB's arrays as they come
(`frame_of`), with the dtypes DuckDB's own conversion gives.
"""

from __future__ import annotations

import threading
from collections.abc import Mapping
from typing import Any

import duckdb

from korvo_duckdb.case_chain import (  # noqa: F401 - the chain's names, importable here too
    _case_chain_arm_value,
    _CaseChain,
    _describe_arm,
    _is_carrier,
    _to_case_arm,
    install_arm_check,
)
from korvo_duckdb.compiler.utils import extract_variables, is_aggregate_or_window_shaped
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.heavy_modules import numpy as np
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.parsed_statements import parsed
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.std.aggregates import RankExpression, TopExpression

_MIXED_GRAIN_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another "
    "arm that reads a plain per-row column -- the aggregate arm collapses to one row "
    "per group, the other arm is one row per input row, and there's no way to "
    "reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. "
    "count(...)), or move the aggregate comparison outside the `|` chain entirely."
)


def _validate_case_chain_arms(arms: list) -> None:
    """Refuse a chain that mixes an aggregate-valued arm with one that reads per-row columns.

    Literals and constant expressions may stand beside aggregate arms; only the
    arms' values are examined, never their conditions.
    """
    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(value) for value in values):
        return
    for value in values:
        if not is_aggregate_or_window_shaped(value) and _reads_query_variables(value):
            raise ValueError(_MIXED_GRAIN_MESSAGE)


def _reads_query_variables(value: Any) -> bool:
    """Whether `value` reads a query variable: a concept, a concept variable,
    the data frame behind a data column or the source behind a union column.

    Literals, parameters, primitive variables and nested queries read none.
    """
    found: list = []
    extract_variables(value, _Appender(found))
    return bool(found)


class _Appender:
    """A collector for `extract_variables` that keeps every addition."""

    def __init__(self, items: list) -> None:
        self.add = items.append


install_arm_check(_validate_case_chain_arms)


# ----------------------------------------------------------------------
# Row post-processing of rankings and top-K filters
# ----------------------------------------------------------------------

_SORT_COLUMN = "__sort_key_{}"
_GROUP_COLUMN = "__group_key_{}"


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """(rank projections as (expression, output name), top filters), each in query order."""
    rank_projs = []
    for position, projection in enumerate(getattr(query, "projections", None) or ()):
        aliased = isinstance(projection, AliasedExpression)
        node = projection.expr if aliased else projection
        if isinstance(node, RankExpression):
            name = projection.alias_name if aliased else f"rank_{position}"
            rank_projs.append((node, name))
    filters = getattr(query, "filters", None) or ()
    top_filters = [f for f in filters if isinstance(f, TopExpression)]
    return rank_projs, top_filters


def _needs_python_postprocess(query: Any) -> bool:
    """Whether `query` selects a ranking or carries a top-K filter."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    return bool(rank_projs or top_filters)


def post_process_results(query: Any, records: list | None) -> list | None:
    """`records` in the order of the query's governing sort keys, cut by its top filter.

    With a ranking and no top filter the records are ordered by the ranking's
    keys; with a top filter and no ranking, ordered by the filter's keys and
    cut to its limit per partition. With both, the hidden columns hold the
    ranking's keys, not the filter's, so the database's own order and cut
    stand. Ranking values are never rewritten: each function's own values
    (dense ranks, row numbers, percentiles) come from the database.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if records and (bool(rank_projs) != bool(top_filters)):
        if rank_projs:
            governing, default_direction, bottom = rank_projs[0][0], "ASC", False
        else:
            governing = top_filters[0]
            bottom = getattr(governing, "kind", "top") == "bottom"
            default_direction = "DESC"
        sort_keys = list(getattr(governing, "sort_keys", None) or ())
        _sort_records(records, sort_keys, default_direction, bottom)
        if top_filters:
            records = _cut(records, top_filters[0], len(sort_keys))
    for record in records or ():
        for name in [k for k in record if isinstance(k, str) and k.startswith("__")]:
            del record[name]
    return records


def _sort_records(records: list, sort_keys: list, default_direction: str, bottom: bool) -> None:
    """Stable sort, last key first: nulls last ascending, first descending."""
    first = records[0]
    for position in range(len(sort_keys) - 1, -1, -1):
        column = _SORT_COLUMN.format(position)
        if column not in first:
            continue
        direction = getattr(sort_keys[position], "direction", default_direction)
        descending = (direction == "DESC") != bottom
        # Reversed, the same key puts nulls first; `reverse` keeps the sort stable.
        records.sort(key=lambda r, c=column: (r.get(c) is None, r.get(c)), reverse=descending)


def _cut(records: list, top: Any, first_group: int) -> list:
    """The first `limit` records of each partition, partitions in order of first appearance."""
    limit = top.limit
    if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int)):
        raise TypeError(f"a top-K limit must be an integer to cut rows, not {limit!r}")
    columns = [_GROUP_COLUMN.format(first_group + j) for j in range(len(top.grouping))]
    if any(c not in records[0] for c in columns):
        return records
    partitions: dict = {}
    for record in records:
        partitions.setdefault(tuple(record.get(c) for c in columns), []).append(record)
    kept: list = []
    for members in partitions.values():
        kept.extend(members if limit is None else members[:limit])
    return kept


# ----------------------------------------------------------------------
# Exact integers wider than 64 bits
# ----------------------------------------------------------------------

# DuckDB's pandas conversion turns these into float64.
_WIDE_INTEGER_TYPES = frozenset({"HUGEINT", "UHUGEINT"})
_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1
_EXACT_COPY = "__exact_{}"

# The positions of a result's wide integer columns and the names of all its columns.
_Shape = tuple[tuple[int, ...], tuple[str, ...]]

# SQL texts -> their shapes (most with no wide column), learnt
# by binding a text the first time it runs. Only short texts are kept, and the
# whole map is dropped when full: it saves work, nothing more.
_wide_columns_of: dict[str, _Shape] = {}
_wide_columns_lock = threading.Lock()
_MEMO_ENTRIES = 4096
_MEMO_SQL_CHARS = 20_000


def fetch_frame(
    con: Any, sql: str, params: Mapping[str, Any] | None = None, run_first: bool = False
) -> pd.DataFrame:
    """The rows of `sql` on `con` as a DataFrame, integers wider than 64 bits exact.

    A statement whose result has no HUGEINT or UHUGEINT column runs once and
    converts as DuckDB converts it. Otherwise it runs inside a statement that
    casts each such column to BIGINT, which DuckDB converts itself: int64
    (Int64 with NULLs). When a value does not fit, the cast fails and the
    statement runs again with an exact text copy of each such column beside
    it, and those values become Python ints in an object column. The first run
    of a text binds it (which reads no rows) to learn where its wide columns
    are; each run checks the column is still wide before casting it, and a
    text remembered without one is checked for one on each run's result.

    `run_first`: a text not seen before is run at once instead of bound first,
    for a caller whose text reads and writes nothing and is unlikely to have a
    wide column (`may_have_wide_columns`): when it has none, the bind was a
    second parse and bind for nothing; when it has, its result is left unread
    and the text runs again as any wide one does.
    """
    # Held across binding, running and fetching: no other thread's statement
    # may come between a statement and the fetch of its rows.
    with statement_lock_of(con):
        return _fetch_frame(con, sql, params, run_first)


def may_have_wide_columns(sql: str) -> bool:
    """Whether `sql` can plainly give a HUGEINT column: a sum (of integers is
    one), or the type named. A text answering false may still have one, from a
    table's column or a function's result; `fetch_frame` is exact either way."""
    lowered = sql.lower()
    return "sum(" in lowered or "hugeint" in lowered


def _fetch_frame(
    con: Any, sql: str, params: Mapping[str, Any] | None, run_first: bool = False
) -> pd.DataFrame:
    shape = _wide_columns_of.get(sql)
    if (shape is None and run_first) or (shape is not None and not shape[0]):
        # Parsed once, on its first run too: DuckDB's run of a parsed statement
        # and the parse cost what a run of the text does, and every later run
        # of the text (a graph question's is long) skips the parse.
        result = _execute(con, parsed(sql, getattr(con, "_con", con)), params)
        description = result.description
        now = _shape_of(description)
        if not now[0]:
            if shape is None:
                _remember(sql, now)
            return frame_of(result, description)
        # Wide on this run though not when remembered (the text was learnt on
        # another database, or its table was made again with a wider column):
        # the result is left unread and the text runs as a wide one.
        shape = now
        _remember(sql, shape)
    if shape is None:
        shape = _bound_shape(con, sql, params)
        if shape is None:
            # Not bindable on its own: run it and learn from its result.
            result = _execute(con, sql, params)
            description = result.description
            shape = _shape_of(description)
            if not shape[0]:
                return frame_of(result, description)
        _remember(sql, shape)
    wide, names = shape
    if not wide:
        # A text run before: parsed once (a graph question's text is long).
        return frame_of(_execute(con, parsed(sql, getattr(con, "_con", con)), params))
    try:
        try:
            return frame_of(_execute(con, _with_narrow_columns(sql, wide, names), params))
        except (duckdb.ConversionException, duckdb.InvalidInputException):
            # a value beyond 64 bits, or a column that is no longer wide
            return _run_with_text_copies(con, sql, params, wide)
    except Exception:
        # A text that cannot stand as a sub-query: run it as it is, rounded as before.
        with _wide_columns_lock:
            _wide_columns_of.pop(sql, None)
        return _execute(con, sql, params).df()


def _run_with_text_copies(
    con: Any, sql: str, params: Mapping[str, Any] | None, wide: tuple[int, ...]
) -> pd.DataFrame:
    """`sql`'s rows with each wide column rebuilt exactly from a text copy of it."""
    result = _execute(con, _with_exact_copies(sql, wide), params)
    description = result.description
    width = len(description) - len(wide)
    frame = result.df()
    for copy, position in enumerate(wide):
        if str(description[position][1]) in _WIDE_INTEGER_TYPES:
            frame.isetitem(position, exact_integers(frame.iloc[:, width + copy]))
    return frame.iloc[:, :width]


def exact_integers(texts: pd.Series) -> pd.Series:
    """The integers written in `texts` (None or NaN for NULL), in the narrowest exact dtype.

    >>> exact_integers(pd.Series(["1", None])).dtype
    Int64Dtype()
    >>> exact_integers(pd.Series([str(2**70)]))[0] == 2**70
    True
    """
    try:
        narrow = texts.astype("Int64")
    except (OverflowError, TypeError, ValueError):
        values = [None if pd.isna(text) else int(text) for text in texts]
        return pd.Series(values, index=texts.index, dtype=object)
    return narrow if narrow.isna().any() else narrow.astype("int64")


def _execute(con: Any, sql: Any, params: Mapping[str, Any] | None) -> Any:
    return con.execute(sql) if params is None else con.execute(sql, params)


def _bound_shape(con: Any, sql: str, params: Mapping[str, Any] | None) -> _Shape | None:
    """Where `sql`'s wide integer columns are, and its column names, from binding
    it (nothing is read); None when it does not bind on its own."""
    # The plain connection: binding is no statement the proxy needs to see.
    raw = getattr(con, "_con", con)
    try:
        # Binding may run an engine function's bind; a Ctrl-C stops it and
        # reaches the caller rather than counting as a text that does not bind.
        with interruptible(raw):
            relation = raw.sql(sql, params=params)
            types, names = relation.types, relation.columns
    except Exception:  # noqa: BLE001 - the caller runs the statement instead
        return None
    wide = tuple(
        position for position, kind in enumerate(types) if str(kind) in _WIDE_INTEGER_TYPES
    )
    return wide, tuple(names)


def _shape_of(description: Any) -> _Shape:
    columns = description or ()
    wide = tuple(
        position for position, column in enumerate(columns) if str(column[1]) in _WIDE_INTEGER_TYPES
    )
    return wide, tuple(column[0] for column in columns)


# ----------------------------------------------------------------------
# Results framed from DuckDB's arrays
# ----------------------------------------------------------------------

# Column types whose `fetchnumpy` array is the one DuckDB's own DataFrame
# conversion holds, masked where the column has NULLs: there the conversion
# gives the nullable array named here, or fills the NULLs with NaN or NaT.
_INTEGER_TYPES = frozenset(
    {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT"}
)
_NAN_FILLED_TYPES = frozenset({"FLOAT", "DOUBLE"})
_NAT_FILLED_TYPES = frozenset({"DATE", "TIMESTAMP"})
_INTEGER, _BOOLEAN, _NAN, _NAT = range(4)


def _framed_kind(type_name: str) -> int | None:
    """How a column of `type_name` is framed from its array; None: not from its array."""
    if type_name in _INTEGER_TYPES:
        return _INTEGER
    if type_name in _NAN_FILLED_TYPES or type_name.startswith("DECIMAL("):
        return _NAN
    if type_name == "BOOLEAN":
        return _BOOLEAN
    if type_name in _NAT_FILLED_TYPES:
        return _NAT
    return None


_UNREAD: Any = object()
# pandas' own maker of a frame from its blocks (pandas 3.1 on), looked up at the
# first frame (pandas is not imported before it); without it every result is
# framed by DuckDB's conversion.
_FRAME_FROM_BLOCKS: Any = _UNREAD


def _frame_from_blocks() -> Any:
    global _FRAME_FROM_BLOCKS
    if _FRAME_FROM_BLOCKS is _UNREAD:
        internals = getattr(pd.api, "internals", None)
        _FRAME_FROM_BLOCKS = getattr(internals, "create_dataframe_from_blocks", None)
    return _FRAME_FROM_BLOCKS


def frame_of(result: Any, description: Any = None) -> pd.DataFrame:
    """The rows of the statement `result` holds, as DuckDB's ``df()`` frames them.

    When every column is a number, a boolean, a date or a timestamp, and the
    names are distinct, the arrays `fetchnumpy` gives become the frame's
    columns as they are, each in a block of its own: pandas' constructor,
    which DuckDB's conversion goes through, checks and may copy every one.
    `description`: the result's, when the caller read it already.
    """
    columns = result.description if description is None else description
    from_blocks = _frame_from_blocks()
    if not columns or from_blocks is None:
        return result.df()
    kinds = []
    names = []
    for column in columns:
        kind = _framed_kind(str(column[1]))
        if kind is None:
            return result.df()
        kinds.append(kind)
        names.append(column[0])
    if len(set(names)) != len(names):
        return result.df()  # DuckDB renames repeated names as it frames them
    arrays = result.fetchnumpy()
    blocks = []
    rows = 0
    for position, (kind, values) in enumerate(zip(kinds, arrays.values(), strict=True)):
        rows = len(values)
        placement = np.array([position])
        if isinstance(values, np.ma.MaskedArray):
            blocks.append((_unmasked(kind, values), placement))
        else:
            blocks.append((values.reshape(1, -1), placement))
    return from_blocks(blocks, index=pd.RangeIndex(rows), columns=_column_index(tuple(names)))


# Column names -> the Index pandas makes of them (a string Index is some
# 60 microseconds to build, several times that while it is cold), handed out
# as views: a frame may name its columns' Index, and the name is the view's.
_column_indexes: dict[tuple, Any] = {}


def _column_index(names: tuple) -> Any:
    index = _column_indexes.get(names)
    if index is None:
        index = pd.Index(list(names))
        if len(_column_indexes) >= _MEMO_ENTRIES:
            _column_indexes.clear()
        _column_indexes[names] = index
    return index.view()


def _unmasked(kind: int, values: Any) -> Any:
    """The column DuckDB's conversion makes of the masked array `values`."""
    data, mask = values.data, np.ma.getmaskarray(values)
    if kind == _INTEGER:
        return pd.arrays.IntegerArray(data, mask)
    if kind == _BOOLEAN:
        return pd.arrays.BooleanArray(data, mask)
    # the array is this result's alone: filled in place
    np.copyto(data, np.nan if kind == _NAN else np.datetime64("NaT"), where=mask)
    return data.reshape(1, -1)


def _with_narrow_columns(sql: str, wide: tuple[int, ...], names: tuple[str, ...]) -> str:
    """`sql` as a sub-query with each wide column cast to BIGINT under its own name.

    The cast fails (and the caller falls back to exact text) when a value does
    not fit, and so does the type test when the column is not wide on this
    run: a memo learnt under other parameter types never rounds a value.
    """
    body = sql.rstrip().rstrip(";")
    items = []
    for position, name in enumerate(names):
        ref = f"#{position + 1}"
        if position in wide:
            ref = (
                f"CASE WHEN typeof({ref}) IN ('HUGEINT', 'UHUGEINT') THEN CAST({ref} AS BIGINT) "
                "ELSE error('drev: not a wide integer column') END"
            )
        items.append(f"{ref} AS {quote_identifier(name)}")
    return f'SELECT {", ".join(items)} FROM (\n{body}\n) AS "__exact"'


def _with_exact_copies(sql: str, wide: tuple[int, ...]) -> str:
    """`sql` as a sub-query, its columns followed by a VARCHAR copy of each wide one.

    Positional references (#n) keep duplicate column names apart; the line
    breaks keep a trailing comment from swallowing the closing parenthesis.
    """
    body = sql.rstrip().rstrip(";")
    copies = ", ".join(
        f'CAST(#{position + 1} AS VARCHAR) AS "{_EXACT_COPY.format(position)}"' for position in wide
    )
    return f'SELECT *, {copies} FROM (\n{body}\n) AS "__exact"'


def _remember(sql: str, shape: _Shape) -> None:
    if len(sql) > _MEMO_SQL_CHARS:
        return
    with _wide_columns_lock:
        if len(_wide_columns_of) >= _MEMO_ENTRIES:
            _wide_columns_of.clear()
        _wide_columns_of[sql] = shape
