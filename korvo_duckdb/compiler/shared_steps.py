"""One variable for a property step a query walks more than once.

Every walk through a property draws a fresh variable, so
``where(person.city.country.name == "x").select(person.city.name)`` holds two
variables of City, both reached from the same person through the same
property, and compiles to two joins of the city table where one does. A
property is many-to-one, so both variables always stand for the same row:
`share_repeated_property_steps` makes every use of the later variables use the
first one. It runs on a working clone, after the prepasses and before
serialising.

Only the plain case is touched: generated variables whose every use is a
comparison, arithmetic, a projection or a further property step at the top of
the query (never under a negation, an aggregate, a nested query or anything
else that scopes its variables), reached through a property with no index
roles, and carrying no field beyond their concept, path and optional flag.

    >>> share_repeated_property_steps(clone)  # doctest: +SKIP
    True
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.compiler.alias_canon import _walk
from korvo_duckdb.expression import AliasedExpression, Expression, PropertyReference

__all__ = ["share_repeated_property_steps"]

# Operators whose operands' variables stay at the query's top level.
_PLAIN_OPERATORS = frozenset({"=", "!=", "<>", "<", "<=", ">", ">=", "+", "-", "*", "/", "%"})
_VARIABLE_FIELDS = frozenset(
    {"alias", "concept", "_auto_alias", "is_optional", "relationship_path"}
)
_STEP_FIELDS = frozenset({"_name", "name", "concept_ref", "prop_obj", "relationship_path"})
# The node classes walked through (exactly these, not their subclasses), the
# fields that lead on, and every field they may hold: a node holding anything
# more is treated as scoping its variables.
_PLAIN_NODES = {
    PropertyReference: (("concept_ref", "relationship_path"), _STEP_FIELDS),
    AliasedExpression: (("expr",), frozenset({"expr", "alias_name"})),
    Expression: (("left", "right"), frozenset({"left", "op", "right"})),
}


def share_repeated_property_steps(query: Any) -> bool:
    """Point the uses of repeated property-step variables of `query` at one variable.

    A union's members are treated one by one. Returns whether anything changed.
    """
    members = query.__dict__.get("queries")
    if members is not None:
        changed = False
        for member in members:
            changed = share_repeated_property_steps(member) or changed
        return changed
    fields = query.__dict__
    uses: dict[int, list] = {}
    variables: dict[int, Any] = {}
    scoped: set[int] = set()
    for name in ("filters", "projections"):
        holder = fields.get(name)
        if isinstance(holder, list):
            for index, item in enumerate(holder):
                _visit(item, holder, index, uses, variables, scoped, set())
    # A variable reachable from any other field of the query is not plain.
    reachable: list = []
    others = {k: v for k, v in fields.items() if k not in ("filters", "projections", "model")}
    _walk(others, set(), reachable, [])
    scoped.update(id(ref) for ref in reachable)

    representative: dict[int, Any] = {}
    first_of: dict[tuple, Any] = {}
    changed = False
    for ref in variables.values():
        signature = _signature(ref, scoped, representative)
        if signature is None:
            continue
        first = first_of.setdefault(signature, ref)
        if first is ref:
            continue
        representative[id(ref)] = first
        for holder, slot in uses[id(ref)]:
            if isinstance(holder, list):
                holder[slot] = first
            else:
                setattr(holder, slot, first)
        changed = True
    return changed


def _visit(
    node: Any,
    holder: Any,
    slot: Any,
    uses: dict,
    variables: dict,
    scoped: set,
    entered: set,
) -> None:
    """Record where each variable is used, marking those under a scoping node."""
    kind = type(node)
    if kind is node_kinds.ConceptReference:
        variables.setdefault(id(node), node)
        uses.setdefault(id(node), []).append((holder, slot))
        if id(node) not in entered:
            entered.add(id(node))
            path = node.__dict__.get("relationship_path")
            if path is not None:
                _visit(path, node, "relationship_path", uses, variables, scoped, entered)
        return
    fields = getattr(node, "__dict__", None)
    if not isinstance(fields, dict):
        return
    plain = _PLAIN_NODES.get(kind)
    if kind is Expression and fields.get("op") not in _PLAIN_OPERATORS:
        plain = None
    if plain is None or not plain[1].issuperset(fields):
        found: list = []
        _walk(node, set(), found, [])
        scoped.update(id(ref) for ref in found)
        return
    if id(node) in entered:
        return
    entered.add(id(node))
    for child in plain[0]:
        value = fields.get(child)
        if value is not None:
            _visit(value, node, child, uses, variables, scoped, entered)


def _signature(ref: Any, scoped: set, representative: dict) -> tuple | None:
    """What makes two variables the same row, or None when `ref` is not a plain step."""
    fields = ref.__dict__
    if id(ref) in scoped or not fields.get("_auto_alias") or fields.get("is_optional"):
        return None
    if not _VARIABLE_FIELDS.issuperset(fields):
        return None
    step = fields.get("relationship_path")
    if type(step) is not PropertyReference or not _STEP_FIELDS.issuperset(step.__dict__):
        return None
    prop = step.__dict__.get("prop_obj")
    if type(prop) is not node_kinds.Property or getattr(prop, "extra_primitive_roles", None):
        return None
    owner = step.__dict__.get("concept_ref")
    if type(owner) is node_kinds.ConceptReference:
        owner = representative.get(id(owner), owner)
    elif type(owner) is not node_kinds.Concept:
        return None
    return (id(fields.get("concept")), id(prop), id(owner))
