"""Stating rules and facts on a model, and applying pending bodyless rules.

So far it holds the flush of pending rules with its three error modes; the
definitions themselves (`define`, `define_facts`) need the rule builders and
the Datalog layer and arrive with them.
"""

from __future__ import annotations

from typing import Any

__all__ = ["define", "define_facts", "flush_pending_rules"]

_DEFINITIONS_MISSING = (
    "{call}(...) needs the rule builders and the Datalog layer, which this build of "
    "korvo_duckdb does not include yet."
)


def define(model: Any, *rules: Any) -> Any:
    """Record rules, views and facts on `model`."""
    raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define"))


def define_facts(model: Any, *consequences: Any) -> Any:
    """Register each consequence as a Datalog rule without conditions."""
    raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define_facts"))


def flush_pending_rules(model: Any, on_error: str = "raise") -> Any:
    """Apply the queued bodyless rules in order.

    "raise": the first failure puts every rule not yet attempted back (the
    failing one included) and propagates. "collect" keeps failed rules queued,
    "skip" drops them; both return one `RuleResult` per rule.
    """
    from korvo_duckdb.model_requirements import RuleResult

    quiet = on_error in ("collect", "skip")
    queue = model._pending_rules
    if not queue:
        return [] if quiet else None
    taken = list(queue)
    queue.clear()
    results: list = []
    kept: list = []
    for position, rule in enumerate(taken):
        try:
            _apply_one_pending_rule(model, rule)
        except Exception as err:
            if not quiet:
                queue[:0] = taken[position:]
                raise
            results.append(RuleResult(rule, repr(rule), False, err))
            if on_error == "collect":
                kept.append(rule)
            continue
        results.append(RuleResult(rule, repr(rule), True))
    queue[:0] = kept
    return results if quiet else None


def _apply_one_pending_rule(model: Any, rule: Any) -> None:
    apply = getattr(rule, "apply", None)
    if apply is None:
        raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define"))
    apply()
