"""How the query prepasses look at a node: its own fields, its arguments, literals.

The prepasses walk a query tree by probing each node for child fields by name
(`left`, `expr`, `args`, ...), each pass in an order of its own. Reading a
name a node does not hold is not a pure read everywhere: a concept or a
concept variable may declare a property, a property reference may start a
traversal. Every probe here therefore reads the instance's own ``__dict__``,
which answers without side effects.

    >>> has_field(object(), "left")
    False
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

from korvo_duckdb.compiler.tree import field_value
from korvo_duckdb.concept import Concept

__all__ = ["field_value", "flat_args", "has_field", "is_plain_literal", "member_slots"]


def has_field(node: Any, name: str) -> bool:
    """Whether `node` itself holds a field called `name` (whatever its value).

    A concept holds none: it keeps its members among its own attributes,
    and a property named "left" or a role named "target" is no child node.
    """
    if isinstance(node, Concept):
        return False
    fields = getattr(node, "__dict__", None)
    return fields is not None and name in fields


def is_plain_literal(value: Any) -> bool:
    """An integer, a float, a string or a boolean: a value no pass looks into."""
    return isinstance(value, (int, float, str))


def flat_args(args: Any) -> Iterator[Any]:
    """A call's arguments with each list argument opened one level, in order."""
    for item in args or ():
        if isinstance(item, list):
            yield from item
        else:
            yield item


_SINGLE_CHILD_FIELDS = frozenset({"expr", "arg", "left", "right"})


def member_slots(node: Any, name: str) -> Iterator[tuple[Any, Any, Any]]:
    """(child, container, key) for each child that member `name` of `node` holds.

    A single-child member gives the slot (node, name); a list member gives
    (that list, position) per item, and a list inside `args` its own items
    with (that inner list, position), so a walk can write a new node into the
    very place the old one stood.
    """
    value = getattr(node, name)
    if name in _SINGLE_CHILD_FIELDS:
        yield value, node, name
        return
    for position, item in enumerate(value):
        if name == "args" and isinstance(item, list):
            for inner, element in enumerate(item):
                yield element, item, inner
        else:
            yield item, value, position
