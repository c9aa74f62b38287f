"""The table epochs the engine holds for a kept graph's key, in place of a pass over the rows.

A statement that may read a kept graph (an algorithm, a path search, an edge
read) computes the graph's key inside DuckDB: per table its graph reads, the
epoch the engine holds for it (``drev_table_epoch('<table>')``), or, where it
holds none, the table's row count and hash sum, a pass over every row (3.1M
rows for a graph of 1M edges). This module decides which epochs the engine
holds. They are the model's own write epochs (`write_epochs`), and the
engine holds one only while the model sees every write to its table:

- the model opened its database itself (`Model()` without a connection): no
  one else holds a connection to it. A connection handed in may be written
  around the model at any time, so its tables are always keyed by their rows;
- no transaction is open on the model's connection or any of its cursors: a
  transaction's snapshot may hold other rows than the epoch stands for, so
  every epoch is dropped before a BEGIN runs and none is held until each
  transaction has ended;
- no rule writes the table: the rules' evaluation writes on the engine's own
  connection, which the proxy never sees.

Before any statement through the model's connection or a cursor of it that
is not a plain SELECT (a write, DDL, a transaction's bounds, a member handed
out that may write), and before any statement once an epoch held has moved
(the catch-up ``model.datalog_dirty = True`` moves them all), the proxy drops
every epoch the engine holds (`drop_before_statement`); the next question
over a graph holds them again (`hold_epochs_for`). Dropping comes first, so
no statement ever reads an epoch for rows it does not stand for. Writes made
on a raw DuckDB handle around a model that opened its own database are seen
only through that catch-up, as everywhere else in the library.

A solve is handed the same epochs, by column, as text (`solve_write_epochs`):
on the same conditions, a re-solve guesses which table parts its last
grounding read changed since without a pass over their rows first, and the
engine checks the guess in the statement that reads the changed ones.
"""

from __future__ import annotations

import itertools
import re
import weakref
from typing import Any

from korvo_duckdb.compiler.datalog_base_writes import derived_tables
from korvo_duckdb.proxy_sql import _split_statements
from korvo_duckdb.write_epochs import write_epochs_of

__all__ = [
    "drop_before_statement",
    "may_write",
    "hold_epochs_for",
    "sees_every_write",
    "solve_write_epochs",
    "held_epochs_of",
    "transaction_closed",
    "transaction_opened",
]

# The engine's names for the epochs it holds (graph/table_epochs.hpp).
_EPOCH_CALL_RE = re.compile(r"drev_(?:table|held)_epoch\('((?:[^']|'')*)'\)")
# drev_table_epochs_key('<sql hash>', '<table>', ...): one call for all of a key's tables.
_EPOCHS_KEY_CALL_RE = re.compile(
    r"drev_table_epochs_key\('(?:[^']|'')*'((?:\s*,\s*'(?:[^']|'')*')*)\s*\)"
)
_QUOTED_RE = re.compile(r"'((?:[^']|'')*)'")
_HOLD_SQL = "SELECT drev_hold_table_epochs(?, ?)"
_DROP_SQL = "SELECT drev_drop_table_epochs()"
_SEPARATOR = "\x1f"

# What a statement that only reads opens with, the words of one that may write
# (or change what a name reads), and the engine functions that only read tables
# and keep what they build in the graph cache. The query table ("drev_query_...")
# compiles and runs a query; it is a table's name, not a call.
_READ_LEADING_RE = re.compile(r"\s*(?:\(\s*)*(?:select|with|from)\b", re.IGNORECASE)
_WRITE_WORD_RE = re.compile(
    r"\b(?:insert|update|delete|copy|merge|truncate|alter|create|drop|attach|detach|"
    r"checkpoint|vacuum|set|reset|pragma|call|use|import|export|load|install)\b",
    re.IGNORECASE,
)
_ENGINE_CALL_RE = re.compile(r"(drev\w*)\s*\(", re.IGNORECASE)
_READING_CALLS = frozenset(
    {
        "drev_graph_algorithm",
        "drev_graph_edges",
        "drev_graph_stale",
        "drev_graph_read",
        "drev_path_walk",
        "drev_rpq_ends",
        "drev_rpq_walk",
        "drev_held_epoch",
        "drev_table_epoch",
        "drev_table_epochs_key",
        # the compiler, the catalog and the hints: the engine's own state alone
        "drev_add_edge",
        "drev_asserted_key_compile_count",
        "drev_cache_stats",
        "drev_check_datalog_rule",
        "drev_clear_catalog",
        "drev_datalog_dependencies",
        "drev_datalog_dependencies_json",
        "drev_edge_cache_overflow",
        "drev_get_constraints",
        "drev_graph_algorithms_json",
        "drev_last_compile_was_contradiction",
        "drev_mark_concept_synthetic",
        "drev_recheck_foreign_keys",
    }
)
_READING_PREFIXES = ("drev_compile_", "drev_register_", "drev_catalog_", "drev_st_")

# Statements that may change what a table's name reads without a write the
# model's epochs record (a view of that name, another schema first on the
# path, an attached database) are any but queries and plain row writes (an
# UPDATE's SET is no SET statement). Each moves the model's own generation,
# which every epoch held carries, and the names generation, which a solve's
# epochs carry beside the model's own token.
_GENERATION = "_held_epoch_generation"
_NAMES_GENERATION = "_names_generation"
_ROW_STATEMENT_RE = re.compile(
    r"\s*(?:\(\s*)*(?:select|with|from|insert|update|delete|values)\b", re.IGNORECASE
)
_MODEL_TOKEN = "_write_epochs_token"
_MODEL_TOKENS = itertools.count(1)
_FIELD, _ITEM = "\x1e", "\x1f"

# Model fields: the epochs the engine holds, by table; the connections of the
# model with a transaction open; the tables each SQL text keys by epoch.
_HELD = "_held_table_epochs"
_OPEN = "_open_transactions"
_NAMED = "_epoch_tables_named"
# Texts whose tables are remembered, beyond which the memo starts again.
_NAMED_LIMIT = 256


def held_epochs_of(model: Any) -> dict[str, int]:
    """The epochs the engine holds for the model's tables (empty when none)."""
    held: dict[str, int] = model.__dict__.get(_HELD) or {}
    return held


def _tables_named(model: Any, sql: str) -> tuple[str, ...]:
    """The tables whose epochs a graph's key in `sql` reads, in order, each once."""
    memo = model.__dict__.setdefault(_NAMED, {})
    tables = memo.get(sql)
    if tables is None:
        if len(memo) >= _NAMED_LIMIT:
            memo.clear()
        named = _EPOCH_CALL_RE.findall(sql)
        for tables_listed in _EPOCHS_KEY_CALL_RE.findall(sql):
            named += _QUOTED_RE.findall(tables_listed)
        found = (name.replace("''", "'") for name in named)
        tables = memo[sql] = tuple(dict.fromkeys(found))
    return tables


def sees_every_write(model: Any) -> bool:
    """Whether the model sees every write to its tables now: it opened its database
    itself and no transaction is open on its connection or a cursor of it."""
    return _vouched_for(model)


def _vouched_for(model: Any) -> bool:
    """Whether the model sees every write to its tables now (see the module's text)."""
    con = model.__dict__.get("_connection")
    fields = getattr(con, "__dict__", {})
    if not fields.get("_sole_user") or fields.get("_in_transaction"):
        return False
    return not model.__dict__.get(_OPEN)


def hold_epochs_for(model: Any, sql: str) -> bool:
    """Before `sql` runs on the model's connection: have the engine hold the epochs of
    the tables its graphs' keys read, wherever the model vouches for them.

    One statement when an epoch is to be held anew (after a write, or the first
    time), none while the engine holds them already. False when `sql` keys a
    graph by held epochs alone (``drev_held_epoch``) and one of them cannot be
    held: it would read and key the graph by its rows, and the caller runs the
    statement whose key reads the rows' count and hash sum instead.
    """
    if "_epoch(" not in sql and "_epochs_key(" not in sql:
        return True
    alone = "drev_held_epoch(" in sql
    tables = _tables_named(model, sql)
    epochs = write_epochs_of(model)
    held = model.__dict__.setdefault(_HELD, {})
    wanted = {table: epochs.epoch(table) for table in tables}
    if all(held.get(table) == epoch for table, epoch in wanted.items()):
        return True
    if not _vouched_for(model):
        return not alone
    derived = derived_tables(model)
    if derived is None or (alone and not derived.isdisjoint(wanted)):
        return not alone
    wanted = {table: epoch for table, epoch in wanted.items() if table not in derived}
    if not wanted:
        return True
    raw = model.con._con
    if any(epochs.epoch(table) != epoch for table, epoch in held.items()):
        held.clear()
        raw.execute(_DROP_SQL).fetchall()
    generation = model.__dict__.get(_GENERATION, 0)
    raw.execute(
        _HOLD_SQL,
        [
            _SEPARATOR.join(wanted),
            _SEPARATOR.join(f"{epoch}g{generation}" for epoch in wanted.values()),
        ],
    ).fetchall()
    held.update(wanted)
    return True


def may_write(text: str | None) -> bool:
    """Whether the statement `text` may change a table's rows or what a name reads:
    anything but one SELECT (or WITH, or FROM) that names no word of a write and
    calls no engine function but the reading ones. Any doubt answers True.

    >>> may_write("SELECT count(*) FROM links"), may_write("INSERT INTO links VALUES (1)")
    (False, True)
    """
    if not text or _READ_LEADING_RE.match(text) is None:
        return True
    if ";" in text.rstrip(" \t\r\n\f\v;") or _WRITE_WORD_RE.search(text):
        return True
    return any(not _reads_only(name.lower()) for name in _ENGINE_CALL_RE.findall(text))


def _reads_only(call: str) -> bool:
    """Whether the engine function `call` leaves every table's rows as they were."""
    return call in _READING_CALLS or call.startswith(_READING_PREFIXES)


def drop_before_statement(model: Any, raw_con: Any, text: str | None) -> None:
    """Before the statement `text` runs on `raw_con` (the model's connection or a
    cursor's; None: a member handed out, which may do anything): drop every epoch
    the engine holds when the statement may write, or when an epoch held has moved
    since it was held (a write seen only by the catch-up)."""
    if text is None or _may_rename(text):
        model.__dict__[_GENERATION] = model.__dict__.get(_GENERATION, 0) + 1
        model.__dict__[_NAMES_GENERATION] = model.__dict__.get(_NAMES_GENERATION, 0) + 1
    held = model.__dict__.get(_HELD)
    if not held:
        return
    if not may_write(text):
        epochs = write_epochs_of(model)
        if all(epochs.epoch(table) == epoch for table, epoch in held.items()):
            return
    # Forgotten first: should the engine refuse the drop, nothing is held
    # again until it has been dropped.
    held.clear()
    raw_con.execute(_DROP_SQL).fetchall()


def transaction_opened(model: Any, connection: Any, raw_con: Any) -> None:
    """A transaction opens on `connection` (a proxy of the model): no epoch is held
    until it ends, and those held are dropped before it begins."""
    opened = model.__dict__.get(_OPEN)
    if opened is None:
        opened = model.__dict__[_OPEN] = weakref.WeakSet()
    opened.add(connection)
    drop_before_statement(model, raw_con, None)


def transaction_closed(model: Any, connection: Any) -> None:
    """The transaction on `connection` ended (committed, rolled back or lost)."""
    opened = model.__dict__.get(_OPEN)
    if opened is not None:
        opened.discard(connection)


def _may_rename(text: str) -> bool:
    """Whether a statement of `text` is other than a query or a write of rows."""
    if ";" not in text.rstrip(" \t\r\n\f\v;"):
        return _ROW_STATEMENT_RE.match(text) is None
    return any(_ROW_STATEMENT_RE.match(part) is None for part in _split_statements(text))


def solve_write_epochs(model: Any) -> str | None:
    """The model's write epochs as a solve takes them (`write_epochs => ?`), or None
    when the model cannot vouch for them now (see the module's text). The engine
    takes them as a guess of which table parts changed and checks it against
    the parts' rows in the same statement.

    Fields separated by \\x1e: the model's token and names generation, the clock
    of the last write of unknown target (the epoch of every table not named),
    then per table written or derived its lower-case name, the epoch of its last
    write of whole rows ("-" for a table a rule writes, on the engine's own
    connection) and its columns' epochs as "<column>=<epoch>", separated by \\x1f.
    """
    if not _vouched_for(model):
        return None
    derived = derived_tables(model)
    if derived is None:
        return None
    fields = model.__dict__
    token = fields.get(_MODEL_TOKEN)
    if token is None:
        token = fields[_MODEL_TOKEN] = next(_MODEL_TOKENS)
    epochs = write_epochs_of(model)
    parts = [f"m{token}n{fields.get(_NAMES_GENERATION, 0)}", str(epochs.every_table)]
    for table in sorted(set(epochs.rows) | set(epochs.columns) | derived):
        if table in derived:
            parts.append(f"{table}{_ITEM}-")
            continue
        columns = epochs.columns.get(table, {})
        parts.append(
            _ITEM.join(
                [table, str(epochs.rows.get(table, 0))]
                + [f"{column}={epoch}" for column, epoch in columns.items()]
            )
        )
    return _FIELD.join(parts)
