"""The record of one rule of a model: what it writes and under which conditions.

A rule comes from ``model.where(body).define(head)`` (the body query is the
query itself, shared, not copied) or from ``define_facts`` (one fact, an empty
body). Building one touches no database. It refuses the shapes that cannot be
evaluated correctly: a set operation used as a condition, two or more
independent consequences, and a rule that, with the model's earlier rules,
reads a negation of its own recursion.

    >>> DatalogRule((Adult.new(id=Person.id),), model.where(Person.age >= 18))  # doctest: +SKIP

`head_properties` holds what the heads write; `body_properties` holds what the
heads' values and the body read, each read as a pair (property, kind) with
kind "normal", "negated" (under a negation, or the subject of `not_exists`) or
"aggregate" (inside an aggregate, ranking or top-K; it wins over the others).
Stratification, semiring inference and the component split read them.

A primitive-valued property that several rules set plain values into gets the
`GREATEST` semiring when the second such rule is built (unless it holds a
semiring already): each key then keeps the greatest value any rule gives it,
whatever order the rules were declared or registered in.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.compiler.datalog_semiring import GREATEST
from korvo_duckdb.compiler.prepass_nodes import has_field
from korvo_duckdb.compiler.traversal_cache import reset_traversal_cache
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation, PropertyFact
from korvo_duckdb.expression import (
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.property import Property
from korvo_duckdb.std.aggregates import (
    CumsumExpression,
    CumulativeExpression,
    LagLeadExpression,
    RankExpression,
    TopExpression,
    ValueWindowExpression,
    WindowAggExpression,
)
from korvo_duckdb.types import raise_unfit_value, shown_value, value_misfit
from korvo_duckdb.union_query import UnionQuery

__all__ = ["DEPENDENCY_KINDS", "DatalogRule"]

# The kinds a read is tagged with, compared as texts by the Datalog passes.
DEPENDENCY_KINDS = ("normal", "negated", "aggregate")

_UNION_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter is not supported inside .define(); "
    "use separate .where(...).define(...) calls per branch instead, which correctly accumulate."
)

_INDEPENDENT_HEADS_MESSAGE = (
    "a single .where(...).define(...) call with 2+ independent consequences (not all merged "
    "into one entity creation) is not supported -- the extra consequences silently fail to "
    "materialize on this build. Split into separate .where(...).define(...) calls, one per "
    "consequence, reusing the same .ref()/.lookup() -- this correctly unions/accumulates "
    "across calls."
)


def _independent_count(consequences: Any) -> int:
    creation_ids = {id(cons) for cons in consequences if isinstance(cons, EntityCreation)}
    return sum(
        1
        for cons in consequences
        if not (isinstance(cons, PropertyFact) and id(cons.entity_creation) in creation_ids)
    )


def _value_heads(rule: Any) -> list:
    """The primitive-valued properties `rule` sets a value of, one value per key."""
    found = []
    for cons in rule.consequences:
        if not isinstance(cons, PropertyReferenceCall) or isinstance(cons.target, tuple):
            continue
        prop = getattr(cons.prop_ref, "prop_obj", None)
        if (
            isinstance(prop, Property)
            and not getattr(prop, "is_concept_to_concept", False)
            and not getattr(prop, "extra_primitive_roles", None)
        ):
            found.append(prop)
    return found


def _fold_shared_values(rule: Any) -> None:
    """Fold the values that `rule` and earlier rules set into one property by their greatest.

    The engine applies a stratum's rules one after another, and each value head
    overwrites what the one before set for a key, so two rules giving one key
    different values would answer by the rules' order of registration, which
    their identities decide. A property with two or more writers and no
    semiring therefore gets `GREATEST`: every key keeps the greatest value the
    rules give it. (One rule giving a key several values is set aside by the
    engine instead: nothing there says which of them the rule means.) A writer with a head aggregate leaves the fold
    to the semiring inference of recursive rules, which then decides (and
    refuses the pairs it cannot evaluate). A semiring the user set is kept.
    """
    model = getattr(rule.query, "model", None)
    earlier = list(getattr(model, "datalog_rules", None) or ())
    for prop in _value_heads(rule):
        writers = [other for other in earlier if any(head is prop for head in _value_heads(other))]
        writers.append(rule)
        semiring = getattr(prop, "semiring", None)
        if any(writer.head_aggregate for writer in writers):
            if semiring is GREATEST:
                prop.semiring = None
        elif len(writers) > 1 and semiring is None:
            prop.semiring = GREATEST


def _refuse_unfit_literal_head(cons: Any) -> None:
    """Refuse a head whose plain value its Integer or Boolean column would store changed.

    The engine casts a rule's value into the column: 2.5 would be stored as 2
    and 2 as True, a value the user never gave. Only plain values are judged;
    an expression's value is the database's to compute. The words match the
    refusal of the same value when it is loaded as a fact.
    """
    if isinstance(cons, PropertyReferenceCall):
        value = cons.target
        if isinstance(value, tuple):
            if len(value) != 2:
                return
            value = value[1]
        label = _label(cons.prop_ref)
        heads = [(cons.prop_ref.__dict__.get("prop_obj"), value, f"{label}(...)", label)]
    elif isinstance(cons, EntityCreation):
        concept = cons._concept
        name = concept._concept_name
        heads = [
            (concept.properties.get(field), value, f"{name}.new({field}=...)", f"{name}.{field}")
            for field, value in cons._properties.items()
        ]
    else:
        return
    for prop, value, call, label in heads:
        if prop is None or prop.__dict__.get("target_concept_name") is not None:
            continue
        target_type = prop.__dict__.get("target_type")
        reason = value_misfit(target_type, value)
        if reason is None:
            continue
        what = f"the value {shown_value(value)} {reason}"
        raise_unfit_value(call, what, label, getattr(target_type, "name", target_type))


def _label(prop_ref: Any) -> str:
    """``Concept.property`` for a property reference, for messages."""
    owner = prop_ref.__dict__.get("concept_ref")
    concept = getattr(owner, "concept", owner)
    concept_name = getattr(concept, "_concept_name", None)
    name = str(prop_ref.__dict__.get("name") or "?")
    return f"{concept_name}.{name}" if concept_name else name


def _prop_name(prop: Any) -> str:
    return str(getattr(prop, "name", prop))


def _prop_label(prop: Any) -> str:
    source = getattr(prop, "source_concept_name", None)
    return f"{source}.{_prop_name(prop)}" if source else _prop_name(prop)


def _negation_in_recursion(rule: Any, earlier: list) -> str | None:
    """Why `rule`, added to the `earlier` rules, reads a negation of its own recursion.

    No setting can make such a program evaluable, so it is refused when the
    rule is made; whether an aggregate inside a recursion has a semiring to
    fold by may still change (a semiring set later), and is judged when the
    rules are evaluated. Only components holding one of the rule's heads are
    judged: the new rule is the one refused.
    """
    rules = [*earlier, rule]
    if not any(kind == "negated" for each in rules for _, kind in each.body_properties):
        return None  # the common case, without building the graph
    sccs, _, adj, negated_edges, _ = compute_sccs(rules)
    heads = rule.head_properties
    for component in sccs:
        props = set(component)
        if props.isdisjoint(heads):
            continue
        if len(component) == 1 and component[0] not in adj.get(component[0], ()):
            continue
        for read, written in sorted(negated_edges, key=str):
            if read in props and written in props:
                return (
                    "Non-stratifiable Datalog program detected: negation inside recursion "
                    f"cycle involving property/relationship '{_prop_name(read)}' and "
                    f"'{_prop_name(written)}'"
                )
    return None


def _as_value_head(cons: Any) -> Any:
    """``s.hot == True`` as the head ``s.hot(True)`` it spells, else `cons` as it is.

    Spelled as a comparison, the head would name no member it writes, and a
    question reading that member would not know the rule derives it.
    """
    if type(cons) is not Expression or cons.op not in ("=", "=="):
        return cons
    written = cons.left
    if type(written) is not PropertyReference:
        return cons
    if getattr(written.__dict__.get("prop_obj"), "is_concept_to_concept", True):
        return cons
    return PropertyReferenceCall(written, cons.right)


def _declaring_call(query: Any) -> str:
    return "where(...).define(...)" if query.filters else "define_facts(...)"


def declared_rule_label(rule: Any) -> str:
    """The call that declared `rule` and the heads it writes, for messages refusing it."""
    heads = ", ".join(sorted(_prop_label(prop) for prop in rule.head_properties))
    return f"{_declaring_call(rule.query)} writing {heads}"


class DatalogRule:
    """One rule: `consequences` hold where the body `query`'s filters hold."""

    def __init__(self, consequences: Any, query: Any) -> None:
        if any(isinstance(condition, UnionQuery) for condition in query.filters):
            raise NotImplementedError(_UNION_FILTER_MESSAGE)
        if _independent_count(consequences) > 1:
            raise ValueError(_INDEPENDENT_HEADS_MESSAGE)
        consequences = type(consequences)(_as_value_head(cons) for cons in consequences)
        for cons in consequences:
            _refuse_unfit_literal_head(cons)
        self.consequences = consequences
        self.query = query
        self.body_properties: set = set()
        self.head_properties: set = set()
        self.head_aggregate: str | None = None
        self.propagation_op: str | None = None
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self.head_properties.add(cons.prop_ref.prop_obj)
                target = cons.target
                if isinstance(target, tuple) and len(target) >= 2:
                    target = target[-1]  # a relationship's value, after its target
                if type(target) is AggregateExpression:
                    self.head_aggregate = str(target.func).upper()
                    if isinstance(target.arg, Expression):
                        self.propagation_op = target.arg.op
            elif isinstance(cons, RelationshipCall):
                self.head_properties.add(cons.rel)
                value = cons.args[-1] if len(cons.args) >= 3 else None
                if type(value) is AggregateExpression:
                    # a value folded per pair (shortest distances between every two nodes)
                    self.head_aggregate = str(value.func).upper()
                    if isinstance(value.arg, Expression):
                        self.propagation_op = value.arg.op
            elif isinstance(cons, EntityCreation):
                declared = cons._concept.properties
                for field in cons._properties:
                    if field in declared:
                        self.head_properties.add(declared[field])
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                self._extract_referenced_properties(cons.target, self.body_properties)
            elif isinstance(cons, RelationshipCall):
                for arg in cons.args:
                    self._extract_referenced_properties(arg, self.body_properties)
            elif isinstance(cons, EntityCreation):
                for value in cons._properties.values():
                    self._extract_referenced_properties(value, self.body_properties)
        for condition in query.filters:
            self._extract_referenced_properties(condition, self.body_properties)
        for cons in consequences:
            if isinstance(cons, PropertyReferenceCall):
                reset_traversal_cache(cons.prop_ref)
        model = getattr(query, "model", None)
        fault = _negation_in_recursion(self, list(getattr(model, "datalog_rules", None) or ()))
        if fault is not None:
            heads = ", ".join(sorted(_prop_label(prop) for prop in self.head_properties))
            raise ValueError(
                f"{_declaring_call(query)} refused the rule writing {heads}: {fault}. "
                "Nothing was declared; the model's other rules are unchanged."
            )
        _fold_shared_values(self)

    def _extract_referenced_properties(
        self,
        expr: Any,
        props_set: set,
        negated: bool = False,
        aggregation: bool = False,
        exists_subjects: set | None = None,
        exists_subject_negated: bool = False,
    ) -> None:
        """Add to `props_set` a (property, kind) pair for every read under `expr`."""
        if expr is None:
            return

        def dep_type_for(owner: Any) -> str:
            if aggregation:
                return "aggregate"
            if exists_subjects is not None:
                key = _subject_key(owner)
                if key is not None and key in exists_subjects:
                    return "negated" if exists_subject_negated else "normal"
            return "negated" if negated else "normal"

        def walk(
            node: Any, neg: bool = negated, agg: bool = aggregation, keep: bool = True
        ) -> None:
            context = (exists_subjects, exists_subject_negated) if keep else (None, False)
            self._extract_referenced_properties(node, props_set, neg, agg, *context)

        if isinstance(expr, (list, tuple)):
            for item in expr:
                walk(item)
            return
        kind = type(expr)
        if kind is ExistsExpression:
            agg_node = getattr(expr, "_agg", None)
            if agg_node is None:
                return
            subjects = [getattr(agg_node, "arg", None), *(getattr(agg_node, "_over", None) or ())]
            aliases = {key for key in map(_subject_key, subjects) if key is not None}
            subject_negated = (not negated) if expr.op in ("=", "==") else negated
            walk(getattr(agg_node, "arg", None), neg=subject_negated, keep=False)
            for item in getattr(agg_node, "_filters", None) or ():
                self._extract_referenced_properties(
                    item, props_set, negated, aggregation, aliases, subject_negated
                )
            for item in getattr(agg_node, "_per", None) or ():
                walk(item, keep=False)
            return
        if kind is AggregateExpression:
            for item in (
                expr.arg,
                *(getattr(expr, "_filters", None) or ()),
                *(getattr(expr, "_per", None) or ()),
            ):
                walk(item, agg=True, keep=False)
            return
        if kind in (RankExpression, TopExpression):
            for item in expr.sort_keys:
                walk(getattr(item, "expr", item), agg=True, keep=False)
            for item in getattr(expr, "grouping", None) or ():
                walk(item, agg=True, keep=False)
            return
        if isinstance(expr, NegatedExpression):
            walk(expr.expr, neg=True, keep=False)
            return
        if isinstance(expr, PropertyReference):
            fields = expr.__dict__
            owner = fields.get("concept_ref")
            if fields.get("prop_obj") is not None:
                props_set.add((fields["prop_obj"], dep_type_for(owner)))
            walk(owner)
            return
        if isinstance(expr, PropertyReferenceCall):
            ref_fields = expr.prop_ref.__dict__
            owner = ref_fields.get("concept_ref")
            if ref_fields.get("prop_obj") is not None:
                props_set.add((ref_fields["prop_obj"], dep_type_for(owner)))
            walk(owner)
            walk(expr.target)
            return
        if isinstance(expr, RelationshipCall):
            args = list(expr.args or ())
            if expr.rel is not None:
                props_set.add((expr.rel, dep_type_for(args[0] if args else None)))
            for arg in args:
                walk(arg)
            return
        if isinstance(expr, Expression):
            walk(expr.left)
            walk(expr.right)
            return
        if has_field(expr, "expr") and kind not in _OPAQUE_NODES:
            walk(expr.expr)


# Nodes whose operands the dependency walk does not visit.
_OPAQUE_NODES = frozenset({
    FunctionCallExpression, DistinctExpression, CumsumExpression, CumulativeExpression,
    WindowAggExpression, LagLeadExpression, ValueWindowExpression,
})  # fmt: skip


def _subject_key(node: Any) -> Any:
    """What identifies the subject an existence test counts: a variable's alias,
    else the node's printed form (tagged, so it never equals an alias)."""
    if node is None or isinstance(node, (str, int, float, bool)):
        return None
    if isinstance(node, ConceptReference):
        return node.alias
    return ("printed", str(node))
