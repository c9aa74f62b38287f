"""Concept calls, lookups and entity-creation intents."""

from __future__ import annotations

import pytest

from korvo_duckdb.concept import (
    Concept,
    ConceptReference,
    EntityCreation,
    PropertyFact,
    RelationshipFact,
)
from korvo_duckdb.path import PathNodeConceptReference, PathTraversalNodes
from korvo_duckdb.types import Integer, String
from tests.dsl_stand_ins import make_model


@pytest.fixture
def shop(model):
    order = model.Concept("Order", identify_by={"code": String})
    shipment = model.Concept("Shipment")
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order.shipments = model.Relationship(f"{order} ships as {shipment:shipments}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    order.status = model.Property(f"{order} has {String:status}")
    return order, shipment, customer


# ----------------------------------------------------------------------
# References and lookups
# ----------------------------------------------------------------------


def test_generated_aliases_share_the_models_counter():
    model = make_model()
    person, order = Concept(model, "Person", sync=False), Concept(model, "Order", sync=False)
    first = person.ref()
    assert first.alias == "Person_1" and first._auto_alias is True
    assert person.lookup().alias == "Person_2"
    named = person.ref("p")
    assert named.alias == "p" and "_auto_alias" not in named.__dict__
    assert order.ref().alias == "Order_3"


def test_lookups_keep_their_fields_in_order(bare_person):
    assert Concept.lookup is Concept.to_identity
    assert bare_person.lookup().lookup_fields == {}
    found = bare_person.to_identity(name="Ann", age=3)
    assert list(found.lookup_fields.items()) == [("name", "Ann"), ("age", 3)]
    assert found._auto_alias is True


@pytest.fixture
def bare_person():
    return Concept(make_model(), "Person", sync=False)


def test_casting_a_walks_nodes_reuses_one_variable_per_concept(bare_person):
    order = Concept(bare_person.model, "Order", sync=False)
    walk = ConceptReference(bare_person, "walk_tbl")
    walk._var_name = "path_var_q0"
    nodes = PathTraversalNodes(walk)
    cast = bare_person(nodes)
    assert isinstance(cast, PathNodeConceptReference)
    assert cast.alias == "path_var_q0_node" and cast.traversal is walk
    assert bare_person(nodes) is cast
    assert order(nodes) is not cast


def test_calls_turn_arguments_into_identity_intents(model):
    pair = model.Concept("Pair", identify_by={"a": String, "b": String})
    twin = model.Concept("Twin", identify_by={"b": String, "a": String})
    single = model.Concept("Single", identify_by={"a": String})
    assert pair(twin.ref("t")).alias == "t"
    intent = pair(single.ref("s"))
    assert isinstance(intent, EntityCreation) and list(intent._properties) == ["a"]
    keyed = model.Concept("Keyed", identify_by={"name": String})
    for arg in (keyed.name, keyed.ref("k")):
        made = keyed(arg)
        assert made._properties == {"name": arg}
    plain = model.Concept("Plain")
    made = plain(keyed.ref("k2"))
    assert list(made._properties) == ["id"] and plain.properties["id"].target_type is String


@pytest.mark.parametrize(("arg", "type_name"), [(5, "int"), ("x", "str"), ([1], "list")])
def test_calls_with_other_values_are_refused(bare_person, arg, type_name):
    with pytest.raises(TypeError) as caught:
        bare_person(arg)
    assert (
        str(caught.value) == f"Concept 'Person' is not callable with argument of type {type_name}"
    )


def test_require_and_indexing(model, shop, monkeypatch):
    order = shop[0]
    registered = []
    monkeypatch.setattr(model, "require", lambda name, condition: registered.append(name))
    assert order.require(order.status == "open") is order
    assert order.require(order.status != "x") is order
    assert order.require(order.status != "y", name="named") is order
    assert registered == ["Order_requirement", "Order_requirement", "named"]
    assert order["status"].prop_obj is order.properties["status"]
    with pytest.raises(KeyError):
        order["ref"]


# ----------------------------------------------------------------------
# Entity creation
# ----------------------------------------------------------------------


def test_new_merges_fields_and_declares_missing_ones_as_strings(model, shop):
    order = shop[0]
    model.ref_counter = 6
    intent = order.new({"a": 1, "code": "x"}, {"ignored": 1}, a=2, b=3)
    assert list(intent._properties.items()) == [("a", 2), ("code", "x"), ("b", 3)]
    assert intent._var_name == "order_7" and intent._concept is order
    assert order.properties["a"].target_type is String
    assert order.properties["a"].fstring == "{Concept:Order} has {Primitive:String:a}"
    declared = dict(order.properties)
    order.new("text", a=5, code="y", status="z")
    assert order.properties == declared
    assert list(order.new()._properties) == [] and model.ref_counter == 9


def test_attribute_calls_assert_facts(shop):
    order, shipment, customer = shop
    o, s = order.new(code="A"), shipment.new()
    link = o.shipments(s)
    assert isinstance(link, RelationshipFact)
    assert (link.relationship_name, link._source, link._target) == ("shipments", o, s)
    assert o._properties == {"code": "A"}
    fact = o.status("open")
    assert isinstance(fact, PropertyFact)
    assert (fact.entity_creation, fact.property_name, fact.value) == (o, "status", "open")
    o.status("closed")
    assert o._properties == {"code": "A", "status": "closed"}
    assert isinstance(o.customer(customer.ref("c")), PropertyFact)
    assert o.status is not o.status
    with pytest.raises(AttributeError) as caught:
        o.nosuch  # noqa: B018
    assert str(caught.value) == "EntityCreation for concept 'Order' has no attribute 'nosuch'"


def test_inherited_relationships_link_only_when_the_subtype_holds_them(model, shop):
    order, shipment, _ = shop
    rush = model.Concept("Rush", extends=[order])
    order.backup = model.Relationship(f"{order} backed by {shipment:backup}")
    r = rush.new()
    assert isinstance(r.shipments(shipment.new()), RelationshipFact)
    # a relationship declared after the subtype propagates to it
    assert isinstance(r.backup(shipment.new()), RelationshipFact)
    del rush.properties["backup"]
    assert isinstance(r.backup(shipment.new()), PropertyFact)
