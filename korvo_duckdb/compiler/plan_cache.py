"""The per-model plan cache: compiled plans keyed by a query's canonical text.

A least-recently-used mapping bounded by an approximate count of the bytes it
holds. The key keeps a query's literal values, so a loop that runs one query
shape with a changing filter value stores a new entry per value and never
reads one back: without a bound that sweep grows for ever. The budget counts
characters rather than entries because plans differ about a hundredfold in
size.

Eviction is always safe: an entry is a pure function of its key, so a miss
after an eviction recompiles exactly what was evicted.

    >>> cache = BoundedPlanCache(budget_bytes=600)
    >>> cache["a"] = {"sql": "x" * 40}
    >>> cache.charged_bytes
    300
"""

from __future__ import annotations

import os
import threading
from collections import OrderedDict
from typing import Any

__all__ = ["BoundedPlanCache", "new_plan_cache"]

_DEFAULT_BUDGET_BYTES = 16 * 1024 * 1024
# The flat charge of every entry: the key object, the mapping slot and the
# interpreter's per-object overhead. It also caps the number of entries a
# bounded cache holds at budget / 256, so tiny entries cannot evade the budget.
_ENTRY_OVERHEAD_BYTES = 256

_MISSING = object()


def _budget_from_env() -> int:
    """The budget from ``DREV_PLAN_CACHE_BYTES``; unset or unreadable gives the default.

    The text is read as ``int()`` reads it (white space, a sign and single
    underscores between digits allowed). 0 or a negative number means unbounded.
    """
    text = os.environ.get("DREV_PLAN_CACHE_BYTES")
    if text is None:
        return _DEFAULT_BUDGET_BYTES
    try:
        return int(text)
    except ValueError:
        return _DEFAULT_BUDGET_BYTES


def _text_len(value: Any) -> int:
    """The characters of the texts in `value`, through lists, tuples and mappings."""
    if isinstance(value, str):
        return len(value)
    if isinstance(value, (tuple, list)):
        return sum(_text_len(item) for item in value)
    if isinstance(value, dict):
        return sum(_text_len(key) + _text_len(item) for key, item in value.items())
    return 0


def _charge(key: Any, value: Any) -> int:
    """The charge of one entry: the flat overhead plus the texts of its key and value."""
    return _ENTRY_OVERHEAD_BYTES + _text_len(key) + _text_len(value)


class BoundedPlanCache(OrderedDict):
    """A model's plan cache: a mapping in recency order, least recent first.

    Storing an entry charges it and evicts the least recently used entries
    while the total exceeds `budget_bytes` (never the entry just stored); a
    read refreshes its entry while the cache is bounded. A budget of 0 or less
    means unbounded. Every operation that changes the order or the charges
    holds the cache's own reentrant lock.

    >>> cache = BoundedPlanCache(budget_bytes=1024)
    >>> cache.setdefault("k", {})["sql"] = "SELECT 1"
    """

    def __init__(self, budget_bytes: int | None = None) -> None:
        super().__init__()
        self.budget_bytes = _budget_from_env() if budget_bytes is None else budget_bytes
        self._lock = threading.RLock()
        self._charged = 0
        self._charges: dict = {}

    @property
    def charged_bytes(self) -> int:
        """The sum of the charges of the entries held."""
        return self._charged

    def __getitem__(self, key: Any) -> Any:
        with self._lock:
            value = super().__getitem__(key)
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def get(self, key: Any, default: Any = None) -> Any:
        # One lookup: a hit is read and refreshed as `cache[key]` would, and
        # hashing a structural key walks all of its tokens.
        with self._lock:
            value = OrderedDict.get(self, key, _MISSING)
            if value is _MISSING:
                return default
            if self.budget_bytes > 0:
                self.move_to_end(key)
            return value

    def __setitem__(self, key: Any, value: Any) -> None:
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
            charge = _charge(key, value)
            super().__setitem__(key, value)
            self.move_to_end(key)
            self._charges[key] = charge
            self._charged += charge
            self._evict()

    def setdefault(self, key: Any, default: Any = None) -> Any:
        with self._lock:
            if key in self:
                return self[key]
            self[key] = default
            return default

    def __delitem__(self, key: Any) -> None:
        with self._lock:
            super().__delitem__(key)
            self._charged -= self._charges.pop(key, 0)

    def pop(self, key: Any, default: Any = _MISSING) -> Any:
        with self._lock:
            if key in self:
                self._charged -= self._charges.pop(key, 0)
                return super().pop(key)
            if default is _MISSING:
                raise KeyError(key)
            return default

    def popitem(self, last: bool = True) -> tuple:
        with self._lock:
            key, value = super().popitem(last=last)
            self._charged -= self._charges.pop(key, 0)
            return key, value

    def clear(self) -> None:
        """Remove every plan; the budget and the lock remain."""
        with self._lock:
            super().clear()
            self._charges.clear()
            self._charged = 0

    def _evict(self) -> None:
        # Called under the lock of the store that triggered it. The entry just
        # stored is the most recent, and the loop stops before the last one.
        if self.budget_bytes <= 0:
            return
        while self._charged > self.budget_bytes and len(self) > 1:
            self.popitem(last=False)

    # A merge has no budget to inherit, and building a cache from the merged
    # mapping would pass the mapping where the budget belongs: plain dicts.
    def __or__(self, other: Any) -> Any:
        if not isinstance(other, dict):
            return NotImplemented
        with self._lock:
            merged = dict(OrderedDict.items(self))
        merged.update(other)
        return merged

    def __ror__(self, other: Any) -> Any:
        if not isinstance(other, dict):
            return NotImplemented
        merged = dict(other)
        with self._lock:
            merged.update(OrderedDict.items(self))
        return merged

    def copy(self) -> BoundedPlanCache:
        """A new cache with the same budget and entries (charged afresh)."""
        with self._lock:
            duplicate = BoundedPlanCache(self.budget_bytes)
            for key, value in OrderedDict.items(self):
                duplicate[key] = value
            return duplicate

    def __reduce__(self) -> Any:
        # Pickling through OrderedDict's reduce would hand the items to the
        # first constructor argument, which is the budget.
        return (_rebuild_cache, (self.budget_bytes, list(OrderedDict.items(self))))


def _rebuild_cache(budget_bytes: int, items: list) -> BoundedPlanCache:
    cache = BoundedPlanCache(budget_bytes)
    for key, value in items:
        cache[key] = value
    return cache


def new_plan_cache() -> BoundedPlanCache:
    """A new, empty plan cache whose budget comes from the environment now.

    The one constructor of a model's plan cache, so nothing ever installs a
    plain, unbounded mapping in its place.
    """
    return BoundedPlanCache()
