"""Every scalar function of the engine's vocabulary, end to end.

Each row builds a node with the std builder, writes it with the node writer,
compiles a one-column query through ``drev_compile_ast`` and runs the SQL on
DuckDB; the answer must equal the expected value. Where a function's meaning
says what a null or a failure gives, a row checks that too. A last test reads
the vocabulary table itself, so a function added to it without a row here fails.
"""

from __future__ import annotations

import cmath
import datetime as dt
import hashlib
import math as pymath
import re
import uuid
from decimal import Decimal
from pathlib import Path

import duckdb
import pytest

from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.expression import FunctionCallExpression
from korvo_duckdb.std import (
    bitstring_module,
    blob_module,
    datetime,
    enum_module,
    geometry_module,
    json_module,
    list_module,
    map_module,
    math,
    numbers,
    regex,
    strings,
    struct_module,
    system_module,
    union_module,
)

VOCABULARY = Path(__file__).parents[1] / "drev" / "src" / "compiler" / "function_vocabulary.def"
FRAME = "[11,,,][12,,,][13,,,][15,,,]"


def query_text(node) -> str:
    """A query with one column, the node, as the engine reads it."""
    return f"[9,,,[10,,,[7,v,,{serialize_node(node)}]]{FRAME}]"


def compiled(con, node) -> str:
    return con.execute("SELECT drev_compile_ast(?)", [query_text(node)]).fetchone()[0]


def answer(con, node):
    value = con.execute(compiled(con, node)).fetchone()[0]
    return float(value) if isinstance(value, Decimal) else value


@pytest.fixture(scope="module")
def con(drev_path):
    from korvo_duckdb.model_connection import load_sql

    connection = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    connection.execute(load_sql(drev_path))
    connection.execute("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    yield connection
    connection.close()


class Same:
    """Expected: the answer of hand-written SQL on the same connection."""

    def __init__(self, sql: str) -> None:
        self.sql = sql


class Holds:
    """Expected: a predicate the answer satisfies."""

    def __init__(self, check) -> None:
        self.check = check


def raw(sql: str):
    return numbers.raw_source("sql", sql)


L, M, S, D = list_module, map_module, strings, datetime
POINT = geometry_module.st_point(3, 4)
ORIGIN = geometry_module.st_point(0, 0)
BITS = numbers.cast("0101", "BIT")
MOOD = numbers.cast("ok", "mood")
SQUARE = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))"
HOLED_SQUARE = "POLYGON((0 0, 4 0, 4 4, 0 4, 0 0), (1 1, 2 1, 2 2, 1 2, 1 1))"
ONE_ONE, HOLE_MIDDLE = geometry_module.st_point(1, 1), geometry_module.st_point(1.5, 1.5)
TWO_POLYGONS = "MULTIPOLYGON(((0 0, 1 0, 1 1, 0 0)), ((5 5, 7 5, 7 7, 5 7, 5 5)))"
TS1, TS2 = dt.datetime(2024, 3, 5, 14, 7, 9), dt.datetime(2024, 1, 1)


def shape(wkt: str):
    return numbers.cast(wkt, "GEOMETRY")


def haversine_km(lat1, lon1, lat2, lon2):
    p1, p2 = pymath.radians(lat1), pymath.radians(lat2)
    dp, dl = p2 - p1, pymath.radians(lon2 - lon1)
    h = pymath.sin(dp / 2) ** 2 + pymath.cos(p1) * pymath.cos(p2) * pymath.sin(dl / 2) ** 2
    return 2 * 6371 * pymath.asin(pymath.sqrt(h))


# (vocabulary name, node, expected answer)
CASES = [
    # system
    ("current_query", system_module.current_query(), Holds(lambda v: "SELECT" in v)),
    ("current_schema", system_module.current_schema(), "main"),
    ("current_user", system_module.current_user(), Same("SELECT current_user")),
    ("version", system_module.version(), Same("SELECT version()")),
    ("txid_current", system_module.txid_current(), Holds(lambda v: isinstance(v, int))),
    # math
    ("floor", math.floor(2.7), 2),
    ("ceil", math.ceil(2.1), 3),
    ("abs", math.abs(-3), 3),
    ("sqrt", math.sqrt(16), 4),
    ("exp", math.exp(1), pymath.e),
    ("sin", math.sin(0.5), pymath.sin(0.5)),
    ("cos", math.cos(0.5), pymath.cos(0.5)),
    ("tan", math.tan(0.5), pymath.tan(0.5)),
    ("asin", math.asin(0.5), pymath.asin(0.5)),
    ("acos", math.acos(0.5), pymath.acos(0.5)),
    ("atan", math.atan(0.5), pymath.atan(0.5)),
    ("sinh", math.sinh(0.5), pymath.sinh(0.5)),
    ("cosh", math.cosh(0.5), pymath.cosh(0.5)),
    ("tanh", math.tanh(0.5), pymath.tanh(0.5)),
    ("factorial", math.factorial(5), 120),
    ("isnan", math.isnan(float("nan")), True),
    ("isnan", math.isnan(1.0), False),
    ("isinf", math.isinf(float("-inf")), True),
    ("log", math.log(pymath.e**2), 2.0),  # the natural logarithm, not base 10
    ("ln", math.ln(pymath.e), 1.0),
    ("log10", math.log10(1000), 3.0),
    ("log2", math.log2(8), 3.0),
    ("radians", math.radians(180), pymath.pi),
    ("degrees", math.degrees(pymath.pi), 180.0),
    ("sign", math.sign(-2.5), -1),
    ("acosh", math.acosh(2), pymath.acosh(2)),
    ("asinh", math.asinh(1), pymath.asinh(1)),
    ("atanh", math.atanh(0.5), pymath.atanh(0.5)),
    ("cbrt", math.cbrt(27), 3.0),
    ("cot", math.cot(1), 1 / pymath.tan(1)),
    ("gamma", math.gamma(5), 24.0),
    ("lgamma", math.lgamma(10), pymath.lgamma(10)),
    ("bitwise_not", math.bitwise_not(5), -6),
    ("round", math.round(2.567, 2), 2.57),
    ("pow", math.pow(2, 10), 1024),
    ("maximum", math.maximum(3, 7), 7),
    ("minimum", math.minimum(3, 7), 3),
    ("modulo", math.modulo(17, 5), 2),
    ("modulo", math.modulo(None, 5), None),
    ("bitwise_and", math.bitwise_and(12, 10), 8),
    ("bitwise_or", math.bitwise_or(12, 10), 14),
    ("bitwise_xor", math.bitwise_xor(12, 10), 6),
    ("bitwise_shift_left", math.bitwise_shift_left(1, 4), 16),
    ("bitwise_shift_right", math.bitwise_shift_right(256, 4), 16),
    ("clip", math.clip(5, 1, 3), 3),
    ("clip", math.clip(-1, 1, 3), 1),
    ("clip", math.clip(2, 1, 3), 2),
    ("clip", math.clip(None, 1, 3), None),
    ("isclose", math.isclose(1.0, 1.0 + 1e-12), True),
    ("isclose", math.isclose(1.0, 1.1), False),
    ("isclose", math.isclose(1.0, 1.05, 0.1), True),
    ("haversine", math.haversine(48.85, 2.35, 51.5, -0.12), haversine_km(48.85, 2.35, 51.5, -0.12)),
    ("pi", math.pi(), pymath.pi),
    ("random", math.random(), Holds(lambda v: 0.0 <= v < 1.0)),
    ("urand", math.urand(), Holds(lambda v: 0.0 <= v < 1.0)),
    ("coalesce", math.coalesce(None, None, 3), 3),
    ("coalesce", math.coalesce(None, None), None),
    ("least", math.least(3, 1, 2), 1),
    ("greatest", math.greatest(3, 1, 2), 3),
    ("atan", math.acot(1), pymath.pi / 4),
    ("tanh", math.coth(1), 1 / pymath.tanh(1)),
    ("atanh", math.acoth(2), cmath.atanh(0.5).real),
    # strings
    ("length", S.length("héllo"), 5),
    ("lower", S.lower("AbC"), "abc"),
    ("upper", S.upper("AbC"), "ABC"),
    ("strip", S.strip("  a b  "), "a b"),  # noqa: B005 -- the builder, not str.strip
    ("concat", S.concat("ab", "cd"), "abcd"),
    ("join", S.join(["c", "a", "b"], "-"), "c-a-b"),
    ("replace", S.replace("banana", "an", "AN"), "bANANa"),
    ("like", S.like("abc", "a%"), True),
    ("like", S.like("abc", "b%"), False),
    ("ilike", S.ilike("ABC", "a%"), True),
    ("glob", S.glob("abc", "a*"), True),
    ("glob", S.glob("abc", "b*"), False),
    ("startswith", S.startswith("hello", "he"), True),
    ("endswith", S.endswith("hello", "he"), False),
    ("starts_with", FunctionCallExpression("starts_with", ["hello", "h"]), True),
    ("ends_with", FunctionCallExpression("ends_with", ["hello", "o"]), True),
    ("contains", S.contains("hello", "ll"), True),
    ("split_part", S.split_part("a,b,c", ",", 2), "b"),
    ("split", S.split("a,b,c", ","), ["a", "b", "c"]),
    ("substring", S.substring("hello", 2, 3), "ell"),
    ("substring", S.substring("hello", 2), "ello"),
    ("levenshtein", S.levenshtein("kitten", "sitting"), 3),
    ("regex_match", S.regex_match("abc", "b"), True),
    ("soundex", S.soundex("Robert"), "R163"),
    ("soundex", S.soundex("Ashcraft"), "A261"),
    ("soundex", S.soundex("Tymczak"), "T522"),
    ("soundex", S.soundex("Pfister"), "P236"),
    ("soundex", S.soundex("Honeyman"), "H555"),
    ("soundex", S.soundex("Lee"), "L000"),
    ("soundex", S.soundex(None), None),
    ("instr", S.instr("hello", "l"), 3),
    ("instr", S.instr("hello", "z"), 0),
    ("left", S.left("hello", 2), "he"),
    ("right", S.right("hello", 2), "lo"),
    ("lpad", S.lpad("7", 3, "0"), "007"),
    ("lpad", S.lpad("7", 3), "  7"),
    ("rpad", S.rpad("7", 3, "0"), "700"),
    ("trim", S.trim("  a  "), "a"),
    ("trim", S.trim("xyaxy", "xy"), "a"),
    ("ltrim", S.ltrim("xxa", "x"), "a"),
    ("rtrim", S.rtrim("axx", "x"), "a"),
    ("md5", S.md5("a"), hashlib.md5(b"a").hexdigest()),
    ("sha256", S.sha256("a"), hashlib.sha256(b"a").hexdigest()),
    ("reverse", S.reverse("abc"), "cba"),
    ("repeat", S.repeat("ab", 3), "ababab"),
    ("ascii", S.ascii("A"), 65),
    ("chr", S.chr(65), "A"),
    # dates and times
    ("year", D.year(dt.date(2024, 3, 5)), 2024),
    ("month", D.month(dt.date(2024, 3, 5)), 3),
    ("day", D.day(dt.date(2024, 3, 5)), 5),
    ("microseconds", D.microseconds(5), dt.timedelta(microseconds=5)),
    ("milliseconds", D.milliseconds(3), dt.timedelta(milliseconds=3)),
    ("seconds", D.seconds(90), dt.timedelta(seconds=90)),
    ("minutes", D.minutes(4), dt.timedelta(minutes=4)),
    ("hours", D.hours(2), dt.timedelta(hours=2)),
    ("days", D.days(3), dt.timedelta(days=3)),
    ("weeks", D.weeks(2), dt.timedelta(days=14)),
    ("months", D.months(2), Same("SELECT INTERVAL 2 MONTH")),
    ("years", D.years(1), Same("SELECT INTERVAL 1 YEAR")),
    ("now", D.now(), Same("SELECT now()")),
    ("current_date", D.current_date(), Same("SELECT current_date")),
    ("current_time", D.current_time(), Holds(lambda v: isinstance(v, dt.time))),
    ("date_trunc", D.date_trunc("month", dt.date(2024, 3, 5)), dt.datetime(2024, 3, 1)),
    ("date_diff", D.date_diff("day", dt.date(2024, 1, 1), dt.date(2024, 1, 5)), 4),
    (
        "age",
        D.age(TS1, TS2),
        Same("SELECT age(TIMESTAMP '2024-03-05 14:07:09', TIMESTAMP '2024-01-01')"),
    ),
    ("age", D.age(TS2), Same("SELECT age(TIMESTAMP '2024-01-01')")),
    ("epoch", D.epoch(dt.datetime(2024, 1, 1)), 1704067200.0),
    ("strftime", D.strftime(dt.date(2024, 3, 5), "%d/%m/%Y"), "05/03/2024"),
    ("strptime", D.strptime("05/03/2024", "%d/%m/%Y"), dt.datetime(2024, 3, 5)),
    # casts and conversions
    ("hash", numbers.hash(1), Same("SELECT hash(1)")),
    ("cast", numbers.cast("42", "INTEGER"), 42),
    ("cast", numbers.cast(dt.date(1996, 1, 15), "VARCHAR"), "1996-01-15"),
    ("cast", numbers.cast(1.5, "DOUBLE PRECISION"), 1.5),
    ("cast", numbers.cast("[1, 2]", "INTEGER[]"), [1, 2]),
    ("try_cast", numbers.try_cast("x", "INTEGER"), None),
    ("try_cast", numbers.try_cast("7", "INTEGER"), 7),
    ("parse_uuid", numbers.parse_uuid("not a uuid"), None),
    (
        "parse_uuid",
        numbers.parse_uuid("12345678-1234-5678-1234-567812345678"),
        uuid.UUID("12345678-1234-5678-1234-567812345678"),
    ),
    (
        "uuid_to_string",
        numbers.uuid_to_string(numbers.parse_uuid("12345678-1234-5678-1234-567812345678")),
        "12345678-1234-5678-1234-567812345678",
    ),
    ("float", numbers.float(3), Holds(lambda v: v == 3.0 and isinstance(v, float))),
    ("parse_float", numbers.parse_float("2.5"), 2.5),
    ("parse_float", numbers.parse_float("x"), None),
    ("parse_int64", numbers.parse_int64("9000000000"), 9_000_000_000),
    ("parse_int64", numbers.parse_int64("1.5x"), None),
    ("parse_int128", numbers.parse_int128("170141183460469231731687303715884105727"), 2**127 - 1),
    ("parse_int128", numbers.parse_int128("x"), None),
    ("decimal", numbers.decimal("1.234", 10, 2), 1.23),
    ("parse_decimal", numbers.parse_decimal("999.99", 10, 2), 999.99),
    ("parse_decimal", numbers.parse_decimal("abc", 10, 2), None),
    ("raw_source", raw("1 + 1"), 2),
    ("raw_source", raw("'it''s' -- a comment"), "it's"),
    ("raw_source", raw("$q$)$q$ || E'\\')'"), ")')"),
    # regular expressions
    ("regex_match_anchored", regex.match("abc", "b"), False),
    ("regex_match_anchored", regex.match("abc", "a|z"), True),
    ("regex_match_anchored", regex.match("abc", None), None),
    ("regex_search", regex.search("abc", "b"), True),
    ("regex_fullmatch", regex.fullmatch("abc", "a.c"), True),
    ("regex_fullmatch", regex.fullmatch("abcd", "a.c"), False),
    ("regex_findall", regex.findall("a1b22c333", "[0-9]+"), ["1", "22", "333"]),
    ("regex_sub", regex.sub("a1b22", "[0-9]", "#"), "a#b##"),
    ("regexp_extract", regex.regexp_extract("key=val", "(\\w+)=(\\w+)", 2), "val"),
    ("regexp_extract", regex.regexp_extract("key=val", "\\w+"), "key"),
    ("regexp_escape", regex.regexp_escape("a.b"), re.escape("a.b")),
    ("regexp_split_to_array", regex.regexp_split_to_array("a1b22c", "[0-9]+"), ["a", "b", "c"]),
    # lists
    ("list_value", L.list_value(3, 1, 2), [3, 1, 2]),
    ("list_value", L.list_value(), []),
    ("list_append", L.list_append(L.list_value(1, 2), 3), [1, 2, 3]),
    ("list_prepend", L.list_prepend(0, L.list_value(1, 2)), [0, 1, 2]),
    ("list_concat", L.list_concat(L.list_value(1), L.list_value(2, 3)), [1, 2, 3]),
    ("list_slice", L.list_slice(L.list_value(1, 2, 3, 4), 2, 3), [2, 3]),
    ("list_sort", L.list_sort(L.list_value(3, 1, 2)), [1, 2, 3]),
    ("list_distinct", L.list_distinct(L.list_value(1, 1)), [1]),
    ("list_reverse", L.list_reverse(L.list_value(1, 2, 3)), [3, 2, 1]),
    ("list_contains", L.list_contains(L.list_value(1, 2), 2), True),
    ("list_position", L.list_position(L.list_value(5, 6), 6), 2),
    ("list_position", L.list_position(L.list_value(5, 6), 7), None),
    ("list_filter", L.list_filter(L.list_value(1, 2, 3), raw("lambda x: x > 1")), [2, 3]),
    ("list_transform", L.list_transform(L.list_value(1, 2), raw("lambda x: x * 10")), [10, 20]),
    ("list_reduce", L.list_reduce(L.list_value(1, 2, 3), raw("lambda a, b: a + b")), 6),
    ("list_dot_product", L.list_dot_product(L.list_value(1.0, 2.0), L.list_value(3.0, 4.0)), 11.0),
    (
        "list_inner_product",
        L.list_inner_product(L.list_value(1.0, 2.0), L.list_value(3.0, 4.0)),
        11.0,
    ),
    (
        "list_cosine_similarity",
        L.list_cosine_similarity(L.list_value(1.0, 0.0), L.list_value(1.0, 1.0)),
        1 / pymath.sqrt(2),
    ),
    ("list_distance", L.list_distance(L.list_value(0.0, 0.0), L.list_value(3.0, 4.0)), 5.0),
    # maps: a literal key list keeps its order against its value list
    ("map", M.map(["b", "a"], [1, 2]), {"b": 1, "a": 2}),
    ("map_keys", M.map_keys(M.map(["b", "a"], [1, 2])), ["b", "a"]),
    ("map_values", M.map_values(M.map(["b", "a"], [1, 2])), [1, 2]),
    ("map_entries", M.map_entries(M.map(["k"], [1])), [{"key": "k", "value": 1}]),
    ("map_from_entries", M.map_from_entries(M.map_entries(M.map(["k"], [1]))), {"k": 1}),
    ("element_at", M.element_at(M.map(["b", "a"], [1, 2]), "a"), 2),
    ("element_at", M.element_at(M.map(["b"], [1]), "z"), None),
    ("cardinality", M.cardinality(M.map(["b", "a"], [1, 2])), 2),
    ("cardinality", M.cardinality(L.list_value(1, 2, 3)), 3),
    # JSON
    ("json_extract", json_module.json_extract('{"a": {"b": 7}}', "$.a.b"), "7"),
    ("json_extract_string", json_module.json_extract_string('{"a": "x"}', "$.a"), "x"),
    ("json_array", json_module.json_array(1, "two"), '[1,"two"]'),
    ("json_array", json_module.json_array(), "[]"),
    ("json_object", json_module.json_object(b=1, a="x"), '{"b":1,"a":"x"}'),
    ("json_object", json_module.json_object(), "{}"),
    ("json_valid", json_module.json_valid("{"), False),
    ("json_type", json_module.json_type("[1]"), "ARRAY"),
    ("json_structure", json_module.json_structure('{"a": 1}'), '{"a":"UBIGINT"}'),
    ("json_keys", json_module.json_keys('{"a": 1, "b": 2}'), ["a", "b"]),
    # structs and unions
    ("struct_pack", struct_module.struct_pack(b=1, a="x"), {"b": 1, "a": "x"}),
    ("struct_pack", struct_module.struct_pack(**{"two words": None}), {"two words": None}),
    ("struct_extract", struct_module.struct_extract(struct_module.struct_pack(k=5), "k"), 5),
    ("union_value", union_module.union_value(num=2), 2),
    ("union_extract", union_module.union_extract(union_module.union_value(num=2), "num"), 2),
    ("union_tag", union_module.union_tag(union_module.union_value(num=2)), "num"),
    # geometry: the engine's own functions over DuckDB's GEOMETRY type (more in test_geometry.py)
    ("st_point", geometry_module.st_astext(POINT), "POINT (3 4)"),
    ("st_point", geometry_module.st_point(None, 4), None),
    ("st_x", geometry_module.st_x(POINT), 3.0),
    ("st_y", geometry_module.st_y(POINT), 4.0),
    ("st_distance", geometry_module.st_distance(POINT, ORIGIN), 5.0),
    ("st_equals", geometry_module.st_equals(POINT, geometry_module.st_point(3.0, 4)), True),
    ("st_equals", geometry_module.st_equals(POINT, ORIGIN), False),
    ("st_area", geometry_module.st_area(shape("POLYGON((0 0, 4 0, 4 3, 0 3, 0 0))")), 12.0),
    ("st_area", geometry_module.st_area(shape("POLYGON((0 0, 4 0, 0 4, 0 0))")), 8.0),
    ("st_area", geometry_module.st_area(shape(HOLED_SQUARE)), 15.0),
    ("st_area", geometry_module.st_area(shape(TWO_POLYGONS)), 4.5),
    ("st_area", geometry_module.st_area(shape("LINESTRING(0 0, 1 1)")), 0.0),
    ("st_area", geometry_module.st_area(POINT), 0.0),
    ("st_area", geometry_module.st_area(None), None),
    (
        "st_area",
        geometry_module.st_area(shape(f"GEOMETRYCOLLECTION(POINT(0 1), {HOLED_SQUARE})")),
        15.0,
    ),
    ("st_intersects", geometry_module.st_intersects(shape(HOLED_SQUARE), POINT), True),
    ("st_intersects", geometry_module.st_intersects(shape(HOLED_SQUARE), HOLE_MIDDLE), False),
    ("st_contains", geometry_module.st_contains(shape(HOLED_SQUARE), ONE_ONE), False),
    (
        "st_contains",
        geometry_module.st_contains(shape(HOLED_SQUARE), geometry_module.st_point(3, 3)),
        True,
    ),
    (
        "st_centroid",
        geometry_module.st_astext(geometry_module.st_centroid(shape(SQUARE))),
        "POINT (2 2)",
    ),
    (
        "st_boundary",
        geometry_module.st_astext(geometry_module.st_boundary(shape(SQUARE))),
        "LINESTRING (0 0, 4 0, 4 4, 0 4, 0 0)",
    ),
    # a regular 32-gon of radius 1: eight segments a quarter circle
    (
        "st_buffer",
        geometry_module.st_area(geometry_module.st_buffer(ORIGIN, 1)),
        16 * pymath.sin(pymath.pi / 16),
    ),
    ("st_astext", geometry_module.st_astext(ORIGIN), "POINT (0 0)"),
    (
        "st_asgeojson",
        geometry_module.st_asgeojson(POINT),
        Holds(lambda v: v.replace(" ", "") == '{"type":"Point","coordinates":[3.0,4.0]}'),
    ),
    # blobs, bit strings, enumerations
    ("encode", blob_module.encode("é"), "é".encode()),
    ("decode", blob_module.decode(blob_module.encode("é")), "é"),
    ("base64", blob_module.base64(blob_module.encode("a")), "YQ=="),
    ("from_base64", blob_module.from_base64("YQ=="), b"a"),
    ("hex", blob_module.hex(blob_module.encode("a")), "61"),
    ("unhex", blob_module.unhex("61"), b"a"),
    ("bit_count", bitstring_module.bit_count(7), 3),
    ("bit_count", bitstring_module.bit_count(BITS), 2),
    ("bit_position", bitstring_module.bit_position(numbers.cast("1", "BIT"), BITS), 2),
    ("get_bit", bitstring_module.get_bit(BITS, 1), 1),
    ("set_bit", bitstring_module.set_bit(BITS, 0, 1), "1101"),
    ("enum_range", enum_module.enum_range(MOOD), ["sad", "ok", "happy"]),
    ("enum_first", enum_module.enum_first(MOOD), "sad"),
    ("enum_last", enum_module.enum_last(MOOD), "happy"),
    ("enum_code", enum_module.enum_code(MOOD), 1),
]


def _id(case) -> str:
    return case[0]


@pytest.mark.parametrize(("name", "node", "expected"), CASES, ids=[_id(c) for c in CASES])
def test_function_answers(con, name, node, expected):
    got = answer(con, node)
    if isinstance(expected, Same):
        want = con.execute(expected.sql).fetchone()[0]
        if isinstance(want, dt.datetime):  # the transaction clock moves between statements
            assert abs(got - want) < dt.timedelta(seconds=5)
        else:
            assert got == want
    elif isinstance(expected, Holds):
        assert expected.check(got), got
    elif isinstance(expected, float):
        assert got == pytest.approx(expected, rel=1e-9)
    else:
        assert got == expected


def vocabulary_rows() -> list[tuple[str, str]]:
    """(name, SQL) of every scalar function in the engine's vocabulary table."""
    text = VOCABULARY.read_text()
    rows = re.findall(r'DREV_FUNCTION\("(\w+)",((?:\s*"(?:[^"\\]|\\.)*")+),\s*(\w+)', text)
    return [
        (name, "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', sql)))
        for name, sql, kind in rows
        if kind == "Scalar"
    ]


UNAVAILABLE = {name for name, sql in vocabulary_rows() if sql.startswith("!")}


# Rollup levels exist only on grouped rows; rollup queries answer them in test_aggregate_answers.
GROUPED_ONLY = {"grouping", "grouping_id"}


def test_every_compiled_function_has_a_row():
    compiled_names = {name for name, _ in vocabulary_rows()} - UNAVAILABLE - GROUPED_ONLY
    assert compiled_names - {case[0] for case in CASES} == set()


# ---- refusals ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("node", "message"),
    [
        (FunctionCallExpression("no_such_fn", [1]), r"drev: unknown function 'no_such_fn'"),
        (
            S.concat("a", "b").__class__("lower", ["a", "b"]),
            r"function 'lower' takes 1 argument, got 2",
        ),
        (numbers.cast(1, "INT); DROP TABLE victim; --"), r"is not a SQL type name"),
        (numbers.cast(1, math.floor(1)), r"takes a text naming a SQL type as argument 2"),
        (numbers.decimal("1", "10", 2), r"argument 2 must be a whole number"),
        (L.list_filter(L.list_value(1), "lambda x: x > 1"), r"the lambda must be raw SQL text"),
        (raw("1) , (2"), r"balanced parentheses"),
        (raw("1 /* open"), r"balanced parentheses"),
        (raw("'open"), r"balanced parentheses"),
        (raw("E'\\'') , (SELECT count(*) FROM victim) , ('' \n ''"), r"balanced parentheses"),
        (raw("1; DROP TABLE victim"), r"raw SQL"),
        (raw("1 FROM"), r"raw SQL"),
        (blob_module.decode(blob_module.encode("a"), "latin-1"), r"only the utf-8 encoding"),
        (FunctionCallExpression("struct_pack", ["a", 1, "b"]), r"name, value pairs"),
        (FunctionCallExpression("struct_pack", [1, 1]), r"takes a name as argument 1"),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_calls_the_engine_cannot_compile_are_refused(con, node, message):
    con.execute("CREATE TABLE IF NOT EXISTS victim (a INTEGER)")
    with pytest.raises(duckdb.Error, match=message):
        compiled(con, node)
    assert con.execute("SELECT count(*) FROM victim").fetchone()[0] == 0


def test_struct_field_names_are_quoted_not_pasted(con):
    node = struct_module.struct_pack(**{'a" := 1) --': 2})
    assert answer(con, node) == {'a" := 1) --': 2}


def test_raw_sql_braces_survive_the_form(con):
    assert answer(con, raw("{'k': 1}")) == {"k": 1}
