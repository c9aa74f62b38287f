"""The tables a statement of plain SQL reads, as DuckDB's own binder finds them.

Before a statement runs through `model.con`, the model brings up to date only
the derived tables that statement reads. Which tables those are is asked of
DuckDB: `get_table_names` binds the statement against the connection's own
catalog, so a view is seen through to the tables behind it and a macro
through to the tables its body reads (a table function such as
`query_table('t')` names its table too). No guess is made from the text
where that answer is available:

    >>> con.execute("CREATE TABLE t (a INT); CREATE VIEW v AS SELECT * FROM t")  # doctest: +SKIP
    >>> tables_read(con, "SELECT count(*) FROM v", {})  # doctest: +SKIP
    frozenset({'t'})

Where it is not, the answer is None, meaning "any table", and the caller
settles everything before the statement:
- the text holds more than one statement, or calls an engine function (which
  reads tables of its own, out of the binder's sight);
- it is not a query or an INSERT (a COPY, an EXPORT, a CREATE ... AS, a
  PRAGMA, a CALL): binding some of those acts already, and they are not
  handed to the binder;
- the binder refuses it (it refuses an UPDATE, a DELETE and an upsert,
  whose reads `write_reads` gives when the text reads nothing but its own
  target, and any text holding a parameter).

The binder runs on a connection of its own to the same database: a refused
bind on the caller's connection would end the caller's open transaction. It
sees what is committed: a view made inside the caller's transaction is not
found there, the bind fails, and the statement settles everything.

A statement that cannot read rows at all (BEGIN, COMMIT, ROLLBACK, a
checkpoint, a setting given a plain value, the making of a view or macro,
whose query runs only when it is read) reads no table.

Answers are kept by text, per connection, until the schema may have changed
(`forget_reads`): the proxy forgets them after any statement that is not a
plain read or write, and at the catch-up. Names are unqualified and lower-case.
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb.proxy_sql import _matches_outside_literals

__all__ = ["forget_reads", "opens_transaction", "tables_read", "write_reads"]

# Statements that end or open a transaction, or write nothing a table holds.
_READS_NOTHING_RE = re.compile(
    r"\s*(?:begin|start\s+transaction|commit|end|rollback|abort|checkpoint|force\s+checkpoint)"
    r"\b(?:\s+(?:transaction|work))?\s*;?\s*$",
    re.IGNORECASE,
)
_OPENS_TRANSACTION_RE = re.compile(r"\s*(?:begin|start\s+transaction)\b", re.IGNORECASE)
# A view or macro is made without reading a row: its query runs when it is read.
_DEFINES_ONLY_RE = re.compile(
    r"\s*create\s+(?:or\s+replace\s+)?(?:(?:temp|temporary)\s+)?(?:view|macro|function)\b",
    re.IGNORECASE,
)
# The statements handed to the binder: queries and inserts, which binding leaves
# without effect. Binding some others acts already (EXPORT DATABASE makes its
# directory), so they count as reading every table.
_BOUND_START_RE = re.compile(
    r"\s*(?:\(\s*)*(?:select|with|from|values|table|insert|describe|summarize|explain)\b",
    re.IGNORECASE,
)
# Engine functions read and write tables the binder does not list.
_ENGINE_NAME_RE = re.compile(r"drev", re.IGNORECASE)
_WRITE_START_RE = re.compile(r"\s*(?:insert|update|delete)\b", re.IGNORECASE)
_DELETE_FROM_RE = re.compile(r"\s*delete\s+from\b", re.IGNORECASE)
# Anything through which a write may read another table than its target.
_OTHER_READS_RE = re.compile(r"\b(?:select|from|join|using|table|with|returning)\b", re.IGNORECASE)

# How many answers a connection keeps at most: a program sends few texts many times.
_KEPT_READS = 512


def _key(name: str) -> str:
    return name.rpartition(".")[2].strip('"').lower()


def tables_read(
    raw: Any, text: str, kept: dict[str, frozenset[str] | None]
) -> frozenset[str] | None:
    """The tables `text` reads, unqualified and lower-case; None when it cannot be known.

    `raw` binds the text: a connection of the statement's database, other
    than the one it runs on (a bind that fails inside a transaction would end
    it); `kept` holds earlier answers by text, filled here.
    """
    if not text:
        return None
    if text in kept:
        return kept[text]
    if len(kept) >= _KEPT_READS:
        kept.clear()
    found = kept[text] = _tables_read(raw, text)
    return found


def _tables_read(raw: Any, text: str) -> frozenset[str] | None:
    if _READS_NOTHING_RE.match(text) is not None or _DEFINES_ONLY_RE.match(text) is not None:
        return frozenset()
    if _ENGINE_NAME_RE.search(text) is not None or _BOUND_START_RE.match(text) is None:
        return None
    try:
        names = raw.get_table_names(text)
    except Exception:  # noqa: BLE001 - the binder's refusal leaves the reads unknown
        return None
    return frozenset(_key(name) for name in names)


def write_reads(text: str, target: str | None) -> frozenset[str] | None:
    """The tables an INSERT, UPDATE or DELETE reads when, outside its literals, it reads
    nothing but `target` (its one written table): that table alone; else None."""
    if not target or _WRITE_START_RE.match(text) is None or _ENGINE_NAME_RE.search(text):
        return None
    start = _DELETE_FROM_RE.match(text)
    skip = start.end() if start is not None else 0
    if any(match.start() >= skip for match in _matches_outside_literals(_OTHER_READS_RE, text)):
        return None
    return frozenset({_key(target)})


def opens_transaction(text: str) -> bool:
    """Whether `text` opens a transaction (BEGIN, START TRANSACTION): the rules, which
    cannot be evaluated inside one, settle before it."""
    return (
        _OPENS_TRANSACTION_RE.match(text) is not None and _READS_NOTHING_RE.match(text) is not None
    )


def forget_reads(kept: dict[str, frozenset[str] | None]) -> None:
    """Forget every kept answer: the schema (a view, a macro) may have changed."""
    kept.clear()
