"""Aliases, function calls, traversal assertions and DISTINCT projections."""

from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model, member

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    FunctionCallExpression,
    PropertyReference,
)
from korvo_duckdb.types import Integer

TO_SQL_MESSAGE = "to_sql is only supported on DistinctExpression wrapping a Query object"


def query_returning(sql):
    return SimpleNamespace(to_sql=lambda: sql)


def test_alias_builds_a_new_node_over_the_receiver_each_time():
    least = FunctionCallExpression("least", [1, 2])
    first, second = least.alias("lo"), least.alias("lo")
    assert first is not second
    assert first.expr is least and second.expr is least
    assert repr(first) == "least(1, 2) AS lo"
    assert least.__dict__ == {"func_name": "least", "args": [1, 2]}


@pytest.mark.parametrize(("name", "shown"), [(7, "x() AS 7"), (None, "x() AS None")])
def test_alias_keeps_a_name_that_is_not_text(name, shown):
    node = FunctionCallExpression("x", []).alias(name)
    assert node.alias_name is name and repr(node) == shown


def test_function_call_displays_its_arguments_as_plain_text():
    assert repr(FunctionCallExpression("least", [])) == "least()"
    assert repr(FunctionCallExpression("least", ["a", "b"])) == "least(a, b)"


def test_function_call_keeps_the_callers_list():
    args = [1]
    node = FunctionCallExpression("greatest", args)
    args.append(2)
    assert node.args is args and str(node) == "greatest(1, 2)"


def test_traversal_assertion_without_arguments_targets_true():
    order = Concept(make_model(), "Order")
    call = PropertyReference(order, "customer", member())()
    assert call.target is True
    assert repr(call) == "{Concept:Order}.customer(True)"


def test_distinct_shows_plain_text_and_alias_shows_the_placeholder():
    age = Integer.ref("age")
    assert repr(DistinctExpression((age,))) == "DISTINCT age"
    assert repr(AliasedExpression(age, "a")) == "{Primitive:Integer:age} AS a"
    assert repr(DistinctExpression((age, 3))) == "DISTINCT age, 3"
    assert repr(DistinctExpression(())) == "DISTINCT "


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("  select a FROM t", "SELECT DISTINCT a FROM t"),
        ("SELECT a FROM t\n", "SELECT DISTINCT a FROM t\n"),
        ("Select a", "SELECT DISTINCT a"),
        ("WITH q AS (SELECT 1) SELECT * FROM q", "WITH q AS (SELECT 1) SELECT * FROM q"),
        ("SELECT\na FROM t", "SELECT\na FROM t"),
        ("SELECTa", "SELECTa"),
        (" select distinct a", " select distinct a"),
    ],
)
def test_to_sql_adds_distinct_to_the_wrapped_query(sql, expected):
    assert DistinctExpression((query_returning(sql),)).to_sql() == expected


def test_to_sql_runs_the_query_afresh_and_nests():
    texts = iter(["SELECT a", "SELECT b"])
    query = SimpleNamespace(to_sql=lambda: next(texts))
    distinct = DistinctExpression((query,))
    assert (distinct.to_sql(), distinct.to_sql()) == ("SELECT DISTINCT a", "SELECT DISTINCT b")
    outer = DistinctExpression((DistinctExpression((query_returning("SELECT c"),)),))
    # A second DISTINCT would be a syntax error; one is enough.
    assert outer.to_sql() == "SELECT DISTINCT c"


@pytest.mark.parametrize(
    "exprs",
    [
        (),
        (query_returning("SELECT a"), query_returning("SELECT b")),
        (5,),
        (PropertyReference(None, "p", member()),),
    ],
    ids=["no items", "two items", "plain value", "property reference"],
)
def test_to_sql_refuses_anything_but_one_query(exprs):
    with pytest.raises(NotImplementedError) as raised:
        DistinctExpression(exprs).to_sql()
    assert str(raised.value) == TO_SQL_MESSAGE


def test_to_sql_passes_on_the_wrapped_querys_failure():
    def failing():
        raise RuntimeError("compile failed")

    with pytest.raises(RuntimeError, match="compile failed"):
        DistinctExpression((SimpleNamespace(to_sql=failing),)).to_sql()
