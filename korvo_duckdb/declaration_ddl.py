"""The DDL a model's declarations send: queued on its connection, or run at once.

Declaring a model sends a CREATE TABLE per concept and bridge and an ADD COLUMN
per property. Sent one Python-to-DuckDB call each, interleaved with the
library's own work, those statements cost noticeably more than the same
statements back to back. So a declaration hands its DDL to the model's
connection proxy, which keeps the statements, in order and exactly as written,
and sends them as one text at the next point anything could observe them: any
statement through the proxy (queries, loads, catalog reads and registrations
all are), any member of the wrapped connection handed out, the proxy's upkeep
cursor, the model's connection being replaced, and the proxy's end.

Only statements that cannot fail are queued, so that an error still surfaces
at the declaration that caused it: the column types must be ones DuckDB always
accepts, every name non-empty, an added column's table one the library itself
created and nothing has touched since, and the connection must not hold a
failed statement since the last COMMIT or ROLLBACK (an aborted transaction
refuses everything). Anything else runs at once, as before.

>>> send(model, 'ALTER TABLE "t" ADD COLUMN "c" BIGINT;', "Property(...)")  # doctest: +SKIP
"""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.sql_text import quote_identifier

__all__ = [
    "QueuedDdlError",
    "add_column_statements",
    "folded_text",
    "names_cannot_fail",
    "send",
    "types_cannot_fail",
]

# The column types the library's primitive types map to; DuckDB takes each
# anywhere. Decimals are checked for a precision and scale it takes.
_PLAIN_TYPES = frozenset({"BIGINT", "DOUBLE", "VARCHAR", "BOOLEAN", "DATE", "TIMESTAMP"})
_DECIMAL_RE = re.compile(r"DECIMAL\((\d{1,2}),(\d{1,2})\)")
_MAX_DECIMAL_WIDTH = 38


class QueuedDdlError(RuntimeError):
    """A declaration's queued DDL was refused when it was sent; the message names it."""


def types_cannot_fail(sql_types: Iterable[Any]) -> bool:
    """Whether DuckDB accepts every one of these column types in any table.

    >>> types_cannot_fail(["BIGINT", "DECIMAL(10,2)"])
    True
    >>> types_cannot_fail(["DECIMAL(40,2)"])
    False
    """
    for sql_type in sql_types:
        if sql_type in _PLAIN_TYPES:
            continue
        match = _DECIMAL_RE.fullmatch(sql_type) if isinstance(sql_type, str) else None
        if match is None:
            return False
        width, scale = int(match.group(1)), int(match.group(2))
        if not 1 <= width <= _MAX_DECIMAL_WIDTH or scale > width:
            return False
    return True


def names_cannot_fail(names: Iterable[Any]) -> bool:
    """Whether every name is a non-empty string without a NUL, as a quoted identifier must be."""
    return all(isinstance(name, str) and name and "\x00" not in name for name in names)


def add_column_statements(table: str, column: str, sql_type: str) -> tuple[str, str]:
    """The ADD COLUMN statement a declaration sends, and its form that may run twice."""
    head = "ALTER TABLE " + quote_identifier(table) + " ADD COLUMN "
    tail = quote_identifier(column) + " " + sql_type + ";"
    return head + tail, head + "IF NOT EXISTS " + tail


# The forms `folded_text` folds: a declaration's CREATE TABLE of a table it
# makes, and an ADD COLUMN of `add_column_statements`.
_QUOTED = r'"(?:[^"]|"")+"'
_CREATE_RE = re.compile(rf"CREATE TABLE IF NOT EXISTS ({_QUOTED}) \((.*)\);", re.DOTALL)
_ADD_COLUMN_RE = re.compile(rf"ALTER TABLE ({_QUOTED}) ADD COLUMN ({_QUOTED} [^;]+);")


def folded_text(statements: Iterable[str]) -> str:
    """The queued statements as one text, each ADD COLUMN that follows the CREATE
    TABLE of its table (or more such ADD COLUMNs) made a column of that CREATE:
    DuckDB makes one table of its full column list at a fraction of the cost of a
    table and its columns added one at a time, and the table comes out the same.

    >>> print(folded_text(['CREATE TABLE IF NOT EXISTS "t" ("k" BIGINT, PRIMARY KEY ("k"));',
    ...     'ALTER TABLE "t" ADD COLUMN "c" DOUBLE;', 'ALTER TABLE "u" ADD COLUMN "d" DOUBLE;']))
    CREATE TABLE IF NOT EXISTS "t" ("k" BIGINT, PRIMARY KEY ("k"), "c" DOUBLE);
    ALTER TABLE "u" ADD COLUMN "d" DOUBLE;
    """
    texts: list[str] = []
    # The table the last text creates, and its column list so far.
    making: tuple[str, list[str]] | None = None
    for statement in statements:
        added = _ADD_COLUMN_RE.fullmatch(statement)
        if making is not None and added is not None and added.group(1) == making[0]:
            making[1].append(added.group(2))
            texts[-1] = f"CREATE TABLE IF NOT EXISTS {making[0]} ({', '.join(making[1])});"
            continue
        created = _CREATE_RE.fullmatch(statement)
        making = (created.group(1), [created.group(2)]) if created is not None else None
        texts.append(statement)
    return "\n".join(texts)


def send(
    model: Any,
    statement: str,
    declaration: str,
    on_failure: Callable[[Exception], None] | None = None,
    *,
    rerun: str | None = None,
    queueable: bool = True,
    added_column: tuple[str, str] | None = None,
) -> None:
    """Queue `statement` on the model's connection proxy, or run it now.

    `declaration` names the declaration the statement belongs to, for the error
    a refused queued statement raises; `on_failure` takes back what the
    declaration made when that happens. `rerun` is a form of the statement that
    may run twice (CREATE TABLE IF NOT EXISTS is one already). A statement that
    is not `queueable`, or a connection that is not a proxy, runs it at once and
    a refusal raises here.

    The column cache follows a queued ADD COLUMN, named by `added_column`
    (table, column); a queued CREATE TABLE is recorded by the caller, with
    `column_cache.note_table_created`, as after one run at once.
    """
    con = model.con
    queue = getattr(type(con), "queue_declaration_ddl", None)
    if (
        queueable
        and queue is not None
        and queue(con, statement, declaration, on_failure, rerun or statement)
    ):
        if added_column is not None:
            column_cache.note_column_added(model, *added_column)
        return
    con.execute(statement).fetchall()
