"""Writes that need no rule settled before them: rows of a base relation, given outright.

The model's connection settles the rules before each statement so that
plain SQL reads whole relations. A write whose text reads nothing but its
own target, and whose target is a table the rules read and never write (an
edge, a link), gives the same result over settled or unsettled derived rows,
and a settle before it would be stale the moment it ran. Such a write leaves the rules
due and names its table, so the next read settles them (a bound question
just the rules it reads, restricted to its constants).

A statement reads no other table when, outside its literals and comments, it
holds none of SELECT, FROM (past DELETE's own), JOIN, USING, TABLE or
WITH, and calls no engine function.

A statement that reads no rows at all gives the same result whatever the
rules derived, so it settles nothing either: a SELECT that holds no FROM,
JOIN, USING, TABLE or WITH and calls no function (a macro or an engine
function may read a table), such as `SELECT 42`; a setting (SET, RESET) of a value so written;
a change of the schema that runs no query (CREATE, DROP, ALTER, COMMENT
without AS and a query). A failing rule thus never stands in the way of the
statements that mend it.

    >>> write_needs_no_settle(model, "INSERT INTO rel_stop_link_stop VALUES (1, 2)", table_of)  # doctest: +SKIP
    True
    >>> reads_no_rows("SELECT 42"), reads_no_rows("SET threads = 4"), reads_no_rows("SELECT 1 FROM t")
    (True, True, False)
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable
from typing import Any

from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.proxy_sql import _matches_outside_literals

__all__ = ["derived_tables", "reads_no_rows", "tables_written_by", "write_needs_no_settle"]

_READS_RE = re.compile(r"\b(?:select|from|join|using|table|with|drev\w*)\b", re.IGNORECASE)
_DELETE_FROM_RE = re.compile(r"\s*delete\s+from\b", re.IGNORECASE)
_WRITE_START_RE = re.compile(r"\s*(?:insert|update|delete)\b", re.IGNORECASE)
_SELECT_START_RE = re.compile(r"\s*(?:\(\s*)*select\b", re.IGNORECASE)
_SETTING_START_RE = re.compile(r"\s*(?:set|reset)\b", re.IGNORECASE)
_SETTING_VALUE_RE = re.compile(r"=|\bto\b", re.IGNORECASE)
_SCHEMA_START_RE = re.compile(r"\s*(?:create|drop|alter|comment)\b", re.IGNORECASE)
# A query inside a schema change: CREATE TABLE ... AS SELECT, or any clause reading rows.
_SCHEMA_QUERY_RE = re.compile(r"\b(?:as|select|from|with|drev\w*)\b|;", re.IGNORECASE)
# Anything through which a SELECT may read a table: a clause naming one, or a
# call (a macro's body, an engine function); CAST is the one call let through.
_TABLE_READS_RE = re.compile(
    r"\b(?:from|join|using|table|with|drev\w*)\b|\b(?!cast\b)\w+\s*\(|;", re.IGNORECASE
)
# Where a model keeps the tables its rules read only: (the rules, in order; the tables).
_BASE_TABLES_ATTR = "_datalog_base_tables"


def write_needs_no_settle(
    model: Any, text: str, written_table: Callable[[str], str | None]
) -> bool:
    """Whether the write `text` may run with the rules unsettled; False whenever unsure.

    `written_table` names the one table a write's text changes (lower-case,
    unqualified), None when it cannot tell: the connection's own reading.
    """
    if not text or _WRITE_START_RE.match(text) is None:
        return False
    target = written_table(text)
    if not target:
        return False
    if getattr(model, "enable_fivm_bridge", False):
        return False  # its views are kept current write by write
    if getattr(model, "_pending_rules", None):
        return False
    if target not in _base_tables(model):
        return False
    start = _DELETE_FROM_RE.match(text)
    skip = start.end() if start is not None else 0
    return all(match.start() < skip for match in _matches_outside_literals(_READS_RE, text))


def reads_no_rows(text: str) -> bool:
    """Whether `text` is one statement that reads no table's rows (False when unsure)."""
    if not text:
        return False
    body = text.rstrip(" \t\r\n\f\v;")
    setting = _SETTING_START_RE.match(text)
    if setting is not None:
        # the setting's name may be the engine's own: only its value may read
        parts = _SETTING_VALUE_RE.split(body[setting.end() :], maxsplit=1)
        body = parts[1] if len(parts) > 1 else ""
    if setting is not None or _SELECT_START_RE.match(text) is not None:
        return next(_matches_outside_literals(_TABLE_READS_RE, body), None) is None
    if _SCHEMA_START_RE.match(text) is not None:
        return next(_matches_outside_literals(_SCHEMA_QUERY_RE, body), None) is None
    return False


def kept_for_the_same_rules(model: Any, attr: str) -> tuple[tuple, Any]:
    """The model's rules in order, and what was kept under `attr` beside those very
    rules (None once any rule was added, dropped or replaced since)."""
    rules = tuple(getattr(model, "datalog_rules", None) or ())
    kept = model.__dict__.get(attr)
    if (
        kept is not None
        and len(kept[0]) == len(rules)
        and all(a is b for a, b in zip(kept[0], rules, strict=True))
    ):
        return rules, kept[1]
    return rules, None


def _base_tables(model: Any) -> frozenset[str]:
    """The tables the model's rules read and no rule writes, lower-case."""
    return _read_and_written(model)[0]


def derived_tables(model: Any) -> frozenset[str] | None:
    """The tables some rule of the model writes (rows or a column), lower-case; None
    when some rule's tables cannot be placed (any table may be derived)."""
    return _read_and_written(model)[1]


def tables_written_by(model: Any, rules: Iterable[Any]) -> frozenset[str] | None:
    """The tables `rules` write, lower-case; None when one of them cannot be placed."""
    written: set[str] = set()
    try:
        for rule in rules:
            written |= _written_by(model, rule)
    except Exception:  # noqa: BLE001 - a rule no one can place may write any table
        return None
    return frozenset(written - {""})


def _written_by(model: Any, rule: Any) -> frozenset[str]:
    written = {_table(model, prop) for prop in rule.head_properties}
    for cons in rule.consequences:
        if isinstance(cons, EntityCreation):
            written.add(str(getattr(cons._concept, "table_name", "") or "").lower())
    if "" in written:
        raise LookupError("a rule writes a table no one can place")
    return frozenset(written)


def _read_and_written(model: Any) -> tuple[frozenset[str], frozenset[str] | None]:
    """(the tables rules read and none writes, the tables some rule writes), kept per rule list."""
    rules, kept = kept_for_the_same_rules(model, _BASE_TABLES_ATTR)
    if kept is not None:
        return kept
    read: set[str] = set()
    written: set[str] = set()
    placed = True
    try:
        for rule in rules:
            written |= _written_by(model, rule)
            for prop, _kind in rule.body_properties:
                read.add(_table(model, prop))
    except Exception:  # noqa: BLE001 - a table no one can place: no write is a base write
        read = set()
        placed = False
    tables: tuple[frozenset[str], frozenset[str] | None] = (
        (frozenset(read - written - {""}), frozenset(written - {""}))
        if placed
        # Any table may be derived: every read settles first.
        else (frozenset(), None)
    )
    model.__dict__[_BASE_TABLES_ATTR] = (rules, tables)
    return tables


def _table(model: Any, prop: Any) -> str:
    table = get_dest_table(model, prop)
    return table.rpartition(".")[2].strip('"').lower() if isinstance(table, str) else ""
