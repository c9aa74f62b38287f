"""A rule that reads nothing it writes is evaluated once by SQL and writes only the
difference from what it derived last time: stale derived rows go, new ones come, rows
stored by hand stay, and a derived row deleted by hand comes back. Every answer is
checked against the same relation written in plain SQL."""

from __future__ import annotations

import pytest

from korvo_duckdb.types import Integer

DATALOG_EVALUATORS = ["sql"]
EDGE = "rel_node_edge_node"
MIRROR = "rel_node_mirror_node"
TRACK = f"__drev_derived__{MIRROR}__source_id_target_id"
HAND = {(2, 1), (9, 9)}  # (2, 1) is derived too, (9, 9) only stored


def rows(model, sql: str) -> set:
    return {tuple(r) for r in model.con._con.execute(sql).fetchall()}


def expected(model, loops: bool) -> set:
    derived = f"SELECT target_id, source_id FROM {EDGE}"
    if loops:
        derived += f" UNION SELECT source_id, source_id FROM {EDGE}"
    return rows(model, derived) | HAND


@pytest.mark.parametrize("loops", [False, True], ids=["one rule", "two rules"])
def test_a_plain_rule_writes_only_what_changed(model, loops):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.mirror = model.Relationship(f"{N} mirrors {N:dst}")
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 10)")
    model.con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", [(1, 2), (2, 3), (3, 4)])
    model.con.executemany(f"INSERT INTO {MIRROR} VALUES (?, ?)", sorted(HAND))
    a, b = N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.mirror(b, a))
    if loops:  # a second rule writing the same table, some rows derived by both
        model.where(N.edge(a, b)).define(N.mirror(a, a))
        model.con.execute(f"INSERT INTO {EDGE} VALUES (6, 6)")
    model.flush_and_evaluate()
    assert rows(model, f"SELECT * FROM {MIRROR}") == expected(model, loops)
    assert rows(model, f"SELECT * FROM {TRACK}") == expected(model, loops) - HAND

    # nothing changed: nothing is written
    assert model.con._con.execute("SELECT drev_evaluate_datalog_rules()").fetchone()[0] == 0

    # (2, 1) loses its support but was stored by hand; (3, 2) goes; (5, 4) comes;
    # (4, 3), deleted by hand while still derived, comes back
    model.con.execute(f"DELETE FROM {EDGE} WHERE source_id IN (1, 2)")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (4, 5)")
    model.con.execute(f"DELETE FROM {MIRROR} WHERE source_id = 4 AND target_id = 3")
    model.flush_and_evaluate()
    got = rows(model, f"SELECT * FROM {MIRROR}")
    loop_rows = {(3, 3), (4, 4), (6, 6)} if loops else set()
    assert got == expected(model, loops) == {(4, 3), (5, 4), (2, 1), (9, 9)} | loop_rows
    assert rows(model, f"SELECT * FROM {TRACK}") == {(4, 3), (5, 4)} | loop_rows
    # each derived row tracked once
    assert model.con._con.execute(f"SELECT count(*) FROM {TRACK}").fetchone()[0] == 2 + len(
        loop_rows
    )
    x, y = N.ref(), N.ref()
    frame = model.where(N.mirror(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    assert set(map(tuple, frame.itertuples(index=False))) == got
