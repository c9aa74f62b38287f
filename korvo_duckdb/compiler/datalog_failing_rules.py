"""Rules whose evaluation fails on the data as it stands, set aside so the others answer.

A rule that evaluated before and now fails (a derived row its table's key
refuses, a value that does not convert) fails every evaluation that runs it,
until its data or the rule changes. It is not taken out: its data may be
mended. The driver instead evaluates every rule it does not reach, and records
the rules set aside (it and the rules reading what it derives, transitively,
with every co-writer of those relations) with the error. A question reading
none of them answers from the others; one reading any of them, and any
statement of plain SQL (which may read anything), raises that error; the next
evaluation after a write runs them all again.

    >>> blocked = rules_blocked_by(model, error)  # doctest: +SKIP
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb.compiler.datalog_catalog_sync import rule_name
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.interrupts import is_interrupt

__all__ = ["failure_message", "mark_failing_rule", "rules_blocked_by"]

_NAMED_RULE = re.compile(r"rule '([^']+)'")
# Where an error found by the library (a check of a rule's data) names its rule.
_FAILING_RULE_ATTR = "_drev_failing_rule"


def mark_failing_rule(error: BaseException, rule: Any) -> BaseException:
    """Mark `error` as a failure of `rule` on its data; answers `error`."""
    setattr(error, _FAILING_RULE_ATTR, rule)
    return error


def rules_blocked_by(model: Any, error: BaseException) -> list | None:
    """The rules `error` keeps from evaluating: the rules it names and all they reach.

    None when the error names no rule of the model, or is an interrupt, or
    every rule would be set aside (nothing is left to evaluate).
    """
    if is_interrupt(error):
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
    if len(blocked) >= len(rules):
        return None
    return [rule for rule in rules if id(rule) in blocked]


def failure_message(error: BaseException, described: str) -> str:
    """The error a read of rules set aside raises, naming them and the engine's words."""
    quoted = str(error).split("\nLINE ", 1)[0]
    words = " ".join(line.strip() for line in quoted.splitlines() if line.strip())
    return (
        f"drev: the rule(s) writing {described} cannot be evaluated on the data as it stands, so "
        f"what they derive is not current: {words.rstrip('.')}. The model's other rules are "
        "evaluated and its questions that read none of these answer; mend the data (a write "
        "that reads no other table runs without settling the rules) or replace the rule."
    )
