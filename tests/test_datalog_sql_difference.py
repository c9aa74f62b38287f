"""A rule that reads nothing it writes is evaluated once by SQL and writes only the
difference from what it derived last time: stale derived rows go, new ones come, rows
stored by hand stay, and a derived row deleted by hand comes back. Every answer is
checked against the same relation written in plain SQL. A relationship's value folded by
MIN or MAX keeps a pair stored by hand through every rebuild, checked against a fixpoint
computed here."""

from __future__ import annotations

from collections.abc import Callable

import pytest

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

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

    # the track table dropped by hand: made again, its rows left as if stored by hand
    model.con.execute(f"DROP TABLE {TRACK}")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (7, 8)")
    model.flush_and_evaluate()
    assert rows(model, f"SELECT * FROM {MIRROR}") == got | {(8, 7)} | ({(7, 7)} if loops else set())
    assert rows(model, f"SELECT * FROM {TRACK}") == {(8, 7)} | ({(7, 7)} if loops else set())


SP = "rel_node_sp_node"
V = "rel_node_v_node"
HELD = f"__drev_held__{SP}__d"
# Weights in [0, 1] over a cycle, so MAX of products and MIN of sums both settle.
EDGES = {(1, 2): 0.8, (2, 3): 0.5, (3, 1): 1.0, (3, 4): 0.25}
FOLDS = {
    # name: (the rule's value, the same in Python, the semiring's addition, pairs stored)
    "max": (lambda d, x: agg.max(d * x), lambda d, x: d * x, max, {(1, 3): 0.3, (4, 1): 0.2}),
    "min": (lambda d, x: agg.min(d + x), lambda d, x: d + x, min, {(1, 3): 1.0, (2, 2): 0.9}),
}
# Every other evaluation takes the in-memory road (where it takes the stratum), which
# starts from what the SQL road held and tracked, and the other way round.
CHANGES: list[tuple[str, Callable[[dict], None], str]] = [
    # (1, 3) by 1 -> 2 -> 3 weighs 0.4 as a product, 1.3 as a sum: MAX improves its
    # stored value, MIN keeps it
    ("fresh", lambda e: None, "sql"),
    # 0.08 and 0.9: MAX goes back to its stored value, MIN improves it
    (
        f"UPDATE {V} SET x = 0.1 WHERE source_id = 2 AND target_id = 3",
        lambda e: e.update({(2, 3): 0.1}),
        "auto",
    ),
    # the path goes: both go back to the stored value
    (f"DELETE FROM {V} WHERE source_id = 1", lambda e: e.pop((1, 2)), "sql"),
    # 0.05 and 0.6: MIN improves it again, its stored value held afresh
    (f"INSERT INTO {V} VALUES (1, 2, 0.5)", lambda e: e.update({(1, 2): 0.5}), "auto"),
]


def pair_fixpoint(stored: dict, edges: dict, fold: str) -> dict:
    """Stored pairs and edges as facts, then `sp(a, c, add(d op x)) :- sp(a, b, d), v(b, c, x)`
    until nothing moves; every pair's values folded with the addition."""
    _, op, add, _ = FOLDS[fold]
    values = dict(stored)
    for pair, x in edges.items():
        values[pair] = add(values[pair], x) if pair in values else x
    moved = True
    while moved:
        moved = False
        for (a, b), d in list(values.items()):
            for (b2, c), x in edges.items():
                if b2 == b:
                    old = values.get((a, c))
                    new = op(d, x) if old is None else add(old, op(d, x))
                    if new != old:
                        values[(a, c)], moved = new, True
    return values


@pytest.mark.parametrize("fold", sorted(FOLDS))
def test_a_pair_stored_by_hand_keeps_its_value_through_every_fold(model, fold):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.v = model.Relationship(f"{N} steps to {N} with {Float:x}")
    N.sp = model.Relationship(f"{N} reaches {N} at {Float:d}")
    stored = FOLDS[fold][3]
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 5)")
    model.con.executemany(
        f"INSERT INTO {SP} VALUES (?, ?, ?)", [(*k, v) for k, v in stored.items()]
    )
    model.con.executemany(f"INSERT INTO {V} VALUES (?, ?, ?)", [(*k, v) for k, v in EDGES.items()])
    a, b, c, x, d = N.ref(), N.ref(), N.ref(), Float.ref(), Float.ref()
    model.where(N.v(a, b, x)).define(N.sp(a, b, x))
    model.where(N.sp(a, b, d), N.v(b, c, x)).define(N.sp(a, c, FOLDS[fold][0](d, x)))
    edges, history = dict(EDGES), []
    for statement, mirror, road in CHANGES:
        model.con.execute(f"SET drev_datalog_evaluator = '{road}'")
        if statement != "fresh":
            model.con.execute(statement)
            mirror(edges)
        history.append(f"{statement} ({road})")
        y, z, e = N.ref(), N.ref(), Float.ref()
        frame = model.where(N.sp(y, z, e)).select(y.id, z.id, e).to_df()
        got = {(s, t): v for s, t, v in frame.itertuples(index=False)}
        expected = pair_fixpoint(stored, edges, fold)
        assert got == pytest.approx(expected), f"after {history}"
        # held: the stored value of each pair stored by hand that a fold improved
        improved = {(*k, v) for k, v in stored.items() if expected[k] != pytest.approx(v)}
        assert rows(model, f"SELECT * FROM {HELD}") == improved, f"after {history}"
