"""The schema overview, relation fields and concept handles of the inspection module."""

import pytest

from korvo_duckdb.semantics.inspect import ModelSchema, fields, schema, to_concept
from korvo_duckdb.types import Integer, String


@pytest.fixture
def shop(model):
    """Person (email) with age and friend, Tag with nothing; Company with a parent and a title."""
    Person = model.Concept("Person", identify_by={"email": String})
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.friend = model.Relationship(f"{Person} is friends with {Person:friend}")
    model.Concept("Tag")
    return Person


def test_text_form_lists_names_per_concept(model, shop):
    assert repr(schema(model)) == "\n".join(
        [
            f"Model: {model.name}",
            "  Concept: Person",
            "    Identity: email",
            "    Properties: email, age",
            "    Relationships: friend",
            "  Concept: Tag",
            "    Identity: id",
        ]
    )
    assert str(schema(model)) == repr(schema(model))


def test_dictionaries_describe_each_concept_and_are_fresh_copies(model, shop):
    overview = schema(model)
    as_dict = overview.to_dict()
    person = as_dict["concepts"]["Person"]
    assert list(person) == ["name", "identity", "properties", "relationships"]
    assert person["identity"] == ["email"]
    assert list(person["properties"]) == ["email", "age"]
    assert person["properties"]["age"]["column"] == shop.age.prop_obj.column_name
    assert person["relationships"] == {"friend": {"target": "Person", "inverse": None}}
    assert as_dict["concepts"]["Tag"] == {
        "name": "Tag",
        "identity": ["id"],
        "properties": {},
        "relationships": {},
    }
    assert overview["Person"] == person
    person["identity"].append("changed")
    assert overview["Person"]["identity"] == ["email"]
    # A live view: a concept declared afterwards shows in the next result.
    model.Concept("Late")
    assert "Late" in overview.to_dict()["concepts"]
    assert repr(overview).endswith("  Concept: Late\n    Identity: id")


def test_unknown_concept_names_are_refused_exactly(model, shop):
    with pytest.raises(KeyError, match="Concept 'person' not found in model."):
        schema(model)["person"]


def test_an_empty_model(model):
    overview = ModelSchema(model)
    assert overview.to_dict() == {"concepts": {}}
    assert repr(overview) == f"Model: {model.name}"


@pytest.fixture
def firms(model):
    Company = model.Concept("Company", identify_by={"code": String})
    Company.parent = model.Property(f"{Company} is owned by {Company:parent}")
    Company.title = model.Property(f"{Company} has {String:title}")
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.employer = model.Property(f"{Person} works at {Company:employer}")
    Person.active = model.Relationship(f"{Person} is active")
    return Person, Company


def test_fields_of_concepts_references_and_relations(model, firms):
    Person, Company = firms
    names = [f.name for f in fields(Person)]
    # Concept-valued entries (employer) are skipped; a unary relationship is a field.
    assert names[:2] == ["id", "name"] and "active" in names and "employer" not in names
    a, b = Person.ref("a"), Person.ref("b")
    assert all(f.concept_ref is a for f in fields(a))
    assert fields(b)[0].concept_ref is b
    # A concept-valued property reaches the target's fields through itself.
    through = fields(Person.employer)
    assert [f.name for f in through] == ["code", "title"]
    assert through[1].prop_obj is Company.title.prop_obj
    assert [f.name for f in fields(Person.employer.prop_obj)] == ["code", "title"]
    age = Person.name
    assert fields(age) == (age,)
    assert fields(Person.name.prop_obj) == (Person.name.prop_obj,)
    for value in (3, "x", None):
        assert fields(value) == (value,)


def test_to_concept_resolves_every_handle_kind(model, firms):
    Person, Company = firms
    assert to_concept(Person) is Person
    assert to_concept(Person.ref("p")) is Person
    assert to_concept(Person.employer) is Company
    assert to_concept(Person.employer.prop_obj) is Company
    assert to_concept(Person.name) is Person
    assert to_concept(Person.active) is Person
    with pytest.raises(ValueError, match="Could not resolve handle 5 to a Concept."):
        to_concept(5)
    assert to_concept(5, None) is None
    assert to_concept("x", default="fallback") == "fallback"


def test_a_relation_to_an_unregistered_concept_resolves_to_nothing(model, firms):
    Person, _ = firms
    relation = Person.employer.prop_obj
    relation.target_concept_name = "Nowhere"
    assert to_concept(relation, None) is None
    assert fields(Person.employer) == (Person.employer,)
    assert fields(relation) == (relation,)
