"""Aggregate nodes with grouping and filters, and existence tests."""

import pytest
from dsl_stand_ins import make_model

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import CallableString, Concept
from korvo_duckdb.expression import ExistsExpression, Expression, FunctionCallExpression
from korvo_duckdb.std.aggregates import per

PER_BUILDER_MESSAGE = (
    ".per(...) received a PerBuilder object (from an earlier per(...) call) where a column "
    "was expected -- .per(...)'s argument is always the raw column(s) to group by, not "
    "another grouping object. Did you mean to pass the column directly instead of wrapping "
    "it in per(...)?"
)


def node(name):
    return FunctionCallExpression(name, [])


def test_new_aggregate_holds_its_function_argument_and_empty_lists():
    x = node("x")
    aggregate = AggregateExpression("SUM", x)
    assert (aggregate.func, aggregate.arg, aggregate._per, aggregate._filters) == ("SUM", x, [], [])
    assert not hasattr(aggregate, "_over") and not hasattr(aggregate, "_sep")
    assert repr(AggregateExpression("COUNT", None)) == "COUNT(None)"


def test_per_and_where_chain_to_new_nodes_and_display_in_a_fixed_order():
    g, c1, c2 = node("g"), node("c1") > 1, node("c2") < 2
    aggregate = AggregateExpression("COUNT", node("x"))
    chained = aggregate.per(g).where(c1).where(c2)
    assert repr(chained) == "COUNT(x()) FILTER ([(c1() > 1), (c2() < 2)]) GROUP BY [g()]"
    assert repr(aggregate) == "COUNT(x())" and chained.arg is aggregate.arg


def test_one_aggregate_refined_two_ways_keeps_each_refinement_its_own():
    g, c1, c2 = node("g"), node("c1") > 1, node("c2") < 2
    base = AggregateExpression("SUM", node("x")).per(g)
    first, second = base.where(c1), base.where(c2)
    assert (first._filters, second._filters, base._filters) == ([c1], [c2], [])
    assert first._per == second._per == base._per == [g] and first._per is not base._per
    regrouped = base.per(node("h"))
    assert len(regrouped._per) == 2 and len(base._per) == 1


def test_repeated_grouping_items_are_kept():
    g = node("g")
    aggregate = AggregateExpression("SUM", node("x")).per(g).per(g)
    assert len(aggregate._per) == 2 and all(item is g for item in aggregate._per)


def test_aggregate_takes_part_in_comparisons():
    comparison = AggregateExpression("COUNT", None) > 5
    assert type(comparison) is Expression and comparison.op == ">"


@pytest.mark.parametrize("arg", ["amount", CallableString("amount")])
def test_bare_string_argument_is_refused(arg):
    with pytest.raises(TypeError) as raised:
        AggregateExpression("SUM", arg)
    assert str(raised.value) == (
        "sum('amount') received a bare string -- that's SQL syntax, not Korvo; a string "
        "literal never identifies rows to aggregate over (extract_variables can't resolve one "
        "to a concept, so it silently compiles with no FROM clause at all). Pass the concept or "
        "property directly instead, e.g. sum(Sale)."
    )


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda a: a.per(per(node("g"))), PER_BUILDER_MESSAGE),
        (lambda a: a.per(None, per(node("g"))), PER_BUILDER_MESSAGE),
        (lambda a: a.per(node("g"), None), "per(...) received None where a Korvo"),
        (lambda a: a.where(node("c") > 1, None), "where(...) received None where a Korvo"),
    ],
    ids=["PerBuilder", "PerBuilder reported before None", "None in per", "None in where"],
)
def test_refused_grouping_and_filters_leave_the_node_unchanged(call, message):
    aggregate = AggregateExpression("COUNT", None)
    with pytest.raises(ValueError) as raised:
        call(aggregate)
    assert str(raised.value).startswith(message)
    assert (aggregate._per, aggregate._filters) == ([], [])


@pytest.mark.parametrize(
    ("negate", "op"), [(False, "!="), (True, "=="), (1, "=="), (0, "!="), (None, "!=")]
)
def test_existence_test_compares_a_count_with_zero(negate, op):
    count = AggregateExpression("COUNT", node("x"))
    exists = ExistsExpression(count, negate)
    assert isinstance(exists, Expression)
    assert exists.left is count and exists._agg is count
    assert (exists.op, exists.right) == (op, 0)


def test_existence_refinements_land_in_the_aggregate():
    count = AggregateExpression("COUNT", node("x"))
    exists = ExistsExpression(count, False)
    refined = exists.where(node("c") > 1).per(node("g"))
    assert repr(refined) == "(COUNT(x()) FILTER ([(c() > 1)]) GROUP BY [g()] != 0)"
    assert repr(exists) == "(COUNT(x()) != 0)"
    assert repr(ExistsExpression(None, False)) == "(None != 0)"
    with pytest.raises(ValueError, match="PerBuilder"):
        exists.per(per(node("h")))
    assert count._per == []


def test_exists_over_a_bare_string_names_count():
    with pytest.raises(TypeError, match=r"^count\('x'\) received a bare string"):
        ExistsExpression(AggregateExpression("COUNT", "x"), False)


def test_aggregate_displays_a_concept_by_its_placeholder():
    person = Concept(make_model(), "Person")
    assert repr(AggregateExpression("COUNT", person)) == "COUNT({Concept:Person})"
