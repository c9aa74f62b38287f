"""Relationships: multi-valued members of a model, declared by readings.

A `Relationship` links a concept to further concepts, to values, or flags it
("{Concept:Person} knows {Concept:Person}", "{Concept:Item} costs
{Primitive:Float:price}", "{Concept:Person} is active"). This module declares
and names relationships, turns calls, operators and path builders on them into
expression and pattern nodes, and looks up a concept's bridge
(`Relationship.bridge_for`).

Keys of a supertype's bridge end can come from several subtypes whose keys are
assigned independently (an Item 1 and a Book 1), so such an end stores the
hierarchy-global key "<Concept>:<key>"; `bridge_endpoint_key_sql` is the one
place that key's SQL is written.

The storage itself (flag columns, key columns and bridge tables, and their
catalog registrations) is made by `korvo_duckdb.relationship_schema`. The
mappings (`JoinTable`, `ForeignKey`), the mapping strings the engine reads, the
qualification of bridge keys across concept hierarchies and the pieces every
bridge writer shares are kept by `korvo_duckdb.storage_mapping`, and named
here too.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import relationship_schema
from korvo_duckdb.call_shape_checks import in_stored_order, raise_if_argument_of_another_concept
from korvo_duckdb.catalog_batch import queue
from korvo_duckdb.column_cache import column_exists
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import concept_descendants
from korvo_duckdb.dsl_validation import reject_nul
from korvo_duckdb.expression import (
    _UNION_TYPED_RPQ_MESSAGE,
    AliasedExpression,
    ArithmeticOperators,
    BaseExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PathPatternSteps,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    caller_is_internal_ast_code,
)
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.property import (
    Property,
    PropertyDefinition,
    _check_member_name,
    check_reading,
    infer_name,
    parse_fstring,
    parse_fstring_placeholders,
    raise_if_weighted_binary_call_omits_value,
)
from korvo_duckdb.storage_mapping import (
    ForeignKey,
    JoinTable,
    _inside_transaction,  # noqa: F401 - named here too, for the rules' driver
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_column_cannot_be_qualified,
    bridge_key_types,
    build_bridge_index_columns,
    index_col_ddl,
    index_col_keys,
    jt_mapping_string,
    locked_transaction,
    realign_auto_named_bridge_key_types,
    resolve_bridge_qualification,
)
from korvo_duckdb.types import Boolean, resolve_primitive_type_name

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
    "Property",
    "PropertyDefinition",
    "PropertyReference",
    "PropertyReferenceCall",
    "Relationship",
    "RelationshipCall",
    "RelationshipName",
    "bridge_endpoint_is_qualified",
    "bridge_endpoint_key_sql",
    "bridge_key_column_cannot_be_qualified",
    "bridge_key_types",
    "build_bridge_index_columns",
    "caller_is_internal_ast_code",
    "concept_descendants",
    "index_col_ddl",
    "index_col_keys",
    "infer_name",
    "jt_mapping_string",
    "locked_transaction",
    "parse_fstring",
    "queue",
    "realign_auto_named_bridge_key_types",
    "resolve_bridge_qualification",
    "settle_pending_storage",
]

_REL_CALL_SPELLING = "direct call form Rel(source, target, value)"


# --------------------------------------------------------------------------
# Storage that waits for the relationship's name
# --------------------------------------------------------------------------

# Model field: id of a relationship -> (the relationship, the concept its
# deferred storage is for).
_PENDING_STORAGE_ATTR = "_pending_relationship_storage"


def _defer_storage(rel: Any, source_concept: Any) -> None:
    model = rel.model
    compile_state_of(model).schema_changed()
    # Membership of the subtypes is no storage: it is there at once, as it was.
    rel._propagate_to_descendants(source_concept)
    rel.__dict__["_storage_pending_on"] = source_concept
    fields = getattr(model, "__dict__", None)
    if isinstance(fields, dict):
        fields.setdefault(_PENDING_STORAGE_ATTR, {})[id(rel)] = (rel, source_concept)


def settle_pending_storage(model: Any) -> None:
    """Make the storage of every relationship whose declaration deferred it.

    A bridge between concepts waits for the relationship to be bound, so that it
    is made once, under the name it is bound to; anything that reads its mapping,
    the next declaration and the next statement through the model's connection
    make it first.
    """
    fields = getattr(model, "__dict__", None)
    pending = fields.get(_PENDING_STORAGE_ATTR) if isinstance(fields, dict) else None
    while pending:
        rel, _source = pending.pop(next(iter(pending)))
        rel._settle_pending_storage()


# --------------------------------------------------------------------------
# Names
# --------------------------------------------------------------------------


class RelationshipName(str):
    """A relationship's name: a plain string that explains a misplaced attribute access.

    ``Order.placed_by.name`` is the relationship's own name, not the target
    concept's `name` property; asking that string for `.alias` says so.
    """

    def __new__(cls, value: Any, relationship: Any = None) -> RelationshipName:
        name = super().__new__(cls, value)
        name._relationship = relationship
        return name

    def __getattr__(self, attr: str) -> Any:
        if attr.startswith("_"):
            raise AttributeError(attr)
        relationship = self.__dict__.get("_relationship")
        concept = None
        if relationship is not None:
            concept = getattr(relationship, "source_concept_name", None) or getattr(
                relationship, "target_concept_name", None
            )
        if not concept:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        text = str.__str__(self)
        raise AttributeError(
            f"'{text}.name' is the relationship's OWN name (the string '{text}'), so it has "
            f"no '.{attr}' -- it is not {concept}'s 'name' property, which is the usual "
            "intent. A Relationship has no projectable properties of its own; bind the "
            "concept to a reference and project from that instead:\n"
            f"    customer = {concept}.ref()\n"
            f"    ....where({text}(customer)).select(customer.name.alias('customer'))"
        )


# --------------------------------------------------------------------------
# The member
# --------------------------------------------------------------------------


def _value_placeholder(primitives: list) -> tuple[Any, list]:
    """The value placeholder (type name, role) and the index roles before it.

    The value is the last named primitive, else the first primitive; named ones
    before it are index roles; unnamed ones play no other part.
    """
    named = [(name, role) for name, role in primitives if role is not None]
    if not named:
        return primitives[0], []
    return named[-1], named[:-1]


@registers_kind
class Relationship(PathPatternSteps, ArithmeticOperators):
    """Represents a multi-valued (many-to-many) relationship between two concepts.

    >>> Person.knows = model.Relationship(f"{Person} knows {Person:friend}")  # doctest: +SKIP
    >>> model.Relationship(f"{Item} costs {Float:price}")  # doctest: +SKIP
    """

    @checked_options()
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
        check_reading(fstring, "Relationship")
        reject_nul(short_name, f"Relationship({fstring!r}, short_name=...)", "short name")
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.fk_on_source = fk_on_source
        self.name: Any = None
        self.source_concept_name: Any = None
        self.target_concept_name: Any = None
        self.is_concept_to_concept = True
        self.is_primitive_valued = False
        self.value_type: Any = None
        self.value_column_name: Any = None
        self.extra_primitive_roles: list = []

        placeholders = parse_fstring_placeholders(fstring)
        self.concepts_and_roles = [
            (record["name"], record["role"])
            for record in placeholders
            if record["type"] == "Concept"
        ]
        concepts = self.concepts_and_roles
        if concepts:
            self.source_concept_name = concepts[0][0]
        if len(concepts) > 1:
            self.target_concept_name = concepts[-1][0]
            if not short_name:
                self.name = concepts[-1][1] or infer_name(fstring)

        self._is_union_typed = False
        registry = getattr(model, "_concepts", None) or {}
        target = registry.get(self.target_concept_name) if self.target_concept_name else None
        if target is not None and getattr(target, "_is_concept_union", False) is True:
            self._is_union_typed = True
            self.fk_on_source = True
            self._union_members = target._union_members

        if short_name is not None:
            self.name = short_name
        if not self.name:
            self.name = infer_name(fstring)
        if not self.name:
            self.name = f"rel_anon_{hash(self)}"

        self.properties: dict = {}
        self.target_type: Any = None
        primitives = [
            (record["name"], record["role"])
            for record in placeholders
            if record["type"] == "Primitive"
        ]
        if self.target_concept_name is None:
            self.is_concept_to_concept = False
            self.column_name = self.name
            if primitives:
                self.is_primitive_valued = True
                (type_name, role), self.extra_primitive_roles = _value_placeholder(primitives)
                self.target_type = resolve_primitive_type_name(type_name)
                if role is not None:
                    self.name = role
                    self.column_name = self.name
            else:
                self.target_type = Boolean
        elif len(concepts) == 2 and primitives:
            (type_name, role), self.extra_primitive_roles = _value_placeholder(primitives)
            self.value_type = type_name
            self.value_column_name = role or "value"

        if self.source_concept_name and self.name:
            source = registry.get(self.source_concept_name)
            if source is not None:
                name = str(self.name)
                _check_member_name(name, source)
                source.properties[name] = self
                setattr(source, name, PropertyReference(source, name, self))
                if self._bridge_is_named_after_binding():
                    relationship_schema.check_bridge_columns(self, source)
                    _defer_storage(self, source)
                else:
                    self._sync_schema(source)

    def __setattr__(self, field: str, value: Any) -> None:
        if field == "name" and type(value) is str:
            value = RelationshipName(value, self)
        object.__setattr__(self, field, value)

    @property
    def mapped_to(self) -> Any:
        """The storage of the relationship: a `JoinTable`, a `ForeignKey`, or None."""
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        return self.__dict__.get("mapped_to")

    @mapped_to.setter
    def mapped_to(self, value: Any) -> None:
        self.__dict__["mapped_to"] = value

    @property
    def _concept_bridges(self) -> Any:
        # Per-concept automatic bridges; read through here so a bridge still
        # waiting for its name is made first.
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        try:
            return self.__dict__["_concept_bridges"]
        except KeyError:
            raise AttributeError("_concept_bridges") from None

    @_concept_bridges.setter
    def _concept_bridges(self, value: Any) -> None:
        self.__dict__["_concept_bridges"] = value

    @property
    def table_name(self) -> Any:
        """The bridge table of the relationship's mapping, or None."""
        mapped_to = self.mapped_to
        return None if mapped_to is None else getattr(mapped_to, "table_name", None)

    def _bridge_is_named_after_binding(self) -> bool:
        """Whether the declaration waits to make its storage: an automatic bridge
        between two concepts is named after the relationship, and the usual
        ``Item.tags = model.Relationship(f"{Item} has {Tag}")`` renames it at once.

        A bridge with a value or index columns waits too: made at once, it would
        be named after the target's role, left behind empty by the rename, and
        taken over by the next relationship whose target has the same role."""
        return (
            self.target_concept_name is not None
            and len(self.concepts_and_roles) == 2
            and not self._custom_mapping
            and not self._is_union_typed
            and getattr(self.model, "con", None) is not None
        )

    def _settle_pending_storage(self) -> None:
        """Make the storage the declaration deferred, under the name it has now."""
        source = self.__dict__.pop("_storage_pending_on", None)
        if source is None:
            return
        pending = getattr(self.model, "__dict__", {}).get(_PENDING_STORAGE_ATTR)
        if pending:
            pending.pop(id(self), None)
        self._sync_schema(source)

    def __call__(self, *args: Any) -> RelationshipCall:
        """The call node asserting the relationship between its arguments: ``knows(a, b)``.

        A relationship to a value indexed by roles takes the source, one value
        per index role, then the value.
        """
        args = in_stored_order(self, args)
        raise_if_weighted_binary_call_omits_value(self, args, _REL_CALL_SPELLING)
        roles = getattr(self, "extra_primitive_roles", None) or []
        n_index = len(roles)
        concept_to_concept = getattr(self, "is_concept_to_concept", True)
        if n_index and not concept_to_concept and len(args) != n_index + 2:
            role_names = ", ".join(str(role[1]) for role in roles)
            raise TypeError(
                f"{self.name!r} is indexed by {role_names}, so it takes {n_index + 2} "
                f"arguments (source, {n_index} index value(s), value); {len(args)} were given."
            )
        raise_if_argument_of_another_concept(self, args, from_source=True)
        return RelationshipCall(self, args)

    def __str__(self) -> str:
        name = self.__dict__.get("name")
        return str.__str__(name) if name else ""

    def __format__(self, format_spec: str) -> str:
        name = self.__dict__.get("name")
        if format_spec:
            return f"{{Concept:{name}:{format_spec}}}"
        return f"{{Concept:{name}}}"

    @property
    def subject(self) -> Any:
        """The name of the source concept."""
        return self.source_concept_name

    @property
    def target(self) -> Any:
        """The name of the target concept, or None."""
        return self.target_concept_name

    @checked_options()
    def bind_name(self, source_concept: Any, name: str) -> None:
        """Attach the relationship to `source_concept` under `name`; bring its storage up to date.

        A relationship to a value moves from its previous name; other kinds stay
        registered under both.
        """
        _check_member_name(name, source_concept)
        if self.__dict__.get("_storage_pending_on", source_concept) is not source_concept:
            self._settle_pending_storage()  # it belongs to the concept it was declared on
        previous = self.__dict__.get("name")
        self.name = name
        self.source_concept_name = getattr(source_concept, "_concept_name", None)
        if getattr(self, "is_primitive_valued", False) and previous and previous != name:
            properties = source_concept.properties
            if properties.get(previous) is self:
                del properties[previous]
                if isinstance(vars(source_concept).get(previous), PropertyReference):
                    delattr(source_concept, previous)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        if getattr(self, "target_concept_name", None) is None:
            self.column_name = self.name
        self._sync_schema(source_concept)

    # -- bridges -------------------------------------------------------------

    @checked_options()
    def bridge_for(self, concept_name: str | None = None) -> Any:
        """The bridge `JoinTable` of this relationship on a concept, else `mapped_to`.

        Subtypes keep their rows in bridges of their own; always ask with the
        concept at hand rather than reading `mapped_to`.
        """
        if "_storage_pending_on" in self.__dict__:
            self._settle_pending_storage()
        if concept_name:
            for bridges in (
                self.__dict__.get("_concept_bridges"),
                self.__dict__.get("_primitive_bridges"),
            ):
                entry = (bridges or {}).get(concept_name)
                if entry is not None:
                    return entry
        return self.__dict__.get("mapped_to")

    @checked_options()
    def primitive_bridge_mapping(self, concept_name: str | None = None) -> str | None:
        """The "JV:" mapping string of a concept's bridge to a primitive value, or None."""
        bridges = self.__dict__.get("_primitive_bridges")
        if not bridges:
            return None
        entry = bridges.get(concept_name or self.source_concept_name)
        if entry is None:
            return None
        return jt_mapping_string(entry, prefix="JV")

    def _sync_primitive_bridge(self, source_concept: Any) -> None:
        """Create, move and register this relationship's value bridge on one concept."""
        relationship_schema.sync_primitive_bridge(self, source_concept)

    def _propagate_to_descendants(self, source_concept: Any) -> None:
        """Make the relationship a member of every existing subtype that lacks one of its name."""
        relationship_schema.propagate_to_descendants(self, source_concept)

    def _sync_schema(self, source_concept: Any) -> None:
        """Give the relationship its storage on `source_concept` and queue its registration.

        A flag column, a key column or a bridge table, by the relationship's
        shape; safe to run again. The model's schema is marked dirty first.
        """
        if self.__dict__.get("_storage_pending_on") is source_concept:
            del self.__dict__["_storage_pending_on"]
            pending = getattr(self.model, "__dict__", {}).get(_PENDING_STORAGE_ATTR)
            if pending:
                pending.pop(id(self), None)
        relationship_schema.sync_relationship_schema(self, source_concept)

    def _column_exists(self, table_name: str, column_name: str) -> bool:
        """Whether the table has the column now (ignoring case), from the shared column cache."""
        if not column_name:
            return False
        try:
            return column_exists(self.model, table_name, column_name)
        except Exception:  # noqa: BLE001 - an unreadable table has no such column
            return False

    # -- path patterns -------------------------------------------------------

    def _reject_union_typed_rpq(self, method_name: str) -> None:
        if getattr(self, "_is_union_typed", False):
            raise NotImplementedError(
                _UNION_TYPED_RPQ_MESSAGE.format(name=str(self.name), method_name=method_name)
            )

    def __rshift__(self, other: Any) -> Any:
        return self.label() >> other

    def __rrshift__(self, other: Any) -> Any:
        return other >> self.label()

    # -- equality and operators ----------------------------------------------

    def __eq__(self, other: Any) -> Any:  # type: ignore[override]
        # Inside the library members compare by identity; in user code `==`
        # builds a condition.
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return other is self
        if other is self:
            return True
        return Expression(self, "==", other)

    def __ne__(self, other: Any) -> Any:  # type: ignore[override]
        if isinstance(other, (Relationship, Property)) and caller_is_internal_ast_code():
            return other is not self
        if other is self:
            return False
        return Expression(self, "!=", other)

    def __hash__(self) -> int:
        return id(self)

    def __lt__(self, other: Any) -> Expression:
        return Expression(self, "<", other)

    def __le__(self, other: Any) -> Expression:
        return Expression(self, "<=", other)

    def __gt__(self, other: Any) -> Expression:
        return Expression(self, ">", other)

    def __ge__(self, other: Any) -> Expression:
        return Expression(self, ">=", other)


def is_flag(member: Any) -> bool:
    """Whether `member` is a flag: a relationship of one concept, with no target and no value."""
    fields = getattr(member, "__dict__", {})
    return (
        isinstance(member, Relationship)
        and fields.get("target_concept_name") is None
        and not fields.get("is_primitive_valued", False)
    )


def is_flag_in_bridge(member: Any) -> bool:
    """Whether `member` is a flag kept in a value bridge rather than in a column.

    A flag on a table the user's database held before its concept is kept in
    a table of the library's own, one row (key, TRUE) per entity it holds for.
    """
    return is_flag(member) and bool(member.__dict__.get("_primitive_bridges"))


def stores_values_in_bridge(member: Any) -> bool:
    """Whether `member`'s bridge rows hold a value (not a target entity's key)."""
    return bool(getattr(member, "is_primitive_valued", False)) or is_flag_in_bridge(member)
