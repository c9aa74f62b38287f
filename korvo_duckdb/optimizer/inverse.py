"""Collapse of inverse relationship traversals in a query's filters.

For ``X.rel1(Y)`` and ``Y.rel2(Z)`` with `rel2` the functional inverse of
`rel1`, Z must be X: the pass replaces Z by X and drops the second traversal,
which the first implies. The query then joins one variable and one relationship
fewer.

Only traversals that hold for every answer row take part: top-level filters
and the sides of their conjunctions. A traversal on one side of a disjunction,
under a negation or inside a comparison holds for some rows only.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from korvo_duckdb.node_tree import child_fields, field_value
from korvo_duckdb.optimizer.terms import variable_alias, variables_in

__all__ = ["optimize_inverse_relationships", "replace_variable"]

_LEAVES = (str, bytes, int, float, bool, complex, type(None))


# ----------------------------------------------------------------------
# Variable substitution
# ----------------------------------------------------------------------


def replace_variable(expr: Any, old_var: Any, new_var: Any) -> Any:
    """A copy of `expr` in which every reference to `old_var` reads `new_var`.

    Variables are the same when their aliases are. Nodes are rebuilt through
    the child fields their classes declare, copy on write: a node whose
    children all come back unchanged is returned as it is, and a copy keeps
    the class and every other field of its source (an optional relationship
    call stays optional, a strict negation strict). Nothing given is changed.
    A nested query is not entered: it comes back as it is.

    >>> replace_variable(3, None, None)
    3
    """
    return _Substitution(old_var, new_var).rewrite(expr)


class _Substitution:
    __slots__ = ("old_var", "new_var", "old_alias")

    def __init__(self, old_var: Any, new_var: Any) -> None:
        self.old_var = old_var
        self.new_var = new_var
        self.old_alias = _alias_of_variable(old_var)

    def matches(self, variable: Any) -> bool:
        if variable is self.old_var:
            return True
        if self.old_alias is None:
            return False
        return _alias_of_variable(variable) == self.old_alias

    def rewrite(self, expr: Any) -> Any:
        if expr is self.old_var:
            return self.new_var
        if isinstance(expr, _LEAVES):
            return expr
        if isinstance(expr, ConceptReference):
            return self.new_var if self.matches(expr) else expr
        if isinstance(expr, PropertyReference):
            return self._property_reference(expr)
        if isinstance(expr, (list, tuple)):
            # Only lists inside a node's fields are rewritten (by `_node`).
            return expr
        return self._node(expr)

    def _property_reference(self, ref: PropertyReference) -> Any:
        owner = ref.__dict__.get("concept_ref")
        if isinstance(owner, (ConceptReference, Concept)):
            if not self.matches(owner):
                return ref
            new_owner = self.new_var
        else:
            # A navigation (X.a.b): its owner is a reference of its own.
            new_owner = self.rewrite(owner)
            if new_owner is owner:
                return ref
        copy = _shallow_copy(ref)
        copy.__dict__["concept_ref"] = new_owner
        return copy

    def _node(self, node: Any) -> Any:
        fields = child_fields(node)
        if not fields:
            return node
        replaced: dict[str, Any] = {}
        # old child (by identity) -> its rewrite, to carry over to fields that
        # hold the same object under another name (an existence test's `_agg`).
        moved: dict[int, Any] = {}
        for name in fields:
            value = field_value(node, name)
            if value is None:
                continue
            if isinstance(value, (list, tuple)):
                items = [self._item(item) for item in value]
                if any(new is not old for new, old in zip(items, value, strict=True)):
                    replaced[name] = items if isinstance(value, list) else tuple(items)
                continue
            new = self.rewrite(value)
            if new is not value:
                replaced[name] = new
                moved[id(value)] = new
        if not replaced:
            return node
        copy = _shallow_copy(node)
        attributes = copy.__dict__
        attributes.update(replaced)
        for name, value in list(attributes.items()):
            if name not in replaced and id(value) in moved:
                attributes[name] = moved[id(value)]
        return copy

    def _item(self, item: Any) -> Any:
        if isinstance(item, list):
            inner = [self.rewrite(value) for value in item]
            if any(new is not old for new, old in zip(inner, item, strict=True)):
                return inner
            return item
        return self.rewrite(item)


def _shallow_copy(node: Any) -> Any:
    # Built without the constructor, which would re-check or re-resolve what
    # the source already holds; and without `copy.copy`, whose probing of
    # hooks on a property reference would start a traversal.
    copy = object.__new__(type(node))
    copy.__dict__.update(node.__dict__)
    return copy


_alias_of_variable = variable_alias


# ----------------------------------------------------------------------
# The collapse
# ----------------------------------------------------------------------


def optimize_inverse_relationships(filters: list, projections: list) -> tuple[list, list]:
    """The filters and projections with redundant inverse traversals collapsed.

    The given lists come back themselves when nothing collapses; otherwise
    both are new lists. Neither they nor their nodes are changed.

    >>> optimize_inverse_relationships([], [])
    ([], [])
    """
    if not filters:
        return filters, projections
    traversals: list = []
    for condition in filters:
        _collect_traversals(condition, traversals)
    if len(traversals) < 2:
        return filters, projections

    replacements: dict[str, tuple[Any, Any]] = {}
    kept: set[int] = set()
    removed: dict[int, Any] = {}
    for call1 in traversals:
        if id(call1) in removed:
            # Already dropped as implied by another: it implies nothing now.
            continue
        rel1, x, y = _parts(call1)
        if not _concept_to_concept(rel1):
            continue
        for call2 in traversals:
            if call2 is call1 or id(call2) in kept or id(call2) in removed:
                continue
            rel2, y2, z = _parts(call2)
            if not _concept_to_concept(rel2) or not _same_variable(y, y2):
                continue
            if not _inverse_pair(rel1, rel2) or not _functional(rel2):
                continue
            if not _replaceable(z, x):
                continue
            kept.add(id(call1))
            removed[id(call2)] = call2
            if not _same_variable(z, x):
                replacements[variable_alias(z)] = (z, x)
    if not removed:
        return filters, projections

    new_filters = [f for f in filters if id(f) not in removed]
    new_projections = list(projections)
    resolved = _resolved(replacements)
    if resolved is None:
        return filters, projections
    for z, x in resolved:
        new_filters = [replace_variable(f, z, x) for f in new_filters]
        new_projections = [replace_variable(p, z, x) for p in new_projections]
    if _still_mentions(new_filters + new_projections, replacements):
        # Some reference to a collapsed variable sits where substitution does
        # not reach (a nested query): dropping its binding would unbind it.
        return filters, projections
    return new_filters, new_projections


def _collect_traversals(condition: Any, out: list) -> None:
    if isinstance(condition, PropertyReferenceCall):
        if isinstance(condition.__dict__.get("prop_ref"), PropertyReference):
            out.append(condition)
        return
    if isinstance(condition, Expression) and condition.op == "&":
        _collect_traversals(condition.left, out)
        _collect_traversals(condition.right, out)


def _parts(call: Any) -> tuple[Any, Any, Any]:
    ref = call.__dict__["prop_ref"]
    return (
        ref.__dict__.get("prop_obj"),
        ref.__dict__.get("concept_ref"),
        call.__dict__.get("target"),
    )


def _concept_to_concept(rel: Any) -> bool:
    return rel is not None and bool(getattr(rel, "is_concept_to_concept", False))


def _inverse_pair(rel1: Any, rel2: Any) -> bool:
    inverse1 = getattr(rel1, "inverse", None)
    if inverse1 is not None and inverse1 == getattr(rel2, "name", None):
        return True
    inverse2 = getattr(rel2, "inverse", None)
    return inverse2 is not None and inverse2 == getattr(rel1, "name", None)


def _functional(rel: Any) -> bool:
    if type(rel).__name__ == "Property":
        return True
    return getattr(rel, "_max_cardinality", None) == 1


def _variable_concept(variable: Any) -> Any:
    if isinstance(variable, ConceptReference):
        return variable.__dict__.get("concept")
    if isinstance(variable, Concept):
        return variable
    return None


def _same_variable(a: Any, b: Any) -> bool:
    if a is b:
        return True
    alias_a, alias_b = _alias_of_variable(a), _alias_of_variable(b)
    return alias_a is not None and alias_a == alias_b


def _replaceable(z: Any, x: Any) -> bool:
    # Both must be variables over one concept: putting X in Z's place must not
    # change which rows Z's other conditions range over.
    concept = _variable_concept(z)
    return concept is not None and concept is _variable_concept(x)


def _resolved(replacements: dict[str, tuple[Any, Any]]) -> list[tuple[Any, Any]] | None:
    """Each (Z, X) with X followed to its own final replacement, so that no
    replacement is itself replaced afterwards; None when the replacements form
    a cycle, which would leave no variable to stand for the others."""
    pairs = []
    for alias, (z, x) in replacements.items():
        seen = {alias}
        target = x
        while True:
            next_alias = variable_alias(target)
            if next_alias in seen or next_alias not in replacements:
                break
            seen.add(next_alias)
            target = replacements[next_alias][1]
        if variable_alias(target) in seen:
            return None
        pairs.append((z, target))
    return pairs


def _still_mentions(trees: list, replacements: dict[str, tuple[Any, Any]]) -> bool:
    return any(
        isinstance(v, ConceptReference) and variable_alias(v) in replacements
        for v in variables_in(trees, into_nested_queries=True)
    )
