"""Primitive variables unified onto one canonical binding: copies, trivial equalities, joins."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world_with_refs

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.primitive_unification import _Unification, unify_primitives
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.query import Query
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.types import Integer
from korvo_duckdb.union_query import UnionQuery


@pytest.fixture
def w():
    world = build_world_with_refs()
    world.x, world.y = Integer.ref("x"), Integer.ref("y")
    return world


def query(w, *filters, projections=()):
    built = Query(w.model)
    built.filters = list(filters)
    built.projections = list(projections)
    return built


def unified(w, *filters, projections=()):
    q = query(w, *filters, projections=projections)
    unify_primitives(q)
    return q


def texts(nodes):
    return [repr(node) for node in nodes]


def with_map(**bindings):
    unification = _Unification(None)
    unification.prim_map.update(bindings)
    return unification


# -- copying and substitution ----------------------------------------------------------


def test_clone_node_copies_expression_nodes_and_shares_the_rest(w):
    clone = with_map().clone_node
    for shared in (None, 3, "s", w.p, _CaseChain([1, 2])):
        assert clone(shared) is shared
    exists = Expression(1, "=", 1)
    exists.__class__ = type("ExistsLike", (Expression,), {})
    assert clone(exists) is exists
    source = w.p.age == 5
    copy = clone(source)
    assert copy is not source and copy.left is not source.left
    assert copy.left.concept_ref is w.p and copy.left.prop_obj is source.left.prop_obj
    assert repr(copy) == "(p.age = 5)"


def test_clone_node_of_aggregates_negations_and_calls(w):
    clone = with_map().clone_node
    plain = AggregateExpression("count", w.p)
    assert clone(plain)._over == []
    joined = AggregateExpression("string_agg", w.p.name)
    joined._sep = ", "
    joined._over = [w.p.age]
    copy = clone(joined)
    assert copy._sep == ", " and copy._over[0] is not joined._over[0]
    strict = NegatedExpression(w.p.age > 1, strict_sql=True)
    assert clone(strict).strict_sql is True
    call = FunctionCallExpression("f", [w.p.age, [w.p.name, w.q.name]])
    copy = clone(call)
    assert copy.func_name == "f" and copy.args[0] is not call.args[0]
    assert copy.args[1] is not call.args[1] and copy.args[1][0] is not call.args[1][0]
    assert texts(copy.args[1]) == ["p.name", "q.name"]


def test_replace_node_substitutes_fresh_copies_in_place(w):
    unification = with_map(x=w.p.age)
    replace = unification.replace_node
    assert replace(w.y) is w.y
    condition = Expression(w.x, "=", 5)
    assert replace(condition) is condition and repr(condition) == "(p.age = 5)"
    first, second = (replace(item) for item in [w.x, w.x])
    assert first is not second and first is not unification.prim_map["x"]
    aggregate = AggregateExpression("sum", w.x).where(Expression(w.x, ">", 3))
    aggregate._over = [w.x]
    assert replace(aggregate) is aggregate
    assert repr(aggregate.arg) == "p.age" and repr(aggregate._filters[0]) == "(p.age > 3)"
    assert aggregate._over[0] is w.x
    call = FunctionCallExpression("f", [w.x, [w.x], (w.x,)])
    replace(call)
    assert repr(call.args[0]) == "p.age" and repr(call.args[1][0]) == "p.age"
    assert call.args[2][0] is w.x
    for opaque in (RelationshipCall(w.knows, [w.x, w.p]), DistinctExpression([w.x])):
        held = list(getattr(opaque, "args", None) or opaque.exprs)
        assert replace(opaque) is opaque
        assert (getattr(opaque, "args", None) or opaque.exprs)[0] is held[0]


def test_a_substituted_copy_is_not_walked_again(w):
    replace = with_map(y=Expression(w.x, "+", 1), x=w.p.age).replace_node
    copy = replace(w.y)
    assert type(copy.left).__name__ == "PrimitiveReference" and copy.left is not w.x


# -- the pass --------------------------------------------------------------------------


def test_no_binding_leaves_the_query_exactly_as_it_was(w):
    q = query(w, w.p.age > w.x, projections=[w.x])
    projections, filters = q.projections, q.filters
    unify_primitives(q)
    assert q.projections is projections and q.filters is filters


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        (lambda w: [Expression(w.p.age, "=", w.x)], []),
        (
            lambda w: [Expression(w.p.age, "=", w.x), Expression(w.q.age, "=", w.x)],
            ["(p.age = q.age)", "(p.age = q.age)"],
        ),
        (
            lambda w: [Expression(w.x, "=", 5), Expression(w.p.age, "=", w.x)],
            ["(p.age = 5)", "(5 = p.age)"],
        ),
        (
            lambda w: [Expression(w.p.age, "=", w.x), Expression(w.x, "=", 5)],
            ["(p.age = 5)", "(5 = p.age)"],
        ),
        (lambda w: [Expression(w.x, "=", 5), Expression(w.x, "==", 5)], []),
        # a literal that reads like its counterpart is still a condition, kept twice
        (lambda w: [Expression(w.x, "=", 5), Expression(w.x, "=", "5")], ["(5 = 5)", "(5 = 5)"]),
        (
            lambda w: [Expression(w.x, "=", "p.age"), Expression(w.p.age, "=", w.x)],
            ["(p.age = p.age)", "(p.age = p.age)"],
        ),
        (
            lambda w: [Expression(w.x, "=", w.y), Expression(w.p.age, "=", w.y)],
            ["({Primitive:Integer:x} = p.age)"],
        ),
        (
            lambda w: [
                Expression(Expression(w.p.age, "=", w.x), "|", Expression(w.q.age, "=", w.x))
            ],
            ["((p.age = q.age) | (q.age = q.age))", "(p.age = q.age)"],
        ),
        (
            lambda w: [NegatedExpression(Expression(w.p.age, "=", w.x))],
            ["NOT ((p.age = {Primitive:Integer:x}))"],
        ),
        (
            lambda w: [
                NegatedExpression(Expression(w.q.age, "=", w.x)),
                Expression(w.p.age, "=", w.x),
            ],
            ["NOT ((q.age = p.age))"],
        ),
        (lambda w: [PropertyReferenceCall(w.p.age, w.x)], ["p.age(p.age)"]),
        (
            lambda w: [PropertyReferenceCall(w.p.employer, w.x)],
            ["p.employer({Primitive:Integer:x})"],
        ),
    ],
    ids=[
        "one-binding",
        "two-columns",
        "literal-then-column",
        "column-then-literal",
        "equal-literals",
        "number-and-string-alike",
        "string-reading-like-the-column",
        "variable-to-variable",
        "disjunction",
        "only-under-negation",
        "negation-with-binding-elsewhere",
        "property-call",
        "concept-to-concept-call",
    ],
)
def test_bindings_and_the_filters_they_leave(w, filters, expected):
    q = unified(w, *filters(w), projections=[w.x])
    assert texts(q.filters) == expected


def test_projections_and_group_keys_get_the_canonical_binding(w):
    q = query(
        w, Expression(w.p.age, "=", w.x), Expression(w.q.age, "=", w.x), projections=[w.x, w.x]
    )
    q.grouping = [w.x]
    unify_primitives(q)
    # a selected variable keeps its column name over the binding's copy
    assert [(type(p), p.alias_name) for p in q.projections] == [(AliasedExpression, "x")] * 2
    columns = [p.expr for p in q.projections]
    assert texts(columns) == ["q.age", "q.age"] and texts(q.grouping) == ["q.age"]
    assert columns[0] is not columns[1]
    join = q.filters[-1]
    assert join.left is not q.filters[0].left and join.right is not columns[0]


def test_alike_references_over_different_variables(w):
    twin = w.Person.ref("p")
    q = unified(w, Expression(w.p.age, "=", twin.age))
    assert texts(q.filters) == ["(p.age = p.age)"]
    q = unified(w, Expression(w.p.age, "=", w.x), Expression(twin.age, "=", w.x))
    assert texts(q.filters) == ["(p.age = p.age)"]


def test_embedded_queries_and_union_members_are_unified_on_their_own(w):
    inner = query(w, Expression(w.q.age, "=", w.x), projections=[w.x])
    outer = query(w, Expression(w.p.age, ">", 1), inner, projections=[w.x])
    unify_primitives(outer)
    assert texts([p.expr for p in inner.projections]) == ["q.age"] and inner.filters == []
    assert outer.projections[0] is w.x
    first = query(w, Expression(w.p.age, "=", w.x), projections=[w.x])
    second = query(w, projections=[w.x])
    union = UnionQuery([first, second])
    union.projections = [w.x]
    unify_primitives(union)
    assert texts([p.expr for p in first.projections]) == ["p.age"]
    assert second.projections[0] is w.x and union.projections[0] is w.x
