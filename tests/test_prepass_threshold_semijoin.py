"""A per-key aggregate used only as a WHERE threshold becomes a key-membership test."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world_with_refs
from prepass_helpers import count

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.threshold_semijoin import (
    rewrite_where_only_per_aggregate_filters_as_semijoin as rewrite,
)
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    ExistsExpression,
    Expression,
    NegatedExpression,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture
def w():
    world = build_world_with_refs()
    world.o2 = world.Order.ref("o2")
    return world


def query(w, *filters, projections=None):
    built = Query(w.model)
    built.filters = list(filters)
    built.projections = [count(w.o)] if projections is None else list(projections)
    return built


def threshold(w, op=">", value=5, per=None):
    per = w.o.customer if per is None else per
    return Expression(count(w.o).per(per), op, value)


def assert_membership(w, node, leaf, *travelling):
    """`node` is key = union[0]; the union's one member projects the key under the leaf."""
    assert type(node) is Expression and node.op == "="
    key = leaf.left._per[0] if isinstance(leaf.left, AggregateExpression) else leaf.right._per[0]
    assert node.left is key
    column = node.right
    assert type(column) is UnionColumnReference and column.idx == 0
    (member,) = column.union_query.queries
    assert [id(f) for f in member.filters] == [id(leaf), *map(id, travelling)]
    assert len(member.projections) == 1 and member.projections[0] is key


def test_the_documented_rewrite_and_its_alias_numbers(w):
    leaf = threshold(w)
    q = query(w, leaf)
    w.model.ref_counter = 40
    rewrite(q)
    (equality,) = q.filters
    assert_membership(w, equality, leaf)
    assert equality.right.union_query.queries[0].alias == "query_41"
    assert equality.right.union_query.alias == "union_42"
    assert w.model.ref_counter == 42


@pytest.mark.parametrize(
    "projections",
    [
        [],
        [AliasedExpression(count(1), "n"), 3, None, "s"],
        [Expression(count(1), "|", 0)],
        [DistinctExpression([count(1), AggregateExpression("sum", 2)])],
    ],
    ids=["none", "aliased-literals", "default-fallback", "distinct"],
)
def test_projections_that_pass_the_gate(w, projections):
    q = query(w, threshold(w), projections=projections)
    rewrite(q)
    assert type(q.filters[0].right) is UnionColumnReference


@pytest.mark.parametrize(
    "projection",
    [
        lambda w: w.o.amount,
        lambda w: count(w.o) + 1,
        lambda w: count(w.o).per(w.o.customer),
        lambda w: AliasedExpression(AliasedExpression(count(w.o), "a"), "b"),
    ],
    ids=["column", "arithmetic", "per-aggregate", "double-alias"],
)
def test_projections_that_stop_the_pass_leave_the_filters_list_itself(w, projection):
    q = query(w, threshold(w), projections=[projection(w)])
    before = q.filters
    rewrite(q)
    assert q.filters is before and type(q.filters[0].right) is int


@pytest.mark.parametrize(
    "build",
    [
        lambda w: threshold(w, op="="),
        lambda w: Expression(count(w.o).per(w.o.customer, w.o.amount), ">", 5),
        lambda w: Expression(count(w.o).per(w.o.customer), ">", count(w.o2)),
        lambda w: ExistsExpression(count(w.o).per(w.o.customer), False),
        lambda w: Expression(threshold(w), "|", w.o.amount > 1),
        lambda w: NegatedExpression(threshold(w)),
        lambda w: Expression(count(w.o).per(w.c), ">", 5),
        lambda w: threshold(w, value=w.c.id),
    ],
    ids=[
        "dsl-equality",
        "two-keys",
        "aggregate-vs-aggregate",
        "exists",
        "disjunction",
        "negation",
        "key-on-another-alias",
        "threshold-on-a-third-alias",
    ],
)
def test_shapes_that_are_never_rewritten(w, build):
    q = query(w, build(w))
    before = q.filters
    rewrite(q)
    assert q.filters is before


def test_equality_built_as_double_equals_and_aggregate_on_the_right_are_rewritten(w):
    for leaf in (threshold(w, op="=="), Expression(3, "<", count(w.o).per(w.o.customer))):
        q = query(w, leaf)
        rewrite(q)
        assert_membership(w, q.filters[0], leaf)


def test_literal_and_parameter_thresholds(w):
    q = query(w, threshold(w, value=Parameter("n")))
    rewrite(q)
    assert type(q.filters[0].right) is UnionColumnReference


def test_conjunctions_are_split_and_rebuilt_left_deep(w):
    first, third = w.o.amount > 1, w.o.amount < 100
    leaf = threshold(w)
    q = query(w, Expression(first, "&", Expression(leaf, "&", third)))
    rewrite(q)
    (combined,) = q.filters
    assert combined.op == "&" and combined.right is third
    assert combined.left.left is first
    assert_membership(w, combined.left.right, leaf, first, third)
    # the same threshold as its own entry travels with the same siblings
    own = query(w, first, leaf, third)
    rewrite(own)
    assert own.filters[0] is first and own.filters[2] is third
    assert_membership(w, own.filters[1], leaf, first, third)


def test_siblings_travel_only_when_they_restrict_the_same_rows(w):
    leaf = threshold(w)
    on_subset = w.o.amount > 1
    disjoint = w.c.id == "x"
    q = query(w, leaf, on_subset, disjoint)
    rewrite(q)
    assert_membership(w, q.filters[0], leaf, on_subset)
    assert q.filters[1] is on_subset and q.filters[2] is disjoint
    # a sibling reaching beyond the leaf's variables keeps that leaf, not others
    other_leaf = Expression(count(w.o2).per(w.o2.customer), ">", 2)
    beyond = Expression(w.o.customer, "=", w.c)
    q = query(w, leaf, other_leaf, beyond)
    rewrite(q)
    assert q.filters[0] is leaf
    assert_membership(w, q.filters[1], other_leaf)


def test_two_thresholds_each_carry_the_other_unrewritten(w):
    first = threshold(w)
    second = threshold(w, op="<", value=50)
    q = query(w, first, second)
    rewrite(q)
    assert_membership(w, q.filters[0], first, second)
    assert_membership(w, q.filters[1], second, first)
    assert q.filters[0].right.union_query is not q.filters[1].right.union_query


def test_union_members_are_rewritten_one_by_one(w):
    rewritten = query(w, threshold(w))
    kept = query(w, threshold(w), projections=[w.o.amount])
    union = UnionQuery([rewritten, kept])
    kept_filters = kept.filters
    rewrite(union)
    assert type(rewritten.filters[0].right) is UnionColumnReference
    assert kept.filters is kept_filters and union.projections == []


def test_the_member_query_is_never_rewritten_again(w):
    q = query(w, threshold(w))
    rewrite(q)
    member = q.filters[0].right.union_query.queries[0]
    before = member.filters
    rewrite(member)
    assert member.filters is before
