"""Database helpers of the fact loaders.

The SQL text helpers (`quote_identifier`, `sql_literal`, `bind_value`,
`execute_bound` and the rest) live in `korvo_duckdb.sql_text`, below every
floor that writes SQL; they are named here too, where the loaders have
always found them.
"""

from __future__ import annotations

import json
from typing import Any

from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.sql_text import (
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_python_scalar,
    bind_value,
    bound_condition,
    bound_values_scope,
    edge_names_sql,
    execute_bound,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_param_value,
    sql_string_literal,
    validate_sql_type_name,
)

__all__ = [
    "_WRITABLE_SCALARS",
    "RenderedSQL",
    "as_python_scalar",
    "sql_param_value",
    "bind_value",
    "bound_condition",
    "bound_values_scope",
    "edge_names_sql",
    "execute_bound",
    "frame_view_name",
    "get_concept_class",
    "has_writable_id_column",
    "lookup_condition",
    "quote_identifier",
    "register_frame",
    "sql_literal",
    "sql_string_literal",
    "sync_edge_cache",
    "validate_sql_type_name",
]

# ----------------------------------------------------------------------
# Database helpers of the loaders
# ----------------------------------------------------------------------

_ID_COLUMN_DEFAULT_SQL = (
    "SELECT column_default FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = 'id'"
)


def has_writable_id_column(model: Any, table_name: str) -> bool:
    """Whether an INSERT into `table_name` may (and must) fill its "id" column itself.

    False without such a column, for a generated id or one with a default, and
    when the question cannot be asked.
    """
    try:
        con = model.con
        with statement_lock_of(con):
            found = con.execute(_ID_COLUMN_DEFAULT_SQL, [table_name]).fetchall()
    except Exception:  # noqa: BLE001 - an unanswerable question counts as no
        return False
    return bool(found) and found[0][0] is None


def sync_edge_cache(model: Any, sql: str, params: Any, rows_sql: str | None = None) -> None:
    """Run one `drev_add_edge` statement; a failure only warns, the load goes on.

    Inside a fact load the statement is kept and run once the load's writes
    are committed: a failed statement would otherwise abort the load's
    transaction, and edges of a load that was rolled back must not be reported.
    `rows_sql`, a ``SELECT count(*)`` of the rows the statement reads, lets the
    load tell beforehand whether its edges fit in the cache.
    """
    deferred = getattr(model, "__dict__", {}).get("_deferred_edge_reports")
    if deferred is not None:
        deferred.append((sql, params, rows_sql))
        return
    run_edge_report(model, sql, params)


def run_edge_report(model: Any, sql: str, params: Any) -> None:
    """Run one edge-cache statement now, printing a warning when it fails.

    The statement yields a row per edge; it is read through one aggregate so a
    frame of a million links hands back one value, not a million.
    """
    try:
        execute_bound(
            model.con, f"SELECT count(__added) FROM ({sql}) AS __edges(__added)", params
        ).fetchall()
    except Exception as err:  # noqa: BLE001 - the cache is a hint
        print(
            f"WARNING: drev_add_edge cache sync failed ({err}); graph cache may be stale for: {sql}"
        )


# What the engine charges each cached edge besides its two key texts: a lower
# bound of an edge's cost, so a load whose count alone exceeds the room left
# cannot fit.
_EDGE_OVERHEAD_BYTES = 96


def run_edge_reports(model: Any, reports: list) -> None:
    """Run the edge reports a load kept, unless the cache could not hold them anyway.

    The cache stops taking edges once it is full or marked incomplete. When it
    is already incomplete every report would be a no-op, so none is sent; when
    the reported rows cannot fit in the room left, the cache is marked
    incomplete at once instead of being filled to its bound first.
    """
    if not reports:
        return
    stats = _edge_cache_stats(model)
    if stats is not None:
        if not stats.get("complete", True):
            return
        room = int(stats.get("max_bytes", 0)) - int(stats.get("bytes", 0))
        if room >= 0 and _edge_count(model, reports) * _EDGE_OVERHEAD_BYTES > room:
            run_edge_report(model, "SELECT drev_edge_cache_overflow()", [])
            return
    for sql, params, _rows_sql in reports:
        run_edge_report(model, sql, params)


def _edge_cache_stats(model: Any) -> dict | None:
    try:
        with statement_lock_of(model.con):
            text = model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
        return json.loads(text)["edges"]
    except Exception:  # noqa: BLE001 - without the figures every report is simply sent
        return None


def _edge_count(model: Any, reports: list) -> int:
    """How many edges the reports add at most: a row count per frame report, one per other."""
    total = 0
    for _sql, _params, rows_sql in reports:
        if rows_sql is None:
            total += 1
            continue
        try:
            with statement_lock_of(model.con):
                total += int(execute_bound(model.con, rows_sql).fetchall()[0][0])
        except Exception:  # noqa: BLE001 - an uncounted report is sent as it is
            total += 1
    return total


def frame_view_name(df: Any) -> str:
    """The view name a DataFrame is registered under: the same for the same frame object."""
    return f"temp_df_{id(df)}"


def register_frame(model: Any, df: Any) -> str:
    """Register `df` on the model's connection under its view name; returns the name."""
    name = frame_view_name(df)
    model.con.register(name, df)
    return name


def get_concept_class(ref_or_concept: Any) -> Any:
    """The concept behind a reference or entity creation: its `_concept`, else its `concept`, else itself."""
    fields = getattr(ref_or_concept, "__dict__", {})
    if "_concept" in fields:
        return fields["_concept"]
    if "concept" in fields:
        return fields["concept"]
    try:
        return ref_or_concept._concept
    except AttributeError:
        pass
    try:
        return ref_or_concept.concept
    except AttributeError:
        return ref_or_concept
