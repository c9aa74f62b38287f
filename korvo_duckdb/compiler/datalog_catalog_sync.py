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
serialises each rule as a DATALOG_RULE node (heads, body, semiring) and
registers it with the engine, which refuses a rule it could not evaluate.

    >>> heads = unify_rule_primitives(body, heads)  # doctest: +SKIP
"""

from __future__ import annotations

import json
from collections.abc import Callable
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from korvo_duckdb.compiler.ast_serializer import serialize_node, stored_references
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.ast_text import escape
from korvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from korvo_duckdb.compiler.datalog_rule import declared_rule_label
from korvo_duckdb.compiler.nesting import with_room
from korvo_duckdb.compiler.prepass_nodes import field_value, has_field
from korvo_duckdb.compiler.utils import extract_variables, same_held_parts
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from korvo_duckdb.expression import (
    Expression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.library_log import warn
from korvo_duckdb.relationship import _inside_transaction
from korvo_duckdb.sql_text import first_row
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    SortKey,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.types import PrimitiveReference

__all__ = [
    "DECLARED_DEPENDENCIES_ATTR",
    "REGISTERED_RULES_ATTR",
    "clean_query_concept_references",
    "declared_registrations_stale",
    "clear_traversed_targets_only",
    "hoist_consequence_lookups",
    "rule_name",
    "rule_text",
    "semiring_node",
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

_SORT_KEY_EXPR_CLASSES = frozenset(
    {
        RankExpression,
        TopExpression,
        CumsumExpression,
        CumulativeExpression,
        LagLeadExpression,
        ValueWindowExpression,
    }
)
_GROUPING_EXPR_CLASSES = _SORT_KEY_EXPR_CLASSES | {WindowAggExpression}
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
        elif kind is EntityCreation:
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
        if kind in _SORT_KEY_EXPR_CLASSES:
            new_sort_keys = []
            for entry in node.sort_keys:
                if type(entry) is SortKey:
                    entry.expr = replace(entry.expr)
                    new_sort_keys.append(entry)
                else:
                    new_sort_keys.append(replace(entry))
            node.sort_keys = new_sort_keys
        if kind in _GROUPING_EXPR_CLASSES:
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

# The model field holding (epoch, names) of the rules its last registration registered.
REGISTERED_RULES_ATTR = "_datalog_registered_rules"
# The model field holding (epoch, {rule name: (dependency rows, head
# semirings)}) of the rules registered at their declaration since that
# registration: each row is (rule, written table, read tables, tables whose
# added rows reach it), the last two comma-separated, as the engine's
# dependency table gives them; the semirings are those the text carried.
DECLARED_DEPENDENCIES_ATTR = "_datalog_declared_dependencies"
_CHECK = "SELECT drev_check_datalog_rule(?, ?)"
# Checks as `_CHECK` does and registers the rule when it binds: JSON, either
# {"fault": message} or {"writes": [{"table", "reads", "insert_reads"}]}.
_REGISTER_CHECKED = "SELECT drev_register_checked_datalog_rule(?, ?)"


def register_rule(con: Any, rule: Any) -> None:
    """Register `rule`'s text in the engine under its name (a rule of that name is replaced)."""
    name, text = rule_registration(rule)
    con.execute("SELECT drev_register_datalog_rule(?, ?);", [name, text]).fetchall()


def rule_registration(rule: Any) -> tuple[str, str]:
    """The (name, text) `drev_register_datalog_rule` takes for `rule` as it stands."""
    name = rule_name(rule)
    return name, with_room(rule.query, rule_text, rule, name)


# On a join filter a goal-directed evaluation appends to a rule: what its text
# depends on (the set's concept, its table and key type, the head's variable),
# equal between two questions of the same shape though the filter is new.
RESTRICTION_SHAPE_ATTR = "_restriction_shape"
# The rule texts registered with their filters, kept for one catalog epoch:
# (epoch, rule identity to (rule, filters' shape, heads' semirings, registration)).
_KEPT_TEXTS_ATTR = "_kept_rule_texts"


def kept_rule_registration(model: Any, rule: Any, epoch: int) -> tuple[str, str]:
    """`rule_registration(rule)`, compiled once while the rule and its filters stay.

    A question of the same shape restricts the same rules with new join
    filters of the same shape each time: their texts are the same. A text
    is compiled again when the rule's filters are others (compared by
    identity, a join filter by its shape), its heads' semiring changed, or
    the catalog was registered again (any declaration change does that).
    """
    kept = model.__dict__.get(_KEPT_TEXTS_ATTR)
    if kept is None or kept[0] != epoch:
        kept = (epoch, {})
        model.__dict__[_KEPT_TEXTS_ATTR] = kept
    shape = tuple(
        f.__dict__.get(RESTRICTION_SHAPE_ATTR, f) if hasattr(f, "__dict__") else f
        for f in rule.query.filters
    )
    semirings = _head_semirings(rule)
    entry = kept[1].get(id(rule))
    if (
        entry is not None
        and entry[0] is rule
        and same_held_parts(entry[1], shape, tuple)
        and entry[2] == semirings
    ):
        return entry[3]
    registration = rule_registration(rule)
    # The rule and its filters are held, so no other object takes their identity.
    kept[1][id(rule)] = (rule, shape, semirings, registration)
    return registration


def rules_registered(model: Any) -> bool:
    """Whether the model's last registration registered exactly its rules as they stand."""
    names = tuple(rule_name(rule) for rule in model.datalog_rules)
    registered = getattr(model, REGISTERED_RULES_ATTR, None)
    return registered == (compile_state_of(model).synced_epoch, names)


def sync_datalog_rules(model: Any) -> int:
    """Register every Datalog rule of `model` in the engine; returns how many failed.

    Each failure is a warning (LibraryWarning) and recorded in
    `model._datalog_registration_failures` (rule name, message), so the
    catalog stays out of sync (the next synchronisation retries) and the
    evaluation that follows reports it instead of running without the rule.
    """
    eligible = get_fivm_eligible_relations(model)
    failures: list[tuple[str, str]] = []
    for rule in list(model.datalog_rules):
        if eligible and any(prop in eligible for prop in rule.head_properties):
            continue
        name = rule_name(rule)
        try:
            register_rule(model.con, rule)
        except Exception as error:  # noqa: BLE001 - reported, counted and surfaced at evaluation
            warn(f"WARNING: failed to register datalog rule {name}: {error}")
            failures.append((name, str(error)))
    model._datalog_registration_failures = failures
    return len(failures)


def refuse_unbindable_rule(model: Any, rule: Any) -> None:
    """Raise ValueError when DuckDB cannot bind the statements `rule`'s evaluation would run.

    Such a rule (an unknown function, a function of the wrong type, raw SQL
    that does not parse) would fail every later evaluation. The engine lowers
    the rule against its catalog, which the caller (holding the catalog locks)
    brought up to date with the model's declarations, and has DuckDB bind and
    plan the statements without running them. What the engine cannot lower
    yet (a head whose storage or semiring is declared later), or a check that
    cannot run, is left to the evaluation to judge.

    `rule` is about to be appended to the model's rules. When the engine holds
    exactly the model's rules as they stand, the same round trip registers a
    rule that binds (`_register_checked`), so the settle that follows neither
    registers it nor asks the engine where it stands among the others.
    """
    name = rule_name(rule)
    try:
        text = with_room(rule.query, rule_text, rule, name)
        if _registers_at_declaration(model, rule):
            fault = _register_checked(model, rule, name, text)
        else:
            row = first_row(model.con.execute(_CHECK, [name, text]))
            fault = row[0] if row else None
    except Exception:  # noqa: BLE001 - judged when the rules are evaluated
        return
    if not fault or _inside_transaction(model.con):
        # Inside a transaction the engine's connection sees the tables as
        # committed before it: a column declared since may be missing there.
        return
    quoted = fault.split("\nLINE ", 1)[0]
    message = " ".join(line.strip() for line in quoted.splitlines() if line.strip())
    raise ValueError(
        f"{declared_rule_label(rule)}: DuckDB cannot bind the rule: {message.rstrip('.')}. "
        "Nothing was declared; the model's other rules are unchanged."
    )


def _registers_at_declaration(model: Any, rule: Any) -> bool:
    """Whether the engine's rules are the model's as recorded at its current registration.

    The caller found the catalog current; a rule whose head the incremental
    hand-off maintains is never registered as a rule.
    """
    state = compile_state_of(model)
    record = getattr(model, REGISTERED_RULES_ATTR, None)
    if state.schema_dirty is not False or record is None or record[0] != state.synced_epoch:
        return False
    if record[1] != tuple(map(rule_name, model.datalog_rules)):
        return False
    eligible = get_fivm_eligible_relations(model)
    return not (eligible and any(prop in eligible for prop in rule.head_properties))


def _register_checked(model: Any, rule: Any, name: str, text: str) -> str | None:
    """Register `rule` if DuckDB binds its bodies; DuckDB's message if it does not.

    A registered rule joins the model's registration record, as though the
    settle had registered it, and its dependencies (the engine's rows of
    ``drev_datalog_dependencies()`` for it) are kept for that registration's
    epoch. A refused one is not registered.
    """
    row = first_row(model.con.execute(_REGISTER_CHECKED, [name, text]))
    answer = json.loads(row[0]) if row and row[0] else {}
    if "fault" in answer:
        return str(answer["fault"])
    epoch, names = getattr(model, REGISTERED_RULES_ATTR)
    setattr(model, REGISTERED_RULES_ATTR, (epoch, (*names, name)))
    rows = [
        (name, entry["table"], ",".join(entry["reads"]), ",".join(entry["insert_reads"]))
        for entry in answer.get("writes", ())
    ]
    declared = getattr(model, DECLARED_DEPENDENCIES_ATTR, None)
    if declared is None or declared[0] != epoch:
        declared = (epoch, {})
        setattr(model, DECLARED_DEPENDENCIES_ATTR, declared)
    declared[1][name] = (rows, _head_semirings(rule))
    return None


def _head_semirings(rule: Any) -> tuple:
    return tuple(getattr(prop, "semiring", None) for prop in rule.head_properties)


def declared_registrations_stale(model: Any) -> bool:
    """Whether a rule registered at its declaration has been registered with another semiring.

    A rule's text carries its heads' semiring, which a later rule can give
    (the second writer of a value) or the user can set, without any schema
    change: the rule must then be registered again.
    """
    declared = getattr(model, DECLARED_DEPENDENCIES_ATTR, None)
    if not declared or declared[0] != compile_state_of(model).synced_epoch:
        return False
    kept = declared[1]
    for rule in model.datalog_rules:
        entry = kept.get(rule_name(rule))
        if entry is not None and entry[1] != _head_semirings(rule):
            return True
    return False


def rule_name(rule: Any) -> str:
    """The name a rule is registered under: its own `name`, else "rule_" and its identity."""
    own = getattr(rule, "name", None)
    return own if isinstance(own, str) and own else f"rule_{id(rule)}"


def rule_text(rule: Any, name: str) -> str:
    """The DATALOG_RULE text of `rule`: its normalised heads, its body and its semiring."""
    body = clone_query(rule.query)
    heads = _fold_property_facts([clone_expression(cons) for cons in rule.consequences])
    heads = unify_rule_primitives(body, heads)
    for head in heads:
        hoist_consequence_lookups(head, body.filters)
    clear_traversed_targets_only(body)
    traversals: list[tuple[Any, Any]] = []
    for head in heads:
        found = _FirstSeen()
        extract_variables(head, found)
        for variable in found.values():
            if not isinstance(variable, ConceptReference):
                continue
            path = variable.__dict__.get("relationship_path")
            if path is None or any(variable is f for f in body.filters):
                continue
            traversals.append((variable, path))
    for head in heads:
        clean_query_concept_references(head)
    heads_text = "".join(_head_text(head) for head in heads)
    for variable, path in traversals:
        variable.relationship_path = path
        body.filters.append(variable)
    body._allow_cross_join = True
    body_text = serialize_query(body)
    semiring = _rule_semiring(heads)
    semiring_text = "" if semiring is None else semiring_node(semiring, escape)
    return "[22," + escape(name) + ",," + heads_text + body_text + semiring_text + "]"


def _head_text(head: Any) -> str:
    """A head's node text; a relationship of three participants names all three.

    Such a call is written with its middle and last participants as the call's
    two targets, which the engine writes into the three columns of the
    relationship's bridge; the query writer knows calls of two only.
    """
    if type(head) is RelationshipCall and _is_three_participant_call(head):
        source, middle, last = head.args
        return (
            "[14," + escape(head.rel.name) + "," + escape(source.alias) + ",[5,,"
            + escape(middle.alias) + "][5,," + escape(last.alias) + "]]"
        )  # fmt: skip
    with stored_references(_head_property_references(head)):
        return serialize_node(head)


def _head_property_references(head: Any) -> frozenset[int]:
    """The property a head writes, as the reference written: its column, never its definition."""
    written = getattr(head, "prop_ref", None)
    if isinstance(head, PropertyReferenceCall) and isinstance(written, PropertyReference):
        return frozenset((id(written),))
    return frozenset()


def _is_three_participant_call(call: RelationshipCall) -> bool:
    rel = call.rel
    roles = getattr(rel, "concepts_and_roles", None) or ()
    return (
        len(roles) == 3
        and getattr(rel, "value_type", None) is None
        and len(call.args) == 3
        and all(isinstance(arg, ConceptReference) for arg in call.args)
    )


class _FirstSeen(dict):
    """An identity set that remembers the order of first appearance."""

    def add(self, item: Any) -> None:
        self.setdefault(id(item), item)


def _fold_property_facts(heads: list) -> list:
    """Heads with each property fact written into the entity creation it extends."""
    creations = {id(head) for head in heads}
    kept = []
    for head in heads:
        if type(head) is PropertyFact and id(head.entity_creation) in creations:
            head.entity_creation._properties[head.property_name] = head.value
        else:
            kept.append(head)
    return kept


def _rule_semiring(heads: list) -> Any:
    for head in heads:
        prop = getattr(getattr(head, "prop_ref", None), "prop_obj", None)
        if prop is None:
            prop = getattr(head, "rel", None)  # a relationship call carrying a value
        semiring = getattr(prop, "semiring", None) if prop is not None else None
        if semiring is not None:
            return semiring
    return None


def semiring_node(semiring: Any, escape: Callable[[Any], str]) -> str:
    """The SEMIRING node describing `semiring` to the engine."""

    def text(value: Any) -> str:
        if not isinstance(value, str):
            raise TypeError(f"drev: a semiring field must be text, got {type(value).__name__}")
        return escape(value)

    name = getattr(semiring, "name", None)
    name = str(semiring) if name is None else name
    p_stable = getattr(semiring, "p_stable", None)
    zero = semiring.get_sql_zero() if hasattr(semiring, "get_sql_zero") else ""
    return (
        "[24," + text(name.lower() if isinstance(name, str) else name) + ","
        + text(getattr(semiring, "add_op", "MIN")) + ",[6,"
        + text(getattr(semiring, "mult_op", "+")) + ","
        + text(getattr(semiring, "weight_prop", "weight")) + "][5,zero_literal,"
        + text(zero) + "][5,p_stable,"
        + text("" if p_stable is None else str(p_stable)) + "][5,absorptive,"
        + ("1" if getattr(semiring, "absorptive", False) else "0") + "]]"
    )  # fmt: skip
