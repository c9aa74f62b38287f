"""Helpers that belong to a model: enumerations, pending rules and requirement handles.

Each model derives its own `BoundEnum` from `Enum` and publishes it as
``model.Enum``; a class statement deriving from it declares an enumeration in
that model, whichever model is active::

    >>> class Color(model.Enum):  # doctest: +SKIP
    ...     RED = 1
    ...     GREEN = 2

declares the concept Color (identified by an integer ``id``, with a String
property ``name``), one row per member, and turns ``Color.RED`` into a
reference to the entity with ``id`` 1 for rules and queries.

`RuleBuilder` is what a `define` of a rule head returns (pending until the next
settle, or given conditions by its `where`), and `has_dataframe_wrapper` tells
whether a rule or fact reads a user's DataFrame. `RequirementWrapper`, what
`require` returns, belongs to the requirements module and is named here too.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.expression import Expression, PropertyReferenceCall, RelationshipCall
from korvo_duckdb.model_requirements import RequirementWrapper
from korvo_duckdb.query import Query
from korvo_duckdb.sql_text import quote_identifier
from korvo_duckdb.types import Integer, String

__all__ = ["Enum", "EnumMeta", "RequirementWrapper", "RuleBuilder", "has_dataframe_wrapper"]

_RESERVED_CLASS_NAMES = frozenset({"Enum", "BoundEnum"})


def _is_member(name: str, value: Any) -> bool:
    return not name.startswith("_") and isinstance(value, (int, str))


def _backing_concept(cls: type) -> Any:
    concept = cls._concept
    if concept is None:
        raise AttributeError(f"Enum {cls.__name__} has no backing concept")
    return concept


class EnumMeta(type):
    """The class of every enumeration: collects members when the class is made."""

    def __new__(mcs, name: str, bases: tuple, attrs: dict) -> EnumMeta:
        if name in _RESERVED_CLASS_NAMES:
            return super().__new__(mcs, name, bases, attrs)
        members = {key: value for key, value in attrs.items() if _is_member(key, value)}
        attrs["_members"] = EnumMeta.get_members_dict(bases, members)
        return super().__new__(mcs, name, bases, attrs)

    @staticmethod
    def get_members_dict(bases: tuple, current_members: dict) -> dict:
        """Merge the bases' members into `current_members` (a base wins a clash)."""
        for base in bases:
            base_members = getattr(base, "_members", None)
            if base_members:
                current_members.update(base_members)
        return current_members

    def __getattr__(cls, name: str) -> Any:
        # Reached only for names the class does not hold itself.
        members = type.__getattribute__(cls, "_members")
        concept = type.__getattribute__(cls, "_concept")
        if name in members and concept is not None:
            return concept.lookup(id=members[name])
        if concept is not None:
            return getattr(concept, name)
        raise AttributeError(f"Enum {cls.__name__} has no attribute {name}")

    def __iter__(cls) -> Any:
        for name in cls._members:
            yield getattr(cls, name)

    def __str__(cls) -> str:
        return _backing_concept(cls)._concept_name

    def __repr__(cls) -> str:
        # A class without a concept (the bases) keeps the plain class form, so
        # that tracebacks and debuggers can always show it.
        concept = cls._concept
        return concept._concept_name if concept is not None else type.__repr__(cls)

    def __format__(cls, format_spec: str) -> str:
        return format(_backing_concept(cls), format_spec)


class Enum(metaclass=EnumMeta):
    """The base of users' enumerations; each model offers its own as ``model.Enum``."""

    _model: Any = None
    _concept: Any = None
    _members: dict = {}  # noqa: RUF012 - shared and never modified

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.__name__ == "BoundEnum":
            return
        model = cls._model
        concept = model.Concept(cls.__name__, identify_by={"id": Integer})
        concept.name = model.Property(f"{concept:} has {String:name}")
        cls._concept = concept
        table = quote_identifier(concept.table_name)
        model.con.execute(
            f"CREATE TABLE IF NOT EXISTS {table} (id INTEGER PRIMARY KEY, name VARCHAR)"
        ).fetchall()
        for name, value in cls._members.items():
            model.con.execute(
                f"INSERT OR IGNORE INTO {table} (id, name) VALUES (?, ?)", [value, name]
            ).fetchall()
            setattr(cls, name, concept.lookup(id=value))

    @classmethod
    def lookup(cls, val: Any) -> Any:
        """The member named `val` (by its id), else the entity whose ``name`` is `val`.

        >>> Color.lookup("RED"), Color.lookup(Order.color_name)  # doctest: +SKIP
        """
        concept = _backing_concept(cls)
        if isinstance(val, str) and val in cls._members:
            return concept.lookup(id=cls._members[val])
        return concept.lookup(name=val)


def bound_enum_for(model: Any) -> type:
    """A new enumeration base bound to `model`: the model's own ``Enum``."""
    return EnumMeta("BoundEnum", (Enum,), {"_model": model, "__module__": __name__})


class RuleBuilder:
    """A bodyless rule `define` returns: queued on its model until the next settle applies it.

    Its `where` turns it into a rule with conditions instead::

        >>> model.define(Adult.new(id=Person.id)).where(Person.age >= 18)  # doctest: +SKIP
    """

    def __init__(self, model: Any, consequences: Any) -> None:
        self.model = model
        self.consequences = tuple(consequences)
        pending = model.__dict__.get("_pending_rules")
        if pending is None:
            pending = model._pending_rules = []
        pending.append(self)

    def where(self, *conditions: Any) -> Any:
        """Define the consequences under `conditions` (none: write them at once); returns the model."""
        pending = self.model.__dict__.get("_pending_rules")
        if pending is not None:
            for position, queued in enumerate(pending):
                if queued is self:
                    del pending[position]
                    break
        Query(self.model, list(conditions)).define(*self.consequences)
        return self.model

    def __repr__(self) -> str:
        return f"RuleBuilder({', '.join(repr(c) for c in self.consequences)})"


def _is_frame(value: Any) -> bool:
    import pandas as pd

    return isinstance(value, (pd.Series, pd.DataFrame))


def _has_wrapper(value: Any) -> bool:
    # Read from the instance only: a concept reference answers any attribute
    # name with a property reference.
    return getattr(value, "__dict__", {}).get("wrapper") is not None


def has_dataframe_wrapper(expr: Any) -> bool:
    """Whether `expr` (a consequence, node, argument or container of them) reads user data frames."""
    if expr is None:
        return False
    if _is_frame(expr):
        return True
    if isinstance(expr, (list, tuple)):
        return any(has_dataframe_wrapper(item) for item in expr)
    if isinstance(expr, dict):
        return any(has_dataframe_wrapper(item) for item in expr.values())
    if _has_wrapper(expr):
        return True
    kind = type(expr)
    fields = getattr(expr, "__dict__", {})
    if kind is ConceptReference:
        lookup_fields = fields.get("lookup_fields") or {}
        return any(_is_frame(value) or _has_wrapper(value) for value in lookup_fields.values())
    if kind is EntityCreation:
        return any(has_dataframe_wrapper(value) for value in expr._properties.values())
    if kind is PropertyReferenceCall:
        return has_dataframe_wrapper(expr.target) or has_dataframe_wrapper(
            expr.prop_ref.concept_ref
        )
    if kind is RelationshipCall:
        return any(has_dataframe_wrapper(arg) for arg in expr.args)
    if kind is Expression:
        return has_dataframe_wrapper(expr.left) or has_dataframe_wrapper(expr.right)
    return False
