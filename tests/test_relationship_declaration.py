"""Declaring a relationship: its kind, name, attachment, re-binding, name strings and equality."""

import pytest
from dsl_stand_ins import make_model, run_in_module

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import Expression, PropertyReference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import JoinTable, Relationship, RelationshipName
from korvo_duckdb.types import Boolean, Float, Integer


@pytest.fixture
def m():
    model = make_model()
    for name in ("Person", "Company", "Item", "A", "B", "C"):
        Concept(model, name)
    return model


ABSENT = "absent"

# reading, (source, target, concept to concept, primitive valued, target type,
#           value type, value column, index roles, name, column_name)
KINDS = [
    ("{Concept:Person} is parent of {Concept:Person}",
     ("Person", "Person", True, False, None, None, None, [], "is_parent_of", ABSENT)),
    ("{Concept:Person} works at {Concept:Company:employer}",
     ("Person", "Company", True, False, None, None, None, [], "employer", ABSENT)),
    ("{Concept:Person} is active",
     ("Person", None, False, False, Boolean, None, None, [], "is_active", "is_active")),
    ("{Concept:Item} costs {Primitive:Float:price}",
     ("Item", None, False, True, Float, None, None, [], "price", "price")),
    ("{Concept:Item} costs {Primitive:Float}",
     ("Item", None, False, True, Float, None, None, [], "costs", "costs")),
    ("{Concept:Item} in {Primitive:Integer:year} {Primitive:Integer:month} sold "
     "{Primitive:Date} {Primitive:Float:units}",
     ("Item", None, False, True, Float, None, None,
      [("Integer", "year"), ("Integer", "month")], "units", "units")),
    ("{Concept:A} to {Concept:B} has {Primitive:Float} {Primitive:Integer}",
     ("A", "B", True, False, None, "Float", "value", [], "to_has", ABSENT)),
    ("{Concept:A} to {Concept:B} on {Primitive:Integer:d} {Primitive:String} at "
     "{Primitive:Integer:h} has {Primitive:Number.size(10,2):qty}",
     ("A", "B", True, False, None, "Number.size(10,2)", "qty",
      [("Integer", "d"), ("Integer", "h")], "to_on_at_has", ABSENT)),
    ("{Concept:A} sends {Concept:B} to {Concept:C} {Primitive:Float:w}",
     ("A", "C", True, False, None, None, None, [], "sends_to", ABSENT)),
    ("{Primitive:Integer:is_bucket_1}",
     (None, None, False, True, Integer, None, None, [], "is_bucket_1", "is_bucket_1")),
    ("the season is open",
     (None, None, False, False, Boolean, None, None, [], "the_season_is_open",
      "the_season_is_open")),
]  # fmt: skip


@pytest.mark.parametrize(("reading", "expected"), KINDS, ids=[row[0] for row in KINDS])
def test_kind_of_reading(m, reading, expected):
    rel = Relationship(m, reading)
    assert (
        rel.source_concept_name,
        rel.target_concept_name,
        rel.is_concept_to_concept,
        rel.is_primitive_valued,
        rel.target_type,
        rel.value_type,
        rel.value_column_name,
        rel.extra_primitive_roles,
        rel.name,
        vars(rel).get("column_name", ABSENT),
    ) == expected
    assert type(rel.name) is RelationshipName and rel.name._relationship is rel
    source = m._concepts.get(expected[0])
    if source is not None:
        assert source.properties[rel.name] is rel
        reference = vars(source)[rel.name]
        assert (reference.concept_ref, reference.prop_obj) == (source, rel)


def test_declared_fields_and_accessors(m):
    mapping = JoinTable("works", "p", "c")
    rel = Relationship(
        m, "{Concept:Person} works at {Concept:Company}", mapped_to=mapping, required=True,
        inverse="staff",
    )  # fmt: skip
    assert (rel.mapped_to, rel._custom_mapping, rel.required, rel.inverse) == (
        mapping, True, True, "staff",
    )  # fmt: skip
    assert (rel.subject, rel.target, rel.table_name) == ("Person", "Company", "works")
    assert rel.concepts_and_roles == [("Person", None), ("Company", None)]
    assert (rel.properties, rel._is_union_typed, rel.fk_on_source) == ({}, False, False)
    plain = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    assert (plain.table_name, plain._custom_mapping) == (None, False)


@pytest.mark.parametrize(
    ("short_name", "expected"),
    [(None, "boss"), ("manager", "manager"), ("", "reports_to")],
)
def test_two_concept_naming_precedence(m, short_name, expected):
    reading = "{Concept:Person} reports to {Concept:Person:boss}"
    rel = Relationship(m, reading, short_name=short_name)
    assert rel.name == expected


def test_value_role_wins_over_short_name_and_anonymous_names_use_the_hash(m):
    priced = Relationship(m, "{Concept:Item} costs {Primitive:Float:price}", short_name="cost")
    assert (priced.name, priced.column_name) == ("price", "price")
    unnamed = Relationship(m, "{Concept:Item} costs {Primitive:Float}", short_name="cost")
    assert (unnamed.name, unnamed.column_name) == ("cost", "cost")
    anon = Relationship(m, "{Concept:A}{Concept:B}")
    assert anon.name == f"rel_anon_{hash(anon)}"
    assert m._concepts["A"].properties[anon.name] is anon


def test_a_source_outside_the_registry_stays_unattached(m):
    rel = Relationship(m, "{Concept:Ghost} haunts {Concept:Person}")
    assert rel.source_concept_name == "Ghost"
    assert all("haunts" not in concept.properties for concept in m._concepts.values())


def test_a_union_target_forces_the_key_onto_the_source(m):
    union = Concept(m, "Party")
    union._is_concept_union = True
    union._union_members = {"Person": ("person", "id"), "Company": ("company", "id")}
    rel = Relationship(m, "{Concept:Item} sold to {Concept:Party}", fk_on_source=False)
    assert (rel._is_union_typed, rel.fk_on_source) == (True, True)
    assert rel._union_members is union._union_members
    later = Relationship(m, "{Concept:Item} held by {Concept:Holder}")
    assert later._is_union_typed is False


def test_reserved_names_fail_before_anything_is_attached(m):
    person = m._concepts["Person"]
    with pytest.raises(ValueError, match="'model' is reserved on 'Person'"):
        Relationship(m, "{Concept:Person} model")
    assert person.model is m and "model" not in person.properties
    rel = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    with pytest.raises(ValueError, match="'extends' is reserved"):
        person.extends = rel
    assert rel.name == "knows" and person.extends == []


def test_a_value_relationship_moves_to_its_new_name(m):
    item = m._concepts["Item"]
    rel = Relationship(m, "{Concept:Item} costs {Primitive:Float:price}")
    item.list_price = rel
    assert "price" not in item.properties and "price" not in vars(item)
    assert item.properties["list_price"] is rel
    assert (rel.name, rel.column_name, rel.source_concept_name) == (
        "list_price",
        "list_price",
        "Item",
    )


def test_a_flag_stays_under_both_names(m):
    person = m._concepts["Person"]
    flag = Relationship(m, "{Concept:Person} is active")
    person.active = flag
    assert person.properties["is_active"] is flag and person.properties["active"] is flag
    assert isinstance(vars(person)["is_active"], PropertyReference)
    assert flag.column_name == "active"


def test_binding_marks_the_schema_dirty(model):
    person = model.Concept("Person")
    model._schema_dirty = False
    person.knows = model.Relationship(f"{person} knows {person}")
    assert model._schema_dirty is True


# -- names, display ------------------------------------------------------------


def test_name_assignment_wraps_plain_strings_only(m):
    rel = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    other = Relationship(m, "{Concept:Person} likes {Concept:Person}")
    rel.name = "friends"
    assert type(rel.name) is RelationshipName and rel.name._relationship is rel
    rel.name = other.name
    assert rel.name is other.name and rel.name._relationship is other
    assert {rel.name: 1}["likes"] == 1 and rel.name.upper() == "LIKES"


def test_name_attribute_errors_explain_the_usual_mistake(m):
    rel = Relationship(m, "{Concept:Person} works at {Concept:Company:employer}")
    assert hasattr(rel.name, "alias") is False
    with pytest.raises(AttributeError) as raised:
        rel.name._secret  # noqa: B018
    assert str(raised.value) == "_secret"
    with pytest.raises(AttributeError) as raised:
        rel.name.alias  # noqa: B018
    assert str(raised.value) == (
        "'employer.name' is the relationship's OWN name (the string 'employer'), so it has no "
        "'.alias' -- it is not Person's 'name' property, which is the usual intent. A "
        "Relationship has no projectable properties of its own; bind the concept to a "
        "reference and project from that instead:\n"
        "    customer = Person.ref()\n"
        "    ....where(employer(customer)).select(customer.name.alias('customer'))"
    )
    rel.source_concept_name = None
    with pytest.raises(AttributeError, match="it is not Company's 'name' property"):
        rel.name.alias  # noqa: B018
    with pytest.raises(AttributeError) as raised:
        RelationshipName("x").alias  # noqa: B018
    assert str(raised.value) == "'RelationshipName' object has no attribute 'alias'"


def test_str_and_format(m):
    rel = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    assert (str(rel), f"{rel}", f"{rel:friend}") == (
        "knows",
        "{Concept:knows}",
        "{Concept:knows:friend}",
    )
    rel.name = ""
    assert str(rel) == ""


# -- equality ------------------------------------------------------------------


def test_equality_is_identity_inside_the_library_and_a_condition_outside(m):
    rel = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    other = Relationship(m, "{Concept:Person} likes {Concept:Person}")
    prop = Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    assert (rel == rel, rel != rel) == (True, False)
    for x in (other, prop, 5):
        eq, ne = rel == x, rel != x
        assert (type(eq), eq.left, eq.op, eq.right) == (Expression, rel, "==", x)
        assert (type(ne), ne.op) == (Expression, "!=")
    inside = "korvo_duckdb.compiler.walk"
    assert run_in_module(inside, "(r == o, r != o)", r=rel, o=other) == (False, True)
    assert run_in_module(inside, "(r == p, r != p, r == r)", r=rel, p=prop) == (False, True, True)
    assert run_in_module(inside, "r in [p, o]", r=rel, p=prop, o=other) is False
    assert len({rel, other, rel}) == 2
