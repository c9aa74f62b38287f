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

The parse is asked of the connection about to run the statement: a database
of the parser's own would cost a new DuckDB instance (some 25 ms, more than
most questions take) at the first question a process asks, and parsing reads
no catalog, so any connection parses a text as any other would.

    >>> con.execute(parsed("SELECT 42", con)).fetchall()  # doctest: +SKIP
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


def parsed(sql: str, con: Any) -> Any:
    """`sql` parsed once (DuckDB's `Statement`), or `sql` itself when it is no
    single read or does not parse on its own (its run then reports why).

    `con` is the DuckDB connection about to run it, which the caller holds: a
    statement between its parse and its run would end the result it leaves
    open anyway. One without a parser (a browser build's) runs every text as text.
    """
    statement = _parsed.get(sql)
    if statement is not None:
        return sql if statement is _AS_TEXT else statement
    if len(sql) > _MAX_CHARS or _READ_RE.match(sql) is None:
        return sql
    extract = getattr(con, "extract_statements", None)
    if extract is None:
        return sql
    # Parsed outside the lock: a connection busy on another thread holds up
    # no other connection's parse. Two threads parsing one text at once each
    # run their own parse, and the memo keeps one of the two.
    try:
        statements = extract(sql)
    except duckdb.Error:
        statements = []
    with _lock:
        if len(_parsed) >= _ENTRIES:
            _parsed.clear()
        _parsed[sql] = statements[0] if len(statements) == 1 else _AS_TEXT
        return statements[0] if len(statements) == 1 else sql
