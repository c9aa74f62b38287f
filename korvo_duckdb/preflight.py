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

A question (`to_df`, `to_dict`, `to_sql`, a set operation, a problem's
solve, a prediction) takes the same step once, `before_question`, given the
check that settles what it reads: the requirement and identity checks with
the rules it reads settled first, then the rules still due for it, then the
test whether the engine's catalog holds the model as it stands. The
library's own statements inside the question do not enter again.

`entries(model)` counts the statements and questions that entered the step,
for the tests that hold each to one entry.

A program sends the same few texts many times, so a text the step found
nothing to do for is remembered (in `quiet`, kept beside the connection's
read sets) with what that judgement rested on. For a text reading no derived
table that is the rules alone (the tables they derive), so the read right
after an edit passes at once; for any other, the write clock, the rule list,
and whether rules were due, restricted or set aside, so any write, rule or
evaluation since judges it afresh.
"""

from __future__ import annotations

import contextlib
import threading
from collections.abc import Callable, Iterator
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import catalog_is_current
from korvo_duckdb.compiler.datalog_base_writes import derived_tables, reads_no_rows
from korvo_duckdb.compiler.datalog_failing_rules import set_aside_blocks, set_aside_error
from korvo_duckdb.library_log import log
from korvo_duckdb.statement_reads import tables_read, write_reads

__all__ = [
    "before_question",
    "before_statement",
    "entries",
    "remembered_quiet",
    "serves_question",
    "serving_question",
    "statement_read_set",
]

# How many read sets a connection keeps at most: a program sends few texts many times.
_KEPT_READS = 512

# Where a model counts the statements that entered the step.
_ENTRIES_ATTR = "_preflight_entries"
# Where a model keeps the threads serving a question on it: thread to depth.
_SERVING_ATTR = "_serving_threads"


def entries(model: Any) -> int:
    """How many statements entered the step on `model` since it was made."""
    return int(getattr(model, "__dict__", {}).get(_ENTRIES_ATTR, 0))


def before_question(
    model: Any,
    check: Callable[[], None],
    evaluate: Callable[[], None] | None = None,
    entered: bool = False,
) -> bool:
    """The one step before a question, in order: `check` (the road's requirement
    and key checks, settling the rules the question reads first, or settling
    alone), then `evaluate` when rules are still due for it (an earlier
    evaluation restricted to another question's constants), then the catalog.

    `entered`: the question entered already, on a road that declined it after
    its own step (a search from its constants, which settles nothing); the
    road taking it over brings up to date what it reads, as one entry. A
    question the library asks while this thread serves another (a
    prediction's selections, a split's outer query) is part of that one: its
    checks run, and it is not counted again.

    Returns whether the engine's catalog holds the model as it stands: when it
    does not, the road compiles afresh, which registers it again. What the
    checks raise reaches the question's caller.
    """
    fields = model.__dict__
    # the question's own service is the first on this thread
    if not entered and fields.get(_SERVING_ATTR, {}).get(threading.get_ident(), 0) <= 1:
        fields[_ENTRIES_ATTR] = fields.get(_ENTRIES_ATTR, 0) + 1
    check()
    if evaluate is not None and compile_state_of(model).rules_due():
        evaluate()
    return catalog_is_current(model)


@contextlib.contextmanager
def serving_question(model: Any) -> Iterator[None]:
    """While a question runs on this thread: the library's own statements on the
    model's connection from this thread take no step of their own, the question
    having taken its step (`before_question`) for what it reads. Another
    thread's statements meanwhile (beside a prediction's reads, which hold no
    lock) take theirs."""
    serving = model.__dict__.setdefault(_SERVING_ATTR, {})
    thread = threading.get_ident()
    serving[thread] = serving.get(thread, 0) + 1
    try:
        yield
    finally:
        if serving[thread] == 1:
            del serving[thread]
        else:
            serving[thread] -= 1


def serves_question(model: Any) -> bool:
    """Whether this thread serves a question on `model` (`serving_question`)."""
    serving = getattr(model, "__dict__", {}).get(_SERVING_ATTR)
    return bool(serving) and threading.get_ident() in serving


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


def _quiet_stamp(model: Any, state: Any) -> tuple:
    """What a judgement that a statement needs nothing rests on, besides its text
    and the read sets kept (forgotten when the schema may have changed): plain
    values, compared at once. The objects named by identity are kept beside it
    (`_remember_quiet`), so their identities are not given to others meanwhile."""
    rules = getattr(model, "datalog_rules", None) or ()
    return (
        state.write_epochs.clock,
        state.rules_dirty,
        state.goal_directed,
        id(state.failing),
        len(rules),
        id(rules[-1]) if rules else 0,
        # an instance's switch: a look-up that misses would raise and catch inside
        model.__dict__.get("enable_fivm_bridge", False),
    )


def remembered_quiet(model: Any, quiet: dict[str, tuple], text: str) -> bool:
    """Whether `text` enters the step and is let through at once: it needed nothing
    when last judged, and what that rested on stands. Counted as an entry when so;
    otherwise `before_statement` follows and counts it."""
    kept = quiet.get(text)
    if kept is None:
        return False
    fields = model.__dict__
    # the model's own fields, looked up without its class's attribute search
    if fields.get("_pending_rules") or "flush_and_evaluate" in fields:
        return False
    if kept[0] is None:
        # read no derived table: stands while the rules derive the same tables
        # (the same kept answer) and no incremental view may read more
        if fields.get("enable_fivm_bridge", False):
            return False
        rules = fields.get("datalog_rules")
        changes = getattr(rules, "changes", None)
        if changes is None or rules is not kept[2] or changes != kept[3]:
            # the rule list changed, or does not count its changes: asked in full
            if derived_tables(model) is not kept[1]:
                return False
            quiet[text] = (None, kept[1], rules, changes)
    elif kept[0] != _quiet_stamp(model, compile_state_of(model)):
        return False
    fields[_ENTRIES_ATTR] = fields.get(_ENTRIES_ATTR, 0) + 1
    return True


def before_statement(
    model: Any,
    read_set: Callable[[], frozenset[str] | None],
    settle: Callable[[frozenset[str] | None], None],
    opens_transaction: Callable[[], bool] = lambda: False,
    write_target: str | None = None,
    quiet: dict[str, tuple] | None = None,
    text: str = "",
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
    `quiet` remembers, by `text`, the statements found to need nothing
    (`remembered_quiet` lets them through next time).
    """
    fields = model.__dict__
    fields[_ENTRIES_ATTR] = fields.get(_ENTRIES_ATTR, 0) + 1
    state = compile_state_of(model)
    pending = getattr(model, "_pending_rules", None)
    overridden = "flush_and_evaluate" in fields
    stamp: tuple | None = None
    if quiet is not None and text and not pending and not overridden:
        stamp = _quiet_stamp(model, state)
    opening = opens_transaction()
    if pending:
        # Queued facts land before the statement, whatever it reads, in the
        # order they were stated (outside a transaction it opens).
        settle(frozenset() if opening else _known_reads(model, read_set))
        return
    if not overridden and not state.rules_due():
        if write_target is not None and stamp is not None and not opening:
            # A write moves the write clock itself, so a judgement resting on the
            # clock would never stand again: one resting on what it reads does.
            reads = _known_reads(model, read_set)
            if reads is not None and _reads_no_derived_table(model, quiet, text, reads):
                return
        _remember_quiet(model, quiet, text, stamp)
        return
    reads: frozenset[str] | None = frozenset() if opening else _known_reads(model, read_set)
    if not opening and reads is not None:
        if _reads_no_derived_table(model, quiet if stamp is not None else None, text, reads):
            return
        if _reads_only_settled(model, state, reads, write_target):
            _remember_quiet(model, quiet, text, stamp)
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


def _reads_no_derived_table(
    model: Any, quiet: dict[str, tuple] | None, text: str, reads: frozenset[str]
) -> bool:
    """Whether `reads` holds no table a rule derives; if so, `text` is remembered in
    `quiet` (when given) as needing nothing while the rules derive the same tables."""
    derived = derived_tables(model)
    if derived is None or not reads.isdisjoint(derived):
        return False
    if quiet is not None:
        # beside the rule list the answer was found for, and its count of
        # changes then (a list that counts none is asked in full)
        rules = model.__dict__.get("datalog_rules")
        _keep_quiet(quiet, text, (None, derived, rules, getattr(rules, "changes", None)))
    return True


def _remember_quiet(
    model: Any, quiet: dict[str, tuple] | None, text: str, stamp: tuple | None
) -> None:
    """Remember that `text` needed nothing while `stamp` stands."""
    if quiet is None or stamp is None:
        return
    rules = getattr(model, "datalog_rules", None) or ()
    # the set-aside record and the last rule, held so their identities stay theirs
    _keep_quiet(quiet, text, (stamp, compile_state_of(model).failing, rules[-1] if rules else None))


def _keep_quiet(quiet: dict[str, tuple], text: str, judgement: tuple) -> None:
    if len(quiet) >= _KEPT_READS:
        quiet.clear()
    quiet[text] = judgement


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
