"""What both rewrites read of a query tree: variables, their aliases and the
canonical text that recognises one condition written twice.

Kept beside the rewrites rather than borrowed from the compiler, which loads
them: the compiler's own helpers would make the two import each other.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.node_tree import children

__all__ = ["IdentitySet", "canonical_text", "is_literal", "variable_alias", "variables_in"]

_LEAVES = (str, bytes, int, float, bool, complex, type(None))


def is_literal(value: Any) -> bool:
    """Whether `value` is a plain literal: an integer, float, text or truth value."""
    return isinstance(value, (int, float, str, bool))


def variable_alias(node: Any) -> str | None:
    """The alias a variable's rows are read under: a reference's alias, a
    concept's table name; None for anything that is no variable.

    >>> variable_alias(3) is None
    True
    """
    if isinstance(node, ConceptReference):
        return str(node.__dict__.get("alias", node.alias))
    if isinstance(node, Concept):
        return node.table_name
    return None


def canonical_text(node: Any) -> str:
    """A text equal for conditions that read the same columns of the same
    variables alike: ``(Order_1.year = 2024)``.

    >>> canonical_text("it's")
    "'it''s'"
    """
    if isinstance(node, PropertyReference):
        fields = node.__dict__
        owner = fields.get("concept_ref")
        alias = variable_alias(owner)
        if alias is None:
            alias = canonical_text(owner) if isinstance(owner, PropertyReference) else str(owner)
        return f"{alias}.{fields.get('name')}"
    alias = variable_alias(node)
    if alias is not None:
        return alias
    if isinstance(node, Expression):
        return f"({canonical_text(node.left)} {node.op} {canonical_text(node.right)})"
    if isinstance(node, str):
        return "'" + node.replace("'", "''") + "'"
    return str(node)


class IdentitySet:
    """Nodes by identity, in order of first addition: a node's `==` builds a
    comparison, never a truth value, so nodes cannot sit in a plain set."""

    __slots__ = ("items",)

    def __init__(self) -> None:
        self.items: dict[int, Any] = {}

    def add(self, node: Any) -> None:
        self.items.setdefault(id(node), node)

    def __iter__(self) -> Any:
        return iter(list(self.items.values()))


def variables_in(trees: list, into_nested_queries: bool = False) -> IdentitySet:
    """The variables (concepts and concept references) of `trees`, in order of
    first appearance, depth first.

    With `into_nested_queries` the walk also enters the filters and projections
    of queries standing as nodes, and the navigation a path variable was
    reached through: every place a variable can be mentioned.
    """
    found = IdentitySet()
    seen: set[int] = set()
    stack = list(reversed(trees))
    while stack:
        node = stack.pop()
        if node is None or isinstance(node, _LEAVES) or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (list, tuple)):
            stack.extend(reversed(node))
            continue
        if isinstance(node, (Concept, ConceptReference)):
            found.add(node)
            if not into_nested_queries:
                continue
        fields = getattr(node, "__dict__", {})
        nested: list = []
        if into_nested_queries:
            for name in ("filters", "projections", "relationship_path"):
                value = fields.get(name)
                if value is not None and not isinstance(node, Concept):
                    nested.append(value)
        stack.extend(reversed([*children(node), *nested]))
    return found
