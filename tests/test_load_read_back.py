"""Loaded facts answer queries: each loading road, asked through the query compiler,
gives the rows the loaded data says it should (worked out with pandas)."""

import pandas as pd
import pytest
from loader_world import people

from korvo_duckdb import define, where


@pytest.fixture
def world(model):
    return people(model)


def answer(query) -> list:
    return sorted(tuple(r) for r in query.to_df().itertuples(index=False))


def test_literal_entities_with_foreign_keys_and_bridges(model, world):
    P, C = world.Person, world.Company
    define(C.new(code="A", name="Acme"), C.new(code="B", name="Bolt"))
    staff = [(1, "Ada", 36, "A"), (2, "Bo", 20, "B"), (3, "it's", 50, "A")]
    define(*(P.new(id=i, name=n, age=a, employer=e) for i, n, a, e in staff))
    define(P.new(id=2, knows=P.lookup(name="Ada")), P.new(id=3, knows=2))
    expected = sorted((n,) for _, n, _, e in staff if e == "A")
    assert answer(where(P.employer.name == "Acme").select(P.name)) == expected
    assert answer(where(P.knows.knows.name == "Ada").select(P.name)) == [("it's",)]


def test_frame_entities_with_a_bridge_match_pandas(model, world):
    P = world.Person
    n = 500
    frame = pd.DataFrame(
        {"id": range(n), "name": [f"p{i}" for i in range(n)], "age": [i % 90 for i in range(n)]}
    )
    frame["friend"] = (frame["id"] * 7) % n
    df = model.data(frame)
    define(P.new(id=df.id, name=df.name, age=df.age, knows=df.friend))
    got = answer(where(P.age > 80, P.knows.age < 10).select(P.name, P.knows.name))
    joined = frame.merge(frame, left_on="friend", right_on="id", suffixes=("", "_f"))
    picked = joined[(joined.age > 80) & (joined.age_f < 10)]
    assert got == sorted(zip(picked.name, picked.name_f, strict=True))
    assert got, "the case must select rows"


def test_relationship_and_property_facts_from_frames(model, world):
    P, C = world.Person, world.Company
    define(*(P.new(id=i, name=f"p{i}") for i in range(1, 6)), C.new(code="A", name="Acme"))
    links = model.data(pd.DataFrame({"who": [1, 2, 3], "to": [2, 3, 1], "age": [30, 40, 50]}))
    define(P.knows(P.lookup(id=links.who), P.lookup(id=links.to)))
    define(P.lookup(id=links.who).age(links.age))
    define(P.lookup(id=links.who).employer(C.lookup(code="A")))
    assert answer(where(P.knows.age >= 40).select(P.id, P.knows.id)) == [(1, 2), (2, 3)]
    assert answer(where(P.employer.name == "Acme").select(P.id)) == [(1,), (2,), (3,)]


def test_composite_identities_and_table_sources(model, world):
    from korvo_duckdb.types import Integer
    from korvo_duckdb.wrapper import TableWrapper

    P = world.Person
    Seat = model.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    Seat.holder = model.Relationship(f"{Seat} is held by {P:holder}")
    model.con.execute("CREATE TABLE staff AS SELECT * FROM (VALUES (1, 'Ada'), (2, 'Bo')) t(k, n)")
    staff = TableWrapper("staff")
    define(P.new(id=staff.k, name=staff.n))
    define(Seat.new(row=1, num=2), Seat.new(row=1, num=12), Seat.new(row=12, num=1))
    seats = model.data(pd.DataFrame({"r": [1, 12], "n": [12, 1], "p": [1, 2]}))
    define(Seat.holder(Seat.lookup(row=seats.r, num=seats.n), P.lookup(id=seats.p)))
    got = answer(where(Seat.holder.name != "nobody").select(Seat.row, Seat.num, Seat.holder.name))
    assert got == [(1, 12, "Ada"), (12, 1, "Bo")]
