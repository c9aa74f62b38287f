"""The concept identities a query pins to literals, and whether rules could care.

A filter such as ``Person.id == 5`` binds the concept Person to the constant 5.
Goal-directed rewriting restricts rule evaluation to such constants; the gate
`_query_can_affect_rules` tells whether a query's constants touch any rule.

    >>> _detect_bound_constants(model.where(Person.id == 5))  # doctest: +SKIP
    {'Person': {5}}
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import Expression, PropertyReference

__all__ = ["_detect_bound_constants", "_query_can_affect_rules"]

_EQUALITIES = ("=", "==")


def _detect_bound_constants(query: Any) -> dict[str, set]:
    """Concept name to the literal identities the query's filters bind it to.

    Only conjunctions are walked; a disjunction, a negation, a comparison other
    than equality or an equality of two references binds nothing.
    """
    bound: dict[str, set] = {}
    filters = getattr(query, "filters", None) if query is not None else None
    if not filters:
        return bound

    def scan(node: Any) -> None:
        if not isinstance(node, Expression):
            return
        op = node.op
        if op == "&":
            scan(node.left)
            scan(node.right)
            return
        if op not in _EQUALITIES:
            return
        if not _bind(bound, node.left, node.right):
            _bind(bound, node.right, node.left)

    for condition in filters:
        scan(condition)
    return bound


def _bind(bound: dict[str, set], reference: Any, value: Any) -> bool:
    """Record `value` under the concept of an ``id`` `reference`; false when `reference` is not one.

    True means the test applied (the mirrored form is not tried), whether or
    not a literal was recorded.
    """
    if not isinstance(reference, PropertyReference) or reference.__dict__.get("name") != "id":
        return False
    name = _concept_name(reference)
    if name and isinstance(value, (str, int, float)):
        bound.setdefault(name, set()).add(value)
    return True


def _concept_name(reference: Any) -> str | None:
    # Read through the instance's own fields: attribute access on concepts and
    # references builds DSL steps for unknown names.
    concept_ref = reference.__dict__.get("concept_ref")
    if concept_ref is None:
        return None
    fields = getattr(concept_ref, "__dict__", {})
    concept = fields.get("concept")
    if concept is not None:
        name = getattr(concept, "__dict__", {}).get("_concept_name")
    else:
        name = fields.get("_concept_name")
    return name if isinstance(name, str) and name else None


def _query_can_affect_rules(model: Any, query: Any) -> bool:
    """Whether the query binds the identity of a concept any rule writes or reads.

    Names match exactly: a constant bound on a subtype does not reach a
    property declared on its supertype.
    """
    bound = _detect_bound_constants(query)
    if not bound:
        return False
    names: set[str] = set()
    for rule in getattr(model, "datalog_rules", None) or ():
        for prop in rule.head_properties:
            names.add(getattr(prop, "source_concept_name", None) or "")
        for prop, _kind in rule.body_properties:
            names.add(getattr(prop, "source_concept_name", None) or "")
    names.discard("")
    return any(name in names for name in bound)
