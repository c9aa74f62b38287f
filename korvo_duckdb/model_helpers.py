"""Helpers that belong to a model: its enumeration base and pending bodyless rules.

Each model derives its own `BoundEnum` from `Enum` and publishes it as
``model.Enum``; a class statement deriving from it declares an enumeration in
that model, whichever model is active::

    >>> class Color(model.Enum):  # doctest: +SKIP
    ...     RED = 1
    ...     GREEN = 2

declares the concept Color (identified by an integer ``id``, with a String
property ``name``) and one row per member. Member references for rules and
queries arrive with entity lookups of the concept layer; until then the
member attributes keep their declared values.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.loader_helpers import quote_identifier
from korvo_duckdb.types import Integer, String

__all__ = ["Enum", "EnumMeta", "RuleBuilder"]

_RESERVED_CLASS_NAMES = frozenset({"Enum", "BoundEnum"})


def _is_member(name: str, value: Any) -> bool:
    return not name.startswith("_") and isinstance(value, (int, str))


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

    def __iter__(cls) -> Any:
        for name in cls._members:
            yield getattr(cls, name)

    def __str__(cls) -> str:
        concept = cls.__dict__.get("_concept")
        return concept._concept_name if concept is not None else cls.__name__

    __repr__ = __str__

    def __format__(cls, format_spec: str) -> str:
        concept = cls._concept
        if concept is None:
            return type.__format__(cls, format_spec)
        return format(concept, format_spec)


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


def bound_enum_for(model: Any) -> type:
    """A new enumeration base bound to `model`: the model's own ``Enum``."""
    return EnumMeta("BoundEnum", (Enum,), {"_model": model, "__module__": __name__})


class RuleBuilder:
    """A bodyless rule `define` returns: queued on its model until the next settle applies it.

    >>> model.define(Person.knows(Person.lookup(id=1), Person.lookup(id=2)))  # doctest: +SKIP
    RuleBuilder(Person.knows(...))
    """

    def __init__(self, model: Any, consequences: Any) -> None:
        self.model = model
        self.consequences = tuple(consequences)
        pending = model.__dict__.get("_pending_rules")
        if pending is None:
            pending = model._pending_rules = []
        pending.append(self)

    def where(self, *conditions: Any) -> Any:
        """Give the rule conditions (needs the Datalog layer, which this build lacks)."""
        raise NotImplementedError(
            "RuleBuilder.where(...) needs the rule builders and the Datalog layer, which this "
            "build of korvo_duckdb does not include yet."
        )

    def __repr__(self) -> str:
        return f"RuleBuilder({', '.join(repr(c) for c in self.consequences)})"
