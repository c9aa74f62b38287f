"""Building queries: filters, projections, aliases, pivot, rollup, the active model."""

import threading
import types

import pytest
from dsl_stand_ins import make_model, member

import korvo_duckdb
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    FunctionCallExpression,
)
from korvo_duckdb.query import (
    Query,
    QueryColumnReference,
    _collect_aggregates,
    _OrderedVarSetLike,
    get_active_model,
    set_active_model,
)
from korvo_duckdb.std.aggregates import SortKey, TopExpression
from korvo_duckdb.types import Float, String

POSITIONAL_MESSAGE = (
    "query results can't be indexed positionally (query[0]) -- give the column a name with "
    ".alias(...) where you select it and reference it by that name, or combine queries with "
    "union()/concat() first (whose own [i] indexing does work)."
)
TOP_MESSAGE_START = "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by"


def none_message(method):
    return (
        f"{method}(...) received None where a Korvo expression/column was expected -- check "
        "for a variable that was never assigned, or a typo'd attribute access that silently "
        "returned None."
    )


@pytest.fixture
def w():
    """Sales with a store, a region and an amount."""
    model = make_model()
    sale = Concept(model, "Sale")
    sale.store = member(target_type=String)
    sale.region = member(target_type=String)
    sale.amount = member(target_type=Float)
    return types.SimpleNamespace(model=model, Sale=sale)


def node(name="x"):
    return FunctionCallExpression(name, [])


def top():
    return TopExpression(3, (node(),))


# -- construction and aliases -------------------------------------------------


def test_aliases_count_every_alias_the_model_hands_out(w):
    assert Query(w.model).alias == "query_1"
    assert Query(w.model).alias == "query_2"
    w.Sale.ref()
    assert Query(w.model).alias == "query_4"


def test_a_model_without_a_counter_starts_one():
    model = types.SimpleNamespace()
    assert Query(model).alias == "query_1" and model.ref_counter == 1


@pytest.mark.parametrize("filters", [None, [], ()])
def test_a_query_without_filters_starts_empty(w, filters):
    query = Query(w.model, filters)
    assert query.filters == [] and query.projections == []


def test_the_query_owns_its_filter_list(w):
    a, b = node("a"), node("b")
    given = [a, b]
    query = Query(w.model, given)
    given.append(node("c"))
    assert query.filters == [a, b] and query.filters is not given


def test_a_one_shot_iterable_of_filters_is_kept_whole(w):
    a, b = node("a"), node("b")
    assert Query(w.model, iter([a, b])).filters == [a, b]


@pytest.mark.parametrize(
    ("filters", "message"),
    [
        ([node(), None], none_message("where")),
        ([SortKey(node(), "ASC")], "where(...) received a sort marker"),
        ([DistinctExpression([node()])], "where(...) received a distinct(...) expression"),
        ([top(), top()], TOP_MESSAGE_START),
    ],
)
def test_construction_refuses_bad_filters_before_drawing_an_alias(w, filters, message):
    with pytest.raises(ValueError) as raised:
        Query(w.model, filters)
    assert str(raised.value).startswith(message)
    assert w.model.ref_counter == 0


# -- where, select, cross_join ------------------------------------------------


def test_builders_append_in_order_and_return_the_query(w):
    query = Query(w.model)
    a, b, x, y = node("a"), node("b"), node("x"), node("y")
    assert query.where(a).where(b) is query
    assert query.select(x).select(y) is query
    assert query.filters == [a, b] and query.projections == [x, y]


def test_where_without_arguments_changes_nothing(w):
    query = Query(w.model, [node()])
    assert query.where() is query and len(query.filters) == 1


@pytest.mark.parametrize(
    ("call", "argument", "message"),
    [
        ("where", None, none_message("where")),
        ("select", None, none_message("select")),
        ("where", SortKey(node(), "DESC"), "where(...) received a sort marker"),
        ("where", DistinctExpression([node()]), "where(...) received a distinct(...)"),
    ],
)
def test_refused_arguments_leave_the_query_unchanged(w, call, argument, message):
    query = Query(w.model, [node("kept")]).select(node("shown"))
    with pytest.raises(ValueError) as raised:
        getattr(query, call)(node("first"), argument)
    assert str(raised.value).startswith(message)
    assert len(query.filters) == 1 and len(query.projections) == 1


def test_select_accepts_a_distinct_projection(w):
    distinct = DistinctExpression([w.Sale.store])
    assert Query(w.model).select(distinct).projections == [distinct]


def test_a_second_top_filter_is_refused_after_it_was_appended(w):
    first, second = top(), top()
    query = Query(w.model, [first])
    with pytest.raises(ValueError, match=r"^where\(\.\.\.\) received more than one top"):
        query.where(second)
    assert query.filters == [first, second]


def test_two_top_filters_in_one_where_are_refused(w):
    with pytest.raises(ValueError, match="more than one top"):
        Query(w.model).where(top(), TopExpression(5, (), kind="bottom"))


def test_cross_join_is_off_until_asked(w):
    query = Query(w.model)
    assert getattr(query, "_allow_cross_join", False) is False
    assert query.cross_join() is query and query._allow_cross_join is True


@pytest.mark.parametrize("access", [lambda q: q[0], lambda q: q["id"], list, lambda q: 1 in q])
def test_a_query_cannot_be_indexed_or_iterated(w, access):
    with pytest.raises(ValueError) as raised:
        access(Query(w.model))
    assert str(raised.value) == POSITIONAL_MESSAGE


def test_recommend_views_returns_the_reports_text_unchanged(w, monkeypatch):
    from korvo_duckdb import query_runner

    seen = []
    monkeypatch.setattr(
        query_runner, "recommend", lambda query: seen.append(query) or "line 1\nline 2"
    )
    query = Query(w.model)
    assert query.recommend_views() == "line 1\nline 2" and seen == [query]


# -- column references, the aggregate walk ----------------------------------------


def test_a_query_column_prints_and_hashes_by_query_and_position(w):
    for _ in range(3):
        Query(w.model)
    query, twin = Query(w.model), Query(w.model)
    column = QueryColumnReference(query, 0)
    assert str(column) == "QueryCol(query_4, 0)"
    assert hash(column) == hash(QueryColumnReference(query, 0))
    assert hash(column) != hash(QueryColumnReference(twin, 0))
    assert isinstance(column + 1, Expression)


def test_ordered_var_set_keeps_objects_by_identity():
    found = _OrderedVarSetLike()
    a, a_twin = node("a"), node("a")
    found.add(a)
    found.add(a)
    found.add(a_twin)
    assert len(found) == 2 and found[0] is a and found[1] is a_twin


def test_aggregate_walk_finds_aggregates_through_operators_and_arguments(w):
    inner = AggregateExpression("SUM", w.Sale.amount)
    outer = AggregateExpression("MAX", inner + 1)
    expression = (AggregateExpression("COUNT", w.Sale) + 1).alias("n") > outer
    found = _OrderedVarSetLike()
    _collect_aggregates(expression, found)
    assert [agg.func for agg in found] == ["COUNT", "MAX", "SUM"]


def test_aggregate_walk_does_not_enter_lists(w):
    hidden = AggregateExpression("SUM", w.Sale.amount)
    found = _OrderedVarSetLike()
    _collect_aggregates(FunctionCallExpression("round", [hidden, 2]), found)
    _collect_aggregates(DistinctExpression([hidden]), found)
    assert found == []


@pytest.mark.parametrize(("wrappers", "found_count"), [(12, 1), (13, 0)])
def test_aggregate_walk_stops_below_depth_twelve(w, wrappers, found_count):
    expression = AggregateExpression("SUM", w.Sale.amount)
    for _ in range(wrappers):
        expression = AliasedExpression(expression, "x")
    found = _OrderedVarSetLike()
    _collect_aggregates(expression, found)
    assert len(found) == found_count


# -- pivot and rollup ------------------------------------------------------------


@pytest.fixture
def aggregates(monkeypatch):
    """The package's public aggregate functions, as far as pivot looks them up."""

    def aggregate_function(func):
        return lambda arg: AggregateExpression(func, arg)

    for name in ("sum", "count"):
        monkeypatch.setattr(korvo_duckdb, name, aggregate_function(name.upper()), raising=False)


def pivot_columns(query):
    """(alias, aggregate, pivoted value) for each pivot column of `query`."""
    columns = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            (condition,) = projection.expr._filters
            assert condition.op == "=" and condition.left is not None
            columns.append((projection.alias_name, projection.expr.func, condition.right))
    return columns


def test_pivot_selects_the_index_then_one_filtered_sum_per_value(w, aggregates):
    query = Query(w.model)
    assert query.pivot(w.Sale.store, w.Sale.region, w.Sale.amount, ["north", 1]) is query
    assert query.projections[0] is w.Sale.store and len(query.projections) == 3
    assert pivot_columns(query) == [("north", "SUM", "north"), ("1", "SUM", 1)]
    for projection in query.projections[1:]:
        condition = projection.expr._filters[0]
        assert condition.left is w.Sale.region and projection.expr.arg is w.Sale.amount
        assert projection.expr._per == []
    assert getattr(query, "grouping", None) is None


def test_pivot_names_columns_by_a_mapping_in_its_order(w, aggregates):
    query = Query(w.model).pivot(
        [w.Sale.store, w.Sale.region], w.Sale.region, w.Sale.amount, {"s": "South", "n": "North"}
    )
    assert query.projections[:2] == [w.Sale.store, w.Sale.region]
    assert pivot_columns(query) == [("South", "SUM", "s"), ("North", "SUM", "n")]


@pytest.mark.parametrize(
    ("column_values", "agg_func", "expected"),
    [
        ([], "sum", []),
        (["a", "a"], "sum", [("a", "SUM", "a"), ("a", "SUM", "a")]),
        (("a",), "count", [("a", "COUNT", "a")]),
    ],
)
def test_pivot_column_cases(w, aggregates, column_values, agg_func, expected):
    query = Query(w.model).pivot(
        (w.Sale.store,), w.Sale.region, w.Sale.amount, column_values, agg_func
    )
    assert query.projections[0] is w.Sale.store
    assert pivot_columns(query) == expected


def test_pivot_adds_after_existing_projections(w, aggregates):
    query = (
        Query(w.model)
        .select(w.Sale.amount)
        .pivot(w.Sale.store, w.Sale.region, w.Sale.amount, ["a"])
    )
    assert query.projections[:2] == [w.Sale.amount, w.Sale.store]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"agg_func": "median_of_nothing"}, "Unknown aggregate function median_of_nothing"),
        ({"column_values": "north"}, "pivot(...) received the string 'north' as column_values"),
        ({"index": [None]}, none_message("select")),
        ({"columns": None}, none_message("pivot")),
    ],
)
def test_a_refused_pivot_leaves_the_query_unchanged(w, aggregates, kwargs, message):
    query = Query(w.model).select(w.Sale.amount)
    arguments = {
        "index": w.Sale.store,
        "columns": w.Sale.region,
        "values": w.Sale.amount,
        "column_values": ["north"],
        **kwargs,
    }
    with pytest.raises(ValueError) as raised:
        query.pivot(**arguments)
    assert str(raised.value).startswith(message)
    assert query.projections == [w.Sale.amount]


def test_rollup_replaces_its_dimensions(w):
    query = Query(w.model)
    assert getattr(query, "_is_rollup", False) is False
    assert query.rollup(w.Sale.region, w.Sale.store) is query
    query.rollup(w.Sale.store)
    assert query.grouping == [w.Sale.store] and query._is_rollup is True


# -- the active model --------------------------------------------------------------


def test_the_active_model_is_per_thread():
    outcome = {}

    def in_a_new_thread():
        try:
            get_active_model()
        except ValueError as error:
            outcome["fresh"] = str(error)
        first, second = object(), object()
        set_active_model(first)
        outcome["first"] = get_active_model() is first
        set_active_model(second)
        outcome["second"] = get_active_model() is second
        set_active_model(None)
        try:
            get_active_model()
        except ValueError:
            outcome["cleared"] = True

    worker = threading.Thread(target=in_a_new_thread)
    worker.start()
    worker.join()
    assert outcome == {
        "fresh": "No active Model defined. Initialize a Model first.",
        "first": True,
        "second": True,
        "cleared": True,
    }
