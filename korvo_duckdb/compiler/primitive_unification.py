"""Primitive variables of a query unified onto one canonical binding each.

A primitive variable (``age = Integer.ref("age")``) has no table: it means
something only where the filters bind it, by an equality (``p.age == age``) or
a property call that takes it (``p.age(age)``). This compile-road prepass picks
one binding per variable as canonical (the last column-like one, else the
first), puts a fresh copy of it wherever the variable stands in the
projections, group keys and filters, drops the equalities that became trivially
true, and appends one join equality per further binding
(``other binding = canonical``). The serialiser then sees columns and join
conditions where the user wrote a shared variable.

Each query is unified on its own: union members one by one, and the queries
the filters embed before the query that embeds them, so bindings never cross
between them.

    >>> unify_primitives(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.prepass_nodes import field_value, has_field
from korvo_duckdb.expression import (
    AliasedExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from korvo_duckdb.query import Query, QueryColumnReference
from korvo_duckdb.types import PrimitiveReference
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

__all__ = ["unify_primitives"]

_EQUALITY_OPS = frozenset({"=", "=="})
_COLUMN_LIKE = (PropertyReference, UnionColumnReference, QueryColumnReference)


def unify_primitives(q: Any) -> None:
    """Unify the primitive variables of `q` in place (each member's, for a union)."""
    if isinstance(q, UnionQuery):
        for member in q.queries:
            unify_primitives(member)
        return
    _Unification(q).run()


def _is_variable(node: Any) -> bool:
    return type(node) is PrimitiveReference


def _is_column_like(node: Any) -> bool:
    return type(node) in _COLUMN_LIKE


class _Unification:
    """The bindings of one query and the node work that substitutes them."""

    def __init__(self, query: Any) -> None:
        self.query = query
        # variable name -> canonical bound node; name -> every bound node, in scan order
        self.prim_map: dict[str, Any] = {}
        self.all_mappings: dict[str, list] = {}
        # embedded queries by identity, in the order first met
        self.unions: dict[int, Any] = {}

    def run(self) -> None:
        q = self.query
        for condition in q.filters:
            self.find_unions(condition)
        for embedded in list(self.unions.values()):
            unify_primitives(embedded)
        for condition in q.filters:
            self.scan_for_mappings(condition)
        if not self.prim_map:
            return
        q.projections = [self._replace_projection(item) for item in q.projections]
        grouping = field_value(q, "grouping")
        if grouping:
            q.grouping = [self.replace_node(key) for key in grouping]
        new_filters = []
        for condition in q.filters:
            rewritten = self.replace_node(condition)
            if not _is_trivial_equality(rewritten):
                new_filters.append(rewritten)
        for name, bindings in self.all_mappings.items():
            if len(bindings) < 2:
                continue
            canonical = self.prim_map[name]
            for bound in bindings:
                if bound is canonical or _same_text(bound, canonical):
                    continue
                new_filters.append(
                    Expression(self.clone_node(bound), "=", self.clone_node(canonical))
                )
        q.filters = new_filters

    # -- embedded queries and bindings ------------------------------------

    def find_unions(self, node: Any) -> None:
        if node is None:
            return
        kind = type(node)
        if kind is UnionQuery or kind is Query:
            self.unions.setdefault(id(node), node)
        elif kind is UnionColumnReference:
            self.unions.setdefault(id(node.union_query), node.union_query)
        elif kind is QueryColumnReference:
            self.unions.setdefault(id(node.query), node.query)
        elif kind is _CaseChain:
            for arm in node.arms:
                self.find_unions(arm)
        elif has_field(node, "left") and has_field(node, "right"):
            self.find_unions(node.left)
            self.find_unions(node.right)
        elif kind is NegatedExpression:
            self.find_unions(node.expr)

    def scan_for_mappings(self, node: Any) -> None:
        if node is None:
            return
        kind = type(node)
        if kind is PropertyReferenceCall:
            prop = field_value(node.prop_ref, "prop_obj")
            if not getattr(prop, "is_concept_to_concept", False):
                self._record_pair(node.prop_ref, node.target)
        elif isinstance(node, Expression):
            if node.op in _EQUALITY_OPS:
                self._record_pair(node.left, node.right)
            else:
                self.scan_for_mappings(node.left)
                self.scan_for_mappings(node.right)
        elif kind is _CaseChain:
            for arm in node.arms:
                self.scan_for_mappings(arm)
        # A binding under a negation never counts; other nodes bind nothing.

    def _record_pair(self, a: Any, b: Any) -> None:
        if _is_variable(a) and not _is_variable(b):
            self._record_binding(a.var_name, b)
        elif _is_variable(b) and not _is_variable(a):
            self._record_binding(b.var_name, a)

    def _record_binding(self, name: str, bound: Any) -> None:
        self.all_mappings.setdefault(name, []).append(bound)
        if name not in self.prim_map or _is_column_like(bound):
            self.prim_map[name] = bound

    # -- copying and substitution -----------------------------------------

    def clone_node(self, node: Any) -> Any:
        """A copy whose expression nodes are new; references, queries and literals are shared."""
        if node is None:
            return None
        kind = type(node)
        clone = self.clone_node
        if kind is PrimitiveReference:
            return PrimitiveReference(node.type_obj, node.var_name)
        if kind is PropertyReference:
            # Read from the instance: a reference's `name` can resolve a traversal.
            fields = node.__dict__
            return PropertyReference(fields["concept_ref"], fields["name"], fields["prop_obj"])
        if kind is PropertyReferenceCall:
            return PropertyReferenceCall(clone(node.prop_ref), clone(node.target))
        if kind is UnionColumnReference:
            return UnionColumnReference(node.union_query, node.idx)
        if kind is QueryColumnReference:
            return QueryColumnReference(node.query, node.idx)
        if kind is Expression:
            return Expression(clone(node.left), node.op, clone(node.right))
        if kind is AggregateExpression:
            return self._clone_aggregate(node)
        if kind is NegatedExpression:
            # The strict flag is part of the meaning (three-valued NOT): it is kept.
            return NegatedExpression(clone(node.expr), strict_sql=node.strict_sql)
        if kind is PresenceExpression:
            return PresenceExpression(clone(node.expr))
        if kind is AliasedExpression:
            return AliasedExpression(clone(node.expr), node.alias_name)
        if kind is FunctionCallExpression:
            return FunctionCallExpression(node.func_name, _mapped_args(node.args, clone))
        return node

    def _clone_aggregate(self, node: Any) -> Any:
        clone = self.clone_node
        if node.func:
            copy = AggregateExpression(node.func, clone(node.arg))
        else:
            # A case-arm carrier: built like the chain builds it, since its value
            # may be a string literal, which the aggregate constructor refuses.
            copy = AggregateExpression.__new__(AggregateExpression)
            copy.func = node.func
            copy.arg = clone(node.arg)
        for name in ("_filters", "_per", "_over"):
            setattr(copy, name, [clone(item) for item in field_value(node, name) or ()])
        if has_field(node, "_sep"):
            copy._sep = node._sep
        return copy

    def _replace_projection(self, node: Any) -> Any:
        """A projection with its variables replaced; a selected variable keeps its column name.

        ``select(x)`` answers a column "x" on the fast road, where the engine
        binds the variable itself; here it stays "x" instead of taking the
        name of the column it was bound to.
        """
        replaced = self.replace_node(node)
        if type(node) is PrimitiveReference and replaced is not node:
            return AliasedExpression(replaced, node.var_name)
        return replaced

    def replace_node(self, node: Any) -> Any:
        """The node to stand where `node` stood: a fresh copy of a bound variable's
        canonical binding, else `node` itself with its children replaced in place."""
        if node is None:
            return None
        kind = type(node)
        replace = self.replace_node
        if kind is PrimitiveReference:
            bound = self.prim_map.get(node.var_name, _UNBOUND)
            return node if bound is _UNBOUND else self.clone_node(bound)
        if kind is PropertyReferenceCall:
            node.target = replace(node.target)
            node.prop_ref = replace(node.prop_ref)
        elif isinstance(node, Expression):
            node.left = replace(node.left)
            node.right = replace(node.right)
        elif kind is AggregateExpression:
            node.arg = replace(node.arg)
            node._filters = [replace(item) for item in node._filters or ()]
            node._per = [replace(item) for item in node._per or ()]
        elif kind in (NegatedExpression, PresenceExpression, AliasedExpression):
            node.expr = replace(node.expr)
        elif kind is FunctionCallExpression:
            node.args = _mapped_args(node.args, replace)
        elif kind is _CaseChain:
            node.arms = [replace(arm) for arm in node.arms]
        return node


_UNBOUND = object()


def _mapped_args(args: Any, fn: Any) -> list:
    """A new argument list of `fn` over each argument; a list argument is mapped item by item."""
    return [[fn(item) for item in arg] if isinstance(arg, list) else fn(arg) for arg in args or ()]


def _is_trivial_equality(node: Any) -> bool:
    """Whether `node` equates a value with itself, so dropping it changes nothing."""
    if not isinstance(node, Expression) or node.op not in _EQUALITY_OPS:
        return False
    left, right = node.left, node.right
    if isinstance(left, PropertyReference) and isinstance(right, PropertyReference):
        return field_value(left, "concept_ref") is field_value(right, "concept_ref") and (
            field_value(left, "name") == field_value(right, "name")
        )
    if type(left) is UnionColumnReference and type(right) is UnionColumnReference:
        return left.union_query is right.union_query and left.idx == right.idx
    if type(left) is QueryColumnReference and type(right) is QueryColumnReference:
        return left.query is right.query and left.idx == right.idx
    return _same_text(left, right)


def _same_text(a: Any, b: Any) -> bool:
    """Whether two nodes of one kind read alike.

    The kinds must agree: the string literal 'p.age' reads like the column
    p.age, and 5 like '5', yet equating them is a condition, not a tautology.
    """
    return type(a) is type(b) and str(a) == str(b)
