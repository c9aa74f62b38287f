"""Stating rules and facts on a model, and applying pending bodyless rules.

`define` sends plain facts to the fact loader at once and queues a call that
reads other data as a pending bodyless rule; the flush applies pending rules
with its three error modes. A pending rule that only states facts is loaded
like a plain fact; view concepts, standing rules, computed property values
and `define_facts` need the query compiler and the Datalog layer and arrive
with them.
"""

from __future__ import annotations

from typing import Any

__all__ = ["define", "define_facts", "flush_pending_rules"]

_DEFINITIONS_MISSING = (
    "{call}(...) needs the rule builders and the Datalog layer, which this build of "
    "korvo_duckdb does not include yet."
)


def define(model: Any, *rules: Any) -> Any:
    """Record rules, views and facts on `model`.

    Plain facts are loaded at once and the model is returned; a call with a rule
    head (a relationship or property call, an expression, or a creation whose
    values read other data) becomes one pending `RuleBuilder`, returned.
    """
    from korvo_duckdb.concept import Concept

    if len(rules) == 2 and isinstance(rules[0], Concept) and hasattr(rules[1], "select"):
        raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define(concept, query)"))
    if _is_rule_head(rules):
        from korvo_duckdb.model_helpers import RuleBuilder

        return RuleBuilder(model, rules)
    from korvo_duckdb.loader import load_facts

    load_facts(model, rules)
    return model


def _is_rule_head(rules: tuple) -> bool:
    from korvo_duckdb.aggregate_expression import AggregateExpression
    from korvo_duckdb.concept import Concept, ConceptReference, EntityCreation
    from korvo_duckdb.expression import (
        Expression,
        FunctionCallExpression,
        PropertyReference,
        PropertyReferenceCall,
        RelationshipCall,
    )

    reading = (
        Concept,
        ConceptReference,
        Expression,
        FunctionCallExpression,
        PropertyReference,
        AggregateExpression,
    )
    for rule in rules:
        if isinstance(rule, (RelationshipCall, PropertyReferenceCall, Expression)):
            return True
        if isinstance(rule, EntityCreation) and any(
            isinstance(value, reading) for value in rule._properties.values()
        ):
            return True
    return False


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
    if apply is not None:
        apply()
        return
    consequences = tuple(getattr(rule, "consequences", ()))
    if len(consequences) == 1 and _is_computed_value(consequences[0]):
        raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define(computed value)"))
    if _standing_rule_sources(consequences):
        raise NotImplementedError(_DEFINITIONS_MISSING.format(call="define(standing rule)"))
    from korvo_duckdb.loader import load_facts

    load_facts(model, consequences)


def _is_computed_value(consequence: Any) -> bool:
    """Whether one consequence assigns a property a value computed over its concept."""
    from korvo_duckdb.concept import Concept, ConceptReference
    from korvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall

    if isinstance(consequence, PropertyReferenceCall):
        subject, value = consequence.prop_ref.concept_ref, consequence.target
    elif (
        isinstance(consequence, Expression)
        and consequence.op in ("=", "==")
        and isinstance(consequence.left, PropertyReference)
    ):
        subject, value = consequence.left.concept_ref, consequence.right
    else:
        return False
    if "wrapper" in getattr(value, "__dict__", {}):
        return False
    if isinstance(value, (Concept, ConceptReference, tuple, list)):
        return False
    return not getattr(subject, "__dict__", {}).get("lookup_fields")


def _standing_rule_sources(consequences: tuple) -> list:
    """The other concepts a single entity creation reads (empty: a one-time write)."""
    from korvo_duckdb.concept import Concept, ConceptReference, EntityCreation
    from korvo_duckdb.expression import PropertyReference

    if len(consequences) != 1 or not isinstance(consequences[0], EntityCreation):
        return []
    head = consequences[0]
    head_concept = head.__dict__.get("concept")
    if head_concept is None:
        head_concept = head._concept
    head_concept = getattr(head_concept, "__dict__", {}).get("concept", head_concept)
    found: list = []
    for value in head._properties.values():
        if isinstance(value, PropertyReference):
            offered = value.concept_ref
        elif isinstance(value, (Concept, ConceptReference)):
            offered = value
        else:
            continue
        if getattr(offered, "__dict__", {}).get("lookup_fields"):
            continue
        candidate = offered.__dict__.get("concept", offered)
        if (
            isinstance(candidate, Concept)
            and candidate is not head_concept
            and all(candidate is not seen for seen in found)
        ):
            found.append(candidate)
    return found
