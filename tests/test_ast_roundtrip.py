"""The serialiser's text read back by the real engine, and literal answers against SQL.

Every node kind the serialiser writes must pass the engine's reader: compiling
may still refuse a kind as "not compiled yet", but a reader refusal ("malformed
AST text") is a fault on one side or the other.
"""

from __future__ import annotations

import datetime as dt
import re
from decimal import Decimal
from pathlib import Path

import duckdb
import pytest
from compiler_fixtures import build_world_with_refs
from test_ast_serializer import CASES

from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import TopExpression
from korvo_duckdb.union_query import UnionQuery

NODE_KINDS_FIXTURE = Path(__file__).parent / "fixtures" / "ast" / "node_kinds.ast"
READER_FAULTS = ("malformed AST text", "double quote")


def compile_outcome(engine, text: str) -> str:
    """ "compiled", or the engine's refusal text."""
    try:
        engine.execute("SELECT drev_compile_ast(?)", [text]).fetchall()
    except duckdb.Error as error:
        return str(error)
    return "compiled"


def query_of(world, *projections, filters=()) -> Query:
    """A query over the nodes as they stand: unrelated concepts are allowed."""
    query = Query(world.model, list(filters)).cross_join()
    query.projections = list(projections)
    return query


def node_kinds_text() -> str:
    """One query whose projections hold a node of every kind the serialiser writes."""
    world = build_world_with_refs()
    nodes = [build(world) for _, build, _ in CASES]
    # A union read as a column is no FROM entry; embedded whole, it is written.
    nodes.append(UnionQuery([query_of(world, world.p.name)], "UNION ALL"))
    world.model.ref_counter = 100
    top = TopExpression(5, (world.p.age,))
    return serialize_query(query_of(world, *nodes, filters=[world.p.age > 1, top]))


@pytest.mark.parametrize(("build", "text"), [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_every_node_kind_passes_the_engines_reader(engine, build, text):
    world = build_world_with_refs()
    # The presence filter gives a bare aggregate rows to count.
    text = serialize_query(query_of(world, build(world), filters=[world.p]))
    outcome = compile_outcome(engine, text)
    assert not any(fault in outcome for fault in READER_FAULTS), outcome


def test_the_node_kinds_fixture_is_what_the_serialiser_writes(engine):
    text = node_kinds_text()
    assert NODE_KINDS_FIXTURE.read_text() == text, (
        "regenerate tests/fixtures/ast/node_kinds.ast from node_kinds_text()"
    )
    written = {int(code) for code in re.findall(r"\[(\d+),", text)}
    assert written >= {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 25, 26, 27}
    outcome = compile_outcome(engine, text)
    assert not any(fault in outcome for fault in READER_FAULTS), outcome


def test_serialisation_is_byte_deterministic():
    assert node_kinds_text() == node_kinds_text()


# -- answers: literals and columns through the engine against hand-written SQL ---------

LITERALS = ["it's", "é", "", True, False, 42, -7, 2.5, 1e16, 0.0001, Decimal("1.50"), [3, 1, 2]]


def test_literals_come_back_as_the_values_written(engine):
    world = build_world_with_refs()
    projections = [AliasedExpression(v, f"c{i}") for i, v in enumerate(LITERALS)]
    ast = serialize_query(query_of(world, *projections))
    rows = engine.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()
    expected = engine.execute(
        "SELECT 'it''s', 'é', '', true, false, 42, -7, 2.5, 1e16, 0.0001, 1.50, [1, 2, 3]"
    ).fetchall()
    assert rows == expected


def test_columns_of_a_concept_match_hand_written_sql(engine):
    engine.execute("CREATE TABLE person (name VARCHAR, age INTEGER)")
    engine.execute("INSERT INTO person VALUES ('Ada', 36), ('Alan', 41), (NULL, 7)")
    engine.execute("SELECT drev_register_concept('Person', 'person', 'name', '')").fetchall()
    world = build_world_with_refs()
    ast = serialize_query(
        query_of(
            world, AliasedExpression(world.p.name, "who"), world.p.age, AliasedExpression("x", "k")
        )
    )
    rows = engine.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()
    expected = engine.execute("SELECT name, age, 'x' FROM person").fetchall()
    assert sorted(rows, key=str) == sorted(expected, key=str)


@pytest.mark.parametrize(
    ("value", "sql"),
    [
        (dt.date(2024, 1, 1), "DATE '2024-01-01'"),
        (dt.datetime(2024, 1, 1, 10, 30, 0, 1500), "TIMESTAMP '2024-01-01 10:30:00.0015'"),
        (dt.datetime(2024, 1, 1, 10, 30, tzinfo=dt.UTC), "TIMESTAMPTZ '2024-01-01 10:30:00+00:00'"),
        (dt.time(10, 30), "TIME '10:30:00'"),
    ],
)
def test_typed_literals_come_back_as_their_values(engine, value, sql):
    world = build_world_with_refs()
    ast = serialize_query(query_of(world, AliasedExpression(value, "v")))
    rows = engine.execute(f'SELECT * FROM "drev_query_{ast}"').fetchall()
    assert rows == engine.execute(f"SELECT {sql}").fetchall()
