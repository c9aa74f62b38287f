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

    >>> write_needs_no_settle(model, "INSERT INTO rel_stop_link_stop VALUES (1, 2)", table_of)  # doctest: +SKIP
    True
"""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any

from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.proxy_sql import _matches_outside_literals

__all__ = ["write_needs_no_settle"]

_READS_RE = re.compile(r"\b(?:select|from|join|using|table|with|drev\w*)\b", re.IGNORECASE)
_DELETE_FROM_RE = re.compile(r"\s*delete\s+from\b", re.IGNORECASE)
_WRITE_START_RE = re.compile(r"\s*(?:insert|update|delete)\b", re.IGNORECASE)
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


def _base_tables(model: Any) -> frozenset[str]:
    """The tables the model's rules read and no rule writes, lower-case."""
    rules = tuple(getattr(model, "datalog_rules", None) or ())
    kept = model.__dict__.get(_BASE_TABLES_ATTR)
    if (
        kept is not None
        and len(kept[0]) == len(rules)
        and all(a is b for a, b in zip(kept[0], rules, strict=True))
    ):
        return kept[1]
    read: set[str] = set()
    written: set[str] = set()
    try:
        for rule in rules:
            for prop in rule.head_properties:
                written.add(_table(model, prop))
            for cons in rule.consequences:
                if isinstance(cons, EntityCreation):
                    written.add(str(getattr(cons._concept, "table_name", "") or "").lower())
            for prop, _kind in rule.body_properties:
                read.add(_table(model, prop))
    except Exception:  # noqa: BLE001 - a table no one can place: no write is a base write
        read = set()
    tables = frozenset(read - written - {""})
    model.__dict__[_BASE_TABLES_ATTR] = (rules, tables)
    return tables


def _table(model: Any, prop: Any) -> str:
    table = get_dest_table(model, prop)
    return table.rpartition(".")[2].strip('"').lower() if isinstance(table, str) else ""
