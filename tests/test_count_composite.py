"""Counting a concept identified by two columns answers as hand-written SQL
over the same rows does, whether its rows are single in the query (counted as
rows) or repeated by a join (counted once per entity).

Line (2, 1) uses two parts, both of size 10, and order 1 uses part 1 on two
lines: a per-size or per-order count that counted joined rows would be too high.
"""

from __future__ import annotations

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer

PARTS = [(1, 10), (2, 10), (3, 20), (4, 30)]
LINES = [(1, 1, 5), (1, 2, 3), (1, 3, 7), (2, 1, 1), (2, 2, 9), (3, 1, 4), (3, 2, 2)]
USES = [(1, 1, 1), (1, 2, 1), (1, 3, 2), (2, 1, 2), (2, 1, 1), (2, 2, 3), (3, 1, 3), (3, 2, 3)]


@pytest.fixture
def lines(model):
    P = model.Concept("Part", identify_by={"key": Integer})
    P.size = model.Property(f"{P} has {Integer:size}")
    L = model.Concept("Line", identify_by={"order_no": Integer, "line_no": Integer})
    L.qty = model.Property(f"{L} has {Integer:qty}")
    L.part = model.Relationship(f"{L} uses {P}")
    model.define(*(P.new(key=key, size=size) for key, size in PARTS))
    model.define(*(L.new(order_no=o, line_no=n, qty=qty) for o, n, qty in LINES))
    model.define(*(L.new(order_no=o, line_no=n, part=P.new(key=part)) for o, n, part in USES))
    con = model.con
    con.execute("CREATE TABLE h_part (key BIGINT, size BIGINT)")
    con.execute("CREATE TABLE h_line (order_no BIGINT, line_no BIGINT, qty BIGINT)")
    con.execute("CREATE TABLE h_uses (order_no BIGINT, line_no BIGINT, part BIGINT)")
    con.executemany("INSERT INTO h_part VALUES (?, ?)", PARTS)
    con.executemany("INSERT INTO h_line VALUES (?, ?, ?)", LINES)
    con.executemany("INSERT INTO h_uses VALUES (?, ?, ?)", USES)
    return model, P, L


def _rows(rows) -> list:
    return sorted((tuple(None if pd.isna(v) else int(v) for v in row) for row in rows), key=str)


USES_JOIN = "h_line l JOIN h_uses u USING (order_no, line_no)"

CASES = {
    # the line's own rows: each line once
    "alone": (
        lambda m, P, L: m.select(kd.count(L)),
        "SELECT count(*) FROM h_line",
        False,
    ),
    "filtered": (
        lambda m, P, L: m.where(L.qty > 2).select(kd.count(L), kd.sum(L.qty)),
        "SELECT count(*), sum(qty) FROM h_line WHERE qty > 2",
        False,
    ),
    "by own column": (
        lambda m, P, L: m.select(L.order_no, kd.count(L).per(L.order_no)),
        "SELECT order_no, count(*) FROM h_line GROUP BY order_no",
        False,
    ),
    # grouped by the part: the bridge row is fixed by (line, part)
    "by related entity": (
        lambda m, P, L: m.where(L.part(P)).select(P.key, kd.count(L).per(P)),
        f"SELECT part, count(*) FROM {USES_JOIN} GROUP BY part",
        False,
    ),
    # a line using two parts of one size meets its size group twice
    "by related property": (
        lambda m, P, L: m.where(L.part(P)).select(P.size, kd.count(L).per(P.size)),
        f"SELECT p.size, count(DISTINCT (l.order_no, l.line_no)) FROM {USES_JOIN} "
        "JOIN h_part p ON p.key = u.part GROUP BY p.size",
        True,
    ),
    # one order's lines repeat a part
    "parts per order": (
        lambda m, P, L: m.where(L.part(P)).select(L.order_no, kd.count(P).per(L.order_no)),
        f"SELECT order_no, count(DISTINCT part) FROM {USES_JOIN} GROUP BY order_no",
        True,
    ),
    # the grand total row has no part key: the two-part line counts once there
    "rollup total": (
        lambda m, P, L: m.where(L.part(P)).select(P.key, kd.count(L)).rollup(P.key),
        f"SELECT part, count(DISTINCT (l.order_no, l.line_no)) FROM {USES_JOIN} GROUP BY ROLLUP (part)",
        True,
    ),
    # the ungrouped count beside the per-part one reads every joined row
    "whole beside grouped": (
        lambda m, P, L: m.where(L.part(P)).select(P.key, kd.count(L).per(P), kd.count(L)),
        f"SELECT part, count(*), (SELECT count(DISTINCT (order_no, line_no)) FROM {USES_JOIN}) "
        f"FROM {USES_JOIN} GROUP BY part",
        None,
    ),
    # a per-part count with its own condition: part 4 has no lines and counts 0
    "per part with condition": (
        lambda m, P, L: m.select(P.key, kd.count(L).per(P).where(L.part(P))),
        "SELECT p.key, count(u.part) FROM h_part p LEFT JOIN h_uses u ON u.part = p.key GROUP BY p.key",
        None,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_count_of_composite_concept_matches_hand_sql(lines, name):
    model, P, L = lines
    build, sql, repeats = CASES[name]
    query = build(model, P, L)
    assert _rows(query.to_df().itertuples(index=False)) == _rows(model.con.execute(sql).fetchall())
    # rows that cannot repeat are counted as rows, without building or hashing key texts
    if repeats is not None:
        sql_text = query.to_sql()
        assert ("count(DISTINCT" in sql_text) == repeats
        assert ("count(*)" in sql_text) == (not repeats)
