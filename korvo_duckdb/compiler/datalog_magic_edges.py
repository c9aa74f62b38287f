"""Which edges a goal-directed evaluation must walk, and whether it may restrict at all.

A magic set starts as the identities a query binds and grows along the edges
through which rules pass values to their heads. This module reads rules and
queries only (no SQL): the head references of a rule, the occurrences of an
edge relation, the walk directions and equality edges, and `plan_growth`,
which decides the walks for a component and refuses a restriction that could
change an answer.

Restricting a rule's head to the magic set is only safe when every entity at
which the rule (or the query) reads a restricted property is itself in the
set. `plan_growth` proves that by following, from the head reference (or the
query's bound reference), edges that no rule derives (their tables are
complete before evaluation): relationship calls, a stored identity
(``p1.next_id == p2.id``) and stored references (``e.src == a, e.dst == b``),
each either way; it returns exactly the walks the proof used. A derived
relation is never walked: its table holds the last evaluation's rows.

    >>> plan_growth(model, component, rules, "Node", query)  # doctest: +SKIP
    Growth(walks=[(edge, 'forward')], equalities=[])
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.node_tree import children
from korvo_duckdb.relationship import Relationship

__all__ = [
    "BACKWARD",
    "FORWARD",
    "Growth",
    "_consequence_head",
    "_consequence_prop",
    "_col_name",
    "_equality_edge_growth_specs",
    "_head_concept_refs",
    "_identity_col_name",
    "_magic_directions_for",
    "_relationship_call_endpoints",
    "is_walkable",
    "plan_growth",
]

BACKWARD = "backward"
FORWARD = "forward"
_EQUALITIES = ("=", "==")


def _fields(obj: Any) -> dict:
    # Attribute access on DSL objects builds steps for unknown names: read the
    # instance's own fields.
    return getattr(obj, "__dict__", {})


def is_walkable(prop: Any) -> bool:
    """Whether `prop` is an edge relation: a relationship or a concept-to-concept property."""
    return isinstance(prop, Relationship) or bool(getattr(prop, "is_concept_to_concept", False))


def _is_ref(node: Any) -> bool:
    """A variable over a concept's entities: a reference, or the concept written directly."""
    if isinstance(node, ConceptReference):
        return not _fields(node).get("relationship_path")
    return isinstance(node, Concept)


def _concept_of(ref: Any) -> Any:
    return ref if isinstance(ref, Concept) else _fields(ref).get("concept")


def _head_concept_refs(rule: Any) -> list:
    """The concept references the rule's consequences are written against, in order.

    ``p1.dist(...)`` gives ``p1``; the call form ``Rel(a, b)`` gives ``a``.
    Consequences of other kinds (entity creations) give nothing.
    """
    refs = []
    for cons in rule.consequences:
        head = _consequence_head(cons)
        if head is not None:
            refs.append(head)
    return refs


def _consequence_head(cons: Any) -> Any:
    fields = _fields(cons)
    prop_ref = fields.get("prop_ref")
    if prop_ref is not None:
        return _fields(prop_ref).get("concept_ref")
    if isinstance(cons, RelationshipCall):
        args = fields.get("args") or ()
        if args and _is_ref(args[0]):
            return args[0]
    return None


def _consequence_prop(cons: Any) -> Any:
    fields = _fields(cons)
    prop_ref = fields.get("prop_ref")
    if prop_ref is not None:
        return _fields(prop_ref).get("prop_obj")
    if isinstance(cons, RelationshipCall):
        return fields.get("rel")
    return None


def _relationship_call_endpoints(rule: Any, rel: Any) -> Iterator[tuple[Any, Any]]:
    """The (source reference, target reference) of each call of `rel` in the rule's filters.

    Both call shapes count: ``p1.rel(p2)`` and ``Rel(p1, p2)``. Negations and
    operators are searched; a call's own arguments and aggregates are not.
    """

    def walk(expr: Any) -> Iterator[tuple[Any, Any]]:
        if expr is None:
            return
        if isinstance(expr, PropertyReferenceCall):
            prop_ref = expr.prop_ref
            if _fields(prop_ref).get("prop_obj") is rel:
                yield _fields(prop_ref).get("concept_ref"), expr.target
            return
        if isinstance(expr, RelationshipCall):
            args = expr.args or ()
            if expr.rel is rel and len(args) >= 2:
                yield args[0], args[1]
            return
        if isinstance(expr, NegatedExpression):
            yield from walk(expr.expr)
            return
        if isinstance(expr, Expression):
            yield from walk(expr.left)
            yield from walk(expr.right)

    for condition in rule.query.filters:
        yield from walk(condition)


def _magic_directions_for(rule: Any, rel: Any) -> set[str]:
    """The directions in which `rel` carries values toward the rule's heads (never empty).

    ``x.rel(head)`` walks backward, ``head.rel(x)`` forward; a relation that
    touches no head reference is walked backward.
    """
    heads = _head_concept_refs(rule)
    directions: set[str] = set()
    for source_ref, target_ref in _relationship_call_endpoints(rule, rel):
        if any(head is target_ref for head in heads):
            directions.add(BACKWARD)
        if any(head is source_ref for head in heads):
            directions.add(FORWARD)
    if not directions:
        directions.add(BACKWARD)
    return directions


def _identity_col_name(concept_ref: Any) -> str:
    """The identity column of the reference's concept (the first key of a composite one)."""
    concept = _concept_of(concept_ref)
    scheme = concept.get_identity_scheme()
    key = next(iter(scheme), "id") if scheme else "id"
    prop = _fields(concept).get("properties", {}).get(key)
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column or key


def _col_name(prop_ref: Any) -> str:
    """The column of the referenced property, else the name written in the reference."""
    prop = _fields(prop_ref).get("prop_obj")
    column = getattr(prop, "column_name", None) if prop is not None else None
    return column or _fields(prop_ref).get("name")


def _concept_name_of(ref: Any) -> str | None:
    concept = _concept_of(ref)
    return _fields(concept).get("_concept_name") if concept is not None else None


def _equality_edge_growth_specs(rule: Any, c_name: str) -> list[tuple[str, str, str]]:
    """(table, grow_col, filter_col) for each top-level ``p1.ptr == head.id`` filter.

    Such a property holds another row's identity with no relation behind it:
    every row whose pointer names a row in the set belongs in the set.
    """
    heads = _head_concept_refs(rule)
    specs = []
    for condition in rule.query.filters:
        for pointer, _target in _equality_orientations(condition, heads, c_name):
            concept_ref = pointer.concept_ref
            specs.append(
                (
                    _concept_of(concept_ref).table_name,
                    _identity_col_name(concept_ref),
                    _col_name(pointer),
                )
            )
    return specs


def _equality_orientations(condition: Any, targets: list, c_name: str) -> Iterator[tuple]:
    """(pointer side, target side) of an identity equality whose target is in `targets`."""
    if not isinstance(condition, Expression) or condition.op not in _EQUALITIES:
        return
    left, right = condition.left, condition.right
    if not (isinstance(left, PropertyReference) and isinstance(right, PropertyReference)):
        return
    if _fields(left).get("concept_ref") is _fields(right).get("concept_ref"):
        return
    for pointer, target in ((left, right), (right, left)):
        target_ref = _fields(target).get("concept_ref")
        pointer_ref = _fields(pointer).get("concept_ref")
        if not any(head is target_ref for head in targets):
            continue
        if _concept_name_of(pointer_ref) != c_name or _concept_name_of(target_ref) != c_name:
            continue
        if _fields(target).get("name") != _identity_col_name(target_ref):
            continue
        yield pointer, target


# --------------------------------------------------------------------------
# The growth plan: the walks that make a restriction safe
# --------------------------------------------------------------------------


@dataclass
class Growth:
    """The walks growth runs: relations with a direction, and equality edges."""

    walks: list = field(default_factory=list)  # (relation, direction), no duplicates
    equalities: list = field(default_factory=list)  # (table, grow_col, filter_col)

    def add_walk(self, rel: Any, direction: str) -> None:
        if not any(known is rel and way == direction for known, way in self.walks):
            self.walks.append((rel, direction))

    def add_equality(self, spec: tuple) -> None:
        if spec not in self.equalities:
            self.equalities.append(spec)


class _Unsafe(Exception):
    """A shape the proof does not cover: the component is evaluated whole."""


def plan_growth(model: Any, component: set, rules: list, c_name: str, query: Any) -> Growth | None:
    """The walks that keep every read of the component inside the magic set, or None.

    None means a restriction to the bound identities of `c_name` could change
    an answer (or the shapes are beyond this proof): evaluate unrestricted.
    """
    try:
        return _plan(model, component, rules, c_name, query)
    except _Unsafe:
        return None


def _plan(model: Any, component: set, rules: list, c_name: str, query: Any) -> Growth | None:
    if query is None or _fields(model).get("_pending_rules"):
        # Facts still queued are not in the tables growth reads.
        return None
    members = {id(prop) for prop in component}
    if any(getattr(prop, "source_concept_name", None) != c_name for prop in component):
        return None
    own = {id(rule) for rule in rules}
    derived = {id(p) for rule in model.datalog_rules for p in rule.head_properties}
    for rule in model.datalog_rules:
        if id(rule) in own:
            continue
        if any(id(prop) in members for prop, _kind in rule.body_properties):
            return None  # a later rule would read the restricted rows
    growth = Growth()
    for rule in rules:
        if any(id(prop) not in members for prop in rule.head_properties):
            return None  # the filter would restrict a head outside the component too
        head = _single_head(rule, members)
        reads = _reads(rule.query.filters, members) + _reads(rule.consequences, members)
        _cover(model, rule.query.filters, [head], reads, derived, growth, c_name)
    bound = _bound_refs(query, c_name)
    if not bound:
        return None
    # Every part of the query (projections, grouping, nested queries) reads.
    parts = [value for key, value in _fields(query).items() if key != "model"]
    reads = _reads(parts, members)
    _cover(model, _fields(query).get("filters") or [], bound, reads, derived, growth, c_name)
    return growth


def _single_head(rule: Any, members: set) -> Any:
    """The one reference every consequence writing the component is written against."""
    heads = {
        id(_consequence_head(cons)): _consequence_head(cons)
        for cons in rule.consequences
        if id(_consequence_prop(cons)) in members
    }
    if len(heads) != 1 or any(head is None for head in heads.values()):
        raise _Unsafe
    head = next(iter(heads.values()))
    if not _is_ref(head):
        raise _Unsafe
    if _identity_col_name(head) != "id":
        raise _Unsafe
    return head


def _nodes(items: Any) -> Iterator[Any]:
    """Every node under `items`, nested queries' filters and projections included."""
    stack = list(items)
    seen: set[int] = set()
    while stack:
        node = stack.pop()
        if node is None or id(node) in seen:
            continue
        seen.add(id(node))
        if isinstance(node, (str, bytes, int, float, bool)):
            continue
        if isinstance(node, (list, tuple, set)):
            stack.extend(node)
            continue
        if isinstance(node, dict):
            stack.extend(node.values())
            continue
        yield node
        fields = _fields(node)
        if "filters" in fields and "projections" in fields:
            stack.extend(fields["filters"] or ())
            stack.extend(fields["projections"] or ())
            continue
        try:
            stack.extend(children(node))
        except TypeError as error:
            raise _Unsafe from error


def _reads(items: Any, members: set) -> list:
    """The references at which the items read a component member (a shape beyond: unsafe)."""
    found = []
    for node in _nodes(items):
        if isinstance(node, PropertyReference):
            if id(_fields(node).get("prop_obj")) in members:
                found.append(_fields(node).get("concept_ref"))
        elif isinstance(node, RelationshipCall) and id(node.rel) in members:
            args = node.args or ()
            if not args:
                raise _Unsafe
            found.append(args[0])
    for ref in found:
        if not _is_ref(ref):
            raise _Unsafe
    return found


def _conjuncts(filters: list) -> Iterator[Any]:
    for condition in filters:
        if isinstance(condition, Expression) and condition.op == "&":
            yield from _conjuncts([condition.left, condition.right])
        else:
            yield condition


def _cover(
    model: Any,
    filters: list,
    starts: list,
    reads: list,
    derived: set,
    growth: Growth,
    c_name: str,
) -> None:
    """Add to `growth` the walks from `starts` to every ref in `reads`; raise when one is cut off.

    Only top-level conjuncts bind (a call under a negation or a disjunction
    does not), and only relations no rule derives are followed.
    """
    steps = []  # (from ref, to ref, walk) where walk is (rel, direction) or ("eq", spec)
    pointers = []  # (holder ref, stored reference property, referenced ref)
    for condition in _conjuncts(filters):
        edge = _edge_of(condition)
        if edge is not None:
            rel, source, target = edge
            if id(rel) in derived:
                continue  # its table is not evaluated yet
            if isinstance(rel, Relationship):
                steps.append((source, target, ("rel", rel, FORWARD)))
                steps.append((target, source, ("rel", rel, BACKWARD)))
            elif getattr(rel, "is_concept_to_concept", False):
                pointers.append((source, _fields(condition.prop_ref).get("name"), rel, target))
            continue
        steps.extend(_identity_equality_steps(condition, c_name, derived))
        pointer = _stored_pointer(condition, derived)
        if pointer is not None:
            pointers.append(pointer)
    for holder, name, prop, target in pointers:
        column = getattr(prop, "column_name", None) or name
        table = _concept_of(holder).table_name
        if _concept_name_of(holder) == c_name:
            ident = _identity_col_name(holder)
            steps.append((holder, target, ("eq", (table, column, ident))))
            steps.append((target, holder, ("eq", (table, ident, column))))
        # Two pointers of one row (an edge entity's two ends) join their targets
        # without putting the row's own identity in the set.
        for other_holder, other_name, other_prop, other_target in pointers:
            if other_holder is holder and other_target is not target:
                other = getattr(other_prop, "column_name", None) or other_name
                steps.append((target, other_target, ("eq", (table, other, column))))
    parent: dict[int, tuple] = {id(ref): (None, None) for ref in starts}
    frontier = list(starts)
    while frontier:
        ref = frontier.pop(0)
        for source, target, walk in steps:
            if source is ref and id(target) not in parent:
                parent[id(target)] = (source, walk)
                frontier.append(target)
    for ref in reads:
        if id(ref) not in parent:
            raise _Unsafe
        node = ref
        while True:
            previous, walk = parent[id(node)]
            if previous is None:
                break
            if walk[0] == "rel":
                growth.add_walk(walk[1], walk[2])
            else:
                growth.add_equality(walk[1])
            node = previous


def _identity_equality_steps(condition: Any, c_name: str, derived: set) -> Iterator[tuple]:
    """Both walks of ``p1.ptr == p2.id``: a stored value naming another row of `c_name`."""
    if not isinstance(condition, Expression) or condition.op not in _EQUALITIES:
        return
    left, right = condition.left, condition.right
    if not (isinstance(left, PropertyReference) and isinstance(right, PropertyReference)):
        return
    for pointer, target in ((left, right), (right, left)):
        pointer_ref, target_ref = pointer.concept_ref, target.concept_ref
        if pointer_ref is target_ref or not (_is_ref(pointer_ref) and _is_ref(target_ref)):
            continue
        if _concept_name_of(pointer_ref) != c_name or _concept_name_of(target_ref) != c_name:
            continue
        if _fields(target).get("name") != _identity_col_name(target_ref):
            continue
        prop = _fields(pointer).get("prop_obj")
        if prop is None or id(prop) in derived or pointer.name == _identity_col_name(pointer_ref):
            continue
        table = _concept_of(pointer_ref).table_name
        ident, column = _identity_col_name(pointer_ref), _col_name(pointer)
        yield target_ref, pointer_ref, ("eq", (table, ident, column))
        yield pointer_ref, target_ref, ("eq", (table, column, ident))


def _stored_pointer(condition: Any, derived: set) -> tuple | None:
    """(holder, name, property, target) of ``holder.prop == target`` for a stored reference."""
    if not isinstance(condition, Expression) or condition.op not in _EQUALITIES:
        return None
    for side, other in ((condition.left, condition.right), (condition.right, condition.left)):
        if not isinstance(side, PropertyReference) or not _is_ref(other):
            continue
        prop = _fields(side).get("prop_obj")
        holder = _fields(side).get("concept_ref")
        if prop is None or id(prop) in derived or not _is_ref(holder):
            continue
        if not getattr(prop, "is_concept_to_concept", False) or isinstance(prop, Relationship):
            continue
        return holder, _fields(side).get("name"), prop, other
    return None


def _edge_of(condition: Any) -> tuple | None:
    """(relation, source ref, target ref) of a binary call between two references."""
    if isinstance(condition, PropertyReferenceCall):
        rel = _fields(condition.prop_ref).get("prop_obj")
        source = _fields(condition.prop_ref).get("concept_ref")
        target = condition.target
    elif isinstance(condition, RelationshipCall):
        args = condition.args or ()
        if len(args) != 2:
            return None
        rel, source, target = condition.rel, args[0], args[1]
    else:
        return None
    if not (_is_ref(source) and _is_ref(target)):
        return None
    return rel, source, target


def _bound_refs(query: Any, c_name: str) -> list:
    """The references of `c_name` that a top-level ``ref.id == literal`` pins."""
    bound = []
    for condition in _conjuncts(_fields(query).get("filters") or []):
        if not isinstance(condition, Expression) or condition.op not in _EQUALITIES:
            continue
        for reference, value in (
            (condition.left, condition.right),
            (condition.right, condition.left),
        ):
            if (
                not isinstance(reference, PropertyReference)
                or _fields(reference).get("name") != "id"
            ):
                continue
            if not isinstance(value, (str, int, float)) or isinstance(value, bool):
                continue
            ref = _fields(reference).get("concept_ref")
            if _is_ref(ref) and _concept_name_of(ref) == c_name:
                bound.append(ref)
    return bound
