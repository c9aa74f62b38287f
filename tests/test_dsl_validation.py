"""Argument checks of the DSL's entry points."""

import pytest
from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_multiple_top_filters,
    reject_non_numeric_property,
    reject_none,
    reject_sort_key_or_distinct,
)
from korvo_duckdb.expression import DistinctExpression, FunctionCallExpression, PropertyReference
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import SortKey, TopExpression
from korvo_duckdb.types import Any as AnyType
from korvo_duckdb.types import Boolean, Date, DateTime, Float, Integer, Number, String
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

SORT_KEY_MESSAGE = (
    "where(...) received a sort marker (asc(...)/desc()) where a boolean filter condition was "
    "expected -- asc()/desc() are only valid inside top(k, asc(...)/desc(...)), not as a "
    "where() argument."
)
DISTINCT_MESSAGE = (
    "where(...) received a distinct(...) expression where a boolean filter condition was "
    "expected -- distinct(...) can only be used inside an aggregate (e.g. count(distinct(x))) "
    "or as a top-level select() projection, not as a where() argument."
)
TOP_MESSAGE = (
    "where(...) received more than one top(...)/bottom(...)/limit(...)/order_by(...) filter "
    "-- only the first is honored, silently ignoring the rest, so this is rejected instead. "
    "Use a single top(k, ...)/bottom(k, ...) call to combine sorting and limiting in one "
    "filter."
)


def node(name="x"):
    return FunctionCallExpression(name, [])


def top():
    return TopExpression(3, (node(),))


@pytest.fixture
def model():
    return make_model()


# -- None ------------------------------------------------------------------------


def test_reject_none_passes_falsy_values_and_names_the_call_once():
    reject_none([], "select")
    reject_none([0, False, ""], "select")
    with pytest.raises(ValueError) as raised:
        reject_none([1, None, None], "select")
    assert str(raised.value) == (
        "select(...) received None where a Korvo expression/column was expected -- check for "
        "a variable that was never assigned, or a typo'd attribute access that silently "
        "returned None."
    )


# -- non-numeric running sums --------------------------------------------------------


@pytest.mark.parametrize(
    "target_type",
    [
        None,
        Integer,
        Float,
        Date,
        DateTime,
        AnyType,
        Number.size(10, 2),
        "Integer",
        "Number.size(10,2)",
    ],
)
def test_numeric_or_unknown_properties_pass(target_type):
    reject_non_numeric_property(
        PropertyReference(None, "qty", member(target_type=target_type)), "sum_over"
    )


@pytest.mark.parametrize("arg", [node() + 1, 5, None, "text"])
def test_values_that_are_not_property_references_pass(arg):
    reject_non_numeric_property(arg, "cumsum_asc")


@pytest.mark.parametrize(
    ("target_type", "reference_name", "prop", "shown"),
    [
        (String, "title", member, "'title'"),
        ("String", "title", member, "'title'"),
        (Boolean, "", member, "'flagged'"),
        ("Boolean", "", relationship, "'flagged'"),
    ],
)
def test_text_and_truth_valued_properties_are_refused(target_type, reference_name, prop, shown):
    type_name = getattr(target_type, "name", target_type)
    arg = PropertyReference(None, reference_name, prop(target_type=target_type, name="flagged"))
    with pytest.raises(ValueError) as raised:
        reject_non_numeric_property(arg, "avg_over")
    assert str(raised.value) == (
        f"avg_over(...) requires a numeric argument to sum; {shown} is a {type_name} property "
        "-- running sums only make sense over numeric quantities."
    )


def test_unnamed_property_is_shown_as_a_question_mark():
    with pytest.raises(ValueError, match=r"; '\?' is a String property"):
        reject_non_numeric_property(
            PropertyReference(None, "", member(target_type=String)), "sum_over"
        )


# -- aggregates over embedded queries -------------------------------------------------


@pytest.mark.parametrize("func", ["sum", "AVG", "Min", "max"])
@pytest.mark.parametrize(
    ("select", "count"),
    [((), 0), ((node("a"), node("b")), 2), ((DistinctExpression((node("a"), node("b"))),), 2)],
)
def test_single_value_aggregates_need_one_selected_column(model, func, select, count):
    query = Query(model).select(*select)
    lower = func.lower()
    with pytest.raises(ValueError) as raised:
        normalize_single_value_query_argument(query, func)
    assert str(raised.value) == (
        f"{lower}(<query>) requires the query to select exactly one column -- got {count}. A "
        "query with no .select(...) implicitly projects every column of its base concept, "
        f"which has no single well-defined value to {lower}. Select the one column you mean, "
        f"e.g. {lower}(where(...).select(SomeConcept.some_property))."
    )


@pytest.mark.parametrize("projection", [node("a"), DistinctExpression((node("a"),))])
def test_one_column_query_becomes_column_zero_of_a_union(model, projection):
    query = Query(model).select(projection)
    counter = model.ref_counter
    column = AggregateExpression("SUM", query).arg
    assert type(column) is UnionColumnReference and column.idx == 0
    assert len(column.union_query.queries) == 1 and column.union_query.queries[0] is query
    assert column.union_query.set_op == "UNION"
    assert model.ref_counter == counter + 1
    assert query.projections[0] is projection and len(query.projections) == 1


def test_union_with_one_column_is_indexed_itself(model):
    union = UnionQuery([Query(model).select(node("a")), Query(model).select(node("a"), node("b"))])
    counter = model.ref_counter
    column = normalize_single_value_query_argument(union, "min")
    assert column.union_query is union and model.ref_counter == counter


@pytest.mark.parametrize(
    ("func", "arg"), [("count", "query"), ("median", "query"), ("sum", "node")]
)
def test_other_aggregates_and_arguments_pass_unchanged(model, func, arg):
    value = Query(model) if arg == "query" else node()
    assert normalize_single_value_query_argument(value, func) is value


# -- filters ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("filters", "message"),
    [
        ([node() > 1, SortKey(node(), "DESC")], SORT_KEY_MESSAGE),
        ([DistinctExpression((node(),))], DISTINCT_MESSAGE),
        ([DistinctExpression((node(),)), SortKey(node(), "ASC")], DISTINCT_MESSAGE),
    ],
)
def test_sort_markers_and_distinct_are_not_filters(filters, message):
    with pytest.raises(ValueError) as raised:
        reject_sort_key_or_distinct(filters)
    assert str(raised.value) == message


def test_one_top_filter_passes_and_a_second_is_refused(model):
    reject_multiple_top_filters([node() > 1, top(), node() < 3])
    with pytest.raises(ValueError) as raised:
        reject_multiple_top_filters([top(), node() > 1, top()])
    assert str(raised.value) == TOP_MESSAGE


def test_queries_run_the_filter_checks(model):
    with pytest.raises(ValueError, match="more than one top"):
        Query(model, [top(), top()])
    query = Query(model, [top()])
    with pytest.raises(ValueError, match="more than one top"):
        query.where(top())
    with pytest.raises(ValueError, match="received None"):
        query.select(None)
    with pytest.raises(ValueError, match="sort marker"):
        Query(model).where(SortKey(node(), "ASC"))


def test_concept_argument_of_a_single_value_aggregate_is_kept(model):
    person = Concept(model, "Person")
    assert AggregateExpression("MAX", person).arg is person
