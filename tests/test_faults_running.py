"""Running queries: set operations used as filters, their SQL text, and parameter values
beside filters the engine proves contradictory; rows against hand-written SQL."""

from __future__ import annotations

import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.semantic_helpers import concat, except_, intersect, union

SET_OPERATIONS = [
    (union, "UNION"),
    (concat, "UNION ALL"),
    (intersect, "INTERSECT"),
    (except_, "EXCEPT"),
]


@pytest.fixture
def world(model):
    """Items (id, n): 1 0, 2 2, 3 1, 4 5, 5 2."""
    P = model.Concept("Item", identify_by={"id": Integer})
    P.n = model.Property(f"{P} has {Integer:n}")
    model.define(*(P.new(id=i, n=n) for i, n in ((1, 0), (2, 2), (3, 1), (4, 5), (5, 2))))
    return model, P


def rows(frame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def sql_rows(model, sql: str, params=None) -> list:
    return sorted(model.con.execute(sql, params or {}).fetchall())


# -- a set operation as a filter, over a variable of the query ----------------------


@pytest.mark.parametrize(("combine", "op"), SET_OPERATIONS)
def test_a_set_operation_filter_over_a_concept_variable(world, combine, op):
    model, P = world
    p = P.ref()
    query = model.where(combine(model.where(p.n > 1), model.where(p.n < 3)), p.id < 5).select(
        p.id.alias("id")
    )
    expected = sql_rows(
        model,
        f"SELECT id FROM item WHERE n > 1 AND id < 5 {op} SELECT id FROM item WHERE n < 3 AND id < 5",
    )
    assert rows(query.to_df()) == expected
    assert sql_rows(model, query.to_sql()) == expected
    # The member queries and the outer query are left as they were.
    assert len(query.filters) == 2


def test_two_variables_of_one_concept_across_the_members(world):
    model, P = world
    a, b = P.ref(), P.ref()
    query = model.where(
        union(model.where(a.n == b.n, a.id < b.id), model.where(a.id == b.id, a.n == 5))
    ).select(a.id.alias("x"), b.id.alias("y"))
    expected = sql_rows(
        model,
        "SELECT a.id, b.id FROM item a, item b WHERE a.n = b.n AND a.id < b.id "
        "UNION SELECT a.id, b.id FROM item a, item b WHERE a.id = b.id AND a.n = 5",
    )
    assert rows(query.to_df()) == expected == [(2, 5), (4, 4)]


# -- aggregates over a set-operation filter: to_df and to_sql agree -----------------


def test_an_aggregate_that_cannot_be_recombined_is_refused_by_to_sql_too(world):
    model, P = world
    query = model.select(kd.count(P)).where(union(model.where(P.n > 1), model.where(P.n == 0)))
    with pytest.raises(NotImplementedError, match="only supported for a single count"):
        query.to_df()
    with pytest.raises(NotImplementedError, match="only supported for a single count"):
        query.to_sql()


@pytest.mark.parametrize(("combine", "op"), SET_OPERATIONS)
def test_the_text_of_a_recombined_count_and_sum_answers_as_to_df(world, combine, op):
    model, P = world
    x = Integer.ref("x")
    members = (model.where(P.n > 0), model.where(P.n < 3))
    flat = f"SELECT n FROM item WHERE n > 0 {op} SELECT n FROM item WHERE n < 3"
    for func, column in (("count", "count_val"), ("sum", "x")):
        query = model.where(combine(*members), Expression(P.n, "=", x)).select(
            AggregateExpression(func, x)
        )
        total = "count(*)" if func == "count" else "sum(n)"
        (expected,) = sql_rows(model, f"SELECT {total} FROM ({flat})")
        assert query.to_df()[column].tolist() == [expected[0]]
        assert sql_rows(model, query.to_sql()) == [expected]


# -- parameter values beside a contradiction ---------------------------------------


def test_a_parameter_beside_a_contradiction_answers_no_rows(world):
    model, P = world
    query = model.where(P.n == 1, P.n == 2, P.id > Parameter("x")).select(P.id)
    assert query.to_df({"x": 0}).empty
    assert query.to_dict({"x": 0}) == []
    # The statement still takes the values it names.
    live = model.where(P.n == 2, P.id > Parameter("x")).select(P.id)
    assert rows(live.to_df({"x": 2})) == [(5,)]


def test_a_set_operation_binds_only_what_its_text_names(world):
    model, P = world
    u = union(
        model.where(P.n == 1, P.n == 2, P.id > Parameter("x")).select(P.id),
        model.where(P.id > Parameter("y")).select(P.id),
    )
    expected = sql_rows(model, "SELECT id FROM item WHERE id > 3")
    assert rows(u.to_df({"x": 0, "y": 3})) == expected
    assert sorted(tuple(r.values()) for r in u.to_dict({"x": 0, "y": 3})) == expected
    # Every member contradictory: nothing is named, nothing is bound.
    dead = union(
        model.where(P.n == 1, P.n == 2, P.id > Parameter("x")).select(P.id),
        model.where(P.n == 3, P.n == 4, P.id < Parameter("y")).select(P.id),
    )
    assert dead.to_df({"x": 0, "y": 3}).empty


def test_a_set_operation_filter_with_a_contradictory_branch_and_parameters(world):
    model, P = world
    members = (
        model.where(P.n == 1, P.n == 2, P.id < Parameter("hi")),
        model.where(P.n > Parameter("lo")),
    )
    query = model.where(union(*members), P.id > Parameter("x")).select(P.id)
    expected = sql_rows(model, "SELECT id FROM item WHERE n > 1 AND id > 2")
    assert rows(query.to_df({"x": 2, "lo": 1, "hi": 9})) == expected
    x = Integer.ref("x")
    counted = model.where(union(*members), Expression(P.n, "=", x)).select(
        AggregateExpression("count", x)
    )
    (expected,) = sql_rows(model, "SELECT count(*) FROM (SELECT DISTINCT n FROM item WHERE n > 1)")
    assert counted.to_df({"lo": 1, "hi": 9})["count_val"].tolist() == [expected[0]]
