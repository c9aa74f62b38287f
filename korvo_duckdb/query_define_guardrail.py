"""The guard that keeps an unconditional define out of relations a rule heads.

A relation headed by a ``where(...).define(...)`` rule is recomputed from its
rules at every evaluation, so a row written into it directly would vanish at
the next statement. The guard refuses such a write before anything is written
and points to `define_facts`, which adds the facts as a rule of their own.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall

__all__ = ["check_no_conflicting_rule", "heads_relation", "relation_of"]

_CONFLICT_MESSAGE = (
    "An unconditional define() (no .where()) can't safely write to {kind} '{name}' -- it "
    "already has a registered where(...).define(...) rule. Drev's Datalog engine fully "
    "recomputes a rule-headed relation's contents from its own rule set on every evaluation "
    "pass (which fires on nearly every subsequent statement), silently discarding anything "
    "written any other way, including this call -- so an unconditional define() here would "
    "appear to succeed and then vanish. Use model.define_facts(...) instead: it expresses "
    "these facts as their own rule, which correctly unions with the existing one for "
    "'{name}' rather than losing to it."
)


def relation_of(cons: Any) -> Any:
    """The property or relationship `cons` states, or None (an entity creation, say)."""
    identity = _consequence_relation_identity(cons)
    if identity is None:
        return None
    return cons.prop_ref.prop_obj if identity[0] == "property" else cons.rel


def _consequence_relation_identity(cons: Any) -> tuple | None:
    """("property", id of the property) or ("relationship", id of the relationship), or None."""
    if isinstance(cons, PropertyReferenceCall):
        return ("property", id(cons.prop_ref.prop_obj))
    if type(cons) is RelationshipCall:
        return ("relationship", id(cons.rel))
    return None


def check_no_conflicting_rule(model: Any, cons: Any) -> None:
    """Raise ValueError when `cons` writes a relation that a registered rule of `model` heads."""
    identity = _consequence_relation_identity(cons)
    if identity is not None and heads_relation(model, relation_of(cons)):
        _refuse(identity[0], cons)


def heads_relation(model: Any, relation: Any) -> bool:
    """Whether a registered rule of `model` writes `relation` (a property or relationship).

    The relation itself counts, not the spelling of the call: a flag's rule headed
    ``s.hot()`` writes the relation that the fact ``Stop.hot(Stop.lookup(id=1))`` states.
    """
    return relation is not None and any(
        relation_of(head) is relation
        for rule in getattr(model, "datalog_rules", None) or ()
        for head in rule.consequences
    )


def _refuse(kind_word: str, cons: Any) -> None:
    kind = "relationship" if kind_word == "relationship" else "property"
    rel = getattr(cons, "rel", None)
    if rel is not None:
        name = rel.name
    else:
        name = getattr(cons.prop_ref.prop_obj, "name", None) or "?"
    raise ValueError(_CONFLICT_MESSAGE.format(kind=kind, name=name))
