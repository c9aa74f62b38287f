"""A union of two joins of the same tables, each reading other copies of a table (a concept's
table joined at both ends of an edge), answers each arm's own rows once the engine is loaded,
and loading keeps the optimizers the user turned off."""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest

from korvo_duckdb.model_connection import load_sql

NODES = pd.DataFrame({"id": [-5, -3, -1, 2, 4], "val": [None, 1.0, 1.0, 0.5, 1.0]})
EDGES = pd.DataFrame(
    [
        (-5, -5, 0.5),
        (-5, 4, 0.5),
        (-3, -1, 0.25),
        (-1, 4, 1.0),
        (2, -1, 0.0),
        (2, 2, 0.0),
        (4, -3, 1.0),
    ],
    columns=["source_id", "target_id", "x"],
)

# A value folded along edges in both directions, as the rules' rounds union their bodies.
FORWARD = (
    "SELECT t.id AS k, max(s.val * e.x) AS v FROM node s JOIN w e ON e.source_id = s.id "
    "JOIN node t ON e.target_id = t.id GROUP BY t.id"
)
BACKWARD = (
    "SELECT t.id AS k, max(s.val * e.x) AS v FROM node t JOIN w e ON e.source_id = t.id "
    "JOIN node s ON e.target_id = s.id GROUP BY t.id"
)
# Two-step pairs, named by the first step's source or by the second's.
FROM_FIRST = (
    "SELECT a.source_id AS s, b.target_id AS t FROM w a JOIN w b ON a.target_id = b.source_id"
)
FROM_SECOND = (
    "SELECT b.source_id AS s, a.target_id AS t FROM w a JOIN w b ON a.target_id = b.source_id"
)


def folded_both_ways() -> list[tuple]:
    by_id = dict(zip(NODES.id, NODES.val, strict=True))
    candidates: dict[int, list[float]] = {}
    for s, t, x in EDGES.itertuples(index=False):
        for source, target in ((s, t), (t, s)):
            value = by_id[source]
            candidates.setdefault(target, []).append(None if pd.isna(value) else value * x)
    return sorted(
        (k, max((v for v in vs if v is not None), default=None)) for k, vs in candidates.items()
    )


def pairs_both_ways() -> list[tuple]:
    steps = EDGES.merge(EDGES, left_on="target_id", right_on="source_id")
    first = list(zip(steps.source_id_x, steps.target_id_y, strict=True))
    second = list(zip(steps.source_id_y, steps.target_id_x, strict=True))
    return sorted(first + second)


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param(
            f"SELECT k, max(v) FROM (({FORWARD}) UNION ALL ({BACKWARD})) GROUP BY k",
            folded_both_ways,
            id="fold-both-directions",
        ),
        pytest.param(
            f"({FROM_FIRST}) UNION ALL ({FROM_SECOND})", pairs_both_ways, id="two-step-pairs"
        ),
    ],
)
def test_a_union_of_joins_of_the_same_tables_answers_each_arm(engine, sql, expected):
    engine.execute("CREATE TABLE node AS SELECT * FROM NODES")
    engine.execute("CREATE TABLE w AS SELECT * FROM EDGES")
    got = sorted(
        tuple(None if pd.isna(v) else v for v in row) for row in engine.execute(sql).fetchall()
    )
    assert got == expected()


def disabled(con: duckdb.DuckDBPyConnection) -> list[str]:
    value = con.execute("SELECT current_setting('disabled_optimizers')").fetchone()[0]
    return [name.strip() for name in value.split(",") if name.strip()]


def test_loading_keeps_the_optimizers_the_user_turned_off(drev_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
    try:
        con.execute("SET disabled_optimizers = 'top_n'")
        con.execute(load_sql(drev_path))
        con.execute(load_sql(drev_path))
        assert disabled(con) == ["top_n", "common_subplan"]
    finally:
        con.close()
