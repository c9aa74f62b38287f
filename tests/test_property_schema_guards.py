"""Guards around property columns: composite-key references, adopted tables, NOT NULL."""

from __future__ import annotations

from types import SimpleNamespace

import duckdb
import pytest
from db_helpers import rows as _rows

from korvo_duckdb.property import ForeignKey
from korvo_duckdb.property_schema import (
    _raise_if_phantom_identity_column,
    _raise_if_single_column_fk_targets_composite_identity,
    apply_required_not_null,
)
from korvo_duckdb.types import Integer, String


def _column_names(model, table: str) -> list:
    rows = _rows(
        model,
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
        [table],
    )
    return [row[0] for row in rows]


def _nullable(model, table: str, column: str) -> bool:
    return _rows(
        model,
        "SELECT is_nullable FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
        [table, column],
    ) == [(True,)]


# ----------------------------------------------------------------------
# A single key column against a composite identity
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("column", "refused"), [("ORDER_ID", True), ("order_ref", False), ("line_no", True)]
)
def test_a_key_column_named_like_one_composite_identity_column(model, column, refused):
    order = model.Concept("Order", identify_by={"order_id": String, "line_no": Integer})
    shipment = model.Concept("Shipment")
    declare = lambda: model.Property(  # noqa: E731
        f"{shipment} ships {order:line}", mapped_to=ForeignKey(column)
    )
    if not refused:
        declare()
        assert column in _column_names(model, "shipment")
        return
    with pytest.raises(ValueError) as caught:
        declare()
    assert str(caught.value) == (
        f"Property 'line' maps to column {column!r}, the same name as one of 'Order''s OWN "
        "identity columns -- but 'Order''s identity is composite (['order_id', 'line_no']), "
        "so a single column can't express a reference to it. Composite-key foreign key "
        "references aren't supported yet -- reference the target through a separately-named "
        "column instead."
    )
    assert column not in _column_names(model, "shipment")


@pytest.mark.parametrize("scheme", [{}, {"order_id": String}])
def test_a_single_or_empty_identity_takes_any_key_column_name(model, scheme):
    order = model.Concept("Order", identify_by=scheme or None)
    prop = SimpleNamespace(name="line")
    _raise_if_single_column_fk_targets_composite_identity(prop, order, "order_id")


# ----------------------------------------------------------------------
# Identity columns on adopted tables
# ----------------------------------------------------------------------


def test_an_adopted_table_never_gets_a_missing_identity_column(model):
    _rows(model, 'CREATE TABLE "Flights" (code VARCHAR PRIMARY KEY)')
    with pytest.raises(ValueError) as caught:
        model.Concept("Flight", table_name="Flights", identify_by={"code": String, "day": Integer})
    assert str(caught.value) == (
        "identify_by key 'day' on concept 'Flight' has no matching column 'day' on the "
        "existing table 'Flights'"
    )
    assert _column_names(model, "Flights") == ["code"]


def test_the_refusal_names_the_closest_real_column(model):
    _rows(model, 'CREATE TABLE orders ("order no" VARCHAR, total DOUBLE)')
    with pytest.raises(ValueError, match=r"existing table 'orders' -- did you mean 'order no'\?$"):
        model.Concept("Order", table_name="orders", identify_by={"order_no": String})


def test_ordinary_properties_may_extend_an_adopted_table(model):
    _rows(model, "CREATE TABLE person (code VARCHAR PRIMARY KEY)")
    person = model.Concept("Person", identify_by={"code": String})
    model.Property(f"{person} has {Integer:age}")
    assert _column_names(model, "person") == ["code", "age"]


def test_a_table_the_concept_made_is_not_guarded(model):
    person = model.Concept("Person", identify_by={"code": String})
    assert person._table_pre_existed is False
    prop = SimpleNamespace(name="code", model=model)
    _raise_if_phantom_identity_column(prop, person, person, "code_2")


def test_without_a_listing_the_refusal_has_no_hint(model):
    person = model.Concept("Person", identify_by={"code": String})
    ghost_table = SimpleNamespace(_table_pre_existed=True, table_name="gone")
    prop = SimpleNamespace(name="code", model=model)
    with pytest.raises(ValueError) as caught:
        _raise_if_phantom_identity_column(prop, person, ghost_table, "code")
    assert str(caught.value).endswith("on the existing table 'gone'")


# ----------------------------------------------------------------------
# Required properties
# ----------------------------------------------------------------------


def test_a_required_property_is_not_null(model):
    person = model.Concept("Person", identify_by={"code": String})
    model.Property(f"{person} has {Integer:age}", required=True)
    model.Property(f"{person} has {Integer:height}")
    assert not _nullable(model, "person", "age")
    assert _nullable(model, "person", "height")


def test_not_null_on_a_column_holding_nulls_fails_with_the_hint(model):
    person = model.Concept("Person", identify_by={"code": String})
    model.Property(f"{person} has {Integer:age}")
    _rows(model, "INSERT INTO person VALUES ('a', NULL)")
    with pytest.raises(ValueError) as caught:
        model.Property(f"{person} has {Integer:age}", required=True)
    message = str(caught.value)
    assert message.startswith("person.age was declared required=True, but it could not be made ")
    assert message.endswith(
        ". The usual cause is that the column already contains NULL rows -- declare the "
        "property before loading data, or fix the rows that have no value for it."
    )
    assert isinstance(caught.value.__cause__, duckdb.Error)


def test_not_null_on_a_missing_column_has_no_hint(model):
    model.Concept("Person", identify_by={"code": String})
    prop = SimpleNamespace(required=True, model=model)
    with pytest.raises(ValueError) as caught:
        apply_required_not_null(prop, "person", "nowhere")
    assert "The usual cause" not in str(caught.value)
    assert str(caught.value).startswith("person.nowhere was declared required=True")


def test_an_optional_property_runs_no_statement():
    apply_required_not_null(SimpleNamespace(required=False, model=None), "t", "c")


def test_a_required_key_is_not_null_before_its_key_is_registered(model, property_registrations):
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    order = model.Concept("Order")
    model.Property(f"{order} placed by {customer:customer}", required=True)
    # The NOT NULL statement issued everything queued before it; the key and its
    # relationship were queued after it, so they will see the final column.
    pending = vars(model)["_pending_catalog_batch"]
    assert len(pending) == 2
    assert not _nullable(model, "order", "customer_id")  # this statement issues them
    assert "_pending_catalog_batch" not in vars(model)
    assert getattr(model, "_fk_registration_failures", None) is None
