"""Reading a test database back: rows, columns and keys of tables."""

from __future__ import annotations

from typing import Any


def rows(model: Any, sql: str, params: list | None = None) -> list:
    """Every row of `sql` run through the model's connection."""
    return model.con.execute(sql, params or []).fetchall()


def columns(model: Any, table: str) -> list:
    """(name, type) of each column of `table`, in column order."""
    return rows(
        model,
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ? "
        "ORDER BY column_index",
        [table],
    )


def primary_key(model: Any, table: str) -> list | None:
    """The column names of `table`'s primary key, or None."""
    found = rows(
        model,
        "SELECT constraint_column_names FROM duckdb_constraints() "
        "WHERE table_name = ? AND constraint_type = 'PRIMARY KEY'",
        [table],
    )
    return list(found[0][0]) if found else None


def logged_statements(model: Any, run: Any) -> list[str]:
    """The texts of every statement DuckDB ran on the model's database while `run()` ran."""
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        run()
    finally:
        raw.execute("CALL disable_logging()")
    found = raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
    raw.execute("CALL truncate_duckdb_logs()")
    return [row[0] for row in found]


def record_statements(model: Any, monkeypatch: Any) -> list:
    """Every SQL text run through the model's connection from now on, in order (a
    statement handed over parsed counts as its text)."""
    seen: list = []
    real = model.con.execute

    def execute(sql: Any, *args: Any, **kwargs: Any) -> Any:
        seen.append(getattr(sql, "query", sql))
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", execute)
    return seen


def stopped_at_update(monkeypatch: Any, table: str) -> list:
    """Ctrl-C in the call that writes `table`, once its statements before that
    UPDATE have run (with the call's BEGIN, if it has one). Returns the calls
    so stopped, for the test to see that one was."""
    from korvo_duckdb.reasoners.prescriptive import prescriptive_writeback

    real = prescriptive_writeback.execute_past_proxy
    stopped: list = []

    def stop(raw: Any, sql: str, params: Any = None) -> Any:
        at = sql.find(f'UPDATE "{table}"')
        if at < 0 or stopped:
            return real(raw, sql, params)
        stopped.append(sql)
        if sql[:at].strip():
            real(raw, sql[:at], None)
        raise KeyboardInterrupt

    monkeypatch.setattr(prescriptive_writeback, "execute_past_proxy", stop)
    return stopped
