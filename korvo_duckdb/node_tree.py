"""The shape of a query tree: which fields of a node hold its children.

Every node class declares its child fields once, as the class attribute
`_child_fields` (a tuple of field names, in walk order). Cloning, variable
extraction, the serialisers, the prepasses and the DSL's own walkers read the
tree through this module instead of each keeping a list of field names.

A child field holds one node, None, or a list or tuple of nodes; a list among
those items (the string list of ``join``) is one more level of children.
Fields are read from the instance's own ``__dict__``: probing a property
reference or a concept for a name it lacks would start a traversal or declare
a property as a side effect.

    >>> [type(child).__name__ for child in children(p.age > 30)]  # doctest: +SKIP
    ['PropertyReference', 'int']
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from typing import Any

__all__ = ["child_fields", "children", "field_value", "map_children", "walk"]

_LEAVES = (str, bytes, int, float, bool, type(None))


def child_fields(node: Any) -> tuple[str, ...]:
    """The declared child fields of `node`'s class; () for values that are no node.

    An expression class that declares nothing is refused loudly: a walker that
    silently skipped its children would miss variables and aggregates.
    """
    fields = getattr(type(node), "_child_fields", ())
    if fields is None:
        raise TypeError(
            f"drev: the node class {type(node).__name__} declares no child fields; give it "
            "a class attribute _child_fields, e.g. _child_fields = ('expr',)"
        )
    return fields


def field_value(node: Any, name: str) -> Any:
    """The value of one child field, None when the instance lacks it."""
    fields = getattr(node, "__dict__", None)
    if fields is not None:
        return fields.get(name)
    return getattr(node, name, None)


def children(node: Any) -> Iterator[Any]:
    """The children of `node`, field by field in declared order, lists expanded.

    None children are skipped; a list inside a list field is expanded one more
    level (function arguments may be lists of nodes).
    """
    for name in child_fields(node):
        value = field_value(node, name)
        if value is None:
            continue
        if isinstance(value, (list, tuple)):
            for item in value:
                if isinstance(item, list):
                    yield from (inner for inner in item if inner is not None)
                elif item is not None:
                    yield item
        else:
            yield value


def walk(root: Any, enter: Callable[[Any], bool] | None = None) -> Iterator[Any]:
    """Every distinct node under `root` (itself included), depth first, pre-order.

    Each object is yielded once, by identity, so shared and cyclic structures
    end. `enter(node)` false yields the node but does not descend into it.
    Literals are yielded as leaves.
    """
    seen: set[int] = set()
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        yield node
        if isinstance(node, _LEAVES) or (enter is not None and not enter(node)):
            continue
        stack.extend(reversed(list(children(node))))


def map_children(node: Any, fn: Callable[[Any], Any]) -> bool:
    """Replace every child of `node` in place by `fn(child)`; whether any changed.

    A list or tuple field is replaced by a new list of the mapped items (a list
    item of a list field is mapped as a whole), so the caller's lists are never
    changed; a field the instance lacks, or that holds None, is left alone.
    """
    changed = False
    fields = node.__dict__
    for name in child_fields(node):
        value = fields.get(name)
        if value is None:
            continue
        if isinstance(value, (list, tuple)):
            mapped = [fn(item) for item in value]
            if any(new is not old for new, old in zip(mapped, value, strict=True)):
                changed = True
                fields[name] = mapped
            continue
        new = fn(value)
        if new is not value:
            changed = True
            fields[name] = new
    return changed
