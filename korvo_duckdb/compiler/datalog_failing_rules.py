"""Rules whose evaluation fails on the data as it stands, set aside so the others answer.

A rule that evaluated before and now fails (a derived row its table's key
refuses, a value that does not convert) fails every evaluation that runs it,
until its data or the rule changes. It is not taken out: its data may be
mended. The driver instead evaluates every rule it does not reach, and records
the rules set aside (it and the rules reading what they derive, transitively,
with every co-writer of those relations) with the error. What reads none of
what they derive goes on: a question over other relations, and a write, which
may be the very mend (its own target is no read, whatever the rules write
there). A question or statement reading any of it raises `RulesSetAside`, the
same text at every call, DuckDB's (or the engine's) error as its cause. The
first evaluation after any write, whoever asks for it, tries them again.

    >>> blocked = rules_blocked_by(model, error)  # doctest: +SKIP
    >>> set_aside_blocks(model, {"employee"}, write_target="employee")  # doctest: +SKIP
    False
"""

from __future__ import annotations

import contextlib
import re
from collections.abc import Collection, Iterator
from typing import Any, NamedTuple

from korvo_duckdb.compile_state import FailingRules, compile_state_of
from korvo_duckdb.compiler.datalog_base_writes import tables_written_by
from korvo_duckdb.compiler.datalog_catalog_sync import rule_name
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.interrupts import is_interrupt

__all__ = [
    "LIBRARY_WRITE",
    "OWN_CHECK",
    "RulesSetAside",
    "StatementReads",
    "failure_message",
    "mark_failing_rule",
    "reading_statement",
    "rules_blocked_by",
    "set_aside_blocks",
    "set_aside_error",
    "statement_reads",
]

_NAMED_RULE = re.compile(r"rule '([^']+)'")
# Where an error found by the library (a check of a rule's data) names its rule.
_FAILING_RULE_ATTR = "_drev_failing_rule"
# Where a model holds what the statement being settled for reads.
_STATEMENT_READS_ATTR = "_set_aside_statement_reads"


class RulesSetAside(ValueError):
    """A read of what rules set aside derive: they fail on the data as it stands."""


class StatementReads(NamedTuple):
    """What a statement about to run reads: the tables (lower-case, unqualified;
    None when not known) and, for a write, the table it changes."""

    tables: frozenset[str] | None
    write_target: str | None = None


# A write of the library's own (a load of facts): it reads no derived row.
LIBRARY_WRITE = StatementReads(frozenset(), "")
# The library's own checks (requirements), which judge what they read of the
# rules set aside themselves: the compile of their SQL is kept back by none.
OWN_CHECK = StatementReads(frozenset())


def mark_failing_rule(error: BaseException, rule: Any) -> BaseException:
    """Mark `error` as a failure of `rule` on its data; answers `error`."""
    setattr(error, _FAILING_RULE_ATTR, rule)
    return error


def rules_blocked_by(model: Any, error: BaseException) -> list | None:
    """The rules `error` keeps from evaluating: the rules it names and all they reach.

    None when the error names no rule of the model, or is an interrupt.
    """
    if is_interrupt(error) or isinstance(error, RulesSetAside):
        return None
    rules = list(getattr(model, "datalog_rules", None) or ())
    marked = getattr(error, _FAILING_RULE_ATTR, None)
    named = set(_NAMED_RULE.findall(str(error)))
    failing = [rule for rule in rules if rule is marked or rule_name(rule) in named]
    if not failing:
        return None
    _sccs, defining_rules, adj, *_ = compute_sccs(rules)
    reached: set[int] = set()
    stack = [prop for rule in failing for prop in rule.head_properties]
    props: list = []
    while stack:
        prop = stack.pop()
        if id(prop) in reached:
            continue
        reached.add(id(prop))
        props.append(prop)
        stack.extend(adj.get(prop, ()))
    blocked = {id(rule): rule for rule in failing}
    for prop in props:
        for rule in defining_rules.get(prop, ()):
            blocked.setdefault(id(rule), rule)
    return [rule for rule in rules if id(rule) in blocked]


def failure_message(error: BaseException, described: str, labels: dict[str, str]) -> str:
    """The error a read of rules set aside raises, naming them and the engine's words.

    `labels` gives each rule's registered name what it writes, the name the
    user knows it by ("Employee.badge"), in place of the engine's internal one.
    """
    quoted = str(error).split("\nLINE ", 1)[0]
    words = " ".join(line.strip() for line in quoted.splitlines() if line.strip())
    words = _NAMED_RULE.sub(
        lambda found: f"rule writing {labels.get(found.group(1), found.group(1))}", words
    )
    return (
        f"drev: the rule(s) writing {described} cannot be evaluated on the data as it stands, so "
        f"what they derive is not current: {words.rstrip('.')}. The model's other rules are "
        "evaluated and its questions that read none of these answer; mend the data (a write "
        "of the rows runs, and the rules are tried again after it) or replace the rule."
    )


def set_aside_error(failing: FailingRules) -> RulesSetAside:
    """The error a read of `failing` raises: its one message, the engine's error as cause."""
    error = RulesSetAside(failing.message)
    error.__cause__ = failing.cause
    return error


def set_aside_blocks(
    model: Any, reads: Collection[str] | None, write_target: str | None = None
) -> bool:
    """Whether rules set aside keep a statement from running.

    `reads` names the tables whose rows the statement reads (lower-case,
    unqualified; None: not known, which may be any); `write_target` the
    table a write changes, None for a statement that writes nothing. A
    statement is kept back when it reads a table a rule set aside writes:
    it would read rows not current. A write's own target is no read: the
    mend of a bad row is a write of that row's table, also where a rule set
    aside writes a computed column of it, and it must run (the rules are
    tried again after it).
    """
    failing = compile_state_of(model).failing
    if failing is None:
        return False
    if reads is None:
        return True
    rules = [
        rule for rule in getattr(model, "datalog_rules", None) or () if id(rule) in failing.rules
    ]
    derived = tables_written_by(model, rules)
    if derived is None:
        return True  # a table no one can place: any read may be of it
    target = (write_target or "").lower()
    return any(table.lower() in derived for table in reads if table.lower() != target)


@contextlib.contextmanager
def reading_statement(model: Any, reads: StatementReads) -> Iterator[None]:
    """Settle the model inside the block for a statement reading `reads`: rules
    set aside stop the settle only where they keep that statement back."""
    fields = model.__dict__
    before = fields.get(_STATEMENT_READS_ATTR)
    fields[_STATEMENT_READS_ATTR] = reads
    try:
        yield
    finally:
        if before is None:
            fields.pop(_STATEMENT_READS_ATTR, None)
        else:
            fields[_STATEMENT_READS_ATTR] = before


def statement_reads(model: Any) -> StatementReads | None:
    """What the statement the model is being settled for reads; None: not known."""
    fields = getattr(model, "__dict__", None)
    return None if fields is None else fields.get(_STATEMENT_READS_ATTR)
