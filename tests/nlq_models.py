"""Models the natural-language tests rebuild, in this process and in isolated children.

The isolated executor's child imports its rebuild functions by name, so they
live at module level here.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import Integer, Model, String

PEOPLE = [("Ann", 30, "Oslo"), ("Bob", 40, "Rome"), ("Cy", 25, "Oslo")]


def declare_people(model: Any) -> Any:
    """Person(name; age, city) on `model`; returns the concept."""
    person = model.Concept("Person", identify_by={"name": String})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.city = model.Property(f"{person} lives in {String:city}")
    return person


def fill_people(model: Any) -> None:
    for name, age, city in PEOPLE:
        model.con.execute("INSERT INTO person VALUES (?, ?, ?)", [name, age, city])


def make_people_db(path: str) -> None:
    """A database file holding the people, closed again."""
    model = Model("people", db_path=path)
    declare_people(model)
    fill_people(model)
    model.con.close()


def rebuild_people(con: Any) -> Any:
    """The people model over a connection the isolated child opened."""
    model = Model("people", connection=con)
    declare_people(model)
    return model


def rebuild_no_graphs(model: Any) -> dict:
    return {}
