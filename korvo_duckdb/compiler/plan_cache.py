"""The per-model plan cache: compiled plans keyed by a query's canonical text.

So far it holds what a model needs when it is constructed: the cache object,
its byte budget read from ``DREV_PLAN_CACHE_BYTES`` and `clear`. Charging
entries against the budget and evicting the least recently used arrive with
the compiler driver, the cache's first writer.
"""

from __future__ import annotations

import os
import threading
from collections import OrderedDict

_DEFAULT_BUDGET_BYTES = 16 * 1024 * 1024


def _budget_from_env() -> int:
    """The budget from ``DREV_PLAN_CACHE_BYTES``; unset or unreadable gives the default.

    0 or a negative number means unbounded.
    """
    text = os.environ.get("DREV_PLAN_CACHE_BYTES")
    if text is None:
        return _DEFAULT_BUDGET_BYTES
    try:
        return int(text)
    except ValueError:
        return _DEFAULT_BUDGET_BYTES


class BoundedPlanCache(OrderedDict):
    """A model's plan cache, a mapping in recency order with a byte budget.

    >>> cache = BoundedPlanCache(budget_bytes=1024)
    >>> cache.budget_bytes
    1024
    """

    def __init__(self, budget_bytes: int | None = None) -> None:
        super().__init__()
        self.budget_bytes = _budget_from_env() if budget_bytes is None else budget_bytes
        self._lock = threading.RLock()
        self._charged = 0
        self._charges: dict = {}

    def clear(self) -> None:
        """Remove every plan; the budget and the lock remain."""
        with self._lock:
            super().clear()
            self._charges.clear()
            self._charged = 0


def new_plan_cache() -> BoundedPlanCache:
    """A new, empty plan cache whose budget comes from the environment now."""
    return BoundedPlanCache()
