"""Companions of concepts: entity-creation intents, identity schemes, subtypes.

Beside the classes, the module holds the rules that keep member names off a
concept's own structure, the statement lock a declaration holds, and the walk
from a concept to its subtypes. Query variables and the diagnostics that
explain a missing property are nodes, kept by `korvo_duckdb.concept_reference`
and named here too.

>>> Order.new(code="A1")  # doctest: +SKIP
"""

from __future__ import annotations

from collections import deque
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.column_cache import column_exists

# Variables are nodes, kept below the declarations; they are named here too,
# beside the concepts' other companions.
from korvo_duckdb.concept_reference import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    CallableString,
    ConceptReference,
    _resolve_reference_property,  # noqa: F401 - named here too
    _walk_to_target_concept_name,  # noqa: F401 - named here too
    describe_property_reachability,
    find_reachable_property_paths,
    find_sibling_property_concepts,
    undeclared_property_message,
)
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.ref_counter import next_ref_number
from korvo_duckdb.types import resolve_type_role

__all__ = [
    "CONCEPT_ATTRIBUTE_BLOCKLIST",
    "AttributeRepresentation",
    "CallableDict",
    "CallableString",
    "ConceptReference",
    "EntityCreation",
    "PropertyFact",
    "RelationshipFact",
    "check_property_name_not_reserved",
    "concept_descendants",
    "declaration_lock",
    "describe_property_reachability",
    "find_reachable_property_paths",
    "find_sibling_property_concepts",
    "model_has_partitions",
    "model_has_subtypes",
    "note_partitions",
    "note_subtypes",
    "undeclared_property_message",
]

# A concept's own structure: a member bound under one of these names would
# replace the attribute every later use of the concept relies on.
_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset(
    {"extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name"}
)


def _is_relationship(value: Any) -> bool:
    return isinstance(value, node_kinds.Relationship)


# ----------------------------------------------------------------------
# Entity creation
# ----------------------------------------------------------------------


class RelationshipFact:
    """Represents a relationship fact assertion: e.g. source -> target relationship link."""

    def __init__(self, relationship_name: str, source: Any, target: Any) -> None:
        self.relationship_name = relationship_name
        self._source = source
        self._target = target


class PropertyFact:
    """Represents a primitive property fact assertion on a newly created entity."""

    def __init__(self, entity_creation: Any, property_name: str, value: Any) -> None:
        self.entity_creation = entity_creation
        self.property_name = property_name
        self.value = value


class EntityCreation:
    """Represents the intent to create/insert a new concept entity instance.

    >>> order = Order.new(code="A1")  # doctest: +SKIP
    >>> order.status("open")  # a PropertyFact; the intent now has status="open"
    """

    def __init__(self, concept: Any, fields: dict) -> None:
        self._concept = concept
        self._properties = fields
        model = concept.model
        self._var_name = f"{concept._concept_name.lower()}_{next_ref_number(model)}"

    def __repr__(self) -> str:
        # what messages about the fact (a dropped rule, a refused field) show
        concept = self.__dict__.get("_concept")
        name = concept.__dict__.get("_concept_name", "?") if concept is not None else "?"
        fields = self.__dict__.get("_properties") or {}
        return f"{name}.new({', '.join(f'{key}={value!r}' for key, value in fields.items())})"

    def __getattr__(self, name: str) -> Any:
        """Supports traversal assertions: e.g. o_fact.shipments(s_fact1) returning a RelationshipFact."""
        concept = self.__dict__.get("_concept")
        if concept is None or name.startswith("__"):
            # Copying probes an instance made without its constructor: answer
            # from the fields alone, never through this hook again.
            concept_name = concept.__dict__.get("_concept_name") if concept is not None else None
            raise AttributeError(
                f"EntityCreation for concept {concept_name!r} has no attribute {name!r}"
            )
        attribute = concept._attributes.get(name)
        if attribute is None:
            raise AttributeError(
                f"EntityCreation for concept '{concept._concept_name}' has no attribute '{name}'"
            )
        member = concept.properties.get(name)
        if attribute._is_relationship and _is_relationship(member):

            def link_func(target: Any) -> RelationshipFact:
                return RelationshipFact(name, self, target)

            return link_func

        def prop_func(target: Any) -> PropertyFact:
            self._properties[name] = target
            return PropertyFact(self, name, target)

        return prop_func


class AttributeRepresentation:
    """Represents an attribute's target and whether it is a relationship."""

    def __init__(self, target: Any, is_relationship: bool) -> None:
        self._target = target
        self._is_relationship = is_relationship


class CallableDict(dict):
    """A dictionary subclass that is also callable.

    Supports both dict-like access and method-like call config for identity properties.
    """

    def __init__(self, concept: Any, initial_dict: Any = None) -> None:
        super().__init__(initial_dict if initial_dict else {})
        self.concept = concept

    def __call__(self, *props: Any) -> None:
        """Redefine the identity from properties of this concept and resynchronise its table.

        >>> Person.identify_by(Person.code, Person.region)  # doctest: +SKIP
        """
        for prop in props:
            if prop.concept_ref is not self.concept:
                raise ValueError("Cannot configure identity using property of another concept")
        self.clear()
        for prop in props:
            member = prop.prop_obj
            role = resolve_type_role(getattr(member, "target_type", None))
            if role is None and getattr(member, "is_concept_to_concept", False):
                # A concept-valued key is typed by the concept it holds the key of.
                concepts = self.concept.model._concepts
                role = concepts.get(getattr(member, "target_concept_name", None))
            self[prop.name] = role
        self.concept._sync_schema()


# ----------------------------------------------------------------------
# Member names
# ----------------------------------------------------------------------


def check_property_name_not_reserved(name: str, concept_name: str | None = None) -> None:
    """Refuse a member name that would replace a concept's own structural attribute."""
    if name not in _RESERVED_CONCEPT_INSTANCE_ATTRIBUTES:
        return
    location = f" on {concept_name!r}" if concept_name else ""
    raise ValueError(
        f"{name!r} is reserved{location} -- it collides with a Concept's own structural "
        "attribute (e.g. Concept.model, the concept's back-reference to its owning Model) "
        "and assigning a Property/Relationship to it would silently break every later use "
        "of that attribute across the whole model, not just this property. Use a different "
        f"member name, e.g. {name}_, with column_name={name!r} to keep the real column name."
    )


def declaration_lock(model: Any) -> Any:
    """The statement lock of the model's connection, held across a whole declaration.

    A declaration runs several statements and reads their results; another
    thread's statement in between would take the pending result, or find the
    connection busy. A model without a proxy gets a context that does nothing.
    """
    fields = getattr(model, "__dict__", {})
    return statement_lock_of(fields.get("_connection", fields.get("con")))


def _real_column_exists(model: Any, table_name: str, column_name: str) -> bool:
    """Whether the concept's live table has the column (case-insensitively), from the cache."""
    return column_exists(model, table_name, column_name)


# ----------------------------------------------------------------------
# Subtypes
# ----------------------------------------------------------------------

_SUBTYPES_ATTR = "_concepts_have_parents"


def note_subtypes(model: Any) -> None:
    """Record on `model` that some concept of it has a parent."""
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields[_SUBTYPES_ATTR] = True


def model_has_subtypes(model: Any) -> bool:
    """False only when `model` knows no concept of it ever had a parent."""
    fields = getattr(model, "__dict__", None)
    if not isinstance(fields, dict):
        return True
    return fields.get(_SUBTYPES_ATTR, True) is not False


# ----------------------------------------------------------------------
# Partitioned concepts
# ----------------------------------------------------------------------

# A model starts with it False; a concept given a partitioning property sets
# it for good. The partition pruning of every query reads it to skip its walk
# of the query's variables where no variable can be partitioned.
_PARTITIONS_ATTR = "_concepts_have_partitions"


def note_partitions(model: Any) -> None:
    """Record on `model` that some concept of it is partitioned."""
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields[_PARTITIONS_ATTR] = True


def model_has_partitions(model: Any) -> bool:
    """False only when `model` knows no concept of it was ever given a partitioning property."""
    fields = getattr(model, "__dict__", None)
    if not isinstance(fields, dict):
        return True
    return fields.get(_PARTITIONS_ATTR, True) is not False


def concept_descendants(concept: Any) -> list:
    """Every concept of the model whose `extends` chain reaches `concept`, in registry order.

    A parent matches by identity or by concept name (a redeclared concept
    leaves older objects in `extends`); cyclic `extends` end the walk.
    """
    model = getattr(concept, "model", None)
    if model is None or not model_has_subtypes(model):
        return []
    name = getattr(concept, "_concept_name", None)
    candidates = list(model._concepts.values())
    # Most models have few subtypes: without any, there is nothing to walk.
    try:
        any_parents = any([candidate.__dict__.get("extends") for candidate in candidates])
    except AttributeError:  # a stand-in without instance fields: walk it
        any_parents = True
    if not any_parents:
        return []
    found = []
    for candidate in candidates:
        if candidate is concept:
            continue
        queue = deque(getattr(candidate, "extends", None) or [])
        visited: set[int] = set()
        while queue:
            ancestor = queue.popleft()
            if ancestor is concept or getattr(ancestor, "_concept_name", None) == name:
                found.append(candidate)
                break
            if id(ancestor) in visited:
                continue
            visited.add(id(ancestor))
            queue.extend(getattr(ancestor, "extends", None) or [])
    return found
