"""A small model for the fact-loading tests, and a recorder of the statements a load runs."""

from __future__ import annotations

import json
from types import SimpleNamespace
from typing import Any

from db_helpers import record_statements  # noqa: F401 - the loader tests import it from here

from korvo_duckdb.types import Float, Integer, String


def people(model: Any) -> SimpleNamespace:
    """Person (id), Company (code) and City (no identity), with properties and relationships.

    Person.name, Person.age; Person.employer -> Company (a foreign key on
    Person); Person.knows -> Person and Person.lives_in -> City (bridges);
    Person.tags (a value bridge of strings); Company.name.
    """
    Person = model.Concept("Person", identify_by={"id": Integer})
    Company = model.Concept("Company", identify_by={"code": String})
    City = model.Concept("City")
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.score = model.Property(f"{Person} has {Float:score}")
    Company.name = model.Property(f"{Company} has {String:name}")
    City.name = model.Property(f"{City} has {String:name}")
    Person.employer = model.Property(f"{Person} works at {Company:employer}")
    Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
    Person.lives_in = model.Relationship(f"{Person} lives in {City:city}")
    Person.tags = model.Relationship(f"{Person} is tagged {String:tag}")
    return SimpleNamespace(Person=Person, Company=Company, City=City)


def people_with_rows(model: Any) -> SimpleNamespace:
    """`people`, with Persons 1 Ada, 2 Bo, 3 Cy and Companies A Acme, B Bolt loaded."""
    found = people(model)
    P, C = found.Person, found.Company
    model.define(*(P.new(id=i, name=name) for i, name in ((1, "Ada"), (2, "Bo"), (3, "Cy"))))
    model.define(C.new(code="A", name="Acme"), C.new(code="B", name="Bolt"))
    return found


def bridge(rel: Any, concept: Any) -> str:
    """The bridge table a relationship uses for `concept`."""
    return rel.prop_obj.bridge_for(concept._concept_name).table_name


def links(model: Any, rel: Any, concept: Any) -> list:
    """The rows of the bridge `rel` uses for `concept`, sorted."""
    return model.con.execute(f'SELECT * FROM "{bridge(rel, concept)}" ORDER BY ALL').fetchall()


def edge_count(model: Any) -> int:
    """How many edges the engine's graph cache holds."""
    stats = model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
    return json.loads(stats)["edges"]["edges"]


def writes(statements: list) -> list:
    """The statements that change data (INSERT, UPDATE)."""
    return [s for s in statements if s.lstrip().upper().startswith(("INSERT", "UPDATE"))]
