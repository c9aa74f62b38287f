"""Evaluating a model's Datalog rules in the engine.

So far it holds the entry the settle loop calls, `evaluate_datalog_rules`, with
its bookkeeping of the model's dirty flags; stratification, semirings, magic
sets and incremental evaluation arrive with the Datalog layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.datalog_rule import DatalogRule

__all__ = ["DatalogRule", "evaluate_datalog_rules", "evaluate_datalog_rules_incremental"]

_EVALUATION_MISSING = (
    "the model has where(...).define(...) or define_facts(...) rules, and evaluating them "
    "needs the Datalog layer, which this build of korvo_duckdb does not include yet."
)


def evaluate_datalog_rules(model: Any) -> None:
    """Evaluate `model`'s rules when they are dirty; nothing while evaluation is deferred.

    A successful evaluation clears `datalog_dirty` and `_datalog_data_dirty` and
    records the rule list it evaluated.
    """
    if getattr(model, "_deferring_evaluation", False) or not model.datalog_dirty:
        return
    rules = list(model.datalog_rules)
    if rules:
        # Refused without a statement: a failing statement here would abort the
        # transaction of whatever statement the settle runs before.
        raise NotImplementedError(_EVALUATION_MISSING)
    model.datalog_dirty = False
    model._datalog_data_dirty = False
    model._datalog_evaluated_rules = rules


def evaluate_datalog_rules_incremental(model: Any, on_error: str = "collect") -> list:
    """Evaluate `model`'s rules group by group, one `RuleResult` per rule.

    Until the rules are split into dependency groups, all rules form one group.
    A group that fails reports each of its rules as failed; "skip" then drops
    them for good, any other mode keeps them and leaves the rules dirty.
    """
    from korvo_duckdb.model_requirements import RuleResult

    every_rule = list(getattr(model, "datalog_rules", None) or ())
    groups = [every_rule] if every_rule else []
    succeeded: list = []
    results: list = []
    for group in groups:
        model.datalog_rules[:] = [*succeeded, *group]
        model.datalog_dirty = True
        try:
            evaluate_datalog_rules(model)
        except Exception as error:  # noqa: BLE001 - reported through the results
            results.extend(RuleResult(rule, _describe_rule(rule), False, error) for rule in group)
            continue
        succeeded.extend(group)
        results.extend(RuleResult(rule, _describe_rule(rule), True) for rule in group)
    if on_error == "skip":
        if len(succeeded) != len(every_rule):
            # The dropped rules must leave the engine's catalog too.
            model._schema_dirty = True
        model.datalog_rules[:] = succeeded
        model.datalog_dirty = False
    else:
        model.datalog_rules[:] = every_rule
        model.datalog_dirty = True
    return results


def _describe_rule(rule: Any) -> str:
    """A readable label of a rule, from what its head writes."""
    heads = sorted(str(getattr(prop, "name", prop)) for prop in rule.head_properties)
    return ", ".join(heads) or repr(list(rule.consequences))
