"""Partition pruning: queries over partitioned concepts answer the same with the
pass on and off, the pass adds the one surviving partition's condition (or an
always-false one) where it can, and what it cannot read leaves every partition
alive."""

from __future__ import annotations

import random
from collections import Counter

import pandas as pd
import pytest
from people_rows import plain_value

from korvo_duckdb import Integer, String
from korvo_duckdb.expression import Expression
from korvo_duckdb.optimizer import partition
from korvo_duckdb.optimizer.partition import (
    collect_knowns,
    evaluate_expression,
    make_partition_condition,
    max_lower,
    optimize_semantic_partitioning,
    prune_redundant_bound,
)


def _bag(frame) -> Counter:
    return Counter(tuple(plain_value(v) for v in row) for row in frame.itertuples(index=False))


def _answer(model, query) -> Counter:
    model.compile_state.plan_cache.clear()
    return _bag(query.to_df())


def _answer_off(model, query, monkeypatch) -> Counter:
    with monkeypatch.context() as patch:
        patch.setattr(partition, "optimize_semantic_partitioning", lambda f, p, m: (f, False))
        return _answer(model, query)


def _orders(model, partitions: dict, partition_by: str = "year", rows: list | None = None):
    Order = model.Concept(
        "Order", identify_by={"id": Integer}, partition_by=partition_by, partitions=partitions
    )
    Order.year = model.Property(f"{Order} has {Integer:year}")
    Order.amount = model.Property(f"{Order} has {Integer:amount}")
    Order.status = model.Property(f"{Order} has {String:status}")
    rows = rows if rows is not None else _rows(random.Random(0), 12)
    model.define(*(Order.new(**{k: v for k, v in row.items() if v is not None}) for row in rows))
    return Order, pd.DataFrame(rows)


def _rows(rng: random.Random, count: int, amounts: tuple = (0, 150, 999, 1000, 1500, 4000)):
    """Rows whose years and amounts fall in the partitions the tests declare."""
    return [
        {
            "id": i,
            "year": rng.choice([2022, 2023, 2024]),
            "amount": rng.choice(amounts),
            "status": rng.choice(["open", "shut", "5"]),
        }
        for i in range(1, count + 1)
    ]


def _added(query) -> list:
    filters, _flag = optimize_semantic_partitioning(
        list(query.filters), list(query.projections), query.model
    )
    return [canonical for canonical in map(repr, filters[len(query.filters) :])]


# ----------------------------------------------------------------------
# Answers and firing
# ----------------------------------------------------------------------


YEARS = {"y2022": 2022, "y2023": 2023, "y2024": 2024}
AMOUNTS = {"small": (None, 1000), "large": (1000, None)}
RANGES = {"low": (0, 1000), "high": (1000, 5000)}


@pytest.mark.parametrize(
    ("partitions", "by", "condition", "expected_added", "keep"),
    [
        (YEARS, "year", lambda o: o.year >= 2024, ["(Order_", "year = 2024)"], "year >= 2024"),
        (YEARS, "year", lambda o: o.year > 2030, ["(1 == 2)"], "year > 2030"),
        (YEARS, "year", lambda o: o.year == 2023, [], "year == 2023"),
        (YEARS, "year", lambda o: o.amount > 5, [], "amount > 5"),
        (AMOUNTS, "amount", lambda o: o.amount > 1500, [], "amount > 1500"),
        (AMOUNTS, "amount", lambda o: o.amount < 999, [], "amount < 999"),
        (AMOUNTS, "amount", lambda o: (o.amount >= 150) & (o.amount <= 999), [], None),
        # the implied upper half is pruned, the lower half is what the filters lack
        (RANGES, "amount", lambda o: o.amount < 1000, ["amount >= 0)"], "amount < 1000"),
    ],
)
def test_pruned_queries_answer_as_pandas_and_as_without_the_pass(
    model, monkeypatch, partitions, by, condition, expected_added, keep
):
    Order, frame = _orders(model, partitions, by)
    o = Order.ref()
    query = model.where(condition(o)).select(o.id)
    added = " ".join(_added(query))
    for piece in expected_added:
        assert piece in added
    if not expected_added:
        assert added == ""
    expected = Counter(
        (int(i),) for i in frame.query(keep if keep else "amount >= 150 and amount <= 999")["id"]
    )
    assert _answer(model, query) == expected
    assert _answer_off(model, query, monkeypatch) == expected


def test_partitions_given_after_the_declaration_prune_too(model):
    # Declared plain and queried once, then partitioned: the later queries prune.
    Order, frame = _orders(model, {}, partition_by=None)
    o = Order.ref()
    query = model.where(o.year >= 2024).select(o.id)
    expected = Counter((int(i),) for i in frame.query("year >= 2024")["id"])
    assert _answer(model, query) == expected
    assert _added(query) == []
    Order.partition_by = "year"
    Order.partitions = YEARS
    assert "year = 2024)" in " ".join(_added(query))
    assert _answer(model, query) == expected


def test_requirement_refutes_a_partition(model, monkeypatch):
    rows = [r for r in _rows(random.Random(3), 14) if r["amount"] < 1000]
    Order, frame = _orders(model, AMOUNTS, "amount", rows)
    model.require(Order.amount < 1000)
    o = Order.ref()
    query = model.where(o.status == "open").select(o.id)
    assert any("amount < 1000" in text for text in _added(query))
    expected = Counter((int(i),) for i in frame[frame.status == "open"]["id"])
    assert _answer(model, query) == expected == _answer_off(model, query, monkeypatch)
    # the requirement and a filter above it leave no partition: an empty answer
    query = model.where(o.amount > 1500).select(o.id)
    assert _added(query) == ["(1 == 2)"]
    assert _answer(model, query) == Counter()


@pytest.mark.parametrize("seed", range(8))
def test_random_filters_answer_alike_with_pruning_on_and_off(model, monkeypatch, seed):
    rng = random.Random(seed)
    partitions = rng.choice(
        [YEARS, AMOUNTS, {"mid": (500, 1500), "rest": 0}, {"all": (None, None), "y": 2023}]
    )
    by = "year" if partitions is YEARS else "amount"
    amounts = (0, 500, 999, 1000) if "mid" in partitions else (0, 150, 999, 1000, 1500, 4000)
    Order, _frame = _orders(model, partitions, by, _rows(rng, rng.randint(3, 15), amounts))
    o = Order.ref()
    ops = [
        lambda p, k: p > k,
        lambda p, k: p >= k,
        lambda p, k: p < k,
        lambda p, k: p <= k,
        lambda p, k: p == k,
        lambda p, k: p != k,
    ]
    values = {"year": [2021, 2022, 2023, 2024, 2025], "amount": [0, 500, 999, 1000, 1500, 5000]}
    for _ in range(10):
        conditions = []
        for _ in range(rng.randint(1, 3)):
            prop = rng.choice(["year", "amount"])
            term = rng.choice(ops)(getattr(o, prop), rng.choice(values[prop]))
            if rng.random() < 0.2:
                term = term | (o.status == "open")
            elif rng.random() < 0.2:
                term = ~term
            conditions.append(term)
        query = model.where(*conditions).select(o.id)
        on, off = _answer(model, query), _answer_off(model, query, monkeypatch)
        assert on == off, f"seed {seed}: {conditions} over {partitions}"


# ----------------------------------------------------------------------
# What the pass cannot read leaves every partition alive
# ----------------------------------------------------------------------


def test_partitions_open_at_both_ends_keep_every_row(model, monkeypatch):
    Order, frame = _orders(model, {"everything": (None, None)})
    o = Order.ref()
    query = model.where(o.year >= 2023).select(o.id)
    assert _added(query) == []
    expected = Counter((int(i),) for i in frame[frame.year >= 2023]["id"])
    assert _answer(model, query) == expected


def test_text_against_number_is_undecided_not_an_error(model, monkeypatch):
    Order, frame = _orders(model, {"a": "open", "b": "shut"}, "status")
    o = Order.ref()
    # a text partition value against a numeric filter bound: no ordering, no refutation
    query = model.where(o.status >= "p", o.status != "5").select(o.id)
    expected = Counter(
        (int(i),) for i in frame[(frame.status >= "p") & (frame.status != "5")]["id"]
    )
    assert _answer(model, query) == expected == _answer_off(model, query, monkeypatch)
    # evaluation and bound merging never raise across kinds
    x = o.amount
    knowns = collect_knowns([x > 5, Expression(x, ">", "abc")])
    assert knowns[1][f"{o.alias}.amount"]["lower"] == (5, False)
    assert evaluate_expression(x > 5, {f"{o.alias}.amount": "abc"}, {}) is None
    assert evaluate_expression(x == 5, {f"{o.alias}.amount": "abc"}, {}) is False
    assert evaluate_expression(Expression(x, "=", "z"), {}, knowns[1]) is None
    assert max_lower(("a", True), (3, False)) == ("a", True)


# ----------------------------------------------------------------------
# The pieces, where their answers are easy to get wrong
# ----------------------------------------------------------------------


def test_bounds_decide_comparisons(model):
    Order, _ = _orders(model, {})
    o = Order.ref()
    x = o.amount
    key = f"{o.alias}.amount"

    def ev(expr, lower=None, upper=None, value=None):
        values = {key: value} if value is not None else {}
        return evaluate_expression(expr, values, {key: {"lower": lower, "upper": upper}})

    cases = [
        (x == 50, (100, True), None, None, False),
        (x == 50, (50, True), None, None, None),
        (x == 50, None, (50, False), None, False),
        (x > 10, (11, True), None, None, True),
        (x > 10, (10, False), None, None, True),
        (x > 10, (10, True), None, None, None),  # x >= 10 does not prove x > 10
        (x > 10, None, (10, True), None, False),
        (x < 10, None, (10, True), None, None),
        (x >= 10, None, (10, False), None, False),
        (x < 10, (10, False), None, None, False),
        (x <= 10, (10, False), None, None, False),
        (x != 3, (5, True), None, None, None),
        (x == 5, None, None, 5.0, True),
        (x == 5, None, None, "5", False),
        (x == 1, None, None, True, True),
    ]
    for expr, lower, upper, value, expected in cases:
        assert ev(expr, lower, upper, value) is expected, (expr, lower, upper, value)
    assert evaluate_expression(Expression(1, "==", 2), {}, {}) is False
    assert evaluate_expression((x > 1) | (x < 0), {key: 5}, {}) is True


def test_conditions_and_pruning_of_implied_halves(model):
    Order, _ = _orders(model, {})
    o = Order.ref()
    key = f"{o.alias}.amount"
    assert repr(make_partition_condition(o, "amount", (0, 100))).count("&") == 1
    assert make_partition_condition(o, "amount", (None, None)) is None
    assert make_partition_condition(o, "amount", (1, 2, 3)).op == "="
    half = o.amount >= 100
    for known, dropped in [((120, False), True), ((100, True), True), ((90, True), False)]:
        bounds = {key: {"lower": known, "upper": None}}
        assert (prune_redundant_bound(half, bounds) is None) is dropped
    both = make_partition_condition(o, "amount", (0, 100))
    bounds = {key: {"lower": (5, True), "upper": None}}
    assert repr(prune_redundant_bound(both, bounds)) == repr(o.amount < 100)
    with pytest.raises(AttributeError, match="partition_by"):
        make_partition_condition(o, "no_such", 1)
