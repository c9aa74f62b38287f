"""The presence rule of filters: a bare variable or a non-Boolean property means "has a value".

``where(p.nickname)`` keeps the rows whose nickname is set, and so does the
same operand under ``&``, ``|`` and negation. Both serialisers apply it: the
query serialiser to each filter, the node serialiser to a negated property.

    >>> apply_presence_semantics(p.nickname)  # doctest: +SKIP
    PresenceExpression(p.nickname)
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    RelationshipCall,
    is_boolean_type,
)

__all__ = ["apply_presence_semantics"]

_VARIABLES = (Concept, ConceptReference)


def apply_presence_semantics(node: Any) -> Any:
    """A filter operand with the presence rule applied: a bare variable or a
    non-Boolean property becomes its IS NOT NULL test, through `&`, `|` and NOT.

    Returns a new node, or `node` itself when nothing changes.
    """
    kind = type(node)
    if kind is RelationshipCall or (kind is Expression and node.op not in ("&", "|")):
        # The commonest filters, which the rule never changes.
        return node
    if isinstance(node, _VARIABLES):
        return PresenceExpression(node)
    if isinstance(node, PropertyReference):
        prop = node.__dict__.get("prop_obj")
        if prop and is_boolean_type(getattr(prop, "target_type", None)):
            return node
        return PresenceExpression(node)
    if isinstance(node, Expression) and node.op in ("&", "|"):
        left = apply_presence_semantics(node.left)
        right = apply_presence_semantics(node.right)
        if left is node.left and right is node.right:
            return node
        return Expression(left, node.op, right)
    if isinstance(node, NegatedExpression):
        return NegatedExpression(apply_presence_semantics(node.expr), strict_sql=node.strict_sql)
    return node
