"""A rule that sets a relationship's value by an aggregate, over concepts standing on a
user's own tables: when a pair's value changes, the stale row leaves before the fresh one
comes under the same key. Every answer is checked against the same aggregate in plain SQL,
on both roads (the in-memory small road takes the integer count; a double goes to SQL)."""

from __future__ import annotations

import pytest

from korvo_duckdb import where
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

LINKS = [(10, 1, 2, 1.0), (11, 1, 2, 2.0), (12, 2, 3, 1.5), (13, 3, 1, 4.0)]
AGGREGATES = {
    "min of a double": (agg.min, Float, "min(w)"),
    "count": (agg.count, Integer, "count(*)"),
}


def world(model, fold, kind):
    con = model.con
    con.execute("CREATE TABLE stops (id BIGINT PRIMARY KEY)")
    con.execute("CREATE TABLE links (link_id BIGINT PRIMARY KEY, src BIGINT, dst BIGINT, w DOUBLE)")
    con.execute("INSERT INTO stops VALUES (1), (2), (3)")
    con.executemany("INSERT INTO links VALUES (?, ?, ?, ?)", LINKS)
    stop = model.Concept("Stop", table_name="stops", identify_by={"id": Integer})
    link = model.Concept("Link", table_name="links", identify_by={"link_id": Integer})
    model.Property(f"{link} starts at {stop:src}", column_name="src")
    model.Property(f"{link} ends at {stop:dst}", column_name="dst")
    model.Property(f"{link} weighs {Float:w}")
    hop = model.Relationship(f"{stop} hops to {stop} with {kind:v}")
    edge, a, b = link.ref(), stop.ref(), stop.ref()
    where(edge.src(a), edge.dst(b)).define(hop(a, b, fold(edge.w if fold is agg.min else edge)))


def derived(model) -> set:
    table = model.con._con.execute(
        "SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_stops_hops_to%'"
    ).fetchone()[0]
    return {tuple(row) for row in model.con.execute(f"SELECT * FROM {table}").fetchall()}


def wanted(model, sql_fold) -> set:
    return {
        tuple(row)
        for row in model.con._con.execute(
            f"SELECT src, dst, {sql_fold} FROM links GROUP BY src, dst"
        ).fetchall()
    }


EDITS = [
    "UPDATE links SET w = 0.5 WHERE link_id = 10",  # a pair's minimum falls
    "UPDATE links SET w = 9.0 WHERE link_id = 10",  # ... and rises past the other link
    "INSERT INTO links VALUES (14, 2, 3, 0.1)",  # a second link: the count moves too
    "DELETE FROM links WHERE link_id IN (11, 14)",
    "UPDATE links SET dst = 3 WHERE link_id = 13",  # an end moved: one pair goes, one comes
]


@pytest.mark.parametrize("fold", AGGREGATES.values(), ids=AGGREGATES.keys())
def test_a_pairs_value_follows_its_aggregate_through_every_edit(model, fold):
    how, kind, sql_fold = fold
    world(model, how, kind)
    model.flush_and_evaluate()
    assert derived(model) == wanted(model, sql_fold)
    for edit in EDITS:
        model.con.execute(edit)
        assert derived(model) == wanted(model, sql_fold), edit
