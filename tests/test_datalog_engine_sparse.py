"""A closure over a sparse graph (fewer edges than two per node) on the in-memory road: found
by a search from every node and written back as the difference of sorted lists. Checked
against hand-written recursive CTEs through inserts, deletes and rows stored by hand."""

from __future__ import annotations

import random

import pytest

from korvo_duckdb.types import Integer, String

DATALOG_EVALUATORS = ["memory"]
REACH = "rel_node_reach_node"
TRACK = f"__drev_derived__{REACH}__source_id_target_id"
NODES = 3000


def raw(model):
    """The connection without the model's proxy: reads see what the last evaluation wrote."""
    return model.con._con


def rows(model, sql: str) -> list:
    return sorted(tuple(r) for r in raw(model).execute(sql).fetchall())


def expected(model, shape: str, hand: set) -> list:
    """reach = edge* . (edge + hand) for a left step, (edge + hand) . edge* for a right one."""
    seeds = "".join(f" UNION SELECT {s}, {t}" for s, t in sorted(hand))
    step = (
        "SELECT e.source_id, r.t FROM rel_node_edge_node e JOIN r ON r.s = e.target_id"
        if shape == "left"
        else "SELECT r.s, e.target_id FROM r JOIN rel_node_edge_node e ON e.source_id = r.t"
    )
    return rows(
        model,
        f"""
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_node_edge_node{seeds}
            UNION
            {step}
        ) SELECT s, t FROM r
        """,
    )


@pytest.mark.parametrize("write", ["insert", "rebuild"])
@pytest.mark.parametrize("shape", ["left", "right"])
def test_a_sparse_closure_follows_every_change_and_keeps_hand_stored_rows(model, shape, write):
    rng = random.Random(5)
    edges = {(rng.randrange(1, NODES), rng.randrange(1, NODES)) for _ in range(2400)}
    edges |= {(7, 7), (8, 9), (9, 8)}  # a self-loop and a two-node cycle
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.con.execute(f"INSERT INTO node SELECT range FROM range(1, {NODES + 10})")
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", sorted(edges))
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    # stored by hand, before the rules (a statement after them settles them first):
    # one pair also derived, one between nodes no edge touches, one from a node
    # edges lead to (a fact the recursion extends)
    first = min(edges)
    hand = {first, (NODES + 5, NODES + 6), (first[1], NODES + 7)}
    model.con.executemany(f"INSERT INTO {REACH} VALUES (?, ?)", sorted(hand))
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    if shape == "left":
        model.where(N.edge(a, b), N.reach(b, c)).define(N.reach(a, c))
    else:
        model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    model.flush_and_evaluate()
    got = rows(model, f"SELECT * FROM {REACH}")
    assert got == expected(model, shape, hand) and len(got) > 3000
    # the track table holds the derived rows only, never those stored by hand
    assert set(rows(model, f"SELECT * FROM {TRACK}")) == set(got) - hand
    # a few new edges, then a few taken away: each evaluation writes the difference
    model.con.executemany(
        "INSERT INTO rel_node_edge_node VALUES (?, ?)", [(1, 2), (2, 3000), (3000, 1)]
    )
    model.flush_and_evaluate()
    assert rows(model, f"SELECT * FROM {REACH}") == expected(model, shape, hand)
    model.con.execute(
        "DELETE FROM rel_node_edge_node WHERE source_id < 1500 OR (source_id, target_id) = (9, 8)"
    )
    model.flush_and_evaluate()
    got = rows(model, f"SELECT * FROM {REACH}")
    assert got == expected(model, shape, hand) and set(hand) <= set(got)
    assert set(rows(model, f"SELECT * FROM {TRACK}")) == set(got) - hand


def test_a_sparse_closure_over_text_keys_is_read_on_one_thread(model):
    N = model.Concept("Place", identify_by={"name": String})
    N.road = model.Relationship(f"{N} has a road to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    names = [f"p{i:03d}" for i in range(60)]
    model.con.executemany("INSERT INTO place VALUES (?)", [(n,) for n in [*names, "zz"]])
    roads = [(names[i], names[(i * 7 + 1) % 60]) for i in range(0, 60, 2)]
    model.con.executemany("INSERT INTO rel_place_road_place VALUES (?, ?)", roads)
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.road(a, b)).define(N.reach(a, b))
    model.where(N.road(a, b), N.reach(b, c)).define(N.reach(a, c))
    model.con.execute("INSERT INTO rel_place_reach_place VALUES ('zz', 'p000')")
    model.flush_and_evaluate()
    want = rows(
        model,
        """
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_place_road_place UNION SELECT 'zz', 'p000'
            UNION
            SELECT e.source_id, r.t FROM rel_place_road_place e JOIN r ON r.s = e.target_id
        ) SELECT s, t FROM r
        """,
    )
    assert rows(model, "SELECT * FROM rel_place_reach_place") == want and len(want) > 30
