"""Value and foreign-key columns of properties, their registrations, and failed DDL."""

from __future__ import annotations

import warnings

import pytest
from db_helpers import columns
from db_helpers import rows as _rows

from korvo_duckdb import property_schema
from korvo_duckdb.concept import Concept
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.property_schema import sync_property_schema
from korvo_duckdb.types import Float, Integer, String


def _accepted_by_engine(model, calls: list) -> list:
    """Issue each queued registration directly; the engine answers True when it takes it."""
    answers = []
    for fn, params in calls:
        marks = ", ".join("?" for _ in params)
        answers.append(_rows(model, f"SELECT {fn}({marks})", list(params))[0][0])
    return answers


@pytest.mark.parametrize(
    ("value", "sql_type"),
    [
        ("{Primitive:Integer:age}", "BIGINT"),
        ("{Primitive:Float:age}", "DOUBLE"),
        ("{Primitive:Number.size(10,2):age}", "DECIMAL(10,2)"),
        ("age", "VARCHAR"),
    ],
)
def test_plain_columns_take_the_value_type(model, property_registrations, value, sql_type):
    person = model.Concept("Person", identify_by={"code": String})
    property_registrations.clear()
    model.Property(f"{person} has {value}", short_name="age")
    assert _column_types(model, "person")["age"] == sql_type
    assert property_registrations == [("drev_register_property", ("Person", "age", "age"))]


def test_a_concept_valued_property_gets_a_key_column_typed_along_the_key_chain(
    model, property_registrations
):
    country = model.Concept("Country", identify_by={"iso": Integer})
    region = model.Concept("Region", identify_by={"country": country})
    city = model.Concept("City", identify_by={"region": region})
    order = model.Concept("Order", identify_by={"code": String})
    property_registrations.clear()
    placed = model.Property(f"{order} ships to {city:city}")
    assert isinstance(placed.mapped_to, ForeignKey) and placed.mapped_to.column_name == "city_id"
    assert _column_types(model, "order")["city_id"] == "BIGINT"
    assert property_registrations == [
        ("drev_register_fk", ("order", "city_id", "city", "region")),
        ("drev_register_relationship", ("Order", "city", "City", "FK:city_id")),
    ]
    assert _accepted_by_engine(model, property_registrations) == [True, True]
    _rows(model, "SELECT 1")  # flushes the batch
    assert getattr(model, "_fk_registration_failures", None) is None


def test_a_target_declared_later_completes_the_property(model, property_registrations):
    order = model.Concept("Order")
    placed = model.Property(f"{order} placed by {{Concept:Customer:customer}}")
    assert placed.mapped_to is None and "customer_id" not in _column_types(model, "order")
    assert property_registrations == []
    assert "_completed_sync_signature" not in vars(placed)
    assert placed._sync_signature(order)[6:8] == ("NoneType", None)
    model.Concept("Customer", identify_by={"cid": Integer})
    assert _column_types(model, "order")["customer_id"] == "BIGINT"
    assert ("drev_register_relationship", ("Order", "customer", "Customer", "FK:customer_id")) in (
        property_registrations
    )
    assert placed._completed_sync_signature[7] == "customer_id"


def test_the_default_key_follows_the_column_name(model):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order")
    placed = model.Property(f"{order} placed by {customer:customer}")
    placed.column_name = "buyer"
    assert sync_property_schema(placed, order) is True
    assert placed.mapped_to.column_name == "buyer"
    assert {"customer_id", "buyer"} <= set(_column_types(model, "order"))


def test_an_explicit_key_on_a_weighted_reading_is_a_plain_key(model, property_registrations):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order")
    model.Property(f"{order} to {customer} has {Float:share}", mapped_to=ForeignKey("buyer_ref"))
    assert _column_types(model, "order")["buyer_ref"] == "BIGINT"
    assert property_registrations[-1] == (
        "drev_register_relationship",
        ("Order", "share", "Customer", "FK:buyer_ref"),
    )


def test_an_existing_key_column_is_registered_without_ddl(model, property_registrations):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    _rows(model, 'CREATE TABLE "order" (id VARCHAR PRIMARY KEY, buyer VARCHAR)')
    order = model.Concept("Order")
    property_registrations.clear()
    model.Property(f"{order} placed by {customer:customer}", mapped_to=ForeignKey("buyer"))
    assert _column_types(model, "order")["buyer"] == "VARCHAR"  # never retyped
    assert property_registrations[0] == ("drev_register_fk", ("order", "buyer", "customer", "cid"))


def test_a_weighted_binary_property_must_name_its_bridge(model):
    a, b = model.Concept("A"), model.Concept("B")
    with pytest.raises(ValueError) as caught:
        model.Property(f"{a} to {b} has {Float:qty}")
    assert str(caught.value) == (
        "Property 'qty' (source 'A', target 'B') is a weighted-binary property (2 concepts "
        "+ 1 value) and needs an explicit mapped_to=JoinTable(table_name, src_key, tgt_key) "
        "-- auto-naming isn't safe here since multiple weighted properties often share the "
        "same value-role name."
    )


def test_an_unrecognised_mapping_is_refused(model):
    customer = model.Concept("Customer")
    order = model.Concept("Order")
    placed = model.Property(f"{order} placed by {customer:customer}")

    class Elsewhere:
        def __repr__(self) -> str:
            return "Elsewhere()"

    placed.mapped_to = Elsewhere()
    placed._custom_mapping = True
    with pytest.raises(ValueError) as caught:
        sync_property_schema(placed, order)
    assert str(caught.value) == (
        "Property 'customer' (source 'Order', target 'Customer') has an unrecognized "
        "mapped_to (Elsewhere: Elsewhere()) -- expected a ForeignKey or JoinTable instance."
    )


def test_names_with_double_quotes_are_quoted_in_ddl_and_raw_in_registrations(
    model, property_registrations
):
    odd = model.Concept("Odd", table_name='we"ird')
    model.Property(f"{odd} has {Integer:n}", column_name='n"um')
    assert _column_types(model, 'we"ird')['n"um'] == "BIGINT"
    assert property_registrations == [("drev_register_property", ("Odd", "n", 'n"um'))]


def test_without_a_connection_nothing_is_done_or_recorded(model):
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    proxy, model.con = model.con, None
    try:
        age.column_name = "years"
        assert age._sync_schema(person) is None
    finally:
        model.con = proxy
    assert "years" not in _column_types(model, "person")


def test_a_refused_registration_does_not_fail_the_declaration(model, monkeypatch):
    person = model.Concept("Person")

    def refuse(*args):
        raise RuntimeError("engine is gone")

    monkeypatch.setattr(property_schema, "queue", refuse)
    age = model.Property(f"{person} has {Integer:age}")
    assert age._completed_sync_signature is not None


# ----------------------------------------------------------------------
# DDL that fails
# ----------------------------------------------------------------------


@pytest.fixture
def view_backed(model):
    """A concept over a view: its "table" cannot take new columns."""
    _rows(model, "CREATE VIEW people_view AS SELECT 'a' AS id")
    return model.Concept("Viewed", table_name="people_view")


def test_a_column_that_cannot_be_added_is_reported_and_retried(
    model, view_backed, property_registrations
):
    with pytest.warns(UserWarning, match=r"^drev: property 'age' of 'Viewed' has no storage") as w:
        age = model.Property(f"{view_backed} has {Integer:age}")
    assert "Can only modify view" in str(w[0].message)
    assert property_registrations == []
    assert "_completed_sync_signature" not in vars(age)
    with pytest.warns(UserWarning, match="has no storage"):
        assert age._sync_schema(view_backed) is False


def test_a_key_column_that_cannot_be_added_registers_nothing(
    model, view_backed, property_registrations
):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    property_registrations.clear()
    with pytest.warns(UserWarning, match="column 'people_view'.'customer_id' is missing"):
        placed = model.Property(f"{view_backed} placed by {customer:customer}")
    assert property_registrations == []
    assert "_completed_sync_signature" not in vars(placed)


def test_a_failed_add_of_a_column_that_appeared_meanwhile_counts_as_present(
    model, monkeypatch, property_registrations
):
    person = model.Concept("Person")
    real_execute = type(model.con).execute

    def racing(self, statement, *args, **kwargs):
        if statement.startswith("ALTER TABLE") and "ADD COLUMN" in statement:
            real_execute(self, statement).fetchall()  # someone else got there first
        return real_execute(self, statement, *args, **kwargs)

    monkeypatch.setattr(type(model.con), "execute", racing)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        age = model.Property(f"{person} has {Integer:age}")
    assert age._completed_sync_signature is not None
    assert property_registrations == [("drev_register_property", ("Person", "age", "age"))]


def test_a_required_column_that_cannot_be_added_raises(model, view_backed, property_registrations):
    with pytest.warns(UserWarning), pytest.raises(ValueError, match="required=True"):
        model.Property(f"{view_backed} has {Integer:age}", required=True)
    assert property_registrations == []


def test_an_unsynced_concept_gets_nothing(model, property_registrations):
    ghost = Concept(model, "Ghost", sync=False)
    person = model.Concept("Person")
    age = model.Property(f"{person} has {Integer:age}")
    property_registrations.clear()
    assert sync_property_schema(age, ghost) is None
    assert property_registrations == []
    assert (
        sync_property_schema(model.Property(f"{person} has {{Concept:Nowhere:spot}}"), person)
        is None
    )


def _column_types(model, table: str) -> dict:
    return dict(columns(model, table))
