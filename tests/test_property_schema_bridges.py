"""Bridge tables of properties mapped to a `JoinTable`, weighted-binary ones above all."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from db_helpers import rows as _rows

from korvo_duckdb.property_schema import sync_property_schema
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Float, Integer, String


def _table_sql(model, table: str) -> str:
    return _rows(model, "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table])[0][0]


def _nullable(model, table: str, column: str) -> bool:
    return _rows(
        model,
        "SELECT is_nullable FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
        [table, column],
    ) == [(True,)]


@pytest.fixture
def shop(model):
    store = model.Concept("Store", identify_by={"sid": Integer})
    item = model.Concept("Item", identify_by={"sku": String})
    return store, item


@pytest.mark.parametrize(
    ("reading", "expected"),
    [
        (
            "{s} to {i} has {Float:w}",
            "CREATE TABLE stock(s BIGINT, g VARCHAR, w DOUBLE, PRIMARY KEY(s, g));",
        ),
        (
            "{s} to {i} on {Integer:y} has {Float:w}",
            "CREATE TABLE stock(s BIGINT, g VARCHAR, y BIGINT, w DOUBLE, PRIMARY KEY(s, g, y));",
        ),
        (
            "{s} to {i} on {Integer:y} by {String:z} has {Float:w}",
            "CREATE TABLE stock(s BIGINT, g VARCHAR, y BIGINT, z VARCHAR, w DOUBLE, "
            "PRIMARY KEY(s, g, y, z));",
        ),
        (
            "{s} stocks {i:w}",
            "CREATE TABLE stock(s BIGINT, g VARCHAR, PRIMARY KEY(s, g));",
        ),
    ],
    ids=["value", "index", "two-indexes", "no-value"],
)
def test_bridge_layout(model, shop, property_registrations, reading, expected):
    store, item = shop
    property_registrations.clear()
    prop = model.Property(
        reading.format(s=store, i=item, Float=Float, Integer=Integer, String=String),
        mapped_to=JoinTable("stock", "s", "g"),
    )
    assert _table_sql(model, "stock") == expected
    index_keys = [name for name in ("y", "z") if f"{name} " in expected]
    assert prop.mapped_to.index_keys == index_keys
    mapping = "JT:stock:s:g" + ("!" + ",".join(index_keys) if index_keys else "")
    mapping += "#w" if "w DOUBLE" in expected else ""
    assert property_registrations == [
        ("drev_register_fk", ("stock", "s", "store", "sid")),
        ("drev_register_fk", ("stock", "g", "item", "sku")),
        ("drev_register_relationship", ("Store", prop.name, "Item", mapping)),
    ]
    _rows(model, "SELECT 1")  # the batch reaches the engine
    assert getattr(model, "_fk_registration_failures", None) is None


def test_qualified_ends_are_text_and_get_no_foreign_key(model, shop, property_registrations):
    store, item = shop
    property_registrations.clear()
    model.Property(
        f"{store} to {item} has {Float:w}",
        mapped_to=JoinTable("stock", "s", "g", source_qualified=True, target_qualified=False),
    )
    assert _table_sql(model, "stock").startswith("CREATE TABLE stock(s VARCHAR, g VARCHAR,")
    assert property_registrations == [
        ("drev_register_fk", ("stock", "g", "item", "sku")),
        ("drev_register_relationship", ("Store", "w", "Item", "JT:stock:s:g#w@q-")),
    ]


def test_the_value_column_takes_the_name_when_the_column_name_is_empty(model, shop):
    store, item = shop
    model.Property(
        f"{store} to {item} has {Float:w}", column_name="", mapped_to=JoinTable("stock", "s", "g")
    )
    assert _table_sql(model, "stock").endswith("w DOUBLE, PRIMARY KEY(s, g));")


def test_an_existing_bridge_is_left_as_it_is(model, shop):
    store, item = shop
    _rows(model, "CREATE TABLE stock (s BIGINT, g VARCHAR, other INTEGER)")
    prop = model.Property(
        f"{store} to {item} has {Float:w}",
        required=True,
        mapped_to=JoinTable("stock", "s", "g"),
    )
    assert _table_sql(model, "stock") == "CREATE TABLE stock(s BIGINT, g VARCHAR, other INTEGER);"
    assert prop._completed_sync_signature is not None  # no value column: no NOT NULL asked


def test_a_required_value_is_not_null(model, shop):
    store, item = shop
    model.Property(
        f"{store} to {item} has {Float:w}", required=True, mapped_to=JoinTable("stock", "s", "g")
    )
    assert not _nullable(model, "stock", "w")


def test_an_invalid_value_type_is_refused_before_any_table(model, shop):
    store, item = shop
    prop = model.Property(
        f"{store} to {item} has {Float:w}", mapped_to=JoinTable("stock", "s", "g")
    )
    given = JoinTable("stock2", "s", "g")
    prop.mapped_to = given
    prop.target_type = SimpleNamespace(sql_type="DOUBLE); DROP TABLE item; --")
    with pytest.raises(ValueError, match=r"^invalid stock2.w "):
        sync_property_schema(prop, store)
    assert _rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'stock2'") == [
        (0,)
    ]
    assert prop.mapped_to is not given  # already replaced by the settled mapping


def test_a_bridge_that_cannot_be_created_registers_nothing(model, shop, property_registrations):
    store, item = shop
    property_registrations.clear()
    # The value column clashes with the source key column: the CREATE fails.
    with pytest.warns(UserWarning, match="bridge table 'stock' is missing .*already exists"):
        prop = model.Property(
            f"{store} to {item} has {Float:w}", mapped_to=JoinTable("stock", "w", "g")
        )
    assert property_registrations == []
    assert "_completed_sync_signature" not in vars(prop)


def test_a_subtype_shares_the_bridge_of_its_declaring_concept(model, shop, property_registrations):
    store, item = shop
    kiosk = model.Concept("Kiosk", extends=[store])
    property_registrations.clear()
    prop = model.Property(
        f"{store} to {item} has {Float:w}", mapped_to=JoinTable("stock", "s", "g")
    )
    assert kiosk.properties["w"] is prop
    registered = [params[0] for fn, params in property_registrations if fn != "drev_register_fk"]
    assert "Kiosk" not in registered and "kiosk" not in {
        params[2] for fn, params in property_registrations if fn == "drev_register_fk"
    }
    # A subtype declared afterwards takes the member over without re-pointing the bridge.
    property_registrations.clear()
    model.Concept("Cart", extends=[store])
    assert ("drev_register_fk", ("stock", "s", "cart", "sid")) not in property_registrations
