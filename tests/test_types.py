"""Primitive types, their resolvers, and primitive variables."""

import re

import pytest
from dsl_stand_ins import run_in_module

from korvo_duckdb import types
from korvo_duckdb.expression import Expression
from korvo_duckdb.types import (
    PRIMITIVE_TYPE_NAMES,
    Boolean,
    Date,
    DateTime,
    Float,
    Integer,
    Number,
    PrimitiveReference,
    String,
    Type,
    resolve_primitive_type_name,
    resolve_sql_type,
    resolve_type_role,
)
from korvo_duckdb.types import Any as AnyType

VALID_NAMES = "Valid names: Boolean, Date, DateTime, Float, Integer, String."
LIBRARY = "korvo_duckdb.compiler.prepasses"


@pytest.mark.parametrize(
    ("type_obj", "name", "sql_type"),
    [
        (Float, "Float", "DOUBLE"),
        (Integer, "Integer", "BIGINT"),
        (String, "String", "VARCHAR"),
        (Boolean, "Boolean", "BOOLEAN"),
        (Date, "Date", "DATE"),
        (DateTime, "DateTime", "TIMESTAMP"),
        (AnyType, "Any", "DOUBLE"),
    ],
)
def test_type_table(type_obj, name, sql_type):
    assert (type_obj.name, type_obj.sql_type) == (name, sql_type)
    assert PRIMITIVE_TYPE_NAMES.get(name) is (None if name == "Any" else type_obj)


def test_named_table_holds_exactly_six_types_in_order():
    assert list(PRIMITIVE_TYPE_NAMES) == [
        "Float",
        "Integer",
        "String",
        "Boolean",
        "Date",
        "DateTime",
    ]


def test_type_text_forms_are_reading_placeholders():
    assert (str(Float), repr(Float)) == ("{Primitive:Float}", "Float")
    assert f"{Float}|{Float:price}" == "{Primitive:Float}|{Primitive:Float:price}"


def test_decimal_types_are_new_objects_of_a_size_duckdb_has():
    first, second = Number.size(38, 14), Number.size(38, 14)
    assert (first.name, first.sql_type) == ("Number.size(38,14)", "DECIMAL(38,14)")
    assert first is not second and first != second
    with pytest.raises(ValueError, match="precision"):
        Number.size(0, 99)


@pytest.mark.parametrize(
    ("target_type", "default", "sql_type"),
    [
        (None, "VARCHAR", "VARCHAR"),
        (None, "BIGINT", "BIGINT"),
        (Float, "VARCHAR", "DOUBLE"),
        ("Integer", "VARCHAR", "BIGINT"),
        ("Any", "VARCHAR", "DOUBLE"),
        (AnyType, "VARCHAR", "DOUBLE"),
        (Number.size(12, 3), "VARCHAR", "DECIMAL(12,3)"),
        ("Number.size(10 , 2)", "VARCHAR", "DECIMAL(10,2)"),
        ("Number.size(10,2)abc", "VARCHAR", "DECIMAL(10,2)"),
    ],
)
def test_resolve_sql_type(target_type, default, sql_type):
    assert resolve_sql_type(target_type, default) == sql_type


@pytest.mark.parametrize("target_type", ["Number.size( 10,2)", "Number.size(a,b)", "Double"])
def test_resolve_sql_type_refuses_unknown_texts(target_type):
    with pytest.raises(
        ValueError, match=f"^Unrecognized primitive type name {re.escape(repr(target_type))}"
    ):
        resolve_sql_type(target_type)


def test_resolve_type_role_makes_types_where_it_can():
    decimal = resolve_type_role("Number.size(10, 2)")
    assert type(decimal) is Type
    assert (decimal.name, decimal.sql_type) == ("Number.size(10, 2)", "DECIMAL(10,2)")
    assert resolve_type_role("Float") is Float
    assert resolve_type_role(Integer) is Integer


@pytest.mark.parametrize("value", ["Number.size(10,2)abc", "Any", "Double", 42])
def test_resolve_type_role_keeps_what_it_cannot_resolve(value):
    assert resolve_type_role(value) is value


@pytest.mark.parametrize(
    ("name", "suggestion"),
    [
        ("Int", "Integer"),  # a similarity of exactly 0.6 qualifies
        ("Bool", "Boolean"),
        ("Datetime", "DateTime"),
        ("float", "Float"),
        ("bool", None),
        ("Any", None),
        (5, None),
    ],
)
def test_unknown_type_names_suggest_a_close_match(name, suggestion):
    hint = f" Did you mean {suggestion!r}?" if suggestion else ""
    with pytest.raises(ValueError) as raised:
        resolve_primitive_type_name(name)
    assert str(raised.value) == f"Unrecognized primitive type name {name!r}.{hint} {VALID_NAMES}"


def test_unhashable_type_name_is_refused_with_the_same_error():
    with pytest.raises(ValueError, match=r"^Unrecognized primitive type name \['Float'\]\."):
        resolve_primitive_type_name(["Float"])


# -- primitive references ---------------------------------------------------------------


def test_reference_fields_and_text_forms():
    age = Integer.ref("age")
    assert type(age) is PrimitiveReference
    assert (age.type_obj, age.var_name) == (Integer, "age")
    assert (repr(age), str(age)) == ("age", "age")
    assert f"{age}|{age:role}" == "{Primitive:Integer:age}|{Primitive:Integer:age:role}"
    assert f"{Number.size(10, 2).ref('price')}" == "{Primitive:Number.size(10,2):price}"


def test_anonymous_references_get_distinct_generated_names():
    names = {Integer.ref().var_name for _ in range(5000)}
    assert len(names) == 5000
    assert all(re.fullmatch(r"val_ref_[0-9a-f]{8}", name) for name in names)
    assert Integer.ref("").var_name == ""


def test_user_code_equality_builds_filters():
    age = Integer.ref("age")
    assert (age == age) is True
    for other in (Integer.ref("age"), 5):
        node = age == other
        assert type(node) is Expression and node.op == "="


def test_library_code_equality_compares_names_only():
    age_int, age_float, other = Integer.ref("age"), Float.ref("age"), Integer.ref("b")
    assert run_in_module(LIBRARY, "a == b", a=age_int, b=age_float) is True
    assert run_in_module(LIBRARY, "a == b", a=age_int, b=other) is False
    assert type(run_in_module(LIBRARY, "a == 5", a=age_int)) is Expression
    assert run_in_module(LIBRARY, "a != b", a=age_int, b=age_float).op == "!="


def test_one_name_is_one_variable_for_hashing_and_deduplication():
    age_int, age_float = Integer.ref("age"), Float.ref("age")
    assert hash(age_int) == hash(age_float) == hash("age")
    assert age_int._dedup_key() == age_float._dedup_key() == ("PrimitiveReference", "age")
    assert len(run_in_module(LIBRARY, "{a, b}", a=age_int, b=age_float)) == 1
    with pytest.raises(TypeError, match="don't support Python's"):
        {age_int, age_float}  # noqa: B018


def test_type_objects_compare_by_identity():
    assert Type("Float", "DOUBLE") != Float
    assert types.Float is Float
