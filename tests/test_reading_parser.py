"""Reading parser: placeholders, their split by kind and role, and the default member name."""

import pytest

from korvo_duckdb import relationship
from korvo_duckdb.property import infer_name, parse_fstring, parse_fstring_placeholders
from korvo_duckdb.types import Float, Integer, Number


def rec(kind, name, role=None):
    return {"type": kind, "name": name, "role": role}


# reading, placeholder records, default name
READINGS = [
    ("{Concept:Person} is parent of {Concept:Person}",
     [rec("Concept", "Person"), rec("Concept", "Person")], "is_parent_of"),
    ("{Concept:Person} has {Concept:Person:parent}",
     [rec("Concept", "Person"), rec("Concept", "Person", "parent")], "has"),
    ("{Concept:Order} has {Primitive:Number.size(10,2):amount}",
     [rec("Concept", "Order"), rec("Primitive", "Number.size(10,2)", "amount")], "has"),
    ("{Concept:Order} Has   Total {Primitive:Number.size(10,2)}",
     [rec("Concept", "Order"), rec("Primitive", "Number.size(10,2)")], "has_total"),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     [rec("Concept", "A"), rec("Concept", "B"), rec("Primitive", "Integer", "t"),
      rec("Primitive", "Float", "qty")], "to_on_day_has"),
    # Malformed groups are text: wrong case, a blank, a dotted role, three colons.
    ("{concept:Person} likes {Concept:Person}", [rec("Concept", "Person")], "likes"),
    ("{Concept:My Concept} is {Concept:Person}",
     [rec("Concept", "Person")], "concept_my_concept_is"),
    ("{Concept:Person:a.b} knows {Concept:A:b:c}", [], "knows"),
    ("{Primitive:Integer:v:x} counts", [], "counts"),
    ("Total Revenue, net!", [], "total_revenue_net"),
    ("{Concept:Car} has 2 wheels", [rec("Concept", "Car")], "has_2_wheels"),
    ("{Concept:Person} is_parent of {Concept:Person}",
     [rec("Concept", "Person"), rec("Concept", "Person")], "is_parent_of"),
    ("{Concept:Person}'s employer", [rec("Concept", "Person")], "s_employer"),
    ("{Concept:Café} is très-chic", [], "concept_caf_is_tr_s_chic"),
    ("{Concept:A}{Concept:B}", [rec("Concept", "A"), rec("Concept", "B")], ""),
    ("  {Concept:A}\t\n", [rec("Concept", "A")], ""),
    ("", [], ""),
]  # fmt: skip


@pytest.mark.parametrize(("reading", "records", "name"), READINGS, ids=[r[0] for r in READINGS])
def test_reading(reading, records, name):
    assert parse_fstring_placeholders(reading) == records
    assert infer_name(reading) == name


def test_split_by_kind_and_role_keeps_order_within_each_list():
    reading = (
        "{Concept:Person:boss} has {Concept:Person} and {Concept:Team} "
        "{Primitive:Float:weight} {Primitive:Date} {Primitive:Integer:rank} {Primitive:String}"
    )
    assert parse_fstring(reading) == (
        ["Person", "Team"],
        [("Person", "boss")],
        ["Date", "String"],
        [("Float", "weight"), ("Integer", "rank")],
    )
    assert parse_fstring("no placeholders") == ([], [], [], [])


def test_interpolated_types_render_as_parsable_placeholders():
    reading = f"{{Concept:Item}} costs {Number.size(10, 2):price} in {Integer:year} {Float}"
    assert parse_fstring_placeholders(reading) == [
        rec("Concept", "Item"),
        rec("Primitive", "Number.size(10,2)", "price"),
        rec("Primitive", "Integer", "year"),
        rec("Primitive", "Float"),
    ]


def test_the_relationship_module_names_the_same_parser():
    assert relationship.parse_fstring is parse_fstring
    assert relationship.infer_name is infer_name
