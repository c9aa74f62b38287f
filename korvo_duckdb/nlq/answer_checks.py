"""What generated code may answer with: plain data made inside the run, of bounded size.

The value bound to `result` leaves the sandbox: the caller keeps it, prints it
and sends it on. Anything that could still run code afterwards (a generator, a
query, a concept, a bound method, an iterator over a view of a mapping) would
run it outside the run's limits and its audit hook, so only plain data is
taken: rows, frames, scalars, and lists, tuples, sets and dicts of them, the
same kinds the isolated executor rebuilds from its child. Its size is bounded
as it would be rendered: a list shared a thousand times counts a thousand
times, so that `[[rows] * 3000] * 3000` is refused at once, not found out by the
printer after minutes. Each shared container is walked once and its size
reused, so judging costs no more than the distinct values it holds.

>>> check_answer([{"name": "Ann"}], DEFAULT_ANSWER_LIMITS)
>>> check_answer((x for x in [1]), DEFAULT_ANSWER_LIMITS)
Traceback (most recent call last):
...
korvo_duckdb.nlq.sandbox.SandboxExecutionError: the answer holds a generator, ...
"""

from __future__ import annotations

import datetime
import decimal
import functools
import uuid
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any

from korvo_duckdb.heavy_modules import numpy as np
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.nlq.sandbox_errors import SandboxExecutionError

__all__ = ["DEFAULT_ANSWER_LIMITS", "AnswerLimits", "check_answer", "rendered_bytes"]


@dataclass(frozen=True)
class AnswerLimits:
    """How large an answer may be: rows at its top level, values at every level
    (each appearance of a shared value counted), bytes of its text and numbers,
    and levels of nesting."""

    rows: int = 1_000_000
    values: int = 10_000_000
    bytes: int = 256 * 1024**2
    depth: int = 32


DEFAULT_ANSWER_LIMITS = AnswerLimits()

_PLAIN_SCALARS = (
    type(None),
    bool,
    int,
    float,
    complex,
    str,
    bytes,
    decimal.Decimal,
    datetime.date,
    datetime.datetime,
    datetime.time,
    datetime.timedelta,
    uuid.UUID,
    # Printed as its bounds, never item by item.
    range,
)


@functools.cache
def _scalars() -> frozenset:
    """The scalar kinds an answer may hold; pandas' own are read when first judged, so
    that loading this module does not load pandas."""
    return frozenset({*_PLAIN_SCALARS, pd.Timestamp, pd.Timedelta, type(pd.NaT), type(pd.NA)})


_SEQUENCES = frozenset({list, tuple, set, frozenset})
_MAPPINGS = frozenset({dict, OrderedDict})
# Column kinds whose cells are numbers, flags or times in a buffer of their own.
_NATIVE_KINDS = frozenset("biufcmM")
_WORD = 8
_PLAIN_ANSWER = "answer with rows (to_dict()), a frame (to_df()) or plain values the run has made"
_LIMIT_ADVICE = "aggregate, filter or limit the query instead"


class _Size:
    """Values, bytes and levels of one part of an answer."""

    __slots__ = ("bytes", "height", "values")

    def __init__(self, values: int = 0, size: int = 0, height: int = 0) -> None:
        self.values = values
        self.bytes = size
        self.height = height


class _Judge:
    """One answer's walk: each container sized once, every limit checked as sizes add up."""

    def __init__(self, limits: AnswerLimits) -> None:
        self.limits = limits
        self._sized: dict[int, _Size] = {}
        self._open: set[int] = set()

    def _check(self, size: _Size) -> None:
        limits = self.limits
        if size.values > limits.values:
            raise SandboxExecutionError(
                f"the answer holds more than {limits.values} values (the answer limit); "
                + _LIMIT_ADVICE
            )
        if size.bytes > limits.bytes:
            raise SandboxExecutionError(
                f"the answer is larger than {limits.bytes} bytes (the answer limit); "
                + _LIMIT_ADVICE
            )
        if size.height > limits.depth:
            raise SandboxExecutionError(
                f"the answer is nested more than {limits.depth} levels deep (the answer "
                f"limit); {_PLAIN_ANSWER}"
            )

    def rows(self, rows: int) -> None:
        if rows > self.limits.rows:
            raise SandboxExecutionError(
                f"the answer has more than {self.limits.rows} rows (the answer limit); "
                + _LIMIT_ADVICE
            )

    def size(self, value: Any) -> _Size:
        kind = type(value)
        if kind in _scalars():
            length = len(value) if kind in (str, bytes) else _WORD
            return _Size(1, length + _WORD)
        if isinstance(value, np.generic) and not isinstance(value, np.object_):
            return _Size(1, int(value.nbytes))
        key = id(value)
        known = self._sized.get(key)
        if known is not None:
            return known
        if key in self._open:
            raise SandboxExecutionError(f"the answer holds itself; {_PLAIN_ANSWER}")
        self._open.add(key)
        try:
            size = self._container(value)
        finally:
            self._open.discard(key)
        self._sized[key] = size
        return size

    def _container(self, value: Any) -> _Size:
        kind = type(value)
        total = _Size(1, _WORD)
        if kind in _SEQUENCES:
            parts: Any = value
        elif kind in _MAPPINGS:
            parts = (part for pair in value.items() for part in pair)
        elif kind is np.ndarray:
            return self._array(value)
        elif kind is pd.DataFrame:
            return self._frame(value)
        elif kind is pd.Series:
            return self._series(value)
        else:
            raise SandboxExecutionError(
                f"the answer holds a {kind.__name__}, which is not plain data; {_PLAIN_ANSWER}"
            )
        for part in parts:
            self._add(total, self.size(part))
        return total

    def _add(self, total: _Size, part: _Size) -> None:
        total.values += part.values
        total.bytes += part.bytes
        total.height = max(total.height, part.height + 1)
        self._check(total)

    def _cells(self, values: Any, dtype: Any, rows: int) -> _Size:
        """One column's cells: sized by its buffer when they are native, else one by one."""
        if getattr(dtype, "kind", "O") in _NATIVE_KINDS:
            size = _Size(rows, int(getattr(values, "nbytes", rows * _WORD)))
            self._check(size)
            return size
        total = _Size()
        for cell in values:
            self._add(total, self.size(cell))
        return total

    def _array(self, array: np.ndarray) -> _Size:
        if array.dtype.kind not in _NATIVE_KINDS and array.dtype.kind not in "OSU":
            raise SandboxExecutionError(
                f"the answer holds an array of {array.dtype}, which is not plain data; "
                + _PLAIN_ANSWER
            )
        if array.dtype.kind in _NATIVE_KINDS:
            return self._cells(array, array.dtype, int(array.size))
        return self._cells((item for item in array.flat), array.dtype, int(array.size))

    def _index(self, index: pd.Index) -> _Size:
        if isinstance(index, pd.RangeIndex):
            return _Size(1, 3 * _WORD)
        if isinstance(index, pd.MultiIndex):
            total = _Size(len(index) * index.nlevels, len(index) * index.nlevels * _WORD)
            for level in index.levels:
                self._add(total, self._index(level))
            return total
        return self._cells(index, index.dtype, len(index))

    def _frame(self, frame: pd.DataFrame) -> _Size:
        rows, columns = frame.shape
        self.rows(rows)
        # The whole shape first: a frame too large is refused before a cell is read.
        self._check(_Size(rows * columns))
        total = _Size(1, _WORD)
        for part in (self._index(frame.columns), self._index(frame.index), self.size(frame.attrs)):
            self._add(total, part)
        for position in range(columns):
            column = frame.iloc[:, position]
            self._add(total, self._cells(column.array, column.dtype, rows))
        return total

    def _series(self, series: pd.Series) -> _Size:
        self.rows(len(series))
        total = _Size(1, _WORD)
        for part in (self.size(series.name), self._index(series.index), self.size(series.attrs)):
            self._add(total, part)
        self._add(total, self._cells(series.array, series.dtype, len(series)))
        return total


def check_answer(value: Any, limits: AnswerLimits) -> None:
    """Refuse an answer that is not plain data or that passes one of `limits`,
    with a SandboxExecutionError that names the limit or the kind of value."""
    judge = _Judge(limits)
    if type(value) in (list, tuple):
        judge.rows(len(value))
    judge.size(value)


def rendered_bytes(value: Any, most: int) -> int | None:
    """About how many bytes the text of `value` takes (each appearance of a shared part
    counted), or None when it holds something other than plain data; a count past
    `most` stops there."""
    judge = _Judge(AnswerLimits(rows=2**62, values=2**62, bytes=most, depth=2**31))
    try:
        return judge.size(value).bytes
    except SandboxExecutionError as err:
        return most + 1 if "larger than" in str(err) else None
