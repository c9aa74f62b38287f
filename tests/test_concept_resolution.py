"""Reaching members: concept attributes, variables, identity redefinition and diagnostics."""

from __future__ import annotations

import copy
import pickle

import pytest

from korvo_duckdb.concept import CallableString, Concept, ConceptReference, EntityCreation
from korvo_duckdb.concept_helpers import (
    _real_column_exists,
    _walk_to_target_concept_name,
    check_property_name_not_reserved,
    describe_property_reachability,
    find_reachable_property_paths,
    find_sibling_property_concepts,
)
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.types import Float, Integer, Number, String
from tests.dsl_stand_ins import make_model

UNDECLARED = (
    "Person has no property 'nosuch'. Undeclared properties are not auto-created -- declare "
    "it first (e.g. via Concept.new(...), model.data(df).to_schema(), or defining a Property "
    "explicitly) before accessing it."
)


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"code": String})
    person.age = model.Property(f"{person} has {Integer:age}")
    return person


@pytest.fixture
def shop():
    """The worked example: Order -> Customer/Store -> Address; Warehouse owns zip apart."""
    model = make_model()
    order = Concept(model, "Order")
    customer = Concept(model, "Customer")
    store = Concept(model, "Store")
    address = Concept(model, "Address")
    warehouse = Concept(model, "Warehouse")

    def declare(concept, reading):
        from korvo_duckdb.property import Property

        return Property(model, reading.replace("@", f"{{Concept:{concept._concept_name}}}"))

    declare(order, "@ has {Concept:Customer:customer}")
    declare(order, "@ has {Concept:Store:store}")
    declare(order, "@ has {Primitive:Float:total}")
    declare(customer, "@ has {Concept:Address:address}")
    declare(customer, "@ has {Primitive:String:name}")
    declare(store, "@ has {Concept:Address:address}")
    declare(address, "@ has {Primitive:String:zip}")
    declare(address, "@ has {Primitive:String:city}")
    declare(warehouse, "@ has {Primitive:String:zip}")
    return model


# ----------------------------------------------------------------------
# Attribute resolution on a concept
# ----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["_x", "values", "target", "__deepcopy__"])
def test_private_and_blocklisted_names_fail_at_once(people, name):
    people.model.con.execute('ALTER TABLE person ADD COLUMN "values" INTEGER').fetchall()
    with pytest.raises(AttributeError, match=f"^Concept 'Person' has no attribute '{name}'$"):
        getattr(people, name)
    people._is_cte_backed = True
    assert not hasattr(people, name)


def test_a_member_is_found_by_any_letter_case(people):
    people.Code = people.model.Property(f"{people} has {String:Code}")
    ref = people.CODE
    assert ref.name == "CODE" and ref.prop_obj is people.properties["code"]
    assert "CODE" in people.properties and people.__dict__["CODE"] is ref


def test_inherited_members_declared_later_are_reached_through_the_parents_member(model):
    parent = model.Concept("Parent")
    child = model.Concept("Child", extends=[parent])
    parent.rank = model.Property(f"{parent} has {Integer:rank}")
    ref = child.rank
    assert ref.concept_ref is child and ref.prop_obj is parent.properties["rank"]
    # propagation to subtypes records the parent's own member, never a copy
    assert child.properties.get("rank", parent.properties["rank"]) is parent.properties["rank"]


def test_id_is_declared_on_first_access_on_the_first_root(model):
    root = model.Concept("Root")
    sub = model.Concept("Sub", extends=[root])
    ref = sub.id
    member = root.properties["id"]
    assert ref.concept_ref is sub and ref.prop_obj is member
    assert (member.name, member.column_name, member.target_type) == ("id", "id", String)
    assert sub.properties.get("id", member) is member
    assert root.__dict__["id"].prop_obj is member
    assert "has" not in root.properties  # no stray member named after the reading's words


def test_existing_columns_and_query_results_declare_float_members(people):
    people.model.con.execute("ALTER TABLE person ADD COLUMN score DOUBLE").fetchall()
    ref = people.Score
    assert (ref.name, ref.prop_obj.column_name, ref.prop_obj.target_type) == (
        "Score",
        "Score",
        Float,
    )
    result = Concept(make_model(), "Result", sync=False)
    result._is_cte_backed = True
    assert result.col_0.prop_obj.target_type is Float
    assert result.id.prop_obj.target_type is String


def test_an_undeclared_name_is_never_created(people):
    with pytest.raises(AttributeError) as caught:
        people.nosuch  # noqa: B018
    assert str(caught.value) == UNDECLARED
    assert "nosuch" not in people.properties


def test_a_name_declared_elsewhere_explains_where(shop):
    with pytest.raises(AttributeError) as caught:
        shop._concepts["Order"].zip  # noqa: B018
    assert str(caught.value) == (
        "Order has no property 'zip'.\n\nReachable from Order:\n"
        "    Order.customer.address.zip    (Address)\n"
        "    Order.store.address.zip       (Address)\n\n"
        "Also defined on, but not reachable from Order: Warehouse"
    )


def test_reserved_member_names(people):
    prop = people.model.Property(f"{people} has {String:nickname}")
    with pytest.raises(ValueError, match="^'model' is reserved on 'Person' -- it collides"):
        people.model = prop
    assert people.__dict__["model"] is not prop
    check_property_name_not_reserved("Model", "Person")
    with pytest.raises(ValueError) as caught:
        check_property_name_not_reserved("extends")
    assert str(caught.value).startswith("'extends' is reserved -- it collides")
    assert str(caught.value).endswith(
        "e.g. extends_, with column_name='extends' to keep the real column name."
    )


def test_assigning_name(people):
    people.name = "Human"
    assert people._concept_name == "Human"
    people.name = people.model.Property(f"{people} has {String:name}")
    assert people._concept_name == "Human"
    assert people.name.prop_obj is people.properties["name"]


def test_attributes_merge_parents_in_order(bare_concepts):
    _, _, child = bare_concepts
    attributes = child._attributes
    assert list(attributes) == ["x", "link", "y"]
    assert attributes["x"]._target is Integer and attributes["x"]._is_relationship is False
    assert attributes["link"]._target == "Nowhere" and attributes["link"]._is_relationship is True
    from korvo_duckdb.property import Property

    Property(child.model, "{Concept:Child} has {Primitive:Float:x}")
    assert list(child._attributes) == ["x", "link", "y"]
    assert child._attributes["x"]._target is Float


@pytest.fixture
def bare_concepts():
    from korvo_duckdb.property import Property

    model = make_model()
    a = Concept(model, "A")
    b = Concept(model, "B")
    # Declared after the child, so the child adopts none of them.
    child = Concept(model, "Child", extends=[a, b])
    Property(model, "{Concept:A} has {Primitive:String:x}")
    Property(model, "{Concept:A} has {Concept:Nowhere:link}")
    Property(model, "{Concept:B} has {Primitive:Integer:x}")
    Property(model, "{Concept:Child} has {Primitive:Integer:y}")
    return a, b, child


def test_real_column_probe(people):
    assert _real_column_exists(people.model, "person", "AGE") is True
    assert _real_column_exists(people.model, "nope", "age") is False


def test_objects_made_without_their_constructor_fail_lookups_cleanly(people):
    for obj in (
        Concept.__new__(Concept),
        ConceptReference.__new__(ConceptReference),
        EntityCreation.__new__(EntityCreation),
    ):
        with pytest.raises(AttributeError):
            obj.anything  # noqa: B018
    assert copy.copy(people.ref("p")).concept is people
    assert copy.copy(people.new(code="a"))._concept is people
    assert copy.copy(people)._concept_name == "Person"
    bare = Concept(make_model(), "Person", sync=False)
    ref, intent, concept = pickle.loads(pickle.dumps((bare.ref("p"), bare.new(), bare)))
    assert ref.alias.ref_obj is ref and ref.concept is concept
    assert intent._concept is concept and concept.identify_by.concept is concept


# ----------------------------------------------------------------------
# Variables
# ----------------------------------------------------------------------


def test_a_variable_and_its_alias_string(people):
    p = people.ref("p")
    assert p.optional() is p and p.is_optional is True
    assert isinstance(p.alias, CallableString) and p.alias.ref_obj is p
    assert repr(p) == str(p) == f"{p}" == "p"
    assert p.alias() is p.alias and p.alias(None) is p.alias
    named = p.alias("who")
    assert isinstance(named, AliasedExpression) and named.expr is p and named.alias_name == "who"
    assert p.alias == "p" and {"p": 1}[p.alias] == 1
    joined = p.alias + "_x"
    assert type(joined) is str


def test_variable_lookups(people):
    p = people.ref("p")
    age = p.age
    assert age.concept_ref is p and age.prop_obj is people.properties["age"]
    with pytest.raises(AttributeError, match="^ConceptReference 'p' has no attribute '_anything'$"):
        p._anything  # noqa: B018
    assert getattr(p, "lookup_fields", None) is None
    with pytest.raises(AttributeError, match="^ConceptReference 'p' has no attribute 'concept'$"):
        p["concept"]
    people.alias = people.model.Property(f"{people} has {String:alias}")
    assert p["alias"].prop_obj is people.properties["alias"] and p.alias == "p"
    upper = p.AGE
    assert upper.name == "AGE" and upper.prop_obj is people.properties["age"]
    with pytest.raises(AttributeError) as caught:
        p.nosuch  # noqa: B018
    assert str(caught.value) == UNDECLARED
    with pytest.raises(AttributeError, match="Undeclared properties"):
        p.name  # noqa: B018


def test_a_variable_id_is_the_single_natural_key(people, model):
    assert people.ref("p").id.name == "code"
    pair = model.Concept("Pair", identify_by={"a": String, "b": String})
    q = pair.ref("q")
    ref = q.id
    assert ref.concept_ref is q and ref.prop_obj is pair.properties["id"]


def test_a_variable_reaches_members_its_parent_declared_later(model, people):
    student = model.Concept("Student", extends=[people])
    people.school = model.Property(f"{people} has {String:school}")
    s = student.ref("s")
    ref = s.school
    assert ref.concept_ref is s and ref.prop_obj is people.properties["school"]


def test_a_variable_reports_a_name_declared_elsewhere(shop):
    o = shop._concepts["Customer"].ref("c")
    with pytest.raises(AttributeError) as caught:
        o.total  # noqa: B018
    assert str(caught.value) == (
        "Customer has no property 'total'.\n\nNot reachable from Customer (within 3 hops). "
        "Defined on: Order"
    )


# ----------------------------------------------------------------------
# Identity redefinition
# ----------------------------------------------------------------------


def test_identify_by_call_redefines_the_scheme(model, people):
    people.region = model.Property(f"{people} has {String:region}")
    people.price = model.Property(f"{people} has {Number.size(10, 2):price}")
    company = model.Concept("Company")
    company.code = model.Property(f"{company} has {String:code}")
    before = dict(people.identify_by)
    with pytest.raises(
        ValueError, match="^Cannot configure identity using property of another concept$"
    ):
        people.identify_by(people.region, company.code)
    with pytest.raises(ValueError, match="another concept"):
        people.identify_by(people.ref("p").region)
    assert people.identify_by == before
    assert people.identify_by(people.region, people.price) is None
    assert list(people.identify_by) == ["region", "price"]
    assert people.identify_by["region"] is String
    assert people.identify_by["price"].sql_type == "DECIMAL(10,2)"
    people.identify_by()
    assert people.identify_by == {}
    people.employer = model.Property(f"{people} works at {company:employer}")
    people.identify_by(people.employer)
    assert people.identify_by["employer"] is company


# ----------------------------------------------------------------------
# Diagnostics
# ----------------------------------------------------------------------


def test_siblings(shop):
    order = shop._concepts["Order"]
    assert find_sibling_property_concepts(shop, order, "zip") == ["Address", "Warehouse"]
    assert find_sibling_property_concepts(shop, order, "total") == []
    assert find_sibling_property_concepts(shop, order, "address") == ["Customer", "Store"]
    shop._concepts["Address"].id  # noqa: B018
    assert find_sibling_property_concepts(shop, order, "id") == []
    shop._concepts["Warehouse"]._is_cte_backed = True
    assert find_sibling_property_concepts(shop, order, "zip") == ["Address"]
    order._is_cte_backed = True
    assert find_sibling_property_concepts(shop, order, "zip") == []


@pytest.mark.parametrize(
    ("start", "prop", "max_hops", "paths"),
    [
        ("Order", "zip", 3, [["customer", "address"], ["store", "address"]]),
        ("Order", "zip", 1, []),
        ("Order", "zip", 0, []),
        ("Order", "name", 3, [["customer"]]),
        ("Customer", "total", 3, []),
        ("Nobody", "zip", 3, []),
    ],
)
def test_reachable_paths(shop, start, prop, max_hops, paths):
    assert find_reachable_property_paths(shop, start, prop, max_hops) == paths


def test_shortest_paths_win_and_owners_block_the_way():
    from korvo_duckdb.property import Property

    model = make_model()
    for name in ("S", "A", "B", "C"):
        Concept(model, name)
    Property(model, "{Concept:S} has {Concept:A:a}")
    Property(model, "{Concept:S} has {Concept:S:me}")
    Property(model, "{Concept:A} has {Concept:B:b}")
    Property(model, "{Concept:A} has {Primitive:String:v}")
    Property(model, "{Concept:B} has {Primitive:String:v}")
    Property(model, "{Concept:B} has {Primitive:String:w}")
    Property(model, "{Concept:A} has {Primitive:String:w}")
    assert find_reachable_property_paths(model, "S", "v") == [["a"]]
    # The owner A stands before B, so B's w is never proposed through it.
    assert find_reachable_property_paths(model, "S", "w") == [["a"]]


def test_walks_and_texts(shop):
    assert _walk_to_target_concept_name(shop, "Order", []) == "Order"
    assert _walk_to_target_concept_name(shop, "Order", ["customer", "nope", "address"]) == "Address"
    assert describe_property_reachability(shop, "Order", "zip", []) == ""
    assert describe_property_reachability(shop, "Order", "city", ["Address"]) == (
        "\n\nReachable from Order:\n"
        "    Order.customer.address.city    (Address)\n"
        "    Order.store.address.city       (Address)"
    )
