"""A model's alias numbers, drawn under a lock.

Every concept variable, entity intent, `Query` and `UnionQuery` takes the next
number of its model's `ref_counter` for its alias (``Person_3``, ``query_4``,
``union_5``). Two threads building queries on one model at once must never
draw one number twice: two variables under one alias are one variable to the
compiler, and the query would silently join them.

    >>> next_ref_number(model)  # doctest: +SKIP
    7
"""

from __future__ import annotations

import threading
from typing import Any

__all__ = ["next_ref_number"]

# One lock for every model: a draw is a few instructions, and a per-model lock
# would itself have to be created race-free.
_DRAW_LOCK = threading.Lock()


def next_ref_number(model: Any) -> int:
    """Add one to the model's `ref_counter` (absent counts as 0) and return the new value."""
    with _DRAW_LOCK:
        number = getattr(model, "ref_counter", 0) + 1
        model.ref_counter = number
    return number
