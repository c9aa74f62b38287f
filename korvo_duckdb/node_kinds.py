"""Classes that modules below their own must recognise and build.

Nodes sit on the floor below concepts, properties and relationships, yet an
operator on a node must tell a concept from a value, or make a variable of a
concept; the checks on DSL arguments, below queries and the standard
library's sort keys, must tell a query or a sort key apart. Each of those
classes registers itself here when it is defined (``@registers_kind``), and
the modules below read it from here:

    >>> from korvo_duckdb import node_kinds
    >>> node_kinds.is_kind(42, "Concept")
    False

Before a class registers, nothing can be an instance of it, so its name here
stands for a class no value belongs to.
"""

from __future__ import annotations

from typing import Any, TypeVar

__all__ = [
    "Concept",
    "ConceptReference",
    "Model",
    "PerBuilder",
    "PrimitiveReference",
    "Property",
    "Query",
    "Relationship",
    "SortKey",
    "TopExpression",
    "UnionQuery",
    "is_kind",
    "registers_kind",
]


class _NotYetDefined:
    """No value is an instance of this class: the one its name stands for is not defined yet."""


Concept: Any = _NotYetDefined
ConceptReference: Any = _NotYetDefined
Property: Any = _NotYetDefined
Relationship: Any = _NotYetDefined
Query: Any = _NotYetDefined
UnionQuery: Any = _NotYetDefined
SortKey: Any = _NotYetDefined
TopExpression: Any = _NotYetDefined
PerBuilder: Any = _NotYetDefined
PrimitiveReference: Any = _NotYetDefined
# The model stands above the compiler, whose plan keys must not walk into it.
Model: Any = _NotYetDefined

_KINDS = frozenset(__all__) - {"is_kind", "registers_kind"}

_Class = TypeVar("_Class", bound=type)


def registers_kind(cls: _Class) -> _Class:
    """Class decorator: make `cls` the class its name stands for here."""
    name = cls.__name__
    if name not in _KINDS:
        raise ValueError(f"registers_kind: {name!r} is not one of {sorted(_KINDS)}")
    globals()[name] = cls
    return cls


def is_kind(value: Any, name: str) -> bool:
    """Whether `value` is an instance of the class registered under `name`."""
    return isinstance(value, globals()[name])
