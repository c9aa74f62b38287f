"""A warm query (its plan already stored) against the same model's data and schema moving
under it: every answer is checked against hand-written SQL over the same tables."""

from __future__ import annotations

import pandas as pd
import pytest
from db_helpers import record_statements
from people_rows import declare_aged_people

from korvo_duckdb import String
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.std.aggregates import SortKey, TopExpression


@pytest.fixture
def world(model):
    """Persons 1 Ada 36, 2 Bo 20, 3 Cy 50, 4 Dee 41."""
    return declare_aged_people(model)


def names(frame: pd.DataFrame) -> list:
    return sorted(frame["name"])


def sql_names(model, sql: str) -> list:
    return sorted(r[0] for r in model.con.execute(sql).fetchall())


def warm(query_builder):
    """Run the query twice, so that the second run and every later one is a hit."""
    query_builder().to_df()
    return query_builder().to_df()


@pytest.mark.parametrize(
    ("change", "sql"),
    [
        (lambda q, P: q.where(P.age < 45), "SELECT name FROM person WHERE age > 30 AND age < 45"),
        (lambda q, P: q.filters.clear(), "SELECT name FROM person"),
        (
            lambda q, P: q.filters.__setitem__(0, P.age < 30),
            "SELECT name FROM person WHERE age < 30",
        ),
        (lambda q, P: setattr(q.filters[0], "op", "<="), "SELECT name FROM person WHERE age <= 30"),
        (lambda q, P: q.select(P.age), "SELECT name, age FROM person WHERE age > 30"),
    ],
    ids=["builder", "list-cleared", "list-item", "node-edited", "projection-added"],
)
def test_a_query_changed_after_warm_runs_gets_its_own_answer(world, change, sql):
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    query.to_df()
    assert names(query.to_df()) == sql_names(model, "SELECT name FROM person WHERE age > 30")
    change(query, P)
    got = query.to_df()
    expected = model.con.execute(sql).df()
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(
        map(tuple, expected.itertuples(index=False))
    )


def test_a_parameter_added_to_a_warm_query_is_still_refused(world):
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    query.to_df()
    query.to_df()
    query.where(P.age < Parameter("limit"))
    with pytest.raises(ValueError, match="no 'params' dict was passed"):
        query.to_df()
    assert names(query.to_df({"limit": 45})) == ["Ada", "Dee"]


def test_a_warm_hit_runs_only_the_stored_statement(world, monkeypatch):
    model, P = world
    warm(lambda: model.where(P.age > 30).select(P.name))
    statements = record_statements(model, monkeypatch)
    assert names(model.where(P.age > 30).select(P.name).to_df()) == ["Ada", "Cy", "Dee"]
    (entry,) = model._plan_cache.values()
    assert statements == [entry["direct_sql"]]


def test_one_query_object_run_again_and_again_keeps_one_plan(world, monkeypatch):
    """A hit copies the result flags onto the query; they are no part of what it asks."""
    model, P = world
    query = model.where(P.age > 30).select(P.name)
    query.to_df()
    query.to_df()
    statements = record_statements(model, monkeypatch)
    assert names(query.to_df()) == ["Ada", "Cy", "Dee"]
    (entry,) = model._plan_cache.values()
    assert statements == [entry["direct_sql"]]


@pytest.mark.parametrize("writer", ["connection", "loader"])
def test_a_requirement_broken_after_warm_runs_is_raised_by_the_next_query(world, writer):
    model, P = world
    model.require(P.age >= 18, name="adult")
    warm(lambda: model.where(P.age > 30).select(P.name))
    if writer == "connection":
        model.con.execute("INSERT INTO person VALUES (5, 'Eve', 12)")
    else:
        model.define(P.new(id=5, name="Eve", age=12))
    with pytest.raises(ValueError, match="Requirement 'adult' violated"):
        model.where(P.age > 30).select(P.name).to_df()


def test_a_repeated_identity_written_after_warm_runs_is_refused(world):
    model, P = world
    warm(lambda: model.where(P.age > 30).select(P.name))
    # The table loses its key constraint, then gains a repeated identity.
    model.con.execute(
        "CREATE OR REPLACE TABLE person AS SELECT * FROM person UNION ALL SELECT * FROM person"
    )
    with pytest.raises(ValueError, match="Identity uniqueness violation for concept 'Person'"):
        model.where(P.age > 30).select(P.name).to_df()


def test_warm_hits_follow_schema_and_catalog_moves(world):
    from korvo_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    model, P = world
    build = lambda: model.where(P.age > 30).select(P.name)  # noqa: E731
    warm(build)
    P.nick = model.Property(f"{P} has {String:nick}")
    model.define(P.new(id=5, name="Eve", age=70, nick="e"))
    assert names(warm(build)) == sql_names(model, "SELECT name FROM person WHERE age > 30")
    invalidate_sync_epoch(model)
    model.con.execute("INSERT INTO person (id, name, age) VALUES (6, 'Flo', 80)")
    assert names(build().to_df()) == sql_names(model, "SELECT name FROM person WHERE age > 30")


def test_a_top_filter_answers_straight_from_the_database(world, monkeypatch):
    """The database orders and cuts a top filter's rows itself: they come back as its own
    DataFrame, with its column types, cold and warm alike."""
    model, P = world

    def build():
        return model.where(TopExpression(2, [SortKey(P.age, "DESC")])).select(P.name, P.age)

    expected = model.con.execute(
        "SELECT name, age FROM person ORDER BY age DESC NULLS FIRST LIMIT 2"
    ).df()
    statements = record_statements(model, monkeypatch)
    for _ in range(3):
        got = build().to_df()
        pd.testing.assert_frame_equal(got, expected)
    assert not any("to_json" in s for s in statements)
