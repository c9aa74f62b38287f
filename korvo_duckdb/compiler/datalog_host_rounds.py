"""The rules' evaluation inside the caller's open transaction, on the caller's connection.

The engine writes derived rows through its own connection, which sees
committed rows only: inside a transaction that wrote a table a rule reads,
its evaluation would derive from the committed rows, and a read of the
derived table would answer over data the transaction no longer holds. Here
the engine plans the same SQL rounds, a few commands at a time, up to the
next write whose count they need (`drev_datalog_host_rounds`), and each runs
on the model's own connection, inside the caller's statements: the rounds
read the rows that transaction sees, their writes belong to it, and its
ROLLBACK undoes them.

A command that fails aborts the caller's transaction (DuckDB refuses any
statement of it but ROLLBACK), so its error says so.

    >>> run_rounds_in_transaction(model, None)  # doctest: +SKIP
"""

from __future__ import annotations

import json
from typing import Any

import duckdb

from korvo_duckdb.interrupts import interruptible

__all__ = ["TransactionAbortedByRules", "run_rounds_in_transaction"]

_NEXT_COMMANDS = "SELECT drev_datalog_host_rounds(?, ?)"


class TransactionAbortedByRules(ValueError):
    """A rule's statement failed inside the caller's transaction, which DuckDB then
    holds aborted: only a ROLLBACK ends it."""


def run_rounds_in_transaction(
    model: Any, names: set[str] | None, labels: dict[str, str] | None = None
) -> None:
    """Evaluate the strata of the rules `names` (None: every rule) by statements on
    `model`'s connection, inside the transaction open on it.

    The engine answers the next commands from the counts the earlier writes
    answered, so the counts go back with each call, in order. `labels` gives a
    rule's registered name what the user knows it by ("Employee.manager"). A
    failed command leaves the transaction aborted: its COMMIT is refused.
    """
    raw = getattr(model.con, "_con", model.con)
    listed = "all" if names is None else json.dumps(sorted(names))
    answered: list[str] = []
    while True:
        found = _run(model, raw, "", _NEXT_COMMANDS, labels, [listed, ",".join(answered)])
        step = found[0][0] if found else None
        if step is None:
            return
        finished, *commands = step
        rows: list = []
        for rule, statement in zip(commands[::2], commands[1::2], strict=True):
            rows = _run(model, raw, rule, statement, labels)
        if finished == "1":
            return
        answered.append(str(_changed(commands[-1], rows)))


def _run(
    model: Any,
    raw: Any,
    rule: str,
    statement: str,
    labels: dict[str, str] | None,
    params: list | None = None,
) -> list:
    """The rows `statement` of the rule `rule` (empty: of the rounds' planning)
    answers, run on `raw`; a failure is the caller's transaction's end, and says so."""
    rows: list = []
    try:
        with interruptible(raw):
            rows = raw.execute(statement, params).fetchall()
    except duckdb.Error as error:
        label = (labels or {}).get(rule, rule)
        named = f"the rule writing {label}" if rule else "the rules' evaluation"
        note = getattr(model.con, "note_aborted_by_library", None)
        if note is not None:
            note(f"{named} failed: {error}")
        raise TransactionAbortedByRules(
            f"drev: {named} failed inside the open transaction, which the rules' rows are "
            f"derived in: {error}. The transaction can only be rolled back now (ROLLBACK); "
            "what it wrote is lost."
        ) from error
    return rows


def _changed(statement: str, rows: list) -> int:
    """The rows a write changed, as DuckDB answers it (one count); 0 for a read and
    for a statement that answers none (DDL), as the engine's own connection counts."""
    if statement.lstrip()[:6].upper() in ("SELECT", "WITH  ", "DESCRI"):
        return 0
    if len(rows) == 1 and len(rows[0]) == 1 and isinstance(rows[0][0], int):
        return int(rows[0][0])
    return 0
