"""A decision variable's solved values, key to value, read from the solve as an Arrow table.

A problem of a million instances has a million solved values; most programs read
them through queries, never through `solved_values`. The mapping holds the
solve's columns as they came from DuckDB and makes its dictionary only when
first read, so a solve pays for no Python object per instance.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping
from typing import Any

__all__ = ["SolvedValues"]


class SolvedValues(Mapping):
    """Instance key to solved value of solution 0, in the order keys first came.

    `table` holds the columns key_id and val in the solver's row order; a key
    that repeats keeps its last value.

    >>> SolvedValues(pyarrow.table({"key_id": ["a", "b"], "val": [1.0, 2.5]}))["b"]  # doctest: +SKIP
    2.5
    """

    def __init__(self, table: Any) -> None:
        self._table: Any = table
        self._values: dict | None = None

    def _loaded(self) -> dict:
        if self._values is None:
            keys = self._table.column("key_id").to_pylist()
            values = self._table.column("val").to_pylist()
            self._values = dict(zip(keys, values, strict=True))
            self._table = None
        return self._values

    def __getitem__(self, key: Any) -> Any:
        return self._loaded()[key]

    def __iter__(self) -> Iterator:
        return iter(self._loaded())

    def __len__(self) -> int:
        return len(self._loaded())

    def __repr__(self) -> str:
        return repr(self._loaded())
