"""Facts a load states in a relation the rules derive stay the user's.

The engine lists in a track table the rows its rules wrote into a table, and
takes exactly those back when it evaluates them again; a row stored any other
way is never taken. A load that states a row a rule had already derived would
find the row there and leave it listed as the rule's, so the next evaluation
that no longer derived it took the fact with it. Around such a load the rows
the rules derived are taken out of sight, so that the rows the load states are
the ones it writes, and then put back:

- a table of rows (a relationship's bridge, a flag kept beside the user's own
  table): the tracked rows leave the table; after the load, a tracked row the
  table holds again was stated, and is listed no more (stored by hand); the
  rest come back;
- a column the rules set (a flag in its concept's column): the tracked keys
  show the value held before the rules set it; after the load, a key whose
  value moved was stated, and that value becomes the one held for it (the one
  a take-back puts back); the rules' values come back.

The tables are the engine's (`__drev_derived__<table>__<columns>` lists rows,
`__drev_derived__<table>__set_<column>` the keys a rule set, and
`__drev_held__<table>__<column>` their earlier values). Writing them through
the model's connection makes the engine forget what it kept in memory of them.

    >>> with stated_rows_kept(model, [("rel_stops_hot", None), ("stop", "hot")]):  # doctest: +SKIP
    ...     load_facts(model, facts)
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Iterable, Iterator
from typing import Any

import duckdb

from korvo_duckdb.sql_text import quote_identifier

__all__ = ["stated_rows_kept"]

_TRACK_PREFIX = "__drev_derived__"
_HELD_PREFIX = "__drev_held__"
_SET_MARK = "set_"


@contextlib.contextmanager
def stated_rows_kept(model: Any, places: Iterable[tuple[str, str | None]]) -> Iterator[None]:
    """Run the block (a load) so that what it states survives the rules, in each of
    `places`: (a table of rows, None), or (a concept's table, the column a rule sets)."""
    places = list(dict.fromkeys((t.lower(), c) for t, c in places))
    if not places:
        yield
        return
    # No settle while the rules' rows are out of sight: it would derive them again
    # into the table, and the load would seem to have stated every one of them.
    deferring = getattr(model, "_deferring_evaluation", False)
    model._deferring_evaluation = True
    try:
        with _kept(model, places):
            yield
    finally:
        model._deferring_evaluation = deferring


@contextlib.contextmanager
def _kept(model: Any, places: list[tuple[str, str | None]]) -> Iterator[None]:
    con = model.con
    undo: list = []
    try:
        for table, column in places:
            for track, columns in _track_tables(con, table):
                if column is None:
                    if not track.startswith(f"{_TRACK_PREFIX}{table}__{_SET_MARK}"):
                        undo.append(_TrackedRows(con, table, track, columns))
                elif (
                    track == f"{_TRACK_PREFIX}{table}__{_SET_MARK}{column.lower()}"
                    and len(columns) == 1
                ):
                    undo.append(_ColumnSet(con, table, track, columns[0], column))
        for step in undo:
            step.before()
        yield
    except BaseException:
        # The block's failure is the one to report: a put-back the failure stops
        # (an aborted transaction, whose rollback puts everything back) must not hide it.
        for step in reversed(undo):
            with contextlib.suppress(duckdb.Error):
                step.after()
        raise
    for step in reversed(undo):
        step.after()


def _track_tables(con: Any, table: str) -> list[tuple[str, list[str]]]:
    """The engine's track tables of `table`, each with its columns in order."""
    rows = con.execute(
        "SELECT table_name, column_name FROM duckdb_columns() "
        "WHERE schema_name = current_schema() AND starts_with(lower(table_name), ?) "
        "ORDER BY table_name, column_index",
        [f"{_TRACK_PREFIX}{table}__"],
    ).fetchall()
    found: dict[str, list[str]] = {}
    for name, column in rows:
        found.setdefault(name.lower(), []).append(column)
    return list(found.items())


def _scratch(kind: str) -> str:
    return quote_identifier(f"__korvo_{kind}_{uuid.uuid4().hex}")


def _match(left: str, right: str, columns: list[str]) -> str:
    return " AND ".join(
        f"{left}.{quote_identifier(c)} IS NOT DISTINCT FROM {right}.{quote_identifier(c)}"
        for c in columns
    )


class _TrackedRows:
    """The rows a rule wrote into a table of rows, out of it while a load runs."""

    def __init__(self, con: Any, table: str, track: str, columns: list[str]) -> None:
        self.con, self.columns = con, columns
        self.table, self.track = quote_identifier(table), quote_identifier(track)

    def before(self) -> None:
        self.con.execute(
            f"DELETE FROM {self.table} AS t WHERE EXISTS "
            f"(SELECT 1 FROM {self.track} AS d WHERE {_match('d', 't', self.columns)})"
        ).fetchall()

    def after(self) -> None:
        names = ", ".join(quote_identifier(c) for c in self.columns)
        # stated again by the load: the user's row now, no longer the rule's
        self.con.execute(
            f"DELETE FROM {self.track} AS d WHERE EXISTS "
            f"(SELECT 1 FROM {self.table} AS t WHERE {_match('d', 't', self.columns)})"
        ).fetchall()
        self.con.execute(
            f"INSERT INTO {self.table} ({names}) SELECT {names} FROM {self.track}"
        ).fetchall()


class _ColumnSet:
    """The values a rule set into a column, replaced by the values held before it while
    a load runs."""

    def __init__(self, con: Any, table: str, track: str, key: str, column: str) -> None:
        self.con = con
        self.table, self.track = quote_identifier(table), quote_identifier(track)
        self.held = quote_identifier(f"{_HELD_PREFIX}{table}__{column}")
        self.key, self.column = quote_identifier(key), quote_identifier(column)
        self.saved = _scratch("set")
        self.shown = _scratch("shown")

    def before(self) -> None:
        con, key, column = self.con, self.key, self.column
        con.execute(
            f"CREATE TABLE IF NOT EXISTS {self.held} AS "
            f"SELECT {key}, {column} FROM {self.table} LIMIT 0"
        ).fetchall()
        # (key, the rule's value, the value shown to the load: the one held, else none)
        con.execute(
            f"CREATE TEMP TABLE {self.saved} AS SELECT t.{key} AS k, t.{column} AS v, "
            f"h.{column} AS s FROM {self.table} AS t "
            f"SEMI JOIN {self.track} AS d ON d.{key} = t.{key} "
            f"LEFT JOIN {self.held} AS h ON h.{key} = t.{key}"
        ).fetchall()
        con.execute(
            f"UPDATE {self.table} AS t SET {column} = x.s FROM {self.saved} AS x "
            f"WHERE t.{key} = x.k AND x.v IS DISTINCT FROM x.s"
        ).fetchall()

    def after(self) -> None:
        con, key, column = self.con, self.key, self.column
        stated = (
            f"SELECT t.{key} AS k, t.{column} AS v FROM {self.table} AS t JOIN {self.saved} AS x "
            f"ON t.{key} = x.k WHERE t.{column} IS DISTINCT FROM x.s"
        )
        con.execute(f"CREATE TEMP TABLE {self.shown} AS {stated}").fetchall()
        con.execute(
            f"DELETE FROM {self.held} WHERE {key} IN (SELECT k FROM {self.shown})"
        ).fetchall()
        con.execute(f"INSERT INTO {self.held} SELECT k, v FROM {self.shown}").fetchall()
        con.execute(
            f"UPDATE {self.table} AS t SET {column} = x.v FROM {self.saved} AS x "
            f"WHERE t.{key} = x.k AND t.{column} IS DISTINCT FROM x.v"
        ).fetchall()
        con.execute(f"DROP TABLE IF EXISTS {self.shown}").fetchall()
        con.execute(f"DROP TABLE IF EXISTS {self.saved}").fetchall()
