"""The gate in front of property storage: when a synchronisation runs, and column lookups."""

from __future__ import annotations

import pytest

from korvo_duckdb import property_schema
from korvo_duckdb.concept import Concept
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.types import Integer, String


@pytest.fixture
def runs(monkeypatch) -> list:
    """Every synchronisation the gate lets through, as (property name, concept name)."""
    seen: list = []
    real = property_schema.sync_property_schema

    def counting(prop, concept):
        seen.append((prop.name, concept._concept_name))
        return real(prop, concept)

    monkeypatch.setattr(property_schema, "sync_property_schema", counting)
    return seen


def test_an_unsynced_concept_is_left_alone(model, runs):
    ghost = Concept(model, "Ghost", sync=False)
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    runs.clear()
    model._schema_dirty = False
    assert age._sync_schema(ghost) is None
    assert runs == [] and model._schema_dirty is False


def test_an_unchanged_repeat_is_skipped_but_marks_the_schema(model, runs):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    assert runs == [("age", "Person")]
    model._schema_dirty = False
    assert age._sync_schema(person) is None
    assert runs == [("age", "Person")]
    assert model._schema_dirty or "Person" in model.compile_state.declared_in_step


def test_the_signature_recorded_is_the_one_after_the_run(model, runs):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order")
    placed = model.Property(f"{order} placed by {customer:customer}")
    # bound at construction: "customer_id", no mapping yet at entry
    assert placed.mapped_to.column_name == "customer_id"
    recorded = placed._completed_sync_signature
    assert recorded[6:9] == ("ForeignKey", "customer_id", None)
    runs.clear()
    assert placed._sync_schema(order) is None
    assert runs == []


def test_a_run_that_does_not_complete_is_tried_again(model, monkeypatch):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    calls: list = []
    monkeypatch.setattr(
        property_schema, "sync_property_schema", lambda prop, concept: calls.append(1) or False
    )
    age.column_name = "age_years"
    before = age._completed_sync_signature
    assert age._sync_schema(person) is False
    assert age._sync_schema(person) is False
    assert len(calls) == 2 and age._completed_sync_signature == before


def test_alternating_concepts_run_every_time(model, runs):
    person = model.Concept("Person")
    student = model.Concept("Student", extends=[person])
    age = model.Property(f"{person} has {Integer:age}")
    runs.clear()
    for concept in (student, person, student):
        age._sync_schema(concept)
    assert runs == [("age", "Student"), ("age", "Person"), ("age", "Student")]


@pytest.mark.parametrize(
    "change",
    [
        lambda prop: setattr(prop, "name", "years"),
        lambda prop: setattr(prop, "column_name", "age_years"),
        lambda prop: setattr(prop, "mapped_to", ForeignKey("age_ref")),
    ],
    ids=["name", "column", "mapping"],
)
def test_changed_inputs_run_again(model, runs, change):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    runs.clear()
    change(age)
    age._sync_schema(person)
    assert len(runs) == 1


def test_an_unreadable_signature_never_skips(model, runs):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    del age.target_concept_name
    assert age._sync_signature(person) is None
    runs.clear()
    age._sync_schema(person)
    age._sync_schema(person)
    assert len(runs) == 2


def test_a_column_dropped_behind_the_librarys_back_is_not_recreated(model):
    person = model.Concept("Person", identify_by={"code": String})
    age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("ALTER TABLE person DROP COLUMN age").fetchall()
    age._sync_schema(person)
    assert not age._column_exists("person", "age")


@pytest.mark.parametrize(
    ("table", "column", "expected"),
    [("person", "", False), ("nowhere", "age", False), ("PERSON", "AGE", True)],
)
def test_column_exists(model, table, column, expected):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    assert age._column_exists(table, column) is expected
