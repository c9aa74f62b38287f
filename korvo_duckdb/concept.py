"""Concepts: the entity types of a model.

This is the start of the concept layer; it holds so far what expressions need
of a concept (its name, members, parents and model, member declaration by
assignment, variables made with `ref`, reading placeholders), its identity
scheme and the creation of its table when it is missing. Registration in the
engine's catalog, brownfield checks, composite keys and entity creation arrive
with the concept layer.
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
from korvo_duckdb.loader_helpers import quote_identifier, validate_sql_type_name
from korvo_duckdb.types import resolve_sql_type, resolve_type_role

__all__ = ["CallableString", "Concept", "ConceptReference"]


def _is_member(value: Any) -> bool:
    from korvo_duckdb.property import Property
    from korvo_duckdb.relationship import Relationship

    return isinstance(value, (Property, Relationship))


class Concept(BaseExpression):
    """Represents a domain entity type (maps directly to a database table)."""

    def __init__(
        self,
        model: Any,
        name: str,
        table_name: str | None = None,
        identify_by: Any = None,
        extends: Any = None,
        identity_includes_type: bool = False,
        partition_by: Any = None,
        partitions: Any = None,
        sync: bool = True,
    ) -> None:
        self.model = model
        self._concept_name = name
        self.table_name = table_name or name.lower()
        self.identify_by = dict(identify_by) if identify_by else {}
        self.extends = extends if extends else []
        self.identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions
        self.properties: dict = {}
        model._concepts[name] = self
        if sync:
            self._sync_schema()

    def get_identity_scheme(self) -> dict:
        """The identity columns and their types: its own, else the nearest parent's, else empty."""
        if self.identify_by:
            return dict(self.identify_by)
        for parent in self.extends:
            scheme = parent.get_identity_scheme()
            if scheme:
                return scheme
        return {}

    def _sync_schema(self) -> None:
        """Mark the model's schema dirty and create the concept's table when it is missing.

        An existing table is adopted as it is.
        """
        self.model._schema_dirty = True
        con = getattr(self.model, "con", None)
        if con is None:
            return
        columns: list = []
        keys: list = []
        for key, declared in self.get_identity_scheme().items():
            sql_type = resolve_sql_type(resolve_type_role(declared))
            validate_sql_type_name(sql_type, context=f"{self.table_name}.{key}")
            columns.append(f"{quote_identifier(key)} {sql_type}")
            keys.append(quote_identifier(key))
        if not keys:
            columns.append('"id" VARCHAR DEFAULT (uuid()::VARCHAR)')
            keys.append('"id"')
        con.execute(
            f"CREATE TABLE IF NOT EXISTS {quote_identifier(self.table_name)} "
            f"({', '.join(columns)}, PRIMARY KEY ({', '.join(keys)}));"
        ).fetchall()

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
