"""Declaring a property: classification by its reading, naming, binding and column names."""

from types import SimpleNamespace

import pytest
from db_helpers import columns
from dsl_stand_ins import make_model
from engine_catalog import engine_catalog

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import ForeignKey, Property, PropertyDefinition
from korvo_duckdb.relationship import JoinTable, Relationship
from korvo_duckdb.types import Float, Integer


@pytest.fixture
def m():
    """A model without a database whose concepts the readings below name."""
    model = make_model()
    for name in ("Order", "Customer", "Person", "A", "B", "Stock", "Employee", "Company"):
        Concept(model, name)
    return model


# reading, source, target, concept to concept, target type, name, explicit, index roles
CLASSIFICATION = [
    ("{Concept:Order} has {Primitive:Float:total}",
     "Order", None, False, Float, "total", True, []),
    ("{Concept:Order} has total {Primitive:Float}",
     "Order", None, False, Float, "has_total", False, []),
    ("{Concept:Person} is adult", "Person", None, False, None, "is_adult", False, []),
    ("{Concept:Order} placed by {Concept:Customer}",
     "Order", "Customer", True, None, "placed_by", False, []),
    ("{Concept:Person} has {Concept:Person:parent}",
     "Person", "Person", True, None, "parent", True, []),
    ("{Concept:A} to {Concept:B} has {Primitive:Float:qty}",
     "A", "B", True, Float, "qty", True, []),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     "A", "B", True, Float, "qty", True, [("Integer", "t")]),
    ("{Concept:Stock} on {Primitive:Date:day} has {Primitive:Float:price}",
     "Stock", None, False, Float, "price", True, [("Date", "day")]),
    ("{Concept:Employee:worker} works for {Concept:Company:boss}",
     "Employee", "Company", True, None, "worker", True, []),
    ("{Concept:Person:p} has {Primitive:Integer:age}",
     "Person", "Person", False, Integer, "age", True, []),
    # The first bare concept is the subject even after a role-carrying one.
    ("{Concept:Person:boss} manages {Concept:Employee}",
     "Employee", "Employee", True, None, "boss", True, []),
    # Bare types are ignored once any typed role exists.
    ("{Concept:Order} {Primitive:String} has {Primitive:Integer:qty}",
     "Order", None, False, Integer, "qty", True, []),
]  # fmt: skip


@pytest.mark.parametrize("row", CLASSIFICATION, ids=[row[0] for row in CLASSIFICATION])
def test_classification(m, row):
    reading, source, target, c2c, target_type, name, explicit, roles = row
    prop = Property(m, reading)
    assert (prop.source_concept_name, prop.target_concept_name) == (source, target)
    assert (prop.is_concept_to_concept, prop.target_type) == (c2c, target_type)
    assert (prop.name, prop._has_explicit_name, prop.extra_primitive_roles) == (
        name,
        explicit,
        roles,
    )
    assert prop.placeholder_name == name
    # Bound at construction under its name, as a member and as a reference.
    concept = m._concepts[source]
    assert concept.properties[name] is prop
    assert vars(concept)[name].prop_obj is prop and vars(concept)[name].concept_ref is concept


def test_concepts_and_roles_keep_reading_order_and_fields_start_empty(m):
    prop = Property(m, "{Concept:Person:boss} manages {Concept:Employee} for {Concept:Company}")
    assert prop.concepts_and_roles == [("Person", "boss"), ("Employee", None), ("Company", None)]
    assert prop.target_concept_name == "Company"
    assert (prop.definition, prop.required, prop.inverse, prop.mapped_to) == (
        None,
        False,
        None,
        None,
    )
    assert (prop._custom_mapping, prop._custom_column_name) == (False, False)


@pytest.mark.parametrize(
    ("reading", "expected"),
    [
        ("{Concept:Order} has {Primitive:Float:total}", "Float"),
        ("{Concept:Order} placed by {Concept:Customer}", "Customer"),
        ("{Concept:A} to {Concept:B} has {Primitive:Float:qty}", "B"),
        ("{Concept:Order} has price {Primitive:Number.size(10,2):price}", "Number.size(10,2)"),
        ("{Concept:Person} is adult", None),
    ],
)
def test_target_and_subject(m, reading, expected):
    prop = Property(m, reading)
    assert prop.target == expected
    assert prop.subject == prop.source_concept_name


def test_short_name_wins_over_every_role_and_empty_short_name_names_nothing(m):
    prop = Property(m, "{Concept:Order} has {Primitive:Float:total}", short_name="amount")
    assert (prop.name, prop.placeholder_name, prop.column_name) == ("amount", "amount", "amount")
    assert m._concepts["Order"].properties["amount"] is prop
    empty = Property(m, "{Concept:Order} has {Primitive:Float:net}", short_name="")
    assert (empty.name, empty.column_name, empty._has_explicit_name) == ("", "", True)
    assert empty not in m._concepts["Order"].properties.values()


def test_unbound_properties_and_binding_by_assignment(m):
    conceptless = Property(m, "the {Primitive:Integer:answer}")
    assert (conceptless.subject, conceptless.name) == (None, "answer")
    early = Property(m, "{Concept:Ghost} haunts {Concept:Person}")
    assert early.source_concept_name == "Ghost"
    ghost = Concept(m, "Ghost")
    assert "haunts" not in ghost.properties  # declaring the concept later does not bind
    ghost.spooks = early
    assert ghost.properties["spooks"] is early
    assert (early.name, early.placeholder_name, early.column_name) == (
        "spooks",
        "spooks",
        "spooks_id",
    )


def test_every_binding_stays_registered_and_a_custom_column_stays(m):
    order = m._concepts["Order"]
    prop = Property(m, "{Concept:Order} has {Primitive:Float:total}", column_name="TOTAL_EUR")
    order.grand_total = prop
    assert order.properties["total"] is prop and order.properties["grand_total"] is prop
    assert isinstance(vars(order)["total"], PropertyReference)
    assert (prop.name, prop.column_name, prop.source_concept_name) == (
        "grand_total",
        "TOTAL_EUR",
        "Order",
    )


def test_a_second_declaration_of_a_name_replaces_the_member(m):
    # Of the same type: another type would change what the column holds, and is refused.
    first = Property(m, "{Concept:Order} has {Primitive:Float:total}")
    second = Property(m, "{Concept:Order} has {Primitive:Float:total}")
    order = m._concepts["Order"]
    assert order.properties["total"] is second
    assert order.total.prop_obj is second and first is not second


def test_weighted_binary_binding_keeps_its_column(m):
    prop = Property(m, "{Concept:A} to {Concept:B} has {Primitive:Float:qty}", short_name="q")
    m._concepts["A"].flow = prop
    assert (prop.name, prop.column_name) == ("flow", "q")


def test_a_property_can_be_declared_on_a_relationship(m):
    person = m._concepts["Person"]
    knows = Relationship(m, "{Concept:Person} knows {Concept:Person:friend}")
    assert person.properties["friend"] is knows
    since = Property(m, "{Concept:friend} since {Primitive:Integer:year}")
    assert knows.properties["year"] is since
    assert since.source_concept_name == "friend"
    assert knows.year.prop_obj is since
    # The relationship's own fields and operations are not member names.
    for taken in ("name", "star", "mapped_to"):
        with pytest.raises(ValueError, match=f"'{taken}' is reserved on the relationship 'friend'"):
            Property(m, f"{{Concept:friend}} has {{Primitive:String:{taken}}}")
    assert knows.name == "friend" and callable(knows.star)


def test_a_concept_valued_property_cannot_own_properties(m):
    Property(m, "{Concept:Person} likes {Concept:Person:crush}")
    orphan = Property(m, "{Concept:crush} since {Primitive:Integer:year}")
    assert orphan.source_concept_name == "crush"
    assert all("year" not in concept.properties for concept in m._concepts.values())


REFUSALS = [
    (dict(column_name=["a", "b"]), TypeError,
     "Property(column_name=['a', 'b']): column_name takes a text or None, not the list "
     "['a', 'b']."),
    (dict(mapped_to="orders"), TypeError,
     "Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'orders'"),
]  # fmt: skip


@pytest.mark.parametrize(("kwargs", "error", "message"), REFUSALS)
def test_refused_arguments(m, kwargs, error, message):
    with pytest.raises(error) as raised:
        Property(m, "{Concept:Order} has {Primitive:Float:total}", **kwargs)
    assert str(raised.value) == message
    assert "total" not in m._concepts["Order"].properties


def test_accepted_mappings_and_the_definition_record(m):
    by_key = Property(m, "{Concept:Order} by {Concept:Customer:buyer}", mapped_to=ForeignKey("c"))
    bridged = Property(
        m, "{Concept:A} to {Concept:B} has {Primitive:Float:w}", mapped_to=JoinTable("ab", "a", "b")
    )
    assert by_key._custom_mapping and bridged.mapped_to.table_name == "ab"
    definition = PropertyDefinition(by_key, 5)
    assert (definition.prop_ref, definition.value) == (by_key, 5)


@pytest.mark.parametrize(
    ("type_name", "hint"),
    [
        ("Any", "Valid names: Boolean, Date, DateTime, Float, Integer, String."),
        ("Int", "Did you mean 'Integer'?"),
    ],
)
def test_unknown_value_types_are_refused_before_binding(m, type_name, hint):
    with pytest.raises(ValueError, match="Unrecognized primitive type name") as raised:
        Property(m, f"{{Concept:Order}} has {{Primitive:{type_name}:x}}")
    assert hint in str(raised.value)
    assert "x" not in m._concepts["Order"].properties


def test_a_reserved_member_name_is_refused_and_the_concept_stays_whole(m):
    order = m._concepts["Order"]
    with pytest.raises(ValueError, match="'model' is reserved on 'Order'"):
        Property(m, "{Concept:Order} has {Primitive:String:model}")
    assert order.model is m and "model" not in order.properties
    prop = Property(m, "{Concept:Order} has {Primitive:String:kind}")
    with pytest.raises(ValueError, match="'properties' is reserved"):
        order.properties = prop
    assert order.properties["kind"] is prop


# -- column names against a live table -----------------------------------------


@pytest.fixture
def shop(model):
    model.con.execute('CREATE TABLE "order" (id BIGINT PRIMARY KEY, "CUSTOMER" BIGINT)').fetchall()
    return SimpleNamespace(
        model=model,
        Order=model.Concept("Order", identify_by={"id": Integer}),
        Customer=model.Concept("Customer", identify_by={"id": Integer}),
    )


def test_concept_valued_columns_adopt_an_existing_column_in_any_case(shop):
    adopted = shop.model.Property(f"{shop.Order} placed by {shop.Customer:customer}")
    fresh = shop.model.Property(f"{shop.Order} shipped to {shop.Customer:receiver}")
    plain = shop.model.Property(f"{shop.Order} has {Integer:age}")
    assert (adopted.column_name, fresh.column_name, plain.column_name) == (
        "customer",
        "receiver_id",
        "age",
    )
    assert _column_types(shop.model, "order") == {
        "id": "BIGINT",
        "CUSTOMER": "BIGINT",
        "receiver_id": "BIGINT",
        "age": "BIGINT",
    }
    registered = engine_catalog(shop.model.con)["relationships"]
    assert ("Order", "customer", "Customer", "FK:customer") in registered
    assert ("Order", "receiver", "Customer", "FK:receiver_id") in registered


def _column_types(model, table: str) -> dict:
    return dict(columns(model, table))
