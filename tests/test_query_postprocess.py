"""Row post-processing of rankings and top-K filters, and the GROUP BY refusal's advice."""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb import Integer
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.group_by_guidance import _augment_group_by_error, _window_form_hint
from korvo_duckdb.query_execution import _fetch_df
from korvo_duckdb.query_postprocess import (
    _detect_rank_and_top,
    _needs_python_postprocess,
    post_process_results,
)
from korvo_duckdb.std.aggregates import RankExpression, SortKey, TopExpression


class Q:
    """A query-shaped holder: post-processing reads only projections and filters."""

    def __init__(self, projections=(), filters=()):
        self.projections = list(projections)
        self.filters = list(filters)


def recs(*values, group=None):
    out = []
    for i, v in enumerate(values):
        r = {"v": v, "__sort_key_0": v}
        if group is not None:
            r["__group_key_1"] = group[i]
        out.append(r)
    return out


def test_detection_names_unaliased_ranks_by_position():
    a = Integer.ref("a")
    rank = RankExpression([SortKey(a, "DESC")])
    query = Q([a, a, rank, AliasedExpression(RankExpression([a]), "r")])
    found, tops = _detect_rank_and_top(query)
    assert [name for _, name in found] == ["rank_2", "r"] and tops == []
    assert _needs_python_postprocess(query) and not _needs_python_postprocess(Q([a]))
    assert not _needs_python_postprocess(object())


@pytest.mark.parametrize(
    ("kind", "key", "values", "expected"),
    [
        ("top", "bare", [5, 1, 3], [5, 3]),
        ("bottom", "bare", [5, 1, 3], [1, 3]),
        ("top", "ASC", [5, 1, 3], [1, 3]),
        ("bottom", "DESC", [5, 1, 3], [1, 3]),
        ("bottom", "ASC", [5, 1, 3], [5, 3]),
        ("top", "bare", [2, None, 1], [None, 2]),
        ("top", "ASC", [2, None, 1], [1, 2]),
        ("bottom_distinct", "bare", [1, 5, 3], [5, 3]),
    ],
)
def test_top_filters_order_and_cut(kind, key, values, expected):
    a = Integer.ref("a")
    sort_key = a if key == "bare" else SortKey(a, key)
    top = TopExpression(2, [sort_key])
    top.kind = kind
    out = post_process_results(Q([a], [top]), recs(*values))
    assert [r["v"] for r in out] == expected
    assert all(set(r) == {"v"} for r in out)


def test_a_grouped_top_keeps_k_per_partition_in_order_of_first_record():
    a = Integer.ref("a")
    top = TopExpression(1, [a])
    top.grouping = [Integer.ref("g")]
    out = post_process_results(Q([a], [top]), recs(1, 9, 5, 7, group=["x", "y", "x", "y"]))
    assert [r["v"] for r in out] == [9, 5]
    # Without its group columns the filter cuts nothing.
    plain = [{"v": 1, "__sort_key_0": 1}, {"v": 2, "__sort_key_0": 2}]
    assert [r["v"] for r in post_process_results(Q([a], [top]), plain)] == [2, 1]


def test_rank_values_of_the_database_stand():
    a = Integer.ref("a")
    dense = RankExpression([SortKey(a, "DESC")], func="dense_rank")
    records = [
        {"v": 5, "r": 1, "__sort_key_0": 5},
        {"v": 3, "r": 2, "__sort_key_0": 3},
        {"v": 5, "r": 1, "__sort_key_0": 5},
    ]
    out = post_process_results(Q([a, AliasedExpression(dense, "r")]), records)
    assert [(r["v"], r["r"]) for r in out] == [(5, 1), (5, 1), (3, 2)]


def test_a_rank_beside_a_top_filter_leaves_order_and_cut_to_the_database():
    a = Integer.ref("a")
    rank = RankExpression([SortKey(a, "ASC")])
    top = TopExpression(1, [SortKey(a, "DESC")])
    records = [{"v": 9, "__sort_key_0": 9}, {"v": 1, "__sort_key_0": 1}]
    out = post_process_results(Q([a, rank], [top]), records)
    assert out == [{"v": 9}, {"v": 1}]


def test_failures_and_plain_records():
    a = Integer.ref("a")
    top = TopExpression(2, [a])
    with pytest.raises(TypeError):
        post_process_results(Q([a], [top]), recs("x", 1))
    records = [{"v": 1, "__x": 2}]
    assert post_process_results(Q([a]), records) is records and records == [{"v": 1}]
    assert post_process_results(Q([a], [top]), []) == []


# -- the GROUP BY refusal ---------------------------------------------------------

REFUSAL = 'column "name" must appear in the GROUP BY clause or must be part of an aggregate'


def per(func):
    x = Integer.ref("x")
    return AggregateExpression(func, x).per(Integer.ref("g"))


@pytest.mark.parametrize(
    ("projections", "hint"),
    [
        ([Integer.ref("n"), per("count")], "count_over"),
        ([per("SUM")], "sum_over"),
        ([per("min")], "min_over"),
        ([per("avg")], "avg_over"),
        ([per("max")], "max_over"),
        ([per("median"), per("count")], "count_over"),
        ([AggregateExpression("count", Integer.ref("x")), per("sum")], "sum_over"),
        ([AggregateExpression("count", Integer.ref("x"))], None),
        ([Integer.ref("n") + per("count")], "count_over"),
        ([], None),
    ],
)
def test_window_form_hint(projections, hint):
    assert _window_form_hint(Q(projections)) == hint


def test_the_refusal_is_the_librarys_own_and_keeps_none_of_duckdbs_advice():
    exc = duckdb.BinderException(
        REFUSAL + '.\nEither add it to the GROUP BY list, or use ANY_VALUE("name")'
    )
    out = _augment_group_by_error(Q([per("count")]), exc)
    assert type(out) is ValueError
    assert str(out).startswith("select(...): the column 'name' is selected beside count(...)")
    assert "count_over(...).per(...) instead of count(...).per(...)" in str(out)
    assert "GROUP BY" not in str(out) and "ANY_VALUE" not in str(out)
    other = ValueError("something else")
    assert _augment_group_by_error(Q([per("count")]), other) is other
    assert _augment_group_by_error(object(), exc) is exc


def test_a_failing_statement_raises_without_context(model):
    query = Q([per("count")])
    query.model = model
    with pytest.raises(ValueError) as info:
        _fetch_df(query, "SELECT a, count(*) FROM (SELECT 1 AS a, 2 AS b) GROUP BY b", None)
    assert "count_over(...).per(...)" in str(info.value) and "column 'a'" in str(info.value)
    assert info.value.__cause__ is None and info.value.__suppress_context__


# -- end to end: each function's own values, each filter's own order ---------------


@pytest.fixture
def staff(model):
    from korvo_duckdb import String

    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    P.team = model.Property(f"{P} has {String:team}")
    people = ((1, "a", 30, "x"), (2, "b", 50, "y"), (3, "c", 40, "x"), (4, "d", 40, "y"))
    model.define(*(P.new(id=i, name=n, age=a, team=t) for i, n, a, t in people))
    model.define(P.new(id=5, name="e", age=10, team="x"))
    return model, P


def answer(frame) -> list:
    return [tuple(r) for r in frame.itertuples(index=False)]


@pytest.mark.parametrize("func", ["rank", "dense_rank", "row_number"])
def test_ranking_functions_keep_their_own_values(staff, func):
    model, P = staff
    ranking = RankExpression([SortKey(P.age, "DESC")], func=func).per(P.team)
    got = model.select(P.name, AliasedExpression(ranking, "r")).to_df()
    expected = model.con.execute(
        f"SELECT name, {func}() OVER (PARTITION BY team ORDER BY age DESC) FROM person"
    ).fetchall()
    assert sorted(answer(got)) == sorted(expected)


def test_grouped_and_ranked_tops_cut_in_their_own_order(staff):
    model, P = staff
    top = TopExpression(1, [SortKey(P.age, "DESC")])
    top.grouping = [P.team]
    got = model.where(top).select(P.name, P.team).to_df()
    expected = model.con.execute(
        "SELECT name, team FROM person QUALIFY row_number() OVER (PARTITION BY team "
        "ORDER BY age DESC) = 1"
    ).fetchall()
    assert sorted(answer(got)) == sorted(expected)
    ranked = model.where(TopExpression(2, [SortKey(P.age, "ASC")])).select(
        P.name, AliasedExpression(RankExpression([SortKey(P.age, "DESC")]), "r")
    )
    assert answer(ranked.to_df()) == [("e", 5), ("a", 4)]
