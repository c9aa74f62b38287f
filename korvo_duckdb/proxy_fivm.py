"""The connection proxy's upkeep of the engine's incremental views.

An incremental view of the engine changes only when rows are handed to it
with ``drev_fivm_propagate``; it never rescans its tables. When a user writes
to a table under a view through `model.con`, the proxy works out the rows the
statement wrote and hands them over:

- from the rows the database reports, when the statement can run with
  ``RETURNING *`` appended (an UPDATE's old rows are read first and
  retracted);
- else from the statement text: the tuples of INSERT ... VALUES, a re-run of
  the SELECT of INSERT ... SELECT, or the equalities of a DELETE or UPDATE
  that name every column. A text that does not determine its rows is left
  alone, and the view is recorded as out of step.

Each view gets one engine statement per write, carrying every row of it, so a
write of many rows costs one round trip per view. Statements the engine cannot
fold in are recorded on the model (``model.fivm_propagation_failures``, at most
100 records) and warned about once per view, table and error kind; the user's
own statement always stands.

The engine keeps the views' state for a connection's open transaction apart
and learns of BEGIN, COMMIT and ROLLBACK from the proxy
(``drev_fivm_transaction``). Inside such a transaction the rows go over the
user's own connection, so a ROLLBACK takes them back; outside one they go over
the proxy's upkeep cursor, and a batch of several rows is wrapped in an engine
transaction of its own so that a refused row leaves the view as it was.

The class here is a mixin of `ConnectionProxy`: it relies on the proxy's
``_con`` (the wrapped connection), ``_upkeep_con()`` (a second connection to
the same database) and its field storage.
"""

from __future__ import annotations

import datetime
import decimal
import functools
import itertools
import re
import uuid
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, NamedTuple

from korvo_duckdb import column_cache, fivm_commit
from korvo_duckdb.heavy_modules import numpy
from korvo_duckdb.interrupts import interruptible, raise_if_interrupt, watched
from korvo_duckdb.proxy_sql import (
    _has_comment_or_returning_outside_literals,
    _matches_outside_literals,
    _split_sql_tuples,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
    _unquote_sql_literal,
)
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal

# --- Statement shapes -------------------------------------------------------

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# Every pattern here stays linear in the length of a statement, whatever runs
# of blanks it holds: a lazy group that a blank run may follow ends on a
# non-blank character (".*?\S"), so the run is tried once rather than from each
# of its blanks, and trailing runs are matched possessively (\s*+).
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]*?[^)\s])\s*\))?\s*values\s*(\(.*)$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]*?[^)\s])\s*\))?\s*(select\s+.*?\S)\s*+;?\s*+$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_DELETE_PATTERN = re.compile(
    r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.*?\S)\s*+;?\s*+$', re.IGNORECASE
)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)*?\S)\s+where\s+(.*?\S)'
    r"\s*+;?\s*+$",
    re.IGNORECASE,
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*?\S)\s*+$')
_FIVM_AND_SPLIT = re.compile(r"(?<!\s)\s+and\s+", re.IGNORECASE)

_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:("
    + _INSERT_INTO_RE
    + r")|(delete\s+from))\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    re.IGNORECASE,
)
_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO_RE + r")\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"|\bupdate\s+(?!set\b)(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?\s"
    r"|\bdelete\s+from\s+(?:\"?[a-zA-Z0-9_-]+\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?",
    re.IGNORECASE,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b",
    re.IGNORECASE | re.DOTALL,
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r"^\s*update\s+(?:\"?([a-zA-Z0-9_-]+)\"?\s*\.\s*)?\"?([a-zA-Z0-9_-]+)\"?"
    r"(?:\s+as\s+\"?([a-zA-Z0-9_-]+)\"?|\s+(?!set\b)\"?([a-zA-Z0-9_-]+)\"?)?\s+set\b",
    re.IGNORECASE,
)
_BARE_FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)
# A concept's, property's, relationship's or foreign key's registration names
# no view and changes none, and neither does reading a view or asking which
# views a table has, so the view lookups kept per table stand after them.
_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"drev_create_incremental_view|drev_drop_incremental_view|"
    r"drev_fivm(?!_(?:view|views_for_table|boolean_views_for_table|columns_read|last_refusal)\b)|"
    r"drev_register(?!_(?:concept|property|relationship|relationship_property|fk|in_order|rows)\b)",
    re.IGNORECASE,
)
_FIVM_CREATE_VIEW_RE = re.compile(r"drev_create_incremental_view", re.IGNORECASE)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(
    r"drev_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.IGNORECASE
)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.IGNORECASE)
_WITH_START_RE = re.compile(r"^\s*with\b", re.IGNORECASE)
# A value the text alone determines: a placeholder, a string or a number.
_PLAIN_VALUE_RE = re.compile(r"\?|'(?:[^']|'')*'|[-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?")
_BOOLEAN_LITERAL_RE = re.compile(r"true|false", re.IGNORECASE)
_NULL_LITERAL_RE = re.compile(r"null", re.IGNORECASE)
_PLACEHOLDER_RE = re.compile(r"\?")
# A character that may open a literal or a comment: without one, all text is SQL.
_LITERAL_OPENER_RE = re.compile(r"['\"`$]|--|/\*")
_TRANSACTION_WORD_RE = re.compile(
    r"(?:^|;)\s*(?:begin|start|commit|end|rollback|abort)\b", re.IGNORECASE
)
_ROLLBACK_WORD_RE = re.compile(r"\b(?:rollback|abort)\b", re.IGNORECASE)
_COMMIT_WORD_RE = re.compile(r"\b(?:commit|end)\b", re.IGNORECASE)
_LEADING_WORD_RE = re.compile(r"\s*\(*\s*([A-Za-z]+)")

# --- Engine statements ------------------------------------------------------


class _QuietRefusal(RuntimeError):
    """Rows the engine refused by answering false (it raised nothing, so the
    user's transaction goes on); the message is the engine's reason."""


# The last argument asks the engine to answer false instead of raising when it
# refuses rows: inside the user's transaction any failing statement would
# abort it and lose their writes, so there the proxy asks, and reads the
# reason from drev_fivm_last_refusal().
# The column types the engine reads from a RETURNING clause as they stand,
# writing them as DuckDB's cast to VARCHAR would; any other is cast to text.
_VALUES_READ_AS_THEY_STAND = frozenset(
    {
        "BOOLEAN",
        "TINYINT",
        "SMALLINT",
        "INTEGER",
        "BIGINT",
        "UTINYINT",
        "USMALLINT",
        "UINTEGER",
        "UBIGINT",
        "VARCHAR",
    }
)
_COLUMNS_READ_SQL = "SELECT drev_fivm_columns_read(?, ?)"
# The number a write's RETURNING clause names its view, table, op and settings by
# (drev_fivm_keep): a constant of its own, which DuckDB writes out for every row,
# costs more than the call's work on a small value.
_KEEP_HANDLE_SQL = "SELECT drev_fivm_keep_handle(?, ?, ?, 'true', true, true, ?)"
_PROPAGATE_ONE_SQL = "SELECT drev_fivm_propagate(?, ?, ?, ?, 'true', ?)"
# A statement of `_fivm_send` carries up to a chunk of rows as lists, and the
# engine is called once per row inside the database, in list order (a one-row
# source runs in a single pipeline, so an UPDATE's retractions precede its new
# rows).
_RESEED_SQL = "SELECT drev_fivm_propagate(?, ?, 1, ?, ?, ?)"
_LAST_REFUSAL_SQL = "SELECT drev_fivm_last_refusal()"
_CALLER_SQL = "SELECT drev_fivm_caller()"
_TRANSACTION_SQL = "SELECT drev_fivm_transaction(?)"
# Planned, never run: binding answers whether the engine has the function in about
# a millisecond, where listing duckdb_functions() takes tens of them.
_HAS_TRANSACTIONS_SQL = "EXPLAIN SELECT drev_fivm_transaction('begin')"
_TABLES_SQL = (
    "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
)

_FIVM_FAILURE_RECORD_LIMIT = 100
_FAILURES_ATTR = "fivm_propagation_failures"

_NOT_PROPAGATED_TEXT = (
    "drev could not determine which rows this statement wrote, so the view was left "
    "unchanged. Shapes this affects include INSERT ... ON CONFLICT DO UPDATE, INSERT OR "
    "REPLACE, UPDATE ... FROM, and several statements passed to one execute() together "
    "with parameters. Write them as separate plain INSERT/UPDATE/DELETE statements, or "
    "re-seed the view with korvo_duckdb.fivm.fivm_bulk_load"
)
_OTHER_SEMIRING_TEXT = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no "
    "payload for one -- no count, weight or lineage -- so drev cannot maintain it "
    "automatically and left it unchanged. Call drev_fivm_propagate with the payload value, "
    "or re-seed the view with korvo_duckdb.fivm.fivm_bulk_load(con, view, table, "
    "payload_column=...)"
)


# --- Text helpers -----------------------------------------------------------


def _statement_params(args: tuple[Any, ...]) -> Sequence[Any]:
    """The positional parameters of a call: one list or tuple, else every extra argument."""
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return args[0]
    return args


def _placeholder_count(text: str) -> int:
    if "?" not in text:
        return 0
    if _LITERAL_OPENER_RE.search(text) is None:
        return text.count("?")
    return sum(1 for _ in _matches_outside_literals(_PLACEHOLDER_RE, text))


def _first_outside_literals(pattern: re.Pattern[str], text: str) -> re.Match[str] | None:
    """The first match of `pattern` that starts in SQL text; a plain search rules most texts out."""
    if pattern.search(text) is None:
        return None
    return next(_matches_outside_literals(pattern, text), None)


def _value_text(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


# Column types whose Python values print as DuckDB writes them (a FLOAT once it
# is narrowed back from the double Python holds).
_PYTHON_TEXT_TYPES = frozenset(
    {
        "BOOLEAN",
        "TINYINT",
        "SMALLINT",
        "INTEGER",
        "BIGINT",
        "HUGEINT",
        "UTINYINT",
        "USMALLINT",
        "UINTEGER",
        "UBIGINT",
        "UHUGEINT",
        "DOUBLE",
        "VARCHAR",
        "DATE",
        "UUID",
    }
)


def _database_texts(row: Sequence[Any], types: Sequence[str]) -> list[str | None] | None:
    """A row the database returned, each value as the text DuckDB writes for it;
    None when a column's type prints otherwise in Python (a timestamp's fraction,
    a blob), which DuckDB must then write itself."""
    if len(row) != len(types):
        return None
    texts: list[str | None] = []
    for value, sql_type in zip(row, types, strict=True):
        if value is None:
            texts.append(None)
        elif sql_type == "FLOAT":
            texts.append(str(numpy.float32(value)))
        elif sql_type in _PYTHON_TEXT_TYPES or sql_type.startswith("DECIMAL"):
            texts.append(_value_text(value))
        else:
            return None
    return texts


def _row_texts(row: Sequence[Any]) -> list[str | None]:
    """A row as the engine takes it: each value's text, a null staying null."""
    return [None if value is None else _value_text(value) for value in row]


def _warn(message: str) -> None:
    warnings.warn("drev: " + message, RuntimeWarning, stacklevel=3)


# Statements run again and again with new parameters: what the proxy reads off a
# text is kept per text, for texts short enough that keeping them costs little.
_MEMO_TEXT_LIMIT = 4096


def _memo_by_text(read: Callable[[str], Any]) -> Callable[[str], Any]:
    cached = functools.lru_cache(maxsize=512)(read)

    @functools.wraps(read)
    def memoised(text: str) -> Any:
        return cached(text) if len(text) <= _MEMO_TEXT_LIMIT else read(text)

    return memoised


@_memo_by_text
def _returning_shape(query_str: str) -> tuple[str, int, str | None, str | None] | None:
    """(table, operation, schema, alias) of a single plain write that may take a
    RETURNING clause; operation 1 inserts, -1 deletes, 0 updates."""
    stmt = query_str
    if _WITH_START_RE.match(stmt):
        stmt = _strip_leading_ctes(stmt)
    insert_or_delete = _FIVM_RETURNING_TARGET_RE.match(stmt)
    update = None if insert_or_delete else _FIVM_UPDATE_TARGET_RE.match(stmt)
    if insert_or_delete is None and update is None:
        return None
    if _has_comment_or_returning_outside_literals(query_str):
        return None
    if (
        insert_or_delete is not None
        and insert_or_delete.group(1)
        and _FIVM_UPSERT_DO_UPDATE_RE.search(stmt)
    ):
        return None
    if sum(1 for piece in _split_statements(query_str) if piece.strip()) != 1:
        return None
    if insert_or_delete is not None:
        return (insert_or_delete.group(3), 1 if insert_or_delete.group(1) else -1, None, None)
    return (update.group(2), 0, update.group(1), update.group(3) or update.group(4))


@_memo_by_text
def _write_target_candidates(query_str: str) -> frozenset[str] | None:
    """The tables a write's text may write to, by a plain search; None for no write."""
    stmt = _strip_leading_ctes(query_str) if _WITH_START_RE.match(query_str) else query_str
    if not _WRITE_STATEMENT_RE.match(stmt):
        return None
    return frozenset(
        m.group(1) or m.group(2) or m.group(3) for m in _FIVM_ANY_WRITE_TARGET_RE.finditer(stmt)
    )


@_memo_by_text
def _write_targets(query_str: str) -> tuple[str, ...]:
    """The tables a write's text writes to, in order, read outside its literals."""
    stmt = _strip_leading_ctes(query_str) if _WITH_START_RE.match(query_str) else query_str
    tables: list[str] = []
    for match in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, stmt):
        table = match.group(1) or match.group(2) or match.group(3)
        if table and table not in tables:
            tables.append(table)
    return tuple(tables)


def _leading_word(statement: str) -> str:
    match = _LEADING_WORD_RE.match(statement)
    return match.group(1).lower() if match is not None else ""


# Column types whose values travel through numpy unchanged: rows of a write with
# only these go back to the engine as columns, never as Python objects.
_COLUMN_BATCH_TYPES = frozenset(
    {
        "BOOLEAN",
        "TINYINT",
        "SMALLINT",
        "INTEGER",
        "BIGINT",
        "UTINYINT",
        "USMALLINT",
        "UINTEGER",
        "UBIGINT",
        "FLOAT",
        "DOUBLE",
        "VARCHAR",
    }
)
_COLUMN_BATCH_NAME = "__drev_fivm_written_rows"
_COLUMN_BATCH_INDEX = "__drev_fivm_row"
# Fewer rows than this go back as lists: registering columns costs more.
_COLUMN_BATCH_MIN_ROWS = 64
# The rows DuckDB hands a scalar function at once, which the engine takes or
# refuses as a whole.
_ENGINE_CHUNK_ROWS = 2048


class ReturnedColumns:
    """The rows a RETURNING run reported, as one numpy array per column."""

    __slots__ = ("arrays", "count", "description")

    def __init__(self, arrays: dict[str, Any], description: Sequence[Any]) -> None:
        self.arrays = arrays
        self.description = description
        self.count = len(next(iter(arrays.values()))) if arrays else 0

    def __len__(self) -> int:
        return self.count


class ReturnedRows(list):
    """The rows a RETURNING run reported, as Python rows, with their column types."""

    types: list[str]


def fetch_returned(result: Any, op: int) -> ReturnedRows | ReturnedColumns:
    """The rows of a RETURNING run: as columns when every column's values survive
    numpy unchanged (an INSERT or DELETE; an UPDATE pairs old and new rows), else
    as Python rows.

    Columns skip the Python objects of each value: a write of many rows costs
    about one numpy fetch, not a conversion and a list parameter per value.
    """
    description = result.description
    if op != 0 and description and all(str(d[1]) in _COLUMN_BATCH_TYPES for d in description):
        return ReturnedColumns(result.fetchnumpy(), description)
    rows = ReturnedRows(result.fetchall())
    rows.types = [str(d[1]) for d in description or ()]
    return rows


class KeptInStatement:
    """The upkeep a write did inside its own statement: how many rows it wrote,
    and the views that refused some of them, with the engine's reason."""

    __slots__ = ("count", "refused")

    def __init__(self, count: int, refused: dict[str, str]) -> None:
        self.count = count
        self.refused = refused

    def __len__(self) -> int:
        return self.count


class ParameterSets(list):
    """The parameter sets of one `executemany`: each set is one run of the statement."""


class _Undetermined(Exception):
    """The statement text does not tell which rows it wrote."""


class _TextWrite(NamedTuple):
    table: str
    # (operation, row) in the order to hand over; None when the text does not
    # determine the rows written
    changes: list[tuple[int, list[str | None]]] | None


class _HeldResult:
    """The user's result of the running statement, kept while the proxy's own
    statements use the same connection, and made again for the user after them."""

    __slots__ = ("description", "result", "rows")

    def __init__(self, result: Any, rows: list[Any] | None = None, description: Any = None) -> None:
        self.result = result
        self.rows = rows
        self.description = description

    def hold(self) -> None:
        if self.rows is None and self.result is not None:
            self.description = self.result.description
            self.rows = self.result.fetchall() if self.description is not None else []

    def count(self) -> int | None:
        """The rows the statement wrote, when its result tells."""
        self.hold()
        description = self.description
        if (
            description is not None
            and len(description) == 1
            and description[0][0] == "Count"
            and self.rows is not None
            and len(self.rows) == 1
        ):
            return int(self.rows[0][0])
        return None


def written_result(result: Any) -> _HeldResult | None:
    """The answer of a write a passthrough ran, read from its relation, which keeps
    it for the caller to read again; None when there is none to read."""
    try:
        description = result.description
        if description is None:
            return None
        return _HeldResult(None, result.fetchall(), description)
    except Exception:  # noqa: BLE001 - no count: the text path goes by the text alone
        return None


# The user's result is made again by CALL of the query table function: DuckDB
# answers a CALL in full, as it answers a write, so the connection holds no
# unfinished result and the user's next `sql()` or `execute()` runs; a SELECT
# would stream, and hold the connection until read to its end.
_FINISHED_RESULT_SQL = "CALL query(?)"
# The count of a write whose rows opened the engine's transaction, made again
# by the statement that commits it: a CALL, answered in full like the write.
_COUNT_COMMITTING_VIEWS_SQL = "CALL drev_fivm_commit_count(?)"
# A write kept inside its statement stands in a WITH clause of this name, and
# the engine's settle is told which write it was by a token of its own, so that
# a write failing at its commit takes back only its own rows.
_WRITTEN_ROWS_NAME = "__drev_written_rows"
_SETTLE_TOKENS = itertools.count(1)
_ROLLBACK_SETTLED_SQL = "SELECT drev_fivm_transaction('rollback', ?)"
# Replays of more values than this are made by a streamed SELECT with parameters.
_FINISHED_RESULT_VALUE_LIMIT = 100_000
_FINISHED_TEXT_TYPES = (str, int, float, decimal.Decimal, uuid.UUID, datetime.date)


def _finished_literal(value: Any, sql_type: str) -> str | None:
    """`value` as a literal of `sql_type` that reads back as the same value, or
    None for a value whose Python text does not (bytes, lists, times with zones)."""
    if value is None:
        return f"CAST(NULL AS {sql_type})"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, datetime.time) and value.tzinfo is not None:
        return None
    if not isinstance(value, (*_FINISHED_TEXT_TYPES, datetime.time)):
        return None
    text = repr(value) if isinstance(value, float) else str(value)
    return f"CAST({sql_string_literal(text)} AS {sql_type})"


def _finished_select(rows: list[Any], names: list[str], types: list[str]) -> str | None:
    """A SELECT answering `rows` with their columns' names and types, every value a
    literal; None when some value has no literal that reads it back."""
    if len(rows) * len(names) > _FINISHED_RESULT_VALUE_LIMIT:
        return None
    if not rows:
        nulls = ", ".join(f"CAST(NULL AS {t}) AS {n}" for t, n in zip(types, names, strict=True))
        return f"SELECT {nulls} LIMIT 0"
    tuples = []
    for row in rows:
        items = [_finished_literal(value, t) for value, t in zip(row, types, strict=True)]
        if any(item is None for item in items):
            return None
        tuples.append("(" + ", ".join(items) + ")")  # type: ignore[arg-type]
    return f"SELECT * FROM (VALUES {', '.join(tuples)}) AS r({', '.join(names)})"


def _replay(con: Any, held: _HeldResult) -> Any:
    """A result on `con` with the held rows and columns: what the user's own
    statement answered, ready to fetch again, and finished like the statement's own."""
    description = held.description
    rows = held.rows or []
    if description is None or (not rows and held.result is not None):
        # nothing to read again (a BEGIN or COMMIT answers no rows): the read-out
        # result stands, and a new SELECT would hold the connection until read
        return held.result
    if len(description) == 1 and description[0][0] == "Count" and len(rows) == 1:
        return con.execute(
            _FINISHED_RESULT_SQL, [f'SELECT CAST({int(rows[0][0])} AS BIGINT) AS "Count"']
        )
    names = [quote_identifier(d[0]) for d in description]
    types = [str(d[1]) for d in description]
    finished = _finished_select(rows, names, types)
    if finished is not None:
        return con.execute(_FINISHED_RESULT_SQL, [finished])
    inner = ", ".join(f"c{i}" for i in range(len(names)))
    columns = ", ".join(f"CAST(c{i} AS {types[i]}) AS {names[i]}" for i in range(len(names)))
    tuple_text = "(" + ", ".join("?" for _ in names) + ")"
    values = ", ".join(tuple_text for _ in rows)
    params = [value for row in rows for value in row]
    return con.execute(f"SELECT {columns} FROM (VALUES {values}) AS r({inner})", params)


class FivmUpkeep:
    """The incremental-view upkeep of `ConnectionProxy` (a mixin of it)."""

    _con: Any
    _upkeep_con: Callable[[], Any]
    _lock: Any

    # --- The user's result while upkeep runs ---------------------------------

    def _fivm_track_result(self, held: _HeldResult | None) -> _HeldResult | None:
        """Make `held` the running statement's result; answers the one it replaces."""
        state = self.__dict__
        previous = state.get("_fivm_held_result")
        if held is None:
            state.pop("_fivm_held_result", None)
        else:
            state["_fivm_held_result"] = held
        return previous

    def _fivm_hold_result(self) -> None:
        for name in ("_fivm_held_result", "_fivm_earlier_result"):
            held = self.__dict__.get(name)
            if held is not None:
                held.hold()

    def _fivm_keep_earlier_result(self) -> _HeldResult | None:
        """Have the connection's pending result held, should the upkeep of the
        running member need the connection (inside the caller's transaction)."""
        if not self.__dict__.get("_fivm_in_transaction"):
            return None
        earlier = self.__dict__["_fivm_earlier_result"] = _HeldResult(self._con)
        return earlier

    def _fivm_give_back_earlier_result(self, earlier: _HeldResult | None) -> None:
        """Make the held pending result again on the connection, for the caller to read."""
        if earlier is None:
            return
        self.__dict__.pop("_fivm_earlier_result", None)
        if earlier.rows is None:
            return  # never held: the connection still has it
        try:
            _replay(self._con, earlier)
        except Exception:  # noqa: BLE001, S110 - the rows are read; nothing else can be given back
            pass

    def _fivm_finish_result(self, res: Any, previous: _HeldResult | None) -> Any:
        """What the user gets back: their own result, made again when it was held.

        A write whose rows opened the engine's transaction (see
        `_fivm_write_keeping_views`) has it committed here, by the statement
        that makes its count again, or by one of its own should that fail. A
        write that settled the views itself keeps its count here, made again
        only when the caller reads it (`_fivm_give_kept_answer`): most callers
        of a write never do, and a statement costs more than the write's upkeep.
        """
        caller = self.__dict__.pop("_fivm_commit_by_call_for", None)
        if caller is not None:
            self._fivm_commit_by_call(caller)
        held = self._fivm_track_result(previous)
        if self.__dict__.pop("_fivm_answer_kept", False) and held is not None and held.rows:
            self.__dict__["_fivm_kept_answer"] = held
            return self._con
        if self.__dict__.pop("_fivm_commit_with_result", False):
            count = held.count() if held is not None and held.rows is not None else None
            if count is not None:
                try:
                    return self._con.execute(_COUNT_COMMITTING_VIEWS_SQL, [count])
                except Exception:  # noqa: BLE001, S110 - committed below, the count made as ever
                    pass
            self._fivm_transaction_statement("commit")
        if held is None or held.rows is None:
            return res
        try:
            return _replay(self._con, held)
        except Exception:  # noqa: BLE001 - the rows are read; nothing else can be given back
            return res

    def _fivm_give_kept_answer(self, member: str = "") -> None:
        """Before the connection's result is read, or a member that runs
        statements is used: the answer of a write that kept it here is made on
        the connection, as the write's own statement would have left it.
        Closing (`member`) needs none."""
        state = self.__dict__
        if "_fivm_kept_answer" not in state:
            return
        with self._lock:
            held = state.pop("_fivm_kept_answer", None)
            if held is not None and member != "close":
                _replay(self._con, held)

    def _fivm_drop_kept_answer(self) -> None:
        """A new statement's result takes the place of a kept answer."""
        self.__dict__.pop("_fivm_kept_answer", None)

    def _fivm_transaction_statement(self, action: str) -> None:
        """Commit or roll back the engine's transaction of this connection; a
        failure is recorded (the views may be out of step)."""
        try:
            self._con.execute(_TRANSACTION_SQL, [action]).fetchall()
        except Exception as error:  # noqa: BLE001
            self._record_fivm_propagation_failure("*", "transaction " + action, error)

    def _fivm_affected(self) -> int | None:
        held = self.__dict__.get("_fivm_held_result")
        if held is None:
            return None
        try:
            return held.count()
        except Exception:  # noqa: BLE001 - the count is a check, not a need
            return None

    def _fivm_con(self) -> Any:
        """The connection the engine's view statements go to: the user's own while
        the engine keeps a transaction for it, else the upkeep cursor."""
        if self.__dict__.get("_fivm_in_transaction"):
            self._fivm_hold_result()
            return self._con
        return self._upkeep_con()

    # --- Transactions -------------------------------------------------------

    def _fivm_has_transactions(self) -> bool:
        state = self.__dict__
        known = state.get("_fivm_transactions_known")
        if known is None:
            try:
                self._upkeep_con().execute(_HAS_TRANSACTIONS_SQL).fetchall()
                known = True
            except Exception:  # noqa: BLE001 - an engine without views
                known = False
            state["_fivm_transactions_known"] = known
        return known

    def _fivm_transaction(self, action: str) -> None:
        """Tell the engine that the user's connection began, committed or rolled back.

        Sent only when the engine has the function: any failing statement
        inside the user's transaction would abort it.
        """
        state = self.__dict__
        if action == "begin":
            if state.get("_fivm_in_transaction") or not self._fivm_has_transactions():
                return
        elif not state.pop("_fivm_in_transaction", None):
            return
        try:
            self._fivm_hold_result()
            self._con.execute(_TRANSACTION_SQL, [action]).fetchall()
        except Exception as error:  # noqa: BLE001
            self._record_fivm_propagation_failure("*", "transaction " + action, error)
            return
        if action == "begin":
            state["_fivm_in_transaction"] = True

    def _fivm_note_transaction_text(self, text: str, failed_before: bool) -> None:
        """After `text` ran: report each BEGIN, COMMIT and ROLLBACK in it, in order.

        A COMMIT after a failed statement of the transaction rolls it back.
        """
        if _TRANSACTION_WORD_RE.search(text) is None:
            return
        for statement in _split_statements(text):
            word = _leading_word(statement)
            if word in ("begin", "start"):
                failed_before = False
                self._fivm_transaction("begin")
            elif word in ("rollback", "abort"):
                self._fivm_transaction("rollback")
            elif word in ("commit", "end"):
                self._fivm_transaction("rollback" if failed_before else "commit")

    def _fivm_note_failed_text(self, text: str) -> None:
        """After `text` failed: a ROLLBACK or a COMMIT in it leaves no transaction open."""
        try:
            if not self.__dict__.get("_fivm_in_transaction"):
                return
            if _TRANSACTION_WORD_RE.search(text) is None:
                return
            if (
                _first_outside_literals(_ROLLBACK_WORD_RE, text) is not None
                or _first_outside_literals(_COMMIT_WORD_RE, text) is not None
            ):
                self._fivm_transaction("rollback")
        except Exception:  # noqa: BLE001, S110 - the statement's own error is what the caller gets
            pass

    # --- View lookups -------------------------------------------------------

    def _fivm_boolean_views_for(self, table_name: str) -> list[str]:
        return self._fivm_views_for(table_name)[0]

    def _fivm_all_views_for(self, table_name: str) -> list[str]:
        return self._fivm_views_for(table_name)[1]

    def _fivm_views_for(self, table_name: str) -> tuple[list[str], list[str]]:
        """The boolean incremental views over a table and all of them, asked of the
        engine once per table, both in one statement: a writer of the table asks
        for both.

        A failed lookup answers none and is not remembered: the next asks again.
        Asked on the upkeep cursor: the views are the database's, and the
        user's pending result stays theirs.
        """
        boolean_memo, every_memo = self._fivm_view_memos()
        key = table_name.lower()
        boolean, every = boolean_memo.get(key), every_memo.get(key)
        if boolean is not None and every is not None:
            return boolean, every
        if not self._fivm_look_views_up([table_name]):
            return [], []
        return boolean_memo[key], every_memo[key]

    def _fivm_know_views_of(self, table_names: Iterable[str]) -> None:
        """The views over each of `table_names` not known yet, asked of the engine
        in one statement: a writer of several tables (a solve's write-back) pays
        one lookup, not one a table. A failed lookup leaves them to be asked
        one by one."""
        boolean_memo, every_memo = self._fivm_view_memos()
        unknown: dict[str, str] = {}  # lower-case name: the spelling first given
        for name in table_names:
            key = name.lower()
            if boolean_memo.get(key) is None or every_memo.get(key) is None:
                unknown.setdefault(key, name)
        if unknown:
            self._fivm_look_views_up(list(unknown.values()))

    def _fivm_look_views_up(self, table_names: list[str]) -> bool:
        """Ask the engine for the views over `table_names` and remember them; False
        when the lookup failed (nothing is remembered then)."""
        boolean_memo, every_memo = self._fivm_view_memos()
        try:
            # fetchall: a result left unfinished blocks the cursor's next statement
            rows = (
                self._upkeep_con()
                .execute(
                    "SELECT t, drev_fivm_boolean_views_for_table(t), drev_fivm_views_for_table(t) "
                    "FROM (SELECT unnest(CAST(? AS VARCHAR[])) AS t)",
                    [table_names],
                )
                .fetchall()
            )
        except Exception:  # noqa: BLE001 - answered as no views, asked again next time
            return False
        found = {name: values for name, *values in rows}
        if set(found) != set(table_names):
            return False
        # Into the memos as they were before the lookup: a view change meanwhile
        # forgot them, and this answer may name the views as they were.
        _remember_views(found, boolean_memo, every_memo)
        return True

    def view_memo_token(self) -> object:
        """What `note_reported_views` is handed back, taken before the engine is
        asked: it tells whether the views were forgotten since."""
        return self._fivm_view_memos()[0]

    def note_reported_views(self, found: Mapping[str, Any], token: object) -> None:
        """Remember the engine's answer for each table of `found`: table name to
        (the Boolean views, every view), as its lookup functions give them, from
        a statement that asked the engine alongside its own work (a solve, of the
        tables its write-back writes). `token` is `view_memo_token()` from before
        that statement: an answer asked before a view change forgot the views is
        not remembered, as it may name the views as they were."""
        boolean_memo, every_memo = self._fivm_view_memos()
        if token is boolean_memo:
            _remember_views(found, boolean_memo, every_memo)

    def _fivm_view_memos(self) -> tuple[dict[str, list[str]], dict[str, list[str]]]:
        """(Boolean views by table, every view by table), as far as they are known."""
        state = self._fivm_memo_fields()
        boolean_memo = state.get("_fivm_views_memo")
        if boolean_memo is None:
            boolean_memo = state["_fivm_views_memo"] = {}
        every_memo = state.get("_fivm_all_views_memo")
        if every_memo is None:
            every_memo = state["_fivm_all_views_memo"] = {}
        return boolean_memo, every_memo

    def _fivm_memo_fields(self) -> dict[str, Any]:
        """Where the view lookups are kept: on the model's connection, for every
        cursor it handed out, since the views are the database's."""
        parent = self.__dict__.get("_parent")
        return (parent if parent is not None else self).__dict__

    def _invalidate_fivm_view_memo(self) -> None:
        fields = self._fivm_memo_fields()
        fields.pop("_fivm_views_memo", None)
        fields.pop("_fivm_all_views_memo", None)
        fields.pop("_fivm_types_memo", None)
        fields.pop("_fivm_read_memo", None)
        fields.pop("_fivm_clause_memo", None)

    def _fivm_table_columns(self, table_name: str) -> list[str] | None:
        """The table's column names in declared order, or None when it cannot be read."""
        shape = self._fivm_table_shape(table_name)
        return None if shape is None else shape[0]

    def _fivm_table_shape(self, table_name: str) -> tuple[list[str], list[str]] | None:
        """(column names, SQL types) of the table in declared order, or None.

        Read on the connection the views' statements use, so a table of the
        user's open transaction is found.
        """
        try:
            result = self._fivm_con().execute(
                f"SELECT * FROM {quote_identifier(table_name)} LIMIT 0"
            )
            description = result.description
            result.fetchall()  # an unread result blocks the connection's next work
        except Exception:  # noqa: BLE001
            return None
        return [d[0] for d in description], [str(d[1]) for d in description]

    # --- Handing rows to the engine ------------------------------------------

    def _fivm_send(
        self,
        view: str,
        table_name: str,
        changes: list[tuple[int, list[str | None]]],
        payloads: list[str | None] | None = None,
        types: Sequence[str] | None = None,
    ) -> None:
        """Hand `changes` to one view; raises what the engine raised, the view then
        as it was (see `_fivm_run_chunks`).

        With the columns' `types`, each value is first read as its column's type
        and written back as DuckDB writes it, the form the database's own rows
        reach the views in: a literal 1.50 of a DOUBLE column becomes 1.5.
        """
        if not changes:
            return
        con = self._fivm_con()
        ops = [op for op, _ in changes]
        rows = [row for _, row in changes]
        if payloads is None and types is None and len(changes) == 1:
            self._fivm_run(
                con, _PROPAGATE_ONE_SQL, [view, table_name, ops[0], rows[0], self._fivm_quiet()]
            )
            return
        values = (
            "["
            + ", ".join(f"CAST(CAST(c.v[{i + 1}] AS {t}) AS VARCHAR)" for i, t in enumerate(types))
            + "]"
            if types is not None
            else "c.v"
        )
        payload = "'true'" if payloads is None else "c.p"
        source = "unnest(?::BIGINT[]) AS op, unnest(?::VARCHAR[][]) AS v"
        if payloads is not None:
            source += ", unnest(?::VARCHAR[]) AS p"
        sql = (
            f"SELECT bool_and(drev_fivm_propagate(?, ?, c.op, {values}, {payload}, ?)) "
            f"FROM (SELECT {source}) AS c"
        )
        quiet = self._fivm_quiet()

        def run(lo: int, hi: int, sign: int) -> None:
            params = [view, table_name, quiet, [op * sign for op in ops[lo:hi]], rows[lo:hi]]
            if payloads is not None:
                params.append(payloads[lo:hi])
            self._fivm_run(con, sql, params)

        self._fivm_run_chunks(run, len(changes))

    def _fivm_propagate_columns(
        self, table_name: str, op: int, rows: ReturnedColumns, view_names: list[str]
    ) -> None:
        """Hand columns of written rows to every Boolean view: the columns are
        registered on the connection once, and each view reads them from there."""
        if not rows.count or not view_names:
            return
        con = self._fivm_con()
        values = ", ".join(f"CAST({quote_identifier(d[0])} AS VARCHAR)" for d in rows.description)
        sql = (
            f"SELECT bool_and(drev_fivm_propagate(?, ?, ?, [{values}], 'true', ?)) "
            f"FROM {_COLUMN_BATCH_NAME} WHERE {_COLUMN_BATCH_INDEX} >= ? "
            f"AND {_COLUMN_BATCH_INDEX} < ?"
        )
        arrays = dict(rows.arrays)
        arrays[_COLUMN_BATCH_INDEX] = numpy.arange(rows.count)
        con.register(_COLUMN_BATCH_NAME, arrays)
        try:
            for view in view_names:

                def run(lo: int, hi: int, sign: int, view: str = view) -> None:
                    self._fivm_run(
                        con, sql, [view, table_name, op * sign, self._fivm_quiet(), lo, hi]
                    )

                try:
                    self._fivm_run_chunks(run, rows.count)
                except BaseException as error:
                    self._fivm_view_failed(view, table_name, error)
        finally:
            con.unregister(_COLUMN_BATCH_NAME)

    def _fivm_run_chunks(self, run: Callable[[int, int, int], None], count: int) -> None:
        """Hand rows [0, count) to a view by `run(lo, hi, sign)`, at most one
        engine chunk per statement.

        The engine takes a chunk whole or not at all. When a chunk is refused
        outside the user's transaction, the chunks taken before it are handed
        back with the opposite operation, so the view is as it was; inside the
        user's transaction the failure has aborted it, and their ROLLBACK
        drops the rows. (The engine's own transaction would do the same at
        about three times the cost of the rows: a copy of the view, then a
        replay at commit.)
        """
        done = 0
        try:
            while done < count:
                end = min(done + _ENGINE_CHUNK_ROWS, count)
                run(done, end, 1)
                done = end
        except BaseException:  # Ctrl-C too: the view is left as it was
            if done and not self.__dict__.get("_fivm_in_transaction"):
                try:
                    for lo in range(0, done, _ENGINE_CHUNK_ROWS):
                        run(lo, min(lo + _ENGINE_CHUNK_ROWS, done), -1)
                except Exception:  # noqa: BLE001, S110 - the refusal itself is reported
                    pass
            raise

    def _fivm_quiet(self) -> bool:
        """Whether the engine should answer a refusal with false, not an error:
        inside the user's transaction, which an error would abort."""
        return bool(self.__dict__.get("_fivm_in_transaction"))

    @staticmethod
    def _fivm_run(con: Any, sql: str, params: list[Any]) -> None:
        """Run one propagation statement; a refusal answered quietly (false) is
        raised here, with the engine's reason, like one the engine raised."""
        with watched(con):  # the caller takes back what the view took first
            rows = con.execute(sql, params).fetchall()
        if rows and rows[0][0] is False:
            reason = con.execute(_LAST_REFUSAL_SQL).fetchall()
            raise _QuietRefusal(
                reason[0][0] if reason and reason[0][0] else "drev: the engine refused the rows"
            )

    def _fivm_failed_inside_transaction(self, error: BaseException | None = None) -> None:
        """A failed statement on the user's connection aborted their transaction
        (a refusal the engine answered quietly did not)."""
        if isinstance(error, _QuietRefusal):
            return
        if self.__dict__.get("_fivm_in_transaction"):
            self.__dict__["_failed_since_commit"] = True

    def _fivm_propagate_changes(
        self,
        table_name: str,
        changes: list[tuple[int, list[str | None]]],
        view_names: list[str],
        types: Sequence[str] | None = None,
        canonical: bool = False,
    ) -> None:
        """Hand the changes to every Boolean view: one statement per view, a failing
        view recorded and the others still served.

        Each value is first brought to the text DuckDB writes for it, by the
        columns' `types` (read from the table when not given), unless the texts
        are that already (`canonical`).
        """
        if not changes or not view_names:
            return
        if types is None and not canonical:
            shape = self._fivm_table_shape(table_name)
            if shape is not None and len(shape[1]) == len(changes[0][1]):
                types = shape[1]
        for view in view_names:
            try:
                self._fivm_send(view, table_name, changes, types=types)
            except BaseException as error:
                self._fivm_view_failed(view, table_name, error)

    def _fivm_propagate_boolean(
        self, table_name: str, op_type: int, values: list[Any], view_names: list[str]
    ) -> None:
        self._fivm_propagate_changes(table_name, [(op_type, list(values))], view_names)

    def _fivm_propagate_rows(
        self, tbl: str, op_type: int, rows: list[tuple[Any, ...]] | None, views: list[str]
    ) -> None:
        if rows:
            self._fivm_propagate_changes(tbl, [(op_type, _row_texts(row)) for row in rows], views)

    # --- Failure record -----------------------------------------------------

    def _record_fivm_propagation_failure(
        self, view_name: str, table_name: str, exc: BaseException
    ) -> None:
        """Keep a bounded record of a view left out of step, and warn once per kind."""
        detail = f"{type(exc).__name__}: {exc}"
        model = self.__dict__.get("_model")
        try:
            if model is not None:
                fields = model.__dict__
                record = fields.get(_FAILURES_ATTR)
                if record is None:
                    record = fields[_FAILURES_ATTR] = []
                if len(record) < _FIVM_FAILURE_RECORD_LIMIT:
                    record.append({"view": view_name, "table": table_name, "error": detail})
        except Exception:  # noqa: BLE001, S110 - the warning below still goes out
            pass
        warned = self.__dict__.setdefault("_fivm_warned", set())
        key = (view_name, table_name, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        warnings.warn(
            f"drev: F-IVM view {view_name!r} was not maintained for a write to {table_name!r} "
            f"and is now out of step with it ({detail}). Further failures for this view/table "
            "are recorded in model.fivm_propagation_failures rather than warned again.",
            RuntimeWarning,
            stacklevel=2,
        )

    def _fivm_view_failed(self, view: str, table: str, error: BaseException) -> None:
        """One view's upkeep failed, the view left as it was and so out of step
        with the write: recorded, and a Ctrl-C goes on to the caller (the write
        stands, the other views are not served)."""
        self._fivm_failed_inside_transaction(error)
        self._record_fivm_propagation_failure(view, table, error)
        if not isinstance(error, Exception):
            raise error
        raise_if_interrupt(error)

    def _report_upkeep_failure(self, what: str, error: Exception) -> None:
        """The upkeep after a write failed: recorded; a Ctrl-C goes on to the caller."""
        self._record_fivm_propagation_failure("*", what, error)
        raise_if_interrupt(error)

    def _fivm_record_undetermined(self, table: str, views: list[str]) -> None:
        for view in views:
            self._record_fivm_propagation_failure(view, table, RuntimeError(_NOT_PROPAGATED_TEXT))

    # --- RETURNING path -----------------------------------------------------

    def _fivm_returning_target(self, query_str: str) -> tuple[Any, ...] | None:
        shape = _returning_shape(query_str)
        if shape is None:
            return None
        table, op, schema, alias = shape
        return (table, op, self._fivm_boolean_views_for(table), schema, alias)

    def _fivm_any_statement_is_intercepted(self, parts: list[str]) -> bool:
        for part in parts:
            try:
                target = self._fivm_returning_target(part)
            except Exception:  # noqa: BLE001, S112 - an unreadable part needs no interception
                continue
            if target is not None and target[2]:
                return True
        return False

    def _fivm_rows_matching_update(
        self,
        stmt: str,
        tbl: str,
        args: tuple[Any, ...],
        schema: str | None = None,
        alias: str | None = None,
    ) -> list[tuple[Any, ...]] | None:
        if _first_outside_literals(_BARE_FROM_RE, stmt) is not None:
            return None
        before, predicate, placeholders_before = _split_top_level_where(stmt)
        if before is None:
            return None
        params = list(_statement_params(args)) if args else []
        if any(isinstance(p, dict) for p in params):
            return None
        after = _placeholder_count(predicate) if predicate is not None else 0
        if placeholders_before + after != len(params):
            return None
        target = (quote_identifier(schema) + "." if schema else "") + quote_identifier(tbl)
        if alias:
            target += " AS " + quote_identifier(alias)
        sql = f"SELECT * FROM {target}"
        if predicate is not None:
            sql += f" WHERE {predicate}"
        try:
            return self._con.execute(sql, params[placeholders_before:]).fetchall()
        except Exception:  # noqa: BLE001
            return None

    def _fivm_returning_clause(self, fivm_returning: tuple[Any, ...]) -> str | None:
        """A RETURNING clause that hands each written row to every view inside the
        write itself, or None where the rows must come back first.

        Taken for an INSERT or DELETE outside the user's transaction: the rows
        then never leave the database, which spares fetching them and a
        statement per view (most of the upkeep's cost). The engine refuses
        quietly (false) inside the statement, so a view that cannot take the
        rows never fails the user's write.
        """
        table, op, views = fivm_returning[0], fivm_returning[1], fivm_returning[2]
        if op == 0 or not views or self.__dict__.get("_fivm_in_transaction"):
            return None
        if not self._fivm_has_transactions():
            return None
        model = self.__dict__.get("_model")
        # the column cache: its lists follow the connection's DDL, and reading
        # the table each time would cost a statement per write
        columns = column_cache.get_columns(model, table) if model is not None else None
        if not columns:
            return None
        # kept with the view lookups, which a statement that changes tables or
        # views clears; keyed on the columns too, which the column cache follows
        memo = self._fivm_memo_fields().setdefault("_fivm_clause_memo", {})
        key = (table.lower(), op, tuple(views), tuple(columns))
        clause = memo.get(key)
        if clause is None:
            clause = memo[key] = self._fivm_make_returning_clause(table, op, views, columns)
        return clause

    def _fivm_make_returning_clause(
        self, table: str, op: int, views: list[str], columns: list[str]
    ) -> str:
        values = self._fivm_returned_values(table, columns)
        calls = []
        for i, view in enumerate(views):
            read = self._fivm_columns_read(view, table)
            named = [
                sql_string_literal(view),
                sql_string_literal(table),
                str(op),
                "'true'",
                "true",
                "true",
            ]
            if read is None:
                call = f"drev_fivm_propagate_values({', '.join(named + values)})"
            else:
                # only the columns the view reads go, with the table's width
                # now: DuckDB evaluates no argument for the others
                handed = [v for c, v in zip(columns, values, strict=True) if c.lower() in read]
                handle = self._fivm_keep_handle(view, table, op, len(columns))
                call = f"drev_fivm_keep({', '.join([str(handle), *handed])})"
            calls.append(f"{call} AS {quote_identifier(f'__drev_view_{i}')}")
        return " RETURNING " + ", ".join(calls)

    def _fivm_keep_handle(self, view: str, table: str, op: int, width: int) -> int:
        """The engine's number for a write's call to hand `view` its rows of `table`
        (drev_fivm_keep), kept with the clause: the call then carries one small
        constant instead of the view's settings."""
        rows = self._upkeep_con().execute(_KEEP_HANDLE_SQL, [view, table, op, width]).fetchall()
        return int(rows[0][0])

    def _fivm_columns_read(self, view: str, table: str) -> frozenset[str] | None:
        """The lower-cased columns of `table` whose values `view` reads, asked of
        the engine once (kept with the view lookups); None when it reads whole
        rows or cannot tell, and then every column is handed over."""
        state = self._fivm_memo_fields()
        memo = state.get("_fivm_read_memo")
        if memo is None:
            memo = state["_fivm_read_memo"] = {}
        key = (view.lower(), table.lower())
        if key in memo:
            return memo[key]
        try:
            rows = self._upkeep_con().execute(_COLUMNS_READ_SQL, [view, table]).fetchall()
        except Exception:  # noqa: BLE001 - an engine that cannot tell: every column goes
            return None
        names = rows[0][0] if rows else None
        read = None if names is None else frozenset(str(name).lower() for name in names)
        memo[key] = read
        return read

    def _fivm_returned_values(self, table: str, columns: list[str]) -> list[str]:
        """The RETURNING expressions of a written row's values: a column the engine
        reads as it stands (integers, Booleans, text) bare, any other cast to text.

        The types are read once per table and kept with the view lookups (a
        statement that changes tables clears both); a list of columns other than
        the one read means the table changed, and every column is cast then.
        """
        state = self._fivm_memo_fields()
        memo = state.get("_fivm_types_memo")
        if memo is None:
            memo = state["_fivm_types_memo"] = {}
        key = table.lower()
        shape = memo.get(key)
        if shape is None:
            shape = self._fivm_table_shape(table)
            if shape is not None:
                memo[key] = shape
        types = (
            shape[1] if shape is not None and shape[0] == list(columns) else [None] * len(columns)
        )
        return [
            quote_identifier(c)
            if t in _VALUES_READ_AS_THEY_STAND
            else f"CAST({quote_identifier(c)} AS VARCHAR)"
            for c, t in zip(columns, types, strict=True)
        ]

    def _fivm_write_keeping_views(
        self,
        write: str,
        clause: str,
        fivm_returning: tuple[Any, ...],
        args: tuple[Any, ...],
        kwargs: dict,
    ) -> KeptInStatement:
        """Run a write that hands its rows to the views itself (see
        `_fivm_returning_clause`), as one step for the views: should the write
        fail after some rows reached them, the engine takes those back.

        The rows open the engine's transaction themselves. Where the write can
        stand in a WITH clause, the same statement counts its rows and settles
        the views' transaction (`drev_fivm_settle`), and the caller's count is
        kept here until read (see `_fivm_finish_result`): the write is one
        statement, whose one answer row is all that leaves the database. Else
        the statement that gives the caller the count commits the views.

        Where the engine's library takes the commit as a call (`fivm_commit`),
        the write runs as it stands with its RETURNING clause, and the call
        commits the views once it has succeeded: one statement still, with no
        clause around the write for DuckDB to plan and run.
        """
        caller = self._fivm_caller()
        if caller is not None or _WITH_START_RE.match(write):
            return self._fivm_write_committed_by_count(
                write + clause, fivm_returning, args, kwargs, caller
            )
        con = self._con
        token = next(_SETTLE_TOKENS)
        views = fivm_returning[2]
        taken = ", ".join(
            f"bool_and({quote_identifier(f'__drev_view_{i}')})" for i in range(len(views))
        )
        settling = (
            f"WITH {_WRITTEN_ROWS_NAME} AS ({write}{clause}) "
            f'SELECT drev_fivm_settle(count(*), {token}) AS "Count", {taken} '
            f"FROM {_WRITTEN_ROWS_NAME}"
        )
        try:
            with interruptible(con):  # a Ctrl-C left pending would stop the roll-back
                answer = con.execute(settling, *args, **kwargs).fetchall()[0]
        except BaseException:
            try:
                con.execute(_ROLLBACK_SETTLED_SQL, [token]).fetchall()
            except Exception:  # noqa: BLE001, S110 - the write's own error is the one to raise
                pass
            raise
        self.__dict__["_fivm_answer_kept"] = True
        refused: dict[str, str] = {}
        for view, view_taken in zip(views, answer[1:], strict=True):
            if view_taken is False:
                refused[view] = self._fivm_refusal_reason(con)
        return KeptInStatement(int(answer[0]), refused)

    def _fivm_write_committed_by_count(
        self,
        statement: str,
        fivm_returning: tuple[Any, ...],
        args: tuple[Any, ...],
        kwargs: dict,
        caller: tuple[int, int] | None = None,
    ) -> KeptInStatement:
        """A write kept in its statement whose RETURNING column comes back: the
        views are committed by the engine's call for `caller` (see
        `_fivm_caller`), the count kept until read; or, with no caller, by the
        statement that makes the caller's count again (see `_fivm_finish_result`)."""
        con = self._con
        try:
            with interruptible(con):  # a Ctrl-C left pending would stop the roll-back
                result = con.execute(statement, *args, **kwargs)
                # the engine counted the rows as they came: their column is
                # fetched only when it cannot tell, a view refused some, or it
                # saw none (an empty column costs nothing, and a view the
                # engine no longer holds hands it no rows to count)
                handed = fivm_commit.handed(*caller) if caller is not None else None
                taken = (
                    result.fetchnumpy() if handed is None or handed[1] or handed[0] == 0 else None
                )
        except BaseException:
            try:
                con.execute(_TRANSACTION_SQL, ["rollback"]).fetchall()
            except Exception:  # noqa: BLE001, S110 - the write's own error is the one to raise
                pass
            raise
        if caller is None:
            self.__dict__["_fivm_commit_with_result"] = True
        else:
            # committed last, by `_fivm_finish_result`: the engine keeps the
            # rows on a thread of its own meanwhile, which the bookkeeping
            # after the write then does not wait for
            self.__dict__["_fivm_commit_by_call_for"] = caller
            self.__dict__["_fivm_answer_kept"] = True
        views = fivm_returning[2]
        refused: dict[str, str] = {}
        if taken is None:
            return KeptInStatement(handed[0] if handed is not None else 0, refused)
        count = 0
        for i, view in enumerate(views):
            answers = taken.get(f"__drev_view_{i}")
            if answers is None:
                continue
            count = len(answers)
            if not bool(numpy.all(numpy.asarray(answers, dtype=bool))):
                refused[view] = self._fivm_refusal_reason(con)
        return KeptInStatement(count, refused)

    def _fivm_caller(self) -> tuple[int, int] | None:
        """What the engine's commit call names this connection's views by (its
        database's views' number and the connection's id), asked once; None when
        the engine takes no such call, and the views are committed by statements."""
        state = self.__dict__
        caller = state.get("_fivm_caller_ids")
        if caller is None:
            caller = False
            if fivm_commit.available():
                try:
                    answer = self._con.execute(_CALLER_SQL).fetchall()[0][0]
                    number, connection = (int(part) for part in str(answer).split())
                    caller = (number, connection)
                except Exception:  # noqa: BLE001 - an engine without the call: statements commit
                    caller = False
            state["_fivm_caller_ids"] = caller
        return caller or None

    def _fivm_commit_by_call(self, caller: tuple[int, int]) -> None:
        """Commit the views' transaction the write opened, by the engine's call; by
        a statement where the call finds no views of this number."""
        try:
            if fivm_commit.commit(*caller):
                return
        except RuntimeError as error:
            self._record_fivm_propagation_failure("*", "transaction commit", error)
        self._fivm_transaction_statement("commit")

    @staticmethod
    def _fivm_refusal_reason(con: Any) -> str:
        reason = con.execute(_LAST_REFUSAL_SQL).fetchall()
        return reason[0][0] if reason and reason[0][0] else "drev: the engine refused rows"

    def _fivm_propagate_returned(
        self,
        fivm_returning: tuple[Any, ...],
        old_rows: list[tuple[Any, ...]],
        rows: ReturnedRows | ReturnedColumns | KeptInStatement,
    ) -> None:
        """Hand the rows a RETURNING run reported to the table's Boolean views; an
        UPDATE's old rows are retracted first, in the same statement."""
        table, op, views = fivm_returning[0], fivm_returning[1], fivm_returning[2]
        if isinstance(rows, KeptInStatement):
            for view, reason in rows.refused.items():
                self._record_fivm_propagation_failure(view, table, _QuietRefusal(reason))
            return
        if isinstance(rows, ReturnedColumns):
            if rows.count >= _COLUMN_BATCH_MIN_ROWS:
                self._fivm_propagate_columns(table, op, rows, views)
                return
            # a few rows go cheaper as lists than through a registered scan
            types = [str(d[1]) for d in rows.description]
            columns = [array.tolist() for array in rows.arrays.values()]
            changes = [(op, row) for row in zip(*columns, strict=True)]
        else:
            types = rows.types
            if op == 0:
                changes = [(-1, row) for row in old_rows] + [(1, row) for row in rows]
            else:
                changes = [(op, row) for row in rows]
        texts = [_database_texts(row, types) for _, row in changes]
        if all(row is not None for row in texts):
            # the database's own values, written here as DuckDB writes them
            final = [(o, row) for (o, _), row in zip(changes, texts, strict=True)]
            self._fivm_propagate_changes(table, final, views, canonical=True)
        else:
            plain = [(o, _row_texts(row)) for o, row in changes]
            self._fivm_propagate_changes(table, plain, views, types)

    # --- Text path ----------------------------------------------------------

    def _fivm_intercept(self, query_str: str, params: Sequence[Any]) -> None:
        """The text path for a write made through a passthrough: `params` is the
        statement's parameters, or a `ParameterSets` of several runs of it."""
        self._fivm_text_path(query_str, params, report=True)

    def _fivm_text_path(self, query_str: str, params: Sequence[Any], report: bool) -> None:
        """Hand a write's rows, as its text tells them, to the table's Boolean views.

        A write whose rows the text does not determine changes no view; with
        `report` the views are recorded as out of step (through `execute` the
        write check has recorded them already).
        """
        table = self._fivm_text_table(query_str)
        if table is None:
            return
        views = self._fivm_boolean_views_for(table)
        if not views:
            return
        runs = params if isinstance(params, ParameterSets) else [params]
        changes: list[tuple[int, list[str | None]]] = []
        affected = self._fivm_affected if not isinstance(params, ParameterSets) else None
        for run in runs:
            written = self._fivm_text_changes(query_str, run, affected, run_select=True)
            if written is None:
                return
            if written.changes is None:
                if report:
                    self._fivm_record_undetermined(written.table, views)
                return
            changes.extend(written.changes)
        self._fivm_propagate_changes(table, changes, views)

    @staticmethod
    def _fivm_text_table(query_str: str) -> str | None:
        match = (
            _FIVM_INSERT_PATTERN.search(query_str)
            or _FIVM_INSERT_SELECT_PATTERN.search(query_str)
            or _FIVM_DELETE_PATTERN.search(query_str)
            or _FIVM_UPDATE_PATTERN.search(query_str)
        )
        return None if match is None else match.group(1)

    def _fivm_text_changes(
        self,
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None,
        run_select: bool,
    ) -> _TextWrite | None:
        """The rows a write's text determines, as (operation, row) in table column order.

        None when the text is no write this path reads. `affected`, when given,
        answers how many rows the statement wrote: a count that differs from
        what the text says leaves the rows undetermined, and 0 means none.
        """
        if not isinstance(params, (list, tuple)):
            params = ()
        insert = _FIVM_INSERT_PATTERN.search(query_str)
        if insert is not None:
            return self._fivm_insert_values(insert, query_str, params, affected)
        insert_select = _FIVM_INSERT_SELECT_PATTERN.search(query_str)
        if insert_select is not None:
            if not run_select:
                return None
            return self._fivm_insert_select(insert_select, params, affected)
        delete = _FIVM_DELETE_PATTERN.search(query_str)
        if delete is not None:
            return self._fivm_delete(delete, query_str, params, affected)
        update = _FIVM_UPDATE_PATTERN.search(query_str)
        if update is not None:
            return self._fivm_update(update, query_str, params, affected)
        return None

    def _fivm_insert_values(
        self,
        match: re.Match[str],
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None,
    ) -> _TextWrite:
        table = match.group(1)
        undetermined = _TextWrite(table, None)
        if _FIVM_UPSERT_DO_UPDATE_RE.search(query_str) is not None:
            return undetermined  # a replaced row's old image is not in the text
        if _placeholder_count(query_str) != len(params):
            return undetermined
        tuples = _split_sql_tuples(match.group(3))
        columns = self._fivm_table_columns(table)
        if tuples is None or not columns:
            return undetermined
        lower = [c.lower() for c in columns]
        named = (
            [_unquote_sql_literal(c).lower() for c in _split_top_level_commas(match.group(2))]
            if match.group(2)
            else lower
        )
        if len(named) != len(lower) or set(named) != set(lower):
            return undetermined
        rows = []
        index = 0
        try:
            for items in tuples:
                if len(items) != len(named):
                    return undetermined
                values: dict[str, str | None] = {}
                for name, item in zip(named, items, strict=True):
                    values[name], index = _literal_value(item, params, index, allow_null=True)
                rows.append([values[c] for c in lower])
        except _Undetermined:
            return undetermined
        count = affected() if affected is not None else None
        if count == 0:
            return _TextWrite(table, [])
        if count is not None and count != len(rows):
            return undetermined  # some rows were ignored, and the text does not say which
        return _TextWrite(table, [(1, row) for row in rows])

    def _fivm_insert_select(
        self,
        match: re.Match[str],
        params: Sequence[Any],
        affected: Callable[[], int | None] | None,
    ) -> _TextWrite:
        table = match.group(1)
        undetermined = _TextWrite(table, None)
        columns = self._fivm_table_columns(table)
        if not columns:
            return undetermined
        lower = [c.lower() for c in columns]
        source = (
            [_unquote_sql_literal(c).lower() for c in _split_top_level_commas(match.group(2))]
            if match.group(2)
            else lower
        )
        if len(source) != len(lower) or set(source) != set(lower):
            return undetermined
        count = affected() if affected is not None else None
        try:
            fetched = self._fivm_con().execute(match.group(3), list(params)).fetchall()
        except Exception:  # noqa: BLE001
            self._fivm_failed_inside_transaction()
            return undetermined
        if count is not None and count != len(fetched):
            return undetermined
        order = [source.index(c) for c in lower]
        rows = [_row_texts([row[i] for i in order]) for row in fetched]
        return _TextWrite(table, [(1, row) for row in rows])

    def _fivm_delete(
        self,
        match: re.Match[str],
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None,
    ) -> _TextWrite:
        table = match.group(1)
        undetermined = _TextWrite(table, None)
        if _placeholder_count(query_str) != len(params):
            return undetermined
        where = self._fivm_parse_equalities(_FIVM_AND_SPLIT.split(match.group(2)), params, 0)
        columns = self._fivm_table_columns(table)
        if where is None or not columns or set(where[0]) != {c.lower() for c in columns}:
            return undetermined
        row = [where[0][c.lower()] for c in columns]
        times = _times(affected)
        return _TextWrite(table, [(-1, row)] * times)

    def _fivm_update(
        self,
        match: re.Match[str],
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None,
    ) -> _TextWrite:
        table = match.group(1)
        undetermined = _TextWrite(table, None)
        if _placeholder_count(query_str) != len(params):
            return undetermined
        assigned = self._fivm_parse_equalities(
            _split_top_level_commas(match.group(2)), params, 0, allow_null=True
        )
        if assigned is None:
            return undetermined
        where = self._fivm_parse_equalities(
            _FIVM_AND_SPLIT.split(match.group(3)), params, assigned[1]
        )
        columns = self._fivm_table_columns(table)
        # The old row is the WHERE clause's: it must name every column.
        if where is None or not columns or set(where[0]) != {c.lower() for c in columns}:
            return undetermined
        if not set(assigned[0]) <= set(where[0]):
            return undetermined
        old = [where[0][c.lower()] for c in columns]
        new = [{**where[0], **assigned[0]}[c.lower()] for c in columns]
        times = _times(affected)
        return _TextWrite(table, [(-1, old)] * times + [(1, new)] * times)

    def _fivm_parse_equalities(
        self,
        conjuncts: list[str],
        params: Sequence[Any],
        start_idx: int,
        allow_null: bool = False,
    ) -> tuple[dict[str, str | None], int] | None:
        """(lower-cased column -> value text, next parameter) of `column = value`
        fragments, or None unless each value is one literal or one placeholder.

        A WHERE clause's NULL matches no row, so only an assignment (`allow_null`)
        may hold one.
        """
        found: dict[str, str | None] = {}
        index = start_idx
        for conjunct in conjuncts:
            match = _FIVM_EQUALITY_PATTERN.match(conjunct)
            if match is None:
                return None
            try:
                value, index = _literal_value(match.group(2), params, index, allow_null)
            except _Undetermined:
                return None
            found[match.group(1).lower()] = value
        return found, index

    # --- Weighted views and re-seeds -----------------------------------------

    def _fivm_weighted_intercept(
        self,
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None = None,
    ) -> None:
        """Hand a write's rows, as its text tells them, to the weighted views over
        its table, each row with its own weight as the payload."""
        model = self.__dict__.get("_model")
        meta = getattr(model, "_fivm_weighted_bridge_meta", None) if model is not None else None
        if not meta:
            return
        table = self._fivm_text_table(query_str)
        if table is None or not meta.get(table.lower()):
            return
        written = self._fivm_text_changes(query_str, params, affected, run_select=False)
        if written is None or written.changes is None:
            # the text does not tell the rows: said, not passed over in silence
            for entry in meta[table.lower()]:
                self._record_fivm_propagation_failure(
                    str(entry.get("fivm_name")), table, RuntimeError(_NOT_PROPAGATED_TEXT)
                )
            return
        if not written.changes:
            return
        columns, types = self._fivm_table_shape(table) or ([], None)
        self._fivm_propagate_weighted_changes(
            table, written.changes, columns, meta[table.lower()], types
        )

    def _fivm_propagate_weighted(
        self,
        table_name: str,
        op_type: int,
        values: list[Any],
        table_cols: list[str],
        views: list[dict[str, Any]],
    ) -> None:
        self._fivm_propagate_weighted_changes(table_name, [(op_type, values)], table_cols, views)

    def _fivm_propagate_weighted_changes(
        self,
        table_name: str,
        changes: list[tuple[int, list[str | None]]],
        table_cols: list[str],
        views: list[dict[str, Any]],
        types: Sequence[str] | None = None,
    ) -> None:
        """One statement per weighted view; a view that refuses is passed over."""
        lower = [c.lower() for c in table_cols]
        for entry in views:
            try:
                position = lower.index(str(entry.get("weight_col")).lower())
            except ValueError:
                continue
            try:
                payloads = [row[position] for _, row in changes]
                self._fivm_send(entry["fivm_name"], table_name, changes, payloads, types)
            except Exception as error:  # noqa: BLE001 - one view refusing does not stop the next
                self._fivm_failed_inside_transaction(error)
                self._record_fivm_propagation_failure(entry["fivm_name"], table_name, error)

    def _fivm_base_rule_reseed_intercept(
        self,
        query_str: str,
        params: Sequence[Any],
        affected: Callable[[], int | None] | None = None,
    ) -> None:
        """Seed a constant base rule's row again when an INSERT adds its key.

        Only rows the INSERT actually added are seeded: an INSERT OR IGNORE that
        added nothing seeds nothing, and one that added only some of its rows
        seeds none, since the text does not tell which.
        """
        model = self.__dict__.get("_model")
        meta = getattr(model, "_fivm_base_rule_reseed_meta", None) if model is not None else None
        if not meta:
            return
        insert = _FIVM_INSERT_PATTERN.search(query_str)
        if insert is None or not meta.get(insert.group(1).lower()):
            return
        written = self._fivm_text_changes(query_str, params, affected, run_select=False)
        if written is None or not written.changes:
            return
        table = written.table
        lower = [c.lower() for c in self._fivm_table_columns(table) or []]
        for entry in meta[table.lower()]:
            key = str(entry.get("pk_col", "")).lower()
            if key not in lower:
                continue
            position = lower.index(key)
            for _op, row in written.changes:
                if row[position] != _value_text(entry.get("filter_literal")):
                    continue
                try:
                    self._fivm_run(
                        self._fivm_con(),
                        _RESEED_SQL,
                        [
                            entry["fivm_name"],
                            entry["fivm_name"],
                            [row[position]],
                            _value_text(entry["payload"]),
                            self._fivm_quiet(),
                        ],
                    )
                except Exception as error:  # noqa: BLE001 - the next entry is still seeded
                    self._fivm_failed_inside_transaction(error)
                    continue

    # --- Warnings for unmaintained views -------------------------------------

    def _warn_if_fivm_write_was_not_intercepted(self, query_str: str, intercepted: bool) -> None:
        # Candidate targets by a plain search; the literal-aware look, which reads
        # the whole text, is needed only once some candidate carries views.
        candidates = _write_target_candidates(query_str)
        if candidates:
            self._fivm_know_views_of(table for table in candidates if table)
        if not candidates or not any(
            table and self._fivm_all_views_for(table) for table in candidates
        ):
            return
        tables = _write_targets(query_str)
        model = self.__dict__.get("_model")
        weighted = getattr(model, "_fivm_weighted_bridge_meta", None) or {}
        for table in tables:
            boolean = self._fivm_boolean_views_for(table)
            every = self._fivm_all_views_for(table)
            if not intercepted:
                self._fivm_record_undetermined(table, boolean)
            # the weighted views of the rule bridge take the write's own weights
            # (and report what they cannot take), so they are not unmaintained
            kept = {view.lower() for view in boolean}
            kept |= {str(e.get("fivm_name")).lower() for e in weighted.get(table.lower(), ())}
            for view in every:
                if view.lower() not in kept:
                    self._record_fivm_propagation_failure(
                        view, table, RuntimeError(_OTHER_SEMIRING_TEXT)
                    )

    def _warn_if_fivm_view_created_over_populated_tables(self, query_str: str) -> None:
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return
        created = {name.lower() for name in _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)}
        if not created:
            return
        cursor = self._upkeep_con()
        populated: list[tuple[str, int]] = []
        for (table,) in cursor.execute(_TABLES_SQL).fetchall():
            if table.lower() in created:
                continue
            try:
                views = cursor.execute(
                    "SELECT drev_fivm_boolean_views_for_table(?)", [table]
                ).fetchall()[0][0]
                if not views or not {str(v).lower() for v in views} & created:
                    continue
                count = cursor.execute(
                    f"SELECT count(*) FROM {quote_identifier(table)}"
                ).fetchall()[0][0]
            except Exception:  # noqa: BLE001, S112 - that table is skipped
                continue
            if count:
                populated.append((table, count))
        if not populated:
            return
        names = sorted(created)
        populated.sort()
        listed = ", ".join(f"{table} ({count} rows)" for table, count in populated)
        suggestions = "; ".join(
            f"fivm_bulk_load(con, {names[0]!r}, {table!r})" for table, _ in populated
        )
        warnings.warn(
            f"drev: F-IVM view(s) {names!r} were created over base tables that already hold "
            f"rows -- {listed}. F-IVM is incremental, so those rows were never propagated and "
            "the view starts EMPTY rather than matching its own query. Seed it with "
            f"korvo_duckdb.fivm.fivm_bulk_load, once per base table: {suggestions} (pass "
            "payload_column= for a non-Boolean semiring). This warning is what distinguishes "
            "a view that was never seeded from one that has diverged.",
            RuntimeWarning,
            stacklevel=2,
        )


def _times(affected: Callable[[], int | None] | None) -> int:
    """How many identical rows a DELETE or UPDATE naming every column changed."""
    count = affected() if affected is not None else None
    return 1 if count is None else count


def _literal_value(
    item: str, params: Sequence[Any], index: int, allow_null: bool
) -> tuple[str | None, int]:
    """(the value's text, the next parameter) of one VALUES item or equality value:
    a placeholder, a string, a number, TRUE or FALSE, and NULL where `allow_null`.

    Raises `_Undetermined` for anything else (an expression, a column, a
    placeholder without its parameter).
    """
    token = item.strip()
    if token == "?":
        if index >= len(params):
            raise _Undetermined
        value = params[index]
        if value is None and not allow_null:
            raise _Undetermined
        return (None if value is None else _value_text(value)), index + 1
    if _NULL_LITERAL_RE.fullmatch(token):
        if not allow_null:
            raise _Undetermined
        return None, index
    if _BOOLEAN_LITERAL_RE.fullmatch(token):
        return token.lower(), index
    if _PLAIN_VALUE_RE.fullmatch(token):
        return _unquote_sql_literal(token), index
    raise _Undetermined


def _remember_views(
    found: Mapping[str, Any], boolean_memo: dict[str, list[str]], every_memo: dict[str, list[str]]
) -> None:
    """Each table's (Boolean views, every view) of `found`, into the memos."""
    for name, values in found.items():
        boolean, every = (
            [str(view) for view in value if view is not None] if value else [] for value in values
        )
        boolean_memo[name.lower()], every_memo[name.lower()] = boolean, every
