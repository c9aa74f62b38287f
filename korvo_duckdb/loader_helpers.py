"""Database helpers of the fact loaders.

The SQL text helpers (`quote_identifier`, `sql_literal`, `bind_value`,
`execute_bound` and the rest) live in `korvo_duckdb.sql_text`, below every
floor that writes SQL; they are named here too, where the loaders have
always found them.
"""

from __future__ import annotations

import json
from typing import Any

from korvo_duckdb.connection_lock import register_on, statement_lock_of
from korvo_duckdb.library_log import warn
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
from korvo_duckdb.table_facts import column_types, writes_id_itself

__all__ = [
    "column_types",
    "fetch_locked",
    "DISTINCT_SOURCED_ROWS",
    "FRAME_SOURCES",
    "PASSED_FRAME_CHECKS",
    "_WRITABLE_SCALARS",
    "RenderedSQL",
    "as_python_scalar",
    "sql_param_value",
    "bind_value",
    "bound_condition",
    "bound_values_scope",
    "edge_names_sql",
    "execute_bound",
    "frame_length",
    "frame_rows_read",
    "frame_source",
    "frame_view_name",
    "get_concept_class",
    "has_writable_id_column",
    "keep_frame_snapshot",
    "lookup_condition",
    "quote_identifier",
    "register_frame",
    "remember_frame_table",
    "sql_literal",
    "sql_string_literal",
    "sync_edge_cache",
    "validate_sql_type_name",
]

# ----------------------------------------------------------------------
# Database helpers of the loaders
# ----------------------------------------------------------------------


def has_writable_id_column(model: Any, table_name: str) -> bool:
    """Whether an INSERT into `table_name` may (and must) fill its "id" column itself.

    False without such a column, for a generated id or one with a default, and
    when the question cannot be asked.
    """
    return writes_id_itself(model, table_name)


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
    """Run one edge-cache statement now, warning (LibraryWarning) when it fails.

    The statement yields a row per edge; it is read through one aggregate so a
    frame of a million links hands back one value, not a million.
    """
    try:
        execute_bound(
            model.con, f"SELECT count(__added) FROM ({sql}) AS __edges(__added)", params
        ).fetchall()
    except Exception as err:  # noqa: BLE001 - the cache is a hint
        warn(
            f"WARNING: drev_add_edge cache sync failed ({err}); graph cache may be stale for: {sql}"
        )


# What the engine charges each cached edge besides its two key texts: a lower
# bound of an edge's cost, so a load whose count alone exceeds the room left
# cannot fit.
_EDGE_OVERHEAD_BYTES = 96


# Reports sent in one statement at most: a UNION ALL nests one level per
# report, and DuckDB refuses a statement nested too deep.
_REPORTS_PER_STATEMENT = 32


def run_edge_reports(model: Any, reports: list) -> None:
    """Run the edge reports a load kept, unless the cache could not hold them anyway.

    The reports go out together, up to `_REPORTS_PER_STATEMENT` in one
    statement. The cache stops taking edges once it is full or marked
    incomplete. When it is already incomplete every report would be a no-op,
    so none is sent; when the reported rows cannot fit in the room left, the
    cache is marked incomplete at once instead of being filled to its bound
    first. Its figures are asked for only when that can save more than the
    question costs: for reports of more than one statement, or of rows read
    from a frame, which may be millions. A single statement of literal rows
    is simply sent; the cache marks itself incomplete should they overflow it.
    """
    if not reports:
        return
    if len(reports) > _REPORTS_PER_STATEMENT or any(rows_sql for _, _, rows_sql in reports):
        stats = _edge_cache_stats(model)
        if stats is not None:
            if not stats.get("complete", True):
                return
            room = int(stats.get("max_bytes", 0)) - int(stats.get("bytes", 0))
            if room >= 0 and _edge_count(model, reports) * _EDGE_OVERHEAD_BYTES > room:
                run_edge_report(model, "SELECT drev_edge_cache_overflow()", [])
                return
    together = [sql for sql, params, _rows_sql in reports if not params]
    for start in range(0, len(together), _REPORTS_PER_STATEMENT):
        _run_edge_reports_together(model, together[start : start + _REPORTS_PER_STATEMENT])
    for sql, params, _rows_sql in reports:
        if params:
            run_edge_report(model, sql, params)


def _run_edge_reports_together(model: Any, sqls: list[str]) -> None:
    """Run edge statements as one; should it fail, each alone, so one refused
    report costs the others nothing (a repeated edge costs the cache nothing)."""
    if len(sqls) == 1:
        run_edge_report(model, sqls[0], None)
        return
    try:
        execute_bound(
            model.con,
            "SELECT count(__added) FROM ("
            + " UNION ALL ".join(f"({sql})" for sql in sqls)
            + ") AS __edges(__added)",
        ).fetchall()
    except Exception:  # noqa: BLE001 - each is sent alone and warns on its own
        for sql in sqls:
            run_edge_report(model, sql, None)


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
    # A frame's links are reported in both directions over the same rows: counted once.
    counted: dict[str, int] = {}
    for _sql, _params, rows_sql in reports:
        if rows_sql is None:
            total += 1
            continue
        if rows_sql not in counted:
            try:
                with statement_lock_of(model.con):
                    counted[rows_sql] = int(execute_bound(model.con, rows_sql).fetchall()[0][0])
            except Exception:  # noqa: BLE001 - an uncounted report is sent as it is
                counted[rows_sql] = 1
        total += counted[rows_sql]
    return total


def frame_view_name(df: Any) -> str:
    """The view name a DataFrame is registered under: the same for the same frame object."""
    return f"temp_df_{id(df)}"


def register_frame(model: Any, df: Any) -> str:
    """Register `df` on the model's connection under its view name; returns the name.

    The name may have stood for other rows until now: a check that passed over
    it no longer stands.
    """
    name = frame_view_name(df)
    register_on(model.con, name, df)
    getattr(model, "__dict__", {}).pop(PASSED_FRAME_CHECKS, None)
    return name


# The model field in which a frame check (every frame row names an entity)
# that passed outside any load and transaction is kept until the next load
# ends, by its text, beside the write epochs of the two tables it read: a
# define that waits for the next statement checks its frame when it is stated,
# and its load asks the same question of the same rows again, which is then
# answered while neither table has been written since.
PASSED_FRAME_CHECKS = "_passed_frame_checks"


# Where `model.data` keeps, on its wrapper, the table it copied the frame into.
_FRAME_TABLE = "_frame_table"
# Where `model.data` keeps, on its wrapper, the frame's rows as they were when
# it was called, while it has put the table off (see `keep_frame_snapshot`).
_FRAME_SNAPSHOT = "_frame_snapshot"
# The model field in which a running load keeps the source it settled for each
# wrapper (by identity), so one load asks the catalog once per data source.
FRAME_SOURCES = "_frame_sources"
# The model field in which a running load keeps the collected entity rows
# (`Concept.new(...)` over a data source) written knowing that no two source
# rows gave one key: the rows a bridge derives from them one for one then hold
# no pair twice either, and need not be counted again. Keyed by id, the rows
# kept alive, so an id is never taken for a later row.
DISTINCT_SOURCED_ROWS = "_distinct_sourced_rows"

_OWN_TABLE_SQL = (
    "SELECT database_name, schema_name, table_oid FROM duckdb_tables() "
    "WHERE database_name = current_database() AND schema_name = current_schema() "
    "AND table_name = ?"
)
_TABLE_STILL_THERE_SQL = (
    "SELECT count(*) FROM duckdb_tables() WHERE database_name = ? AND schema_name = ? "
    "AND table_name = ? AND table_oid = ?"
)


def remember_frame_table(model: Any, wrapper: Any, table_name: str) -> None:
    """Note on `wrapper` the table `model.data` has just copied its frame into.

    A data source stands for the frame's rows as they were when `data` was
    called: queries of the wrapper read them so, and loads read them from this
    table too, already in the database's own format, rather than the frame as
    it is by then (converted a second time, and perhaps edited since).
    """
    df = wrapper.df
    with statement_lock_of(model.con):
        found = model.con.execute(_OWN_TABLE_SQL, [table_name]).fetchall()
    # the table holds the rows now, and the snapshot's memory goes
    wrapper.__dict__.pop(_FRAME_SNAPSHOT, None)
    if not found:
        return
    database, schema, oid = found[0]
    qualified = ".".join(quote_identifier(part) for part in (database, schema, table_name))
    wrapper.__dict__[_FRAME_TABLE] = (
        df,
        tuple(df.columns),
        (database, schema, table_name, oid),
        qualified,
    )


def keep_frame_snapshot(wrapper: Any, registered_as: str, rows: Any) -> None:
    """Note on `wrapper` that `model.data` registered its frame's rows as they are
    now, `rows`, under the temporary view `registered_as`, and wrote no table.

    A load straight from the wrapper reads that view: the frame's own columns,
    converted once, by the statement that writes them. The view is named with
    its catalog, so a table of the same name is never read in its place.
    """
    df = wrapper.df
    wrapper.__dict__[_FRAME_SNAPSHOT] = (df, tuple(df.columns), registered_as, rows)


def note_distinct_rows(model: Any, row: dict) -> None:
    """Record that `row`'s entities were written one per source row, no key twice."""
    noted = getattr(model, "__dict__", {}).get(DISTINCT_SOURCED_ROWS)
    if noted is not None:
        noted[id(row)] = row


def rows_known_distinct(model: Any, row: Any) -> bool:
    """Whether this load wrote `row`'s entities one per source row, no key twice."""
    noted = getattr(model, "__dict__", {}).get(DISTINCT_SOURCED_ROWS) or {}
    return row is not None and noted.get(id(row)) is row


def frame_source(model: Any, wrapper: Any) -> str:
    """The SQL name a load reads `wrapper`'s rows from.

    The table `model.data` copied the frame into, while it is still that table
    (the same catalog entry: not dropped, rolled back or remade under its name)
    and the wrapper's frame still has the columns it had then; otherwise the
    frame itself, registered under its view name. The table is named in full,
    since the frame's own registration under the same short name comes first
    in name resolution.
    """
    settled = getattr(model, "__dict__", {}).get(FRAME_SOURCES)
    if settled is None:
        return _frame_source(model, wrapper)
    found = settled.get(id(wrapper))
    if found is None or found[0] is not wrapper:
        found = settled[id(wrapper)] = (wrapper, _frame_source(model, wrapper))
    return found[1]


def _frame_source(model: Any, wrapper: Any) -> str:
    df = wrapper.df
    snapshot = getattr(wrapper, "__dict__", {}).get(_FRAME_SNAPSHOT)
    if snapshot is not None:
        frame, columns, name, rows = snapshot
        if frame is df and _same_labels(tuple(df.columns), columns):
            return _registered_snapshot(model, name, rows)
    record = getattr(wrapper, "__dict__", {}).get(_FRAME_TABLE)
    if record is not None:
        frame, columns, place, qualified = record
        if frame is df and _same_labels(tuple(df.columns), columns):
            try:
                with statement_lock_of(model.con):
                    ((count,),) = model.con.execute(_TABLE_STILL_THERE_SQL, list(place)).fetchall()
            except Exception:  # noqa: BLE001 - an unanswerable question reads the frame
                count = 0
            if count:
                return qualified
    return register_frame(model, df)


_REGISTERED_SQL = (
    "SELECT count(*) FROM duckdb_views() WHERE database_name = 'temp' "
    "AND schema_name = 'main' AND view_name = ?"
)


def frame_rows_read(wrapper: Any, source_sql: str) -> Any:
    """The rows a load that reads `source_sql` (what `frame_source` gave for
    `wrapper`) reads: the frame's rows as `model.data` kept them, or the frame
    itself when it is registered anew; None when it reads a table."""
    snapshot = getattr(wrapper, "__dict__", {}).get(_FRAME_SNAPSHOT)
    if snapshot is not None and source_sql == "temp.main." + quote_identifier(snapshot[2]):
        return snapshot[3]
    df = getattr(wrapper, "df", None)
    if df is not None and source_sql == frame_view_name(df):
        return df
    return None


def frame_length(model: Any, source_sql: str) -> int | None:
    """How many rows the frame a running load (or check) reads as `source_sql` holds;
    None when no frame it settled is read under that name."""
    for wrapper, source in (getattr(model, "__dict__", {}).get(FRAME_SOURCES) or {}).values():
        if source == source_sql:
            rows = frame_rows_read(wrapper, source_sql)
            return None if rows is None else len(rows)
    return None


def _registered_snapshot(model: Any, name: str, rows: Any) -> str:
    """The temporary view `name` of `rows`, registered again when a rollback of
    the transaction that registered it (or the caller) took it away."""
    with statement_lock_of(model.con):
        ((count,),) = model.con.execute(_REGISTERED_SQL, [name]).fetchall()
        if not count:
            register_on(model.con, name, rows)
    return "temp.main." + quote_identifier(name)


def _same_labels(now: tuple, then: tuple) -> bool:
    try:
        return bool(now == then)
    except (TypeError, ValueError):  # labels that do not compare plainly
        return False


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


def fetch_locked(model: Any, sql: str, params: list | None = None) -> list:
    """The rows of `sql` on the model's connection, run under its statement lock."""
    with statement_lock_of(model.con):
        return execute_bound(model.con, sql, params).fetchall()


def fetch_described(model: Any, sql: str) -> list:
    """The description of `sql`'s result (a row per column: its name, its type, ...),
    run on the model's connection under its statement lock."""
    with statement_lock_of(model.con):
        return list(execute_bound(model.con, sql).description or ())
