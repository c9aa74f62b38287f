"""New entities from literals, lookups, DataFrames, tables and other concepts."""

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import people, record_statements, writes

from korvo_duckdb.loader import load_facts
from korvo_duckdb.property import PropertyDefinition
from korvo_duckdb.types import Boolean, Integer, String
from korvo_duckdb.wrapper import TableWrapper


@pytest.fixture
def world(model):
    return people(model)


def person_rows(model):
    return rows(model, "SELECT id, name, age FROM person ORDER BY id")


def test_literal_entities_are_written_one_statement_per_column_set(model, world, monkeypatch):
    P = world.Person
    seen = record_statements(model, monkeypatch)
    with model.deferred_evaluation():
        model.define(
            P.new(id=1, name="Ada"),
            P.new(id=2, name="it's"),
            P.new(name="Cy", id=3),
            P.new(id=4, name=None, age=40),
        )
        # the load settles nothing while evaluation is deferred
        assert model.datalog_dirty
    inserts = [s for s in writes(seen) if "person" in s]
    assert len(inserts) == 3
    assert inserts[0].index('"id"') < inserts[0].index('"name"')
    assert inserts[1].index('"name"') < inserts[1].index('"id"')
    assert person_rows(model) == [
        (1, "Ada", None),
        (2, "it's", None),
        (3, "Cy", None),
        (4, None, 40),
    ]


def test_a_repeated_key_is_skipped_and_an_empty_tuple_stands_for_true(model, world):
    P = world.Person
    P.vip = model.Property(f"{P} has {Boolean:vip}")
    model.define(P.new(id=1, name="Ada", vip=()))
    model.define(P.new(id=1, name="Ada"))
    assert rows(model, "SELECT id, name, vip FROM person") == [(1, "Ada", True)]
    with pytest.raises(ValueError, match="already holds Person.name = 'Ada'"):
        model.define(P.new(id=1, name="Other"))


def test_a_lookup_value_becomes_the_looked_up_key(model, world):
    P, C = world.Person, world.Company
    model.define(C.new(code="A", name="Acme"), C.new(code="B", name="Bolt"))
    model.define(P.new(id=1, employer=C.lookup(name="Bolt")), P.new(id=3, employer=None))
    assert rows(model, "SELECT id, employer_id FROM person ORDER BY id") == [(1, "B"), (3, None)]
    # A lookup that finds nothing is no NULL: the whole define is refused.
    with pytest.raises(ValueError, match=r"sets 'employer' to Company\.lookup\(name='None'\)"):
        model.define(
            P.new(id=2, employer=C.lookup(name="Bolt")), P.new(id=4, employer=C.lookup(name="None"))
        )
    assert rows(model, "SELECT id FROM person ORDER BY id") == [(1,), (3,)]


def test_a_frame_load_is_one_statement_for_ten_thousand_rows(model, world, monkeypatch):
    P = world.Person
    n = 10_000
    frame = pd.DataFrame({"id": range(n), "name": [f"p{i}" for i in range(n)]})
    frame["score"] = frame["id"] * 0.5  # a float beside the integer key
    df = model.data(frame)
    seen = record_statements(model, monkeypatch)
    model.define(P.new(id=df.id, name=df.name, score=df.score))
    assert len(writes(seen)) == 1
    back = model.con.execute("SELECT id, name, score FROM person ORDER BY id").df()
    pd.testing.assert_frame_equal(back, frame, check_dtype=False)


def test_a_frame_row_reads_columns_keeps_literals_and_resolves_lookups_per_row(model, world):
    P, C = world.Person, world.Company
    model.define(C.new(code="A", name="Acme"), C.new(code="B", name="Bolt"))
    frame = pd.DataFrame({"id": [1, 2], "0": [7, 8], "company": ["Bolt", "Acme"]})
    df = model.data(frame)
    model.define(P.new(id=df.id, age=0, name="x", employer=C.lookup(name=df.company)))
    assert rows(model, "SELECT id, age, name, employer_id FROM person ORDER BY id") == [
        (1, 0, "x", "B"),
        (2, 0, "x", "A"),
    ]


def test_a_table_wrapper_is_read_by_its_column_names(model, world):
    P = world.Person
    model.con.execute("CREATE SCHEMA staging")
    model.con.execute(
        "CREATE TABLE staging.people AS SELECT * FROM (VALUES (5, 'E'), (6, 'F')) t(pid, nm)"
    )
    src = TableWrapper("staging.people")
    model.define(P.new(id=src.pid, name=src.nm))
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [(5, "E"), (6, "F")]


def test_literal_and_frame_entities_of_one_concept_in_one_call(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2, 3], "name": ["a", "b", "c"]}))
    model.define(P.new(id=df.id, name=df.name), P.new(id=10, name="solo"))
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [
        (1, "a"), (2, "b"), (3, "c"), (10, "solo")
    ]  # fmt: skip


def test_two_data_sources_for_one_concept_are_refused_and_nothing_is_written(model, world):
    P = world.Person
    first = model.data(pd.DataFrame({"id": [1]}))
    second = model.data(pd.DataFrame({"id": [2]}))
    with pytest.raises(ValueError, match="from two different data sources in one call"):
        model.define(P.new(id=first.id), P.new(id=second.id))
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        (lambda P: P.age + 1, "a Expression (("),
        (lambda P: P.ref("p"), "a ConceptReference (p), which is not"),
    ],
)
def test_an_expression_value_is_refused_not_written_as_its_text(model, world, value, shown):
    P = world.Person
    with pytest.raises(ValueError) as caught:
        load_facts(model, [P.new(id=1, name=value(P))])
    assert str(caught.value).startswith(f"Person.new(name=...) was given {shown}")
    assert "Rather than write the wrong data silently, this refuses." in str(caught.value)
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


def test_a_series_where_one_value_belongs_is_refused(model, world):
    with pytest.raises(ValueError, match="a whole column of values"):
        load_facts(model, [world.Person.new(id=1, name=pd.Series(["a", "b"]))])


def test_property_definitions_join_the_first_row_of_their_concept(model, world):
    P, City = world.Person, world.City
    City.size = model.Property(f"{City} has {Integer:size}")
    load_facts(model, [P.new(id=1), P.new(id=2), PropertyDefinition(P.name, "first")])
    load_facts(model, [PropertyDefinition(City.name, "own"), City.new(name="Rome", size=3)])
    load_facts(model, [PropertyDefinition(City.size, 1), PropertyDefinition(City.size, 2)])
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [(1, "first"), (2, None)]
    assert rows(model, "SELECT name, size FROM city ORDER BY ALL") == [
        ("Rome", 3),
        ("own", None),
        (None, 2),
    ]


def test_an_entity_row_without_its_identity_is_refused_not_given_a_random_key(model, world):
    with pytest.raises(Exception, match="NOT NULL"):
        load_facts(model, [PropertyDefinition(world.Person.name, "nobody")])
    assert rows(model, "SELECT count(*) FROM person") == [(0,)]


def test_a_property_definition_from_a_frame_makes_its_concept_read_the_frame(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}))
    load_facts(model, [P.new(id=df.id), PropertyDefinition(P.name, df.name)])
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [(1, "a"), (2, "b")]


def test_a_property_fact_with_a_frame_value_only_names_the_source(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2], "name": ["a", "b"]}))
    creation = P.new(id=df.id)
    load_facts(model, [creation, creation.name(df.name)])
    assert rows(model, "SELECT id, name FROM person ORDER BY id") == [(1, "a"), (2, "b")]


def test_one_new_entity_per_row_of_another_concept(model, world):
    P = world.Person
    Member = model.Concept("Member", identify_by={"mid": Integer})
    Member.label = model.Property(f"{Member} has {String:label}")
    model.define(P.new(id=1, name="Ada"), P.new(id=2, name="Bo"))
    load_facts(model, [Member.new(mid=P.id, label=P.name, joined=pd.Timestamp("2020-01-02"))])
    assert rows(model, "SELECT mid, label, joined FROM member ORDER BY mid") == [
        (1, "Ada", "2020-01-02 00:00:00"),
        (2, "Bo", "2020-01-02 00:00:00"),
    ]


def test_facts_given_as_an_iterator_are_all_loaded(model, world):
    P, C = world.Person, world.Company
    facts = [C.new(code="A"), P.new(id=1), P.lookup(id=1).employer(C.lookup(code="A"))]
    load_facts(model, iter(facts))
    assert rows(model, "SELECT employer_id FROM person") == [("A",)]


def test_a_concept_without_identity_gets_its_id_from_the_table(model, world):
    model.define(world.City.new(name="Paris"), world.City.new(name="Rome"))
    found = rows(model, "SELECT name, length(id) FROM city ORDER BY name")
    assert found == [("Paris", 36), ("Rome", 36)]


def _arrow_table(columns):
    pyarrow = pytest.importorskip("pyarrow")
    return pyarrow.table(columns)


def _polars_frame(columns):
    polars = pytest.importorskip("polars")
    return polars.DataFrame(columns)


@pytest.mark.parametrize("make", [pd.DataFrame, _arrow_table, _polars_frame])
def test_entities_load_from_every_frame_kind_duckdb_scans(model, world, make):
    P = world.Person
    columns = {"id": [1, 2, 3], "name": ["Ada", None, "Cy"], "age": [36, 20, None]}
    source = model.data(make(columns))
    model.define(P.new(id=source.id, name=source.name, age=source.age))
    assert person_rows(model) == [(1, "Ada", 36), (2, None, 20), (3, "Cy", None)]


@pytest.mark.parametrize("given", [[1, 2], {"id": [1]}, "people.csv", 3])
def test_data_refuses_what_is_no_frame_naming_what_it_takes(model, given):
    with pytest.raises(
        TypeError, match=r"^model\.data\(\.\.\.\) takes a pandas DataFrame, a pyarrow"
    ):
        model.data(given)
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'df_%'") == [
        (0,)
    ]
