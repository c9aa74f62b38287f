"""The connection proxy: the object every model uses as its DuckDB connection.

`model.con` is both the library's road to the database and the user's own DuckDB
connection. Every statement runs under the proxy's reentrant statement lock;
callers that execute and then fetch hold `statement_lock` across both, so that
no other thread's statement replaces the pending result in between. Members the
proxy does not define are the wrapped connection's own.

Around each statement `execute` keeps the model's derived state right: before it,
pending rules are settled and queued catalog registrations go out; after it, the
column cache, the incremental-view memos and the catalog epoch follow the
statement, writes mark the model's derived data stale, and written rows are
reported to the engine's incremental views and graph edge cache.

The upkeep after a statement runs on a cursor of its own (a second connection to
the same database): DuckDB keeps one pending result per connection, and the user
must always read the result of their own statement. The one exception is the
incremental views' upkeep inside a transaction the user opened, which must share
that transaction's connection (`proxy_fivm`); the user's result is then read
first and made again for them afterwards.

>>> model.con.execute("INSERT INTO t VALUES (?, ?) RETURNING *", [1, 2]).fetchall()  # doctest: +SKIP
[(1, 2)]
"""

from __future__ import annotations

import contextlib
import functools
import gc
import re
import sys
import threading
import weakref
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, NamedTuple

import duckdb

from korvo_duckdb import column_cache
from korvo_duckdb.catalog_batch import (
    drain,
    foreign_keys_pending,
    instance_fields,
    put_back,
    take_in_order,
)
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import appended_key_values, catalog_sync
from korvo_duckdb.compiler.datalog_failing_rules import (
    LIBRARY_WRITE,
    StatementReads,
    reading_statement,
)
from korvo_duckdb.compiler.datalog_magic import is_goal_set_ddl
from korvo_duckdb.compiler.vanished_tables import restore_vanished_tables
from korvo_duckdb.connection_lock import OUTSIDE_TRANSACTION_KNOWN, statement_lock_of
from korvo_duckdb.declaration_ddl import QueuedDdlError, folded_text
from korvo_duckdb.held_table_epochs import (
    drop_before_statement,
    transaction_closed,
    transaction_opened,
)
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.key_columns import holds_plain_values
from korvo_duckdb.library_log import warn
from korvo_duckdb.preflight import (
    before_statement,
    remembered_quiet,
    serves_question,
    statement_read_set,
)
from korvo_duckdb.proxy_fivm import (
    _FIVM_CREATE_VIEW_NAME_RE,  # noqa: F401
    _FIVM_EQUALITY_PATTERN,  # noqa: F401
    _FIVM_UPDATE_TARGET_RE,  # noqa: F401
    _FIVM_UPSERT_DO_UPDATE_RE,  # noqa: F401
    _FIVM_VIEW_REGISTRATION_RE,
    _INSERT_INTO_RE,
    _MEMO_TEXT_LIMIT,
    _PLAIN_VALUE_RE,
    _WITH_START_RE,
    _WRITE_STATEMENT_RE,
    FivmUpkeep,
    ParameterSets,
    _first_outside_literals,
    _HeldResult,
    _memo_by_text,
    _placeholder_count,
    _returning_shape,
    _statement_params,
    _value_text,
    _write_target_candidates,
    fetch_returned,
    written_result,
)
from korvo_duckdb.proxy_fivm import _replay as _replay_result
from korvo_duckdb.proxy_relation import watched_result

# The scanners are part of the proxy's vocabulary and reachable from here too.
from korvo_duckdb.proxy_sql import (
    _DOLLAR_QUOTE_RE,  # noqa: F401
    _has_comment_or_returning_outside_literals,  # noqa: F401
    _matches_outside_literals,  # noqa: F401
    _positions_outside_literals,  # noqa: F401
    _scan_outside_literals,  # noqa: F401
    _skip_literal,  # noqa: F401
    _split_sql_tuple,  # noqa: F401
    _split_sql_tuples,
    _split_statements,
    _split_top_level_commas,  # noqa: F401
    _split_top_level_where,  # noqa: F401
    _strip_leading_ctes,
    _unquote_sql_literal,
    _updated_columns,
    _values_as_placeholders,
    _word_at,  # noqa: F401
)
from korvo_duckdb.relationship import settle_pending_storage
from korvo_duckdb.statement_reads import opens_transaction
from korvo_duckdb.storage_mapping import asked_inside_transaction as _asked_inside_transaction
from korvo_duckdb.write_epochs import write_epochs_of

# `statement_lock_of` is named here too, where the running modules have always found it.
__all__ = ["ConnectionProxy", "statement_lock_of"]

# --- Statement shapes -------------------------------------------------------

# Every pattern here stays linear in the length of a statement, whatever runs
# of blanks it holds: a lazy group that a blank run may follow ends on a
# non-blank character (".*?\S"), so the run is tried once rather than from each
# of its blanks, and trailing runs are matched possessively (\s*+). A statement
# with a long run of blanks held the statement lock for seconds otherwise.
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*values\s*(\()",
    re.IGNORECASE,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+'
    r'"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*)',
    re.IGNORECASE,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r'\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    re.IGNORECASE,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?'
    r'\s+from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)
_DREV_CLEAR_CATALOG_RE = re.compile(r"\bdrev_clear_catalog\b", re.IGNORECASE)
_ROLLBACK_RE = re.compile(r"\b(?:rollback|abort)\b", re.IGNORECASE)
_COMMIT_RE = re.compile(r"\b(?:commit|end)\b", re.IGNORECASE)
# Any statement that may change rows, wherever it stands in a script or behind
# a WITH: such text makes the engine's foreign keys and derived facts stale.
_DATA_WRITE_WORD_RE = re.compile(r"\b(insert|update|delete|copy|merge|truncate)\b", re.IGNORECASE)
# One statement that reads or writes rows and changes no view, macro or schema.
_DATA_STATEMENT_RE = re.compile(
    r"\s*(?:\(\s*)*(?:select|with|insert|update|delete|from|values)\b", re.IGNORECASE
)
# Statements that drop or replace a table or view: rows rules read may be gone.
_ROWS_REPLACED_RE = re.compile(
    r"^\s*(drop|create\s+or\s+replace)\s+(?:(?:temp|temporary)\s+)?(table|view)\b"
    r'(?:\s+if\s+exists)?(?:\s+((?:"(?:[^"]|"")+"|\w+)(?:\.(?:"(?:[^"]|"")+"|\w+))*)(?=[\s;(]|$))?',
    re.IGNORECASE,
)

# A plain INSERT, which only adds rows (OR REPLACE and ON CONFLICT may change them).
_INSERT_ONLY_RE = re.compile(
    r"^\s*insert\s+(?:or\s+ignore\s+)?into\b(?!.*\bon\s+conflict\b)", re.IGNORECASE | re.DOTALL
)

# A write that only takes rows away: it orphans no value of the table it deletes from.
_DELETE_ONLY_RE = re.compile(r"^\s*delete\s+from\b", re.IGNORECASE)

# Statements after which any foreign key may need judging again, whatever was written.
_TABLE_SHAPE_CHANGE_RE = re.compile(
    r"\b(drop|alter|truncate|attach|detach|copy|import)\b|\bcreate\s+or\s+replace\b", re.IGNORECASE
)


def _forget_key_recheck_tables(model: Any) -> None:
    """Every foreign key is due for judging, not only those over the tables written."""
    try:
        instance_fields(model).pop(catalog_sync.FK_RECHECK_TABLES_ATTR, None)
    except Exception:  # noqa: BLE001, S110 - absent already means every key
        pass


def _note_key_table_written(model: Any, table: str | None) -> None:
    """The keys over `table` (None: no table) are due, if only some keys are."""
    fields = instance_fields(model)
    appended_key_values.forget_appended(model)  # rows no INSERT's values name
    written = fields.get(catalog_sync.FK_RECHECK_TABLES_ATTR)
    if table is None or not isinstance(written, set):
        return
    model._foreign_key_recheck_due = True
    catalog_sync.note_set_columns(fields, table.lower(), None)
    written.add(table.lower())
    fields.setdefault(catalog_sync.FK_GROWN_TABLES_ATTR, set()).add(table.lower())


_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'
_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s",
    re.IGNORECASE,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
# A statement that opens or ends a transaction, at the start of the text or after a ";".
_TRANSACTION_WORD_RE = re.compile(
    r"(?:^|;)\s*(?:begin|start|commit|end|rollback|abort)\b", re.IGNORECASE
)
_LEADING_WORD_RE = re.compile(r"\s*\(*\s*([A-Za-z]+)")
_TRANSACTION_ID_SQL = "SELECT txid_current()"
_IF_NOT_EXISTS_RE = re.compile(r"\bif\s+not\s+exists\b", re.IGNORECASE)
_OR_REPLACE_RE = re.compile(r"\s*create\s+or\s+replace\b", re.IGNORECASE)
_CREATE_TABLE_ONCE_RE = re.compile(
    r"^(\s*create\s+(?:temp\s+|temporary\s+)?table\s+)", re.IGNORECASE
)
_ADD_COLUMN_ONCE_RE = re.compile(
    r"^(\s*alter\s+table\s+(?:if\s+exists\s+)?" + _IDENT + r"\s+add\s+(?:column\s+)?)",
    re.IGNORECASE,
)
_SET_NOT_NULL_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+alter\s+(?:column\s+)?"
    + _IDENT
    + r"\s+set\s+not\s+null\s*;?\s*$",
    re.IGNORECASE,
)
# Words of statements that may change which database is current.
_DATABASE_CHOICE_RE = re.compile(r"\b(?:use|attach|detach)\b", re.IGNORECASE)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.IGNORECASE)
# A parenthesised query, "(SELECT ...) UNION (SELECT ...)", changes no schema either.
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^[\s(]*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start"
    r"|commit|checkpoint|install|load|analyze|vacuum)\b",
    re.IGNORECASE,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s*\(",
    re.IGNORECASE,
)

_RETURNING_WORD_RE = re.compile(r"\breturning\b", re.IGNORECASE)
_EDGE_SHAPES = (_INSERT_PATTERN, _UPDATE_PATTERN, _INSERT_SELECT_PATTERN, _UPDATE_FROM_PATTERN)
# Reported edges wait on the proxy until a statement that may read the edge
# cache (any statement naming an engine function or query), or until this many
# are waiting; then they all go out as one statement, a list per argument. A
# write reports each edge both ways, two groups: a statement each would double
# the fixed cost of the next engine statement after a one-row UPDATE.
_EDGE_QUEUE_LIMIT = 100_000
_NAMES_ENGINE_RE = re.compile(r"drev", re.IGNORECASE)
_ADD_EDGES_SQL = (
    "SELECT count(*) FILTER (WHERE drev_add_edge(e.t, e.s, e.d, e.a, e.b)) "
    "FROM (SELECT unnest(?::VARCHAR[]) AS t, unnest(?::VARCHAR[]) AS s, "
    "unnest(?::VARCHAR[]) AS d, unnest(?::VARCHAR[]) AS a, unnest(?::VARCHAR[]) AS b) AS e"
)
_ADD_EDGE_SQL = "SELECT drev_add_edge(?, ?, ?, ?, ?)"
_COUNT_DESCRIPTION = (("Count", "BIGINT"),)


# A set operation of parenthesised queries, as a union compiles to, opens
# with "(" and is a SELECT as well.
_PLAIN_LEADING_RE = re.compile(
    r"\s*(?:\(\s*)*(select)\b|\s*(insert|update|delete)\b", re.IGNORECASE
)


# The engine functions a compiled path search calls: they read the graph's
# tables and keep what they built in the engine's graph cache, never its catalog.
_READING_ENGINE_CALLS = frozenset(
    {
        "drev_rpq_walk",
        "drev_rpq_ends",
        "drev_path_walk",
        "drev_graph_stale",
        "drev_graph_read",
        "drev_graph_algorithm",
        "drev_table_epoch",
        "drev_table_epochs_key",
        "drev_held_epoch",
    }
)
_ENGINE_CALL_RE = re.compile(r"(drev\w*)\s*\(", re.IGNORECASE)


def _calls_only_reading_engine_functions(text: str) -> bool:
    """Whether every engine function the text calls is one of _READING_ENGINE_CALLS.

    Other engine names it holds are the compiler's aliases, which call nothing;
    a name written in a literal counts as a call, which only costs the upkeep.
    """
    return all(
        name.lower() in _READING_ENGINE_CALLS for name in _ENGINE_CALL_RE.findall(text)
    ) and not re.search(r"drev_query_", text, re.IGNORECASE)


@_memo_by_text
def _plain_statement_kind(text: str) -> str | None:
    """ "select", "insert", "update" or "delete" for one plain statement, else None.

    Plain: a single statement opening with that word and naming no engine
    function (a SELECT may call the path searches'). Such a statement cannot
    end a transaction, change the schema or the engine's catalog, so the
    upkeep for those is skipped for it; a SELECT needs none after it runs at
    all. Any doubt answers None and the statement gets the full upkeep.
    """
    leading = _PLAIN_LEADING_RE.match(text)
    if leading is None:
        return None
    kind = (leading.group(1) or leading.group(2)).lower()
    if _NAMES_ENGINE_RE.search(text) is not None and (
        kind != "select" or not _calls_only_reading_engine_functions(text)
    ):
        return None
    if ";" in text.rstrip(" \t\r\n\f\v;"):
        return None
    return kind


# The connection's fields under which a statement takes the full road: a kept
# write's answer, a registration flush held back, a refused COMMIT pending, a
# cursor's owner to consult, DDL undone or queued.
_QUIET_ROAD_BLOCKERS = frozenset(
    {"_suppress_registration_flush", "_aborted_by_library", "_parent", "_ddl_undone", "_queued_ddl"}
)
# The model's fields that may ask for work before a statement (looked at only when set).
_MODEL_ROAD_BLOCKERS = frozenset(
    {
        "_pending_relationship_storage",
        "_pending_catalog_batch",
        "_held_table_epochs",
        "_serving_threads",
    }
)


def _statements_of(text: str) -> list[str]:
    """`_split_statements`, without reading the text when its one ";" ends it.

    For text DuckDB has run or will refuse anyway: a lone final ";" can then
    only end the statement.
    """
    end = text.find(";")
    if end < 0:
        return [text]
    if end == len(text.rstrip()) - 1:
        return [text[:end], text[end + 1 :]]
    return _split_statements(text)


@_memo_by_text
def _is_schema_only_ddl(query_str: str) -> bool:
    """Whether every statement of the text is ADD COLUMN or a CREATE TABLE with a column list.

    Neither shape can read the engine's catalog, so a model build's registrations
    keep accumulating across them; any other statement of a script may read it.
    """
    if not (_ALTER_ADD_COLUMN_RE.match(query_str) or _CREATE_TABLE_PLAIN_RE.match(query_str)):
        return False
    return all(
        _ALTER_ADD_COLUMN_RE.match(piece) or _CREATE_TABLE_PLAIN_RE.match(piece)
        for piece in _statements_of(query_str)
        if piece and not piece.isspace()
    )


_BARE_TABLE_DDL_RE = re.compile(
    r"\s*(?:create\s+table\s+(?:if\s+not\s+exists\s+)?|alter\s+table\s+)", re.IGNORECASE
)
_READS_OR_REPLACES_RE = re.compile(r"\b(?:select|replace|as)\b", re.IGNORECASE)


@_memo_by_text
def _is_bare_table_ddl(text: str) -> bool:
    """Whether the text is one CREATE TABLE with a column list or one ADD COLUMN,
    reading no query and naming no engine function: the DDL a declaration sends."""
    if _BARE_TABLE_DDL_RE.match(text) is None or ";" in text.rstrip(" \t\r\n\f\v;"):
        return False
    if _NAMES_ENGINE_RE.search(text) is not None or _READS_OR_REPLACES_RE.search(text):
        return False
    # one statement: `_is_schema_only_ddl` without splitting it
    return bool(_ALTER_ADD_COLUMN_RE.match(text) or _CREATE_TABLE_PLAIN_RE.match(text))


def _statement_text(query: Any) -> str:
    """The SQL text of what `execute` was given: text, or one of DuckDB's parsed statements."""
    if isinstance(query, str):
        return query
    text = getattr(query, "query", None)
    return text if isinstance(text, str) else str(query)


def _without_statement_end(text: str) -> str:
    """The statement without its trailing semicolons and white space, ready for a clause."""
    return text.rstrip(" \t\r\n\f\v;")


# The edge-cache report accepts as a value a placeholder, a string or a number
# (`_PLAIN_VALUE_RE`). Anything else (a column, an expression, NULL) is not an
# edge endpoint that the text alone determines.
def _edge_values(
    items: Sequence[str], params: Sequence[Any], start: int
) -> tuple[list[str] | None, int]:
    """The texts of VALUES items with "?" taken from `params` from `start` on.

    None for the values when an item is no plain value, or a placeholder is null.
    Returns the next unused parameter index either way.
    """
    values: list[str] = []
    complete = True
    for item in items:
        token = item.strip()
        if token == "?":
            value = params[start] if start < len(params) else None
            start += 1
            if value is None:
                complete = False
            else:
                values.append(_value_text(value))
        elif _PLAIN_VALUE_RE.fullmatch(token):
            values.append(_unquote_sql_literal(token))
        else:
            complete = False
    return (values if complete else None), start


@_memo_by_text
def _edge_plan(query_str: str) -> tuple[Any, ...] | None:
    """What of a write's text makes edges: (kind, table, column, column, placeholders, rows).

    Each row holds the texts of the two values, a "?" standing for the next
    parameter; None when the text is no edge-making write.
    """
    for pattern in _EDGE_SHAPES:
        match = _first_outside_literals(pattern, query_str)
        if match is not None:
            break
    else:
        return None
    placeholders = _placeholder_count(query_str)
    if pattern is _INSERT_PATTERN:
        values_text = query_str[match.start(4) :]
        returning = _first_outside_literals(_RETURNING_WORD_RE, values_text)
        if returning is not None:
            values_text = values_text[: returning.start()]
        rows = _split_sql_tuples(values_text)
        if rows is None:
            return None
        return (
            "insert",
            match.group(1),
            match.group(2),
            match.group(3),
            placeholders,
            tuple(tuple(items) for items in rows),
        )
    if pattern is _UPDATE_PATTERN:
        where_val = match.group(5).strip().rstrip(";").strip()
        if query_str[match.end() :].strip(" \t\r\n;"):
            return None  # the WHERE clause goes on past its first line
        return (
            "update",
            match.group(1),
            match.group(2),
            match.group(4),
            placeholders,
            ((match.group(3), where_val),),
        )
    return None


# The table a lone INSERT, UPDATE or DELETE writes: its last name part, quoted
# or not, after at most a catalog and a schema, ended by a blank, "(" or ";".
_WRITE_TARGET_PART = r'(?:"(?:[^"]|"")+"|[A-Za-z_][A-Za-z0-9_$]*)'
_WRITE_TARGET_RE = re.compile(
    r"\s*(?:" + _INSERT_INTO_RE + r"|update|delete\s+from)\s+"
    r"(?:" + _WRITE_TARGET_PART + r"\s*\.\s*){0,2}"
    r'(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*))(?=[\s(;]|$)',
    re.IGNORECASE,
)


def _appended_rows(text: str, table: str | None, params: Any) -> Any:
    """The rows a small INSERT of `table` appended, by the values its text and
    `params` carry (None when it is no such INSERT, or they were not given)."""
    if params is None or table is None or _INSERT_ONLY_RE.match(text) is None:
        return None
    return appended_key_values.appended_rows(text, params)


@_memo_by_text
def _written_table(query_str: str) -> str | None:
    """The one table a write's text changes rows of, lower-case and unqualified.

    None unless the text is one INSERT, UPDATE or DELETE (behind a WITH or
    not) whose target stands plainly after its keyword, and calls no engine
    function (which may write tables of its own): the caller must then count
    every table as written.
    """
    if _NAMES_ENGINE_RE.search(query_str) is not None:
        return None
    stmt = _strip_leading_ctes(query_str) if _WITH_START_RE.match(query_str) else query_str
    match = _WRITE_TARGET_RE.match(stmt)
    if match is None:
        return None
    if sum(1 for piece in _split_statements(query_str) if piece.strip()) != 1:
        return None
    quoted, bare = match.group(1), match.group(2)
    return (quoted.replace('""', '"') if quoted is not None else bare).lower()


class _WritePlan(NamedTuple):
    """What the short road of a plain write needs of its text, read once per text."""

    # the one table written, lower-case and unqualified
    table: str
    rows_added_only: bool
    rows_removed_only: bool
    # the only columns an UPDATE sets, when its text tells them
    columns: tuple[str, ...] | None
    # every table the write's view upkeep would look up (lower-case): the short
    # road is open only while each is known to carry no incremental view
    view_tables: frozenset[str]
    # whether the text tells edges for the engine's edge cache (`_edge_plan`)
    makes_edges: bool


# The road each text takes while nothing is queued or due around it, judged once
# per text: a program sends the same few many times, and each looks its text up
# here before anything else. `_SELECT_ROAD`: one plain SELECT naming no engine
# function; a `_WritePlan`: one plain INSERT, UPDATE or DELETE of one named table,
# naming none; None: the full road.
_SELECT_ROAD = "select"
_TEXT_ROADS: dict[str, _WritePlan | str | None] = {}
_TEXT_ROADS_KEPT = 512


def _text_road(text: str) -> _WritePlan | str | None:
    """The entry of `text` in `_TEXT_ROADS`, judged and kept on its first sight."""
    road = _TEXT_ROADS.get(text, _UNJUDGED)
    if road is not _UNJUDGED:
        return road
    if len(text) > _MEMO_TEXT_LIMIT:
        return None  # a long text is not kept: it takes the full road each time
    road = _judge_text_road(text)
    _keep_road(text, road)
    return road


def _keep_road(key: str, road: _WritePlan | str | None) -> None:
    if len(_TEXT_ROADS) >= _TEXT_ROADS_KEPT:
        _TEXT_ROADS.clear()
    _TEXT_ROADS[key] = road


_UNJUDGED = object()

# DuckDB parses a text anew each time it runs it, a tenth of a one-row write's
# time; a connection keeps the parsed form of the texts its short road runs
# (`ConnectionProxy._kept_parse`), a few of them. Not kept: a text that a setting
# parses otherwise ("/" under integer_division) or whose answer names columns
# (RETURNING), and none past a statement that may change how a text parses.
_KEPT_PARSES = 64
_PARSE_UNSTABLE_RE = re.compile(r"/|\breturning\b", re.IGNORECASE)
_PARSER_SETTING_RE = re.compile(
    r"(?:^|;)\s*(?:set|reset)\b|\b(?:pragma|load|install)\b", re.IGNORECASE
)

# A write whose values are written into its text (UPDATE t SET a = 3 WHERE id = 7)
# is a new text each time it runs. Its road, and the step before it, are judged
# once for its shape, the text with every value a "?" (`_values_as_placeholders`):
# neither reads a value, only the statement's tables, columns and clauses.
_VALUED_WRITE_RE = re.compile(r"\s*(?:insert|update|delete)\b", re.IGNORECASE)


def _road_and_key(text: str) -> tuple[_WritePlan | str | None, str]:
    """The road of `text` (`_text_road`) and the key its judgements are kept by:
    its shape, for a plain write that has values in its text, else the text."""
    if len(text) <= _MEMO_TEXT_LIMIT and _VALUED_WRITE_RE.match(text) is not None:
        shape = _values_as_placeholders(text)
        if shape != text:
            road = _TEXT_ROADS.get(shape, _UNJUDGED)
            if road is _UNJUDGED:
                # judged on a text of the shape, as DuckDB runs it
                road = _judge_text_road(text)
                if road.__class__ is _WritePlan:
                    # the edges each text makes are read off that text itself
                    road = road._replace(makes_edges=True)
                _keep_road(shape, road)
            if road.__class__ is _WritePlan:
                return road, shape
            return None, text
    return _text_road(text), text


def _quiet_key(text: str) -> str:
    """The key the step before `text` remembers its judgement by: the shape of a
    plain write that has values in its text, once that shape has a write's road."""
    if (
        len(text) <= _MEMO_TEXT_LIMIT
        and text not in _TEXT_ROADS
        and _VALUED_WRITE_RE.match(text) is not None
    ):
        shape = _values_as_placeholders(text)
        if shape != text and _TEXT_ROADS.get(shape).__class__ is _WritePlan:
            return shape
    return text


def _judge_text_road(text: str) -> _WritePlan | str | None:
    kind = _plain_statement_kind(text)
    if kind == "select":
        return _SELECT_ROAD if _NAMES_ENGINE_RE.search(text) is None else None
    if kind is None or _NAMES_ENGINE_RE.search(text) is not None:
        return None
    query_str = text.strip()  # as the full road reads a write's text
    table = _written_table(query_str)
    if table is None:
        return None
    candidates = _write_target_candidates(query_str) or frozenset()
    view_tables = {table, *(name.lower() for name in candidates if name)}
    text_table = FivmUpkeep._fivm_text_table(query_str)
    if text_table is not None:
        view_tables.add(text_table.lower())
    shape = _returning_shape(query_str)
    if shape is not None:
        view_tables.add(shape[0].lower())
    return _WritePlan(
        table,
        _INSERT_ONLY_RE.match(query_str) is not None,
        _DELETE_ONLY_RE.match(query_str) is not None,
        _updated_columns(query_str),
        frozenset(view_tables),
        _edge_plan(query_str) is not None,
    )


def _leading_word(statement: str) -> str:
    match = _LEADING_WORD_RE.match(statement)
    return match.group(1).lower() if match is not None else ""


def _if_not_exists(statement: str, head_end: int, head: re.Pattern[str]) -> str:
    """`statement` with IF NOT EXISTS after the words `head` matches, unless its
    first `head_end` characters already say it."""
    if _IF_NOT_EXISTS_RE.search(statement, 0, head_end) is not None:
        return statement
    once = head.match(statement)
    if once is None:
        return statement
    return statement[: once.end(1)] + "IF NOT EXISTS " + statement[once.end(1) :]


def _repeatable_table_ddl(statement: str) -> tuple[str, str] | None:
    """(table, a form that may run twice) of a CREATE TABLE with a column list, an
    ADD COLUMN or a SET NOT NULL; None for any other statement."""
    created = _CREATE_TABLE_PLAIN_RE.match(statement)
    if created is not None:
        if _OR_REPLACE_RE.match(statement):
            return None  # running it again would empty the table
        table = created.group(1) if created.group(1) is not None else created.group(2)
        return table.lower(), _if_not_exists(statement, created.end(), _CREATE_TABLE_ONCE_RE)
    added = _ALTER_ADD_COLUMN_RE.match(statement)
    if added is not None:
        table = added.group(1) if added.group(1) is not None else added.group(2)
        return table.lower(), _if_not_exists(statement, added.end(), _ADD_COLUMN_ONCE_RE)
    not_null = _SET_NOT_NULL_RE.match(statement)
    if not_null is not None:
        table = not_null.group(1) if not_null.group(1) is not None else not_null.group(2)
        return table.lower(), statement
    return None


class _QueuedStatement(NamedTuple):
    statement: str
    declaration: str
    on_failure: Callable[[Exception], bool] | None
    rerun: str


class _DdlQueue:
    """A proxy's queued declaration DDL. Should the proxy be dropped (or the
    process end) with statements still queued, they are sent then."""

    __slots__ = ("entries", "finalizer", "owned", "texts")

    def __init__(self, proxy: ConnectionProxy) -> None:
        self.entries: list[_QueuedStatement] = []
        self.texts: list[str] = []
        self.finalizer = weakref.finalize(proxy, _send_orphaned_ddl, proxy._con, self.texts)
        # A connection closed as its proxy is dropped gets the statements first.
        self.owned: _OwnedConnection | None = proxy.__dict__.get("_owned")
        if self.owned is not None:
            self.owned.ddl = self.finalizer

    def add(self, entry: _QueuedStatement) -> None:
        self.entries.append(entry)
        self.texts.append(entry.statement)

    def detach(self) -> None:
        self.finalizer.detach()
        if self.owned is not None and self.owned.ddl is self.finalizer:
            self.owned.ddl = None


def _send_orphaned_ddl(con: Any, texts: list[str]) -> None:
    try:
        con.execute("\n".join(texts)).fetchall()
    except Exception:  # noqa: BLE001, S110 - nothing is left to report it to
        pass


# Asks the engine to close its own connections to the database when the
# caller's is the last one besides them: they would keep the database, its
# worker threads and its memory alive until the engine's watcher next looks.
_RELEASE_BEFORE_CLOSE = "SELECT drev_release_before_close()"


def _close_letting_go(con: Any, cursors: Iterable[Any], close: Callable[[], Any]) -> None:
    """Close `con` with `close`, its `cursors` first (which its close would close
    anyway), so that the database ends with it when it is the database's last
    connection."""
    for cursor in cursors:
        if cursor is not None and cursor is not con:
            with contextlib.suppress(duckdb.Error):
                cursor.close()
    # Without the engine, or on a connection closed already, there is nothing to let go.
    with contextlib.suppress(duckdb.Error):
        con.execute(_RELEASE_BEFORE_CLOSE).fetchall()
    close()


class _OwnedConnection:
    """A connection the model opened, closed once its proxy is dropped: what
    closing it needs, held apart from the proxy (a finalizer holding the proxy
    would keep it alive)."""

    __slots__ = ("con", "ddl", "finalizer", "upkeep")

    def __init__(self, proxy: ConnectionProxy) -> None:
        self.con = proxy._con
        self.upkeep: Any = proxy.__dict__.get("_upkeep_cursor")
        # the finalizer of the DDL queued when the proxy goes, sent before the close
        self.ddl: weakref.finalize | None = None
        # Not at exit: the process ending ends its databases.
        self.finalizer = weakref.finalize(proxy, _close_dropped, self)
        self.finalizer.atexit = False


# The references to a dropped proxy's connection that are the library's own while
# its finalizer runs: the proxy's field (its fields are cleared after its
# finalizers run), the `_OwnedConnection`'s, and the count's own argument.
_LIBRARY_HOLDS = 3


# Dropped connections that something besides the library still held as their
# proxy went, looked at again as the cycle collection under way ends.
_held_when_dropped: list[_OwnedConnection] = []
_held_lock = threading.RLock()  # a collection may start inside, and drop another


def _close_dropped(owned: _OwnedConnection) -> None:
    try:
        if owned.ddl is not None:
            owned.ddl()  # its arguments hold the connection too, until it has run
        if sys.getrefcount(owned.con) > _LIBRARY_HOLDS:
            # A relation or a reader read from it holds it: one of the user's,
            # or one of the garbage the collection frees after this call. Which,
            # is known once the collection ends (see `_after_collection`).
            with _held_lock:
                _held_when_dropped.append(owned)
                if _after_collection not in gc.callbacks:
                    gc.callbacks.append(_after_collection)
            return
        _close_letting_go(owned.con, (owned.upkeep,), owned.con.close)
    except Exception:  # noqa: BLE001, S110 - nothing is left to report it to
        pass


def _after_collection(phase: str, _info: dict[str, Any]) -> None:
    """Close the dropped connections that only the garbage just freed still held;
    the others close as DuckDB's own objects that read them go."""
    if phase != "stop" or not _held_when_dropped:
        return
    with _held_lock:
        waiting = _held_when_dropped[:]
        _held_when_dropped.clear()
    for owned in waiting:
        # held by `owned` alone (and by the count's argument)
        if sys.getrefcount(owned.con) <= 2:
            try:
                _close_letting_go(owned.con, (owned.upkeep,), owned.con.close)
            except Exception:  # noqa: BLE001, S110 - nothing is left to report it to
                pass


class _TransactionMember:
    """The connection's `begin` or `commit`, telling the engine's incremental views
    once it has succeeded. Still the wrapped connection's member (`__self__`)."""

    __slots__ = ("__self__", "_call", "_name", "_proxy")

    def __init__(self, proxy: ConnectionProxy, name: str, call: Callable[..., Any]) -> None:
        self.__self__ = getattr(call, "__self__", None)
        self._proxy = proxy
        self._name = name
        self._call = call

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        proxy = self._proxy
        with proxy._lock:
            if self._name == "begin":
                # Defines still queued land before the transaction, as before a
                # BEGIN statement: its rollback must not take them.
                proxy._settle_before("BEGIN")
            else:
                proxy._refuse_commit_after_library_abort("COMMIT")
            failed = bool(proxy.__dict__.get("_failed_since_commit"))
            try:
                result = self._call(*args, **kwargs)
            except Exception:
                if self._name == "commit":
                    proxy._fivm_transaction("rollback")  # a failed COMMIT rolls back
                raise
            if self._name == "begin":
                # a failure before the BEGIN belongs to no transaction: the one
                # opened now commits what it writes
                proxy.__dict__.pop("_failed_since_commit", None)
                proxy._transaction_opened()
                proxy._fivm_transaction("begin")
            else:
                proxy._fivm_transaction("rollback" if failed else "commit")
            return result


def _result_reader(name: str) -> Callable[..., Any]:
    """The proxy's member `name`: the raw connection's reader of that name, an
    interrupted read raising `KeyboardInterrupt`."""

    def read(self: ConnectionProxy, *args: Any, **kwargs: Any) -> Any:
        state = self.__dict__
        if "_fivm_kept_answer" in state:  # looked at here: every fetch passes
            self._fivm_give_kept_answer()
        con = self._con
        # the watch a plain read's statement left open for this, its fetch
        watch = state.pop("_watch_until_read", None)
        if watch is None:
            with interruptible(con):
                return getattr(con, name)(*args, **kwargs)
        try:
            rows = getattr(con, name)(*args, **kwargs)
        except BaseException as error:
            watch.__exit__(type(error), error, error.__traceback__)
            raise
        watch.__exit__(None, None, None)
        return rows

    read.__name__ = read.__qualname__ = name
    read.__doc__ = (
        f"DuckDB's `{name}` of the last statement's result; Ctrl-C raises KeyboardInterrupt."
    )
    return read


class ConnectionProxy(FivmUpkeep):
    """A model's connection: ``model.con.execute("SELECT 1").fetchall()``.

    Used exactly like a DuckDB connection; `execute`, the write-capable members
    (`sql`, `query`, `from_query`, `executemany`, `execute_many`) and `rollback`
    add the model's upkeep.
    """

    def __init__(self, con: Any, model: Any) -> None:
        self._con = con
        self._model = model
        self._lock = threading.RLock()

    def cursor(self) -> ConnectionProxy:
        """A connection of its own to the same database, kept like this one.

        DuckDB's cursor gives it a transaction of its own, for another thread;
        its statements keep the model's state exactly as `model.con`'s do (the
        incremental views get its written rows, rules and keys learn of its
        writes) and share this connection's statement lock. Closing this
        connection closes it too.

        >>> with model.con.cursor() as cur:  # doctest: +SKIP
        ...     cur.execute("INSERT INTO people VALUES (?, ?)", [7, "Oslo"])
        """
        with self._lock:
            owner = self.__dict__.get("_parent") or self
            owner.flush_ddl()  # the cursor reads the schema the declarations made
            try:
                owner._flush_pending_registrations()
                owner.flush_edges()
            except Exception:  # noqa: BLE001, S110 - the cursor is still handed out
                pass
            raw = self._con.cursor()
            # DuckDB closes a connection's cursors with it; the owner's close
            # closes them first, to end the database with it (see `close`)
            owner.__dict__.setdefault("_cursors", weakref.WeakSet()).add(raw)
            handed = type(self)(raw, self.__dict__.get("_model"))
            fields = handed.__dict__
            fields["_lock"] = self._lock
            fields["_parent"] = owner
            fields["_sole_user"] = True  # only this proxy holds its connection
            return handed

    def __enter__(self) -> ConnectionProxy:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # --- Reading the result of the last statement --------------------------
    # Members of the proxy itself, not reached through `__getattr__`: a read
    # sends nothing queued first (a statement would replace the result it reads),
    # and a read stopped by Ctrl-C is a KeyboardInterrupt, as a stopped statement is.

    fetchone = _result_reader("fetchone")
    fetchmany = _result_reader("fetchmany")
    fetchall = _result_reader("fetchall")
    fetchnumpy = _result_reader("fetchnumpy")
    fetchdf = _result_reader("fetchdf")
    fetch_df = _result_reader("fetch_df")
    fetch_df_chunk = _result_reader("fetch_df_chunk")
    df = _result_reader("df")
    to_arrow_table = _result_reader("to_arrow_table")
    to_arrow_reader = _result_reader("to_arrow_reader")
    torch = _result_reader("torch")
    tf = _result_reader("tf")

    @property
    def description(self) -> Any:
        """DuckDB's description of the last statement's result columns."""
        self._fivm_give_kept_answer()
        return self._con.description

    @property
    def rowcount(self) -> Any:
        """DuckDB's row count of the last statement."""
        self._fivm_give_kept_answer()
        return self._con.rowcount

    def _flush_owner_ddl(self) -> None:
        """A cursor's statement may read what the model's queued declarations make."""
        parent = self.__dict__.get("_parent")
        if parent is not None and "_queued_ddl" in parent.__dict__:
            parent.flush_ddl()

    def statement_lock(self) -> threading.RLock:
        """The proxy's statement lock itself, the same object on every call.

        >>> with model.con.statement_lock():  # doctest: +SKIP
        ...     rows = model.con.execute("SELECT 1").fetchall()
        """
        return self._lock

    _SQL_PASSTHROUGHS = frozenset(
        {
            "begin",
            "commit",
            "execute_many",
            "executemany",
            "from_query",
            "query",
            "rollback",
            "sql",
        }
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset(
        {"execute_many", "executemany", "from_query", "query", "sql"}
    )
    # Members that write the table (or define the view) their first argument
    # names, with no SQL text for the statement paths to see: `append` adds
    # rows, `register` and `unregister` make or drop a view that may stand in
    # for a table of that name.
    _NAMED_WRITERS = frozenset({"append", "register", "unregister"})
    # Members that hand out a relation over a stored table or view: the model
    # is settled first, as before a statement, so it reads what `execute` reads.
    _TABLE_READERS = frozenset({"table", "view"})

    def __getattr__(self, name: str) -> Any:
        # Reached only for names the proxy lacks. Reading the field storage
        # directly keeps a half-built proxy from recursing into itself.
        try:
            con = self.__dict__["_con"]
        except KeyError:
            raise AttributeError(name) from None
        if "_watch_until_read" in self.__dict__:
            # what is handed out may run a statement of its own on the connection
            self._end_watch_until_read()
        if name in ConnectionProxy._SQL_PASSTHROUGHS or name == "close":
            # a member that runs statements finds the result a kept write left,
            # as DuckDB's would; others (interrupt, from any thread) leave it
            self._fivm_give_kept_answer(name)
        if "_queued_ddl" in self.__dict__:
            # whatever is handed out may read the schema the declarations made
            self.flush_ddl()
        if "_parent" in self.__dict__:
            self._flush_owner_ddl()
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            if "_ddl_undone" in self.__dict__:
                with self._lock:
                    self._restore_undone_ddl()
            try:
                self._flush_pending_registrations()
                self.flush_edges()
            except Exception:  # noqa: BLE001, S110 - the member is still handed out
                pass
            if name == "commit":
                # may end the transaction unseen: asked again before keys are held back
                self.__dict__.pop("_transaction_confirmed", None)
        attr = getattr(con, name)
        if name in ConnectionProxy._NAMED_WRITERS and callable(attr):
            return self._wrap_named_writer(name, attr)
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name in ConnectionProxy._TABLE_READERS and callable(attr):
            return self._wrap_table_reader(attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        if name in ("begin", "commit") and callable(attr):
            return _TransactionMember(self, name, attr)
        return attr

    def _wrap_named_writer(self, name: str, attr: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(attr)
        def named_writer(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                self._drop_held_epochs(None)
                result = attr(*args, **kwargs)
                table = args[0] if args else next(iter(kwargs.values()), None)
                # Rows the rules and every kept answer must see, as after an
                # INSERT (append) or a view made or dropped under that name.
                self._note_rows_written(
                    table if isinstance(table, str) else None, rows_added_only=name == "append"
                )
                return result

        return named_writer

    def _wrap_table_reader(self, attr: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(attr)
        def table_reader(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                model = self.__dict__.get("_model")
                if model is not None and not self.__dict__.get("_own_statements"):
                    # what the binder reads of the relation handed out, views seen through
                    name = args[0] if args and isinstance(args[0], str) else None
                    self._preflight(model, "" if name is None else f"SELECT * FROM {name}")
                    self._flush_pending_registrations()
                    if "_queued_ddl" in self.__dict__:
                        self.flush_ddl()
                return watched_result(attr(*args, **kwargs), self._con)

        return table_reader

    def _wrap_write_capable(self, name: str, attr: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(attr)
        def write_capable(*args: Any, **kwargs: Any) -> Any:
            with self._lock:
                return self._own_result(self._wrapped_locked(name, attr, *args, **kwargs))

        return write_capable

    def _wrapped_locked(
        self, name: str, attr: Callable[..., Any], *args: Any, **kwargs: Any
    ) -> Any:
        stmt = args[0] if args and isinstance(args[0], str) else ""
        self._end_watch_until_read()
        self._forget_parses_before(stmt)
        self._refuse_commit_after_library_abort(stmt)
        self._settle_before(stmt)
        is_write = bool(stmt) and _WRITE_STATEMENT_RE.match(stmt.strip()) is not None
        many = name in ("executemany", "execute_many")
        if is_write and name in ("sql", "query") and len(args) == 1 and not kwargs:
            kept = self._write_relation_keeping_views(stmt)
            if kept is not None:
                return kept
        if is_write and many and len(args) >= 2:
            try:
                target = self._fivm_returning_target(stmt)
            except Exception:  # noqa: BLE001
                target = None
            if target is not None and target[2]:
                last = None
                for param_set in args[1]:
                    last = self.execute(stmt, param_set)
                return last
        failed_before = bool(self.__dict__.get("_failed_since_commit"))
        self._drop_held_epochs(stmt or None)
        try:
            with interruptible(self._con):
                result = attr(*args, **kwargs)
        except BaseException:
            if stmt:
                self._fivm_note_failed_text(stmt)
            raise
        if stmt:
            if _plain_statement_kind(stmt) is None:
                self._forget_kept_reads(stmt)
            try:
                self._fivm_note_transaction_text(stmt, failed_before)
            except Exception:  # noqa: BLE001, S110
                pass
            self._note_transaction_bounds(stmt)
            self._note_rollback(stmt)
            try:
                self._track_column_schema(stmt)
            except Exception:  # noqa: BLE001, S110
                pass
            try:
                self._note_table_shape_change(stmt)
            except Exception:  # noqa: BLE001, S110
                pass
            try:
                if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                    self._invalidate_fivm_view_memo()
            except Exception:  # noqa: BLE001, S110
                pass
        if is_write:
            if many and len(args) >= 2 and isinstance(args[1], (list, tuple)):
                # each parameter set is one run of the statement
                args = (args[0], ParameterSets(args[1]), *args[2:])
            # a write's relation keeps its answer: its row count checks the text path
            previous = self._fivm_track_result(None if many else written_result(result))
            # The connection's pending result is still the caller's earlier
            # statement's (the member's answer is its own relation): upkeep on the
            # connection, inside the caller's transaction, reads it first and
            # makes it again afterwards.
            earlier = self._fivm_keep_earlier_result()
            try:
                self._after_external_write(stmt, args)
            finally:
                self._fivm_track_result(previous)
                self._fivm_give_back_earlier_result(earlier)
        return result

    def _write_relation_keeping_views(self, stmt: str) -> Any:
        """`sql(stmt)` of a write to a table under incremental views, run as
        `execute` runs it, so the views get the rows the database reports (its
        text alone tells them only for some shapes); None for any other statement.

        Answers what DuckDB's `sql` answers for a write, a relation of its row
        count, and leaves the connection's pending result, the caller's earlier
        statement's, as it was.
        """
        try:
            target = self._fivm_returning_target(stmt)
        except Exception:  # noqa: BLE001 - the member runs the statement itself
            return None
        if target is None or not target[2]:
            return None
        earlier = _HeldResult(self._con)
        earlier.hold()
        rows = self.execute(stmt).fetchall()
        try:
            _replay_result(self._con, earlier)
        except Exception:  # noqa: BLE001, S110 - the earlier rows were read; the write stands
            pass
        count = int(rows[0][0]) if rows and rows[0] else 0
        return self._con.sql(f'SELECT CAST({count} AS BIGINT) AS "Count"')

    def _wrap_rollback(self, attr: Callable[..., Any]) -> Callable[..., Any]:
        @functools.wraps(attr)
        def rollback(*args: Any, **kwargs: Any) -> Any:
            try:
                result = attr(*args, **kwargs)
            finally:
                # the engine's views drop the transaction's rows whatever DuckDB answered
                self._fivm_transaction("rollback")
            try:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
            except Exception:  # noqa: BLE001, S110
                pass
            self._transaction_undone()
            self._note_rollback("ROLLBACK")
            return result

        return rollback

    def _note_rollback(self, text: str) -> None:
        """After a rollback, have the model's next synchronisation look for vanished tables.

        Tables the model declared inside the rolled-back transaction are gone,
        while the model and the engine's catalog still hold their concepts.
        DuckDB also rolls back at a COMMIT once a statement of the transaction
        failed, so a COMMIT after a failure counts too.
        """
        try:
            state = self.__dict__
            rolled_back = _first_outside_literals(_ROLLBACK_RE, text) is not None
            if not rolled_back and state.get("_failed_since_commit"):
                rolled_back = _first_outside_literals(_COMMIT_RE, text) is not None
            if not rolled_back:
                return
            state.pop("_failed_since_commit", None)
            model = state.get("_model")
            if model is not None:
                compile_state_of(model).schema_changed()
        except Exception:  # noqa: BLE001, S110
            pass

    # --- Transactions the caller opens ----------------------------------------

    def _note_transaction_bounds(self, text: str) -> None:
        """Follow the BEGIN, COMMIT and ROLLBACK statements that ran in `text`.

        While a transaction is open the proxy keeps the table DDL the library
        sends in it, which a rollback undoes while the model keeps its
        declarations, and holds back foreign-key registrations, which the
        engine judges on committed data only.
        """
        if _TRANSACTION_WORD_RE.search(text) is None:
            return
        for statement in _statements_of(text):
            word = _leading_word(statement)
            if word in ("begin", "start"):
                # a BEGIN that ran leaves no failed transaction behind it
                self.__dict__.pop("_failed_since_commit", None)
                self._transaction_opened(self._issued_by_library())
            elif word in ("rollback", "abort"):
                self._transaction_undone()
            elif word in ("commit", "end"):
                # DuckDB rolls a transaction back at COMMIT once a statement of it failed
                if self.__dict__.get("_failed_since_commit"):
                    self._transaction_undone()
                else:
                    self._transaction_committed()

    def _note_failed_commit(self, text: str) -> None:
        """A COMMIT that fails rolls its transaction back."""
        try:
            if "_in_transaction" in self.__dict__ and _TRANSACTION_WORD_RE.search(text):
                if any(_leading_word(s) in ("commit", "end") for s in _statements_of(text)):
                    self._transaction_undone()
                    self._note_rollback("ROLLBACK")
        except Exception:  # noqa: BLE001, S110 - the statement's own error is what the caller gets
            pass

    def _transaction_opened(self, by_library: bool = False) -> None:
        state = self.__dict__
        model = state.get("_model")
        if model is not None:
            transaction_opened(model, self, self._con)
        # "library" for the library's own (a load's), whose writes it judges itself
        state["_in_transaction"] = "library" if by_library else "caller"
        state["_transaction_ddl"] = []
        state.pop("_transaction_confirmed", None)
        state.pop("_aborted_by_library", None)
        state.pop("_transaction_writes", None)

    def _transaction_closed(self) -> None:
        state = self.__dict__
        model = state.get("_model")
        if model is not None:
            transaction_closed(model, self)
        for name in (
            "_in_transaction",
            "_transaction_ddl",
            "_transaction_confirmed",
            "_aborted_by_library",
            "_transaction_writes",
        ):
            state.pop(name, None)

    def _transaction_committed(self) -> None:
        """After the caller's COMMIT the engine judges its foreign keys again before the
        next query, on data that now holds what the transaction wrote, dropped or deleted."""
        if self.__dict__.get("_in_transaction") == "caller":
            model = self.__dict__.get("_model")
            if model is not None:
                compile_state_of(model).transaction_ended(committed=True)
                model._foreign_key_recheck_due = True
                model._foreign_key_recheck_after_commit = True
                if "_transaction_ddl" in self.__dict__:
                    _forget_key_recheck_tables(model)
        self._transaction_closed()

    def _transaction_undone(self) -> None:
        """After a rollback, have the library's DDL of the transaction made again
        before the next statement: the model still holds what it declared."""
        state = self.__dict__
        undone = state.get("_transaction_ddl") or []
        model = state.get("_model")
        if model is not None and state.get("_in_transaction"):
            # rows the rules derived inside it are gone with it
            compile_state_of(model).transaction_ended(committed=False)
        if state.get("_in_transaction") == "caller" and "_parent" not in state:
            self._forget_defines_of_transaction()
        self._transaction_closed()
        if undone:
            state["_ddl_undone"] = [*state.get("_ddl_undone", ()), *undone]

    def _forget_defines_of_transaction(self) -> None:
        """The caller's transaction rolled back: the defines still queued were stated
        inside it (its BEGIN applied the ones before), and go with its writes, whether
        the rollback came by statement or by method."""
        model = self.__dict__.get("_model")
        queued = getattr(model, "__dict__", {}).get("_pending_rules")
        if queued:
            queued.clear()

    def _log_transaction_ddl(self, text: str) -> None:
        """Keep the table DDL of `text` the library sent inside the open transaction."""
        log = self.__dict__.get("_transaction_ddl")
        if log is None:
            return
        forms = [form for form in map(_repeatable_table_ddl, _statements_of(text)) if form]
        if forms and self._issued_by_library():
            log.extend(forms)

    def _hold_foreign_keys(self, model: Any) -> bool:
        """Whether the model's queued foreign keys must wait for the open transaction to end.

        The engine judges a key on its own connection, which sees committed
        data only: inside the caller's transaction it would accept a key that
        uncommitted rows break, and refuse one over a table or column the
        transaction made, aborting the transaction with its refusal.
        """
        if not self.__dict__.get("_in_transaction") or not foreign_keys_pending(model):
            return False
        return self._inside_transaction()

    def _inside_transaction(self) -> bool:
        """Whether the connection is inside a transaction the caller opened.

        The proxy follows BEGIN, COMMIT and ROLLBACK; DuckDB is asked only
        when one was seen, once per transaction (a `commit` handed out
        unwrapped may end it unseen, so looking that member up asks again).
        A connection the model did not open itself is asked whenever no
        transaction was seen: its other holder may have opened one unseen,
        which a settle's commit would otherwise end for them; except while
        the rules' evaluation, which committed under the statement lock,
        holds `OUTSIDE_TRANSACTION_KNOWN` on it.
        """
        state = self.__dict__
        if not state.get("_in_transaction"):
            if state.get("_sole_user") or state.get(OUTSIDE_TRANSACTION_KNOWN):
                return False
            return _asked_inside_transaction(self._con)
        if state.get("_transaction_confirmed"):
            return True
        try:
            first = self._con.execute(_TRANSACTION_ID_SQL).fetchall()[0][0]
            second = self._con.execute(_TRANSACTION_ID_SQL).fetchall()[0][0]
        except Exception:  # noqa: BLE001 - an aborted transaction refuses everything: still open
            return True
        if first == second:
            state["_transaction_confirmed"] = True
            return True
        self._transaction_committed()  # ended unseen: by the `commit` handed out
        return False

    def _drop_held_epochs(self, text: str | None) -> None:
        """Before the statement `text` (None: a member handed out): the table epochs
        the engine holds for kept graphs go when it may write or an epoch moved
        (`held_table_epochs`)."""
        model = self.__dict__.get("_model")
        if model is not None:
            drop_before_statement(model, self._con, text)

    def _note_transaction_write(self, model: Any, table: str | None) -> None:
        """Keep the table a write inside the caller's transaction changed ("*": one no
        text tells)."""
        state = self.__dict__
        if state.get("_in_transaction") != "caller":
            return
        state.setdefault("_transaction_writes", set()).add(table.lower() if table else "*")

    @contextlib.contextmanager
    def writing_engine_answer(self) -> Iterator[None]:
        """The block writes back an answer the engine computed from what the caller's
        transaction had written so far (a solve's): its own writes are not counted
        among the transaction's, which the engine's reads would miss."""
        with self._lock:
            kept = set(self.__dict__.get("_transaction_writes", ()))
            try:
                yield
            finally:
                if "_transaction_writes" in self.__dict__:
                    self.__dict__["_transaction_writes"] = kept

    def tables_written_in_transaction(self) -> frozenset[str]:
        """The tables (lower-case) the caller's open transaction has written so far,
        "*" among them for a write that names no one table; empty outside one.

        The engine's own reads (a solve's grounding) see committed rows only: a
        reader of these tables would miss what the transaction wrote.
        """
        return frozenset(self.__dict__.get("_transaction_writes", ()))

    def follows_open_transaction(self) -> bool:
        """Whether the transaction open on the connection is one whose BEGIN went
        through this proxy, so that its COMMIT or ROLLBACK will too."""
        return bool(self.__dict__.get("_in_transaction"))

    def note_aborted_by_library(self, reason: str) -> None:
        """Record that the library's failure `reason` aborted the caller's open transaction.

        DuckDB answers the COMMIT of an aborted transaction by rolling it back
        without a word, the caller's own writes with it: that COMMIT is refused.
        """
        self.__dict__["_aborted_by_library"] = reason

    def _note_library_failure(self, error: BaseException, failed_before: bool) -> None:
        """A statement of the library's that failed inside the caller's transaction
        aborted it (unless a failure already had)."""
        state = self.__dict__
        if failed_before or state.get("_in_transaction") != "caller":
            return
        if isinstance(error, Exception) and self._issued_by_library():
            state.setdefault("_aborted_by_library", f"{type(error).__name__}: {error}")

    def _refuse_commit_after_library_abort(self, text: str) -> None:
        """Raise instead of running a COMMIT of a transaction the library's failure aborted."""
        reason = self.__dict__.get("_aborted_by_library")
        if reason is None or not text or _TRANSACTION_WORD_RE.search(text) is None:
            return
        if any(_leading_word(statement) in ("commit", "end") for statement in _statements_of(text)):
            raise duckdb.TransactionException(
                "COMMIT refused: a failure inside this transaction aborted it "
                f"({reason}). DuckDB would roll it back, with every write made in it, "
                "while answering as if it had committed. Nothing of the transaction is "
                "committed: run ROLLBACK, then make its writes again."
            )

    def note_sole_user(self) -> None:
        """Record that the model opened this connection itself: no one else holds
        it, so every BEGIN, COMMIT and ROLLBACK on it passes through the proxy."""
        self.__dict__["_sole_user"] = True

    def close_when_dropped(self) -> None:
        """Close the connection once this proxy is dropped, as `close` does: for a
        connection the model opened, which no one else can close."""
        if "_owned" not in self.__dict__:
            self.__dict__["_owned"] = _OwnedConnection(self)

    def closes_when_dropped(self) -> bool:
        """Whether the proxy still holds a connection it closes once dropped: one
        the model opened, not closed through `close` since."""
        return "_owned" in self.__dict__

    def close(self) -> None:
        """Close the connection, and the cursors made from it. When it is the
        database's last connection, the database ends here, its threads and
        memory with it, rather than when the engine next looks.

        >>> model.con.close()  # doctest: +SKIP
        """
        # What every member handed out gets first: the queued DDL sent, a kept
        # answer given back.
        close = self.__getattr__("close")
        with self._lock:
            state = self.__dict__
            owned = state.pop("_owned", None)
            if owned is not None:
                owned.finalizer.detach()
            cursors = [state.pop("_upkeep_cursor", None), *state.pop("_cursors", ())]
            _close_letting_go(self._con, cursors, close)

    def _restore_undone_ddl(self) -> None:
        """Make again the tables and columns a rollback took from the model's declarations.

        Concept tables go first, through the catalog's own restoration, which
        warns for each; then every statement the library sent inside the
        transaction runs again in its repeatable form, except on the tables of
        concepts that could not be made again, which stay out of the catalog.
        """
        state = self.__dict__
        undone = state.pop("_ddl_undone", None)
        if not undone:
            return
        self._invalidate_column_cache()
        model = state.get("_model")
        left_out: set[str] = set()
        if model is not None:
            try:
                missing = restore_vanished_tables(model)
                left_out = {
                    c.table_name.lower() for c in model.concepts if c._concept_name in missing
                }
            except Exception as error:  # noqa: BLE001 - the statements below still run
                warn(f"WARNING: failed to look for tables a rollback took: {error}")
        if "_queued_ddl" in state:
            self.flush_ddl()
        for table, statement in undone:
            if table in left_out:
                continue
            try:
                self._con.execute(statement).fetchall()
            except Exception as error:  # noqa: BLE001 - reported; the next statement still runs
                warn(
                    "WARNING: failed to make again the storage a rolled-back transaction took "
                    f"({statement.strip()}): {error}"
                )
        self._invalidate_column_cache()

    def _after_external_write(self, stmt: str, args: tuple[Any, ...]) -> None:
        try:
            self._mark_data_stale(stmt)
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
            self._fivm_intercept(stmt.strip(), params)
        except Exception as error:  # noqa: BLE001
            self._report_upkeep_failure("incremental-view update", error)

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        """Run `query` with DuckDB's own arguments, keeping the model's state right.

        Returns this connection, holding DuckDB's result of this very statement
        to fetch, as DuckDB's own `execute` returns its connection; DuckDB's
        error reaches the caller unchanged, but for an interrupt, which is a
        `KeyboardInterrupt`.

        >>> model.con.execute("SELECT ?::INTEGER + 1", [41]).fetchone()  # doctest: +SKIP
        (42,)
        """
        if not kwargs and query.__class__ is str:
            with self._lock:
                if "_watch_until_read" in self.__dict__:
                    self._end_watch_until_read()
                road = _TEXT_ROADS.get(query, _UNJUDGED)
                key = query
                if road is _UNJUDGED and self.__dict__.get("_model") is not None:
                    road, key = _road_and_key(query)
                if road is _SELECT_ROAD:
                    if not args and self._quiet_road_open(query):
                        # the watch stays on until the result is fetched: one watch
                        # for the statement and its fetch, each a call into the engine
                        self._run_plain_select(query, (), {}, watch_until_read=True)
                        return self
                elif road.__class__ is _WritePlan and self._quiet_write_open(road, key):
                    return self._run_planned_write(road, query, args)
        return self._own_result(self._execute(query, *args, **kwargs))

    def _end_watch_until_read(self) -> None:
        """End the watch a plain read left open for its fetch, before anything else
        runs on the connection: the fetch then reads another statement's result."""
        watch = self.__dict__.pop("_watch_until_read", None)
        if watch is not None:
            watch.__exit__(None, None, None)

    def _needs_nothing_before(self, text: str) -> bool:
        """Whether the plain SELECT `text` may run as it is (`_quiet_road_open`)."""
        return _text_road(text) is _SELECT_ROAD and self._quiet_road_open(text)

    def _quiet_road_open(self, text: str) -> bool:
        """Whether the plain statement `text` may run as it is: nothing queued on
        this connection or the model, no epoch held, and the step before it found,
        when last judged, that it reads no table it must bring up to date, on
        grounds that still stand (`remembered_quiet`, which counts its entry).

        A program's next statement is most often such a read or an edit: every
        look here is a field's, and anything unusual takes the full road of
        `_execute`, which decides it afresh."""
        state = self.__dict__
        model = state.get("_model")
        # `isdisjoint` of the fields looks up the few names; the fields' own
        # keys, hundreds on a model, are not walked
        if (
            model is None
            or not state.keys().isdisjoint(_QUIET_ROAD_BLOCKERS)
            or state.get("_own_statements")
        ):
            return False
        fields = model.__dict__
        if not fields.keys().isdisjoint(_MODEL_ROAD_BLOCKERS) and (
            fields.get("_pending_relationship_storage")
            or fields.get("_pending_catalog_batch") is not None
            or fields.get("_held_table_epochs")
            # a thread serving a question (`serves_question`): this one, or
            # another, whose statements take their own step on the full road
            or fields.get("_serving_threads")
        ):
            return False
        kept = state.get("_kept_read_sets")
        # a Model's compile state, as its `compile_state` holds it (a stand-in
        # for a model takes the full road)
        compiled = fields.get("_compile_state")
        if kept is None or compiled is None or kept[0] != compiled.write_epochs.every_table:
            return False  # `_kept_reads` starts them afresh, on the full road
        return remembered_quiet(model, kept[2], text)

    def _quiet_write_open(self, plan: _WritePlan, text: str) -> bool:
        """Whether the plain write `text` may run as it is, its bookkeeping after it
        taken from `plan`: the full road's upkeep would find nothing to hand on
        (each table `plan` names is known to carry no incremental view, and the
        model keeps no weighted view or re-seeded rule), and `_quiet_road_open`."""
        state = self.__dict__
        views = state.get("_fivm_views_memo")
        every = state.get("_fivm_all_views_memo")
        model = state.get("_model")
        if views is None or every is None or model is None:
            return False
        for table in plan.view_tables:
            # a table looked up and found without views holds an empty list
            if views.get(table, True) or every.get(table, True):
                return False
        fields = model.__dict__
        if fields.get("_fivm_weighted_bridge_meta") or fields.get("_fivm_base_rule_reseed_meta"):
            return False
        return self._quiet_road_open(text)

    def _run_planned_write(self, plan: _WritePlan, query: str, args: tuple) -> Any:
        """Run the plain write `query`, which `_quiet_write_open` let through, and
        record it as the full road does: its table's epoch moves, the rules reading
        it are due, the keys over it are judged again, its edges are queued."""
        state = self.__dict__
        state.pop("_fivm_kept_answer", None)  # this statement's result replaces it
        state["_changes_sent"] = state.get("_changes_sent", 0) + 1
        con = self._con
        statement = self._kept_parse(query)
        try:
            with interruptible(con):
                result = con.execute(statement, *args)
        except BaseException as error:
            self._note_statement_failed(query, error)
            raise
        self._note_rows_written(
            plan.table,
            plan.rows_added_only,
            plan.rows_removed_only,
            plan.columns,
            appended=_appended_rows(query, plan.table, _statement_params(args))
            if plan.rows_added_only
            else None,
        )
        if plan.makes_edges:
            try:
                self._sync_edge_cache(query.strip(), _statement_params(args))
            except Exception:  # noqa: BLE001, S110 - the statement has taken effect
                pass
        return self if result is con else watched_result(result, con)

    def _kept_parse(self, query: Any) -> Any:
        """What DuckDB is given to run `query`: for the text of a plain write with a
        road of its own (`_TEXT_ROADS`), the parsed form this connection keeps for
        it (made on its first run), which DuckDB runs as the text; else `query`
        itself (`_KEPT_PARSES`; a text judged by its shape is one of many)."""
        if query.__class__ is not str:
            return query
        state = self.__dict__
        kept = state.get("_kept_parses")
        if kept is not None:
            statement = kept.get(query)
            if statement is not None:
                return statement
        if (
            _TEXT_ROADS.get(query).__class__ is not _WritePlan
            or _PARSE_UNSTABLE_RE.search(query) is not None
        ):
            return query
        try:
            statements = self._con.extract_statements(query)
        except Exception:  # noqa: BLE001 - running the text gives the caller DuckDB's error
            return query
        if len(statements) != 1:
            return query
        if kept is None or len(kept) >= _KEPT_PARSES:
            kept = state["_kept_parses"] = {}
        kept[query] = statements[0]
        return statements[0]

    def _forget_parses_before(self, text: str) -> None:
        """Before `text` runs: the parsed forms kept are dropped if it may change how
        a text parses (a setting, a pragma, an extension loaded)."""
        if "_kept_parses" in self.__dict__ and _PARSER_SETTING_RE.search(text) is not None:
            del self.__dict__["_kept_parses"]

    def _note_statement_failed(self, text: str, error: BaseException) -> None:
        """After `text` failed on the connection: the transaction it may have ended or
        aborted, and the caches it may have made stale."""
        failed_before = bool(self.__dict__.get("_failed_since_commit"))
        self._fivm_note_failed_text(text)
        self._note_failed_commit(text)
        self._note_library_failure(error, failed_before)
        self.__dict__["_failed_since_commit"] = True
        self._invalidate_column_cache()
        self._invalidate_fivm_view_memo()

    def _own_result(self, result: Any) -> Any:
        """This proxy in place of its raw connection: its result is read through
        the proxy's fetch members, which report an interrupt as one; and a relation
        in its watched form, whose members do the same."""
        return self if result is self._con else watched_result(result, self._con)

    def _execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        with self._lock:
            state = self.__dict__
            self._end_watch_until_read()
            self._fivm_drop_kept_answer()
            catalog_neutral = state.pop("_suppress_registration_flush", False)
            if "_aborted_by_library" in state:
                self._refuse_commit_after_library_abort(_statement_text(query))
            if "_parent" in state:
                self._flush_owner_ddl()
            if "_ddl_undone" in state and not catalog_neutral:
                # the library's own catalog reads may still see what the rollback left
                self._restore_undone_ddl()
            if "_queued_ddl" in state:
                self.flush_ddl()  # first: a refusal reaches the caller, whatever runs next
            text = _statement_text(query)
            self._forget_parses_before(text)
            model = state.get("_model")
            if model is not None and not state.get("_own_statements"):
                self._preflight(model, text)
            bare_ddl = not args and not kwargs and _is_bare_table_ddl(text)
            if not catalog_neutral and not bare_ddl and not _is_schema_only_ddl(text):
                carry = state.pop("_carry_registrations", None)
                if carry is None or not self._carry_pending_registrations(*carry):
                    self._flush_pending_registrations()
            if "_queued_ddl" in state:
                self.flush_ddl()
            plain = _plain_statement_kind(text)
            self._drop_held_epochs(text)
            if plain != "select":
                # what may have changed the database: a load inside a caller's
                # transaction asks whether it wrote anything there
                state["_changes_sent"] = state.get("_changes_sent", 0) + 1
            if bare_ddl:
                # names no engine function, so no queued edge can be read by it
                return self._run_bare_table_ddl(query, text)
            edges_owner = state.get("_parent") or self  # a cursor's edges wait on its owner
            if edges_owner.__dict__.get("_pending_edges") and _NAMES_ENGINE_RE.search(text):
                edges_owner.flush_edges()
            if plain == "select":
                return self._run_plain_select(query, args, kwargs)

            if plain is None and not args and not kwargs:
                parts = self._statement_parts(text)
                if (
                    parts is not None
                    and len(parts) > 1
                    and self._fivm_any_statement_is_intercepted(parts)
                ):
                    last = None
                    for part in parts:
                        if catalog_neutral:
                            state["_suppress_registration_flush"] = True
                        last = self.execute(part)
                    return last

            try:
                fivm_returning = self._fivm_returning_target(text)
            except Exception:  # noqa: BLE001
                fivm_returning = None
            fivm_old_rows: list[tuple[Any, ...]] = []
            if fivm_returning is not None and fivm_returning[1] == 0 and fivm_returning[2]:
                stripped = _strip_leading_ctes(_without_statement_end(text))
                old = self._fivm_rows_matching_update(
                    stripped, fivm_returning[0], args, fivm_returning[3], fivm_returning[4]
                )
                if old is None:
                    fivm_returning = None
                else:
                    fivm_old_rows = old
            intercepted = fivm_returning is not None and bool(fivm_returning[2])

            fivm_rows: Any = []
            failed_before = bool(state.get("_failed_since_commit"))
            try:
                with interruptible(self._con):
                    if intercepted:
                        stmt = _without_statement_end(text)
                        clause = self._fivm_returning_clause(fivm_returning)
                        if clause is not None:
                            fivm_rows = self._fivm_write_keeping_views(
                                stmt, clause, fivm_returning, args, kwargs
                            )
                        else:
                            res = self._con.execute(stmt + " RETURNING *", *args, **kwargs)
                            fivm_rows = fetch_returned(res, fivm_returning[1])
                        # The RETURNING rows are the proxy's; the caller gets what the
                        # statement as written answers, its row count, made after the
                        # views' statements (which may use this connection).
                        held = _HeldResult(None, [(len(fivm_rows),)], _COUNT_DESCRIPTION)
                    else:
                        res = self._con.execute(self._kept_parse(query), *args, **kwargs)
                        held = _HeldResult(res)
            except BaseException as error:
                self._note_statement_failed(text, error)
                raise

            previous = self._fivm_track_result(held)
            try:
                if plain is None:
                    self._forget_kept_reads(text)
                    try:
                        self._fivm_note_transaction_text(text, failed_before)
                    except Exception:  # noqa: BLE001, S110
                        pass
                    self._after_statement(text, intercepted)
                else:
                    self._after_plain_write(text, intercepted)
                try:
                    params = _statement_params(args)
                    query_str = text.strip()
                    if model is not None and (
                        _WRITE_STATEMENT_RE.match(query_str)
                        or (
                            plain is None
                            and _first_outside_literals(_DATA_WRITE_WORD_RE, query_str) is not None
                        )
                    ):
                        self._mark_data_stale(query_str, params=params)
                    self._propagate_write(
                        fivm_returning, fivm_old_rows, fivm_rows, params, query_str
                    )
                except Exception:  # noqa: BLE001, S110 - the statement has taken effect
                    pass
            finally:
                res = self._fivm_finish_result(res if not intercepted else None, previous)
            return res

    def _run_plain_select(
        self, query: Any, args: tuple, kwargs: dict[str, Any], watch_until_read: bool = False
    ) -> Any:
        """Run one plain SELECT, which needs no upkeep after it: a failure is noted
        (the transaction it may have ended, the caches it may have made stale).

        With `watch_until_read`, Ctrl-C still interrupts the connection once the
        statement has returned, until the fetch of its result (a proxy's fetch
        member) or the connection's next statement: the fetch, which runs the rest
        of a streamed statement, takes no watch of its own."""
        state = self.__dict__
        state.pop("_fivm_kept_answer", None)  # this statement's result replaces it
        con = self._con
        try:
            if watch_until_read:
                # the plain reads' watch, kept for the next once ended: no new
                # watch nor entry for each (a program's reads come one by one)
                watch = state.get("_plain_read_watch")
                if watch is None or watch.watched or watch.con is not con:
                    watch = state["_plain_read_watch"] = interruptible(con)
            else:
                watch = interruptible(con)
            watch.__enter__()
            try:
                result = con.execute(query, *args, **kwargs)
            except BaseException as error:
                watch.__exit__(type(error), error, error.__traceback__)
                raise
            if watch_until_read and watch.watched:
                state["_watch_until_read"] = watch
            else:
                watch.__exit__(None, None, None)
            return result
        except BaseException as error:
            self._note_statement_failed(_statement_text(query), error)
            raise

    def _run_bare_table_ddl(self, query: Any, text: str) -> Any:
        """Run a lone CREATE TABLE with a column list or ADD COLUMN: it writes no
        rows, names no engine function and ends no transaction, so the column
        cache is all the upkeep it needs (a model's declarations send thousands)."""
        try:
            with interruptible(self._con):
                result = self._con.execute(query)
        except BaseException:
            self.__dict__["_failed_since_commit"] = True
            self._invalidate_column_cache()
            self._invalidate_fivm_view_memo()
            raise
        self._note_bare_table_ddl(text)
        if "_transaction_ddl" in self.__dict__:
            self._log_transaction_ddl(text)
        return result

    def _note_bare_table_ddl(self, text: str) -> None:
        """The column cache's upkeep after a lone CREATE TABLE or ADD COLUMN."""
        try:
            added = _ALTER_ADD_COLUMN_RE.match(text)
            if added is not None:
                table = added.group(1) if added.group(1) is not None else added.group(2)
                column = added.group(3) if added.group(3) is not None else added.group(4)
                column_cache.note_column_added(self, table, column)
                # the columns a view's write hands over are counted per table
                self._invalidate_fivm_view_memo()
            else:
                self._track_column_schema(text)
        except Exception:  # noqa: BLE001, S110 - the statement has taken effect
            pass

    # --- Declarations' DDL --------------------------------------------------

    def queue_declaration_ddl(
        self,
        statement: str,
        declaration: str,
        on_failure: Callable[[Exception], bool] | None,
        rerun: str,
    ) -> bool:
        """Keep a declaration's lone CREATE TABLE or ADD COLUMN until anything
        could observe it; the caller keeps the column cache as if it had run.

        Returns False, keeping nothing, while the connection holds a failed
        statement since the last COMMIT or ROLLBACK: an aborted transaction
        refuses every statement, and that refusal belongs to the declaration.
        """
        with self._lock:
            state = self.__dict__
            if state.get("_failed_since_commit") or not self._database_writable():
                return False
            queued = state.get("_queued_ddl")
            if queued is None:
                queued = state["_queued_ddl"] = _DdlQueue(self)
            queued.add(_QueuedStatement(statement, declaration, on_failure, rerun))
            return True

    def _database_writable(self) -> bool:
        """Whether every attached database takes DDL, asked once until a statement
        that may attach, detach or choose one (a read-only database refuses every
        CREATE, and that refusal belongs to the declaration). Asked on the upkeep
        cursor: the caller's pending result on the connection stays theirs."""
        state = self.__dict__
        writable = state.get("_writable_database")
        if writable is None:
            try:
                # read to the end: a result left open keeps the cursor's
                # transaction open, and DuckDB then refuses every CHECKPOINT
                # and keeps every later update's old versions in memory
                rows = (
                    self._upkeep_con()
                    .execute("SELECT bool_and(NOT readonly) FROM duckdb_databases()")
                    .fetchall()
                )
                writable = bool(rows and rows[0][0])
            except Exception:  # noqa: BLE001 - unanswered: the DDL runs at once
                writable = False
            state["_writable_database"] = writable
        return writable

    def flush_ddl(self) -> None:
        """Send the declarations' queued DDL to DuckDB as one text.

        A refused statement is found by running each again in its form that
        may run twice; its declaration takes back what it made, and a
        `QueuedDdlError` naming it is raised unless all it lost is storage it
        warned about. An interrupt leaves the statements queued.

        >>> model.con.flush_ddl()  # doctest: +SKIP
        """
        with self._lock:
            queued = self.__dict__.pop("_queued_ddl", None)
            if queued is None:
                return
            queued.detach()
            entries = queued.entries
            try:
                result = self._con.execute(folded_text(entry.statement for entry in entries))
                if result is not None:
                    result.fetchall()
            except Exception:  # noqa: BLE001 - each statement is judged again below
                self._settle_refused_ddl(entries)
            except BaseException:
                again = _DdlQueue(self)
                for entry in entries:
                    again.add(entry._replace(statement=entry.rerun))
                self.__dict__["_queued_ddl"] = again
                raise
            else:
                log = self.__dict__.get("_transaction_ddl")
                if log is not None:
                    reruns = (entry.rerun for entry in entries)
                    log.extend(form for form in map(_repeatable_table_ddl, reruns) if form)

    def _settle_refused_ddl(self, entries: list[_QueuedStatement]) -> None:
        failures = []
        for entry in entries:
            try:
                self._con.execute(entry.rerun).fetchall()
            except Exception as error:  # noqa: BLE001 - reported below, with its declaration
                failures.append((entry, error))
        self.__dict__["_failed_since_commit"] = True
        self._invalidate_column_cache()
        self._invalidate_fivm_view_memo()
        raising = []
        for entry, error in failures:
            must_raise = True
            if entry.on_failure is not None:
                try:
                    must_raise = entry.on_failure(error) is not False
                except Exception:  # noqa: BLE001, S110 - the refusal itself is reported
                    pass
            if must_raise:
                raising.append(f"{entry.declaration}: {error} (statement: {entry.statement})")
        if raising:
            raise QueuedDdlError(
                "drev: DuckDB refused the table DDL of a declaration when the queued "
                "declarations were sent, before this statement ran; the declaration was "
                "taken back, declare it again once the cause is mended: " + "; ".join(raising)
            )

    def _settle_rules(self, model: Any, reads: StatementReads | None = None) -> None:
        """Settle the model's pending rules before a statement reading `reads`
        (None: not known); a failure is raised to the statement's caller and
        the statement does not run.

        Plain SQL may read any derived relation, so it cannot run past rules
        that could not be settled: it would read their rows stale, unannounced.
        Rules set aside on their data stop only what reads what they derive.
        """
        parent = self.__dict__.get("_parent")
        if parent is not None:
            parent._settle_rules(model, reads)  # the model's connection counts its own statements
            return
        settle = getattr(model, "flush_and_evaluate", None)
        if settle is None or getattr(model, "_evaluating_datalog", False):
            return
        state = compile_state_of(model)
        pending = getattr(model, "_pending_rules", None)
        if not state.rules_dirty and not pending and serves_question(model):
            # The library's own statements while it answers a query: rows
            # derived for that query's constants are what it reads.
            return
        if (
            "flush_and_evaluate" not in getattr(model, "__dict__", ())
            and not state.rules_due()
            and not pending
        ):
            # The model's own settle loop has nothing to do: skip the call chain.
            # A model still being built has no rules yet. Rows derived for one
            # query's constants alone are due too: plain SQL may read any row.
            return
        own = self.__dict__
        own["_own_statements"] = own.get("_own_statements", 0) + 1
        try:
            if reads is None:
                settle()
            else:
                with reading_statement(model, reads):
                    settle()
        finally:
            own["_own_statements"] -= 1

    def _preflight(self, model: Any, text: str, reads: frozenset[str] | None = None) -> None:
        """The one step before a statement of plain SQL (`preflight.before_statement`):
        what `text` reads (or `reads`, given) brought up to date, nothing else.

        The library's own statements while it serves a question or settles
        do not enter it: the step before the question stands for them.
        """
        owner = self.__dict__.get("_parent") or self
        if owner.__dict__.get("_own_statements"):
            return
        if serves_question(model) and not getattr(model, "_pending_rules", None):
            # The library's own statements while it answers a question: the
            # question settled what it reads (rows derived for its constants,
            # or none at all when it reads no rule) before they run.
            return

        kept = owner._kept_reads()
        key = _quiet_key(text) if reads is None else text
        if reads is None and remembered_quiet(model, kept[2], key):
            return

        def read_set() -> frozenset[str] | None:
            if reads is not None or not text:
                return reads
            return statement_read_set(owner._upkeep_con, text, kept[1], _written_table)

        # A write's own target is no read for the rules set aside: the mend of a
        # bad row is a write of that row's table, and it must run.
        target = _written_table(text) if text else None

        def settle(read: frozenset[str] | None) -> None:
            self._settle_rules(model, None if read is None else StatementReads(read, target))

        before_statement(
            model,
            read_set,
            settle,
            lambda: opens_transaction(text),
            target,
            # a read set given is not the text's own: nothing is remembered by it
            quiet=kept[2] if reads is None else None,
            text=key,
        )

    def _kept_reads(self) -> tuple[int, dict[str, frozenset[str] | None], dict[str, tuple]]:
        """The read sets kept by statement text, and the texts the preflight found
        nothing to do for: forgotten after a statement that may change the schema
        (`_forget_kept_reads`) and at a write of unknown target or the catch-up,
        which may have made a view or macro around the model."""
        model = self.__dict__.get("_model")
        stamp = write_epochs_of(model).every_table if model is not None else 0
        kept = self.__dict__.get("_kept_read_sets")
        if kept is None or kept[0] != stamp:
            kept = self.__dict__["_kept_read_sets"] = (stamp, {}, {})
        return kept

    def _forget_kept_reads(self, text: str) -> None:
        """After `text` ran: the kept read sets are forgotten unless it is one read or
        write, which changes no view or macro (a SELECT calling an engine function
        included); anything else may (DDL, a COMMIT of it, ATTACH, a script)."""
        if _DATA_STATEMENT_RE.match(text) and ";" not in text.rstrip(" \t\r\n\f\v;"):
            return
        owner = self.__dict__.get("_parent") or self
        owner.__dict__.pop("_kept_read_sets", None)

    def _settle_before(self, text: str) -> None:
        """Before `text` runs through `sql`, `query`, `from_query` or
        `executemany`: the step `execute` takes, then the registrations it
        may have queued."""
        state = self.__dict__
        model = state.get("_model")
        if model is None or state.get("_own_statements"):
            return
        self._preflight(model, text)
        if not _is_schema_only_ddl(text):
            self._flush_pending_registrations()  # what the settle registered, as execute does
        if "_queued_ddl" in state:
            self.flush_ddl()

    @contextlib.contextmanager
    def without_settling(self) -> Iterator[None]:
        """Run the block's statements without settling the model first: for the
        library's reads of what is stored now, which must neither apply the
        queued rules nor evaluate the others.
        """
        with self._lock:
            own = self.__dict__
            own["_own_statements"] = own.get("_own_statements", 0) + 1
            try:
                yield
            finally:
                own["_own_statements"] -= 1

    @contextlib.contextmanager
    def settling_once(self) -> Iterator[None]:
        """Settle the model once before the block and once after it, not before
        each statement of it: for the library's own writes of many statements.

        The settle before stands for the one the block's first statement would
        make; the one after comes once the block has succeeded (its
        transaction committed), so rules read every row it wrote. A failing
        block settles nothing: what it wrote is rolled back. Inside a settle,
        or another such block, the owner settles instead.
        """
        own = self.__dict__
        model = own.get("_model")
        if model is None or own.get("_own_statements"):
            yield
            return
        # the library's own writes read no derived row: a mend among them runs
        self._settle_rules(model, LIBRARY_WRITE)
        own["_own_statements"] = own.get("_own_statements", 0) + 1
        try:
            yield
        finally:
            own["_own_statements"] -= 1
        self._settle_rules(model, LIBRARY_WRITE)

    def _statement_parts(self, text: str) -> list[str] | None:
        # DuckDB's parser decides; it is asked only when the text may hold more
        # than one statement.
        if sum(1 for piece in _statements_of(text) if piece.strip()) < 2:
            return [text]
        try:
            return [statement.query for statement in self._con.extract_statements(text)]
        except Exception:  # noqa: BLE001
            return None

    def _after_statement(self, text: str, intercepted: bool) -> None:
        """The bookkeeping after a successful run, each step on its own."""
        if _DATABASE_CHOICE_RE.search(text) is not None:
            self.__dict__.pop("_writable_database", None)
        self._note_transaction_bounds(text)
        if "_transaction_ddl" in self.__dict__:
            self._log_transaction_ddl(text)
        self._note_rollback(text)
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            self._note_table_shape_change(text)
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            internal = self.__dict__.pop("_drev_internal_catalog_clear", False)
            if (
                not internal
                and _first_outside_literals(_DREV_CLEAR_CATALOG_RE, text)
                and not self._issued_by_library()
            ):
                catalog_sync.invalidate_sync_epoch(self.__dict__.get("_model"))
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            self._warn_if_fivm_write_was_not_intercepted(text, intercepted)
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            self._track_column_schema(text)
        except Exception:  # noqa: BLE001, S110
            pass
        try:
            self._note_rows_replaced(text)
        except Exception:  # noqa: BLE001, S110
            pass

    def _note_table_shape_change(self, text: str) -> None:
        """After a table is altered, dropped or made again: a key over any table may be
        broken, and what the views' writes hand over of it (its columns, their types,
        the clause) is asked again."""
        if _first_outside_literals(_TABLE_SHAPE_CHANGE_RE, text) is None or is_goal_set_ddl(text):
            return
        model = self.__dict__.get("_model")
        if model is not None:
            vouched = instance_fields(model).get(catalog_sync.VOUCHED_WRITE_ATTR)
            if vouched is not None and vouched[0] == threading.get_ident():
                # The library changed one table it names: only the keys over it
                # are judged again, on its rows (a key over a table gone fails
                # that judgement and is judged in full).
                _note_key_table_written(model, vouched[1])
            else:
                _forget_key_recheck_tables(model)
        self._invalidate_fivm_view_memo()

    def _note_rows_replaced(self, text: str) -> None:
        """After a table or view is dropped or replaced, the next rule evaluation runs every rule.

        Only the narrowing flag is set; whether the rules run at all is left as it was.
        """
        model = self.__dict__.get("_model")
        if model is None:
            return
        if getattr(model, "_evaluating_datalog", False):
            return
        replaced = _ROWS_REPLACED_RE.match(text)
        if replaced is None:
            return
        if replaced.group(3) and ";" not in text.rstrip(" \t\r\n\f\v;"):
            # one table or view named: its epoch alone moves
            compile_state_of(model).rows_replaced(replaced.group(3))
        else:
            compile_state_of(model).data_changed()

    def _after_plain_write(self, text: str, intercepted: bool) -> None:
        """The bookkeeping a plain write needs: the views over its table only."""
        try:
            self._warn_if_fivm_write_was_not_intercepted(text, intercepted)
        except Exception:  # noqa: BLE001, S110
            pass

    def _issued_by_library(self) -> bool:
        """Whether the running statement came from the library rather than the user.

        The library's own catalog clears (loading the engine, `Catalog.clear`,
        the catalog synchronisation) move the sync epoch themselves; only a
        user's clear needs the proxy to move it. Frames of this proxy (its
        module and any subclass's overrides) are passed over.
        """
        frame = sys._getframe(1)
        while frame is not None:
            if frame.f_code.co_filename != __file__ and frame.f_locals.get("self") is not self:
                module = frame.f_globals.get("__name__", "")
                return module == "korvo_duckdb" or module.startswith("korvo_duckdb.")
            frame = frame.f_back
        return False

    def _mark_data_stale(
        self,
        text: str = "",
        table: str | None = None,
        columns: Sequence[str] | None = None,
        params: Any = None,
    ) -> None:
        """Record that `text` wrote rows: by its table when the text tells it (or the
        writer named it, with the columns it set), else as a write of every table;
        the rules reading them are due. `params`: the statement's own parameters,
        when the caller ran `text` with them."""
        if table is None:
            table = _written_table(text) if text else None
            columns = _updated_columns(text) if table is not None else None
        self._note_rows_written(
            table,
            rows_added_only=_INSERT_ONLY_RE.match(text) is not None,
            rows_removed_only=_DELETE_ONLY_RE.match(text) is not None,
            columns=columns,
            appended=_appended_rows(text, table, params),
        )

    def _note_rows_written(
        self,
        table: str | None,
        rows_added_only: bool = False,
        rows_removed_only: bool = False,
        columns: Sequence[str] | None = None,
        appended: Any = None,
    ) -> None:
        """Record that rows of `table` (None: of any table) were written, in `columns`
        alone when the writer knows them: its epoch moves, the rules reading it are
        due, and the keys over it are judged again. `appended`: the rows a small
        INSERT appended, by their values (`appended_key_values.appended_rows`)."""
        own = self.__dict__
        model = own.get("_model")
        if model is None:
            return
        state = compile_state_of(model)
        if own.get("_in_transaction") == "caller":
            self._note_transaction_write(model, table)
        if table is None:
            state.data_changed()
        else:
            state.table_written(table, rows_added_only, columns)
        # the next catalog synchronisation has the engine judge its foreign keys
        # again: those over the written table, or all when it is unknown
        model._foreign_key_recheck_due = True
        fields = instance_fields(model)
        written = fields.get(catalog_sync.FK_RECHECK_TABLES_ATTR)
        vouched = fields.get(catalog_sync.VOUCHED_WRITE_ATTR)
        key_table = table
        vouched_here = vouched is not None and vouched[0] == threading.get_ident()
        if vouched_here:
            key_table = vouched[1]
        elif table is None:
            _forget_key_recheck_tables(model)
        if not vouched_here or key_table is not None:
            # a write vouched to break no key leaves the record of values as it was
            appended_key_values.note_appended(
                model, key_table, written, appended if key_table == table else None
            )
        if key_table is not None and isinstance(written, set):
            # an UPDATE naming its columns leaves the others as they were judged
            plain_update = key_table == table and not rows_added_only and not rows_removed_only
            key = key_table.lower()
            catalog_sync.note_set_columns(fields, key, columns if plain_update else None)
            written.add(key)
            if not rows_removed_only:
                fields.setdefault(catalog_sync.FK_GROWN_TABLES_ATTR, set()).add(key)
        if not vouched_here or key_table is not None:
            # A write may leave a child row without its parent, which a plan
            # resting on the key would still join: the keys over the tables
            # written are judged again before the next query (after the COMMIT,
            # inside a transaction), whoever wrote them. Were they judged only
            # at the next catalog synchronisation, a query would join through a
            # broken key or not by whether a rule's registration synchronised
            # the catalog first. Only a write vouched to break no key is spared.
            model._foreign_key_recheck_after_commit = True
        if not getattr(model, "_evaluating_datalog", False) and not getattr(
            model, "_writing_solution", False
        ):
            state.rules_changed()

    def _propagate_write(
        self,
        fivm_returning: tuple[Any, ...] | None,
        fivm_old_rows: list[tuple[Any, ...]],
        fivm_rows: list[tuple[Any, ...]],
        params: Sequence[Any],
        query_str: str,
    ) -> None:
        """Hand the written rows to the incremental views and report edges to the edge cache."""
        try:
            if fivm_returning is None:
                self._fivm_text_path(query_str, params, report=False)
            elif fivm_returning[2]:
                self._fivm_propagate_returned(fivm_returning, fivm_old_rows, fivm_rows)
        except Exception as error:  # noqa: BLE001
            self._report_upkeep_failure("incremental-view update", error)
        if fivm_returning is not None and fivm_returning[2]:
            count = len(fivm_rows)
            affected: Callable[[], int | None] = lambda: count  # noqa: E731
        else:
            affected = self._fivm_affected
        try:
            self._fivm_weighted_intercept(query_str, params, affected)
        except Exception:  # noqa: BLE001, S110 - upkeep never fails the statement
            pass
        try:
            self._fivm_base_rule_reseed_intercept(query_str, params, affected)
        except Exception:  # noqa: BLE001, S110 - upkeep never fails the statement
            pass
        self._sync_edge_cache(query_str, params)

    def _sync_edge_cache(self, query_str: str, params: Sequence[Any]) -> None:
        """Report the edges a plain write adds to the engine's graph edge cache.

        The cache is a hint. Only edges that the statement text and its parameters
        determine completely are reported; a write whose rows depend on other
        tables (INSERT ... SELECT, UPDATE ... FROM) is left to the engine.
        """
        plan = _edge_plan(query_str)
        if plan is None:
            return
        kind, tbl, col1, col2, placeholders, rows = plan
        if not isinstance(params, (list, tuple)) or placeholders != len(params):
            return
        model = self.__dict__.get("_model")
        if kind == "update" and model is not None and holds_plain_values(model, tbl, col1):
            return  # a new cost or name of an entity is no edge between two of them
        edges: list[tuple[str, str, str, str, str]] = []
        index = 0
        for items in rows:
            values, index = _edge_values(items, params, index)
            if values is not None and len(values) == 2:
                edges.append((tbl, col1, col2, values[0], values[1]))
                edges.append((tbl, col2, col1, values[1], values[0]))
        if edges:
            self._add_edges(edges)

    def _add_edges(self, edges: list[tuple[str, str, str, str, str]]) -> None:
        """Queue edges for the engine's edge cache; they go out before it is next read."""
        parent = self.__dict__.get("_parent")
        if parent is not None:
            parent._add_edges(edges)  # read before the model's next engine statement
            return
        state = self.__dict__
        pending = state.get("_pending_edges")
        if pending is None:
            pending = state["_pending_edges"] = {}
        for table, source_column, target_column, source, target in edges:
            group = pending.get((table, source_column, target_column))
            if group is None:
                group = pending[(table, source_column, target_column)] = ([], [])
            group[0].append(source)
            group[1].append(target)
        state["_pending_edge_count"] = state.get("_pending_edge_count", 0) + len(edges)
        if state["_pending_edge_count"] >= _EDGE_QUEUE_LIMIT:
            self.flush_edges()

    def flush_edges(self) -> None:
        """Send the queued edges to the engine, every (table, columns) group in one statement.

        >>> model.con.flush_edges()  # doctest: +SKIP
        """
        with self._lock:
            state = self.__dict__
            pending = state.pop("_pending_edges", None)
            state.pop("_pending_edge_count", None)
            if not pending:
                return
            cursor = self._upkeep_con()
            tables: list[str] = []
            source_columns: list[str] = []
            target_columns: list[str] = []
            all_sources: list[str] = []
            all_targets: list[str] = []
            for (table, source_column, target_column), (sources, targets) in pending.items():
                tables.extend([table] * len(sources))
                source_columns.extend([source_column] * len(sources))
                target_columns.extend([target_column] * len(sources))
                all_sources.extend(sources)
                all_targets.extend(targets)
            columns = [tables, source_columns, target_columns, all_sources, all_targets]
            try:
                cursor.execute(_ADD_EDGES_SQL, columns).fetchall()
            except Exception:  # noqa: BLE001
                # One refused edge must not cost the others: report each alone.
                for edge in zip(*columns, strict=True):
                    try:
                        cursor.execute(_ADD_EDGE_SQL, list(edge)).fetchall()
                    except Exception:  # noqa: BLE001, S110 - the cache is a hint
                        pass

    def _upkeep_con(self) -> Any:
        """The cursor the proxy's own upkeep statements run on, made on first use.

        It is a second connection to the same database, so the wrapped
        connection's pending result stays the caller's. Closing the wrapped
        connection closes it too.
        """
        state = self.__dict__
        if "_queued_ddl" in state:
            self.flush_ddl()  # the cursor reads only what DuckDB holds
        cursor = state.get("_upkeep_cursor")
        if cursor is None:
            make = getattr(self._con, "cursor", None)
            cursor = make() if make is not None else self._con
            state["_upkeep_cursor"] = cursor
            owned = state.get("_owned")
            if owned is not None:
                owned.upkeep = cursor  # closed before the connection, to end the database
        return cursor

    def writes_unobserved_of(self, tables: Iterable[str]) -> set[str]:
        """Of `tables`, those `writes_unobserved` answers for, their views asked of
        the engine in one statement."""
        tables = list(tables)
        self._fivm_know_views_of(tables)
        return {table for table in tables if self.writes_unobserved(table)}

    def writes_unobserved(self, table: str) -> bool:
        """Whether a write of `table`'s rows has nothing for the proxy to hand on.

        True when no incremental view (Boolean or weighted) reads the table and
        no constant base rule is seeded from it: the library may then run its
        own set-based writes of the table past the proxy (`note_unobserved_write`).
        """
        model = self.__dict__.get("_model")
        name = table.lower()
        for field in ("_fivm_weighted_bridge_meta", "_fivm_base_rule_reseed_meta"):
            meta = getattr(model, field, None)
            if meta and meta.get(name):
                return False
        return not self._fivm_boolean_views_for(table) and not self._fivm_all_views_for(table)

    def update_from_keeping_views(self, table: str, update_sql: str, matched_sql: str) -> None:
        """Run the library's `update_sql`, an UPDATE ... FROM of `table`, keeping the
        table's Boolean views in step: its text alone does not tell the rows, so the
        rows `matched_sql` selects (those the UPDATE matches, as `SELECT *` gives
        them) are retracted and the rows the UPDATE returns handed on.
        """
        with self._lock:
            views = self._fivm_boolean_views_for(table)
            if not views:
                self.execute(update_sql)
                return
            old = self._con.execute(matched_sql).fetchall()
            result = self._con.execute(_without_statement_end(update_sql) + " RETURNING *")
            written = fetch_returned(result, 0)
            self._mark_data_stale(update_sql.strip())
            try:
                self._fivm_propagate_returned((table, 0, views, None, None), old, written)
            except Exception as error:  # noqa: BLE001 - the write stands; the views are told
                self._report_upkeep_failure("incremental-view update", error)

    def note_unobserved_write(
        self, text: str, table: str | None = None, columns: Sequence[str] | None = None
    ) -> None:
        """The bookkeeping of a write run past the proxy on the wrapped connection:
        its table's rows changed, as `execute` records of any write. The writer
        may name the one table it wrote, and the only columns it set, where the
        text does not tell (it reads an engine function)."""
        self._mark_data_stale(text.strip(), table, columns)

    def execute_catalog_neutral(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        """`execute` without issuing the model's queued catalog registrations first.

        For statements that cannot read the engine's catalog, such as column
        lookups over ``duckdb_columns()``.
        """
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

    def _flush_pending_registrations(self) -> None:
        """Issue the model's queued catalog registrations through this proxy."""
        parent = self.__dict__.get("_parent")
        if parent is not None:
            parent._flush_pending_registrations()  # on the model's own connection
            return
        model = self.__dict__.get("_model")
        if model is None:
            return
        waiting = instance_fields(model)
        if (
            not waiting.get("_pending_relationship_storage")
            and "_queued_ddl" not in self.__dict__
            and waiting.get("_pending_catalog_batch") is None
            and not compile_state_of(model).declared_in_step
        ):
            # Nothing queued, as before nearly every statement: no lock taken.
            return
        with self._lock:
            self._ready_pending_registrations(model)
            if instance_fields(model).get("_pending_catalog_batch") is None:
                return
            state = self.__dict__
            # Each registration statement re-enters `execute`; rules were settled
            # before this flush and are not settled again per registration.
            state["_own_statements"] = state.get("_own_statements", 0) + 1
            try:
                if not drain(model, self, hold_foreign_keys=self._hold_foreign_keys(model)):
                    # refused rows are issued again, and reported, by a full registration
                    compile_state_of(model).schema_changed()
            finally:
                state["_own_statements"] -= 1

    def _ready_pending_registrations(self, model: Any) -> None:
        """What goes before the model's queued registrations are issued: the
        storage and DDL they name made, the concepts declared in step queued."""
        if instance_fields(model).get("_pending_relationship_storage"):
            # bridges waiting for their relationship's name are made first
            settle_pending_storage(model)
        if "_queued_ddl" in self.__dict__:
            # before the registrations, whose issue keeps every error to itself
            self.flush_ddl()
        # the concepts declared in step go out whole, with the rows they queued
        catalog_sync.queue_concepts_declared_in_step(model)

    @contextlib.contextmanager
    def registrations_carried(self, params: list) -> Iterator[list]:
        """While the block issues one statement whose last parameter is the
        engine's `registrations => ?`: the model's queued registrations are taken
        where that statement would have issued them, and set as that parameter
        (left None when they cannot go so: they are then issued before it, as
        ever). The list yielded holds the batch taken, for the caller to put back
        (`put_back_registrations`) if the statement fails.

        Taken there and not earlier, rows another thread queues meanwhile are
        issued after the statement, so the later declaration stands."""
        taken: list = []
        self.__dict__["_carry_registrations"] = (params, taken)
        try:
            yield taken
        finally:
            self.__dict__.pop("_carry_registrations", None)

    def _carry_pending_registrations(self, params: list, taken: list) -> bool:
        carried = self.take_pending_registrations()
        if carried is None:
            return False
        batch, text = carried
        taken.append(batch)
        params[-1] = text
        return True

    def take_pending_registrations(self) -> tuple[Any, str] | None:
        """The model's queued registrations, readied as `_flush_pending_registrations`
        readies them and taken off the model, for the next statement to hand to
        the engine itself: (the batch, its rows as one JSON text), or None when
        nothing is queued or it cannot go so (it is then issued before that
        statement, as ever). The caller puts back (`put_back_registrations`)
        whatever that statement did not register."""
        if "_parent" in self.__dict__:
            return None  # a cursor's registrations go out on its owner
        model = self.__dict__.get("_model")
        if model is None or self._hold_foreign_keys(model):
            return None
        with self._lock:
            self._ready_pending_registrations(model)
            return take_in_order(model)

    def put_back_registrations(self, batch: Any) -> None:
        """Queue again what `take_pending_registrations` took and its statement did
        not register, before the next statement that can read the catalog."""
        model = self.__dict__.get("_model")
        if model is not None:
            put_back(model, batch)

    def _invalidate_column_cache(self) -> None:
        try:
            column_cache.invalidate_all(self)
            parent = self.__dict__.get("_parent")
            if parent is not None:
                column_cache.invalidate_all(parent)  # the model's lists, which the upkeep reads
        except Exception:  # noqa: BLE001, S110
            pass

    def _track_column_schema(self, query_str: str) -> None:
        parent = self.__dict__.get("_parent")
        if parent is not None:
            # one database: the model's lists, which the upkeep reads, follow a cursor's DDL
            parent._track_column_schema(query_str)
        for statement in _statements_of(query_str):
            if not statement or statement.isspace():
                continue
            added = _ALTER_ADD_COLUMN_RE.match(statement)
            if added is not None:
                table = added.group(1) if added.group(1) is not None else added.group(2)
                column = added.group(3) if added.group(3) is not None else added.group(4)
                column_cache.note_column_added(self, table, column)
                continue
            ddl = _DDL_TABLE_RE.match(statement)
            if ddl is not None:
                column_cache.invalidate(
                    self,
                    ddl.group(1) if ddl.group(1) is not None else ddl.group(2),
                    moves_generation=not is_goal_set_ddl(statement),
                )
                continue
            if _SCHEMA_CONTEXT_RE.match(statement) or not _COLUMN_SAFE_LEADING_RE.match(statement):
                column_cache.invalidate_all(self)
                return
