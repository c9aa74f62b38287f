"""Running SQL text on a model and getting its rows back as JSON text.

A statement that returns rows is enclosed in a query that has DuckDB build the
whole JSON array itself, so rows never cross into Python one value at a time.
Statements that cannot be enclosed (DDL, PRAGMA, several statements, text
ending in a semicolon) run once on their own and are serialised here.

A statement whose enclosed run failed while executing is never run a second
time: it may already have had side effects (a sequence advanced, a row
registered), so its own error is the answer. Only a statement refused before it
ran (parsing, binding, catalog lookup) is retried alone.

>>> exec_sql(model, "SELECT 1 AS x")  # doctest: +SKIP
'[{"x":1}]'
"""

from __future__ import annotations

import datetime
import decimal
import json
from typing import Any

import duckdb

from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.library_log import log
from korvo_duckdb.sql_text import first_row

__all__ = ["exec_sql"]

_ENCLOSED_TEMPLATE = (
    "SELECT COALESCE(to_json(list(__exec_sql_row ORDER BY __exec_sql_rownum)), '[]') "
    "FROM (SELECT sub AS __exec_sql_row, row_number() OVER () AS __exec_sql_rownum "
    "FROM ({query}) sub) __exec_sql_numbered"
)

# Errors DuckDB raises before a statement starts executing: nothing of it has
# run, so running the statement another way repeats nothing.
_REFUSED_BEFORE_RUNNING = (
    duckdb.ParserException,
    duckdb.BinderException,
    duckdb.CatalogException,
    duckdb.NotImplementedException,
)


def exec_sql(model: Any, query: str, raise_on_error: bool = False) -> str:
    """Run `query` on `model`'s connection and return its rows as a JSON array text.

    With `raise_on_error` false a failure is reported on standard error and
    the result is "[]"; with it true the error reaches the caller.
    """
    try:
        try:
            return _run_enclosed(model.con, query)
        except _REFUSED_BEFORE_RUNNING:
            return _run_alone(model.con, query)
    except Exception:
        if raise_on_error:
            raise
        _report_failure(model.con, query)
        return "[]"


def _run_enclosed(con: Any, query: str) -> str:
    with statement_lock_of(con):
        row = first_row(con.execute(_ENCLOSED_TEMPLATE.format(query=query)))
    return row[0]


def _run_alone(con: Any, query: str) -> str:
    with statement_lock_of(con):
        result = con.execute(query)
        description = result.description
        rows = result.fetchall()
    if description:
        names = [column[0] for column in description]
        value: Any = [dict(zip(names, row, strict=False)) for row in rows]
    else:
        value = [list(row) for row in rows]
    return json.dumps(value, default=_json_default)


def _json_default(value: Any) -> Any:
    if isinstance(value, decimal.Decimal):
        return float(value)
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


def _report_failure(con: Any, query: str) -> None:
    # The error itself reaches the caller; this report of the state around it goes to the log.
    log.error("Error executing query:\n%s", query)
    for label, failed_label, sql in (
        ("ACTIVE TABLES:", "FAILED SHOW TABLES:", "show tables"),
        ("VIEWS:", "FAILED SHOW VIEWS:", "SELECT * FROM duckdb_views()"),
    ):
        try:
            with statement_lock_of(con):
                rows = con.execute(sql).fetchall()
            log.error("%s %s", label, rows)
        except Exception as err:  # noqa: BLE001 - a diagnostic never hides the real failure
            log.error("%s %s", failed_label, err)
    log.error("the failure", exc_info=True)
