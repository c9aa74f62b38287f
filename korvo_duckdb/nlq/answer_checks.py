"""What generated code may answer with: plain data made inside the run, of bounded size.

The value bound to `result` leaves the sandbox: the caller keeps it, prints it
and sends it on. Anything that could still run code afterwards (a generator, a
query, a concept, a bound method, an iterator over a view of a mapping) would
run it outside the run's limits and its audit hook, so only plain data is
taken: rows, frames, scalars, and lists, tuples, sets and dicts of them, the
same kinds the isolated executor rebuilds from its child. Its size is bounded
as it would be rendered: a list shared a thousand times counts a thousand
times, so that `[[rows] * 3000] * 3000` is refused at once, not found out by the
printer after minutes.

>>> check_answer([{"name": "Ann"}], DEFAULT_ANSWER_LIMITS)
>>> check_answer((x for x in [1]), DEFAULT_ANSWER_LIMITS)
Traceback (most recent call last):
...
korvo_duckdb.nlq.sandbox.SandboxExecutionError: the answer holds a generator, ...
"""

from __future__ import annotations

import datetime
import decimal
import uuid
from collections import OrderedDict
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.nlq.sandbox_errors import SandboxExecutionError

__all__ = ["DEFAULT_ANSWER_LIMITS", "AnswerLimits", "check_answer"]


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

_SCALARS = frozenset(
    {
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
        pd.Timestamp,
        pd.Timedelta,
        type(pd.NaT),
        type(pd.NA),
    }
)
_SEQUENCES = frozenset({list, tuple, set, frozenset, range})
_MAPPINGS = frozenset({dict, OrderedDict})
# Column kinds whose cells are numbers, flags or times in a buffer of their own.
_NATIVE_KINDS = frozenset("biufcmM")
_WORD = 8
_PLAIN_ANSWER = "answer with rows (to_dict()), a frame (to_df()) or plain values the run has made"


class _Count:
    """The running size of one answer; refuses as soon as a limit is passed."""

    def __init__(self, limits: AnswerLimits) -> None:
        self.limits = limits
        self.values = 0
        self.bytes = 0

    def add(self, values: int, size: int) -> None:
        self.values += values
        self.bytes += size
        self.fits(0)

    def fits(self, more_values: int) -> None:
        """Refuse when `more_values` more would pass the limits."""
        if self.values + more_values > self.limits.values:
            raise SandboxExecutionError(
                f"the answer holds more than {self.limits.values} values (the answer limit); "
                "aggregate, filter or limit the query instead"
            )
        if self.bytes > self.limits.bytes:
            raise SandboxExecutionError(
                f"the answer is larger than {self.limits.bytes} bytes (the answer limit); "
                "aggregate, filter or limit the query instead"
            )


def _refuse_kind(value: Any) -> SandboxExecutionError:
    return SandboxExecutionError(
        f"the answer holds a {type(value).__name__}, which is not plain data; {_PLAIN_ANSWER}"
    )


def _scalar_size(value: Any) -> int:
    if isinstance(value, (str, bytes)):
        return len(value) + _WORD
    return 2 * _WORD


def _walk(value: Any, count: _Count, depth: int) -> None:
    if depth > count.limits.depth:
        raise SandboxExecutionError(
            f"the answer is nested more than {count.limits.depth} levels deep (the answer "
            f"limit); {_PLAIN_ANSWER}"
        )
    kind = type(value)
    if kind in _SCALARS:
        count.add(1, _scalar_size(value))
        return
    if isinstance(value, np.generic) and not isinstance(value, np.object_):
        count.add(1, int(value.nbytes))
        return
    if kind in _SEQUENCES:
        count.add(1, _WORD)
        for item in value:
            _walk(item, count, depth + 1)
        return
    if kind in _MAPPINGS:
        count.add(1, _WORD)
        for key, item in value.items():
            _walk(key, count, depth + 1)
            _walk(item, count, depth + 1)
        return
    if kind is np.ndarray:
        _walk_array(value, count, depth)
        return
    if kind is pd.DataFrame:
        _walk_frame(value, count, depth)
        return
    if kind is pd.Series:
        _walk_series(value, count, depth)
        return
    raise _refuse_kind(value)


def _walk_array(array: np.ndarray, count: _Count, depth: int) -> None:
    if array.dtype.kind in _NATIVE_KINDS:
        count.add(int(array.size), int(array.nbytes))
        return
    if array.dtype.kind not in "OSU":
        raise _refuse_kind(array)
    count.add(1, _WORD)
    for item in array.flat:
        _walk(item.item() if isinstance(item, np.generic) else item, count, depth + 1)


def _walk_cells(values: Any, dtype: Any, rows: int, count: _Count, depth: int) -> None:
    """One column's cells: counted by its buffer when they are native, else one by one."""
    if getattr(dtype, "kind", "O") in _NATIVE_KINDS:
        count.add(rows, int(getattr(values, "nbytes", rows * _WORD)))
        return
    for cell in values:
        _walk(cell, count, depth + 1)


def _walk_index(index: pd.Index, count: _Count, depth: int) -> None:
    if isinstance(index, pd.RangeIndex):
        count.add(1, 3 * _WORD)
        return
    if isinstance(index, pd.MultiIndex):
        for level in index.levels:
            _walk_index(level, count, depth + 1)
        count.add(len(index) * index.nlevels, len(index) * index.nlevels * _WORD)
        return
    _walk_cells(index, index.dtype, len(index), count, depth)


def _check_rows(rows: int, count: _Count) -> None:
    if rows > count.limits.rows:
        raise SandboxExecutionError(
            f"the answer has more than {count.limits.rows} rows (the answer limit); "
            "aggregate, filter or limit the query instead"
        )


def _walk_frame(frame: pd.DataFrame, count: _Count, depth: int) -> None:
    rows = len(frame)
    _check_rows(rows, count)
    # The whole shape first: a frame too large is refused before a cell is read.
    count.fits(rows * frame.shape[1])
    _walk_index(frame.columns, count, depth + 1)
    _walk_index(frame.index, count, depth + 1)
    _walk(dict(frame.attrs), count, depth + 1)
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        _walk_cells(column.array, column.dtype, rows, count, depth + 1)


def _walk_series(series: pd.Series, count: _Count, depth: int) -> None:
    _check_rows(len(series), count)
    _walk(series.name, count, depth + 1)
    _walk_index(series.index, count, depth + 1)
    _walk(dict(series.attrs), count, depth + 1)
    _walk_cells(series.array, series.dtype, len(series), count, depth + 1)


def check_answer(value: Any, limits: AnswerLimits) -> None:
    """Refuse an answer that is not plain data or that passes one of `limits`,
    with a SandboxExecutionError that names the limit or the kind of value."""
    count = _Count(limits)
    if type(value) in (list, tuple):
        _check_rows(len(value), count)
    _walk(value, count, 0)
