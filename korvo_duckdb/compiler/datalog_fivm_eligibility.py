"""Which recursive relations incremental views can keep instead of the engine's fixpoint.

Two shapes qualify, each a recursive component of its own that takes part in
no negated and no aggregated dependency:

- a Boolean relationship stored in a bridge table, with exactly one rule that
  reads it and no head aggregate in any of its rules (reachability);
- a numeric property whose semiring is tropical or real, walked along one
  bridge-table relationship that carries one numeric weight, with base rules
  that each give one key a constant (single-source shortest distance).

Neither shape may read a relation that rules derive: rule evaluation writes
such a relation's rows inside the engine, where no view learns of them, so a
view over it would answer without them. Such a relation is left to the engine,
and why is recorded in the model's `fivm_bridge_refusals` (relation name to
reason); so is one whose view the engine refused to register (the bridge
records it, with the rules it was refused for, in `_fivm_bridge_refused`).

The answer depends on nothing but the model's `enable_fivm_bridge` switch and
its rules and declarations, so the rule driver and the catalog registration,
which ask independently, agree. Relations, rules and semirings are compared by
identity: a declaration's `==` builds an expression.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.datalog_bound_constants import _detect_bound_constants
from korvo_duckdb.compiler.datalog_helpers import get_dest_table
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.compiler.datalog_semiring import REAL, TROPICAL, _numeric_body_columns, _type_name
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.storage_mapping import JoinTable

__all__ = ["get_fivm_eligible_relations", "note_registration_refused"]

_WEIGHT_TYPES = ("Float", "Integer")
_REFUSALS_ATTR = "fivm_bridge_refusals"


def _contains(items: Any, target: Any) -> bool:
    return any(item is target for item in items)


def _reads_itself(rule: Any, p: Any) -> bool:
    return any(prop is p for prop, _kind in rule.body_properties)


def _on_edge(edges: set, p: Any) -> bool:
    return any(read is p or written is p for read, written in edges)


def _is_join_table_relationship(prop: Any) -> bool:
    return isinstance(prop, Relationship) and isinstance(
        getattr(prop, "mapped_to", None), JoinTable
    )


def get_fivm_eligible_relations(model: Any) -> set:
    """The relations incremental views keep in this pass; empty with the switch off."""
    if not getattr(model, "enable_fivm_bridge", False):
        return set()
    rules = getattr(model, "datalog_rules", None)
    if not rules:
        return set()
    sccs, defining_rules, adj, negated_edges, aggregate_edges = compute_sccs(rules)
    eligible: set = set()
    for component in sccs:
        if len(component) != 1:
            continue
        p = component[0]
        if not _contains(adj.get(p, ()), p):
            continue
        own = defining_rules.get(p) or []
        if not own or _on_edge(negated_edges, p) or _on_edge(aggregate_edges, p):
            continue
        if _registration_refused(model, p, own):
            continue
        derived = _derived_read(own, p, defining_rules)
        if derived is not None:
            _note_refusal(
                model,
                p,
                f"it reads {derived.name!r}, which rules derive: the view would never see "
                "the rows rule evaluation writes there",
            )
            continue
        _note_refusal(model, p, None)
        if _is_join_table_relationship(p):
            recursive = [rule for rule in own if _reads_itself(rule, p)]
            if len(recursive) == 1 and not any(rule.head_aggregate for rule in own):
                eligible.add(p)
        elif _weighted_eligibility_info(model, p, own) is not None:
            eligible.add(p)
    return eligible


def _derived_read(rules: list, p: Any, defining_rules: dict) -> Any:
    """The first relation other than `p` that `p`'s rules read and rules define, else None."""
    for rule in rules:
        for prop, _kind in rule.body_properties:
            if prop is not p and defining_rules.get(prop):
                return prop
    return None


def _registration_refused(model: Any, p: Any, rules: list) -> bool:
    """Whether the engine refused `p`'s view for exactly these rules."""
    refused = getattr(model, "__dict__", {}).get("_fivm_bridge_refused") or ()
    return any(
        relation is p
        and len(kept) == len(rules)
        and all(a is b for a, b in zip(kept, rules, strict=True))
        for relation, kept in refused
    )


def note_registration_refused(model: Any, p: Any, rules: list, reason: str) -> None:
    """Record that the engine refused `p`'s view for `rules`: `p` stays with the
    engine's evaluation until its rules change."""
    model.__dict__.setdefault("_fivm_bridge_refused", []).append((p, tuple(rules)))
    _note_refusal(model, p, reason)


def _note_refusal(model: Any, p: Any, reason: str | None) -> None:
    """Record why `p` stays with the engine, or forget a reason that no longer holds."""
    fields = getattr(model, "__dict__", None)
    if fields is None:
        return
    refusals = fields.get(_REFUSALS_ATTR)
    if reason is None:
        if refusals:
            refusals.pop(p.name, None)
        return
    if refusals is None:
        refusals = fields[_REFUSALS_ATTR] = {}
    refusals[p.name] = reason


def _weighted_semiring_fivm_name(semiring: Any) -> str | None:
    """The engine's name for a semiring its recursive views combine the same way.

    Only tropical (min, +) and real (sum, *) match exactly. Counting rules add
    along a step where the engine's semirings multiply, and the others have no
    counterpart; a separately built semiring is not the built-in one.
    """
    if semiring is TROPICAL:
        return "tropical"
    if semiring is REAL:
        return "real"
    return None


def _base_rule_filter_literal(p: Any, base_rule: Any) -> Any:
    """The one literal the base rule binds the `id` of `p`'s concept to, else None."""
    values = _detect_bound_constants(base_rule.query).get(p.source_concept_name)
    if not values or len(values) != 1:
        return None
    return next(iter(values))


def _weighted_eligibility_info(model: Any, p: Any, rules: list) -> dict[str, Any] | None:
    """What the weighted bridge needs to register `p`, or None when `p` lacks the shape."""
    if not isinstance(p, Property) or getattr(p, "is_concept_to_concept", False):
        return None
    recursive = [rule for rule in rules if _reads_itself(rule, p)]
    if len(recursive) != 1:
        return None
    recursive_rule = recursive[0]
    semiring_name = _weighted_semiring_fivm_name(getattr(p, "semiring", None))
    if semiring_name is None:
        return None
    numeric = list(_numeric_body_columns(model, recursive_rule))
    if len(numeric) != 1:
        return None
    weight_table, weight_col = numeric[0]
    structural = [
        prop
        for prop, _kind in recursive_rule.body_properties
        if prop is not p and _is_join_table_relationship(prop)
    ]
    if len(structural) != 1:
        return None
    structural_relation = structural[0]
    if structural_relation.mapped_to.table_name != weight_table:
        return None
    weight = next(
        (
            prop
            for prop, _kind in recursive_rule.body_properties
            if prop is not p
            and not isinstance(prop, Relationship)
            and (getattr(prop, "column_name", None) or prop.name) == weight_col
            # an entity-valued property is no weight (and its mapping may name no table)
            and not getattr(prop, "is_concept_to_concept", False)
            and get_dest_table(model, prop) == weight_table
        ),
        None,
    )
    if weight is None or _type_name(weight) not in _WEIGHT_TYPES:
        return None
    base_rules = [rule for rule in rules if rule is not recursive_rule]
    for rule in base_rules:
        consequences = getattr(rule, "consequences", None) or [None]
        value = getattr(consequences[0], "target", None)
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None
        if _base_rule_filter_literal(p, rule) is None:
            return None
    concept = getattr(model, "_concepts", {}).get(p.source_concept_name)
    identify_by = getattr(concept, "identify_by", None) if concept is not None else None
    if not identify_by:
        return None
    pk_name = next(iter(identify_by))
    pk_sql_type = getattr(identify_by[pk_name], "sql_type", None) or "VARCHAR"
    return {
        "recursive_rule": recursive_rule,
        "base_rules": base_rules,
        "semiring_name": semiring_name,
        "weight_table": weight_table,
        "weight_col": weight_col,
        "structural_relation": structural_relation,
        "concept": concept,
        "pk_name": pk_name,
        "pk_sql_type": pk_sql_type,
    }
