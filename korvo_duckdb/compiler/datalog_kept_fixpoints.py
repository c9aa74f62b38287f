"""Which of the engine's kept fixpoints still describe their tables, before an evaluation.

After a whole evaluation of a recursive relation the engine keeps its
fixpoint in memory, and the next evaluation after an edit that only adds
base rows extends it by what those rows derive and inserts just the new
pairs, never reading the derived table back. That holds only while the
table and its track table hold what the engine last wrote. The engine sees
its own writes; the model sees every other write through its connection
(write epochs), and writes made around it are announced by the catch-up
(`model.datalog_dirty = True`, which stamps every table). So before each
evaluation the model tells the engine to forget the derived tables written
since it last saw the rules write them:

- a table the rules wrote whose epoch moved since their last write of it
  was written by someone else (a row stored by hand, a DELETE, a DROP);
- a write to one of the engine's own tables (`__drev_...`), a rule whose
  tables no one can place, or incremental views over the rules (which copy
  into derived tables themselves) forget everything;
- after the evaluation, the epochs the rules' own writes gave their tables
  are recorded as the engine's.

Nothing is sent while no derived table was written around the rules, which
is the common case: an edit of a base table.

    >>> forget_tables_written_around(model)  # doctest: +SKIP
    >>> rules_wrote(model, {"rel_stops_reaches_stops"})  # doctest: +SKIP
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.datalog_base_writes import derived_tables

__all__ = ["forget_tables_written_around", "rules_wrote"]

_FORGET = "SELECT drev_datalog_forget_kept(?);"
_ENGINE_TABLES = "__drev_"


def _stale_tables(model: Any) -> list[str] | None:
    """The tables the rules wrote that were written around them since (None: all)."""
    state = compile_state_of(model)
    epochs = state.write_epochs
    recorded = state.rule_write_epochs
    if any(
        name.startswith(_ENGINE_TABLES) and epoch > state.rule_write_clock
        for name, epoch in epochs.tables.items()
    ):
        return None
    if derived_tables(model) is None or getattr(model, "enable_fivm_bridge", False):
        # a rule no one can place, or incremental views copying into derived tables
        return None
    # The engine keeps only what the rules wrote, and each of its writes is recorded.
    return [table for table, epoch in sorted(recorded.items()) if epochs.epoch(table) != epoch]


def forget_tables_written_around(model: Any) -> None:
    """Have the engine forget what it kept of derived tables written around the rules.

    Runs before an evaluation statement, on the model's connection. A model
    whose rules never wrote holds nothing the engine kept for it: the
    engine's kept fixpoints are bound to the catalog registration the model
    made, so another model's never stand for this one's.
    """
    state = compile_state_of(model)
    if not state.rule_write_epochs:
        return
    stale = _stale_tables(model)
    if stale == []:
        return
    model.con.execute(_FORGET, ["all" if stale is None else json.dumps(stale)]).fetchall()
    # The engine holds nothing for them now: their next evaluation derives them whole.
    rules_wrote(model, stale if stale is not None else derived_tables(model) or ())


def rules_wrote(model: Any, tables: Iterable[str]) -> None:
    """Record the epochs `tables` have now as the engine's own (its evaluation wrote them)."""
    state = compile_state_of(model)
    epochs = state.write_epochs
    for table in tables:
        state.rule_write_epochs[table.lower()] = epochs.epoch(table)
    state.rule_write_clock = epochs.clock
