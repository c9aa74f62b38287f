"""A property reaches every existing subtype: columns, members and registrations."""

from __future__ import annotations

import pytest
from db_helpers import columns
from db_helpers import rows as _rows

from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.types import Integer, String


@pytest.fixture
def animals(model):
    """Animal <- Pet <- Dog, and an unrelated Rock, all declared before any property."""
    animal = model.Concept("Animal", identify_by={"tag": String})
    pet = model.Concept("Pet", extends=[animal])
    dog = model.Concept("Dog", extends=[pet])
    rock = model.Concept("Rock")
    return animal, pet, dog, rock


def test_a_plain_property_reaches_children_and_grandchildren(
    model, animals, property_registrations
):
    animal, pet, dog, rock = animals
    property_registrations.clear()
    age = model.Property(f"{animal} has {Integer:age}")
    for concept in (pet, dog):
        assert _column_types(model, concept.table_name)["age"] == "BIGINT"
        assert concept.properties["age"] is age
        reference = vars(concept)["age"]
        assert isinstance(reference, PropertyReference) and reference.concept_ref is concept
    assert "age" not in _column_types(model, "rock") and "age" not in rock.properties
    assert property_registrations == [
        ("drev_register_property", (name, "age", "age")) for name in ("Animal", "Pet", "Dog")
    ]


def test_a_key_property_reaches_subtypes_with_its_keys(model, animals, property_registrations):
    animal, pet, dog, _ = animals
    owner = model.Concept("Owner", identify_by={"oid": Integer})
    property_registrations.clear()
    model.Property(f"{animal} owned by {owner:owner}")
    assert _column_types(model, "dog")["owner_id"] == "BIGINT"
    assert property_registrations[2:] == [
        ("drev_register_fk", ("pet", "owner_id", "owner", "oid")),
        ("drev_register_relationship", ("Pet", "owner", "Owner", "FK:owner_id")),
        ("drev_register_fk", ("dog", "owner_id", "owner", "oid")),
        ("drev_register_relationship", ("Dog", "owner", "Owner", "FK:owner_id")),
    ]
    _rows(model, "SELECT 1")  # the batch reaches the engine
    assert getattr(model, "_fk_registration_failures", None) is None


def test_a_subtype_keeps_its_own_member_and_is_still_registered(
    model, animals, property_registrations
):
    animal, pet, _, _ = animals
    own = model.Property(f"{pet} has {String:nickname}")
    property_registrations.clear()
    model.Property(f"{animal} has {String:nickname}")
    assert pet.properties["nickname"] is own
    assert ("drev_register_property", ("Pet", "nickname", "nickname")) in property_registrations


def test_a_subtype_sharing_the_table_is_registered_under_its_own_name(
    model, property_registrations
):
    animal = model.Concept("Animal")
    model.Concept("Cat", table_name="animal", extends=[animal])
    property_registrations.clear()
    model.Property(f"{animal} has {Integer:age}")
    assert property_registrations == [
        ("drev_register_property", ("Animal", "age", "age")),
        ("drev_register_property", ("Cat", "age", "age")),
    ]


def test_a_grandchild_declared_later_inherits_through_its_parent(model):
    animal = model.Concept("Animal")
    pet = model.Concept("Pet", extends=[animal])
    model.Property(f"{animal} has {Integer:age}")
    # Pet holds the member now, so a later subtype of Pet adopts it and its column.
    model.Concept("Dog", extends=[pet])
    assert "age" in _column_types(model, "dog")


def test_a_subtype_that_cannot_take_the_column_gets_nothing(model, property_registrations):
    animal = model.Concept("Animal")
    _rows(model, "CREATE VIEW statues AS SELECT 'x' AS id")
    statue = model.Concept("Statue", table_name="statues", extends=[animal])
    property_registrations.clear()
    with pytest.warns(UserWarning, match="column 'statues'.'age' is missing"):
        age = model.Property(f"{animal} has {Integer:age}")
    assert "age" not in statue.properties
    assert property_registrations == [("drev_register_property", ("Animal", "age", "age"))]
    assert "_completed_sync_signature" not in vars(age)  # tried again next time


def test_a_required_property_fails_on_a_subtype_without_the_column(model):
    animal = model.Concept("Animal")
    _rows(model, "CREATE VIEW statues AS SELECT 'x' AS id")
    model.Concept("Statue", table_name="statues", extends=[animal])
    with pytest.warns(UserWarning), pytest.raises(ValueError, match="statues.age was declared"):
        model.Property(f"{animal} has {Integer:age}", required=True)


def test_an_adopted_subtype_table_gets_no_identity_column(model):
    animal = model.Concept("Animal", identify_by={"tag": String})
    _rows(model, "CREATE TABLE fossils (label VARCHAR)")
    with pytest.raises(ValueError, match="identify_by key 'tag' on concept 'Fossil' has no"):
        model.Concept("Fossil", table_name="fossils", extends=[animal])
    assert "tag" not in _column_types(model, "fossils")


def _column_types(model, table: str) -> dict:
    return dict(columns(model, table))
