"""The engine's one-pass rollup aggregates against DuckDB's own aggregates.

`drev_true_counts` and `drev_number_stats` stand for many COUNT(*) FILTER,
SUM, MIN and MAX calls of one grouped pass; over random groups (enough rows
for DuckDB to split the work and combine the parts), with NULL in every
argument, each figure must be what DuckDB's own aggregate gives, type included.
"""

from __future__ import annotations

import math

import pytest

ROWS = """(SELECT range AS i, range % 997 AS g,
    CASE WHEN range % 11 = 0 THEN NULL ELSE ((range * 7919) % 1000) / 10.0 - 40 END AS x,
    CASE WHEN range % 13 = 0 THEN NULL ELSE (range * 104729) % 50 - 20 END AS n,
    CASE WHEN range % 5 = 0 THEN NULL ELSE range % 3 = 0 END AS b
    FROM range(300000))"""


def _equal(a, b) -> bool:
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-9)
    return a == b


def test_true_counts_are_the_filtered_counts(model):
    conditions = ["b", "x > 0", "n IS NOT NULL", "NOT b", "b AND x < 10"]
    mine = ", ".join(f"c.t{k + 1}" for k in range(len(conditions)))
    theirs = ", ".join(f"count(*) FILTER (WHERE {c})" for c in conditions)
    got = model.con.execute(
        f"SELECT g, c.rows, {mine} FROM (SELECT g, drev_true_counts({', '.join(conditions)}) AS c "
        f"FROM {ROWS} GROUP BY g) ORDER BY g"
    ).fetchall()
    want = model.con.execute(
        f"SELECT g, count(*), {theirs} FROM {ROWS} GROUP BY g ORDER BY g"
    ).fetchall()
    assert got == want
    assert model.con.execute(
        "SELECT drev_true_counts(x > 0) FROM (SELECT 1 AS x) WHERE false"
    ).fetchone() == ({"rows": 0, "t1": 0},)
    assert model.con.execute("SELECT typeof(drev_true_counts(true, false, NULL))").fetchone() == (
        'STRUCT("rows" BIGINT, t1 BIGINT, t2 BIGINT, t3 BIGINT)',
    )


@pytest.mark.parametrize(
    "column", ["x", "n", "n * 1000000000000000"], ids=["double", "bigint", "past-bigint"]
)
def test_number_stats_are_the_sums_minima_and_maxima(model, column):
    value = f"({column})" if column != "x" else "x"
    windows = ["b", "i % 7 = 0"]
    got = model.con.execute(
        f"SELECT g, s.known, s.sum, s.min, s.max, s.sum_1, s.sum_2 FROM (SELECT g, "
        f"drev_number_stats({value}, {', '.join(windows)}) AS s FROM {ROWS} GROUP BY g) ORDER BY g"
    ).fetchall()
    want = model.con.execute(
        f"SELECT g, count({value}), sum({value}), min({value}), max({value}), "
        + ", ".join(f"coalesce(sum({value}) FILTER (WHERE {w}), 0)" for w in windows)
        + f" FROM {ROWS} GROUP BY g ORDER BY g"
    ).fetchall()
    assert len(got) == len(want) == 997
    for a, b in zip(got, want, strict=True):
        assert all(_equal(x, y) for x, y in zip(a, b, strict=True)), (a, b)
    got_types = model.con.execute(
        f"SELECT typeof(s.sum), typeof(s.min), typeof(s.sum_1) FROM (SELECT drev_number_stats("
        f"{value}, true) AS s FROM {ROWS})"
    ).fetchone()
    want_types = model.con.execute(
        f"SELECT typeof(sum({value})), typeof(min({value})), typeof(sum({value})) FROM {ROWS}"
    ).fetchone()
    assert got_types == want_types


def test_number_stats_order_nan_above_every_number_and_know_no_empty_group(model):
    got = model.con.execute(
        "SELECT drev_number_stats(v, v > 0) FROM (VALUES (1.0), ('nan'::DOUBLE), (-2.0), (NULL)) t(v)"
    ).fetchone()[0]
    assert got["known"] == 3 and got["min"] == -2.0 and math.isnan(got["max"])
    assert math.isnan(got["sum"]) and math.isnan(got["sum_1"])
    empty = model.con.execute(
        "SELECT drev_number_stats(v::BIGINT, true) FROM (VALUES (NULL)) t(v)"
    ).fetchone()[0]
    assert empty == {"known": 0, "sum": None, "min": None, "max": None, "sum_1": 0}
