"""Registering a model's Datalog rules in the engine's catalog: the rule-body passes.

Before a rule is serialised, a clone of its body and of each head is normalised
by three passes:

- `unify_rule_primitives`: a primitive variable bound in the body (``x == p.age``
  or ``p.age(x)``) is replaced everywhere, body and heads, by a copy of what
  it is bound to; the binding filters stay.
- `hoist_consequence_lookups`: a head entity named by lookup
  (``Person.lookup(name="Ann")``) keeps the plain reference, and each looked-up
  field becomes a body filter on that reference.
- `clear_traversed_targets_only` (on the body) and
  `clean_query_concept_references` (on each head): the traversal bookkeeping of
  concept references is removed, so a head is written without the traversal
  that produced its reference.

The clones share the traversal caches of the rule's own references (cloning
shares maps), so emptying a clone's cache empties the rule's too.

`sync_datalog_rules`, the entry a full re-registration of the catalog calls,
serialises and registers the rules once Datalog evaluation arrives; until then
a model with rules cannot be synchronised, and says so.

    >>> heads = unify_rule_primitives(body, heads)  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb.compiler.prepass_nodes import field_value, has_field
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from korvo_duckdb.std.aggregates import SortKey
from korvo_duckdb.types import PrimitiveReference

__all__ = [
    "clean_query_concept_references",
    "clear_traversed_targets_only",
    "hoist_consequence_lookups",
    "sync_datalog_rules",
    "unify_rule_primitives",
]

# --------------------------------------------------------------------------
# Traversal bookkeeping of concept references
# --------------------------------------------------------------------------


def _walk_concept_references(node: Any, visit: Callable[[Any], None]) -> None:
    """Call `visit` on every concept reference the walk reaches.

    The first matching field decides where the walk goes: a query's filters
    (never its projections), a two-operand node's sides, call arguments (a list
    argument opened), a property reference's variable, a property call's
    target (never its property), a property definition's reference (never its
    value). Any other node is not entered.
    """
    if node is None:
        return
    if isinstance(node, ConceptReference):
        visit(node)
        return
    if has_field(node, "filters"):
        for condition in node.filters:
            _walk_concept_references(condition, visit)
    elif has_field(node, "projections"):
        for projection in node.projections:
            _walk_concept_references(projection, visit)
    elif has_field(node, "left"):
        _walk_concept_references(node.left, visit)
        _walk_concept_references(node.right, visit)
    elif has_field(node, "args"):
        for arg in node.args:
            for item in arg if isinstance(arg, list) else (arg,):
                _walk_concept_references(item, visit)
    elif has_field(node, "concept_ref"):
        _walk_concept_references(node.concept_ref, visit)
    elif has_field(node, "target"):
        _walk_concept_references(node.target, visit)
    elif has_field(node, "prop_ref"):
        _walk_concept_references(node.prop_ref, visit)


def _clear_traversed_targets(ref: Any) -> None:
    """Empty the reference's cache of traversal targets, when it has one."""
    if has_field(ref, "_traversed_targets"):
        try:
            ref._traversed_targets.clear()
        except Exception:  # noqa: BLE001, S110 - a cache that cannot be emptied is left
            pass


def clear_traversed_targets_only(node: Any) -> None:
    """Empty the traversal caches of the concept references under `node` (a rule body)."""
    _walk_concept_references(node, _clear_traversed_targets)


def clean_query_concept_references(node: Any) -> None:
    """Drop the traversal and empty the cache of each concept reference under `node` (a head)."""

    def visit(ref: Any) -> None:
        ref.relationship_path = None
        _clear_traversed_targets(ref)

    _walk_concept_references(node, visit)


# --------------------------------------------------------------------------
# Primitive variables of a rule
# --------------------------------------------------------------------------

_SORT_KEY_EXPR_CLASSES = (
    "RankExpression",
    "TopExpression",
    "CumsumExpression",
    "CumulativeExpression",
    "LagLeadExpression",
    "ValueWindowExpression",
)
_GROUPING_EXPR_CLASSES = (*_SORT_KEY_EXPR_CLASSES, "WindowAggExpression")
_EQUALITY_OPS = frozenset({"=", "=="})


def unify_rule_primitives(q: Any, consequences: list) -> list:
    """Replace the primitive variables the body `q` binds, in its filters and in the heads.

    Returns the heads to use from then on: `consequences` itself when nothing
    is bound (and `q` is left untouched), else a new list of the rewritten
    heads. The last binding of a variable wins; every occurrence gets a copy.
    """
    prim_map: dict[str, Any] = {}
    for condition in q.filters:
        _scan_for_bindings(condition, prim_map)
    if not prim_map:
        return consequences
    unification = _RuleUnification(prim_map)
    q.filters = [unification.replace_node(condition) for condition in q.filters]
    return [unification.replace_node(head) for head in consequences]


def _scan_for_bindings(node: Any, prim_map: dict[str, Any]) -> None:
    if node is None:
        return
    if type(node) is PropertyReferenceCall:
        prop = field_value(node.prop_ref, "prop_obj")
        if not getattr(prop, "is_concept_to_concept", False):
            _bind(node.prop_ref, node.target, prim_map)
        return
    if isinstance(node, Expression):
        if node.op in _EQUALITY_OPS:
            _bind(node.left, node.right, prim_map)
        else:
            _scan_for_bindings(node.left, prim_map)
            _scan_for_bindings(node.right, prim_map)
        return
    if isinstance(node, PropertyReference):
        return
    if has_field(node, "expr"):
        _scan_for_bindings(node.expr, prim_map)
    elif has_field(node, "exprs"):
        for item in node.exprs:
            _scan_for_bindings(item, prim_map)
    elif has_field(node, "arg"):
        _scan_for_bindings(node.arg, prim_map)
    elif has_field(node, "args"):
        for arg in node.args:
            for item in arg if isinstance(arg, list) else (arg,):
                _scan_for_bindings(item, prim_map)


def _is_variable(node: Any) -> bool:
    return type(node) is PrimitiveReference


def _bind(left: Any, right: Any, prim_map: dict[str, Any]) -> None:
    if _is_variable(left) and not _is_variable(right):
        prim_map[left.var_name] = right
    elif _is_variable(right) and not _is_variable(left):
        prim_map[right.var_name] = left


class _RuleUnification:
    """Copies and substitutions for one rule's binding map."""

    def __init__(self, prim_map: dict[str, Any]) -> None:
        self.prim_map = prim_map

    def clone_node(self, node: Any) -> Any:
        """A copy of a variable, property reference, property call or `Expression`; anything else itself."""
        kind = type(node)
        if kind is PrimitiveReference:
            return PrimitiveReference(node.type_obj, node.var_name)
        if kind is PropertyReference:
            fields = node.__dict__
            copy = PropertyReference(fields["concept_ref"], fields["name"], fields["prop_obj"])
            # The traversal that produced the reference travels with the copy.
            path = (
                fields["relationship_path"]
                if "relationship_path" in fields
                else field_value(fields["concept_ref"], "relationship_path")
            )
            if path is not None:
                copy.relationship_path = path
            return copy
        if kind is PropertyReferenceCall:
            target = node.target
            if isinstance(target, tuple):
                target = tuple(self.clone_node(item) for item in target)
            else:
                target = self.clone_node(target)
            return PropertyReferenceCall(self.clone_node(node.prop_ref), target)
        if kind is Expression:
            return Expression(self.clone_node(node.left), node.op, self.clone_node(node.right))
        return node

    def replace_node(self, node: Any) -> Any:
        """What stands where `node` stood: a copy of a bound variable's value, else `node`
        itself with its children, sort keys and partition keys replaced in place."""
        if node is None:
            return None
        kind = type(node)
        replace = self.replace_node
        if kind is PrimitiveReference:
            if node.var_name in self.prim_map:
                return self.clone_node(self.prim_map[node.var_name])
            return node
        if kind is PropertyReferenceCall:
            target = node.target
            node.target = (
                tuple(replace(item) for item in target)
                if isinstance(target, tuple)
                else replace(target)
            )
            node.prop_ref = replace(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = replace(node.left)
            node.right = replace(node.right)
        elif isinstance(node, PropertyReference):
            return node
        elif kind.__name__ == "EntityCreation":
            node._properties = {name: replace(value) for name, value in node._properties.items()}
            return node
        elif has_field(node, "expr"):
            node.expr = replace(node.expr)
        elif has_field(node, "exprs"):
            node.exprs = [replace(item) for item in node.exprs]
        elif has_field(node, "arg"):
            node.arg = replace(node.arg)
        elif has_field(node, "args"):
            node.args = [
                [replace(item) for item in arg] if isinstance(arg, list) else replace(arg)
                for arg in node.args
            ]
        name = kind.__name__
        if name in _SORT_KEY_EXPR_CLASSES:
            new_sort_keys = []
            for entry in node.sort_keys:
                if type(entry) is SortKey:
                    entry.expr = replace(entry.expr)
                    new_sort_keys.append(entry)
                else:
                    new_sort_keys.append(replace(entry))
            node.sort_keys = new_sort_keys
        if name in _GROUPING_EXPR_CLASSES:
            node.grouping = [replace(item) for item in node.grouping]
        return node


# --------------------------------------------------------------------------
# Head lookups moved into the body
# --------------------------------------------------------------------------

_LOOKUP_WALK_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "prop_ref", "target")
_LIST_FIELDS = frozenset({"exprs", "args"})


def hoist_consequence_lookups(node: Any, body_filters: list) -> None:
    """Move each lookup under a rule head into `body_filters`, one equality per field.

    A reference made by ``lookup(name="Ann")`` gets ``ref.name = "Ann"`` appended
    to the body and keeps no lookup fields itself (a new empty mapping: the
    old one is shared with the rule as declared, which keeps its lookups for
    the next registration).
    """
    if node is None:
        return
    if isinstance(node, ConceptReference):
        lookups = node.__dict__.get("lookup_fields")
        if lookups:
            properties = node.concept.properties
            for name, value in lookups.items():
                prop = properties.get(name)
                body_filters.append(Expression(PropertyReference(node, name, prop), "=", value))
            node.lookup_fields = {}
        return
    if isinstance(node, PropertyReference):
        hoist_consequence_lookups(node.concept_ref, body_filters)
        return
    for name in _LOOKUP_WALK_FIELDS:
        if not has_field(node, name):
            continue
        value = getattr(node, name)
        if name not in _LIST_FIELDS:
            hoist_consequence_lookups(value, body_filters)
            continue
        for item in value:
            for element in item if name == "args" and isinstance(item, list) else (item,):
                hoist_consequence_lookups(element, body_filters)


# --------------------------------------------------------------------------
# Registration
# --------------------------------------------------------------------------


def sync_datalog_rules(model: Any) -> None:
    """Register every Datalog rule of `model` in the engine (not available yet)."""
    raise NotImplementedError(
        f"drev: the model holds {len(model.datalog_rules)} Datalog rule(s), and registering "
        "rules in the engine's catalog arrives with Datalog evaluation; the catalog was "
        "re-registered without them and the model stays out of sync."
    )
