"""The refusal of a query whose concepts nothing relates (a Cartesian product).

Such a query would reach the engine as a comma-joined FROM list with no
predicate between its groups, almost always a forgotten ``where(...)``. The
check is a union-find over the concepts' SQL aliases: every filter and every
projection relates all the variables it mentions (and the keyword-argument
concepts of relationship calls, and the path walks behind node casts). A
decision variable is related to the concept it ranges over, and values read
at one solution index to each other.

Exempt from needing a relation: references reached through a relationship,
the ends of path walks, concepts used only as a bare presence filter, and
groups made only of concepts that ungrouped aggregates read. ``cross_join()``
on the query, or a literal ``False`` filter, skips the check.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable
from typing import Any

from korvo_duckdb.compiler.operand_slots import variable_classes
from korvo_duckdb.compiler.ordered_var_set import _OrderedVarSet
from korvo_duckdb.compiler.utils import extract_variables, get_alias

__all__ = [
    "CARTESIAN_PRODUCT_MESSAGE",
    "check_connectivity",
    "variables_of",
    "has_false_filter",
]

CARTESIAN_PRODUCT_MESSAGE = (
    "drev: {names} are all referenced in this query, but nothing relates them -- compiling "
    "this as-is would silently produce a Cartesian product (a comma-joined FROM with no "
    "connecting predicate). Add a where(...) condition relating them, e.g. "
    "where(ConceptA.some_fk == ConceptB)."
)


def has_false_filter(filters: Iterable[Any]) -> bool:
    """Whether some filter is the literal False itself (not 0, not an expression)."""
    return any(f is False for f in filters)


def _own(node: Any, name: str) -> Any:
    """A node's own member, None when it lacks one: never a lookup that resolves a property."""
    fields = getattr(node, "__dict__", None)
    return None if fields is None else fields.get(name)


def _is_variable(value: Any) -> bool:
    return isinstance(value, variable_classes())


def _group_key(c: Any) -> str:
    return get_alias(c)


@functools.cache
def _relationship_call_class() -> type:
    from korvo_duckdb.expression import RelationshipCall

    return RelationshipCall


def _is_values_expression(node: Any) -> bool:
    return any(cls.__name__ == "ProblemVariableValuesExpression" for cls in type(node).__mro__)


class _ExpressionLinks:
    """What relates an expression's variables beyond its operands, in one walk.

    - the concepts passed as keyword arguments of relationship calls (a graph
      algorithm keeps them on its relationship), walking `expr`, `left`,
      `right`, `exprs` and `args`;
    - the path walks that node casts and path accessors came from (their
      `traversal`), walking those members and also `concept_ref`, `arg` and
      `children`;
    - the decision variables read through values expressions, with the
      solution index each is read at, walking as the keyword search does.

    Each node is searched once per kind of search, so shared and cyclic
    structures end; list literals among the sequence members are skipped.
    """

    def __init__(self, node: Any) -> None:
        self.kwarg_concepts: list = []
        self.traversals: list = []
        self.values: list = []  # (solution index, decision variable)
        self._operand_seen: set = set()
        self._path_seen: set = set()
        self._concept = variable_classes()[0]
        self._relationship_call = _relationship_call_class()
        self._visit(node, True)

    def _visit(self, node: Any, operands: bool) -> None:
        fields = getattr(node, "__dict__", None)
        if not fields or isinstance(node, self._concept):
            # None, a literal, a memberless node, or a concept, whose fields
            # hold its declared properties under their own names.
            return
        if fields.keys().isdisjoint(_SEARCHED_FIELDS):
            # Nothing to find here or below (most concept references): not
            # even worth remembering as seen.
            return
        key = id(node)
        search_operands = operands and key not in self._operand_seen
        search_paths = key not in self._path_seen
        if not (search_operands or search_paths):
            return
        if search_operands:
            self._operand_seen.add(key)
            if isinstance(node, self._relationship_call):
                keywords = _own(node.rel, "kwargs") or {}
                self.kwarg_concepts.extend(v for v in keywords.values() if _is_variable(v))
            if "sol_index" in fields and _is_values_expression(node):
                self.values.append((node.sol_index, node.left))
        if search_paths:
            self._path_seen.add(key)
            traversal = fields.get("traversal")
            if traversal is not None:
                self.traversals.append(traversal)
        for name in _OPERAND_SINGLES:
            if name in fields:
                self._visit(fields[name], search_operands)
        if search_paths:
            for name in _PATH_SINGLES:
                if name in fields:
                    self._visit(fields[name], False)
        for name in _OPERAND_SEQUENCES:
            for item in fields.get(name) or ():
                if not isinstance(item, list):
                    self._visit(item, search_operands)
        if search_paths:
            for item in fields.get("children") or ():
                if not isinstance(item, list):
                    self._visit(item, False)


_OPERAND_SINGLES = ("expr", "left", "right")
_OPERAND_SEQUENCES = ("exprs", "args")
_PATH_SINGLES = ("concept_ref", "arg")
# Every field a search reads; a relationship call always has `args`.
_SEARCHED_FIELDS = frozenset(
    (*_OPERAND_SINGLES, *_OPERAND_SEQUENCES, *_PATH_SINGLES, "children", "traversal", "sol_index")
)


def variables_of(*expressions: Any) -> _OrderedVarSet:
    found = _OrderedVarSet()
    for expression in expressions:
        extract_variables(expression, found)
    return found


def _display_name(c: Any) -> str:
    _, reference_class = variable_classes()
    target = c.concept if isinstance(c, reference_class) else c
    return _own(target, "_concept_name") or get_alias(target)


class _UnionFind:
    def __init__(self, roots: Iterable[Any]) -> None:
        self.parent = {key: key for key in roots}

    def ensure(self, key: Any) -> None:
        self.parent.setdefault(key, key)

    def find(self, key: Any) -> Any:
        parent = self.parent
        while parent[key] != key:
            parent[key] = parent[parent[key]]
            key = parent[key]
        return key

    def union(self, a: Any, b: Any) -> None:
        root_a, root_b = self.find(a), self.find(b)
        if root_a != root_b:
            self.parent[root_a] = root_b


def _exempt_keys(
    expressions: list, variables: list, filters: list, concepts_list: list, rpq_bound_concepts: Any
) -> set:
    """Keys that need no relation: navigated references, walk ends, presence-only filters.

    `expressions` are the filters then the projections, `variables` theirs.
    """
    _, reference_class = variable_classes()
    bare = [f for f in filters if _is_variable(f)]
    bare_ids = {id(f) for f in bare}
    referenced_elsewhere: set = set()
    for position, (expression, found) in enumerate(zip(expressions, variables, strict=True)):
        # A bare filter is no reference elsewhere; the same object projected is.
        if position >= len(filters) or id(expression) not in bare_ids:
            referenced_elsewhere.update(_group_key(v) for v in found if _is_variable(v))
    exempt = {_group_key(f) for f in bare} - referenced_elsewhere
    exempt.update(
        _group_key(c)
        for c in concepts_list
        if isinstance(c, reference_class) and _own(c, "relationship_path") is not None
    )
    exempt.update(_group_key(c) for c in rpq_bound_concepts if _is_variable(c))
    return exempt


def _uncorrelated_agg_keys(all_aggs: list) -> set:
    """Keys of the concepts that only aggregates without ``per`` keys read."""
    keys: set = set()
    for agg in all_aggs:
        if _own(agg, "_per"):
            continue
        variables = variables_of(agg.arg, *(_own(agg, "_filters") or ()))
        keys.update(_group_key(v) for v in variables if _is_variable(v))
    return keys


def check_connectivity(
    query: Any,
    filters: list,
    projections: list,
    concepts_list: list,
    rpq_bound_concepts: Any,
    all_aggs: list,
    variables: list | None = None,
) -> None:
    """Raise ValueError when the query's concepts fall into unrelated groups.

    Runs only for two or more concepts, without a literal False filter and
    without ``cross_join()``; changes nothing it is given but `variables`:
    the variables of each filter, then each projection, when the caller has
    them (fresh sets; they are extended with the walks' variables).
    """
    if len(concepts_list) < 2 or has_false_filter(filters):
        return
    if query.__dict__.get("_allow_cross_join", False):
        return

    expressions = [*filters, *projections]
    if variables is None:
        variables = [variables_of(expression) for expression in expressions]
    exempt = _exempt_keys(expressions, variables, filters, concepts_list, rpq_bound_concepts)
    keys_by_concept = {id(c): _group_key(c) for c in concepts_list}
    group_keys = [key for key in dict.fromkeys(keys_by_concept.values()) if key not in exempt]
    group_key_set = set(group_keys)
    forest = _UnionFind(group_keys)

    def edge_key(v: Any) -> Any:
        return keys_by_concept.get(id(v), ("aux", id(v)))

    def relate(keys: Iterable[Any]) -> None:
        keys = list(dict.fromkeys(keys))
        for key in keys:
            forest.ensure(key)
        for key in keys[1:]:
            forest.union(keys[0], key)

    links = [_ExpressionLinks(expression) for expression in expressions]
    for found, edge_vars in zip(links, variables, strict=True):
        edge_vars.update(found.kwarg_concepts)
        edge_vars.update(found.traversals)
        relate(edge_key(v) for v in edge_vars)

    for c in concepts_list:
        base = _own(c, "base_concept")
        if base is None:
            continue
        pair = (keys_by_concept.get(id(c)), keys_by_concept.get(id(base)))
        if all(key in group_key_set for key in pair):
            forest.union(*pair)

    # Decision variables read at one solution index, grouped by that index.
    sol_index_groups: dict = {}
    for found in links:
        for sol_index, variable in found.values:
            sol_index_groups.setdefault(id(sol_index), []).append(variable)
    for readers in sol_index_groups.values():
        kept = [keys_by_concept.get(id(v)) for v in readers]
        relate(key for key in kept if key in group_key_set)

    members_by_root: dict = {}
    for key in group_keys:
        members_by_root.setdefault(forest.find(key), set()).add(key)
    uncorrelated = _uncorrelated_agg_keys(all_aggs)
    real_roots = [root for root, members in members_by_root.items() if not members <= uncorrelated]
    if len(real_roots) > 1:
        names = dict.fromkeys(_display_name(c) for c in concepts_list)
        raise ValueError(CARTESIAN_PRODUCT_MESSAGE.format(names=", ".join(names)))
