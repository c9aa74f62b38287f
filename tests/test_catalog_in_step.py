"""Declarations registered as they came: a model that opened its own connection
keeps the engine's catalog current through plain declarations, so no question
clears and registers it again, and every answer reads what was declared."""

from __future__ import annotations

import pandas as pd
import pytest
from engine_catalog import engine_catalog

from korvo_duckdb.compiler.catalog_sync import catalog_is_current, sync_catalog_to_cpp
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer, String


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    built = Model("in_step")
    yield built
    built.con._con.close()


def logged(model, run):
    """(what `run()` returned, the statements it ran on any connection)."""
    raw = model.con._con
    raw.execute("CALL enable_logging('QueryLog')")
    try:
        answer = run()
    finally:
        raw.execute("CALL disable_logging()")
    rows = raw.execute("SELECT message FROM duckdb_logs WHERE type = 'QueryLog'").fetchall()
    raw.execute("CALL truncate_duckdb_logs()")
    return answer, [message for (message,) in rows]


def rows_of(frame: pd.DataFrame) -> list[tuple]:
    return sorted(tuple(row) for row in frame.itertuples(index=False))


def sql_rows(model, sql: str) -> list[tuple]:
    return sorted(model.con._con.execute(sql).fetchall())


def load(model, concept, frame, **links):
    rows = model.data(frame)
    values = {column: getattr(rows, column) for column in frame.columns if column not in links}
    for column, (target, key) in links.items():
        values[column] = target.lookup(id=getattr(rows, key))
    model.define(concept.new(**values))


def test_first_questions_before_and_after_more_declarations_clear_nothing(model):
    City = model.Concept("City", identify_by={"id": Integer})
    City.name = model.Property(f"{City} named {String:name}")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} named {String:name}")
    Person.city = model.Property(f"{Person} lives in {City:city}")
    load(model, City, pd.DataFrame({"id": [1, 2], "name": ["Oslo", "Lima"]}))
    people = pd.DataFrame({"id": [10, 11, 12], "name": ["ann", "bo", "cy"], "cid": [1, 2, 2]})
    load(model, Person, people[["id", "name"]].assign(cid=people.cid), city=(City, "cid"))

    def lives_in():
        return model.select(Person.name, City.name).where(Person.city == City).to_df()

    answer, statements = logged(model, lives_in)
    assert rows_of(answer) == sql_rows(
        model, "SELECT p.name, c.name FROM person p JOIN city c ON p.city_id = c.id"
    )
    assert not [s for s in statements if "drev_clear_catalog" in s]
    assert catalog_is_current(model)

    # Declared after a first question: a concept, a member pointing at it, and
    # a value member of a concept already asked about.
    Country = model.Concept("Country", identify_by={"id": Integer})
    Country.name = model.Property(f"{Country} named {String:name}")
    City.country = model.Property(f"{City} is in {Country:country}")
    City.size = model.Property(f"{City} has {Integer:size}")
    load(model, Country, pd.DataFrame({"id": [7, 8], "name": ["NO", "PE"]}))
    model.con.execute("UPDATE city SET country_id = CASE id WHEN 1 THEN 7 ELSE 8 END, size = id")

    def where_they_live():
        return (
            model.select(Person.name, City.size, Country.name)
            .where(Person.city == City, City.country == Country)
            .to_df()
        )

    answer, statements = logged(model, where_they_live)
    assert rows_of(answer) == sql_rows(
        model,
        "SELECT p.name, c.size, k.name FROM person p JOIN city c ON p.city_id = c.id "
        "JOIN country k ON c.country_id = k.id",
    )
    assert len(answer) == 3
    assert not [s for s in statements if "drev_clear_catalog" in s]


def test_the_catalog_declarations_leave_is_the_one_a_full_registration_makes(model):
    Place = model.Concept("Place", identify_by={"code": String})
    Place.label = model.Property(f"{Place} labelled {String:label}")
    Trip = model.Concept("Trip", identify_by={"id": Integer})
    Trip.start = model.Property(f"{Trip} starts at {Place:start}")
    Trip.km = model.Property(f"{Trip} runs {Integer:km}")
    Leg = model.Concept("Leg", identify_by={"trip": Trip, "n": Integer})
    Leg.to = model.Property(f"{Leg} ends at {Place:to}")
    model.con.execute("SELECT 1").fetchall()  # the queued registrations go out
    assert catalog_is_current(model) is False  # its keys are still to be judged
    in_step = engine_catalog(model.con)
    sync_catalog_to_cpp(model, force=True)
    assert engine_catalog(model.con) == in_step
    assert {c[0] for c in in_step["concepts"]} == {"Place", "Trip", "Leg"}


def test_a_table_made_behind_the_model_between_declarations_is_adopted_and_read(model):
    Owner = model.Concept("Owner", identify_by={"id": Integer})
    Owner.name = model.Property(f"{Owner} named {String:name}")
    load(model, Owner, pd.DataFrame({"id": [1, 2], "name": ["ann", "bo"]}))
    assert rows_of(model.select(Owner.id, Owner.name).to_df()) == [(1, "ann"), (2, "bo")]
    # made on the raw connection: the model sees neither the table nor its rows
    model.con._con.execute(
        "CREATE TABLE pet (id BIGINT PRIMARY KEY, nick VARCHAR, owner_id BIGINT);"
        "INSERT INTO pet VALUES (5, 'rex', 1), (6, 'tom', 2), (7, 'kit', 2)"
    )
    Pet = model.Concept("Pet", identify_by={"id": Integer})
    Pet.nick = model.Property(f"{Pet} called {String:nick}")
    Pet.owner = model.Property(f"{Pet} kept by {Owner:owner}")
    answer = model.select(Pet.nick, Owner.name).where(Pet.owner == Owner).to_df()
    assert rows_of(answer) == sql_rows(
        model, "SELECT p.nick, o.name FROM pet p JOIN owner o ON p.owner_id = o.id"
    )
    assert len(answer) == 3


def test_a_refused_registration_leaves_the_model_to_a_full_registration(model):
    Owner = model.Concept("Owner", identify_by={"id": Integer})
    load(model, Owner, pd.DataFrame({"id": [1]}))
    assert model.select(Owner.id).to_df()["id"].tolist() == [1]
    # a pet whose owner is no owner: the key from pet to owner is refused
    model.con._con.execute(
        "CREATE TABLE pet (id BIGINT PRIMARY KEY, owner_id BIGINT);"
        "INSERT INTO pet VALUES (5, 1), (6, 99)"
    )
    Pet = model.Concept("Pet", identify_by={"id": Integer})
    Pet.owner = model.Property(f"{Pet} kept by {Owner:owner}")

    def pets_and_owners():
        return model.select(Pet.id, Owner.id).where(Pet.owner == Owner).to_df()

    expected = sql_rows(model, "SELECT p.id, o.id FROM pet p JOIN owner o ON p.owner_id = o.id")
    first, statements = logged(model, pets_and_owners)
    second, more = logged(model, pets_and_owners)
    assert rows_of(first) == rows_of(second) == expected
    # the refusal is recorded, and a full registration asks for the key again
    assert getattr(model, "_fk_registration_failures", None)
    statements += more
    assert [s for s in statements if "drev_clear_catalog" in s]
    assert [s for s in statements if s.startswith("SELECT drev_register_fk(")]


def test_an_identity_is_held_unique_by_the_librarys_key_until_its_table_is_made_again(model):
    Tag = model.Concept("Tag", identify_by={"id": Integer})
    Tag.word = model.Property(f"{Tag} reads {String:word}")
    load(model, Tag, pd.DataFrame({"id": [1, 2], "word": ["a", "b"]}))

    def tags():
        return model.select(Tag.id, Tag.word).to_df()

    answer, statements = logged(model, tags)
    assert rows_of(answer) == sql_rows(model, "SELECT id, word FROM tag")
    # the table the declaration made keys the identity: no constraint is read
    assert not [s for s in statements if "duckdb_constraints" in s]
    # made again without a key, holding one identity twice
    model.con.execute("DROP TABLE tag")
    model.con.execute("CREATE TABLE tag AS SELECT * FROM (VALUES (1, 'a'), (1, 'b')) t(id, word)")
    with pytest.raises(ValueError, match="Identity uniqueness violation"):
        tags()
