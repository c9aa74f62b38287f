"""Case-when chains: `where(c).select(v) | ... | default` as one fallback node."""

import types

import pytest
from dsl_stand_ins import make_model, member

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import AliasedExpression, Expression, FunctionCallExpression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.query import Query
from korvo_duckdb.query_postprocess import _case_chain_arm_value, _CaseChain
from korvo_duckdb.std.aggregates import TopExpression
from korvo_duckdb.types import Float, String
from korvo_duckdb.union_query import UnionQuery

ONE_VALUE_MESSAGE = "`|` case-when arms must select() exactly one value"
MIXED_MESSAGE_START = "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...))"


@pytest.fixture
def w():
    """Orders with an amount and a status."""
    model = make_model()
    order = Concept(model, "Order")
    order.amount = member(target_type=Float)
    order.status = member(target_type=String)
    return types.SimpleNamespace(model=model, Order=order)


def arm(w, value, *conditions):
    return Query(w.model, list(conditions)).select(value)


def count(arg):
    return AggregateExpression("COUNT", arg)


def assert_carrier_of(carrier, query):
    assert type(carrier) is AggregateExpression and carrier.func == ""
    assert carrier.arg is query.projections[0]
    assert carrier._filters == query.filters and carrier._filters is not query.filters
    assert carrier._per == []


# -- building chains ----------------------------------------------------------


def test_query_then_default(w):
    big = arm(w, w.Order.amount, w.Order.amount > 100)
    chain = big | 0
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 2
    assert_carrier_of(chain.arms[0], big)
    assert chain.arms[1] == 0


def test_a_leading_literal_stays_first(w):
    big = arm(w, w.Order.amount, w.Order.amount > 100)
    chain = 0 | big
    assert chain.arms[0] == 0
    assert_carrier_of(chain.arms[1], big)


def test_chains_flatten_however_they_are_grouped(w):
    q1, q2, q3 = (arm(w, w.Order.amount, w.Order.amount > n) for n in (1, 2, 3))
    left_to_right = q1 | q2 | q3 | 0
    grouped = (q1 | q2) | (q3 | 0)
    for chain in (left_to_right, grouped):
        assert [_case_chain_arm_value(a) for a in chain.arms] == [w.Order.amount] * 3 + [0]
        assert [a._filters[0].right for a in chain.arms[:3]] == [1, 2, 3]


def test_a_chain_right_of_a_query_stays_one_nested_arm(w):
    q1, q2, q3 = (arm(w, w.Order.amount, w.Order.amount > n) for n in (1, 2, 3))
    inner = q2 | q3
    chain = q1 | inner
    assert len(chain.arms) == 2 and chain.arms[1] is inner


def test_combining_never_changes_an_operand(w):
    query = arm(w, w.Order.amount, w.Order.amount > 1)
    first = query | 1
    arms_before = list(first.arms)
    second = first | 0
    third = 5 | first
    assert first.arms == arms_before and len(second.arms) == 3 and len(third.arms) == 3
    assert query.projections == [w.Order.amount] and len(query.filters) == 1


def test_an_arm_query_keeps_its_value_as_selected(w):
    labelled = w.Order.status.alias("label")
    chain = arm(w, labelled, w.Order.amount > 1) | arm(w, "small") | "none"
    assert chain.arms[0].arg is labelled and isinstance(chain.arms[0].arg, AliasedExpression)
    assert chain.arms[1].arg == "small" and chain.arms[1]._filters == []


def test_an_expression_left_of_a_query_is_a_disjunction(w):
    query = arm(w, w.Order.amount)
    result = (w.Order.amount > 1) | query
    assert type(result) is Expression and result.op == "|" and result.right is query


def test_a_chain_is_an_ordinary_expression(w):
    chain = arm(w, w.Order.amount, w.Order.amount > 1) | 0
    assert isinstance(chain.alias("bucket"), AliasedExpression)
    assert isinstance(chain > 5, Expression)


@pytest.mark.parametrize("projections", [[], ["a", "b"]])
@pytest.mark.parametrize(
    "combine", [lambda q: q | 0, lambda q: 0 | q], ids=["query-left", "query-right"]
)
def test_an_operand_query_must_select_one_value(w, projections, combine):
    query = Query(w.model).select(*projections)
    with pytest.raises(ValueError) as raised:
        combine(query)
    assert str(raised.value) == ONE_VALUE_MESSAGE


def test_a_bad_operand_on_either_side_of_a_chain_is_refused(w):
    chain = arm(w, 1, w.Order.amount > 1) | 0
    two_values = Query(w.model).select(1, 2)
    with pytest.raises(ValueError, match="exactly one value"):
        chain | two_values
    with pytest.raises(ValueError, match="exactly one value"):
        two_values | chain


# -- mixing aggregate and per-row arms ----------------------------------------------


@pytest.mark.parametrize(
    "other_value",
    [
        pytest.param(lambda w: 0, id="literal"),
        pytest.param(lambda w: "none", id="string"),
        pytest.param(lambda w: Expression(1, "+", 2), id="constant-expression"),
        pytest.param(lambda w: Parameter("fallback"), id="parameter"),
        pytest.param(lambda w: arm(w, count(w.Order.amount)), id="another-aggregate"),
        pytest.param(
            lambda w: arm(w, Query(w.model).select(w.Order.amount)), id="nested-query-value"
        ),
    ],
)
def test_an_aggregate_arm_accepts_values_that_read_no_row(w, other_value):
    # The aggregate arm's own conditions read columns: only values are examined.
    chain = arm(w, count(w.Order), w.Order.status == "open") | other_value(w)
    assert len(chain.arms) == 2


@pytest.mark.parametrize(
    "per_row_value",
    [
        pytest.param(lambda w: w.Order.amount, id="property"),
        pytest.param(lambda w: w.Order, id="concept"),
        pytest.param(lambda w: w.Order.ref("o"), id="variable"),
        pytest.param(lambda w: FunctionCallExpression("upper", [[w.Order.status]]), id="call"),
        pytest.param(lambda w: arm(w, w.Order.amount) | 0, id="nested-chain"),
        pytest.param(lambda w: UnionQuery([Query(w.model)])[0], id="union-column"),
    ],
)
def test_an_aggregate_arm_refuses_a_per_row_value(w, per_row_value):
    with pytest.raises(ValueError) as raised:
        arm(w, count(w.Order), w.Order.amount > 1) | arm(w, per_row_value(w))
    assert str(raised.value).startswith(MIXED_MESSAGE_START)


def test_mixing_is_refused_by_the_pipe_that_brings_the_arms_together(w):
    per_row = arm(w, w.Order.amount, w.Order.amount > 1) | 0
    aggregate = arm(w, count(w.Order)) | 0
    with pytest.raises(ValueError, match="can't mix an aggregate arm"):
        per_row | aggregate
    with pytest.raises(ValueError, match="can't mix an aggregate arm"):
        arm(w, TopExpression(3, (w.Order.amount,))) | w.Order.status
    assert len(per_row.arms) == 2 and len(aggregate.arms) == 2


def test_an_empty_chain_is_valid():
    assert _CaseChain([]).arms == []
