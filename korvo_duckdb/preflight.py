"""The one step before a statement of plain SQL runs through a model's connection.

Every road of plain SQL on `model.con` and its cursors (`execute`, `sql`,
`query`, `executemany`, `from_query`, `table`, `view`) calls `before_statement`
once, before the statement runs. It is given what the statement reads and
brings exactly that up to date, in one order: queued facts land, then the
rules deriving a table the statement reads are evaluated; the catalog's
queued registrations go out after it, in the proxy, as before any
statement.

What a statement reads is DuckDB's answer (`statement_reads`), the target of
a write counted as read (a hand write into a derived table waits for its
rules). The step then decides:

- a statement reading no derived table (BEGIN, COMMIT, a read of a base
  table, a write to a table no rule reads) settles nothing: the rules stay
  due for the next statement that reads what they derive;
- a statement whose reads cannot be known, or that reads a derived table,
  settles the rules as before; when a rule is set aside on its data, the
  statement runs as long as it reads nothing that rule (or a rule reading
  it) writes, and raises the rule's error otherwise;
- facts still queued land before any statement, in the order they were
  stated, and the rules due settle with them.

    >>> model.con.execute("SELECT count(*) FROM stops").fetchall()  # doctest: +SKIP
    [(1500,)]

`entries(model)` counts the statements that entered the step, for the
tests that hold each statement to one entry.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.datalog_base_writes import derived_tables, reads_no_rows
from korvo_duckdb.compiler.datalog_failing_rules import set_aside_blocks, set_aside_error
from korvo_duckdb.library_log import log
from korvo_duckdb.statement_reads import tables_read, write_reads

__all__ = ["before_statement", "entries", "statement_read_set"]

# How many read sets a connection keeps at most: a program sends few texts many times.
_KEPT_READS = 512

# Where a model counts the statements that entered the step.
_ENTRIES_ATTR = "_preflight_entries"


def entries(model: Any) -> int:
    """How many statements entered the step on `model` since it was made."""
    return int(getattr(model, "__dict__", {}).get(_ENTRIES_ATTR, 0))


def statement_read_set(
    binder: Callable[[], Any],
    text: str,
    kept: dict[str, frozenset[str] | None],
    written_table: Callable[[str], str | None],
) -> frozenset[str] | None:
    """The tables `text` reads, its write target (`written_table(text)`) among
    them; None: unknown.

    Answers kept in `kept` by text are given again. A statement reading no
    rows reads nothing; a write reading nothing but its target is told from
    its text; anything else is bound on `binder()`, a connection of its own
    to the statement's database (a refused bind must not end the caller's
    transaction).
    """
    if text in kept:
        return kept[text]
    if reads_no_rows(text):
        found: frozenset[str] | None = frozenset()
    else:
        written = written_table(text)
        found = write_reads(text, written) if written else None
        if found is None:
            found = tables_read(binder(), text, kept)
            if found is not None and written:
                found = found | {written}
    if len(kept) >= _KEPT_READS:
        kept.clear()
    kept[text] = found
    return found


def before_statement(
    model: Any,
    read_set: Callable[[], frozenset[str] | None],
    settle: Callable[[frozenset[str] | None], None],
    opens_transaction: Callable[[], bool] = lambda: False,
    write_target: str | None = None,
) -> None:
    """Bring up to date what a statement reads before it runs.

    `read_set` gives the tables it reads (None: any table), asked only when
    some rule is due; `settle` settles the whole model for a statement
    reading what it is given (queued facts, then every rule due) and raises
    what it could not settle. A statement for which `opens_transaction`
    answers true reads nothing, but the rules due settle before it (they
    cannot be evaluated inside the transaction), and rules set aside do not
    keep it from running. `write_target` is the table a write changes: rules
    set aside never keep a write from its own table, the mend of a bad row.
    """
    fields = model.__dict__
    fields[_ENTRIES_ATTR] = fields.get(_ENTRIES_ATTR, 0) + 1
    state = compile_state_of(model)
    opening = opens_transaction()
    if getattr(model, "_pending_rules", None):
        # Queued facts land before the statement, whatever it reads, in the
        # order they were stated (outside a transaction it opens).
        settle(frozenset() if opening else _known_reads(model, read_set))
        return
    if "flush_and_evaluate" not in fields and not state.rules_due():
        return
    reads: frozenset[str] | None = frozenset() if opening else _known_reads(model, read_set)
    if not opening and reads is not None:
        derived = derived_tables(model)
        if derived is not None and reads.isdisjoint(derived):
            return
        if _reads_only_settled(model, state, reads, write_target):
            return
    try:
        settle(reads)
    except Exception as error:
        if opening:
            # BEGIN reads nothing: it runs, and the rules stay due for the
            # first statement reading what they derive, which raises this.
            log.debug("transaction opened with rules unsettled: %s", error)
            return
        if reads is None or not _reads_only_settled(model, state, reads, write_target):
            raise
        # The rules this statement reads were evaluated; only rules it does not
        # read were set aside, and a read of theirs raises the error.
        log.debug("statement runs beside rules set aside: %s", state.failing)
        return
    failing = state.failing
    if failing is not None and not opening and not state.rules_dirty:
        if reads is None or not _reads_only_settled(model, state, reads, write_target):
            # A settle that found nothing to run (only tables no rule reads
            # were written) leaves rules set aside as they were: what they
            # derive is still not current, and the statement reads it.
            raise set_aside_error(failing)


def _known_reads(
    model: Any, read_set: Callable[[], frozenset[str] | None]
) -> frozenset[str] | None:
    # Incremental views over the rules are kept current write by write.
    return None if getattr(model, "enable_fivm_bridge", False) else read_set()


def _reads_only_settled(
    model: Any, state: Any, reads: frozenset[str], write_target: str | None
) -> bool:
    """Whether every rule due is one set aside on its data, and `reads` reads none of
    the tables those rules (with their readers) write but the write's own target."""
    if state.failing is None or state.rules_dirty or state.goal_directed:
        return False
    return not set_aside_blocks(model, reads, write_target)
