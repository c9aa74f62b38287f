"""Vocabulary functions that become SQL operators or expressions keep their
arguments whole: an argument that is itself an operator expression must not
regroup with the operator around it. Each case's answer is checked against
hand-written SQL on the same connection.
"""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.std import geometry_module, math, regex
from korvo_duckdb.std import strings as S

FRAME = "[11,,,][12,,,][13,,,][15,,,]"


@pytest.fixture(scope="module")
def con(drev_path):
    from korvo_duckdb.model_connection import load_sql

    connection = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    connection.execute(load_sql(drev_path))
    yield connection
    connection.close()


def answer(con, node):
    sql = con.execute(
        "SELECT drev_compile_ast(?)", [f"[9,,,[10,,,[7,v,,{serialize_node(node)}]]{FRAME}]"]
    ).fetchone()[0]
    return con.execute(sql).fetchone()[0]


SEVEN, ONE = math.abs(7), math.abs(1)

# (node, hand-written SQL of the same value)
CASES = [
    (math.modulo(SEVEN + 2, 4), "SELECT (7 + 2) % 4"),
    (math.modulo(9, ONE + 3), "SELECT 9 % (1 + 3)"),
    (math.modulo(9, 4) * 3, "SELECT (9 % 4) * 3"),
    (math.bitwise_not(SEVEN + 1), "SELECT ~(7 + 1)"),
    (math.bitwise_and(SEVEN - 1, 3 + ONE), "SELECT (7 - 1) & (3 + 1)"),
    (math.bitwise_or(SEVEN, 8) * 2, "SELECT (7 | 8) * 2"),
    (math.bitwise_shift_left(ONE, ONE + 2), "SELECT 1 << (1 + 2)"),
    (math.bitwise_shift_right(SEVEN * 8, ONE + 1), "SELECT (7 * 8) >> (1 + 1)"),
    (math.isclose(2, ONE + 1, 0.5), "SELECT abs(2 - (1 + 1)) <= 0.5"),
    (math.isclose(ONE + 1, 2, 0.5), "SELECT abs((1 + 1) - 2) <= 0.5"),
    (math.clip(SEVEN - 10, ONE - 2, ONE + 1), "SELECT -1"),
    (
        math.haversine(ONE - 1, 0, ONE + 0, 0),
        "SELECT 12742.0 * asin(sqrt(pow(sin(radians(1) / 2), 2)))",
    ),
    (S.like(S.concat("a", "b"), "a%"), "SELECT 'ab' LIKE 'a%'"),
    (S.ilike(S.concat("A", "b"), S.concat("a", "%")), "SELECT 'Ab' ILIKE 'a%'"),
    (S.glob(S.concat("a", "b"), "?b"), "SELECT 'ab' GLOB '?b'"),
    (regex.match("abc", S.concat("a", "|z")), "SELECT regexp_matches('abc', '^(?:a|z)')"),
    (geometry_module.st_x(geometry_module.st_point(SEVEN - 1, 2)), "SELECT 6.0"),
    (
        geometry_module.st_distance(
            geometry_module.st_point(ONE - 1, 0), geometry_module.st_point(3, ONE * 4)
        ),
        "SELECT 5.0",
    ),
]


@pytest.mark.parametrize(("node", "sql"), CASES, ids=[sql for _, sql in CASES])
def test_compound_arguments_keep_their_grouping(con, node, sql):
    assert answer(con, node) == con.execute(sql).fetchone()[0]
