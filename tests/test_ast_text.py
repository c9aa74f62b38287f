"""The fields of the AST text: escaping, SQL string literals and literal values."""

from __future__ import annotations

import datetime as dt
import uuid
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.compiler.ast_text import escape, keyword, sql_string_literal
from korvo_duckdb.expression import Expression
from korvo_duckdb.parameter import Parameter


@pytest.mark.parametrize(
    ("value", "escaped"),
    [
        (None, ""),
        ("", ""),
        (0, "0"),
        (False, "False"),
        ("a b,c", "a%20b%2Cc"),
        ("a/b", "a/b"),
        ("~._-", "~._-"),
        ("=&|[]'%+\n", "%3D%26%7C%5B%5D%27%25%2B%0A"),
        ('say "hi"', "say%20%22hi%22"),
        ("é", "%C3%A9"),
    ],
)
def test_escape(value, escaped):
    assert escape(value) == escaped


def test_sql_string_literal_doubles_single_quotes_only():
    assert sql_string_literal("") == "''"
    assert sql_string_literal("it's") == "'it''s'"
    assert sql_string_literal('a\\b"c') == "'a\\b\"c'"


@pytest.mark.parametrize(
    ("value", "node"),
    [
        (None, ""),
        ("", "[5,,%27%27]"),
        ("é", "[5,,%27%C3%A9%27]"),
        ("it's", "[5,,%27it%27%27s%27]"),
        (True, "[5,,True]"),
        (False, "[5,,False]"),
        (42, "[5,,42]"),
        (-7, "[5,,-7]"),
        (10**30, "[5,,1000000000000000000000000000000]"),
        (1.0, "[5,,1.0]"),
        (2.5, "[5,,2.5]"),
        (1e16, "[5,,1e%2B16]"),
        (0.0001, "[5,,0.0001]"),
        (0.00001, "[5,,1e-05]"),
        (float("inf"), "[5,,inf]"),
        (float("nan"), "[5,,nan]"),
        (-0.0, "[5,,-0.0]"),
        (Decimal("1.50"), "[5,,1.50]"),
        (Decimal("1E+2"), "[5,,1E%2B2]"),
        (Decimal("1E-7"), "[5,,1E-7]"),
        (Parameter("limit"), "[5,,%27__DREV_PARAM_limit__%27]"),
        ([], "[26,,,]"),
        ([3, 1, 2], "[26,,,[5,,1][5,,2][5,,3]]"),
        ({"b", "B", "a"}, "[26,,,[5,,%27B%27][5,,%27a%27][5,,%27b%27]]"),
        ([1, "a"], "[26,,,[5,,1][5,,%27a%27]]"),
        ([1, None, 2], "[26,,,[5,,1][5,,2]]"),
        ([True, 1, 0], "[26,,,[5,,0][5,,True][5,,1]]"),
        ((1, (2, 3)), "[26,,,[5,,1][26,,,[5,,2][5,,3]]]"),
        # numpy scalars are the Python numbers they hold
        (np.int64(5), "[5,,5]"),
        (np.float64(1.5), "[5,,1.5]"),
        (np.float32(0.5), "[5,,0.5]"),
        (np.bool_(True), "[5,,True]"),
    ],
)
def test_literal_nodes(value, node):
    assert serialize_node(value) == node


def test_a_list_of_nodes_keeps_its_order():
    nodes = [Expression(2, "+", 1), Expression(1, "+", 1)]
    assert serialize_node(nodes) == "[26,,,[2,%2B,,[5,,2][5,,1]][2,%2B,,[5,,1][5,,1]]]"


@pytest.mark.parametrize(
    ("value", "literal"),
    [
        (dt.date(2024, 1, 1), "DATE '2024-01-01'"),
        (dt.datetime(2024, 1, 1, 10, 30), "TIMESTAMP '2024-01-01 10:30:00'"),
        (dt.datetime(2024, 1, 1, 10, 30, 0, 1500), "TIMESTAMP '2024-01-01 10:30:00.001500'"),
        (pd.Timestamp("2024-01-01 10:30"), "TIMESTAMP '2024-01-01 10:30:00'"),
        (
            dt.datetime(2024, 1, 1, 10, 30, tzinfo=dt.UTC),
            "TIMESTAMPTZ '2024-01-01 10:30:00+00:00'",
        ),
        (
            dt.datetime(2024, 1, 1, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30))),
            "TIMESTAMPTZ '2024-01-01 00:00:00-05:30'",
        ),
        (dt.date(33, 2, 3), "DATE '0033-02-03'"),
        (dt.time(10, 30), "TIME '10:30:00'"),
    ],
)
def test_dates_and_times_are_typed_literals(value, literal):
    assert serialize_node(value) == "[5," + "," + escape(literal) + "]"
    quoted = literal.split("'")[1]
    assert set(quoted) <= set("0123456789-:.+ ") and "  " not in quoted


@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        (uuid.UUID(int=1), "UUID"),
        (b"raw", "bytes"),
        (dt.timedelta(days=1), "timedelta"),
        (object(), "object"),
    ],
)
def test_objects_of_no_known_kind_are_refused(value, type_name):
    with pytest.raises(TypeError, match=f"^drev: cannot write a value of type {type_name} "):
        serialize_node(Expression(1, "=", value))


def test_a_time_with_a_zone_is_refused():
    with pytest.raises(TypeError, match="^drev: cannot write the time of day"):
        serialize_node(dt.time(10, tzinfo=dt.UTC))


def test_keyword_slots_take_plain_words_only():
    assert keyword("dense_rank", "x") == "dense_rank"
    for bad in ("a,b", 'x"', "sort key", "", None, "1a"):
        with pytest.raises(ValueError, match="^drev: a sort direction must be a plain word"):
            keyword(bad, "a sort direction")
