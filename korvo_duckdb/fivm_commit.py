"""Committing a connection's transaction for the engine's incremental views by a
plain call into the engine's library, rather than by a statement.

A write that hands its rows to the views in its own RETURNING clause opens the
views' transaction for its connection; once the write has succeeded, that
transaction is committed. A statement to do so costs about as much as DuckDB's
whole handling of a small write; the engine's `drev_fivm_commit` does it in a
call. The engine is found as DuckDB loaded it (see `model_connection`); the
views are named by the number their database's engine gives
(`drev_fivm_caller()`), which another database, or another copy of the engine,
never answers to.
"""

from __future__ import annotations

import ctypes
import threading

_lock = threading.Lock()
_commit: ctypes._CFuncPtr | None = None  # type: ignore[name-defined]
_handed: ctypes._CFuncPtr | None = None  # type: ignore[name-defined]


def install_engine(engine: ctypes.CDLL) -> None:
    """Take the commit call from the engine's loaded library, once per process; an
    engine without it (an older build) leaves the commits to statements."""
    global _commit, _handed
    try:
        commit = engine.drev_fivm_commit
    except AttributeError:
        return
    commit.argtypes = [ctypes.c_int64, ctypes.c_uint64]
    commit.restype = ctypes.c_int
    handed = getattr(engine, "drev_fivm_handed", None)
    if handed is not None:
        handed.argtypes = [
            ctypes.c_int64,
            ctypes.c_uint64,
            ctypes.POINTER(ctypes.c_int64),
            ctypes.POINTER(ctypes.c_int32),
        ]
        handed.restype = ctypes.c_int
    with _lock:
        if _commit is None:
            _commit = commit
            _handed = handed


def available() -> bool:
    return _commit is not None


def handed(views: int, connection: int) -> tuple[int, bool] | None:
    """How many rows `connection`'s write handed to the views numbered `views` in
    its RETURNING clause, and whether a view refused some (its column then says
    which): counted by the engine as the rows came, so the write's column need
    not be fetched. None when the engine cannot tell (an older build, or no such
    views): the column is fetched then."""
    call = _handed
    if call is None:
        return None
    rows = ctypes.c_int64(0)
    refused = ctypes.c_int32(0)
    if call(views, connection, ctypes.byref(rows), ctypes.byref(refused)) != 1:
        return None
    return rows.value, bool(refused.value)


def commit(views: int, connection: int) -> bool:
    """Commit `connection`'s transaction for the views numbered `views`; False when
    the engine knows no such views (the caller then commits by a statement)."""
    call = _commit
    if call is None:
        return False
    done = call(views, connection)
    if done < 0:
        raise RuntimeError("drev: the engine could not commit the views' transaction")
    return done == 1
