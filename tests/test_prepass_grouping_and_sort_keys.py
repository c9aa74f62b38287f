"""GROUP BY key injection, its two aggregate triggers, and the hidden sort-key projections."""

from __future__ import annotations

import datetime as dt

import pytest
from compiler_fixtures import build_world, carrier
from prepass_helpers import count, query_of

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.aggregate_detection import has_agg, has_agg_local
from korvo_duckdb.compiler.group_key_injection import auto_inject_group_keys, is_grouping_exempt
from korvo_duckdb.compiler.hidden_sort_keys import inject_sort_and_group_keys
from korvo_duckdb.compiler.top_sort_key_aggregates import (
    _contains_aggregate,
    materialize_ungrouped_top_sort_key_aggregates,
)
from korvo_duckdb.expression import AliasedExpression, DistinctExpression, Expression
from korvo_duckdb.expression import FunctionCallExpression as Call
from korvo_duckdb.query_postprocess import _CaseChain
from korvo_duckdb.std.aggregates import RankExpression, SortKey, TopExpression, WindowAggExpression
from korvo_duckdb.union_query import UnionQuery


@pytest.fixture
def w():
    world = build_world()
    world.x, world.y = world.Person.ref("x"), world.Person.ref("y")
    return world


def avg(arg):
    return AggregateExpression("avg", arg)


# (node, has_agg, has_agg_local, is_grouping_exempt)
SHAPES = [
    ("column", lambda w: w.x.name, False, False, False),
    ("count", lambda w: count(w.x), True, True, True),
    ("aliased-count", lambda w: AliasedExpression(count(w.x), "n"), True, True, True),
    ("count-plus-100", lambda w: count(w.x) + 100, True, True, True),
    ("price-times-count", lambda w: w.x.age * count(w.y), True, True, False),
    (
        "call-over-aggregates",
        lambda w: Call("f", [count(w.x) > 5, avg(w.x.age), avg(w.y.age)]),
        True,
        True,
        True,
    ),
    ("window-over-column", lambda w: WindowAggExpression("sum", w.x.age), False, True, True),
    ("window-over-count", lambda w: WindowAggExpression("sum", count(w.x)), True, True, True),
    ("rank", lambda w: RankExpression([SortKey(count(w.x), "DESC")]), False, True, True),
    ("top", lambda w: TopExpression(1, [count(w.x)]), False, True, True),
    (
        "chain-count-default",
        lambda w: _CaseChain([carrier(count(w.y), w.x.age > 1), 0]),
        True,
        True,
        True,
    ),
    (
        "chain-column-default",
        lambda w: _CaseChain([carrier(w.x.name, w.x.age > 1), 0]),
        False,
        False,
        True,
    ),
    (
        "chain-columns",
        lambda w: _CaseChain([carrier(w.x.name, w.x.age > 1), carrier(w.y.name, w.x.age > 1)]),
        False,
        False,
        False,
    ),
    ("literal-int", lambda w: 0, False, False, True),
    ("literal-float", lambda w: 2.5, False, False, True),
    ("literal-str", lambda w: "s", False, False, True),
    ("literal-bool", lambda w: True, False, False, True),
    ("literal-date", lambda w: dt.date(2024, 1, 1), False, False, False),
    ("none", lambda w: None, False, False, False),
    ("call-without-args", lambda w: Call("now", []), False, False, True),
    ("list-in-args", lambda w: Call("f", [[w.x.age, count(w.x)]]), True, True, False),
    ("list-in-list", lambda w: Call("f", [[[count(w.x)]]]), False, False, False),
]


@pytest.mark.parametrize(
    ("build", "agg", "local", "exempt"), [s[1:] for s in SHAPES], ids=[s[0] for s in SHAPES]
)
def test_the_three_tests_on_projection_shapes(w, build, agg, local, exempt):
    node = build(w)
    assert (has_agg(node), has_agg_local(node), is_grouping_exempt(node)) == (agg, local, exempt)


# -- GROUP BY key injection --------------------------------------------------------------


def test_plain_projections_become_keys_next_to_an_aggregate(w):
    name = w.x.name
    q = query_of(w.model, name, count(w.y))
    auto_inject_group_keys(q)
    assert len(q.grouping) == 1 and q.grouping[0] is name and q.grouping is not q.projections


@pytest.mark.parametrize(
    ("projections", "filters"),
    [
        (lambda w: [w.x.name, w.y.name], lambda w: [count(w.x) > 1]),
        (lambda w: [count(w.x), WindowAggExpression("sum", w.x.age), 3], lambda w: []),
        (lambda w: [w.x.name, WindowAggExpression("sum", w.x.age).per(w.x.name)], lambda w: []),
    ],
    ids=["aggregate-only-in-a-filter", "all-exempt", "window-over-column"],
)
def test_queries_that_get_no_keys(w, projections, filters):
    q = query_of(w.model, *projections(w), filters=filters(w))
    auto_inject_group_keys(q)
    assert "grouping" not in vars(q)


def test_existing_keys_are_kept_and_empty_keys_are_filled(w):
    kept = [w.x.name]
    q = query_of(w.model, w.x.name, w.y.name, count(w.y))
    q.grouping = kept
    auto_inject_group_keys(q)
    assert q.grouping is kept
    q = query_of(w.model, w.x.name, count(w.y))
    q.grouping = []
    auto_inject_group_keys(q)
    assert [repr(key) for key in q.grouping] == ["x.name"]


def test_distinct_offers_its_expressions_and_nothing_is_deduplicated(w):
    a, b = w.x.name, w.y.name
    q = query_of(w.model, DistinctExpression([a, b]), count(w.x))
    auto_inject_group_keys(q)
    assert [id(k) for k in q.grouping] == [id(a), id(b)]
    q = query_of(w.model, a, a, None, dt.date(2024, 1, 1), 7, count(w.x))
    auto_inject_group_keys(q)
    assert [id(k) for k in q.grouping[:2]] == [id(a), id(a)] and len(q.grouping) == 4


def test_union_members_are_grouped_one_by_one(w):
    mixed = query_of(w.model, w.x.name, count(w.x))
    plain = query_of(w.model, w.x.name)
    inner = UnionQuery([query_of(w.model, w.y.name, count(w.y))])
    union = UnionQuery([mixed, plain, inner])
    auto_inject_group_keys(union)
    assert len(mixed.grouping) == 1 and "grouping" not in vars(plain)
    assert len(inner.queries[0].grouping) == 1 and "grouping" not in vars(union)


# -- hidden sort and group keys -------------------------------------------------------------


def test_a_ranking_projection_gets_its_keys_after_every_projection(w):
    a, b = w.x.name, w.y.name
    ranked = RankExpression([SortKey(w.x.age, "DESC"), SortKey(w.y.age, "ASC")]).per(w.x.active)
    q = query_of(
        w.model, a, b, AliasedExpression(ranked, "r"), filters=[TopExpression(3, [w.x.name])]
    )
    inject_sort_and_group_keys(q)
    hidden = q.projections[3:]
    assert [h.alias_name for h in hidden] == ["__sort_key_0", "__sort_key_1", "__group_key_2"]
    assert hidden[0].expr is ranked.sort_keys[0].expr and hidden[2].expr is ranked.grouping[0]


def test_a_top_filter_is_the_source_without_a_ranking(w):
    key = w.x.age
    q = query_of(w.model, w.x.name, filters=[TopExpression(1, [key])])
    inject_sort_and_group_keys(q)
    assert len(q.projections) == 2 and q.projections[1].expr is key
    grouped_only = TopExpression(1, [])
    grouped_only.grouping = [w.x.active]
    q = query_of(w.model, filters=[grouped_only])
    inject_sort_and_group_keys(q)
    assert [p.alias_name for p in q.projections] == ["__group_key_0"]


def test_the_last_ranking_wins_and_nested_sources_are_not_found(w):
    first, second = RankExpression([w.x.age]), RankExpression([w.y.age])
    q = query_of(w.model, first, second)
    inject_sort_and_group_keys(q)
    assert q.projections[2].expr is second.sort_keys[0]
    for q in (
        query_of(w.model, RankExpression([w.x.age]) + 1),
        query_of(w.model, filters=[Expression(TopExpression(1, [w.x.age]), "&", w.x.age > 1)]),
    ):
        before = list(q.projections)
        inject_sort_and_group_keys(q)
        assert len(q.projections) == len(before)


def test_union_members_each_get_their_own_hidden_keys(w):
    members = [query_of(w.model, w.x.name, filters=[TopExpression(1, [w.x.age])]) for _ in range(2)]
    union = UnionQuery([members[0], UnionQuery([members[1]])])
    inject_sort_and_group_keys(union)
    assert all(len(m.projections) == 2 for m in members) and union.projections == []


# -- ungrouped top sort-key aggregates ------------------------------------------------------


def test_an_aggregate_only_in_the_top_sort_key_is_projected_whole(w):
    per_year = count(w.x).per(w.x.age)
    q = query_of(w.model, w.x.age, filters=[TopExpression(1, [SortKey(per_year, "DESC")])])
    materialize_ungrouped_top_sort_key_aggregates(q)
    assert (
        q.projections[1].alias_name == "__order_aggregate_1" and q.projections[1].expr is per_year
    )
    plus_one = count(w.x) + 1
    keys = [SortKey(count(w.x), "DESC"), w.x.age, SortKey(plus_one, "DESC")]
    q = query_of(w.model, w.x.name, w.x.active, filters=[TopExpression(1, keys)])
    materialize_ungrouped_top_sort_key_aggregates(q)
    assert [p.alias_name for p in q.projections[2:]] == [
        "__order_aggregate_2",
        "__order_aggregate_3",
    ]
    assert q.projections[3].expr is plus_one


def test_grouped_tops_and_later_ones(w):
    grouped = TopExpression(1, [count(w.x)]).per(w.x.age)
    ungrouped = TopExpression(2, [count(w.y)])
    second = TopExpression(3, [count(w.x)])
    q = query_of(w.model, w.x.age, filters=[grouped, ungrouped, second])
    materialize_ungrouped_top_sort_key_aggregates(q)
    assert len(q.projections) == 2 and q.projections[1].expr is ungrouped.sort_keys[0]
    for filters in ([grouped], [TopExpression(1, [w.x.age])], [Expression(ungrouped, "&", 1)]):
        q = query_of(w.model, w.x.age, filters=filters)
        materialize_ungrouped_top_sort_key_aggregates(q)
        assert len(q.projections) == 1


def test_the_walk_stops_where_it_should_and_ends_on_cycles(w):
    assert not _contains_aggregate(_CaseChain([carrier(count(w.x), w.x.age > 1)]))
    assert not _contains_aggregate(TopExpression(1, [count(w.x)]))
    assert _contains_aggregate(Call("f", [[w.x.age, count(w.x)]]))
    assert not _contains_aggregate(Call("f", [(count(w.x),)]))
    looping = Expression(w.x.age, "+", None)
    looping.right = looping
    assert not _contains_aggregate(looping)
    shared = w.x.age + 1
    assert not _contains_aggregate(Expression(shared, "*", shared))


def test_the_union_members_are_numbered_from_their_own_projections(w):
    one = query_of(w.model, w.x.name, filters=[TopExpression(1, [count(w.x)])])
    two = query_of(w.model, w.x.name, w.x.active, filters=[TopExpression(1, [count(w.x)])])
    union = UnionQuery([one, two])
    materialize_ungrouped_top_sort_key_aggregates(union)
    assert one.projections[1].alias_name == "__order_aggregate_1"
    assert two.projections[2].alias_name == "__order_aggregate_2" and union.projections == []
