"""Concepts: the entity types of a model, each backed by one DuckDB table.

A concept carries its identity scheme (`identify_by`), its direct supertypes
(`extends`) and its members, reached as attributes:

>>> Person = model.Concept("Person", identify_by={"email": String})  # doctest: +SKIP
>>> Person.age = model.Property(f"{Person} has {Integer:age}")  # doctest: +SKIP
>>> Person.age >= 18  # doctest: +SKIP
(Person.age >= 18)
"""

from __future__ import annotations

import difflib
from typing import Any

from korvo_duckdb import concept_schema
from korvo_duckdb.catalog_batch import forget_concept
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import (
    CONCEPT_ATTRIBUTE_BLOCKLIST,
    AttributeRepresentation,
    CallableDict,
    CallableString,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
    _real_column_exists,
    check_property_name_not_reserved,
    declaration_lock,
    describe_property_reachability,
    find_sibling_property_concepts,
    model_has_subtypes,  # noqa: F401 - named here too, beside `note_subtypes`
    note_partitions,
    note_subtypes,
    undeclared_property_message,
)
from korvo_duckdb.declared_in_step import concept_declared
from korvo_duckdb.dsl_validation import check_concept_name, check_identity_keys, reject_nul
from korvo_duckdb.expression import BaseExpression, PropertyReference, PropertyReferenceCall
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.member_reads import refusal_of_undeclared_read
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.path import PathNodeConceptReference, PathTraversalNodes
from korvo_duckdb.property import Property
from korvo_duckdb.ref_counter import next_ref_number
from korvo_duckdb.relationship import Relationship, settle_pending_storage
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Float,
    String,
    raise_unfit_value,
    resolve_type_role,
    shown_value,
    value_misfit,
)

__all__ = [  # noqa: RUF022 - the order the module publishes its names in
    "Concept",
    "RelationshipFact",
    "PropertyFact",
    "EntityCreation",
    "CallableString",
    "ConceptReference",
    "AttributeRepresentation",
    "CallableDict",
]


_MEMBER_CLASSES = (Property, Relationship)


def _is_member(value: Any) -> bool:
    return isinstance(value, _MEMBER_CLASSES)


# Names of the concepts some member of a model points at, kept on the model:
# declaring a concept looks there before walking every member of the model for
# the ones waiting for it, which made declaring quadratic in the model's size.
_TARGETS_ATTR = "_member_targets"
# Set on a model once some registered concept keeps members the set does not
# follow (a stand-in, or a members dict assigned by hand): the walk then always runs.
_UNINDEXED_ATTR = "_unindexed_members"


def member_targets(model: Any) -> set[str] | None:
    """The model's set of concept names its members point at; None when it keeps none."""
    fields = getattr(model, "__dict__", None)
    if not isinstance(fields, dict):
        return None
    targets = fields.get(_TARGETS_ATTR)
    if targets is None:
        targets = fields[_TARGETS_ATTR] = set()
    return targets


def _note_target(targets: set[str], member: Any) -> None:
    target = getattr(member, "target_concept_name", None)
    if isinstance(target, str) and target:
        targets.add(target)


class MemberRegistry(dict):
    """A concept's members by name; each member stored adds the concept it points
    at to its model's `member_targets`.

    >>> members = MemberRegistry(set())
    >>> members["knows"] = Person.knows.prop_obj  # doctest: +SKIP
    """

    def __init__(self, targets: set[str]) -> None:
        super().__init__()
        self.targets = targets

    def __setitem__(self, key: Any, member: Any) -> None:
        targets = self.__dict__.get("targets")  # absent while unpickling
        if targets is not None:
            _note_target(targets, member)
        dict.__setitem__(self, key, member)

    def update(self, *args: Any, **kwargs: Any) -> None:
        for key, member in dict(*args, **kwargs).items():
            self[key] = member

    def setdefault(self, key: Any, default: Any = None) -> Any:
        if key not in self:
            self[key] = default
        return dict.__getitem__(self, key)

    def __ior__(self, other: Any) -> MemberRegistry:
        self.update(other)
        return self


def indexes_members_of(model: Any, concept: Any) -> bool:
    """Whether `concept`'s members are followed by `model`'s `member_targets`."""
    members = getattr(concept, "__dict__", {}).get("properties")
    return isinstance(members, MemberRegistry) and members.targets is member_targets(model)


def note_registered(model: Any, concept: Any) -> None:
    """Have `model` walk every member from now on if `concept`'s members are not followed."""
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict) and not indexes_members_of(model, concept):
        fields[_UNINDEXED_ATTR] = True


def _members_may_point_at(model: Any, name: str) -> bool:
    fields = getattr(model, "__dict__", None)
    if not isinstance(fields, dict) or fields.get(_UNINDEXED_ATTR):
        return True
    targets = fields.get(_TARGETS_ATTR)
    return targets is None or name in targets


class _ParentList(list):
    """The parents of a concept declared without any: adding one tells the model
    that it now has subtypes (`model_has_subtypes`)."""

    def __init__(self, model: Any) -> None:
        super().__init__()
        self.model = model

    def _added(self) -> None:
        if self:
            note_subtypes(self.__dict__.get("model"))

    def append(self, item: Any) -> None:
        super().append(item)
        self._added()

    def extend(self, items: Any) -> None:
        super().extend(items)
        self._added()

    def insert(self, index: Any, item: Any) -> None:
        super().insert(index, item)
        self._added()

    def __setitem__(self, index: Any, item: Any) -> None:
        super().__setitem__(index, item)
        self._added()

    def __iadd__(self, items: Any) -> _ParentList:
        super().__iadd__(items)
        self._added()
        return self


def _bound_here(concept: Concept, name: str, member: Any) -> bool:
    """Whether binding the plain property `member` to `concept` under `name` would
    change nothing but ask for its storage again: it is bound there under that
    name, with the column and the reference binding gives it."""
    if type(member) is not Property or name == "name":
        return False
    fields, own = member.__dict__, concept.__dict__
    if (
        fields.get("name") != name
        or fields.get("source_concept_name") != own.get("_concept_name")
        or fields.get("is_concept_to_concept")
        or not (fields.get("_custom_column_name") or fields.get("column_name") == name)
    ):
        return False
    members = own.get("properties")
    reference = own.get(name)
    return (
        members is not None
        and members.get(name) is member
        and type(reference) is PropertyReference
        and reference.__dict__.get("prop_obj") is member
        and reference.__dict__.get("concept_ref") is concept
    )


def _sync_member(member: Any, concept: Concept) -> None:
    sync = getattr(member, "_sync_schema", None)
    if sync is not None:
        sync(concept)


def _is_declarable_type(value: Any) -> bool:
    """Whether a key type can be written into the reading that declares the key."""
    if isinstance(value, str) or not hasattr(value, "sql_type"):
        return False
    name = getattr(value, "name", None)
    return isinstance(name, str) and not isinstance(resolve_type_role(name), str)


def _checked_identity(concept_name: str, identify_by: Any) -> dict:
    """The identity scheme with every value resolved to a type or a concept, or a ValueError.

    Runs before the concept is registered, so a refused scheme leaves no
    half-declared concept or table behind.
    """
    resolved: dict = {}
    for key, value in (identify_by or {}).items():
        check_property_name_not_reserved(key, concept_name)
        role = resolve_type_role(value)
        if isinstance(role, Concept) or _is_declarable_type(role):
            resolved[key] = role
            continue
        hint = ""
        if isinstance(value, str):
            close = difflib.get_close_matches(value, list(PRIMITIVE_TYPE_NAMES), n=1)
            hint = f" Did you mean {close[0]!r}?" if close else ""
        raise ValueError(
            f"Concept({concept_name!r}, identify_by=...): the key {key!r} is given {value!r}, "
            f"which is neither a primitive type nor a concept.{hint} Give a primitive type, a type name "
            f"such as 'String' or 'Number.size(10,2)', or a concept, e.g. "
            f"identify_by={{{key!r}: String}}."
        )
    return resolved


# The helpers below live outside the class: every member of a concept would
# shadow a property of the same name in attribute access.


def _declare_identity_key(concept: Concept, key: str, value: Any) -> None:
    if isinstance(value, Concept):
        target = f"{{Concept:{value._concept_name}:{key}}}"
    else:
        target = f"{{Primitive:{value.name}:{key}}}"
    reading = f"{{Concept:{concept._concept_name}}} has {target}"
    prop = Property(concept.model, reading, column_name=key)
    prop.name = key
    prop.is_concept_to_concept = isinstance(value, Concept)
    concept.properties[key] = prop
    concept.__dict__[key] = PropertyReference(concept, key, prop)


def _refuse_declaring_on_read(concept: Concept, name: str) -> None:
    """Raise where a reader of the model has refused reads that would declare `name`."""
    refused = refusal_of_undeclared_read(concept.model, concept._concept_name, name)
    if refused is not None:
        raise refused


def _declare_on_access(concept: Concept, name: str, primitive: Any) -> PropertyReference:
    """Declare the member `name` that attribute access is allowed to create."""
    _refuse_declaring_on_read(concept, name)
    # The reading names no role, so the member's name is given outright
    # rather than derived from the reading's words.
    reading = f"{{Concept:{concept._concept_name}}} has {{Primitive:{primitive.name}}}"
    prop = Property(concept.model, reading, column_name=name, short_name=name)
    prop.name = name
    prop.is_concept_to_concept = False
    concept.properties[name] = prop
    reference = PropertyReference(concept, name, prop)
    concept.__dict__[name] = reference
    return reference


def undo_concept_declaration(concept: Concept) -> None:
    """Take `concept` back out of its model as if it had never been declared: its
    registry entry, its queued registrations, and the table its declaration made."""
    _undo_declaration(concept, None)


def _undo_declaration(concept: Concept, replaced: Any) -> None:
    """Take back what a declaration that failed half-way made: its registry entry,
    the registrations it queued and the table it created (never one it adopted)."""
    model, name = concept.model, concept._concept_name
    registry = model._concepts
    if registry.get(name) is concept:
        if replaced is not None:
            registry[name] = replaced
        else:
            registry.pop(name, None)
    if replaced is not None:
        return
    try:
        forget_concept(model, name, concept.table_name)
    except Exception:  # noqa: BLE001, S110 - the next full registration repairs the engine
        pass
    con = getattr(model, "con", None)
    if con is None or concept.__dict__.get("_table_pre_existed", True):
        return
    try:
        con.execute(f"DROP TABLE IF EXISTS {quote_identifier(concept.table_name)}").fetchall()
    except Exception:  # noqa: BLE001, S110 - the original error is the one to report
        pass


@registers_kind
class Concept(BaseExpression):
    """Represents a domain entity type (maps directly to a database table)."""

    _child_fields = ()

    @checked_options()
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
        check_concept_name(name)
        reject_nul(table_name, f"Concept({name!r}, table_name=...)", "table name")
        check_identity_keys(name, identify_by)
        identity_types = _checked_identity(name, identify_by)
        self.model = model
        self._concept_name = name
        self.table_name = table_name if table_name else name.lower()
        self.identify_by = CallableDict(self, identify_by)
        self.extends = extends if extends else _ParentList(model)
        self._identity_includes_type = identity_includes_type
        self.partition_by = partition_by
        self.partitions = partitions if partitions else {}
        targets = member_targets(model)
        self.properties = MemberRegistry(targets if targets is not None else set())
        self._synced = sync
        replaced = model._concepts.get(name)
        model._concepts[name] = self
        try:
            self._declare(identity_types, sync)
        except BaseException:
            _undo_declaration(self, replaced)
            raise

    def _declare(self, identity_types: dict, sync: bool) -> None:
        """Adopt the parents' members, give the concept its table and its keys."""
        model, name = self.model, self._concept_name
        settle_pending_storage(model)
        for parent in self.extends:
            for member_name, member in parent.properties.items():
                if member_name not in self.properties:
                    self.properties[member_name] = member
                    self.__dict__[member_name] = PropertyReference(self, member_name, member)
        if sync:
            self._sync_schema(declaring=True)
            concept_schema.refuse_adopted_composite_identity_without_id(self)
            for parent in self.extends:
                for member in list(parent.properties.values()):
                    _sync_member(member, self)
        others = list(model._concepts.values()) if _members_may_point_at(model, name) else ()
        for other in others:
            if other is self:
                continue
            for member in list(other.properties.values()):
                if (
                    getattr(member, "is_concept_to_concept", False)
                    and getattr(member, "target_concept_name", None) == name
                ):
                    _sync_member(member, other)
        for key, value in identity_types.items():
            _declare_identity_key(self, key, value)

    # -- variables, intents and calls ---------------------------------------

    def ref(self, alias: Any = None) -> ConceptReference:
        """Creates a new aliased reference variable of this concept.

        >>> p = Person.ref("p")  # doctest: +SKIP
        """
        generated = alias is None
        if generated:
            alias = f"{self._concept_name}_{next_ref_number(self.model)}"
        variable = ConceptReference(self, alias)
        if generated:
            variable._auto_alias = True
        return variable

    def new(self, *args: Any, **kwargs: Any) -> EntityCreation:
        """Creates an entity creation intent for data loading.

        A field the concept lacks is declared as a string property first.

        >>> Order.new(code="A1", status="open")  # doctest: +SKIP
        """
        fields: dict = {}
        if args and isinstance(args[0], dict):
            fields.update(args[0])
        fields.update(kwargs)
        self._refuse_unfit_keys(fields, call="new")
        for field in fields:
            if field in self.properties:
                continue
            reading = f"{{Concept:{self._concept_name}}} has {{Primitive:String:{field}}}"
            prop = Property(self.model, reading)
            self.properties[field] = prop
            setattr(self, field, PropertyReference(self, field, prop))
        return EntityCreation(self, fields)

    def __call__(self, arg: Any) -> Any:
        """Enables casting path nodes or defining subclass insertions."""
        if isinstance(arg, PathTraversalNodes):
            walk = arg.traversal
            cache = walk.__dict__.get("_node_concept_refs")
            if cache is None:
                cache = walk._node_concept_refs = {}
            if self._concept_name not in cache:
                cache[self._concept_name] = PathNodeConceptReference(self, walk)
            return cache[self._concept_name]
        if isinstance(arg, (Concept, ConceptReference, PropertyReference, PropertyReferenceCall)):
            scheme = self.get_identity_scheme()
            if len(scheme) > 1 and isinstance(arg, (Concept, ConceptReference)):
                other = arg.concept if isinstance(arg, ConceptReference) else arg
                if set(other.get_identity_scheme()) == set(scheme):
                    return arg
            key = next(iter(scheme)) if scheme else "id"
            return self.new(**{key: arg})
        raise TypeError(
            f"Concept '{self._concept_name}' is not callable with argument of type "
            f"{type(arg).__name__}"
        )

    def to_identity(self, **kwargs: Any) -> ConceptReference:
        """Returns a ConceptReference representing lookup/match conditions.

        >>> Person.lookup(email="a@b.c")  # doctest: +SKIP
        """
        self._refuse_unfit_keys(kwargs)
        number = next_ref_number(self.model)
        variable = ConceptReference(self, f"{self._concept_name}_{number}")
        variable._auto_alias = True
        variable.lookup_fields = dict(kwargs)
        return variable

    lookup = to_identity

    def _refuse_unfit_keys(self, fields: dict, call: str = "lookup") -> None:
        """Refuse a literal key its identity column cannot hold: no entity has it, and a
        fact looked up by it would fail every later statement that applies it."""
        scheme = None
        for field, value in fields.items():
            if not isinstance(value, (int, float, str)):
                continue
            if scheme is None:
                scheme = self.get_identity_scheme()
            key_type = scheme.get(field)
            reason = value_misfit(key_type, value) if key_type is not None else None
            if reason is None:
                continue
            label = f"{self._concept_name}.{field}"
            type_name = getattr(key_type, "name", str(key_type))
            raise_unfit_value(
                f"{self._concept_name}.{call}({field}=...)",
                f"the value {shown_value(value)} {reason}",
                label,
                type_name,
            )

    # -- hierarchy -----------------------------------------------------------

    def get_identity_scheme(self) -> dict:
        """Key name to key type: the own scheme, else the merge of the parents' schemes."""
        scheme: dict = {}
        if self.identify_by:
            scheme.update(self.identify_by)
        else:
            for parent in self.extends:
                scheme.update(parent.get_identity_scheme())
        return {key: resolve_type_role(value) for key, value in scheme.items()}

    def get_identity_includes_type(self) -> bool:
        """Whether this concept or an ancestor partitions its identity by concrete type."""
        if self._identity_includes_type:
            return True
        return any(parent.get_identity_includes_type() for parent in self.extends)

    def get_labels(self) -> list:
        """This concept's name and every ancestor's, depth first, each once."""
        labels = [self._concept_name]
        for parent in self.extends:
            labels.extend(parent.get_labels())
        return list(dict.fromkeys(labels))

    @property
    def _attributes(self) -> dict:
        """Member name to its target and whether it points at a concept, parents' included."""
        attributes: dict = {}
        for parent in self.extends:
            attributes.update(parent._attributes)
        for member_name, member in self.properties.items():
            if getattr(member, "is_concept_to_concept", False):
                target_name = getattr(member, "target_concept_name", None)
                target = self.model._concepts.get(target_name, target_name)
                attributes[member_name] = AttributeRepresentation(target, True)
            else:
                target_type = getattr(member, "target_type", None)
                if isinstance(target_type, str) and target_type in PRIMITIVE_TYPE_NAMES:
                    target_type = PRIMITIVE_TYPE_NAMES[target_type]
                attributes[member_name] = AttributeRepresentation(target_type, False)
        return attributes

    @property
    def name(self) -> Any:
        """The member "name" as a reference when the hierarchy has one, else the concept name."""
        member = self.properties.get("name")
        if member is not None:
            return PropertyReference(self, "name", member)
        for parent in self.extends:
            try:
                inherited = parent.name
            except AttributeError:
                continue
            if isinstance(inherited, PropertyReference):
                return PropertyReference(self, "name", inherited.prop_obj)
        return self._concept_name

    @name.setter
    def name(self, value: Any) -> None:
        # `C.name = model.Property(...)` declares the member "name", as for any
        # other member; `__setattr__` decides, and this setter says so to a type
        # checker, which would otherwise take `name` for read-only.
        type(self).__setattr__(self, "name", value)

    @checked_options()
    def require(self, condition: Any, name: str | None = None) -> Concept:
        """Registers an invariant constraint condition for this concept."""
        if name is None:
            name = f"{self._concept_name}_requirement"
        self.model.require(name, condition)
        return self

    # -- attribute resolution -----------------------------------------------

    def __getattr__(self, name: str) -> Any:
        fields = self.__dict__
        if name.startswith("_") or name in CONCEPT_ATTRIBUTE_BLOCKLIST:
            raise AttributeError(
                f"Concept '{fields.get('_concept_name')}' has no attribute '{name}'"
            )
        properties = fields.get("properties")
        if properties is None:
            # Made without its constructor (a copy being rebuilt): nothing to resolve.
            raise AttributeError(
                f"Concept '{fields.get('_concept_name')}' has no attribute '{name}'"
            )
        if name in properties:
            return PropertyReference(self, name, properties[name])
        wanted = name.upper()
        for key, member in list(properties.items()):
            if key.upper() == wanted:
                _refuse_declaring_on_read(self, name)
                properties[name] = member
                reference = PropertyReference(self, name, member)
                fields[name] = reference
                return reference
        for parent in fields.get("extends") or ():
            try:
                inherited = getattr(parent, name)
            except AttributeError:
                continue
            if isinstance(inherited, PropertyReference):
                return PropertyReference(self, name, inherited.prop_obj)
        if name == "id":
            # `id` names the key: a one-column identity under another name is
            # read through that column, as a reference to the concept reads it.
            scheme = self.get_identity_scheme()
            if len(scheme) == 1 and "id" not in scheme:
                return getattr(self, next(iter(scheme)))
            return _declare_on_access(self, "id", String)
        if getattr(self, "_is_cte_backed", False) or _real_column_exists(
            self.model, self.table_name, name
        ):
            return _declare_on_access(self, name, Float)
        siblings = find_sibling_property_concepts(self.model, self, name)
        if siblings:
            raise AttributeError(
                f"{self._concept_name} has no property {name!r}."
                + describe_property_reachability(self.model, self._concept_name, name, siblings)
            )
        raise AttributeError(undeclared_property_message(self, name))

    def __getitem__(self, key: str) -> Any:
        if key not in self.properties:
            raise KeyError(key)
        return getattr(self, key)

    def __setattr__(self, name: str, value: Any) -> None:
        if _is_member(value):
            # Checked here as well as in binding: a refused name must leave
            # the concept exactly as it was.
            check_property_name_not_reserved(name, self.__dict__.get("_concept_name"))
            if _bound_here(self, name, value):
                # ``C.p = model.Property(f"{C} has ...")``: the declaration bound
                # it here already; binding again would only ask for its storage.
                with declaration_lock(self.__dict__.get("model")):
                    value._sync_schema(self)
                return
            with declaration_lock(self.__dict__.get("model")):
                value.bind_name(self, name)
                self.properties[name] = value
                if name != "name":
                    self.__dict__[name] = PropertyReference(self, name, value)
            return
        if name == "name":
            if isinstance(value, PropertyReference):
                self.__dict__["name"] = value
            else:
                self.__dict__["_concept_name"] = value
            return
        if name == "extends" and value:
            note_subtypes(self.__dict__.get("model"))
        elif name == "partition_by" and value:
            note_partitions(self.__dict__.get("model"))
        elif name == "properties":
            model = self.__dict__.get("model")
            fields = getattr(model, "__dict__", None)
            indexed = isinstance(value, MemberRegistry) and value.targets is member_targets(model)
            if isinstance(fields, dict) and not indexed:
                fields[_UNINDEXED_ATTR] = True
        object.__setattr__(self, name, value)

    # -- reading placeholders ------------------------------------------------

    def __str__(self) -> str:
        return f"{{Concept:{self._concept_name}}}"

    def __format__(self, format_spec: str) -> str:
        if format_spec:
            return f"{{Concept:{self._concept_name}:{format_spec}}}"
        return f"{{Concept:{self._concept_name}}}"

    def _sync_schema(self, declaring: bool = False) -> None:
        """Create or adopt the concept's table, with the engine's catalog told.

        At its declaration (`declaring`) a plain concept's registrations go out
        as they came (see declared_in_step.py); any other run marks the
        model's schema for a full registration.
        """
        if declaring:
            concept_declared(self.model, self, replaces=False)
        else:
            compile_state_of(self.model).schema_changed()
        return concept_schema.sync_concept_schema(self)
