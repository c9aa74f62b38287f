"""Loading a table's current rows into one of the engine's incremental views.

An incremental view changes only when rows are handed to it; rows a base table
held before the view was made, or that were written without the proxy's upkeep,
are not in it. `fivm_bulk_load` hands every row of one base table to one view in
a single statement: the engine is called once per row inside the database, and
the rows never travel into Python.

>>> fivm_bulk_load(model.con, "reach", "edges")  # doctest: +SKIP
42
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.sql_text import quote_identifier, sql_string_literal

__all__ = ["fivm_bulk_load"]


@checked_options()
def fivm_bulk_load(
    con: Any, view_name: str, table_name: str, payload_column: str | None = None
) -> int:
    """Hand every row of `table_name` to the incremental view `view_name`; returns
    how many rows were handed over.

    `con` is the model's connection or a plain DuckDB connection. A Boolean view
    needs no payload; a view of another semiring takes each row's payload from
    `payload_column`. Raises ValueError for a table without columns or a payload
    column the table lacks, before anything is handed over; a table DuckDB does
    not know, and the engine's refusal of a row, are raised as the database
    raised them.
    """
    # The name goes to PRAGMA as a string holding the quoted identifier: DuckDB
    # splits a bare argument at its dots, and the name is one identifier.
    info = sql_string_literal(quote_identifier(table_name))
    columns = [row[1] for row in con.execute(f"PRAGMA table_info({info});").fetchall()]
    if not columns:
        raise ValueError(f"fivm_bulk_load: table '{table_name}' not found or has no columns")
    if payload_column is None:
        payload = "'true'"
    else:
        if payload_column.lower() not in {str(c).lower() for c in columns}:
            raise ValueError(
                f"fivm_bulk_load: payload_column '{payload_column}' is not a column of "
                f"'{table_name}'"
            )
        payload = f"CAST({quote_identifier(payload_column)} AS VARCHAR)"
    values = ", ".join(f"CAST({quote_identifier(c)} AS VARCHAR)" for c in columns)
    statement = (
        f"SELECT drev_fivm_propagate({sql_string_literal(view_name)}, "
        f"{sql_string_literal(table_name)}, 1, [{values}], {payload}) "
        f"FROM {quote_identifier(table_name)};"
    )
    return len(con.execute(statement).fetchall())
