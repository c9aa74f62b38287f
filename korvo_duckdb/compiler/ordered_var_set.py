"""An insertion-ordered set of query variables, keyed without comparing nodes.

The concepts a query reads become its FROM list in the order they are first
met, so the set never orders by address or hash: the same query gives the same
AST text in every process. Items are told apart by `_dedup_key`, never by `==`
(which builds a comparison node on expression nodes).

    >>> a, b = object(), object()
    >>> s = _OrderedVarSet()
    >>> s.update([a, b, a])
    >>> [x is y for x, y in zip(s, [a, b])], len(s)
    ([True, True], 2)
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

__all__ = ["_OrderedVarSet", "_dedup_key"]


def _dedup_key(item: Any) -> Any:
    """An item's key: its class's `_dedup_key`, else its identity.

    Looked up on the class, never the instance: probing a property reference
    for a missing member resolves it as a traversal.
    """
    kind = type(item)
    try:
        method = _KEY_METHODS[kind]
    except KeyError:
        method = _KEY_METHODS[kind] = getattr(kind, "_dedup_key", None)
    return id(item) if method is None else method(item)


# Each class's `_dedup_key` (None for none), found once: every variable of
# every expression of a query passes through here.
_KEY_METHODS: dict[type, Any] = {}
_UNKNOWN = object()


class _OrderedVarSet:
    """The variables of a query in first-insertion order, one per dedup key."""

    def __init__(self) -> None:
        self._d: dict = {}

    def add(self, item: Any) -> None:
        # `_dedup_key` written out: every variable of every expression comes here.
        method = _KEY_METHODS.get(type(item), _UNKNOWN)
        if method is _UNKNOWN:
            key = _dedup_key(item)
        else:
            key = id(item) if method is None else method(item)
        self._d.setdefault(key, item)

    def update(self, items: Iterable[Any]) -> None:
        d = self._d
        if isinstance(items, _OrderedVarSet):
            # Another set's items come with their keys: no key is worked out again.
            for key, item in items._d.items():
                d.setdefault(key, item)
            return
        for item in items:
            d.setdefault(_dedup_key(item), item)

    def __contains__(self, item: Any) -> bool:
        return _dedup_key(item) in self._d

    def __iter__(self) -> Iterator[Any]:
        return iter(self._d.values())

    def __bool__(self) -> bool:
        return bool(self._d)

    def __len__(self) -> int:
        return len(self._d)
