"""What a model declares, read from its registries without running any SQL.

`schema(model)` gives an overview of the concepts, their identities,
properties and relationships, as dictionaries or as text; `fields` lists the
value fields of a concept or relation and `to_concept` finds the concept
behind any handle the modelling language hands out.

>>> print(schema(model))  # doctest: +SKIP
Model: shop
  Concept: Person
    Identity: email
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept, ConceptReference
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship

__all__ = ["ModelSchema", "fields", "schema", "to_concept"]

_ABSENT = object()


def _identity_of(concept: Any) -> list:
    identify_by = getattr(concept, "identify_by", None)
    return list(identify_by) if identify_by else ["id"]


class ModelSchema:
    """Overview of the model's concepts, properties, relationships, and data sources."""

    def __init__(self, model: Any) -> None:
        self.model = model

    def _concept_to_dict(self, cname: Any, concept: Any) -> dict:
        properties: dict = {}
        relationships: dict = {}
        for name, entry in concept.properties.items():
            if entry.is_concept_to_concept:
                relationships[name] = {
                    "target": entry.target_concept_name,
                    "inverse": getattr(entry, "inverse", None),
                }
            else:
                properties[name] = {
                    "type": getattr(entry, "target_type", "Any"),
                    "column": getattr(entry, "column_name", None),
                }
        return {
            "name": cname,
            "identity": _identity_of(concept),
            "properties": properties,
            "relationships": relationships,
        }

    def __getitem__(self, concept_name: Any) -> dict:
        index = self.model.concept_index
        if concept_name not in index:
            raise KeyError(f"Concept '{concept_name}' not found in model.")
        return self._concept_to_dict(concept_name, index[concept_name])

    def to_dict(self) -> dict:
        """Every concept's entry, in the order the concepts were declared."""
        return {
            "concepts": {
                cname: self._concept_to_dict(cname, concept)
                for cname, concept in self.model.concept_index.items()
            }
        }

    def __repr__(self) -> str:
        lines = [f"Model: {self.model.name}"]
        for cname, concept in self.model.concept_index.items():
            lines.append(f"  Concept: {cname}")
            lines.append(f"    Identity: {', '.join(str(n) for n in _identity_of(concept))}")
            entries = list(concept.properties.items())
            plain = [str(name) for name, entry in entries if not entry.is_concept_to_concept]
            linked = [str(name) for name, entry in entries if entry.is_concept_to_concept]
            if plain:
                lines.append(f"    Properties: {', '.join(plain)}")
            if linked:
                lines.append(f"    Relationships: {', '.join(linked)}")
        return "\n".join(lines)


def schema(model: Any) -> ModelSchema:
    """Returns the ModelSchema overview for a model instance."""
    return ModelSchema(model)


def _field_names(concept: Any) -> list:
    return [name for name, entry in concept.properties.items() if not entry.is_concept_to_concept]


def _target_of(relation: Any) -> Any:
    """The registered concept a concept-valued relation points to, else None."""
    if relation.is_concept_to_concept and relation.target_concept_name:
        return relation.model.concept_index.get(relation.target_concept_name)
    return None


def fields(rel: Any) -> tuple:
    """Returns a tuple of PropertyReference objects representing the fields of a relation."""
    if isinstance(rel, Concept):
        return tuple(getattr(rel, name) for name in _field_names(rel))
    if isinstance(rel, ConceptReference):
        return tuple(getattr(rel, name) for name in _field_names(rel.concept))
    if isinstance(rel, PropertyReference):
        target = _target_of(rel.prop_obj)
        if target is None:
            return (rel,)
        return tuple(getattr(rel, name) for name in _field_names(target))
    if isinstance(rel, (Property, Relationship)):
        target = _target_of(rel)
        if target is None:
            return (rel,)
        source = rel.model.concept_index.get(rel.source_concept_name)
        if source is None:
            return (rel,)
        through = PropertyReference(source, rel.name, rel)
        return tuple(getattr(through, name) for name in _field_names(target))
    return (rel,)


_SENTINEL = object()


def to_concept(obj: Any, default: Any = _SENTINEL) -> Any:
    """Resolves a DSL handle to its underlying Concept instance."""
    if getattr(obj, "prop_obj", None):
        obj = obj.prop_obj
    if isinstance(obj, Concept):
        return obj
    if isinstance(obj, ConceptReference):
        return obj.concept
    if isinstance(obj, (Property, Relationship)):
        index = obj.model.concept_index
        if obj.is_concept_to_concept and obj.target_concept_name:
            found = index.get(obj.target_concept_name)
        else:
            found = index.get(obj.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise ValueError(f"Could not resolve handle {obj} to a Concept.")
