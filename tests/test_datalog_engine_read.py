"""How the in-memory evaluator reads back what a relation's table held before it
evaluates again: the table and its track table are read on DuckDB's threads
straight into bit matrices, keys the evaluation has not met yet are encoded
afterwards, and keys a matrix cannot take (too many nodes) are read pair by pair.
Every answer is checked against a hand-written recursive CTE."""

from __future__ import annotations

import pytest
from test_datalog_engine_write import CLOSURE, REACH, TRACK, raw

from korvo_duckdb.types import Integer

DATALOG_EVALUATORS = ["memory"]
BIG = 2**40  # beyond the keys looked up by index


def closure_with_sql(hand: list) -> str:
    """The closure the two rules derive with `hand` pairs stored in reach by hand."""
    seeds = " UNION ".join(f"SELECT {s}, {t}" for s, t in hand)
    return f"""
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_node_edge_node UNION {seeds}
            UNION
            SELECT e.source_id, r.t FROM rel_node_edge_node e JOIN r ON r.s = e.target_id
        ) SELECT s, t FROM r
    """


def chain_pairs(start: int, count: int) -> list:
    """`count` separate two-edge chains a -> a+1 -> a+2, from `start` on."""
    edges = []
    for a in range(start, start + 3 * count, 3):
        edges += [(a, a + 1), (a + 1, a + 2)]
    return edges


# (case, edges, hand-stored rows, an edge whose ends are in no other edge)
GRAPHS = [
    ("small keys", [(1, 2), (2, 3), (3, 1), (3, 4), (10, 11)], [(900, 901), (4, 902)], (10, 11)),
    (
        "keys beyond direct lookup",
        [(BIG, -5), (-5, 7), (7, BIG), (7, 3 * BIG), (-70, -71)],
        [(BIG + 1, -900), (3 * BIG, 8)],
        (-70, -71),
    ),
    (
        "too many nodes for a matrix",
        chain_pairs(1, 16_000) + [(1, 60_000)],
        [(70_000, 70_001), (60_000, 5)],
        (1, 60_000),
    ),
]


@pytest.mark.parametrize("write", ["rebuild", "insert"])
@pytest.mark.parametrize(
    ("edges", "hand", "isolated"), [g[1:] for g in GRAPHS], ids=[g[0] for g in GRAPHS]
)
def test_read_back_with_keys_the_evaluation_has_not_met(model, write, edges, hand, isolated):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    ids = sorted({k for e in edges + hand for k in e})
    model.con.execute("INSERT INTO node SELECT unnest(?)", [ids])
    model.con.execute(
        "INSERT INTO rel_node_edge_node SELECT unnest(?), unnest(?)",
        [
            [s for s, _ in edges],
            [t for _, t in edges],
        ],
    )
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.edge(a, b), N.reach(b, c)).define(N.reach(a, c))

    stored = []

    def same(left: str, right: str) -> bool:
        """Both queries answer the same rows, as many times each."""
        differ = (
            f"SELECT count(*) FROM ((({left}) EXCEPT ALL ({right})) "
            f"UNION ALL (({right}) EXCEPT ALL ({left})))"
        )
        return raw(model).execute(differ).fetchone()[0] == 0

    def check() -> None:
        table = f"SELECT source_id, target_id FROM {REACH}"
        if stored:
            assert same(table, closure_with_sql(stored))
        else:
            assert same(table, CLOSURE)
        # the track table lists exactly the derived rows, never a hand-stored one
        hand = (
            " UNION ALL ".join(f"SELECT {s}, {t}" for s, t in stored) or "SELECT 0, 0 WHERE false"
        )
        assert same(f"SELECT * FROM {TRACK}", f"{table} EXCEPT ALL ({hand})")

    def held(pair: tuple) -> bool:
        query = f"SELECT count(*) FROM {REACH} WHERE source_id = ? AND target_id = ?"
        return raw(model).execute(query, list(pair)).fetchone()[0] == 1

    model.flush_and_evaluate()
    check()
    stored += hand
    # rows stored by hand whose keys no edge names: facts, kept, never tracked
    model.con.executemany(f"INSERT INTO {REACH} VALUES (?, ?)", hand)
    model.flush_and_evaluate()
    check()
    assert all(held(pair) for pair in hand)
    # the only edge naming two keys goes: the pair derived from it is read back
    # under keys the evaluation never met, and must still be taken away
    model.con.execute(
        "DELETE FROM rel_node_edge_node WHERE source_id = ? AND target_id = ?", list(isolated)
    )
    model.flush_and_evaluate()
    check()
    assert not held(isolated)
    # and a new edge still grows the closure
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (?, ?)", list(isolated))
    model.flush_and_evaluate()
    check()
    assert held(isolated)
    # a derived row deleted by hand from the table alone comes back, tracked once
    raw(model).execute(f"DELETE FROM {REACH} WHERE source_id = ? AND target_id = ?", list(isolated))
    model.datalog_dirty = True  # the raw connection's write is unseen: every rule runs
    model.flush_and_evaluate()
    check()
    assert held(isolated)
