"""Chained traversal built again and again: fresh variables, the same answers.

A warm query is rebuilt on every call, so building must keep drawing one new
variable per step (in step order) and must not carry anything from one build
into the next.
"""

import pytest

from korvo_duckdb import Integer, String
from korvo_duckdb.semantic_helpers import union


@pytest.fixture
def world(model):
    country = model.Concept("Country", identify_by={"id": Integer})
    city = model.Concept("City", identify_by={"id": Integer})
    person = model.Concept("Person", identify_by={"id": Integer})
    country.name = model.Property(f"{country} has {String:name}")
    city.name = model.Property(f"{city} has {String:name}")
    city.country = model.Property(f"{city} is in {country:country}")
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.city = model.Property(f"{person} lives in {city:city}")
    con = model.con
    con.execute("INSERT INTO country SELECT i, 'country_' || i FROM range(3) t(i)")
    con.execute("INSERT INTO city SELECT i, 'city_' || i, i % 3 FROM range(6) t(i)")
    con.execute(
        "INSERT INTO person SELECT i, 'person_' || i, i % 50, (i * 7) % 6 FROM range(40) t(i)"
    )
    columns = "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index"
    city_col = con.execute(columns, ["person"]).fetchall()[3][0]
    country_col = con.execute(columns, ["city"]).fetchall()[2][0]
    return model, person, city_col, country_col


def _rows(frame):
    return sorted(map(tuple, frame.itertuples(index=False)))


def test_each_build_draws_one_variable_per_step_in_order(world):
    model, person, _, _ = world
    for _ in range(3):
        before = model.ref_counter
        reached = person.city.country.name
        country_variable = reached.concept_ref
        city_variable = country_variable.relationship_path.concept_ref
        assert city_variable.alias == f"City_{before + 1}"
        assert country_variable.alias == f"Country_{before + 2}"
        assert model.ref_counter == before + 2


def test_rebuilt_join_and_union_answer_as_hand_written_sql(world):
    model, person, city_col, country_col = world
    con = model.con
    join_sql = (
        f"SELECT p.name, c.name AS city FROM person p JOIN city c ON p.{city_col} = c.id "
        f"JOIN country k ON c.{country_col} = k.id WHERE k.name = 'country_1'"
    )
    union_sql = (
        f"SELECT name FROM person WHERE age > 35 UNION SELECT p.name FROM person p "
        f"JOIN city c ON p.{city_col} = c.id WHERE c.name = 'city_3'"
    )
    for _ in range(3):
        joined = model.where(person.city.country.name == "country_1").select(
            person.name, person.city.name.alias("city")
        )
        assert _rows(joined.to_df()) == _rows(con.execute(join_sql).df())
        united = union(
            model.where(person.age > 35).select(person.name),
            model.where(person.city.name == "city_3").select(person.name),
        )
        assert _rows(united.to_df()) == _rows(con.execute(union_sql).df())
