"""The connection proxy: the object every model uses as its DuckDB connection.

Every statement runs under the proxy's reentrant statement lock; callers that
execute and then fetch hold `statement_lock` across both, so that no other
thread's statement replaces the pending result in between. Members the proxy
does not define are the wrapped connection's own.

So far it holds the lock, `execute` and member forwarding. Settling rules before
a statement, flushing queued catalog registrations and the upkeep after writes
arrive with the proxy's subsystem.
"""

from __future__ import annotations

import threading
from typing import Any


class ConnectionProxy:
    """A model's connection: ``model.con.execute("SELECT 1").fetchall()``."""

    def __init__(self, con: Any, model: Any) -> None:
        self._con = con
        self._model = model
        self._lock = threading.RLock()

    def statement_lock(self) -> threading.RLock:
        """The proxy's statement lock itself, the same object on every call.

        >>> with model.con.statement_lock():  # doctest: +SKIP
        ...     rows = model.con.execute("SELECT 1").fetchall()
        """
        return self._lock

    def execute(self, query: str, *args: Any) -> Any:
        """Run `query` (with DuckDB's parameters, if any) under the statement lock.

        DuckDB's error reaches the caller unchanged.
        """
        with self._lock:
            return self._con.execute(query, *args)

    def __getattr__(self, name: str) -> Any:
        # Reached only for names the proxy lacks. Reading the field storage
        # directly keeps a half-built proxy from recursing into itself.
        try:
            con = self.__dict__["_con"]
        except KeyError:
            raise AttributeError(name) from None
        return getattr(con, name)
