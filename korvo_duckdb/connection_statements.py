"""The engine's name and the setup statements its loaders run on a model's connection.

Both loaders, the native one and the browser one, run their statements here:
drained at once under the connection's statement lock, and report a failure
on one line.

    >>> run_drained(model, f"LOAD {EXTENSION_NAME};")  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.connection_lock import statement_lock_of

__all__ = ["EXTENSION_NAME", "one_line", "run_drained"]

EXTENSION_NAME = "drev"


def one_line(err: BaseException) -> str:
    """The message of `err` on one line: DuckDB's messages can span several."""
    return " ".join(line.strip() for line in str(err).splitlines() if line.strip())


def run_drained(model: Any, sql: str) -> None:
    """Run `sql` on ``model.con`` and fetch its whole result, under the statement lock.

    The connection refuses new work while a result is left unfinished.
    """
    with statement_lock_of(model.con):
        model.con.execute(sql).fetchall()
