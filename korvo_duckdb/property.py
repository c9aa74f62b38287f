"""Properties: functional members of concepts, declared by readings.

A reading is the f-string a modeller declares a member with; each interpolated
concept or type has already rendered itself as a placeholder, so the library
sees text such as "{Concept:Order} has {Primitive:Float:total}". This module
parses readings (shared with relationships), declares `Property` from one,
binds it to its concept, and turns calls and operators on it into expression
nodes, refusing calls a weighted-binary member's bridge cannot bind (the guards
are `korvo_duckdb.call_shape_checks`, which reference calls run too). The
storage behind a property (value and key columns, bridges, catalog
registrations) is kept by its schema synchronisation, `korvo_duckdb.property_schema`.
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb import node_kinds, property_schema
from korvo_duckdb.call_shape_checks import (
    _index_roles,
    raise_if_argument_of_another_concept,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from korvo_duckdb.column_cache import column_exists
from korvo_duckdb.concept_helpers import _real_column_exists, check_property_name_not_reserved
from korvo_duckdb.declared_in_step import member_declared
from korvo_duckdb.dsl_validation import reject_nul
from korvo_duckdb.expression import (
    PropertyReference,
    PropertyReferenceCall,
    caller_is_internal_ast_code,
)
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.storage_mapping import (
    MAPPING_NAME_SEPARATORS,
    ForeignKey,
    JoinTable,
    refuse_ambiguous_mapping_name,
)
from korvo_duckdb.types import resolve_primitive_type_name, resolve_sql_type

# The mappings and the call-shape guards are named here too, where callers
# have always found them.
__all__ = [
    "MAPPING_NAME_SEPARATORS",
    "ForeignKey",
    "Property",
    "PropertyDefinition",
    "check_reading",
    "infer_name",
    "parse_fstring",
    "parse_fstring_placeholders",
    "raise_if_extra_index_roles_called",
    "raise_if_index_role_in_target_position",
    "raise_if_weighted_binary_call_omits_value",
    "refuse_ambiguous_mapping_name",
]

_CALL_SPELLING = "direct call form Prop(source, target, value)"


class PropertyDefinition:
    """The value assigned to a property by a rule: ``Order.total(Order.qty * Order.price)``."""

    def __init__(self, prop_ref: Any, value: Any) -> None:
        self.prop_ref = prop_ref
        self.value = value


# --------------------------------------------------------------------------
# Readings
# --------------------------------------------------------------------------

# A decimal type renders as one name, "Number.size(10,2)", hence "." "," "(" ")".
_PLACEHOLDER = re.compile(r"\{(Concept|Primitive):([a-zA-Z0-9_.,()]+)(?::([a-zA-Z0-9_]+))?\}")
# Brace groups of placeholder characters only, well-formed or not, carry no words.
_BRACED_RUN = re.compile(r"\{[a-zA-Z0-9_:.,()]+\}")
_NON_WORD = re.compile(r"[^a-zA-Z0-9_]")
# Any innermost brace group: each one in a reading must be a placeholder.
_BRACE_GROUP = re.compile(r"\{[^{}]*\}")


def check_reading(fstring: Any, call: str) -> None:
    """Refuse a reading with a brace group that is no well-formed placeholder.

    Such a group would be read as plain words, and the member would be stored
    under a name made of its pieces instead of where the reading points.

    >>> check_reading("{Concept:Person} has {Primitive:Integer:age}", "Property")
    """
    if not isinstance(fstring, str):
        return
    _check_brace_groups(fstring, call, len(_PLACEHOLDER.findall(fstring)))


def _check_brace_groups(fstring: str, call: str, placeholders: int) -> None:
    """`check_reading` of a reading with `placeholders` well-formed placeholders."""
    if fstring.count("{") == placeholders and fstring.count("}") == placeholders:
        return  # every brace belongs to a placeholder
    for group in _BRACE_GROUP.finditer(fstring):
        if _PLACEHOLDER.fullmatch(group.group()) is None:
            raise ValueError(
                f"{call}({fstring!r}): {group.group()!r} is not a placeholder a reading "
                "can carry. Write concepts and types into the f-string as themselves, e.g. "
                'f"{Person} has {Integer:age}"; a concept name or role holds only ASCII '
                "letters, digits and '_'."
            )


def parse_fstring_placeholders(fstring: str) -> list[dict[str, str | None]]:
    """The placeholders of a reading in reading order, as {"type", "name", "role"} records.

    Brace groups that are not well-formed placeholders are ordinary text.

    >>> parse_fstring_placeholders("{Concept:Person} has {Primitive:Integer:age}")
    [{'type': 'Concept', 'name': 'Person', 'role': None}, \
{'type': 'Primitive', 'name': 'Integer', 'role': 'age'}]
    """
    return [
        {"type": kind, "name": name, "role": role or None}
        for kind, name, role in _PLACEHOLDER.findall(fstring)
    ]


def parse_fstring(fstring: str) -> tuple[list, list, list, list]:
    """A reading's placeholders split as (bare_concepts, concept_roles, bare_types, type_roles).

    Bare lists hold names, role lists (name, role) pairs, each in reading order.

    >>> parse_fstring("{Concept:A} to {Concept:B:b} has {Primitive:Float:qty}")
    (['A'], [('B', 'b')], [], [('Float', 'qty')])
    """
    return _split_placeholders(_PLACEHOLDER.findall(fstring))


def _split_placeholders(records: list[tuple[str, str, str]]) -> tuple[list, list, list, list]:
    """`parse_fstring` of the (kind, name, role) matches of a reading's placeholders."""
    bare_concepts: list = []
    concept_roles: list = []
    bare_types: list = []
    type_roles: list = []
    for kind, name, role in records:
        is_concept = kind == "Concept"
        if not role:
            (bare_concepts if is_concept else bare_types).append(name)
        else:
            (concept_roles if is_concept else type_roles).append((name, role))
    return bare_concepts, concept_roles, bare_types, type_roles


def infer_name(fstring: str) -> str:
    """The default member name: the reading's own words, lower case, joined by "_".

    >>> infer_name("{Concept:Person} is parent of {Concept:Person}")
    'is_parent_of'
    """
    text = _NON_WORD.sub(" ", _BRACED_RUN.sub(" ", fstring))
    return "_".join(text.split()).lower()


# --------------------------------------------------------------------------
# The member
# --------------------------------------------------------------------------


def _check_member_name(name: Any, owner: Any) -> None:
    """Refuse a member name that would overwrite a structural attribute of its owner.

    Concepts keep their list of reserved names; a relationship that owns
    properties must keep its own fields and operations (`name`, `star`, ...).
    """
    concept_name = getattr(owner, "_concept_name", None)
    check_property_name_not_reserved(name, concept_name)
    if concept_name is not None:
        return
    fields = getattr(owner, "__dict__", {})
    taken = name in fields and not isinstance(fields[name], PropertyReference)
    if taken or hasattr(type(owner), name):
        raise ValueError(
            f"{name!r} is reserved on the relationship {str(getattr(owner, 'name', '?'))!r} -- "
            "it is one of the relationship's own attributes, and a member of that name "
            f"would replace it. Use a different member name, e.g. {name}_, with "
            f"column_name={name!r} to keep the real column name."
        )


def _value_column_type(prop: Any) -> Any:
    """The SQL type of a value property's own column, or None for any other member."""
    fields = getattr(prop, "__dict__", {})
    if type(prop) is not Property or fields.get("is_concept_to_concept"):
        return None
    try:
        return resolve_sql_type(fields.get("target_type"))
    except Exception:  # noqa: BLE001 - an unreadable type is judged where it is used
        return None


def _refuse_retyped_redeclaration(prop: Any, owner: Any, name: Any) -> None:
    """Refuse a value property declared again on `owner` under `name` with another type.

    Both would name one column, which keeps the first declaration's type: a
    value of the second would be stored cast to it (2.75 as 3 in a BIGINT).
    """
    earlier = (getattr(owner, "properties", None) or {}).get(name)
    if earlier is None or earlier is prop:
        return
    owner_name = _owner_name(owner)
    if getattr(earlier, "source_concept_name", None) != owner_name:
        return  # inherited: the subtype's own declaration stands for it there
    stored, wanted = _value_column_type(earlier), _value_column_type(prop)
    if stored is None or wanted is None or stored == wanted:
        return
    column = prop.column_name if getattr(prop, "_custom_column_name", False) else name
    if getattr(earlier, "column_name", None) != column:
        return
    raise ValueError(
        f"model.Property({prop.fstring!r}) declares {owner_name}.{name} again with the type "
        f"{prop.target}, but its column {column!r} holds {earlier.target} ({stored}): "
        f"values would be stored cast to {earlier.target}. Keep the first type, or declare "
        f"the new one under another name, e.g. model.Property(...) as {owner_name}.{name}_"
        f"{str(prop.target).lower()}."
    )


def _owner_name(owner: Any) -> Any:
    """The name a member records as its source: a concept's, else a relationship's."""
    for attr in ("_concept_name", "name"):
        try:
            return getattr(owner, attr)
        except AttributeError:
            continue
    return None


_MAPPING_FIELDS_OF_NONE = (None, None, None, None)


def _mapping_fields(mapping: Any) -> tuple[Any, Any, Any, Any]:
    return (
        getattr(mapping, "column_name", None),
        getattr(mapping, "table_name", None),
        getattr(mapping, "source_key", None),
        getattr(mapping, "target_key", None),
    )


@registers_kind
class Property:
    """A functional (many-to-one) member of a concept, declared by a reading.

    A plain property holds a value, a concept-valued one a key of a second
    concept, a weighted-binary one a value per pair of concepts:

    >>> Order.total = model.Property(f"{Order} has {Float:total}")  # doctest: +SKIP
    >>> model.Property(f"{Order} placed by {Customer:customer}")  # doctest: +SKIP
    """

    @checked_options()
    def __init__(
        self,
        model: Any,
        fstring: str,
        column_name: str | None = None,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
        sync: bool = True,
    ) -> None:
        if not isinstance(fstring, str):
            check_reading(fstring, "Property")
            records = []
        else:
            records = _PLACEHOLDER.findall(fstring)
            _check_brace_groups(fstring, "Property", len(records))
        if column_name is not None:
            reject_nul(column_name, f"Property({fstring!r}, column_name=...)", "column name")
        reject_nul(short_name, f"Property({fstring!r}, short_name=...)", "short name")
        self.model = model
        self.fstring = fstring
        self.column_name = column_name
        self._custom_column_name = column_name is not None
        if mapped_to is not None and not isinstance(mapped_to, (ForeignKey, JoinTable)):
            raise TypeError(
                "Property mapped_to must be a ForeignKey or JoinTable instance, got "
                f"{type(mapped_to).__name__}: {mapped_to!r}"
            )
        self.mapped_to = mapped_to
        self._custom_mapping = mapped_to is not None
        self.required = required
        self.inverse = inverse
        self.name: Any = None
        self._has_explicit_name = False
        self.source_concept_name: Any = None
        self.target_concept_name: Any = None
        self.target_type: Any = None
        self.is_concept_to_concept = False
        self.definition: Any = None

        bare_concepts, concept_roles, bare_types, type_roles = _split_placeholders(records)
        self.concepts_and_roles = [
            (name, role or None) for kind, name, role in records if kind == "Concept"
        ]
        # The first concept without a role is the subject, even after a role-carrying one.
        if bare_concepts:
            self.source_concept_name = bare_concepts[0]
        elif concept_roles:
            self.source_concept_name = concept_roles[0][0]
        if concept_roles:
            self.target_concept_name = self.concepts_and_roles[-1][0]
            self.name = concept_roles[0][1]
            self.is_concept_to_concept = True
            self._has_explicit_name = True
        elif len(bare_concepts) >= 2:
            self.target_concept_name = bare_concepts[1]
            self.is_concept_to_concept = True
        self.extra_primitive_roles = list(type_roles[:-1]) if len(type_roles) >= 2 else []
        if type_roles:
            self.target_type, self.name = type_roles[-1]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
            self._has_explicit_name = True
        elif bare_types:
            self.target_type = bare_types[0]
            if len(self.concepts_and_roles) < 2:
                self.is_concept_to_concept = False
        if short_name is not None:
            self.name = short_name
            self._has_explicit_name = True
        if self.name is None:
            self.name = infer_name(fstring)
        self.placeholder_name = self.name if self._has_explicit_name else None
        # Decimal texts stay text: their precision and scale are read when the column is made.
        if self.target_type is not None and not (
            isinstance(self.target_type, str) and self.target_type.startswith("Number.size(")
        ):
            self.target_type = resolve_primitive_type_name(self.target_type)
        if self.column_name is None:
            self.column_name = self.name

        if self.source_concept_name and self.name:
            source = self._find_source()
            if source is not None:
                self.bind_name(source, self.name, sync)

    def _find_source(self) -> Any:
        """The declaring concept, or a relationship of that name that declares this property."""
        concepts = getattr(self.model, "_concepts", None) or {}
        source = concepts.get(self.source_concept_name)
        if source is not None:
            return source
        for concept in list(concepts.values()):
            entry = (getattr(concept, "properties", None) or {}).get(self.source_concept_name)
            if entry is None:
                continue
            # Only a member with a map of its own members can hold a property.
            if not isinstance(getattr(entry, "properties", None), dict):
                continue
            if isinstance(entry, node_kinds.Relationship) or getattr(
                entry, "is_concept_to_concept", False
            ):
                return entry
        return None

    @property
    def subject(self) -> Any:
        """The name of the declaring concept."""
        return self.source_concept_name

    @property
    def target(self) -> Any:
        """The target concept's name, else the value type's name, else None."""
        if self.is_concept_to_concept:
            return self.target_concept_name
        target_type = self.target_type
        if target_type is None:
            return None
        if hasattr(target_type, "name"):
            return target_type.name
        if isinstance(target_type, str):
            return target_type
        return getattr(target_type, "__name__", str(target_type))

    @checked_options()
    def bind_name(self, source_concept: Any, name: str, sync: bool = True) -> None:
        """Attach the property to `source_concept` under `name` and, with `sync`, give it storage.

        Earlier bindings stay registered; a column name the declaration did not
        fix follows the latest binding.
        """
        _check_member_name(name, source_concept)
        _refuse_retyped_redeclaration(self, source_concept, name)
        self.name = name
        self.placeholder_name = name
        self.source_concept_name = _owner_name(source_concept)
        source_concept.properties[name] = self
        setattr(source_concept, name, PropertyReference(source_concept, name, self))
        # Read with defaults: bare stand-ins of a property bind as well.
        if not getattr(self, "_custom_column_name", False):
            if not getattr(self, "is_concept_to_concept", False):
                self.column_name = name
            elif getattr(self, "target_type", None) is None:
                has_column = self._owner_has_column(source_concept, name)
                self.column_name = name if has_column else f"{name}_id"
        if sync:
            self._sync_schema(source_concept)

    @staticmethod
    def _owner_has_column(source_concept: Any, name: str) -> bool:
        model = getattr(source_concept, "model", None)
        table_name = getattr(source_concept, "table_name", None)
        if model is None or not table_name:
            return False
        return _real_column_exists(model, table_name, name)

    # -- storage -------------------------------------------------------------

    def _sync_signature(self, source_concept: Any) -> tuple | None:
        """What decides this property's storage on `source_concept`, or None when unreadable.

        The mapping's own fields are part of it: the first synchronisation
        fills in a default foreign key, so the signature taken after a run
        differs from the one taken before it.
        """
        if type(self) is Property and type(source_concept) is node_kinds.Concept:
            # Both keep these as plain fields: read them without attribute
            # lookups; a field gone missing is left to the reading below.
            fields, owner = self.__dict__, source_concept.__dict__
            try:
                mapping = fields["mapped_to"]
                return (
                    owner.get("_concept_name"),
                    owner.get("table_name"),
                    fields["name"],
                    fields["column_name"],
                    fields["target_concept_name"],
                    bool(fields["is_concept_to_concept"]),
                    type(mapping).__name__,
                    *(_MAPPING_FIELDS_OF_NONE if mapping is None else _mapping_fields(mapping)),
                    fields.get("target_type") is not None,
                )
            except KeyError:
                pass
        try:
            mapping = self.mapped_to
            return (
                getattr(source_concept, "_concept_name", None),
                getattr(source_concept, "table_name", None),
                self.name,
                self.column_name,
                self.target_concept_name,
                bool(self.is_concept_to_concept),
                type(mapping).__name__,
                getattr(mapping, "column_name", None),
                getattr(mapping, "table_name", None),
                getattr(mapping, "source_key", None),
                getattr(mapping, "target_key", None),
                getattr(self, "target_type", None) is not None,
            )
        except Exception:  # noqa: BLE001 - an unreadable input only disables skipping
            return None

    def _sync_schema(self, source_concept: Any) -> bool | None:
        """Give the property its storage on `source_concept` unless nothing changed since.

        Binding, subtype creation and target-concept creation all ask again; a
        request whose inputs equal those of the last completed run only marks
        the model's schema dirty. Returns the synchronisation's result, or None
        when it did not run.
        """
        if getattr(source_concept, "_synced", True) is False:
            return None
        model = getattr(self, "model", None)
        if model is None:
            return None
        member_declared(
            model,
            source_concept,
            self,
            bridged=isinstance(getattr(self, "mapped_to", None), JoinTable)
            or getattr(self, "primitive_bridge_mapping", None) is not None,
        )
        entry = self._sync_signature(source_concept)
        if entry is not None and entry == getattr(self, "_completed_sync_signature", None):
            return None
        result = property_schema.sync_property_schema(self, source_concept)
        if result is True:
            # The signature after the run: the run may have filled in the mapping.
            self._completed_sync_signature = self._sync_signature(source_concept)
        return result

    def _column_exists(self, table_name: str, column_name: str) -> bool:
        """Whether the live table has the column now (any letter case); never raises.

        Answered from the connection's column cache, which follows the
        library's own DDL, rather than by a catalogue query per question.
        """
        try:
            return column_exists(self.model, table_name, column_name)
        except Exception:  # noqa: BLE001 - an uninspectable table has no columns
            return False

    # -- calls -------------------------------------------------------------

    def __call__(self, *args: Any) -> PropertyReferenceCall:
        """The call node: ``Prop(source, target, value)`` for a weighted-binary property.

        Index values follow the target: ``Prop(a, b, day, qty)``; the node keeps
        (target, value, index values...). Other shapes keep the arguments as given.
        """
        count = len(args)
        raise_if_extra_index_roles_called(self, count, 3, _CALL_SPELLING)
        raise_if_weighted_binary_call_omits_value(self, args, _CALL_SPELLING)
        if count == 3:
            raise_if_index_role_in_target_position(self, args)
        raise_if_argument_of_another_concept(self, args, from_source=True)
        n_index = len(_index_roles(self))
        if count == n_index + 3 and self.is_concept_to_concept and self.target_type is not None:
            subject = PropertyReference(args[0], self.name, self)
            return PropertyReferenceCall(subject, (args[1], args[-1], *args[2:-1]))
        return PropertyReferenceCall(self, args)

    # -- equality and operators ----------------------------------------------

    def _bare(self) -> PropertyReference:
        """A fresh reference naming this property, with no concept."""
        return PropertyReference(None, self.name, self)

    def __eq__(self, other: Any) -> Any:  # type: ignore[override]
        # Inside the library members compare by identity (tree walks, `in`
        # tests); in user code `==` against a value is a condition.
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is self
        if other is self:
            return True
        return self._bare() == other

    def __ne__(self, other: Any) -> Any:  # type: ignore[override]
        if isinstance(other, Property) and caller_is_internal_ast_code():
            return other is not self
        if other is self:
            return False
        return self._bare() != other

    def __hash__(self) -> int:
        return id(self)

    def isin(self, collection: list | tuple | set | frozenset) -> Any:
        """Membership in a collection of literals: ``status.isin(["open", "held"])``."""
        return self._bare().isin(collection)

    def not_in(self, collection: list | tuple | set | frozenset) -> Any:
        """Exclusion of a collection of literals; the collection may not hold None."""
        return self._bare().not_in(collection)

    def __lt__(self, other: Any) -> Any:
        return self._bare() < other

    def __le__(self, other: Any) -> Any:
        return self._bare() <= other

    def __gt__(self, other: Any) -> Any:
        return self._bare() > other

    def __ge__(self, other: Any) -> Any:
        return self._bare() >= other

    def __add__(self, other: Any) -> Any:
        return self._bare() + other

    def __sub__(self, other: Any) -> Any:
        return self._bare() - other

    def __mul__(self, other: Any) -> Any:
        return self._bare() * other

    def __truediv__(self, other: Any) -> Any:
        return self._bare() / other

    def __radd__(self, other: Any) -> Any:
        return other + self._bare()

    def __rsub__(self, other: Any) -> Any:
        return other - self._bare()

    def __rmul__(self, other: Any) -> Any:
        return other * self._bare()

    def __rtruediv__(self, other: Any) -> Any:
        return other / self._bare()

    def __repr__(self) -> str:
        return f"Property({self.source_concept_name}.{self.name})"
