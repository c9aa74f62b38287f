"""Companions of concepts: query variables, entity-creation intents, identity schemes.

Beside the classes, the module holds the rules that keep member names off a
concept's own structure and the diagnostics that explain a missing property by
the concepts that do declare it, and how to reach them.

>>> p = Person.ref("p")  # doctest: +SKIP
>>> p.alias("who")  # the alias string names the variable in a projection
"""

from __future__ import annotations

import contextlib
from collections import deque
from typing import Any, Self

from korvo_duckdb.expression import AliasedExpression, BaseExpression, PropertyReference
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.ref_counter import next_ref_number

# Names that attribute resolution on a concept or a variable never treats as a
# member: the library probes nodes for these, and a probe must fail at once.
CONCEPT_ATTRIBUTE_BLOCKLIST = frozenset(
    {
        "Concept", "Enum", "OriginalConcept", "Property", "Relationship",
        "active_target", "arg", "args", "children", "concept", "concept_ref",
        "define", "definition", "df", "expr", "exprs", "filters", "func",
        "get_identity_scheme", "get_pk_column", "identify_by",
        "is_concept_to_concept", "left", "lookup_fields", "model", "op",
        "original_call", "original_concept", "projections", "prop_obj",
        "prop_ref", "properties", "relationship_path", "right", "select",
        "semiring", "source_concept_name", "sync", "synced", "table",
        "table_name", "target", "target_concept_name", "target_type", "to_df",
        "to_pandas", "values", "where", "wrapper",
    }
)  # fmt: skip

# A concept's own structure: a member bound under one of these names would
# replace the attribute every later use of the concept relies on.
_RESERVED_CONCEPT_INSTANCE_ATTRIBUTES = frozenset(
    {"extends", "identify_by", "model", "partition_by", "partitions", "properties", "table_name"}
)

_UNDECLARED_TAIL = (
    ". Undeclared properties are not auto-created -- declare it first (e.g. via "
    "Concept.new(...), model.data(df).to_schema(), or defining a Property "
    "explicitly) before accessing it."
)


def undeclared_property_message(concept: Any, name: str) -> str:
    """The message for a member that a concept neither declares nor inherits."""
    return (
        f"{concept.__dict__.get('_concept_name', '?')} has no property {name!r}{_UNDECLARED_TAIL}"
    )


def _is_relationship(value: Any) -> bool:
    from korvo_duckdb.relationship import Relationship

    return isinstance(value, Relationship)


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


# ----------------------------------------------------------------------
# Alias strings and variables
# ----------------------------------------------------------------------


class CallableString(str):
    """A string subclass that supports method call syntax to alias expressions."""

    ref_obj: Any

    def __new__(cls, value: Any, ref_obj: Any = None) -> Self:
        string = super().__new__(cls, value)
        string.ref_obj = ref_obj
        return string

    def __call__(self, alias_name: Any = None) -> Any:
        if alias_name is None:
            return self
        return AliasedExpression(self.ref_obj, alias_name)


@registers_kind
class ConceptReference(BaseExpression):
    """Represents a specific variable or alias reference of a Concept in a query.

    Allows self-joins and pairwise traversals: ``a, b = Person.ref("a"), Person.ref("b")``.
    """

    _child_fields = ()

    def __init__(self, concept: Any, alias: Any) -> None:
        self.concept = concept
        self.alias = CallableString(alias, self)
        self.is_optional = False

    def optional(self) -> ConceptReference:
        """Make this variable optional in its query; returns the same variable."""
        self.is_optional = True
        return self

    def __getattr__(self, name: str) -> Any:
        """Intercepts property access to return a PropertyReference bound to this alias."""
        return _resolve_reference_property(self, name)

    def __getitem__(self, key: str) -> Any:
        return _resolve_reference_property(self, key)

    def __repr__(self) -> str:
        return self.alias


def _resolve_reference_property(variable: ConceptReference, name: str) -> Any:
    """The member `name` seen through `variable`, or an AttributeError.

    A module function rather than a method: every member of the class would
    shadow a property of the same name.
    """
    fields = variable.__dict__
    if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
        raise AttributeError(
            f"ConceptReference '{fields.get('alias', '?')}' has no attribute '{name}'"
        )
    concept = fields.get("concept")
    if concept is None:
        raise AttributeError(f"ConceptReference without a concept has no attribute '{name}'")
    properties = concept.properties
    if name == "id" and "id" not in properties:
        scheme = concept.get_identity_scheme()
        if len(scheme) == 1 and "id" not in scheme:
            return getattr(variable, next(iter(scheme)))
        if "id" not in properties:
            concept.id  # noqa: B018 - the concept declares its "id" on first access
    if name not in properties:
        try:
            getattr(concept, name)
        except AttributeError:
            pass
    if name in properties:
        return PropertyReference(variable, name, properties[name])
    # Parents before the sibling diagnostic: a member declared on a parent
    # after this concept was made is found, as it is on the concept itself.
    for parent in concept.extends:
        try:
            inherited = getattr(parent, name)
            if isinstance(inherited, PropertyReference):
                return PropertyReference(variable, name, inherited.prop_obj)
        except AttributeError:
            continue
    siblings = find_sibling_property_concepts(concept.model, concept, name)
    if siblings:
        raise AttributeError(
            f"{concept._concept_name} has no property {name!r}."
            + describe_property_reachability(concept.model, concept._concept_name, name, siblings)
        )
    raise AttributeError(undeclared_property_message(concept, name))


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
        from korvo_duckdb.types import resolve_type_role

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
    con = fields.get("_connection", fields.get("con"))
    # Looked up on the class, as `proxy.statement_lock_of` does: the proxy
    # forwards unknown names to its connection.
    lock = getattr(type(con), "statement_lock", None)
    return lock(con) if lock is not None else contextlib.nullcontext()


def _real_column_exists(model: Any, table_name: str, column_name: str) -> bool:
    """Whether the concept's live table has the column (case-insensitively), from the cache."""
    from korvo_duckdb.column_cache import column_exists

    return column_exists(model, table_name, column_name)


# ----------------------------------------------------------------------
# Missing-property diagnostics
# ----------------------------------------------------------------------


def _registered_concepts(model: Any) -> list:
    # The registry itself, which `Model.concepts` copies: every model-like
    # owner has it, and a copy is all these readers need.
    return list(model._concepts.values())


def _is_cte_backed(concept: Any) -> bool:
    return bool(getattr(concept, "_is_cte_backed", False))


def find_sibling_property_concepts(model: Any, requesting_concept: Any, name: str) -> list[str]:
    """Names of the other concepts that declare a member `name`, in registry order."""
    if name == "id" or _is_cte_backed(requesting_concept):
        return []
    return [
        concept._concept_name
        for concept in _registered_concepts(model)
        if concept is not requesting_concept
        and not _is_cte_backed(concept)
        and name in (getattr(concept, "properties", None) or {})
    ]


def find_reachable_property_paths(
    model: Any, start_concept_name: str, prop_name: str, max_hops: int = 3
) -> list[list[str]]:
    """Every shortest chain of concept-valued members from the start to an owner of `prop_name`.

    An owner is a concept with a plain (not concept-valued) member of that name;
    the search never continues through an owner and stops after `max_hops` hops.
    """
    own: dict[str, set[str]] = {}
    fks: dict[str, list[tuple[str, str]]] = {}
    for concept in _registered_concepts(model):
        key = concept._concept_name
        own[key] = set()
        fks[key] = []
        for member_name, prop in (getattr(concept, "properties", None) or {}).items():
            if getattr(prop, "is_concept_to_concept", False):
                target = getattr(prop, "target_concept_name", None)
                if target:
                    fks[key].append((member_name, target))
            else:
                own[key].add(member_name)
    if start_concept_name not in own:
        return []
    found: list[list[str]] = []
    depth_of: dict[str, int] = {start_concept_name: 0}
    pending: deque[tuple[str, list[str]]] = deque([(start_concept_name, [])])
    while pending:
        node, path = pending.popleft()
        if len(path) >= max_hops:
            continue
        for member_name, target in fks.get(node, ()):
            step = [*path, member_name]
            if prop_name in own.get(target, ()):
                found.append(step)
                continue
            previous_depth = depth_of.get(target)
            if previous_depth is not None and previous_depth != len(step):
                continue
            depth_of[target] = len(step)
            pending.append((target, step))
    if not found:
        return []
    shortest = min(len(path) for path in found)
    return [path for path in found if len(path) == shortest]


def _walk_to_target_concept_name(model: Any, start_concept_name: str, path: list[str]) -> str:
    """The concept reached by following `path` from the start; a broken step stays put."""
    node = start_concept_name
    for member_name in path:
        concept = model._concepts.get(node)
        prop = concept.properties.get(member_name) if concept is not None else None
        target = getattr(prop, "target_concept_name", None) if prop is not None else None
        if target:
            node = target
    return node


def describe_property_reachability(
    model: Any, start_concept_name: str, prop_name: str, siblings: list[str]
) -> str:
    """The text appended to a missing-property error: where the name is declared and how to get there."""
    if not siblings:
        return ""
    paths = find_reachable_property_paths(model, start_concept_name, prop_name)
    if not paths:
        return (
            f"\n\nNot reachable from {start_concept_name} (within 3 hops). "
            f"Defined on: {', '.join(siblings)}"
        )
    reached = [
        (path, _walk_to_target_concept_name(model, start_concept_name, path)) for path in paths
    ]
    dotted = [".".join([start_concept_name, *path, prop_name]) for path, _ in reached]
    width = max(len(text) for text in dotted)
    lines = [
        f"    {text.ljust(width)}    ({target})"
        for text, (_, target) in zip(dotted, reached, strict=True)
    ]
    result = f"\n\nReachable from {start_concept_name}:\n" + "\n".join(lines)
    reached_names = {target for _, target in reached}
    unreachable = [name for name in siblings if name not in reached_names]
    if unreachable:
        result += f"\n\nAlso defined on, but not reachable from {start_concept_name}: " + ", ".join(
            unreachable
        )
    return result
