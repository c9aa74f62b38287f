"""Relationships: multi-valued members of a model, declared by readings.

This is the start of the relationship layer; it holds so far the
`Relationship` class with its reading (the concepts and roles it names, its
ends, and the name and type of a reading without concepts), its mappings
`JoinTable` and `ForeignKey`, and the expression classes this module
re-exports. Calls, path builders, bridge tables and catalog registration
arrive with the relationship layer.
"""

from __future__ import annotations

import itertools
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
from korvo_duckdb.property import (
    ForeignKey,
    parse_fstring_placeholders,
    primitive_type_of,
    reading_words,
)
from korvo_duckdb.types import Boolean

__all__ = [
    "AliasedExpression",
    "BaseExpression",
    "DistinctExpression",
    "Expression",
    "ForeignKey",
    "FunctionCallExpression",
    "JoinTable",
    "NegatedExpression",
    "PresenceExpression",
    "PropertyReference",
    "PropertyReferenceCall",
    "Relationship",
    "RelationshipCall",
    "caller_is_internal_ast_code",
]


_anonymous_numbers = itertools.count(1)


class JoinTable:
    """A relationship stored in a bridge table with one key column per end."""

    def __init__(self, table_name: str, source_key: str, target_key: str) -> None:
        self.table_name = table_name
        self.source_key = source_key
        self.target_key = target_key


class Relationship:
    """Represents a multi-valued (many-to-many) relationship between two concepts.

    >>> Relationship(model, f"{Person} works at {Company}")  # doctest: +SKIP
    """

    def __init__(
        self,
        model: Any,
        fstring: str,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
        fk_on_source: bool = False,
    ) -> None:
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [
            (name, role) for kind, name, role in placeholders if kind == "Concept"
        ]
        primitives = [(name, role) for kind, name, role in placeholders if kind == "Primitive"]
        ends = [name for name, _ in self.concepts_and_roles]
        self.source_concept_name = ends[0] if ends else None
        self.target_concept_name = ends[1] if len(ends) > 1 else None
        self.target_type: Any = None
        role = None
        if primitives:
            type_name, role = primitives[0]
            self.target_type = primitive_type_of(type_name)
            if isinstance(self.target_type, str) and not self.concepts_and_roles:
                raise ValueError(
                    f"a reading without concepts declares a scalar variable, whose type must "
                    f"be a primitive type; {type_name!r} is not one"
                )
        elif not self.concepts_and_roles:
            self.target_type = Boolean
        if self.target_concept_name is not None:
            role = self.concepts_and_roles[1][1] or role
        self.name = (
            role or short_name or reading_words(fstring) or f"rel_anon_{next(_anonymous_numbers)}"
        )

    @property
    def table_name(self) -> Any:
        """The bridge table of the relationship's mapping, or None."""
        mapped_to = getattr(self, "mapped_to", None)
        return None if mapped_to is None else mapped_to.table_name

    def bind_name(self, source_concept: Any, name: str) -> None:
        """Attach the relationship to `source_concept` under `name`."""
        self.name = name
