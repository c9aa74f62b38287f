"""A property step walked twice joins its table once, and answers as hand-written SQL does."""

from __future__ import annotations

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.compiler import compile_query
from korvo_duckdb.semantic_helpers import not_, union
from korvo_duckdb.std.aggregates import count


@pytest.fixture
def world(model):
    """Persons 1..6 in cities 0..2 (person 6 has none); cities in countries 0..1; person 1 also
    visited cities 1 and 2 (a many-valued relationship)."""
    K = model.Concept("Country", identify_by={"id": Integer})
    C = model.Concept("City", identify_by={"id": Integer})
    P = model.Concept("Person", identify_by={"id": Integer})
    K.name = model.Property(f"{K} has {String:name}")
    C.name = model.Property(f"{C} has {String:name}")
    C.country = model.Property(f"{C} is in {K:country}")
    P.name = model.Property(f"{P} has {String:name}")
    P.city = model.Property(f"{P} lives in {C:city}")
    P.visited = model.Relationship(f"{P} visited {C:place}")
    model.define(*(K.new(id=i, name=f"k{i}") for i in range(2)))
    model.define(*(C.new(id=i, name=f"c{i}", country=i % 2) for i in range(3)))
    model.define(*(P.new(id=i, name=f"p{i}", city=i % 3) for i in range(1, 6)))
    model.define(P.new(id=6, name="p6"))
    model.define(P.new(id=1, visited=1), P.new(id=1, visited=2))
    return model, P, C


def rows(frame) -> list:
    return sorted(tuple(r) for r in frame.itertuples(index=False))


def sql_rows(model, sql: str) -> list:
    return sorted(model.con.execute(sql).fetchall())


def columns(model, table: str) -> list:
    found = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    ).fetchall()
    return [c for (c,) in found]


def test_a_step_walked_twice_is_joined_once_with_the_same_rows(world):
    model, P, C = world
    city_col, country_col = columns(model, "person")[2], columns(model, "city")[2]
    query = model.where(P.city.country.name == "k0").select(P.name, P.city.name.alias("town"))
    expected = sql_rows(
        model,
        f"SELECT p.name, c.name FROM person p JOIN city c ON p.{city_col} = c.id "
        f"JOIN country k ON c.{country_col} = k.id WHERE k.name = 'k0'",
    )
    assert expected and rows(query.to_df()) == expected
    assert rows(query.to_df()) == expected  # the cached plan
    assert compile_query(query).count('JOIN "city"') == 1
    assert rows(model.where(P.city.country.name == "k0").select(P.name).to_df()) == sorted(
        (name,) for name, _ in expected
    )


def test_steps_that_may_stand_for_other_rows_keep_their_own_variables(world):
    model, P, C = world
    city_col = columns(model, "person")[2]
    # A many-valued relationship: two walks are two places.
    visits = model.where(P.visited.name == "c1").select(P.name, P.visited.name.alias("other"))
    assert rows(visits.to_df()) == [("p1", "c1"), ("p1", "c2")]
    # Under a negation the step keeps its own scope.
    negated = model.where(not_(P.city.name == "c1")).select(P.name, P.city.name.alias("town"))
    assert rows(negated.to_df()) == sql_rows(
        model,
        f"SELECT p.name, c.name FROM person p JOIN city c ON p.{city_col} = c.id "
        "WHERE c.name <> 'c1'",
    )
    # Inside an aggregate, and in each member of a union.
    per_city = model.select(P.city.name, count(P).per(P.city))
    assert rows(per_city.to_df()) == [("c0", 1), ("c1", 2), ("c2", 2)]
    either = union(
        model.where(P.city.name == "c0").select(P.name, P.city.country.name),
        model.where(P.city.name == "c2").select(P.name, P.city.country.name),
    )
    assert rows(either.to_df()) == [("p2", "k0"), ("p3", "k0"), ("p5", "k0")]
