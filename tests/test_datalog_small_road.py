"""A rule that reads nothing it writes, over small relations, finds its difference in
the engine's memory (one read of its rows, no join) and writes it in one transaction;
over relations larger than the road takes, the SQL rounds do the same work. Each answer
is checked against the relation written in plain SQL over the same rows, on both roads
(DATALOG_EVALUATORS 'sql' keeps every rule on the SQL rounds)."""

from __future__ import annotations

import pytest

from korvo_duckdb.types import Float, Integer, String

EDGE = "rel_node_edge_node"
BLOCKED = "rel_node_blocked_node"
OUT = "rel_node_out_node"
TRACK = f"__drev_derived__{OUT}__source_id_target_id"
HAND = (9, 9)  # stored by hand in the head table, derived by no rule

# What each rule derives, in SQL over the edges and the blocked pairs.
BODIES = {
    "two hops": f"SELECT DISTINCT x.source_id, y.target_id FROM {EDGE} x "
    f"JOIN {EDGE} y ON x.target_id = y.source_id",
    "negation": f"SELECT source_id, target_id FROM {EDGE} "
    f"EXCEPT SELECT source_id, target_id FROM {BLOCKED}",
}


def rows(model, sql: str) -> set:
    return {tuple(r) for r in model.con._con.execute(sql).fetchall()}


def declare(model, body: str):
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.blocked = model.Relationship(f"{N} blocks {N:dst}")
    N.out = model.Relationship(f"{N} reaches {N:dst}")
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 12)")
    a, b, c = N.ref(), N.ref(), N.ref()
    if body == "two hops":
        model.where(N.edge(a, b), N.edge(b, c)).define(N.out(a, c))
    else:
        model.where(N.edge(a, b), ~N.blocked(a, b)).define(N.out(a, b))
    return N


@pytest.mark.parametrize("body", sorted(BODIES))
def test_a_small_rule_answers_as_hand_written_sql_through_every_change(model, body):
    declare(model, body)
    con = model.con
    con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", [(1, 2), (2, 3), (3, 4), (4, 1)])
    con.execute(f"INSERT INTO {BLOCKED} VALUES (2, 3)")
    con.execute(f"INSERT INTO {OUT} VALUES {HAND}")
    # rows added, rows taken away (stale derived rows go), a blocked pair lifted,
    # a derived row deleted by hand (it comes back), a derived row also stored by hand
    steps = [
        lambda: None,
        lambda: con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", [(4, 5), (5, 6)]),
        lambda: con.execute(f"DELETE FROM {EDGE} WHERE source_id IN (1, 3)"),
        lambda: con.execute(f"DELETE FROM {BLOCKED}"),
        lambda: con.execute(f"DELETE FROM {OUT} WHERE NOT (source_id = 9 AND target_id = 9)"),
        lambda: con.execute(f"INSERT INTO {EDGE} VALUES (6, 9), (9, 9)"),
    ]
    for step in steps:
        step()
        model.flush_and_evaluate()
        derived = rows(model, BODIES[body])
        assert rows(model, f"SELECT * FROM {OUT}") == derived | {HAND}
        # the row stored by hand is never tracked, even once derived too
        assert rows(model, f"SELECT * FROM {TRACK}") == derived - {HAND}
    assert HAND in derived
    # once derived no more, the hand row stays (stored by hand before the rule derived it)
    con.execute(f"DELETE FROM {EDGE} WHERE target_id = 9")
    model.flush_and_evaluate()
    assert rows(model, f"SELECT * FROM {OUT}") == rows(model, BODIES[body]) | {HAND}


def test_a_failed_write_leaves_the_table_and_the_track_table_as_they_were(model):
    declare(model, "negation")
    con = model.con
    con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", [(1, 2), (2, 3)])
    model.flush_and_evaluate()
    # an index the track table cannot compute for a row reaching 7: the head
    # table takes the row, the track table refuses it after
    con._con.execute(
        f"CREATE INDEX picky ON {TRACK} "
        "((CAST(CASE WHEN target_id = 7 THEN 'x' ELSE '1' END AS INTEGER)))"
    )
    before = rows(model, f"SELECT * FROM {OUT}"), rows(model, f"SELECT * FROM {TRACK}")
    con.executemany(f"INSERT INTO {EDGE} VALUES (?, ?)", [(3, 4), (6, 7)])
    with pytest.raises(Exception, match=r"rule writing [\w.]+.*(?i:could not convert)"):
        model.flush_and_evaluate()
    assert (rows(model, f"SELECT * FROM {OUT}"), rows(model, f"SELECT * FROM {TRACK}")) == before
    con._con.execute("DROP INDEX picky")
    model.flush_and_evaluate()
    assert rows(model, f"SELECT * FROM {OUT}") == rows(model, BODIES["negation"])
    assert rows(model, f"SELECT * FROM {TRACK}") == rows(model, BODIES["negation"])


def test_a_rule_over_more_rows_than_the_small_road_takes_answers_alike(model):
    declare(model, "negation")
    con = model.con
    con.execute("INSERT INTO node SELECT range FROM range(12, 1300)")
    con.execute(f"INSERT INTO {EDGE} SELECT range, range + 1 FROM range(1, 1200)")
    con.execute(f"INSERT INTO {BLOCKED} SELECT range, range + 1 FROM range(1, 1200, 7)")
    for step in (
        lambda: None,
        lambda: con.execute(f"DELETE FROM {EDGE} WHERE source_id > 150"),  # small again
        lambda: con.execute(f"INSERT INTO {EDGE} SELECT range, range FROM range(1, 1250)"),
    ):
        step()
        model.flush_and_evaluate()
        assert rows(model, f"SELECT * FROM {OUT}") == rows(model, BODIES["negation"])
        assert rows(model, f"SELECT * FROM {TRACK}") == rows(model, BODIES["negation"])


def test_text_keys_come_back_from_memory_as_they_were_read(model):
    N = model.Concept("Word", identify_by={"name": String})
    N.edge = model.Relationship(f"{N} precedes {N:dst}")
    N.out = model.Relationship(f"{N} follows {N:dst}")
    # empty, short, and longer than DuckDB keeps inline; quotes and non-ASCII text
    names = ["", "a", "it's", "a much longer name than twelve bytes", "naïve ünïcode"]
    model.con.executemany("INSERT INTO word VALUES (?)", [(n,) for n in names])
    pairs = [(names[i], names[(i + 1) % len(names)]) for i in range(len(names))]
    edge, out = "rel_word_edge_word", "rel_word_out_word"
    model.con.executemany(f"INSERT INTO {edge} VALUES (?, ?)", pairs[:3])
    a, b = N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.out(b, a))
    model.flush_and_evaluate()
    model.con.executemany(f"INSERT INTO {edge} VALUES (?, ?)", pairs[3:])
    model.flush_and_evaluate()
    model.con.execute(f"DELETE FROM {edge} WHERE source_id = 'it''s'")
    model.flush_and_evaluate()
    expected = rows(model, f"SELECT target_id, source_id FROM {edge}")
    assert rows(model, f"SELECT * FROM {out}") == expected and len(expected) == 4


def test_floating_point_keys_take_the_sql_rounds_with_the_same_answer(model):
    """-0.0 and 0.0 are equal but differ in their bytes: the small road does not take them."""
    N = model.Concept("Reading", identify_by={"v": Float})
    N.edge = model.Relationship(f"{N} precedes {N:dst}")
    N.out = model.Relationship(f"{N} follows {N:dst}")
    model.con.executemany("INSERT INTO reading VALUES (?)", [(0.0,), (0.5,), (2.25,)])
    edge, out = "rel_reading_edge_reading", "rel_reading_out_reading"
    model.con.executemany(f"INSERT INTO {edge} VALUES (?, ?)", [(0.5, -0.0), (2.25, 0.5)])
    model.con.execute(
        f"INSERT INTO {out} VALUES (0.0, 0.5)"
    )  # stored by hand, equal to a derived row
    a, b = N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.out(b, a))
    for step in (
        lambda: None,
        lambda: model.con.execute(f"INSERT INTO {edge} VALUES (0.5, 2.25)"),
        lambda: model.con.execute(f"DELETE FROM {edge} WHERE source_id = 2.25"),
    ):
        step()
        model.flush_and_evaluate()
        expected = rows(model, f"SELECT target_id, source_id FROM {edge}") | {(0.0, 0.5)}
        assert rows(model, f"SELECT * FROM {out}") == expected
        assert model.con._con.execute(f"SELECT count(*) FROM {out}").fetchone()[0] == len(expected)
