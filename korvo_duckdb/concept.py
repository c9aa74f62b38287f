"""Concepts: the entity types of a model.

This is the start of the concept layer; it holds so far what expressions need
of a concept: its name, members, parents and model, member declaration by
assignment, variables made with `ref`, and reading placeholders. Tables,
identity schemes and entity creation arrive with the concept layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    CallableString,
    ConceptReference,
    undeclared_property_message,
)
from korvo_duckdb.expression import BaseExpression, PropertyReference

__all__ = ["Concept", "CallableString", "ConceptReference"]


def _is_member(value: Any) -> bool:
    from korvo_duckdb.property import Property
    from korvo_duckdb.relationship import Relationship

    return isinstance(value, (Property, Relationship))


class Concept(BaseExpression):
    """Represents a domain entity type (maps directly to a database table)."""

    def __init__(
        self, model: Any, name: str, table_name: str | None = None, *, extends: Any = None
    ) -> None:
        self.model = model
        self._concept_name = name
        self.table_name = table_name or name.lower()
        self.extends = extends if extends else []
        self.properties: dict = {}
        model._concepts[name] = self

    def ref(self, alias: Any = None) -> ConceptReference:
        """A query variable over this concept: ``p = Person.ref("p")``.

        Without an alias the variable is named from the model's alias counter.
        """
        if alias is not None:
            return ConceptReference(self, alias)
        self.model.ref_counter += 1
        variable = ConceptReference(self, f"{self._concept_name}_{self.model.ref_counter}")
        variable._auto_alias = True
        return variable

    def __getattr__(self, name: str) -> Any:
        fields = self.__dict__
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError(
                f"Concept '{fields.get('_concept_name')}' has no attribute '{name}'"
            )
        for parent in fields.get("extends") or ():
            try:
                inherited = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(inherited, PropertyReference):
                return PropertyReference(self, name, inherited.prop_obj)
        raise AttributeError(undeclared_property_message(self, name))

    def __setattr__(self, name: str, value: Any) -> None:
        # Assigning a property or relationship declares it: the attribute then
        # reads back as the one reference to that member through this concept.
        if _is_member(value):
            value.bind_name(self, name)
            self.properties[name] = value
            value = PropertyReference(self, name, value)
        object.__setattr__(self, name, value)

    def __str__(self) -> str:
        return f"{{Concept:{self._concept_name}}}"

    def __format__(self, format_spec: str) -> str:
        if format_spec:
            return f"{{Concept:{self._concept_name}:{format_spec}}}"
        return f"{{Concept:{self._concept_name}}}"
