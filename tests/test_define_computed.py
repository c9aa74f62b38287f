"""Definitions that read other rows: view concepts, computed property values and direct writes over variables."""

import pytest
from db_helpers import rows
from loader_world import bridge, people

from korvo_duckdb.query import Query
from korvo_duckdb.types import Integer, String


@pytest.fixture
def world(model):
    found = people(model)
    P = found.Person
    P.born = model.Property(f"{P} has {Integer:born}")
    model.define(
        *(
            P.new(id=i, name=n, born=b)
            for i, n, b in ((1, "Ada", 1950), (2, "Bo", 1990), (3, "Cy", 1940))
        )
    )
    return found


def test_a_view_concept_reads_its_query(model, world):
    P = world.Person
    Old = model.Concept("Old")
    query = model.where(P.born < 1960).select(P.id, P.name, (P.born + 1).alias("next"), P.born * 2)
    assert model.define(Old, query) is model
    assert set(Old.properties) >= {"id", "name", "next"}
    assert "Old" in model.views
    assert rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'old'") == [(0,)]
    got = model.select(Old.name, Old.next).to_df().sort_values("name")
    expected = rows(model, "SELECT name, born + 1 FROM person WHERE born < 1960 ORDER BY name")
    assert [(n, int(x)) for n, x in got.itertuples(index=False)] == expected


def test_a_view_that_does_not_compile_keeps_the_table(model, world, monkeypatch):
    P = world.Person
    Broken = model.Concept("Broken", identify_by={"id": Integer})
    model.define(Broken.new(id=1))
    from korvo_duckdb.compiler import main

    def refuse(query):
        raise RuntimeError("cannot compile")

    monkeypatch.setattr(main, "compile_query", refuse)
    with pytest.raises(RuntimeError):
        model.define(Broken, model.select(P.id))
    assert rows(model, "SELECT id FROM broken") == [(1,)] and "Broken" not in model.views
    assert rows(model, "SELECT current_setting('drev_no_asserted_key_elimination')") == [(False,)]


def test_a_computed_value_is_written_and_becomes_the_definition(model, world):
    P = world.Person
    model.define(P.age(2000 - P.born))
    model.flush_pending_rules()
    assert rows(model, "SELECT id, age FROM person ORDER BY id") == rows(
        model, "SELECT id, 2000 - born FROM person ORDER BY id"
    )
    assert P.properties["age"].definition is not None
    model.define(P.name == "same")  # an equality assigns too
    model.flush_pending_rules()
    assert rows(model, "SELECT DISTINCT name FROM person") == [("same",)]
    assert P.properties["name"].definition is None  # a literal is no definition


def test_a_cross_concept_value_is_refused_and_writes_nothing(model, world):
    P, C = world.Person, world.Company
    model.define(P.name(C.name))
    with pytest.raises(ValueError) as refused:
        model.flush_pending_rules()
    assert str(refused.value).startswith("model.define(name(...)) with no .where(...)")
    assert str(refused.value).endswith("Concept.lookup(id=...).name(value) instead.")
    assert rows(model, "SELECT count(*) FROM person WHERE name IS NULL") == [(0,)]


def test_a_failing_computed_value_reports_and_raises(model, world, said, monkeypatch):
    P = world.Person
    from korvo_duckdb import query_runner

    def fail(model, rule):
        raise KeyError("x")

    monkeypatch.setattr(query_runner, "refuse_unbindable_rule", fail)
    model.define(P.age(P.born + 1))
    with pytest.raises(KeyError):
        model.flush_pending_rules()
    out = said()
    assert "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: age\nSQL: (not built)\n" in out
    assert len(model._pending_rules) == 1


def test_direct_writes_evaluate_their_values_once(model, world):
    P = world.Person
    Senior = model.Concept("Senior", identify_by={"id": Integer})
    Senior.name = model.Property(f"{Senior} has {String:name}")
    model.where().define(Senior.new(id=P.id, name=P.name))
    assert rows(model, "SELECT id, name FROM senior ORDER BY id") == rows(
        model, "SELECT id, name FROM person ORDER BY id"
    )
    Query(model).define(P.age(2026 - P.born))
    assert rows(model, "SELECT id, age FROM person ORDER BY id") == [(1, 76), (2, 36), (3, 86)]
    Query(model).define(P.age(None))
    assert rows(model, "SELECT count(*) FROM person WHERE age IS NULL") == [(3,)]
    # Later changes to the source are not reflected: the write happened once.
    model.define(P.new(id=4, name="Di", born=2000))
    assert rows(model, "SELECT count(*) FROM senior") == [(3,)]


def test_direct_relationship_rows_over_variables(model, world):
    P = world.Person
    friend = P.ref("friend")
    Query(model).define(P.knows(P, friend))
    pairs = rows(model, f'SELECT * FROM "{bridge(P.knows, P)}" ORDER BY ALL')
    assert pairs == [(a, b) for a in (1, 2, 3) for b in (1, 2, 3)]


def test_a_view_the_engine_refuses_keeps_the_table(model, world, monkeypatch):
    P = world.Person
    Kept = model.Concept("Kept", identify_by={"id": Integer})
    model.define(Kept.new(id=1))
    from korvo_duckdb.compiler import main

    monkeypatch.setattr(main, "compile_query", lambda query: "DELETE FROM kept")
    with pytest.raises(Exception, match="(?i)select"):
        model.define(Kept, model.select(P.id))
    assert rows(model, "SELECT id FROM kept") == [(1,)] and "Kept" not in model.views
