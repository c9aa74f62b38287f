"""The values small INSERTs carried since the foreign keys were last judged.

Where every write through the model's connection since the keys were last
judged was a small plain `INSERT INTO t [(columns)] VALUES (...)`, the only
rows that can break a key are the ones those INSERTs appended, and their key
values are on the text and its parameters. A key over such a table then holds
exactly when each value is found among its parent's keys: one point lookup per
key, which a question can fold into a statement it runs anyway, instead of
judging the key over every row the question reads.

The record lives beside the connection's record of the tables written since
the keys were judged (`catalog_sync.FK_RECHECK_TABLES_ATTR`), and belongs to
that record's own set: a judgement starts a new set, so the record it held is
no longer the current one. Any other write (UPDATE, DELETE, a big INSERT,
INSERT ... SELECT, one of unknown target, a catch-up after writes around the
model) ends the record, and the keys are judged on the rows as before.

>>> appended_rows("INSERT INTO links VALUES (?, ?, ?, true)", [7, 1, 2])
('links', None, ((7, 1, 2, <other>),))
"""

from __future__ import annotations

import functools
import json
import re
from typing import Any, NamedTuple

from korvo_duckdb.catalog_batch import instance_fields
from korvo_duckdb.column_cache import generation, get_columns
from korvo_duckdb.compiler.catalog_sync import (
    FK_GROWN_TABLES_ATTR,
    FK_RECHECK_TABLES_ATTR,
    _rows_judgement_arguments,
)
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.proxy_sql import _split_sql_tuples
from korvo_duckdb.sql_text import INTEGER_SQL_TYPES, first_row, quote_identifier

__all__ = [
    "OTHER",
    "ValuesLookup",
    "appended_rows",
    "appended_since_judged",
    "forget_appended",
    "judgement_by_values",
    "note_appended",
    "values_lookup",
    "warm_keys_due",
]

# Rows one INSERT may carry, and rows a record may hold, to be judged by their values.
_ROWS_PER_INSERT = 64
_ROWS_KEPT = 256
# Where a model keeps the record.
_RECORD_ATTR = "_foreign_keys_appended_values"

_NAME = r'(?:"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*))'
# A plain INSERT of listed rows into one unqualified table, with or without its columns.
_PLAIN_INSERT_RE = re.compile(
    r"\s*insert\s+into\s+" + _NAME + r"\s*(?:\(([^()']*)\))?\s*values\s*(?=\()",
    re.IGNORECASE,
)
_COLUMN_RE = re.compile(r"\s*" + _NAME + r"\s*")
_INTEGER_RE = re.compile(r"[-+]?\d+")
_STRING_RE = re.compile(r"'((?:[^']|'')*)'")


class _Other:
    """An item whose value the text does not spell plainly (an expression, a
    literal of another type): no key value can be judged from it."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "<other>"


OTHER = _Other()


def _name_of(match: re.Match[str]) -> str:
    quoted, bare = match.group(1), match.group(2)
    return quoted.replace('""', '"') if quoted is not None else bare


class _Parameter:
    """A VALUES item that is a "?": its value is the call's next parameter."""

    __slots__ = ()


_PARAMETER = _Parameter()
# Texts up to this length keep their parsed shape: a repeated INSERT is parsed
# once, and no kept text holds a large literal.
_SHAPE_KEPT_CHARS = 2048


class _InsertShape(NamedTuple):
    table: str
    columns: tuple[str, ...] | None
    rows: tuple[tuple[Any, ...], ...]  # each item its value, OTHER or _PARAMETER
    parameters: int


def _item_template(item: str) -> Any:
    """One VALUES item: `_PARAMETER`, the value it spells, or OTHER; raises
    ValueError for a placeholder inside an expression (parameters not followed)."""
    token = item.strip()
    if token == "?":
        return _PARAMETER
    if "?" in token:
        raise ValueError(token)
    if _INTEGER_RE.fullmatch(token):
        return int(token)
    if token.lower() == "null":
        return None
    string = _STRING_RE.fullmatch(token)
    if string is not None:
        return string.group(1).replace("''", "'")
    return OTHER


def _parsed_shape(text: str) -> _InsertShape | None:
    head = _PLAIN_INSERT_RE.match(text)
    if head is None:
        return None
    rows = _split_sql_tuples(text[head.end() :])
    if rows is None or not rows or len(rows) > _ROWS_PER_INSERT:
        return None
    columns = None
    if head.group(3) is not None:
        names = []
        for part in head.group(3).split(","):
            name = _COLUMN_RE.fullmatch(part)
            if name is None:
                return None
            names.append(_name_of(name).lower())
        columns = tuple(names)
    try:
        templates = tuple(tuple(_item_template(item) for item in items) for items in rows)
    except ValueError:
        return None
    width = len(templates[0])
    if any(len(row) != width for row in templates) or (
        columns is not None and len(columns) != width
    ):
        return None
    parameters = sum(item is _PARAMETER for row in templates for item in row)
    return _InsertShape(_name_of(head).lower(), columns, templates, parameters)


_kept_shape = functools.lru_cache(maxsize=256)(_parsed_shape)


def appended_rows(
    text: str, params: Any
) -> tuple[str, tuple[str, ...] | None, tuple[tuple[Any, ...], ...]] | None:
    """(table lower-case, its columns as written or None, the rows' values) of
    a small plain INSERT of listed rows with "?" parameters; None for any other
    statement, or when its values cannot all be told."""
    if isinstance(params, dict):
        return None
    params = () if params is None else params
    if not isinstance(params, (list, tuple)):
        return None
    shape = _kept_shape(text) if len(text) <= _SHAPE_KEPT_CHARS else _parsed_shape(text)
    if shape is None or shape.parameters != len(params):
        return None
    given = iter(params)
    values = tuple(
        tuple(next(given) if item is _PARAMETER else item for item in row) for row in shape.rows
    )
    return shape.table, shape.columns, values


def note_appended(
    model: Any,
    table: str | None,
    written_before: Any,
    appended: tuple[str, tuple[str, ...] | None, tuple[tuple[Any, ...], ...]] | None,
) -> None:
    """Record a write of `table` about to join `written_before` (the set of
    tables written since the keys were judged, as it stood): its appended rows
    when `appended` holds them, else the record ends."""
    fields = instance_fields(model)
    record = fields.get(_RECORD_ATTR)
    if (
        appended is None
        or table is None
        or appended[0] != table.lower()
        or not isinstance(written_before, set)
    ):
        fields.pop(_RECORD_ATTR, None)
        return
    if record is None or record[0] is not written_before:
        if written_before:
            # tables written before in this round of judgement, by writes not recorded
            fields.pop(_RECORD_ATTR, None)
            return
        record = (written_before, {})
    tables: dict[str, list] = record[1]
    kept = sum(len(rows) for entries in tables.values() for _, rows in entries)
    if kept + len(appended[2]) > _ROWS_KEPT:
        fields.pop(_RECORD_ATTR, None)
        return
    tables.setdefault(appended[0], []).append((appended[1], appended[2]))
    fields[_RECORD_ATTR] = record


def forget_appended(model: Any) -> None:
    """End the record: a write whose rows it does not hold."""
    instance_fields(model).pop(_RECORD_ATTR, None)


def appended_since_judged(
    model: Any,
) -> dict[str, list[tuple[tuple[str, ...] | None, tuple[tuple[Any, ...], ...]]]] | None:
    """Table to its INSERTs' (columns, rows) where every write since the keys
    were last judged is one recorded here; None otherwise."""
    fields = instance_fields(model)
    record = fields.get(_RECORD_ATTR)
    written = fields.get(FK_RECHECK_TABLES_ATTR)
    if record is None or record[0] is not written or not written:
        return None
    tables = record[1]
    grown = fields.get(FK_GROWN_TABLES_ATTR)
    if set(tables) != written or not isinstance(grown, set) or not written <= grown:
        return None
    return tables


# --------------------------------------------------------------------------
# The values judged: one lookup per key in the parent's keys
# --------------------------------------------------------------------------

_KEYS_DUE = "SELECT drev_foreign_keys_due(?, ?)"
_INTEGER_TYPES = INTEGER_SQL_TYPES


class ValuesLookup(NamedTuple):
    """A statement judging the appended values: its columns after the leading
    `head` are the keys due, then per parent key the count of the values its
    children were given found among its keys (unique: a registered key's
    parent is a PRIMARY KEY or UNIQUE column), which must be `found`."""

    sql: str
    params: list[Any]
    keys: str
    found: tuple[int, ...]


def values_lookup(
    model: Any, raw: Any, judgement: tuple[str, str], head: str, kept: dict
) -> ValuesLookup | None:
    """The statement that judges the keys due under `judgement` (the written
    tables, those that only lost rows) by the values the INSERTs since carried,
    its first column `head`; None where they cannot be judged so (a write not
    recorded, a key column not written plainly, types the values are not
    compared in). `kept` holds the keys due per judgement, asked once: a
    store forgotten whenever a key is dropped or the catalog registered again."""
    appended = appended_since_judged(model)
    if appended is None:
        return None
    shape = _keys_shape(model, raw, judgement, kept)
    if shape is None:
        return None
    keys_text, keys = shape
    # per parent key, every value its children were given: one lookup each
    wanted: dict[tuple[str, str], dict[Any, None]] = {}
    for child, column, parent, parent_key, family in keys:
        inserts = appended.get(child)
        if inserts is None:
            if parent not in appended:
                return None  # a key due over no table recorded: not this road's
            continue  # rows only added to its parent: no key lost
        values = _column_values(model, child, column, inserts)
        if values is None or not all(_of_family(value, family) for value in values):
            return None
        if values:
            wanted.setdefault((parent, parent_key), {}).update(dict.fromkeys(values))
    params: list[Any] = list(judgement)
    lookups: list[tuple[str, str]] = []
    for (parent, parent_key), named in wanted.items():
        key = quote_identifier(parent_key)
        marks = ", ".join("?" for _ in named)
        lookups.append((quote_identifier(parent), f"{key} IN ({marks})"))
        params.extend(named)
    found = tuple(len(named) for named in wanted.values())
    due = "drev_foreign_keys_due(?, ?)"
    if len(lookups) == 1:
        ((table, condition),) = lookups
        sql = f"SELECT {head}, {due}, count(*) FROM {table} WHERE {condition}"
    else:
        counts = "".join(
            f", (SELECT count(*) FROM {table} WHERE {condition})" for table, condition in lookups
        )
        sql = f"SELECT {head}, {due}{counts}"
    return ValuesLookup(sql, params, keys_text, found)


def judgement_by_values(model: Any) -> tuple[str, str] | None:
    """The arguments of the keys' judgement due (as `take_rows_judgement`
    answers them) where the values INSERTs carried could judge it, else None;
    nothing is taken."""
    if appended_since_judged(model) is None:
        return None
    fields = instance_fields(model)
    return _rows_judgement_arguments(fields, fields[FK_RECHECK_TABLES_ATTR])


def warm_keys_due(model: Any, raw: Any, judgement: tuple[str, str], kept: dict) -> None:
    """Ask ahead for the keys due under `judgement`, into `kept`, for the next
    such judgement by values."""
    _keys_shape(model, raw, judgement, kept)


def _keys_shape(
    model: Any, raw: Any, judgement: tuple[str, str], kept: dict
) -> tuple[str, list] | None:
    """The keys due under `judgement` as the engine names them, and per key
    (child, column, parent, parent key, the values' family), all lower-case;
    asked once per judgement while no table changes shape."""
    stamp = generation(model)
    entry = kept.get(judgement)
    if entry is not None and entry[0] == stamp and stamp is not None:
        return entry[1]
    with interruptible(raw):
        (text,) = first_row(raw.execute(_KEYS_DUE, list(judgement)))
    keys = json.loads(text)
    shape: tuple[str, list] | None = None
    if keys:
        probe = ", ".join(
            f"(SELECT {quote_identifier(column)} FROM {quote_identifier(table)} LIMIT 0)"
            for child, column, parent, parent_key in keys
            for table, column in ((child, column), (parent, parent_key))
        )
        with interruptible(raw):
            types = [str(column[1]) for column in raw.execute(f"SELECT {probe}").description]
        described = []
        for index, (child, column, parent, parent_key) in enumerate(keys):
            family = _family(types[2 * index], types[2 * index + 1])
            if family is None:
                break
            described.append((child.lower(), column.lower(), parent.lower(), parent_key, family))
        else:
            shape = (text, described)
    if len(kept) >= 8:
        kept.pop(next(iter(kept)))
    kept[judgement] = (stamp, shape)
    return shape


def _family(child_type: str, parent_type: str) -> type | None:
    """The Python type of the values judged of a key whose child column and
    parent key have these types, where a value stored in the one is compared
    exactly with the other: both integers, or both text."""
    if child_type in _INTEGER_TYPES and parent_type in _INTEGER_TYPES:
        return int
    if child_type == parent_type == "VARCHAR":
        return str
    return None


def _of_family(value: Any, family: type) -> bool:
    return type(value) is family


def _column_values(
    model: Any,
    table: str,
    column: str,
    inserts: list[tuple[tuple[str, ...] | None, tuple[tuple[Any, ...], ...]]],
) -> list[Any] | None:
    """The distinct values the INSERTs wrote in `column` (missing values left
    out), None when an INSERT did not write it plainly."""
    values: dict[Any, None] = {}
    for columns, rows in inserts:
        names = columns
        if names is None:
            listed = get_columns(model, table)
            if listed is None:
                return None
            names = tuple(name.lower() for name in listed)
        if column not in names or any(len(row) != len(names) for row in rows):
            return None  # the column left to its default, or the rows not the table's
        position = names.index(column)
        for row in rows:
            value = row[position]
            if value is OTHER:
                return None
            if value is not None:
                values[value] = None
    return list(values)
