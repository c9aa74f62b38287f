"""Property-reference facts: a property or relationship of an entity called with its target."""

import numpy as np
import pandas as pd
import pytest
from db_helpers import rows
from loader_world import edge_count, links, people_with_rows, record_statements, writes

from korvo_duckdb.loader import load_facts
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Integer, String


@pytest.fixture
def world(model):
    return people_with_rows(model)


def employers(model):
    return rows(model, "SELECT id, employer_id FROM person ORDER BY id")


# -- both ends looked up by literals ------------------------------------------------


def test_looked_up_ends_write_one_link_by_parameters(model, world, monkeypatch):
    P, C = world.Person, world.Company
    seen = record_statements(model, monkeypatch)
    load_facts(model, [P.lookup(id=np.int64(2)).knows(P.lookup(id=1))])
    load_facts(model, [P.knows((P.lookup(id=3), P.lookup(name="Bo")))])
    load_facts(model, [P.lookup(id=2).knows(P.lookup(id=1))])
    load_facts(model, [P.lookup(id=1).employer(C.lookup(code="B"))])
    assert links(model, P.knows, P) == [(2, 1), (3, 2)]
    assert employers(model) == [(1, "B"), (2, None), (3, None)]
    assert not any("'Bo'" in sql or "'B'" in sql for sql in writes(seen))
    # An end that names no entity is no NULL: the fact is refused, nothing written.
    for fact in (
        P.lookup(id=3).employer(C.lookup(code="none")),
        P.lookup(id=8).employer(C.lookup(code="B")),
        P.lookup(id=3).knows(P.lookup(id=8)),
    ):
        with pytest.raises(ValueError, match=r"=(8|'none')\), which matches no"):
            load_facts(model, [fact])
    assert links(model, P.knows, P) == [(2, 1), (3, 2)]
    assert employers(model) == [(1, "B"), (2, None), (3, None)]


def test_a_foreign_key_held_by_the_target_is_written_on_the_target(model, world):
    P, C = world.Person, world.Company
    C.ceo = model.Relationship(f"{C} is led by {P:ceo}", mapped_to=ForeignKey("leads"))
    load_facts(model, [C.lookup(code="A").ceo(P.lookup(id=2))])
    assert rows(model, "SELECT id, leads FROM person ORDER BY id") == [
        (1, None), (2, "A"), (3, None)
    ]  # fmt: skip


def test_a_qualified_end_stores_the_concept_name_and_key(model, world):
    P = world.Person
    P.follows = model.Relationship(
        f"{P} follows {P:followee}",
        mapped_to=JoinTable("follows", "src", "dst", source_qualified=True, target_qualified=False),
    )
    load_facts(model, [P.lookup(id=1).follows(P.lookup(id=3))])
    assert rows(model, "SELECT * FROM follows") == [("Person:1", 3)]


# -- one value for a looked-up row ---------------------------------------------------


def test_a_value_for_a_looked_up_row_updates_or_creates_it(model, world):
    P = world.Person
    model.define(P.new(id=4, name="Bo"))
    load_facts(model, [P.lookup(id=1).age(np.int64(36))])
    load_facts(model, [P.lookup(name="Cy").age(20)])
    load_facts(model, [P.lookup(id=3).age(float("nan"))])
    load_facts(model, [P.lookup(id=9, name="Ed").age(50)])  # the whole identity: a new row
    # A lookup of other fields names one row, or the fact is refused.
    for fact, problem in (
        (P.lookup(name="Bo").age(20), "matches 2 Person entities"),
        (P.lookup(name="nobody").age(1), "matches no Person"),
    ):
        with pytest.raises(ValueError, match=problem):
            load_facts(model, [fact])
    assert rows(model, "SELECT id, name, age FROM person ORDER BY id") == [
        (1, "Ada", 36),
        (2, "Bo", None),
        (3, "Cy", None),
        (4, "Bo", None),
        (9, "Ed", 50),
    ]


# -- targets looked up through the source's own properties ------------------------------


def test_a_lookup_through_the_source_property_links_every_matching_pair(model, world):
    P, C = world.Person, world.Company
    P.company_name = model.Property(f"{P} has {String:company_name}")
    P.region = model.Property(f"{P} has {String:region}")
    C.region = model.Property(f"{C} has {String:region}")
    model.define(C.new(code="A2", name="Acme", region="us"))
    model.con.execute(
        "UPDATE company SET region = 'eu' WHERE code IN ('A', 'B');"
        "UPDATE person SET company_name = CASE id WHEN 1 THEN 'Acme' WHEN 2 THEN 'Bolt' END"
    )
    load_facts(model, [P.employer(C.lookup(name=P.company_name, region="eu"))])
    assert employers(model) == [(1, "A"), (2, "B"), (3, None)]
    C.staff = model.Relationship(f"{C} employs {P:staffer}")
    load_facts(model, [C.staff(P.lookup(company_name=C.name))])
    assert links(model, C.staff, C) == [("A", 1), ("A2", 1), ("B", 2)]


def test_a_lookup_through_another_concept_is_refused_not_dropped(model, world):
    P, C = world.Person, world.Company
    with pytest.raises(ValueError, match=r"of 'employer' with the target .* cannot be written"):
        load_facts(model, [P.employer(C.lookup(name=C.name))])
    with pytest.raises(ValueError, match="cannot be written"):
        load_facts(model, [P.knows(P)])


# -- from DataFrames -------------------------------------------------------------------


def test_frame_rows_set_values_matching_every_lookup_field(model, world):
    P = world.Person
    model.define(P.new(id=4, name="Ada"))
    missing = model.data(
        pd.DataFrame({"id": [1, 4, 7], "name": ["Ada", "Ada", "Ada"], "age": [30, 40, 50]})
    )
    with pytest.raises(ValueError, match=r"matching no Person row: \(7, 'Ada'\)"):
        load_facts(model, [P.lookup(id=missing.id, name=missing.name).age(missing.age)])
    df = model.data(pd.DataFrame({"id": [1, 4], "name": ["Ada", "Ada"], "age": [30, 40]}))
    load_facts(model, [P.lookup(id=df.id, name=df.name).age(df.age)])
    load_facts(model, [P.lookup(id=pd.Series([2, 3])).score(pd.Series([0.5, 1.5]))])
    assert rows(model, "SELECT id, age, score FROM person ORDER BY id") == [
        (1, 30, None), (2, None, 0.5), (3, None, 1.5), (4, 40, None)
    ]  # fmt: skip


def test_series_ends_pair_up_by_index_in_a_frame_of_their_own(model, world):
    P = world.Person
    before = edge_count(model)
    source = pd.Series([1, 2, 3], index=[10, 11, 12])
    target = pd.Series([3, 1, 2], index=[12, 10, 11], name=None)
    load_facts(model, [P.lookup(id=source).knows(P.lookup(id=target))])
    assert links(model, P.knows, P) == [(1, 1), (2, 2), (3, 3)]
    assert edge_count(model) == before + 6
    same_name = pd.Series([1], name="id"), pd.Series([2], name="id")
    load_facts(model, [P.lookup(id=same_name[0]).knows(P.lookup(id=same_name[1]))])
    assert (1, 2) in links(model, P.knows, P)


def test_frame_foreign_keys_by_key_or_by_any_field(model, world, monkeypatch):
    P, C = world.Person, world.Company
    df = model.data(pd.DataFrame({"pid": [1, 2], "code": ["B", "A"], "cname": ["Acme", "Bolt"]}))
    seen = record_statements(model, monkeypatch)
    load_facts(model, [P.lookup(id=df.pid).employer(C.lookup(code=df.code))])
    assert len(writes(seen)) == 1
    assert employers(model) == [(1, "B"), (2, "A"), (3, None)]
    load_facts(model, [P.lookup(id=df.pid).employer(C.lookup(name=df.cname))])
    assert employers(model) == [(1, "A"), (2, "B"), (3, None)]
    bad = model.data(pd.DataFrame({"pid": [1, 2], "cname": ["Acme", "Zed"]}))
    with pytest.raises(ValueError, match="matching no Company row: 'Zed'"):
        load_facts(model, [P.lookup(id=bad.pid).employer(C.lookup(name=bad.cname))])
    assert employers(model) == [(1, "A"), (2, "B"), (3, None)]


def test_frame_links_use_the_frame_the_same_load_creates_from(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [7, 8], "friend": [8, 1]}))
    before = edge_count(model)
    load_facts(model, [P.knows(df.friend), P.new(id=df.id)])
    assert links(model, P.knows, P) == [(7, 8), (8, 1)]
    assert edge_count(model) == before + 4


def test_a_weighted_binary_fact_is_refused(model, world):
    P = world.Person
    P.rates = model.Property(
        f"{P} rates {P:rated} with {Integer:stars}", mapped_to=JoinTable("ratings", "s", "t")
    )
    with pytest.raises(ValueError, match="a weighted-binary"):
        load_facts(model, [P.lookup(id=1).rates(P.lookup(id=2), 5)])


def test_a_property_call_on_a_relationship_forgets_its_bound_target(model, world):
    P, C = world.Person, world.Company
    fact = P.employer(C.lookup(code="A"))
    assert P._traversed_targets["employer"] is fact.target
    with pytest.raises(ValueError):
        load_facts(model, [fact])
    fact = P.lookup(id=1).employer(C.lookup(code="A"))
    load_facts(model, [fact])
    assert fact.prop_ref.__dict__["active_target"] is None
    assert fact.prop_ref.concept_ref._traversed_targets["employer"] is None
