"""Bounding how many dropped models still hold their databases.

A model and its declarations refer to each other (a concept keeps its model, the
model keeps its concepts), so a model no one refers to any longer is freed by
Python's cycle collector, not the moment its last reference goes. Until then a
model that opened its own database keeps it: DuckDB's worker and I/O threads
(some seventy on a machine of fifteen cores) and the database's memory. The
collector looks at long-lived objects only once they have grown by a quarter,
which in a process holding a few hundred thousand objects (pandas imported)
lets dozens of dropped models stand: a notebook that runs a model's cell again
and again, or a test suite, gathers databases by the dozen.

So making a model that opens its own database runs a full collection once the
models of that kind still standing, their connections not closed, have
doubled since the last one: a dropped model's database goes then (its
connection is closed as its proxy is freed), and the collections cost a
bounded share of the models made, however many stay in use. A collection costs
some tens of milliseconds in a process of a few hundred thousand objects.

>>> note_model_opened_database(model)  # doctest: +SKIP
"""

from __future__ import annotations

import gc
import threading
import weakref
from typing import Any

__all__ = ["note_model_opened_database"]

# The fewest models standing that set off a collection: a few databases cost
# less than collecting at every model.
_FEWEST = 8

_standing: weakref.WeakSet[Any] = weakref.WeakSet()
_collect_at = _FEWEST
_lock = threading.Lock()


def note_model_opened_database(model: Any) -> None:
    """Count `model` among those holding a database of their own, collecting the
    dropped ones first when those standing have doubled since the last collection."""
    global _collect_at
    with _lock:
        if _holding() >= _collect_at:
            gc.collect()
            _collect_at = max(_FEWEST, 2 * _holding())
        _standing.add(model)


def _holding() -> int:
    # A model whose connection was closed holds no database: it is left to
    # Python's own collections.
    return sum(1 for model in list(_standing) if model.con.closes_when_dropped())
