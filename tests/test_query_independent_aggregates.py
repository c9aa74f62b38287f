"""Ungrouped aggregates over an embedded query and another source answer as scalar subqueries do."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer
from korvo_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from korvo_duckdb.semantic_helpers import union
from korvo_duckdb.std.aggregates import count
from korvo_duckdb.std.aggregates import sum as sum_


@pytest.fixture
def world(model):
    """Six pets; spends 5, 7, 9; the union of spends over 6 and under 6 is all three."""
    pet = model.Concept("Pet", identify_by={"id": Integer})
    spend = model.Concept("Spend", identify_by={"id": Integer})
    spend.amount = model.Property(f"{spend} has {Integer:amount}")
    model.define(*(pet.new(id=i) for i in range(6)))
    model.define(*(spend.new(id=i, amount=a) for i, a in enumerate([5, 7, 9])))
    both = union(
        model.where(spend.amount > 6).select(spend.id, spend.amount),
        model.where(spend.amount < 6).select(spend.id, spend.amount),
    )
    return model, pet, spend, both


def test_each_aggregate_is_computed_over_its_own_source(world):
    model, pet, spend, both = world
    query = model.select(sum_(both[1]).alias("s"), count(pet).alias("n"))
    hand = model.con.execute(
        "SELECT (SELECT sum(amount) FROM spend), (SELECT count(*) FROM pet)"
    ).fetchall()
    frame = query.to_df()
    assert list(frame.columns) == ["s", "n"]
    assert [tuple(r) for r in frame.itertuples(index=False)] == hand == [(21, 6)]
    # One embedded query read by every projection and filter: the filter goes to each part.
    filtered = model.where(both[1] > 6).select(sum_(both[1]).alias("s"), count(both[0]).alias("a"))
    frame = filtered.to_df()
    assert [tuple(r) for r in frame.itertuples(index=False)] == [(16, 2)]
    # Clashing names are told apart as the engine does.
    twice = model.select(sum_(both[1]).alias("a"), count(pet).alias("a")).to_df()
    assert list(twice.columns) == ["a", "a_1"]


def test_shapes_the_ordinary_road_answers_or_refuses_are_declined(world):
    model, pet, spend, both = world
    declined = {
        "one projection": model.select(sum_(both[1]).alias("s")),
        "base concepts only": model.select(count(pet).alias("n"), sum_(spend.amount).alias("s")),
        "a filter over two sources": model.where(both[1] > 6).select(
            sum_(both[1]).alias("s"), count(pet).alias("n")
        ),
        "a plain column": model.select(sum_(both[1]).alias("s"), spend.amount),
        "a grouped aggregate": model.select(
            sum_(both[1]).alias("s"), count(pet).per(spend).alias("n")
        ),
    }
    for name, query in declined.items():
        assert split_independent_scalar_aggregates(query) is None, name
    marked = model.select(sum_(both[1]).alias("s"), count(pet).alias("n"))
    marked._independent_aggregate_split = True
    assert split_independent_scalar_aggregates(marked) is None
