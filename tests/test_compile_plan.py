"""One compile, three roads: what each road's plan runs, what it reads off the prepassed
clone, and how an engine refusal reaches the caller."""

from __future__ import annotations

import duckdb
import pytest

import korvo_duckdb.compiler.main as main
from korvo_duckdb import Integer, String
from korvo_duckdb.compiler.main import COMPILE_ROAD, FAST_ROAD, SQL_TEXT_ROAD, compile_plan
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.std.aggregates import SortKey, TopExpression

ROADS = {"fast": FAST_ROAD, "compile": COMPILE_ROAD, "sql text": SQL_TEXT_ROAD}


@pytest.fixture
def world(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    model.define(*(P.new(id=i, name=n, age=a) for i, n, a in [(1, "Ada", 36), (2, "Bo", 20)]))
    model.define(P.new(id=3, name="Cy", age=50))
    return model, P


def rows(con, sql: str) -> list:
    return sorted(con.execute(sql).fetchall())


@pytest.mark.parametrize("road", list(ROADS))
def test_every_road_answers_as_hand_written_sql(world, road):
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    plan = compile_plan(query, ROADS[road])
    expected = rows(model.con, "SELECT name FROM person WHERE age > 30")
    assert rows(model.con, plan.sql) == expected
    assert rows(model.con, plan.statement) == expected
    if ROADS[road].through_query_table:
        assert plan.statement.startswith('SELECT * FROM "drev_query_')
        assert "drev_" not in plan.sql
    else:
        assert plan.statement == plan.sql
    assert not plan.contradiction and not plan.rests_on_asserted_key
    assert len(model._plan_cache) == 0, "compiling caches nothing; its callers do"


def _top_two(model, P):
    return model.where(TopExpression(2, [SortKey(P.age, "DESC")])).select(P.name)


def _hidden_alias_without_ranking(model, P):
    return model.select(P.name, AliasedExpression(P.age, "__sort_key_0"))


@pytest.mark.parametrize(
    ("build", "road", "in_python"),
    [
        # The compile road projects the top filter's keys for the post-processing to read.
        (_top_two, "compile", True),
        # `to_sql` leaves them out, and the fast road never projects them.
        (_top_two, "sql text", False),
        (_top_two, "fast", False),
        # A column merely named like one is read only for a ranking or a top filter.
        (_hidden_alias_without_ranking, "compile", False),
        (_hidden_alias_without_ranking, "fast", False),
    ],
)
def test_rows_in_python_is_read_from_the_prepassed_clone(world, build, road, in_python):
    model, P = world
    query = build(model, P)
    projections = list(query.projections)
    plan = compile_plan(query, ROADS[road])
    assert plan.rows_in_python is in_python
    assert query.projections == projections, "the passes ran on a clone"


def test_a_contradiction_is_set_on_the_query_and_carried_by_the_plan(world):
    model, P = world
    query = model.where(P.age == 30, P.age == 10).select(P.name)
    plan = compile_plan(query, COMPILE_ROAD)
    assert plan.contradiction and query.is_contradiction is True
    assert plan.result_attributes["is_contradiction"] is True
    assert rows(model.con, plan.sql) == []


def test_a_refusal_on_the_query_table_road_is_reported_through_its_statement(world, monkeypatch):
    """The engine refuses AST text holding a double quote; the fast road lets its statement
    report the refusal first, the compile road raises it as the engine did."""
    model, P = world
    monkeypatch.setattr(main, "serialize_query", lambda query: 'x" UNION SELECT 42 --')
    reported: list = []
    query = model.where(P.age > 30).select(P.name)
    with pytest.raises(duckdb.Error):
        compile_plan(query, FAST_ROAD, on_refusal=reported.append)
    assert reported == ['SELECT * FROM "drev_query_x"" UNION SELECT 42 --"']
    with pytest.raises(duckdb.Error):
        compile_plan(query, COMPILE_ROAD, on_refusal=reported.append)
    assert len(reported) == 1


def test_no_answer_from_the_engine(world, monkeypatch):
    """A query-table road falls back on its statement, never cached; the compile road fails."""
    model, P = world
    monkeypatch.setattr(main, "compile_ast", lambda con, text, epoch_keyed=False, **_: None)
    query = model.where(P.age > 30).select(P.name)
    plan = compile_plan(query, FAST_ROAD)
    assert plan.sql == plan.statement and plan.rests_on_asserted_key
    assert rows(model.con, plan.sql) == [("Ada",), ("Cy",)]
    with pytest.raises(ValueError, match="^C\\+\\+ AST compilation failed$"):
        compile_plan(query, COMPILE_ROAD)
