"""Deep, memoised copies of query trees, on which the compiler's passes work.

The compiler never rewrites a caller's query: `clone_query` copies it and the
passes rewrite the copy in place. In the copy every child slot and every list
of children is new; what the tree only points to (concepts, properties,
relationships, names, flags, literal values, maps attached to references) is
shared with the source.

The memo maps the identity of each source object to the object standing for
it in the copy, so a node used in several places is copied once, and a new
node is registered before its children are copied, so cycles end and stay
cycles in the copy.

    >>> copy = clone_query(query)  # doctest: +SKIP
    >>> copy.filters is query.filters  # doctest: +SKIP
    False

The branch is chosen by the exact class of the source node: a derived class
without a branch of its own is shared, like any object the copy only points to.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.concept_reference import CallableString
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query, QueryColumnReference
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
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

__all__ = ["clone_expression", "clone_query"]

_MISSING = object()
_LITERALS = frozenset({str, int, float, bool})


def clone_expression(expr: Any, memo: dict | None = None) -> Any:
    """The object standing for `expr` in a copy: a new node, or `expr` itself where it is shared.

    Pass one `memo` (a dict) to several calls to keep their sharing; with None
    the call starts a memo of its own.
    """
    if expr is None:
        return None
    kind = type(expr)
    if kind in _LITERALS:
        # Literal values are shared, never copied.
        if memo is not None:
            memo[id(expr)] = expr
        return expr
    if memo is None:
        memo = {}
    found = memo.get(id(expr), _MISSING)
    if found is not _MISSING:
        return found
    cloner = _CLONERS.get(kind)
    if cloner is None:
        # Literals, model objects, containers met as nodes and every class
        # without a branch (derived classes under a name of their own too).
        memo[id(expr)] = expr
        return expr
    return cloner(expr, memo)


def clone_query(query: Any, memo: dict | None = None) -> Any:
    """A copy of a `Query` or `UnionQuery` whose lists and nodes are the copy's own.

    A copied `Query` draws a new alias from its model; a copied union keeps its
    alias and set operation. Anything else comes back unchanged.
    """
    if memo is None:
        memo = {}
    if id(query) in memo:
        return memo[id(query)]
    if isinstance(query, UnionQuery):
        copy = object.__new__(type(query))
        copy.__dict__.update(query.__dict__)
        memo[id(query)] = copy
        copy.queries = [clone_query(member, memo) for member in query.queries]
        copy.projections = [clone_expression(item, memo) for item in query.projections]
        return copy
    if not isinstance(query, Query):
        return query
    copy = Query(query.model)
    memo[id(query)] = copy
    copy.filters = [clone_expression(item, memo) for item in query.filters]
    copy.projections = [clone_expression(item, memo) for item in query.projections]
    fields = query.__dict__
    if "_graph_ctes" in fields:
        copy._graph_ctes = dict(fields["_graph_ctes"])
    grouping = fields.get("grouping")
    if grouping:
        copy.grouping = [clone_expression(item, memo) for item in grouping]
    if fields.get("_is_rollup"):
        copy._is_rollup = True
    if fields.get("_allow_cross_join"):
        copy._allow_cross_join = True
    return copy


# ----------------------------------------------------------------------
# One branch per node kind, chosen by the exact class of the source.
# ----------------------------------------------------------------------


def _rebuilt(items: Any, memo: dict) -> list:
    return [clone_expression(item, memo) for item in items]


def _construct_and_fill(
    cls: type, source: Any, memo: dict, args: tuple, kwargs: dict | None = None
) -> Any:
    """Build with placeholder `args`, register, then fill the class's declared child fields.

    A child field holds one node (deep-cloned) or a list of nodes (rebuilt as
    a new list of clones).
    """
    node = cls(*args, **(kwargs or {}))
    memo[id(source)] = node
    fields = source.__dict__
    for field in cls._child_fields:
        if field in fields:
            value = fields[field]
        elif field in _ABSENT_AS_EMPTY:
            value = ()
        else:
            value = getattr(source, field)
        if field in _SINGLE_FIELDS:
            setattr(node, field, clone_expression(value, memo))
        else:
            setattr(node, field, _rebuilt(value or (), memo))
    return node


# Fields that hold one node even when that node is a list or tuple value
# (a membership test's collection, a traversal's tuple target): shared or
# cloned as a whole, never rebuilt item by item.
_SINGLE_FIELDS = frozenset({"left", "right", "expr", "arg", "prop_ref", "target"})

# Child lists that only some nodes carry (the leading arguments of a
# multi-argument aggregate): absent means empty.
_ABSENT_AS_EMPTY = frozenset({"_over"})


def _simple(cls: type, ctor: Any) -> Any:
    def clone(source: Any, memo: dict) -> Any:
        return _construct_and_fill(cls, source, memo, ctor(source))

    return clone


def _clone_operator(source: Any, memo: dict) -> Any:
    # Filled as the constructor fills it (left, op, right), then the two
    # operands: the commonest node of every query, so without the generic fill.
    node = object.__new__(Expression)
    memo[id(source)] = node
    fields = source.__dict__
    target = node.__dict__
    target.update(left=None, op=source.op, right=None)
    left = fields["left"] if "left" in fields else source.left
    right = fields["right"] if "right" in fields else source.right
    # A literal operand (most right-hand sides) is shared and noted as
    # `clone_expression` notes it, without a call of its own.
    if type(left) in _LITERALS:
        memo[id(left)] = left
        target["left"] = left
    else:
        target["left"] = clone_expression(left, memo)
    if type(right) in _LITERALS:
        memo[id(right)] = right
        target["right"] = right
    else:
        target["right"] = clone_expression(right, memo)
    return node


def _clone_negation(source: Any, memo: dict) -> Any:
    strict = getattr(source, "strict_sql", False)
    return _construct_and_fill(NegatedExpression, source, memo, (None,), {"strict_sql": strict})


def _clone_function_call(source: Any, memo: dict) -> Any:
    node = FunctionCallExpression(source.func_name, [])
    memo[id(source)] = node
    args = []
    for arg in source.args:
        if isinstance(arg, list):
            args.append([clone_expression(item, memo) for item in arg])
        else:
            args.append(clone_expression(arg, memo))
    node.args = args
    return node


def _clone_relationship_call(source: Any, memo: dict) -> Any:
    # Filled as the constructor fills it, without its resolution of navigated
    # endpoints: the source's arguments were resolved when it was built.
    node = object.__new__(RelationshipCall)
    memo[id(source)] = node
    target = node.__dict__
    target.update(rel=source.rel, args=[], is_optional=False)
    target["args"] = _rebuilt(source.args, memo)
    target["is_optional"] = getattr(source, "is_optional", False)
    return node


def _clone_aggregate(source: Any, memo: dict) -> Any:
    node = _construct_and_fill(AggregateExpression, source, memo, (source.func, None))
    if "_sep" in source.__dict__:
        node._sep = source._sep
    return node


# Attributes of a reference holding one of these (exactly) are copied deep.
_DEEP_ATTRIBUTES = frozenset({PropertyReference, ConceptReference})


def _carry_over(source: Any, node: Any, memo: dict, skipped: tuple) -> None:
    """Copy every other attribute of a reference: references deep, anything else shared."""
    target = node.__dict__
    for attribute, value in list(source.__dict__.items()):
        if attribute in skipped:
            continue
        if type(value) in _DEEP_ATTRIBUTES:
            value = clone_expression(value, memo)
        target[attribute] = value


def _clone_property_reference(source: Any, memo: dict) -> Any:
    # Filled as the constructor fills it, without its per-attribute hook: a
    # reference carries no semiring of its own to hand to its property.
    fields = source.__dict__
    name = fields.get("name")
    node = object.__new__(PropertyReference)
    memo[id(source)] = node
    node.__dict__.update(
        concept_ref=None,
        name=name,
        _name=fields.get("_name", name),
        prop_obj=fields.get("prop_obj"),
    )
    node.__dict__["concept_ref"] = clone_expression(fields.get("concept_ref"), memo)
    if fields.keys() - _PLAIN_REFERENCE_FIELDS:
        # Attributes beyond the four every reference has.
        _carry_over(source, node, memo, ("concept_ref", "name", "prop_obj"))
    return node


# What the constructor gives every property reference, filled above.
_PLAIN_REFERENCE_FIELDS = frozenset({"concept_ref", "name", "_name", "prop_obj"})


def _clone_concept_reference(source: Any, memo: dict) -> Any:
    # Filled as the constructor fills it: the concept, an alias text bound to
    # the copy, and the flag, then whatever else the source carries.
    fields = source.__dict__
    node = object.__new__(ConceptReference)
    memo[id(source)] = node
    target = node.__dict__
    target.update(
        concept=fields.get("concept"),
        alias=CallableString(str(fields.get("alias")), node),
        is_optional=fields.get("is_optional", False),
    )
    if fields.keys() - _PLAIN_VARIABLE_FIELDS:
        _carry_over(source, node, memo, ("concept", "alias", "is_optional"))
    return node


# What the constructor gives every concept reference, filled above.
_PLAIN_VARIABLE_FIELDS = frozenset({"concept", "alias", "is_optional"})


def _clone_parameter(source: Any, memo: dict) -> Any:
    node = Parameter(source.name)
    memo[id(source)] = node
    return node


def _clone_exists(source: Any, memo: dict) -> Any:
    node = ExistsExpression(None, source.op == "==")
    memo[id(source)] = node
    agg = clone_expression(source._agg, memo)
    node.left = agg
    node._agg = agg
    return node


def _column_reference(cls: type, query_field: str) -> Any:
    def clone(source: Any, memo: dict) -> Any:
        query = clone_query(getattr(source, query_field), memo)
        node = cls(query, source.idx)
        memo[id(source)] = node
        return node

    return clone


def _nested_query(source: Any, memo: dict) -> Any:
    # A query standing as a node is copied on its own, sharing nothing with
    # the tree around it.
    return clone_query(source)


_CLONERS: dict[type, Any] = {
    Expression: _clone_operator,
    AliasedExpression: _simple(AliasedExpression, lambda s: (None, s.alias_name)),
    PresenceExpression: _simple(PresenceExpression, lambda s: (None,)),
    DistinctExpression: _simple(DistinctExpression, lambda s: ([],)),
    NegatedExpression: _clone_negation,
    FunctionCallExpression: _clone_function_call,
    PropertyReferenceCall: _simple(PropertyReferenceCall, lambda s: (None, None)),
    RelationshipCall: _clone_relationship_call,
    AggregateExpression: _clone_aggregate,
    PropertyReference: _clone_property_reference,
    ConceptReference: _clone_concept_reference,
    Parameter: _clone_parameter,
    SortKey: _simple(SortKey, lambda s: (None, s.direction)),
    RankExpression: _simple(RankExpression, lambda s: ([], s.func)),
    TopExpression: _simple(TopExpression, lambda s: (s.limit, [], s.kind)),
    CumsumExpression: _simple(CumsumExpression, lambda s: (None, [])),
    CumulativeExpression: _simple(CumulativeExpression, lambda s: (s.func, None, [])),
    WindowAggExpression: _simple(WindowAggExpression, lambda s: (s.func, None)),
    LagLeadExpression: _simple(
        LagLeadExpression, lambda s: (s.func, None, [], s.offset, s.default)
    ),
    ValueWindowExpression: _simple(ValueWindowExpression, lambda s: (s.func, None, [], s.index)),
    ExistsExpression: _clone_exists,
    _CaseChain: _simple(_CaseChain, lambda s: ([],)),
    QueryColumnReference: _column_reference(QueryColumnReference, "query"),
    UnionColumnReference: _column_reference(UnionColumnReference, "union_query"),
    Query: _nested_query,
    UnionQuery: _nested_query,
}
