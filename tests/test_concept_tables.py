"""Concept tables: DDL, composite keys, adopted tables, registrations and key types."""

from __future__ import annotations

import warnings

import duckdb
import pytest
from db_helpers import columns as _columns
from db_helpers import rows as _rows

from korvo_duckdb import concept_schema
from korvo_duckdb.composite_key import COMPOSITE_KEY_SEPARATOR, composite_key_sql
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_schema import (
    _resolve_concept_identity_sql_type,
    _type_family,
    _warn_on_brownfield_identity_type_mismatch,
)
from korvo_duckdb.types import Date, DateTime, Float, Integer, Number, String, Type


def _table_sql(model, table: str) -> str:
    (sql,) = _rows(model, "SELECT sql FROM duckdb_tables() WHERE table_name = ?", [table])[0]
    return sql


@pytest.fixture
def registrations(monkeypatch) -> list:
    """The concept registrations the declarations hand to the batch, in order."""
    calls: list = []
    monkeypatch.setattr(
        concept_schema, "queue", lambda model, fn, params: calls.append((fn, params))
    )
    return calls


# ----------------------------------------------------------------------
# Composite keys
# ----------------------------------------------------------------------

CARRIER_NUMBER_KEY = (
    "CONCAT_WS('_', "
    "replace(replace(CAST(\"carrier\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
    "replace(replace(CAST(\"number\" AS VARCHAR), '\\', '\\\\'), '_', '\\_'))"
)


def test_composite_key_text_is_exact():
    assert COMPOSITE_KEY_SEPARATOR == "_"
    assert composite_key_sql(['"carrier"', '"number"']) == CARRIER_NUMBER_KEY
    # Parts go in unchanged: qualifiers stay, nothing is quoted here.
    assert composite_key_sql(["t.x"]) == (
        "CONCAT_WS('_', replace(replace(CAST(t.x AS VARCHAR), '\\', '\\\\'), '_', '\\_'))"
    )


@pytest.mark.parametrize(
    ("parts", "key"),
    [
        (("a_b", "c"), "a\\_b_c"),
        (("a", "b_c"), "a_b\\_c"),
        (("x\\y", "1"), "x\\\\y_1"),
        (("\\_", "z"), "\\\\\\__z"),
        ((42, "7"), "42_7"),
    ],
)
def test_composite_key_values_keep_tuples_apart(parts, key):
    literals = [f"'{p}'" if isinstance(p, str) else str(p) for p in parts]
    sql = "SELECT " + composite_key_sql(literals)
    with duckdb.connect() as con:
        (value,) = con.execute(sql).fetchone()
    assert value == key


# ----------------------------------------------------------------------
# Table DDL
# ----------------------------------------------------------------------


def test_a_concept_without_identity_gets_a_random_text_key(model, registrations):
    model.Concept("Note")
    assert _columns(model, "note") == [("id", "VARCHAR")]
    assert "uuid()" in _table_sql(model, "note")
    assert "PRIMARY KEY(id)" in _table_sql(model, "note")
    _rows(model, "INSERT INTO note DEFAULT VALUES; INSERT INTO note DEFAULT VALUES")
    assert _rows(model, "SELECT count(DISTINCT id) FROM note") == [(2,)]
    assert registrations == [("drev_register_concept", ("Note", "note", "id", ""))]


def test_one_key_is_the_primary_key(model, registrations):
    model.Concept("Gate", identify_by={"k": Integer})
    assert _columns(model, "gate") == [("k", "BIGINT")]
    assert "PRIMARY KEY(k)" in _table_sql(model, "gate")
    assert registrations == [("drev_register_concept", ("Gate", "gate", "k", ""))]


def test_a_composite_identity_generates_its_id_from_the_shared_key_text(model, registrations):
    model.Concept("Flight", identify_by={"carrier": String, "number": Integer})
    assert _columns(model, "flight") == [
        ("carrier", "VARCHAR"),
        ("number", "BIGINT"),
        ("id", "VARCHAR"),
    ]
    ddl = _table_sql(model, "flight")
    assert "PRIMARY KEY(carrier, number)" in ddl.replace('"', "")
    assert "GENERATED ALWAYS AS" in ddl
    _rows(model, "INSERT INTO flight (carrier, number) VALUES ('a_b', 12), ('a', 12)")
    assert _rows(model, "SELECT id FROM flight ORDER BY carrier") == [("a_12",), ("a\\_b_12",)]
    # Any other site that computes the key text matches the stored column.
    matched = _rows(
        model,
        f"SELECT count(*) FROM flight WHERE id = {composite_key_sql(['carrier', 'number'])}",
    )
    assert matched == [(2,)]
    assert registrations == [("drev_register_concept", ("Flight", "flight", "carrier,number", ""))]


def test_the_create_statement_text(bare_flight):
    assert concept_schema._create_table_sql(bare_flight, bare_flight.get_identity_scheme()) == (
        'CREATE TABLE IF NOT EXISTS "flight" ("carrier" VARCHAR, "number" BIGINT, '
        f'"id" VARCHAR GENERATED ALWAYS AS ({CARRIER_NUMBER_KEY}), '
        'PRIMARY KEY ("carrier", "number"));'
    )


@pytest.fixture
def bare_flight():
    from tests.dsl_stand_ins import make_model

    return Concept(
        make_model(), "Flight", identify_by={"carrier": String, "number": Integer}, sync=False
    )


def test_a_composite_identity_with_an_id_key_gets_no_generated_column(model):
    model.Concept("Seat", identify_by={"id": Integer, "row": String})
    assert _columns(model, "seat") == [("id", "BIGINT"), ("row", "VARCHAR")]
    assert "GENERATED" not in _table_sql(model, "seat")


def test_a_type_without_sql_type_gives_varchar_and_a_bad_type_is_refused_before_ddl(model):
    class Loose:
        name = "Loose"

    assert concept_schema._identity_sql_type(Loose()) == "VARCHAR"
    with pytest.raises(ValueError, match=r'^invalid bad\.k "INT; DROP TABLE thing": disallowed'):
        model.Concept("Bad", identify_by={"k": Type("Integer", "INT; DROP TABLE thing")})
    assert _rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'bad'") == [(0,)]


def test_a_subtype_without_identity_carries_its_parents_keys(model, registrations):
    person = model.Concept("Person", identify_by={"code": String})
    model.Concept("Student", extends=[person])
    assert _columns(model, "student") == [("code", "VARCHAR")]
    assert registrations[-1] == ("drev_register_concept", ("Student", "student", "code", "Person"))


# ----------------------------------------------------------------------
# Adopted tables
# ----------------------------------------------------------------------


def test_an_existing_table_is_adopted_unchanged(model, registrations):
    _rows(model, "CREATE TABLE person (code VARCHAR PRIMARY KEY, extra INTEGER)")
    person = model.Concept("Person", identify_by={"code": String})
    assert person._table_pre_existed is True
    assert _columns(model, "person") == [("code", "VARCHAR"), ("extra", "INTEGER")]
    assert registrations == [("drev_register_concept", ("Person", "person", "code", ""))]


def test_a_second_sync_adopts_the_table_it_made(model):
    gate = model.Concept("Gate", identify_by={"k": Integer})
    assert gate._table_pre_existed is False
    before = _table_sql(model, "gate")
    gate._sync_schema()
    assert gate._table_pre_existed is True
    assert _table_sql(model, "gate") == before


def test_a_table_stored_in_other_letter_case_is_found(model):
    _rows(model, 'CREATE TABLE "Flights" (code VARCHAR PRIMARY KEY)')
    with pytest.warns(UserWarning, match="'code' declared BIGINT but column 'code' is VARCHAR"):
        flights = model.Concept("Flight", table_name="Flights", identify_by={"code": Integer})
    assert flights._table_pre_existed is True


def test_a_same_named_table_in_another_schema_is_not_the_concepts(model):
    _rows(model, "CREATE SCHEMA other; CREATE TABLE other.person (code INTEGER)")
    person = model.Concept("Person", identify_by={"code": String})
    assert person._table_pre_existed is False
    assert _rows(
        model, "SELECT schema_name FROM duckdb_tables() WHERE table_name = 'person' ORDER BY 1"
    ) == [("main",), ("other",)]


def test_registration_uses_identity_property_columns(model, registrations):
    person = model.Concept("Person", identify_by={"code": String})
    person.properties["code"].column_name = "person_code"
    person._sync_schema()
    assert registrations[-1] == ("drev_register_concept", ("Person", "person", "person_code", ""))


def test_a_refused_immediate_registration_is_recorded_on_the_model(model):
    proxy = model.con
    bare = duckdb.connect()
    model.con = bare  # no engine here: the registration is issued at once and refused
    try:
        model.Concept("Person", identify_by={"code": String})
    finally:
        model.con = proxy
        bare.close()
    [entry] = model._concept_registration_failures
    assert entry["params"] == ("Person", "person", "code", "")
    assert "drev_register_concept" in entry["error"]


def test_registration_reaches_the_engine(model):
    model.Concept("Person", identify_by={"code": String})
    # The engine knows the concept: registering a property on it is accepted.
    assert _rows(model, "SELECT drev_register_property('Person', 'code', 'code')") == [(True,)]


# ----------------------------------------------------------------------
# Key types of concept-valued identities
# ----------------------------------------------------------------------


def test_concept_typed_keys_take_the_referenced_key_type(model):
    country = model.Concept("Country", identify_by={"iso": Integer})
    region = model.Concept("Region", identify_by={"country": country})
    route = model.Concept("Route", identify_by={"a": String, "b": String})
    model.Concept("Leg", identify_by={"route": route})
    assert _columns(model, "region") == [("country", "BIGINT")]
    assert _columns(model, "leg") == [("route", "VARCHAR")]
    assert region.properties["country"].is_concept_to_concept is True
    assert region.properties["country"].column_name == "country"


def test_concept_typed_keys_follow_chains_to_any_depth():
    from tests.dsl_stand_ins import make_model

    model = make_model()
    country = Concept(model, "Country", identify_by={"iso": Integer}, sync=False)
    region = Concept(model, "Region", identify_by={"country": country}, sync=False)
    city = Concept(model, "City", identify_by={"region": region}, sync=False)
    assert _resolve_concept_identity_sql_type(city) == "BIGINT"


@pytest.mark.parametrize(
    ("subtype_keys", "expected"),
    [
        ([Integer, Integer], "BIGINT"),
        ([Integer, String], "VARCHAR"),
        ([Integer, None], "BIGINT"),
        ([], "VARCHAR"),
    ],
)
def test_an_identityless_concept_takes_the_type_its_subtypes_agree_on(
    model, subtype_keys, expected
):
    animal = model.Concept("Animal", sync=False)
    for n, key_type in enumerate(subtype_keys):
        scheme = {"k": key_type} if key_type is not None else {"a": String, "b": String}
        model.Concept(f"Kind{n}", identify_by=scheme, extends=[animal], sync=False)
    # A grandchild does not count.
    model.Concept(
        "Deep",
        identify_by={"k": String},
        extends=[model._concepts.get("Kind0", animal)],
        sync=False,
    )
    assert _resolve_concept_identity_sql_type(animal) == expected


def test_an_identity_type_cycle_is_named():
    from tests.dsl_stand_ins import make_model

    model = make_model()
    root = Concept(model, "Root", sync=False)
    leaf = Concept(model, "Leaf", identify_by={"root": root}, extends=[root], sync=False)
    with pytest.raises(ValueError, match="form a cycle: Root -> Leaf -> Root"):
        _resolve_concept_identity_sql_type(root)
    with pytest.raises(ValueError, match="form a cycle: Leaf -> Root -> Leaf"):
        _resolve_concept_identity_sql_type(leaf)


def test_declaring_a_cycle_of_identity_types_fails_with_its_name(model):
    root = model.Concept("Root")
    with pytest.raises(ValueError, match="form a cycle: Root -> Leaf -> Root"):
        model.Concept("Leaf", identify_by={"root": root}, extends=[root])


# ----------------------------------------------------------------------
# Brownfield identity type check
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("sql_type", "family"),
    [
        ("DECIMAL(10,2)", "fractional"),
        ("VARCHAR(50)", "string"),
        ("varchar", "string"),
        ("TIMESTAMP WITH TIME ZONE", "temporal"),
        ("INTEGER[]", "integer"),
        ("STRUCT(a INTEGER)", None),
        ("MAP(VARCHAR, INTEGER)", None),
        ("JSON", None),
        ("", None),
        (None, None),
        ("  uuid  ", "string"),
        ("BIT", "binary"),
    ],
)
def test_type_families(sql_type, family):
    assert _type_family(sql_type) == family


@pytest.mark.parametrize(
    ("column_type", "declared", "warns"),
    [
        ("VARCHAR", Integer, "'a' declared BIGINT but column 'a' is VARCHAR"),
        ("INTEGER", Integer, None),
        ("HUGEINT", Integer, None),
        ("UTINYINT", Integer, None),
        ("DECIMAL(18,3)", Float, None),
        ("UUID", String, None),
        ("DATE", DateTime, None),
        ("TIMESTAMP WITH TIME ZONE", DateTime, None),
        ("DOUBLE", Number.size(10, 2), None),
        ("BIGINT", Number.size(10, 2), "'a' declared DECIMAL(10,2) but column 'a' is BIGINT"),
        ("INTEGER[]", Integer, None),
        ("INTEGER[]", String, "'a' declared VARCHAR but column 'a' is INTEGER[]"),
        ("STRUCT(x INTEGER)", String, None),
        ("TIMESTAMP", Date, None),
    ],
)
def test_adopted_key_columns_are_compared_by_family(model, column_type, declared, warns):
    _rows(model, f"CREATE TABLE t (a {column_type}, v INTEGER)")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.Concept("T", identify_by={"a": declared})
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if warns is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warns in messages[0]


def test_the_warning_lists_every_mismatch_in_identity_order(model):
    _rows(model, "CREATE TABLE pair (ID VARCHAR, b DATE, c INTEGER)")
    with pytest.warns(UserWarning) as caught:
        model.Concept("Pair", identify_by={"id": Integer, "b": Integer, "c": Integer})
    assert len(caught) == 1
    assert str(caught[0].message) == (
        "drev: concept 'Pair' is declared over the pre-existing table 'pair' with an "
        "identify_by type that disagrees with the real column: 'id' declared BIGINT but "
        "column 'id' is VARCHAR; 'b' declared BIGINT but column 'b' is DATE. Comparisons "
        "still work (DuckDB casts across types), but the model's idea of the key's type is "
        "what propagates to generated identity columns and to any concept keyed on this "
        "one, so the two will stay out of step. Declare the type the column actually has, "
        "or change the column."
    )


def test_a_concept_typed_key_is_compared_by_the_referenced_key_type(model):
    country = model.Concept("Country", identify_by={"iso": Integer})
    _rows(model, "CREATE TABLE region (country VARCHAR)")
    with pytest.warns(
        UserWarning, match="'country' declared BIGINT but column 'country' is VARCHAR"
    ):
        model.Concept("Region", identify_by={"country": country})


def test_the_check_never_fails_a_declaration(model):
    _rows(model, "CREATE TABLE t (a VARCHAR)")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        concept = model.Concept("T", identify_by={"a": Integer})
    assert concept._table_pre_existed is True
    # A table that went missing, or no identity at all: silence.
    _rows(model, "DROP TABLE t")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        _warn_on_brownfield_identity_type_mismatch(concept, {"a": Integer})
        _warn_on_brownfield_identity_type_mismatch(concept, {})


def test_a_created_table_is_never_checked(model):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.Concept("Fresh", identify_by={"a": Integer})
