"""Edge reports of many rows at once: what the engine's graph cache keeps and answers.

A load reports its edges in one `drev_add_edge` statement over thousands of
rows, read by DuckDB in chunks and on several threads. The cache's figures
must be those of its rules applied row by row, computed here in plain SQL over
the same rows: each distinct edge with both ends counts once and costs its
texts plus a fixed charge, and each (table, columns) group costs its names
plus its own charge.
"""

from __future__ import annotations

import json

import duckdb
import pytest

EDGE_CHARGE = 96
GROUP_CHARGE = 160


def cache_edges(con: duckdb.DuckDBPyConnection) -> dict:
    return json.loads(con.execute("SELECT drev_cache_stats()").fetchall()[0][0])["edges"]


@pytest.fixture
def reports(engine: duckdb.DuckDBPyConnection) -> duckdb.DuckDBPyConnection:
    # 30,000 rows: two groups interleaved in runs, repeated edges, missing ends.
    engine.execute(
        """
        CREATE TABLE reports AS
        SELECT i,
               CASE WHEN i % 7000 < 3000 THEN 'knows' ELSE 'item_next_to' END AS tbl,
               'src' AS sc,
               CASE WHEN i % 7000 < 3000 THEN 'dst' ELSE 'parent_id' END AS dc,
               CASE WHEN i % 97 = 0 THEN NULL ELSE CAST(i % 12000 AS VARCHAR) END AS s,
               CASE WHEN i % 89 = 0 THEN NULL ELSE 'n' || CAST((i * 7) % 12000 AS VARCHAR) END AS t
        FROM range(30000) AS r(i)
        """
    )
    return engine


def expected_figures(con: duckdb.DuckDBPyConnection, rows: str = "TRUE") -> tuple[int, int]:
    return con.execute(
        f"""
        WITH edges AS (
                SELECT DISTINCT tbl, sc, dc, s, t FROM reports
                WHERE s IS NOT NULL AND t IS NOT NULL AND {rows}),
             groups AS (SELECT DISTINCT tbl, sc, dc FROM edges)
        SELECT (SELECT count(*) FROM edges),
               (SELECT sum(strlen(s) + strlen(t) + {EDGE_CHARGE}) FROM edges)
             + (SELECT sum(strlen(tbl) + strlen(sc) + strlen(dc) + {GROUP_CHARGE}) FROM groups)
        """
    ).fetchone()


def test_a_many_chunk_report_keeps_each_edge_once(reports):
    answered = reports.execute(
        "SELECT i, drev_add_edge(tbl, sc, dc, s, t) FROM reports ORDER BY i"
    ).fetchall()
    wanted = reports.execute(
        "SELECT i, s IS NOT NULL AND t IS NOT NULL FROM reports ORDER BY i"
    ).fetchall()
    assert answered == wanted
    edges, size = expected_figures(reports)
    figures = cache_edges(reports)
    assert (figures["edges"], figures["bytes"], figures["complete"]) == (edges, size, True)
    # Reported again, with the names bound once for the whole statement as a
    # load binds them: the held edges cost nothing.
    added = reports.execute(
        "SELECT count(*) FILTER (WHERE drev_add_edge(?, ?, ?, s, t)) FROM reports WHERE tbl = 'knows'",
        ["knows", "src", "dst"],
    ).fetchone()[0]
    assert (
        added
        == reports.execute(
            "SELECT count(*) FROM reports WHERE tbl = 'knows' AND s IS NOT NULL AND t IS NOT NULL"
        ).fetchone()[0]
    )
    assert cache_edges(reports) == figures


def test_a_null_name_refuses_the_report_after_the_rows_before_it(reports):
    # One thread reads the rows in order, so "before" is well defined.
    reports.execute("SET threads = 1")
    with pytest.raises(duckdb.Error, match="drev_add_edge: target column must not be NULL"):
        reports.execute(
            "SELECT drev_add_edge(tbl, sc, CASE WHEN i = 25000 THEN NULL ELSE dc END, s, t) FROM reports"
        ).fetchall()
    figures = cache_edges(reports)
    edges, size = expected_figures(reports, "i < 25000")
    assert (figures["edges"], figures["bytes"], figures["complete"]) == (edges, size, True)


def test_a_report_over_the_budget_leaves_the_cache_incomplete(engine):
    # About 120 bytes an edge: 700,000 edges exceed the 64 MiB budget part way.
    engine.execute(
        "SELECT count(drev_add_edge('t', 's', 'd', 'node ' || i::VARCHAR, 'to ' || i::VARCHAR)) "
        "FROM range(700000) AS r(i)"
    ).fetchall()
    figures = cache_edges(engine)
    assert figures["complete"] is False
    assert figures["bytes"] <= figures["max_bytes"] < figures["bytes"] + 200
    assert 500_000 < figures["edges"] < 700_000
