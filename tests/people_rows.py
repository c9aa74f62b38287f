"""Small Person models shared by the top-K split, aggregate answer and warm-road tests.

The rows hold what those answers turn on: ties at a cut (three 90s), a missing
score, a name used twice and a team of one.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb import Integer, String

PEOPLE = [
    (1, "a", 90, "x"),
    (2, "b", 90, "x"),
    (3, "c", 90, "y"),
    (4, "d", 70, "y"),
    (5, "e", 70, "x"),
    (6, "f", 50, "y"),
    (7, "g", None, "y"),
    (8, "a", 90, "y"),
    (9, "h", 30, "z"),
]


def declare_people(model: Any, rows: list = PEOPLE) -> tuple:
    """`model` with Person(id) having name, score (left unset where None) and team, holding `rows`."""
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.score = model.Property(f"{P} has {Integer:score}")
    P.team = model.Property(f"{P} has {String:team}")
    for pid, name, score, team in rows:
        values = {"id": pid, "name": name, "team": team}
        if score is not None:
            values["score"] = score
        model.define(P.new(**values))
    return model, P


def declare_aged_people(model: Any) -> tuple:
    """`model` with Person(id) having name and age: 1 Ada 36, 2 Bo 20, 3 Cy 50, 4 Dee 41."""
    P = model.Concept("Person", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    P.age = model.Property(f"{P} has {Integer:age}")
    rows = ((1, "Ada", 36), (2, "Bo", 20), (3, "Cy", 50), (4, "Dee", 41))
    model.define(*(P.new(id=i, name=n, age=a) for i, n, a in rows))
    return model, P


def plain_value(value: Any) -> Any:
    """A cell as a plain Python value: missing as None, whole floats as ints."""
    if value is None or type(value).__name__ == "NAType" or value != value:
        return None
    value = value.item() if hasattr(value, "item") else value
    return int(value) if isinstance(value, float) and value.is_integer() else value


def frame_rows(frame: Any) -> list:
    return [tuple(plain_value(v) for v in row) for row in frame.itertuples(index=False)]


def sql_rows(model: Any, text: str) -> list:
    return [tuple(plain_value(v) for v in row) for row in model.con.execute(text).fetchall()]
