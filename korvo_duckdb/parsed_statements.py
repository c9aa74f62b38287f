"""Statements the library runs again and again, parsed once.

A stored plan runs the same text at every hit. DuckDB parses a statement's
text each time it is given text, and the compiled text of a graph question
(its key, its gated reads, the call) runs to a few thousand characters, whose
parse is about a tenth of the whole question on an unchanged graph. DuckDB
takes a parsed statement in place of its text, binds and plans it as it binds
the text (against the catalog as it is then), and copies the parse for each
run, so one parse serves every later run of the same text on any connection.

Only reads are kept this way (a SELECT, WITH or FROM in a single statement):
the model's connection treats a write by its text, and a text of several
statements is left to DuckDB as it is.

    >>> con.execute(parsed("SELECT 42")).fetchall()  # doctest: +SKIP
    [(42,)]
"""

from __future__ import annotations

import re
import threading
from typing import Any

import duckdb

__all__ = ["parsed"]

# Texts kept, beyond which the memo starts again, and the longest text kept:
# the memo saves work, nothing more, and must not grow without bound.
_ENTRIES = 1024
_MAX_CHARS = 200_000
_READ_RE = re.compile(r"\s*(?:\(\s*)*(?:select|with|from)\b", re.IGNORECASE)

# What a text that is not kept parsed is remembered as: it runs as text.
_AS_TEXT = object()
_parsed: dict[str, Any] = {}
_lock = threading.Lock()
# A connection of its own for parsing: parsing reads no catalog, so it never
# waits on, or leaves a result open on, the connection that runs the statement.
_parser: list[Any] = []


def parsed(sql: str) -> Any:
    """`sql` parsed once (DuckDB's `Statement`), or `sql` itself when it is no
    single read or does not parse on its own (its run then reports why)."""
    statement = _parsed.get(sql)
    if statement is not None:
        return sql if statement is _AS_TEXT else statement
    if len(sql) > _MAX_CHARS or _READ_RE.match(sql) is None:
        return sql
    with _lock:
        if not _parser:
            _parser.append(duckdb.connect())
        try:
            statements = _parser[0].extract_statements(sql)
        except duckdb.Error:
            statements = []
        if len(_parsed) >= _ENTRIES:
            _parsed.clear()
        _parsed[sql] = statements[0] if len(statements) == 1 else _AS_TEXT
        return statements[0] if len(statements) == 1 else sql
