"""The relations a model's connection hands out, with Ctrl-C stopping their work.

DuckDB's `sql(...)` answers a relation whose statement runs later, when one of
its members reads rows (`df`, `fetchall`, `arrow`, `pl`, a batch of its arrow
reader, ...): outside the proxy's watched call, where Ctrl-C reaches the
statement only when DuckDB's client next looks for it, after the whole run,
and then as "Query interrupted". `WatchedRelation` is DuckDB's relation with
each public member run as one watched call on the relation's connection, so
Ctrl-C interrupts its statement at once and the interrupt reaches the caller
as a `KeyboardInterrupt`. It is still DuckDB's relation class, so whatever
takes a relation (a statement naming it as a table, a join) takes it too. A
member that answers another relation answers it watched, and an arrow reader
reads each batch watched.

>>> rel = model.con.sql("SELECT sum(range) FROM range(10)")  # doctest: +SKIP
>>> rel.fetchall()  # doctest: +SKIP
[(45,)]
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import duckdb

from korvo_duckdb.interrupts import interruptible

__all__ = ["WatchedBatchReader", "WatchedRelation", "watched_result"]

_RELATION = duckdb.DuckDBPyRelation


def _slot_names(kind: type) -> list[str]:
    """Every field a relation of class `kind` keeps in its slots."""
    names: list[str] = []
    for owner in kind.__mro__:
        slots = owner.__dict__.get("__slots__", ())
        names.extend([slots] if isinstance(slots, str) else slots)
    return [name for name in names if name not in ("__weakref__", "__dict__")]


def watched_result(value: Any, con: Any = None) -> Any:
    """`value`, a relation or an arrow reader, in its watched form; any other value as
    it is. A reader is watched on `con`, or on the connection it was read from."""
    if isinstance(value, _RELATION):
        return value if isinstance(value, WatchedRelation) else WatchedRelation.of(value)
    if con is not None and type(value).__name__ == "RecordBatchReader":
        return WatchedBatchReader(value, con)
    return value


class _WatchedMember:
    """A callable member of a relation: called as one watched call on `con`."""

    __slots__ = ("_call", "_con")

    def __init__(self, call: Any, con: Any) -> None:
        self._call = call
        self._con = con

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        with interruptible(self._con):
            result = self._call(*args, **kwargs)
        return watched_result(result, self._con)

    def __repr__(self) -> str:
        return repr(self._call)


class WatchedRelation(_RELATION):  # type: ignore[misc]
    """DuckDB's relation, each public member run as a watched call on its connection."""

    __slots__ = ()

    @classmethod
    def of(cls, relation: Any) -> WatchedRelation:
        """`relation` (DuckDB's own) as a watched relation over the same statement."""
        watched = object.__new__(cls)
        for name in _slot_names(type(relation)):
            try:
                value = object.__getattribute__(relation, name)
            except AttributeError:
                continue  # a field the relation never set
            object.__setattr__(watched, name, value)
        return watched

    def __getattribute__(self, name: str) -> Any:
        if name.startswith("_"):
            return object.__getattribute__(self, name)
        con = object.__getattribute__(self, "_con")
        # Some members are properties that run the statement (`shape`): read watched.
        with interruptible(con):
            attr = object.__getattribute__(self, name)
        if callable(attr) and not isinstance(attr, type):
            return _WatchedMember(attr, con)
        return watched_result(attr, con)

    def __len__(self) -> int:
        with interruptible(self._con):
            return super().__len__()

    def __repr__(self) -> str:
        with interruptible(self._con):
            return super().__repr__()

    def __str__(self) -> str:
        with interruptible(self._con):
            return super().__str__()

    def __getitem__(self, key: Any) -> Any:
        with interruptible(self._con):
            return watched_result(super().__getitem__(key), self._con)


class WatchedBatchReader:
    """An arrow reader of a relation's rows: each batch is read as a watched call."""

    __slots__ = ("_con", "reader")

    def __init__(self, reader: Any, con: Any) -> None:
        self.reader = reader
        self._con = con

    def read_next_batch(self) -> Any:
        with interruptible(self._con):
            return self.reader.read_next_batch()

    def read_all(self) -> Any:
        with interruptible(self._con):
            return self.reader.read_all()

    def __iter__(self) -> Iterator[Any]:
        while True:
            try:
                yield self.read_next_batch()
            except StopIteration:
                return

    def __enter__(self) -> WatchedBatchReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.reader.close()

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self.reader, name)
        return _WatchedMember(attr, self._con) if callable(attr) else attr

    def __repr__(self) -> str:
        return repr(self.reader)
