"""The SQL the engine prints, proved by its rows on every road: an aggregate's
own condition beside other aggregates of a grouped query, and aggregates over
two variables of a self-relationship joined on their group key (with the
plain-DuckDB shape the printer steers clear of)."""

from __future__ import annotations

import random

import duckdb
import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb.compiler.sql_postprocess import fix_where_having, postprocess_sql
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.types import Integer


def _rows(frame: pd.DataFrame) -> list[tuple]:
    return sorted(
        tuple(None if pd.isna(v) else (float(v) if isinstance(v, float) else v) for v in row)
        for row in frame.itertuples(index=False)
    )


def _sql_rows(con, sql: str, params: dict | None = None) -> list[tuple]:
    rows = con.execute(sql, params) if params else con.execute(sql)
    return sorted(
        tuple(float(v) if isinstance(v, float) else v for v in row) for row in rows.fetchall()
    )


def _roads(model, query, params: dict) -> dict[str, list[tuple]]:
    """The query's rows through to_df(), to_df(params) and its to_sql() text run
    on the model's connection."""
    sql = query.to_sql()
    named = "$" in sql
    return {
        "to_df": _rows(query.to_df(params) if named else query.to_df()),
        # an empty mapping takes the same road: a name the query holds no parameter of is refused
        "to_df(params)": _rows(query.to_df(params if named else {})),
        "to_sql": _sql_rows(model.con, sql, params if named else None),
    }


# ----------------------------------------------------------------------
# An aggregate's own condition beside other aggregates
# ----------------------------------------------------------------------

NUMBERS = [(i, i % 3, i) for i in range(1, 11)]  # id, g, n


@pytest.fixture
def numbers(model):
    P = model.Concept("P", identify_by={"id": Integer})
    P.g = model.Property(f"{P} has {Integer:g}")
    P.n = model.Property(f"{P} has {Integer:n}")
    model.define(*(P.new(id=i, g=g, n=n) for i, g, n in NUMBERS))
    frame = pd.DataFrame(NUMBERS, columns=["id", "g", "n"])
    return model, P, frame


def _expected_filtered(frame: pd.DataFrame, limit: int) -> list[tuple]:
    con = duckdb.connect()
    try:
        con.register("p", frame)
        return _sql_rows(
            con,
            "SELECT g, sum(n) FILTER (WHERE n < $lim), avg(n), max(n) FILTER (WHERE n > 2) "
            "FROM p GROUP BY g",
            {"lim": limit},
        )
    finally:
        con.close()


@pytest.mark.parametrize("limit", [6, Parameter("lim")], ids=["literal", "parameter"])
def test_an_aggregates_own_condition_before_other_aggregates_answers_on_every_road(numbers, limit):
    model, P, frame = numbers
    query = model.select(
        P.g,
        kd.sum(P.n).where(P.n < limit),
        kd.avg(P.n),
        kd.max(P.n).where(P.n > 2),
    )
    expected = _expected_filtered(frame, 6)
    for road, rows in _roads(model, query, {"lim": 6}).items():
        assert rows == expected, road


@pytest.mark.parametrize(
    "sql",
    [
        # the WHERE of an aggregate's FILTER is no block's WHERE
        'SELECT "g", sum("n") FILTER (WHERE "n" < 6) AS "a", avg("n") AS "b" FROM "p" GROUP BY "g"',
        'SELECT "g", count(*) FILTER (WHERE "n" < 6), count(*) FILTER (WHERE "n" > 1) '
        'FROM "p" GROUP BY "g" HAVING count(*) > 1',
        # nor is a sub-query's WHERE, whose ")" closes before the block's GROUP BY
        'SELECT "g" FROM "p" WHERE "n" > (SELECT 1 FROM "q" WHERE "q"."x" = "p"."g") '
        'AND count(*) > 1 GROUP BY "g"',
    ],
)
def test_where_to_having_leaves_where_clauses_of_inner_parentheses(sql):
    assert fix_where_having(sql) == sql
    assert postprocess_sql(sql) == sql


def test_where_to_having_still_moves_a_blocks_own_aggregate_condition_beside_a_filter():
    sql = (
        'SELECT "g", sum("n") FILTER (WHERE "n" < 6) AS "a", avg("n") AS "b" '
        'FROM "p" WHERE "n" > 0 AND count(*) > 1 GROUP BY "g"'
    )
    assert fix_where_having(sql) == (
        'SELECT "g", sum("n") FILTER (WHERE "n" < 6) AS "a", avg("n") AS "b" '
        'FROM "p"  WHERE "n" > 0 GROUP BY "g" HAVING count(*) > 1'
    )


# ----------------------------------------------------------------------
# Aggregates over two variables of a self-relationship
# ----------------------------------------------------------------------

SPANS = [(1, 2), (1, 3), (2, 3), (3, 1), (4, 4), (2, 5)]


def _spans_model(model, amounts: dict[int, int], edges: list[tuple[int, int]]):
    T = model.Concept("T", identify_by={"id": Integer})
    T.amt = model.Property(f"{T} has {Integer:amt}")
    spans = model.Relationship(f"{T} spans {T}")
    T.spans = spans
    model.define(*(T.new(id=i, amt=a) for i, a in amounts.items()))
    model.define(*(spans(T.new(id=a), T.new(id=b)) for a, b in edges))
    v0, v1, v2 = T.ref(), T.ref(), T.ref()
    return model.where(spans(v1, v0), spans(v2, v0)).select(
        v0.id, kd.count(v2.amt).per(v0), kd.avg(v1.amt).per(v0)
    )


def _expected_spans(amounts: dict[int, int], edges: list[tuple[int, int]]) -> list[tuple]:
    """Per spanned node: how many nodes span it and their mean amount."""
    rows = []
    for target in sorted({b for _, b in edges}):
        sources = [amounts[a] for a, b in edges if b == target]
        rows.append((target, len(sources), sum(sources) / len(sources)))
    return rows


@pytest.mark.parametrize(
    "seed", [None, *range(6)], ids=lambda s: "small" if s is None else f"seed{s}"
)
def test_aggregates_over_two_variables_of_a_self_relationship_answer_on_every_road(model, seed):
    if seed is None:
        amounts, edges = {i: 10 * i for i in range(1, 6)}, SPANS
    else:
        rnd = random.Random(seed)
        n = rnd.randint(3, 12)
        amounts = {i: rnd.randint(-5, 50) for i in range(1, n + 1)}
        edges = sorted({(rnd.randint(1, n), rnd.randint(1, n)) for _ in range(2 * n)})
    query = _spans_model(model, amounts, edges)
    expected = _expected_spans(amounts, edges)
    for road, rows in _roads(model, query, {}).items():
        assert [(k, c, pytest.approx(a)) for k, c, a in rows] == expected, road


# The pinned DuckDB's shape: two grouped parts over the same self-join, written
# from different ends, each with an EXISTS on the other part's variable. With the
# optimizer on, the parts share one subplan and one reads the other's columns.
_SELF_JOIN_PARTS = """
SELECT p1.k, p1.c, p2.a FROM
 (SELECT x.id AS k, count(y.amt) AS c FROM t AS x JOIN r AS e1 ON e1.d = x.id
   JOIN t AS y ON e1.s = y.id
   WHERE EXISTS (SELECT 1 FROM t AS z JOIN r AS e2 ON e2.s = z.id AND e2.d = x.id)
   GROUP BY x.id) AS p1
 JOIN
 (SELECT x.id AS k, avg(y.amt) AS a FROM t AS y JOIN r AS e1 ON e1.s = y.id
   JOIN t AS x ON e1.d = x.id
   WHERE EXISTS (SELECT 1 FROM t AS z JOIN r AS e2 ON e2.s = z.id AND e2.d = x.id)
   GROUP BY x.id) AS p2
 ON p1.k IS NOT DISTINCT FROM p2.k
"""


@pytest.mark.xfail(
    strict=True,
    reason="the pinned DuckDB's shared-subplan optimisation maps the columns of two "
    "grouped parts over one self-join written from different ends wrongly",
)
def test_duckdb_answers_grouped_parts_over_one_self_join_alike_with_its_optimizer_on_and_off():
    con = duckdb.connect()
    try:
        con.execute(
            "CREATE TABLE t AS SELECT * FROM (VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50)) v(id, amt)"
        )
        con.execute(
            "CREATE TABLE r AS SELECT * FROM (VALUES (1, 2), (1, 3), (2, 3), (3, 1), (4, 4), (2, 5)) v(s, d)"
        )
        con.execute("PRAGMA disable_optimizer")
        off = _sql_rows(con, _SELF_JOIN_PARTS)
        assert off == _expected_spans({i: 10 * i for i in range(1, 6)}, SPANS)
        con.execute("PRAGMA enable_optimizer")
        assert _sql_rows(con, _SELF_JOIN_PARTS) == off
    finally:
        con.close()
