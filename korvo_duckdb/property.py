"""Properties: functional members of concepts, declared by readings.

This is the start of the property layer; it holds so far the reading parser,
the declaration of a property of one concept (a primitive value or a reference
to another concept) with its column, the `ForeignKey` mapping, and the checks
that refuse call shapes a weighted-binary property cannot bind. Inverse
properties, required columns, catalog registration and the property operators
arrive with the property layer.
"""

from __future__ import annotations

import re
from typing import Any

from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.loader_helpers import quote_identifier, validate_sql_type_name
from korvo_duckdb.types import PrimitiveReference, resolve_primitive_type_name, resolve_sql_type

_PLACEHOLDER = re.compile(r"\{(Concept|Primitive):([^:{}]+)(?::([^{}]*))?\}")


def parse_fstring_placeholders(fstring: str) -> list[tuple[str, str, str | None]]:
    """The (kind, name, role) of each placeholder of a reading, in reading order.

    >>> parse_fstring_placeholders("{Concept:Person} has {Primitive:Integer:age}")
    [('Concept', 'Person', None), ('Primitive', 'Integer', 'age')]
    """
    return [(kind, name, role or None) for kind, name, role in _PLACEHOLDER.findall(fstring)]


def reading_words(fstring: str) -> str:
    """The reading's own words joined by underscores: ``works_at`` for "{A} works at {B}"."""
    words = re.findall(r"[A-Za-z0-9_]+", _PLACEHOLDER.sub(" ", fstring))
    return "_".join(word.lower() for word in words)


def primitive_type_of(name: str) -> Any:
    """The primitive type a placeholder names; a sized number stays its text."""
    if name.startswith("Number.size("):
        return name
    return resolve_primitive_type_name(name)


class ForeignKey:
    """A relationship stored in one key column: ``mapped_to=ForeignKey("manager_id")``."""

    def __init__(self, column_name: str) -> None:
        self.column_name = column_name


class Property:
    """A functional (many-to-one) member of a concept, declared by a reading.

    >>> Property(model, f"{Person} has {Integer:age}")  # doctest: +SKIP
    """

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
        self.model = model
        self.fstring = fstring
        self.mapped_to = mapped_to
        self.required = required
        self.inverse = inverse
        self.target_type: Any = None
        self.target_concept_name: str | None = None
        placeholders = parse_fstring_placeholders(fstring)
        concepts = [(name, role) for kind, name, role in placeholders if kind == "Concept"]
        primitives = [(name, role) for kind, name, role in placeholders if kind == "Primitive"]
        if not concepts:
            raise ValueError(f"Property reading {fstring!r} names no concept to attach it to")
        self.source_concept_name = concepts[0][0]
        if primitives:
            type_name, role = primitives[0]
            self.target_type = primitive_type_of(type_name)
            name = role or short_name or reading_words(fstring) or type_name.lower()
        elif len(concepts) > 1:
            target, role = concepts[1]
            self.target_concept_name = target
            name = role or short_name or target.lower()
        else:
            name = short_name or reading_words(fstring)
        self.name = short_name or name
        self.column_name = column_name or self.name
        concept = model._concepts[self.source_concept_name]
        self._sync_on_bind = sync
        setattr(concept, self.name, self)

    def bind_name(self, source_concept: Any, name: str, sync: bool = True) -> None:
        """Attach the property to `source_concept` under `name`."""
        self.name = name
        self.source_concept = source_concept
        if sync and self.__dict__.get("_sync_on_bind"):
            self._sync_schema()

    def _sync_schema(self) -> None:
        """Mark the model's schema dirty and add the property's column when it is missing."""
        model = self.model
        model._schema_dirty = True
        con = getattr(model, "con", None)
        concept = self.__dict__.get("source_concept")
        if con is None or concept is None:
            return
        sql_type = self._column_sql_type()
        table = concept.table_name
        validate_sql_type_name(sql_type, context=f"{table}.{self.column_name}")
        con.execute(
            f"ALTER TABLE {quote_identifier(table)} ADD COLUMN IF NOT EXISTS "
            f"{quote_identifier(self.column_name)} {sql_type};"
        ).fetchall()

    def _column_sql_type(self) -> str:
        if self.target_concept_name is None:
            return resolve_sql_type(self.target_type)
        target = self.model._concepts.get(self.target_concept_name)
        scheme = target.get_identity_scheme() if target is not None else {}
        if len(scheme) == 1:
            return resolve_sql_type(next(iter(scheme.values())))
        return "VARCHAR"


def _display_name(prop: Any) -> str:
    return repr(getattr(prop, "name", "?"))


def _index_roles(prop: Any) -> list:
    return list(getattr(prop, "extra_primitive_roles", None) or [])


def _is_weighted_binary(prop: Any) -> bool:
    return bool(getattr(prop, "is_concept_to_concept", False)) and (
        getattr(prop, "target_type", None) is not None
        or getattr(prop, "value_type", None) is not None
    )


def _is_concept_like(value: Any) -> bool:
    from korvo_duckdb.concept import Concept

    return isinstance(value, (Concept, ConceptReference))


def raise_if_extra_index_roles_called(
    prop: Any, arg_count: int, expected: int, spelling: str
) -> None:
    """Refuse more arguments than a weighted-binary property's roles can bind."""
    roles = _index_roles(prop)
    expected += len(roles)
    if arg_count <= expected or not _is_weighted_binary(prop):
        return
    name = _display_name(prop)
    if roles:
        role_names = ", ".join(str(role[1]) for role in roles)
        raise TypeError(
            f"Property {name} is a weighted-binary relation indexed by {role_names}, "
            f"so the {spelling} takes {expected} arguments (its concepts, one value "
            f"per index role, then the value); {arg_count} were given."
        )
    raise TypeError(
        f"Property {name} is a weighted-binary property (2 concepts + 1 value), so "
        f"the {spelling} takes {expected} arguments; {arg_count} were given. To "
        "index the value by something in addition to its two concepts -- a quantity "
        "that also varies by day -- declare the extra role in the reading itself, "
        'e.g. f"{A} to {B} on day {Integer:t} has {Float:qty}".'
    )


def raise_if_index_role_in_target_position(prop: Any, args: Any) -> None:
    """Refuse a primitive where a 3-argument call expects the target concept."""
    if len(args) < 2 or not isinstance(args[1], PrimitiveReference):
        return
    if _index_roles(prop) or not _is_weighted_binary(prop):
        return
    raise TypeError(
        f"Property {_display_name(prop)} is a weighted-binary property (2 concepts + "
        "1 value), and the second argument of a 3-argument call is its TARGET "
        "CONCEPT -- a primitive was given instead, which reads as the dotted call "
        "form with an extra index role (a.prop(b, index, value)). A value indexed by "
        "something in addition to its two concepts isn't representable yet; its "
        "bridge table has exactly (source_key, target_key, value) columns. Use the "
        "3-argument direct form Prop(source, target, value), or declare a concept "
        "for the extra index."
    )


def raise_if_weighted_binary_call_omits_value(prop: Any, args: Any, spelling: str) -> None:
    """Refuse a weighted-binary call given two concepts and no value."""
    if len(args) != 2 or not _is_weighted_binary(prop) or not _is_concept_like(args[1]):
        return
    name = _display_name(prop)
    roles = _index_roles(prop)
    if roles:
        n_index = len(roles)
        role_names = ", ".join(str(role[1]) for role in roles)
        raise TypeError(
            f"{name} is a weighted-binary relation indexed by {role_names}, so the "
            f"{spelling} takes {n_index + 3} arguments (source, target, {n_index} "
            "index value(s), value); 2 were given, both concepts, leaving no index "
            "or value argument."
        )
    raise TypeError(
        f"{name} is a weighted-binary relationship (2 concepts + 1 value), so the "
        f"{spelling} takes 3 arguments; 2 were given, both concepts, leaving no value "
        "argument. Pass the value too -- Prop(source, target, value) -- or use the "
        "dotted form source.prop(target, value). Reading the pairs without the value "
        "is not a supported spelling: it used to compile to a query that silently "
        "returned no rows."
    )
