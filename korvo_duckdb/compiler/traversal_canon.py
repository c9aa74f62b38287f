"""Traversal variables that are unique within a query and stable across rebuilds.

A path walk (`PathTraversal`) and a regular-path result (`RpqPathResult`) each
carry a variable that names their stub concept, their alias and the common
table expression the engine builds for them. `canonicalize_traversal_vars`
keeps the name of every traversal that no earlier traversal of the query
holds, and gives each other traversal the lowest free name of its kind
(prefix, "_q" and an index), in the order the plan-cache walk meets them. Equal
queries then serialise to equal text and share a plan, and no two walks of
one query share a name.

The renaming is for good, unlike the alias renaming of the plan-cache key: the
name has to reach the compiled SQL. Afterwards the model's generator of
provisional names restarts at 0, so the next build reuses the same names and
stub concepts rather than declaring new ones (every new concept would empty
the plan cache).

    >>> canonicalize_traversal_vars(query)  # doctest: +SKIP

`traversal_filters` gives the filters a query's path walks bring with them,
for the query serialiser to add to the filters it writes: the filters given
to the walk's pattern (``model.path(...).where(...)``), and for each position
read with ``p.nodes(i)`` the filter ``p.nodes["index"] == i``, since a walk
yields one row per node.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.compiler.alias_canon import _walk
from korvo_duckdb.path import PathTraversal, PathTraversalNodeAt, PathTraversalNodeIndex
from korvo_duckdb.rpq import Pattern, RpqQuery

__all__ = ["canonicalize_traversal_vars", "traversal_filters"]

_SCALARS = (str, bytes, int, float, complex)
# Fields that hold model objects, never query nodes: not entered. (Model
# objects themselves are not entered either, nor queries nested in an
# expression, which are serialised, with their own walks' filters, by themselves.)
_SKIP_ATTRS = frozenset(
    {"model", "_model", "con", "concept", "properties", "prop_obj", "rel", "type_obj", "ref_obj"}
)

_TWO_POSITIONS_MESSAGE = (
    "drev: this query reads the walk {walk} at p.nodes({first!r}) and at p.nodes({second!r}), "
    "but a walk yields one row per node, so no row is at both positions. Read the other "
    "position through a second traversal (call all_paths() again), or project "
    'p.nodes["index"] beside p.nodes(None) to get every node with its position.'
)


def canonicalize_traversal_vars(query: Any) -> None:
    """Give every traversal of `query` a name unique in the query, in place."""
    traversals: list = []
    _walk(query, set(), [], [], traversals)
    if not traversals:
        return
    taken: set[str] = set()
    pending = []
    for traversal in traversals:
        name = traversal.__dict__.get("_var_name")
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            pending.append(traversal)
    for traversal in pending:
        prefix = type(traversal)._var_prefix
        index = 0
        while True:
            candidate = f"{prefix}_q{index}"
            index += 1
            if candidate in taken:
                continue
            traversal._rebind_traversal_var(candidate)
            if traversal.__dict__.get("_var_name") == candidate:
                taken.add(candidate)
                break
    model = traversals[0].__dict__.get("model")
    if model is not None:
        model.__dict__["_traversal_var_gen"] = {}


def traversal_filters(expressions: list) -> list:
    """The filters that the path walks reachable from `expressions` add to their query.

    For each path walk, once per pattern, the filters of its pattern's
    ``where`` in their order; then ``p.nodes["index"] == i`` for each position
    ``i`` the query reads with ``p.nodes(i)`` (None reads every node and adds
    nothing). The added filters are searched too. Queries nested in an
    expression are not entered: their own serialisation adds their filters.
    Raises ValueError when one walk is read at two different literal positions.
    """
    added: list = []
    seen: set[int] = set()
    patterns: set[int] = set()
    positions: dict[int, list] = {}
    pending = list(expressions)
    while pending:
        walks: list = []
        reads: list = []
        _collect(pending, seen, walks, reads)
        pending = []
        for walk in walks:
            pattern = walk.__dict__.get("pattern")
            if pattern is None or id(pattern) in patterns:
                continue
            patterns.add(id(pattern))
            pending.extend(getattr(pattern, "_where_filters", None) or ())
        for read in reads:
            idx = read.__dict__.get("idx")
            walk = read.__dict__.get("traversal")
            if idx is None or walk is None:
                continue
            known = positions.setdefault(id(walk), [])
            if any(_same_position(idx, other) for other in known):
                continue
            for other in known:
                if _literal(idx) and _literal(other):
                    raise ValueError(
                        _TWO_POSITIONS_MESSAGE.format(
                            walk=walk.__dict__.get("_var_name"), first=other, second=idx
                        )
                    )
            known.append(idx)
            pending.append(PathTraversalNodeIndex(walk) == idx)
        added.extend(pending)
    return added


def _literal(value: object) -> bool:
    return isinstance(value, (str, int, float))


def _same_position(a: object, b: object) -> bool:
    if a is b:
        return True
    # By value for literals only: `==` on an expression builds a filter node.
    return _literal(a) and _literal(b) and type(a) is type(b) and a == b


# What `_collect` does with an object, by its exact class (worked out once per class).
_SKIP, _SEQUENCE, _MAPPING, _FIELDS, _WALK, _READ = range(6)
_ACTIONS: dict[type, int] = {}


def _action(cls: type) -> int:
    action = _ACTIONS.get(cls)
    if action is None:
        action = _ACTIONS[cls] = _classify(cls)
    return action


def _classify(cls: type) -> int:
    if issubclass(cls, _SCALARS):
        return _SKIP
    if issubclass(cls, (list, tuple, set, frozenset)):
        return _SEQUENCE
    if issubclass(cls, dict):
        return _MAPPING
    if not (getattr(cls, "__module__", "") or "").startswith("korvo_duckdb"):
        return _SKIP
    if issubclass(cls, PathTraversal):
        return _WALK
    stops = (
        node_kinds.Concept,
        node_kinds.Model,
        node_kinds.Query,
        node_kinds.UnionQuery,
        node_kinds.Property,
        node_kinds.Relationship,
        Pattern,
        RpqQuery,
    )
    if issubclass(cls, stops):
        return _SKIP
    return _READ if cls is PathTraversalNodeAt else _FIELDS


def _collect(root: object, seen: set[int], walks: list, reads: list) -> None:
    """Path walks and ``p.nodes(i)`` reads reachable from `root`, each once, in walk order.

    Attribute dictionaries are read directly, never by attribute lookup: a
    property reference resolves a traversal as a side effect of looking up a
    name it lacks.
    """
    stack = [root]
    while stack:
        obj = stack.pop()
        if obj is None or id(obj) in seen:
            continue
        action = _action(type(obj))
        if action == _SKIP:
            continue
        seen.add(id(obj))
        # Children pushed last first: they are met depth first, left to right.
        if action == _SEQUENCE:
            stack.extend(reversed(list(obj)))  # type: ignore[call-overload]
        elif action == _MAPPING:
            stack.extend(reversed(list(obj.values())))  # type: ignore[attr-defined]
        elif action == _WALK:
            walks.append(obj)
        else:
            if action == _READ:
                reads.append(obj)
            fields = getattr(obj, "__dict__", None)
            if isinstance(fields, dict):
                stack.extend(reversed([v for k, v in fields.items() if k not in _SKIP_ATTRS]))
