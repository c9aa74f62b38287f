"""A grouped question with a threshold on aggregates of a many-to-one join's
child side is answered by aggregating the child rows first and joining the
parent to the groups that pass; every form answers as hand-written SQL over the
same rows does.

Part 5 has no sales, sale 8 has no part and sale 9 names a part that does not
exist: neither may reach a group. Sale 3 has no quantity, so count(*) and a
count of quantities differ for part 1. Parts 2 and 3 share a size.
"""

from __future__ import annotations

import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb import Integer

PARTS = [(1, 10), (2, 20), (3, 20), (4, 30), (5, 40)]
SALES = [
    (1, 1, 1, 5),
    (2, 1, 2, 7),
    (3, 1, 1, None),
    (4, 2, 1, 9),
    (5, 2, 1, 8),
    (6, 3, 2, 1),
    (7, 4, 2, 30),
    (8, None, 1, 50),
    (9, 9, 1, 60),
    (10, 3, 2, 2),
]
JOIN = "h_sale s JOIN h_part p ON p.key = s.part"


@pytest.fixture
def sales(model):
    P = model.Concept("Part", identify_by={"key": Integer})
    P.size = model.Property(f"{P} has {Integer:size}")
    S = model.Concept("Sale", identify_by={"key": Integer})
    S.part = model.Property(f"{S} of {P:part}")
    S.seller = model.Property(f"{S} by {Integer:seller}")
    S.qty = model.Property(f"{S} has {Integer:qty}")
    con = model.con
    con.executemany("INSERT INTO part VALUES (?, ?)", PARTS)
    con.executemany("INSERT INTO sale VALUES (?, ?, ?, ?)", SALES)
    con.execute("CREATE TABLE h_part (key BIGINT, size BIGINT)")
    con.execute("CREATE TABLE h_sale (key BIGINT, part BIGINT, seller BIGINT, qty BIGINT)")
    con.executemany("INSERT INTO h_part VALUES (?, ?)", PARTS)
    con.executemany("INSERT INTO h_sale VALUES (?, ?, ?, ?)", SALES)
    return model, P, S


def _rows(rows) -> list:
    return sorted(
        (tuple(None if pd.isna(v) else round(float(v), 6) for v in row) for row in rows), key=str
    )


def _total(P, S):
    return kd.sum(S.qty).per(P)


# name: (question, hand-written SQL, whether the child rows are aggregated first)
CASES = {
    "threshold with a parent column": (
        lambda m, P, S: m.where(S.part(P), _total(P, S) > 12).select(P.key, P.size, _total(P, S)),
        f"SELECT p.key, p.size, sum(s.qty) FROM {JOIN} GROUP BY p.key, p.size HAVING sum(s.qty) > 12",
        True,
    ),
    "counts, mean and least": (
        lambda m, P, S: m.where(S.part(P), kd.count(S).per(P) >= 2).select(
            P.key,
            kd.count(S).per(P),
            kd.count(S.qty).per(P),
            kd.avg(S.qty).per(P),
            kd.min(S.qty).per(P),
        ),
        f"SELECT p.key, count(*), count(s.qty), avg(s.qty), min(s.qty) FROM {JOIN} GROUP BY p.key "
        "HAVING count(*) >= 2",
        True,
    ),
    "a condition on the parent": (
        lambda m, P, S: m.where(S.part(P), P.size >= 20, _total(P, S) > 2).select(
            P.key, _total(P, S)
        ),
        f"SELECT p.key, sum(s.qty) FROM {JOIN} WHERE p.size >= 20 GROUP BY p.key "
        "HAVING sum(s.qty) > 2",
        True,
    ),
    "a condition on the child": (
        lambda m, P, S: m.where(S.part(P), S.qty > 4, _total(P, S) > 2).select(
            P.key, P.size, _total(P, S), kd.count(S).per(P)
        ),
        f"SELECT p.key, p.size, sum(s.qty), count(*) FROM {JOIN} WHERE s.qty > 4 "
        "GROUP BY p.key, p.size HAVING sum(s.qty) > 2",
        True,
    ),
    "grouped by a child column too": (
        lambda m, P, S: m.where(S.part(P), kd.sum(S.qty).per(P, S.seller) > 6).select(
            P.key, S.seller, kd.sum(S.qty).per(P, S.seller)
        ),
        f"SELECT p.key, s.seller, sum(s.qty) FROM {JOIN} GROUP BY p.key, s.seller "
        "HAVING sum(s.qty) > 6",
        True,
    ),
    "the top group by its total": (
        lambda m, P, S: m.where(
            S.part(P), _total(P, S) > 2, kd.top(2, kd.desc(_total(P, S)))
        ).select(P.key, _total(P, S)),
        f"SELECT p.key, sum(s.qty) FROM {JOIN} GROUP BY p.key HAVING sum(s.qty) > 2 "
        "ORDER BY sum(s.qty) DESC LIMIT 2",
        True,
    ),
    # one group per size holds several parts: the groups are not the parents'
    "grouped by a parent column alone": (
        lambda m, P, S: m.where(S.part(P), kd.sum(S.qty).per(P.size) > 5).select(
            P.size, kd.sum(S.qty).per(P.size)
        ),
        f"SELECT p.size, sum(s.qty) FROM {JOIN} GROUP BY p.size HAVING sum(s.qty) > 5",
        False,
    ),
    "a threshold reading a parent column": (
        lambda m, P, S: m.where(S.part(P), _total(P, S) > P.size).select(
            P.key, P.size, _total(P, S)
        ),
        f"SELECT p.key, p.size, sum(s.qty) FROM {JOIN} GROUP BY p.key, p.size "
        "HAVING sum(s.qty) > p.size",
        False,
    ),
    "a condition reading both": (
        lambda m, P, S: m.where(S.part(P), S.qty * 3 > P.size, _total(P, S) > 2).select(
            P.key, _total(P, S)
        ),
        f"SELECT p.key, sum(s.qty) FROM {JOIN} WHERE s.qty * 3 > p.size GROUP BY p.key "
        "HAVING sum(s.qty) > 2",
        False,
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_answers_match_hand_written_sql(sales, name):
    model, P, S = sales
    question, hand, eager = CASES[name]
    query = question(model, P, S)
    expected = _rows(model.con.execute(hand).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == expected
    sql = query.to_sql()
    # the SQL text keeps an aggregate sort key as a trailing column
    width = len(expected[0])
    assert _rows(row[:width] for row in model.con.execute(sql).fetchall()) == expected
    assert ('AS "eager1"' in sql) is eager
