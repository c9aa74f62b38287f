"""A decision variable's solved values: a plain dict of key to value, made when first read.

A problem of a million instances has a million solved values; most programs read
them through queries, never through `solved_values`. A solve leaves the means of
reading its solution rows; the first read of `solved_values` turns them into
the dict, so a solve pays for no Python object per instance and the caller
always gets a real dict (it serialises, copies and compares as one).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

__all__ = ["SolvedValuesSlot"]


class SolvedValuesSlot:
    """The descriptor behind `ProblemVariable.solved_values`.

    Assigning a dict sets it; `expect(owner, read)` leaves `read` (returning an
    Arrow table of key_id and val in the solver's row order) to make the dict
    at the first read. A key that repeats keeps its last value.
    """

    def __set_name__(self, owner: type, name: str) -> None:
        self._values = f"_{name}"
        self._pending = f"_{name}_pending"

    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        if instance is None:
            return self
        fields = instance.__dict__
        read: Callable[[], Any] | None = fields.get(self._pending)
        if read is not None:
            table = read()
            keys = table.column("key_id").to_pylist()
            values = table.column("val").to_pylist()
            fields[self._values] = dict(zip(keys, values, strict=True))
            fields[self._pending] = None
        return fields.get(self._values, {})

    def __set__(self, instance: Any, values: dict) -> None:
        instance.__dict__[self._pending] = None
        instance.__dict__[self._values] = values

    def expect(self, instance: Any, read: Callable[[], Any]) -> None:
        """The next read of the values calls `read` for the solve's rows."""
        instance.__dict__[self._values] = {}
        instance.__dict__[self._pending] = read

    def is_empty(self, instance: Any) -> bool:
        """Whether the values are known to be none, without making the dict."""
        fields = instance.__dict__
        return fields.get(self._pending) is None and not fields.get(self._values)
