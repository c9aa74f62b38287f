"""Facts and calls stated wrongly are refused by the call at fault, in the library's words.

A define that queues a fact naming None in a role returned, and the next unrelated
statement failed with an arity error; an entity without its identity reached DuckDB's
"NOT NULL constraint failed", a text for an Integer identity its ConversionException with
the INSERT text; a misspelt member got no suggestion; a corpus given as its file's path
failed deep in the ranking. Each refusal names the call and what to give instead, and
nothing is written.
"""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb import Float, Integer, String
from korvo_duckdb.nlq import answer_question


@pytest.fixture
def shop(model):
    C = model.Concept("Customer", identify_by={"id": Integer})
    P = model.Concept("Product", identify_by={"id": Integer})
    S = model.Concept("Store", identify_by={"id": Integer})
    C.name = model.Property(f"{C} has {String:name}")
    C.bought = model.Relationship(f"{C} bought {P} at {S}")
    C.likes = model.Relationship(f"{C} likes {P}")
    model.define(C.new(id=1, name="Ada"), P.new(id=2), S.new(id=30))
    return model, C, P, S


NONE_ROLES = {
    "ternary middle, dotted": (lambda C, P, S: C.lookup(id=1).bought(None, S.lookup(id=30)),
                               "the Product role"),
    "ternary last": (lambda C, P, S: C.bought(C.lookup(id=1), P.lookup(id=2), None),
                     "the Store role"),
    "binary, dotted": (lambda C, P, S: C.lookup(id=1).likes(None), "the Product role"),
}  # fmt: skip


@pytest.mark.parametrize(("fact", "role"), NONE_ROLES.values(), ids=NONE_ROLES.keys())
def test_a_fact_with_none_in_a_role_is_refused_by_its_define(shop, fact, role):
    model, C, P, S = shop
    with pytest.raises(ValueError, match=f"gives None for {role}"):
        model.define(fact(C, P, S))
    # nothing was queued to fail a later, unrelated statement
    assert model.con.execute("SELECT count(*) FROM customer").fetchall() == [(1,)]


MISSTATED_ENTITIES = {
    "identity left out": (lambda C, df: C.new(name="Bo"),
                          ValueError, r"Customer.new\(name='Bo'\) leaves out the identity field 'id'"),
    "identity None": (lambda C, df: C.new(id=None, name="Bo"),
                      ValueError, r"gives None for the identity field 'id'"),
    "text for an Integer identity": (lambda C, df: C.new(id="abc", name="Bo"),
                                     TypeError, r"Customer.new\(id=...\): the value 'abc' is a text"),
    "a frame left out the identity": (lambda C, df: C.new(name=df.name),
                                      ValueError, r"Customer.new\(name=...\) leaves out"),
    "a frame's empty identity": (lambda C, df: C.new(id=df.id, name=df.name),
                                 ValueError, r"row 1 of the column 'id' is empty"),
    "a frame's text identity": (lambda C, df: C.new(id=df.code),
                                TypeError, r"row 1 of the column 'code' holds 'x'"),
}  # fmt: skip


@pytest.mark.parametrize(
    ("creation", "error", "message"), MISSTATED_ENTITIES.values(), ids=MISSTATED_ENTITIES.keys()
)
def test_an_entity_stated_without_a_usable_key_is_refused_naming_the_call(
    shop, creation, error, message
):
    model, C, _, _ = shop
    df = model.data(pd.DataFrame({"id": [5, None], "name": ["Bo", "Cy"], "code": ["7", "x"]}))
    with pytest.raises(error, match=message) as refused:
        model.define(creation(C, df))
    assert "Constraint Error" not in str(refused.value) and "INSERT" not in str(refused.value)
    assert model.con.execute("SELECT id, name FROM customer").fetchall() == [(1, "Ada")]
    # a text of digits is still a whole number
    model.define(C.new(id="7", name="Gus"))
    assert sorted(model.con.execute("SELECT id FROM customer").fetchall()) == [(1,), (7,)]


def test_a_misspelt_member_suggests_the_one_it_resembles(shop):
    _, C, _, _ = shop
    for owner in (C, C.ref()):
        with pytest.raises(AttributeError, match=r"no property 'nmae'.*Did you mean 'name'\?"):
            owner.nmae  # noqa: B018 - the read is the test
    with pytest.raises(AttributeError) as far:
        C.zzz  # noqa: B018
    assert "Did you mean" not in str(far.value)


def test_a_corpus_given_as_a_path_is_refused_saying_to_load_it(shop):
    model = shop[0]
    with pytest.raises(TypeError, match=r"corpus=load_corpus\('corpus.json'\)"):
        answer_question(model, "who?", lambda prompt: "result = 1", corpus="corpus.json")
    with pytest.raises(TypeError, match="not a list"):
        answer_question(model, "who?", lambda prompt: "result = 1", corpus=[])


@pytest.fixture
def towns(model):
    town = model.Concept("Town", identify_by={"name": String})
    dist = model.Relationship(f"{town} is {Float:d} km from {town}")
    town.dist = dist
    road = model.Concept("Road", identify_by={"id": Integer})
    road.a = model.Property(f"{road} starts at {town:a}")
    road.b = model.Property(f"{road} ends at {town:b}")
    road.km = model.Property(f"{road} is {Float:km} long")
    model.define(*(town.new(name=n) for n in "XYZ"))
    model.define(
        road.new(id=1, a=town.lookup(name="X"), b=town.lookup(name="Y"), km=5.0),
        road.new(id=2, a=town.lookup(name="Y"), b=town.lookup(name="Z"), km=2.5),
    )
    return model, town, dist, road


def test_a_value_between_its_ends_is_read_in_the_readings_order(towns):
    model, town, dist, road = towns
    r, a, b = road.ref(), town.ref(), town.ref()
    model.where(r.a(a), r.b(b)).define(dist(a, r.km, b))  # the reading's order
    model.define(dist(town.lookup(name="Z"), 9.0, town.lookup(name="X")))  # a literal fact
    expected = sorted(
        model.con.execute(
            "SELECT a.name, r.km, b.name FROM road r JOIN town a ON r.a_id = a.name "
            "JOIN town b ON r.b_id = b.name UNION ALL SELECT 'Z', 9.0, 'X'"
        ).fetchall()
    )
    km = Float.ref("km")
    for asked in (dist(a, km, b), town.dist(a, km, b), a.dist(km, b), dist(a, b, km)):
        got = model.where(asked).select(a.name, km, b.name.alias("to")).to_df()
        assert sorted(map(tuple, got.values.tolist())) == expected
