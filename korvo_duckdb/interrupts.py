"""Interrupts that stop the work.

DuckDB reports a statement stopped by Ctrl-C (or by `interrupt()`) as an
ordinary error, "Query interrupted", which every `except Exception` on the
library's roads would take for a failure to work around: a query was run again,
a rule's settle reported and moved on. Where the library runs a statement it
turns that error back into the `KeyboardInterrupt` it was, which those handlers
let through to the caller.
"""

from __future__ import annotations

import duckdb

__all__ = ["is_interrupt", "raise_if_interrupt"]


def is_interrupt(error: BaseException) -> bool:
    """Whether `error` is DuckDB's report of a statement it stopped on request.

    >>> is_interrupt(RuntimeError("Query interrupted"))
    True
    >>> is_interrupt(RuntimeError("Binder Error: no such column"))
    False
    """
    if isinstance(error, duckdb.InterruptException):
        return True
    return isinstance(error, RuntimeError) and str(error).startswith("Query interrupted")


def raise_if_interrupt(error: BaseException) -> None:
    """Raise `KeyboardInterrupt` in place of `error` when it reports an interrupt."""
    if is_interrupt(error):
        raise KeyboardInterrupt(str(error)) from error
