"""Relationships: multi-valued members of a model, declared by readings.

This is the start of the relationship layer; it holds so far the
`Relationship` class, which expressions test for and bind by name, its table
accessor, and the expression classes this module re-exports. Declaration,
calls, path builders, bridge tables and storage arrive with the relationship
layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
)

__all__ = [
    "AliasedExpression",
    "BaseExpression",
    "DistinctExpression",
    "Expression",
    "FunctionCallExpression",
    "NegatedExpression",
    "PresenceExpression",
    "PropertyReference",
    "PropertyReferenceCall",
    "Relationship",
    "RelationshipCall",
    "caller_is_internal_ast_code",
]


class Relationship:
    """Represents a multi-valued (many-to-many) relationship between two concepts."""

    @property
    def table_name(self) -> Any:
        """The bridge table of the relationship's mapping, or None."""
        mapped_to = getattr(self, "mapped_to", None)
        return None if mapped_to is None else mapped_to.table_name

    def bind_name(self, source_concept: Any, name: str) -> None:
        """Attach the relationship to `source_concept` under `name`."""
        self.name = name
