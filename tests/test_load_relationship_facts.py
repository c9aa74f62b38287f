"""Relationship facts between entities: from single entities and from DataFrames."""

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import bridge, edge_count, links, people_with_rows, record_statements, writes

from korvo_duckdb.concept_union import concept_union
from korvo_duckdb.loader import load_facts
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.types import Integer


@pytest.fixture
def world(model):
    return people_with_rows(model)


def test_facts_between_new_entities_link_them_after_they_are_written(model, world):
    P = world.Person
    ed, flo = P.new(id=5, name="Ed"), P.new(id=6)
    load_facts(model, [ed.knows(flo), P.knows(P.lookup(id=1), P.lookup(name="Bo")), ed, flo])
    assert links(model, P.knows, P) == [(1, 2), (5, 6)]
    before = edge_count(model)
    load_facts(model, [ed.knows(flo), P.knows(P.lookup(id=3), P.lookup(id=1))])
    assert links(model, P.knows, P) == [(1, 2), (3, 1), (5, 6)]
    assert edge_count(model) == before + 2


def test_foreign_keys_are_set_on_the_table_that_holds_them(model, world):
    P, C = world.Person, world.Company
    C.ceo = model.Relationship(f"{C} is led by {P:ceo}", mapped_to=ForeignKey("leads"))
    load_facts(model, [C.ceo(C.lookup(code="B"), P.lookup(id=3))])
    load_facts(model, [P.employer(P.lookup(id=1), C.lookup(code="A"))])
    assert rows(model, "SELECT id, employer_id, leads FROM person ORDER BY id") == [
        (1, "A", None),
        (2, None, None),
        (3, None, "B"),
    ]


def test_a_union_typed_target_must_be_a_member(model, world):
    P, C, City = world.Person, world.Company, world.City
    Owner = concept_union(P, C)
    City.owner = model.Relationship(
        f"{City} is owned by {Owner:owner}", mapped_to=ForeignKey("owner_id")
    )
    model.define(City.new(id="x"))
    load_facts(model, [City.owner(City.lookup(id="x"), C.lookup(code="B"))])
    assert rows(model, "SELECT owner_id FROM city") == [("B",)]
    with pytest.raises(ValueError) as caught:
        load_facts(model, [City.owner(City.lookup(id="x"), City.lookup(id="x"))])
    assert str(caught.value) == (
        "'owner' is a union-typed relationship over ['Company', 'Person'] -- 'City' is not one "
        "of its declared members"
    )


def test_a_relationship_declared_on_a_parent_uses_the_subtype_bridge(model, world):
    P = world.Person
    Employee = model.Concept("Employee", extends=[P])
    model.define(Employee.new(id=10))
    load_facts(model, [Employee.knows(Employee.lookup(id=10), P.lookup(id=1))])
    table = P.knows.prop_obj.bridge_for("Employee").table_name
    assert rows(model, f'SELECT * FROM "{table}"') == [(10, 1)]


@pytest.mark.parametrize(
    ("fact", "message"),
    [
        (lambda P: P.knows(P.lookup(name="nobody"), P.lookup(id=1)), "matches no row"),
        (lambda P: P.knows(P.lookup(id=1), P.new(name="no key")), "has no literal 'id'"),
        (lambda P: P.knows.prop_obj(P.lookup(id=1)), "needs a target as its second argument"),
    ],
)
def test_an_end_that_names_no_entity_is_refused(model, world, fact, message):
    with pytest.raises(ValueError, match=message):
        load_facts(model, [fact(world.Person)])


def test_a_unary_relationship_call_sets_its_flag(model, world):
    P = world.Person
    P.is_adult = model.Relationship(f"{P} is adult")
    load_facts(model, [P.is_adult(P.lookup(id=2))])
    assert rows(model, "SELECT id FROM person WHERE is_adult") == [(2,)]


def test_frame_relationship_facts_write_every_row_in_one_statement(model, world, monkeypatch):
    P, C = world.Person, world.Company
    C.ceo = model.Relationship(f"{C} is led by {P:ceo}", mapped_to=ForeignKey("leads"))
    df = model.data(pd.DataFrame({"a": [1, 2, 3], "b": [2, 3, None], "co": ["A", "B", "A"]}))
    seen = record_statements(model, monkeypatch)
    load_facts(model, [P.knows(df.a, df.b)])
    load_facts(model, [C.ceo(C.lookup(code=df.co), P.lookup(id=df.a))])
    load_facts(model, [P.knows(P.lookup(id=df.b), P.lookup(id=3))])  # one end a single entity
    assert len(writes(seen)) == 3
    assert links(model, P.knows, P) == [(1, 2), (2, 3), (3, 3)]
    assert rows(model, "SELECT id, leads FROM person ORDER BY id") == [
        (1, "A"), (2, "B"), (3, "A")
    ]  # fmt: skip


def test_two_unnamed_series_make_a_frame_of_source_and_target_ids(model, world):
    P = world.Person
    load_facts(model, [P.knows(P.lookup(id=pd.Series([1, 3])), P.lookup(id=pd.Series([3, 1])))])
    assert links(model, P.knows, P) == [(1, 3), (3, 1)]
    columns = [column[0] for column in model.con.execute("SELECT * FROM df_1").description]
    assert columns == ["source_id", "target_id"]


def test_frame_lookups_that_match_nothing_are_refused(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"who": ["Ada", "Zoe"], "to": [2, 3]}))
    with pytest.raises(ValueError, match="matching no Person row: 'Zoe'"):
        load_facts(model, [P.knows(P.lookup(name=df.who), P.lookup(id=df.to))])
    assert links(model, P.knows, P) == []


def test_composite_identities_are_linked_by_their_generated_key(model, world):
    P = world.Person
    Seat = model.Concept("Seat", identify_by={"row": Integer, "num": Integer})
    Seat.holder = model.Relationship(f"{Seat} is held by {P:holder}")
    model.define(Seat.new(row=1, num=2), Seat.new(row=1, num=12))
    load_facts(model, [Seat.holder(Seat.lookup(row=1, num=12), P.lookup(id=1))])
    df = model.data(pd.DataFrame({"r": [1], "n": [2], "p": [3]}))
    load_facts(model, [Seat.holder(Seat.lookup(row=df.r, num=df.n), P.lookup(id=df.p))])
    found = rows(
        model,
        f'SELECT s."row", s.num, b.target_id FROM "{bridge(Seat.holder, Seat)}" b '
        "JOIN seat s ON s.id = b.source_id ORDER BY ALL",
    )
    assert found == [(1, 2, 3), (1, 12, 1)]
