"""The statement lock of a connection: one thread's execute-then-fetch is never split.

A model's connection proxy owns a re-entrant lock (its `statement_lock`); a
caller that runs a statement and then reads its result holds the lock across
both, so no other thread's statement takes the pending result or finds the
connection busy. A raw DuckDB connection, or none at all, has no lock, and a
context that does nothing stands in for it.

>>> with statement_lock_of(None):
...     pass
"""

from __future__ import annotations

import contextlib
import functools
import uuid
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

import duckdb

from korvo_duckdb.sql_text import quote_identifier

__all__ = [
    "OUTSIDE_TRANSACTION_KNOWN",
    "changes_sent_of",
    "holding_statement_lock",
    "model_statement_lock",
    "outside_transaction_known",
    "register_on",
    "registered_frame",
    "settling_once_of",
    "statement_lock_of",
    "unregister_on",
    "without_settling_of",
]

_Step = TypeVar("_Step", bound=Callable[..., Any])

# Held on a connection proxy's fields while the holder of its statement lock
# knows no transaction is open on it (it has just committed): the proxy then
# answers that without asking DuckDB.
OUTSIDE_TRANSACTION_KNOWN = "_outside_transaction_known"


@contextlib.contextmanager
def outside_transaction_known(con: Any) -> Iterator[None]:
    """Mark `con` as outside any transaction for the block; the caller holds its
    statement lock and has just committed on it, and opens none in the block."""
    fields = getattr(con, "__dict__", None)
    if fields is None:
        yield
        return
    known = fields.get(OUTSIDE_TRANSACTION_KNOWN)
    fields[OUTSIDE_TRANSACTION_KNOWN] = True
    try:
        yield
    finally:
        if known is None:
            fields.pop(OUTSIDE_TRANSACTION_KNOWN, None)
        else:
            fields[OUTSIDE_TRANSACTION_KNOWN] = known


def statement_lock_of(con: Any) -> Any:
    """The statement lock of `con` when it is a proxy, else a context that does
    nothing: for sequences (execute, then fetch) that no other thread's statement
    may split.

    >>> with statement_lock_of(model.con):  # doctest: +SKIP
    ...     rows = model.con.execute("SELECT 1").fetchall()
    """
    # Looked up on the class: the proxy forwards unknown names to its connection.
    lock = getattr(type(con), "statement_lock", None)
    return lock(con) if lock is not None else contextlib.nullcontext()


def settling_once_of(con: Any) -> contextlib.AbstractContextManager:
    """`con.settling_once()` of a proxy (the model's rules settled before and after
    the block, not at each of its statements), else a context that does nothing.

    >>> with settling_once_of(model.con):  # doctest: +SKIP
    ...     model.con.execute("UPDATE t SET x = 1")
    """
    settling_once = getattr(type(con), "settling_once", None)
    return settling_once(con) if settling_once is not None else contextlib.nullcontext()


def without_settling_of(con: Any) -> contextlib.AbstractContextManager:
    """`con.without_settling()` of a proxy (the block's statements read what is
    stored, settling nothing), else a context that does nothing.

    >>> with without_settling_of(model.con):  # doctest: +SKIP
    ...     model.con.execute("SELECT count(*) FROM port").fetchall()
    """
    without = getattr(type(con), "without_settling", None)
    return without(con) if without is not None else contextlib.nullcontext()


def changes_sent_of(con: Any) -> int:
    """How many statements that may change the database a proxy has run (0 for a plain
    connection): compared before and after a block, whether the block wrote anything."""
    return int(getattr(con, "__dict__", {}).get("_changes_sent", 0))


def model_statement_lock(model: Any) -> Any:
    """The statement lock of `model`'s connection, or a scope that does nothing."""
    # `statement_lock_of` written out: every query run takes this lock.
    con = getattr(model, "con", None)
    lock = getattr(type(con), "statement_lock", None)
    return lock(con) if lock is not None else contextlib.nullcontext()


def holding_statement_lock(step: _Step) -> _Step:
    """`step(model, ...)` run under `model`'s statement lock, for a sequence of
    statements (and the state it reads between them) no other thread may split.

    >>> @holding_statement_lock
    ... def settle(model):
    ...     return "settled"
    >>> settle(None)
    'settled'
    """

    @functools.wraps(step)
    def held(model: Any, *args: Any, **kwargs: Any) -> Any:
        with model_statement_lock(model):
            return step(model, *args, **kwargs)

    return held  # type: ignore[return-value]


def register_on(con: Any, name: str, frame: Any) -> None:
    """Register `frame` as `name` on the raw connection behind `con`.

    DuckDB refuses a registration while the connection holds a result that
    `execute()` left unread, so the library's frame roads (a load of many
    facts, a frame of claims) failed by the batch's size after the user's
    unread statement. That result is run to its end first: the library's
    statements that read the frame replace it anyway, as its small roads do.
    """
    raw = getattr(con, "_con", con)
    complete = getattr(raw, "complete", None)
    if complete is not None:
        # A statement of the user's that fails as it finishes was never read,
        # and is replaced by the next statement whatever happens here.
        with contextlib.suppress(duckdb.Error):
            complete()
    raw.register(name, frame)


def unregister_on(con: Any, name: str) -> None:
    """Take the frame registered as `name` off the raw connection behind `con`
    (nothing when none is); an unread result is run to its end first, as for
    `register_on`."""
    raw = getattr(con, "_con", con)
    complete = getattr(raw, "complete", None)
    if complete is not None:
        with contextlib.suppress(duckdb.Error):
            complete()
    raw.unregister(name)


@contextlib.contextmanager
def registered_frame(con: Any, frame: Any, prefix: str) -> Iterator[str]:
    """`frame` readable by the block's statements under a fresh name, yielded quoted.

    A registration belongs to the raw connection, shared by every thread: the
    name is new for each call, and the statement lock is held from registering
    to unregistering, so no other caller reads or replaces it halfway.

    >>> with registered_frame(model.con, frame, "rows_") as name:  # doctest: +SKIP
    ...     model.con.execute(f"INSERT INTO t SELECT * FROM {name}")
    """
    raw = getattr(con, "_con", con)
    name = f"{prefix}{uuid.uuid4().hex}"
    with statement_lock_of(con):
        register_on(raw, name, frame)
        try:
            yield quote_identifier(name)
        except BaseException:
            # Inside a caller's transaction that the failure aborted, DuckDB
            # refuses even this; the failure that got there is the one to report.
            with contextlib.suppress(duckdb.Error):
                raw.unregister(name)
            raise
        raw.unregister(name)
