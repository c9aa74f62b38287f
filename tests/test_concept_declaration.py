"""Declaring concepts: registry, identity schemes, hierarchy, members and placeholders."""

from __future__ import annotations

import pytest

from korvo_duckdb.concept import CallableDict, Concept
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.types import Integer, String
from tests.dsl_stand_ins import make_model


def _tables(model) -> list:
    return [
        row[0]
        for row in model.con.execute("SELECT table_name FROM duckdb_tables() ORDER BY 1").fetchall()
    ]


@pytest.fixture
def bare():
    """A registry-only model: concepts are declared without a database."""
    return make_model()


def test_declaring_a_name_twice_returns_the_first_concept(model):
    person = model.Concept("Person")
    assert model.Concept("Person", identify_by={"x": Integer}) is person
    assert person.identify_by == {}
    # The constructor itself replaces the registry entry.
    again = Concept(model, "Person")
    assert model._concepts["Person"] is again and again is not person


@pytest.mark.parametrize(
    ("table_name", "expected"), [(None, "orderline"), ("", "orderline"), ("lines", "lines")]
)
def test_table_name_defaults_to_the_lower_cased_name(bare, table_name, expected):
    assert Concept(bare, "OrderLine", table_name=table_name).table_name == expected


def test_identify_by_is_a_callable_copy_owned_by_the_concept(bare):
    scheme = {"code": String}
    person = Concept(bare, "Person", identify_by=scheme)
    assert isinstance(person.identify_by, CallableDict)
    assert person.identify_by.concept is person
    assert person.identify_by == {"code": String} and person.identify_by is not scheme
    empty = Concept(bare, "Empty")
    assert empty.identify_by == {} and empty.identify_by.concept is empty
    assert empty.get_identity_scheme() == {}


def test_identity_schemes_merge_parents_only_without_an_own_scheme(bare):
    a = Concept(bare, "A", identify_by={"k": String, "x": Integer})
    b = Concept(bare, "B", identify_by={"y": Integer, "k": Integer})
    merged = Concept(bare, "M", extends=[a, b])
    assert list(merged.get_identity_scheme().items()) == [
        ("k", Integer),
        ("x", Integer),
        ("y", Integer),
    ]
    own = Concept(bare, "O", identify_by={"z": String}, extends=[a])
    assert own.get_identity_scheme() == {"z": String}


def test_type_names_in_a_scheme_resolve_to_types(bare):
    money = Concept(bare, "Money", identify_by={"amount": "Number.size(10,2)", "cur": "String"})
    scheme = money.get_identity_scheme()
    assert scheme["amount"].sql_type == "DECIMAL(10,2)" and scheme["cur"] is String
    assert money.properties["cur"].target_type is String


def test_an_identity_value_that_names_no_type_is_refused_before_anything_is_declared(model):
    with pytest.raises(
        ValueError, match=r"the key 'code' is given 'Strng'.*Did you mean 'String'\?"
    ):
        model.Concept("Flight", identify_by={"code": "Strng"})
    with pytest.raises(ValueError, match=r"the key 'n' is given 5"):
        model.Concept("Flight", identify_by={"n": 5})
    assert "Flight" not in model._concepts
    assert "flight" not in _tables(model)


def test_a_reserved_identity_key_is_refused_before_anything_is_declared(model):
    with pytest.raises(ValueError, match="^'model' is reserved on 'Flight'"):
        model.Concept("Flight", identify_by={"model": String})
    assert "Flight" not in model._concepts and "flight" not in _tables(model)


def test_a_single_concept_as_extends_fails_on_its_truth_value(bare):
    parent = Concept(bare, "Parent")
    with pytest.raises(TypeError):
        Concept(bare, "Child", extends=parent)


def test_labels_walk_the_hierarchy_depth_first(bare):
    d = Concept(bare, "D")
    b = Concept(bare, "B", extends=[d])
    c = Concept(bare, "C", extends=[d])
    a = Concept(bare, "A", extends=[b, c])
    assert a.get_labels() == ["A", "B", "D", "C"]


def test_identity_includes_type_is_inherited_as_a_boolean(bare):
    root = Concept(bare, "Root", identity_includes_type=True)
    leaf = Concept(bare, "Leaf", extends=[Concept(bare, "Mid", extends=[root])])
    assert leaf.get_identity_includes_type() is True
    assert (
        Concept(bare, "Other", identity_includes_type=False).get_identity_includes_type() is False
    )
    assert Concept(bare, "Zero", identity_includes_type=0).get_identity_includes_type() is False
    with pytest.raises(TypeError, match=r"identity_includes_type takes True or False, not the int"):
        Concept(bare, "Odd", identity_includes_type=2)


def test_members_are_adopted_first_parent_first_and_bound_to_the_child(model):
    a = model.Concept("A", identify_by={"code": String})
    b = model.Concept("B")
    a.x = model.Property(f"{a} has {Integer:x}")
    b.x = model.Property(f"{b} has {String:x}")
    b.y = model.Property(f"{b} has {Integer:y}")
    child = model.Concept("Child", extends=[a, b])
    assert child.properties["x"] is a.properties["x"]
    assert list(child.properties) == ["code", "x", "y"]
    assert child.x.concept_ref is child and child.x.prop_obj is a.properties["x"]
    # Every inherited member got its column on the child's table.
    columns = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'child'"
    ).fetchall()
    assert sorted(c[0] for c in columns) == ["code", "x", "y"]


def test_the_name_accessor(model):
    parent = model.Concept("Parent")
    child = model.Concept("Child", extends=[parent])
    assert child.name == "Child"
    parent.name = model.Property(f"{parent} has {String:name}")
    assert parent._concept_name == "Parent"
    named = child.name
    assert isinstance(named, PropertyReference)
    assert named.concept_ref is child and named.prop_obj is parent.properties["name"]
    assert child.name is not named


def test_without_sync_nothing_reaches_the_database(model):
    ghost = model.Concept("Ghost", identify_by={"code": String}, sync=False)
    assert "ghost" not in _tables(model)
    assert model._concepts["Ghost"] is ghost
    assert ghost.properties["code"].column_name == "code"
    assert model._schema_dirty is True


def test_members_pointing_at_a_new_concept_are_synchronised_for_their_owners(model):
    order = model.Concept("Order")
    order.customer = model.Property(f"{order} placed by {{Concept:Customer:customer}}")
    seen = []
    member = order.properties["customer"]
    member._sync_schema = lambda concept: seen.append(concept)
    model.Concept("Customer", identify_by={"cid": Integer})
    assert seen == [order]


def test_a_concept_valued_identity_key_is_a_concept_to_concept_member(bare):
    country = Concept(bare, "Country", identify_by={"iso": String})
    region = Concept(bare, "Region", identify_by={"country": country})
    member = region.properties["country"]
    assert member.is_concept_to_concept is True and member.column_name == "country"
    assert region.country.prop_obj is member


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("{p} knows {p:friend}", "{Concept:Person} knows {Concept:Person:friend}"),
        ("{p:}", "{Concept:Person}"),
    ],
)
def test_reading_placeholders(bare, text, expected):
    person = Concept(bare, "Person")
    assert text.format(p=person) == expected
    assert str(person) == "{Concept:Person}"
    assert f"{Concept(bare, 'mixedCase')}" == "{Concept:mixedCase}"
