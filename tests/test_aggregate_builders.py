"""The aggregate, ranking, row-limit and window builders: the nodes they make,
what they refuse, and queries built with them answering as pandas does."""

from __future__ import annotations

import pandas as pd
import pytest

import korvo_duckdb
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import ExistsExpression, FunctionCallExpression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.std import aggregates as ag
from korvo_duckdb.types import Integer, String

PLAIN = [
    "count", "sum", "min", "max", "avg", "product", "stddev_samp", "median", "mode", "entropy",
    "stddev_pop", "var_pop", "var_samp", "approx_count_distinct",
]  # fmt: skip


@pytest.mark.parametrize("name", PLAIN)
def test_plain_aggregates_keep_the_last_argument_and_the_rest_as_over(name):
    build = getattr(ag, name)
    none, one, three = build(), build(1), build("a", "b", 3)
    assert none.func == one.func == name.upper()
    assert none.arg is None and one.arg == 1 and three.arg == 3
    assert not hasattr(one, "_over") and not hasattr(none, "_over")
    assert three._over == ["a", "b"]
    assert one._per == [] and one._filters == []


def test_string_join_keeps_its_separator():
    assert ag.string_join(1)._sep == ","
    joined = ag.string_join(1, 2, sep="; ")
    assert (joined.func, joined.arg, joined._sep, joined._over) == ("STRING_JOIN", 2, "; ", [1])
    assert not hasattr(ag.count(1), "_sep")


def test_existence_tests_are_counts_compared_with_zero():
    yes, no = ag.exists(1), ag.not_exists(1)
    assert isinstance(yes, ExistsExpression) and (yes.op, yes.right, no.op) == ("!=", 0, "==")
    assert yes.left is yes._agg and yes._agg.func == "COUNT"
    refined = yes.where(2).per(3)
    assert isinstance(refined, ExistsExpression) and refined.left is refined._agg
    assert (refined._agg._filters, refined._agg._per, refined.op) == ([2], [3], "!=")
    assert (yes._agg._filters, yes._agg._per) == ([], [])
    assert no.where(2).op == "=="


def test_per_builder_makes_fresh_grouped_aggregates():
    builder = ag.per("g1", "g2")
    first, second = builder.count(), builder.sum(5)
    assert isinstance(first, AggregateExpression) and first is not builder.count()
    assert (first.func, first.arg, first._per) == ("COUNT", None, ["g1", "g2"])
    assert (second.func, second.arg, second._per) == ("SUM", 5, ["g1", "g2"])
    assert [builder.min(1).func, builder.max(1).func, builder.avg(1).func] == ["MIN", "MAX", "AVG"]
    with pytest.raises(ValueError, match="PerBuilder"):
        ag.per(ag.per("g")).count()


def test_grouping_functions_refuse_a_bare_concept(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.size = model.Property(f"{Item} has {Integer:size}")
    node = ag.grouping_id(Item.size, Item.id)
    assert (
        isinstance(node, FunctionCallExpression)
        and node.func_name == "grouping_id"
        and len(node.args) == 2
    )
    with pytest.raises(
        TypeError, match=r"^grouping\(\) requires a specific property, not a bare concept"
    ):
        ag.grouping(Item.size, Item)


@pytest.mark.parametrize(
    ("k", "error", "text"),
    [
        (-1, ValueError, r"require a non-negative k -- got -1\. \"at most k rows\""),
        (2.5, TypeError, r"require an integer \(or Parameter\) k, got 2\.5$"),
        ("3", TypeError, r"got '3'$"),
    ],
)
def test_row_limits_refuse_a_k_that_is_not_a_count(k, error, text):
    with pytest.raises(error, match=text):
        ag.top(k, 1)


def test_row_limits_and_orderings():
    assert ag.top(0, 1).limit == 0 and isinstance(ag.bottom(Parameter("k"), 1).limit, Parameter)
    assert [ag.bottom(1).kind, ag.top_distinct(1).kind, ag.bottom_distinct(1).kind, ag.limit(1).kind] == [
        "bottom", "top_distinct", "bottom_distinct", "top",
    ]  # fmt: skip
    ordered = ag.order_by("x", ag.desc("y"))
    assert ordered.limit is None
    assert [(key.expr, key.direction) for key in ordered.sort_keys] == [("x", "ASC"), ("y", "DESC")]
    with pytest.raises(ValueError, match=r"^order_by\(\.\.\.\) cannot be combined with \.per"):
        ordered.per("g")
    ranked = ag.dense_rank(ag.desc("x")).per("a").per("b")
    assert (ranked.func, ranked.grouping) == ("dense_rank", ["a", "b"])


def test_window_builders(model):
    Item = model.Concept("Item", identify_by={"id": Integer})
    Item.label = model.Property(f"{Item} has {String:label}")
    assert [ag.cummax_asc(1).func, ag.cummin_asc(1).func, ag.min_over(1).func] == [
        "max",
        "min",
        "min",
    ]
    assert ag.count_over().arg is None and ag.count_over().func == "count"
    lagged = ag.lag(1, "k1", "k2")
    assert (lagged.offset, lagged.default, lagged.sort_keys) == (1, None, ("k1", "k2"))
    led = ag.lead(1, "k", offset=2, default=0)
    assert (led.func, led.offset, led.default) == ("lead", 2, 0)
    assert (ag.nth_value(1, 2, "k").index, ag.first_value(1, "k").index) == (2, None)
    for name in ("sum_over", "avg_over", "cumsum_asc"):
        with pytest.raises(ValueError, match=name):
            getattr(ag, name)(Item.label)
    ag.max_over(Item.label)
    node = ag.sum_over(1)
    with pytest.raises(NotImplementedError, match=r"^this window-broadcast aggregate's \.where"):
        node.where()
    assert node.grouping == [] and node.per("a").grouping == ["a"] and node.grouping == []


def test_the_package_publishes_every_name():
    assert len(ag.PUBLIC_NAMES) == 45 and "per" not in ag.PUBLIC_NAMES
    for name in ag.PUBLIC_NAMES:
        assert getattr(korvo_duckdb, name) is getattr(ag, name)


@pytest.fixture
def shop(model):
    Customer = model.Concept("Customer", identify_by={"id": Integer})
    Order = model.Concept("Order", identify_by={"oid": Integer})
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    Order.cust = model.Property(f"{Order} has {Integer:cust}")
    orders = pd.DataFrame(
        {"oid": [10, 11, 12, 13], "amount": [50, 70, 5, 20], "cust": [1, 1, 2, 1]}
    )
    model.define(*(Customer.new(id=i) for i in (1, 2, 3)))
    model.define(*(Order.new(oid=r.oid, amount=r.amount, cust=r.cust) for r in orders.itertuples()))
    return Customer, Order, orders


def test_built_aggregates_answer_as_pandas(model, shop):
    Customer, Order, orders = shop
    got = (
        model.where(Order.cust == Customer.id)
        .select(Customer.id, ag.sum(Order.amount).per(Customer), ag.count(Order).per(Customer))
        .to_df()
        .sort_values("id")
    )
    grouped = orders.groupby("cust")["amount"]
    assert got.iloc[:, 1].astype(int).tolist() == grouped.sum().tolist()
    assert got.iloc[:, 2].tolist() == grouped.size().tolist()


def test_built_existence_tests_answer_as_pandas(model, shop):
    Customer, Order, orders = shop
    big = orders[orders.amount > 40].cust.unique().tolist()
    having = model.where(
        ag.exists(Order).where(Order.cust == Customer.id, Order.amount > 40)
    ).select(Customer.id)
    lacking = model.where(
        ag.not_exists(Order).where(Order.cust == Customer.id, Order.amount > 40)
    ).select(Customer.id)
    assert sorted(having.to_df().iloc[:, 0]) == sorted(big)
    assert sorted(lacking.to_df().iloc[:, 0]) == sorted({1, 2, 3} - set(big))
