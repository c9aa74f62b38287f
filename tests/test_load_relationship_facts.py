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
        (
            lambda P: P.knows(P.lookup(name="nobody"), P.lookup(id=1)),
            r"names Person\.lookup\(name='nobody'\), which matches no Person",
        ),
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


def test_a_call_writes_every_column_of_its_bridge(model):
    """A link's value and its index roles land in their own columns, read back by queries."""
    from korvo_duckdb.types import Float, String

    P = model.Concept("P", identify_by={"name": String})
    P.knows = model.Relationship(f"{P} knows {P:other} with {Float:w}")
    P.met = model.Relationship(f"{P} meets {P:peer} on {Integer:day} for {Float:hours}")
    P.daily = model.Relationship(f"{P} on {Integer:day} costs {Float:price}")
    model.define(P.new(name="a"), P.new(name="b"))
    a, b = P.lookup(name="a"), P.lookup(name="b")
    model.define(P.knows(a, b, 0.5), P.met(a, b, 3, 1.5), P.met(a, b, 4, 2.5))
    model.define(P.daily(a, 1, 2.5), P.daily(a, 2, 3.5), P.daily(b, 1, 9.0))
    # A second value for a key the bridge already holds replaces it, as a property's would.
    model.define(P.daily(a, 1, 7.5), P.knows(a, b, 0.75))
    stored = {name: links(model, getattr(P, name), P) for name in ("knows", "met", "daily")}
    assert stored == {
        "knows": [("a", "b", 0.75)],
        "met": [("a", "b", 3, 1.5), ("a", "b", 4, 2.5)],
        "daily": [("a", 1, 7.5), ("a", 2, 3.5), ("b", 1, 9.0)],
    }
    x, y, v = P.ref(), P.ref(), Float.ref("v")
    answer = model.select(x.name, y.name, v).where(x.knows(y, v)).to_df()
    assert answer.values.tolist() == [["a", "b", 0.75]]


def test_a_link_missing_an_index_value_is_refused_by_name(model):
    from korvo_duckdb.types import Float, String

    P = model.Concept("P", identify_by={"name": String})
    P.met = model.Relationship(f"{P} meets {P:peer} on {Integer:day} for {Float:hours}")
    P.daily = model.Relationship(f"{P} on {Integer:day} costs {Float:price}")
    model.define(P.new(name="a"), P.new(name="b"))
    with pytest.raises(ValueError) as caught:
        load_facts(model, [P.met(P.lookup(name="a"), P.lookup(name="b"), 3)])
    assert str(caught.value) == (
        "model.define(...) of the relationship 'met' takes 4 arguments (its concepts, one value "
        "per index role (day), then the value); 3 were given."
    )
    assert links(model, P.daily, P) == links(model, P.met, P) == []
