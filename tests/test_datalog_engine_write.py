"""How the in-memory evaluator writes derived pairs back: as a difference through the
table's key ("insert") or by rebuilding the table in bulk and swapping it in ("rebuild");
"auto" picks by the size of the change. Every answer is checked against a hand-written
recursive CTE, and a rebuilt table must be indistinguishable from the one it replaced."""

from __future__ import annotations

import pytest
from weighted_graph import declare_weighted_graph

from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer

DATALOG_EVALUATORS = ["memory"]
REACH = "rel_node_reach_node"
TRACK = f"__drev_derived__{REACH}__source_id_target_id"
CLOSURE = """
    WITH RECURSIVE r(s, t) AS (
        SELECT source_id, target_id FROM rel_node_edge_node
        UNION
        SELECT e.source_id, r.t FROM rel_node_edge_node e JOIN r ON r.s = e.target_id
    ) SELECT s, t FROM r
"""


def raw(model):
    """The DuckDB connection without the model's proxy, which would evaluate the rules
    before each statement: reads here see exactly what the last evaluation wrote."""
    return model.con._con


def rows(model, sql: str) -> list:
    return sorted(tuple(r) for r in raw(model).execute(sql).fetchall())


def oid(model, table: str) -> int:
    return (
        raw(model)
        .execute("SELECT table_oid FROM duckdb_tables() WHERE table_name = ?", [table])
        .fetchone()[0]
    )


def rebuild_copies_left(con) -> int:
    """How many of a rebuild's copies (of a table or its track table) remain."""
    return con.execute(
        "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE '__drev_rebuild__%'"
    ).fetchone()[0]


def reach_model(model, edges, write: str = "auto"):
    """Nodes 1..max, the given edges, and the closure `reach` by two rules."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    top = max(max(e) for e in edges)
    model.con.execute(f"INSERT INTO node SELECT range FROM range(1, {top + 1})")
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", edges)
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.edge(a, b), N.reach(b, c)).define(N.reach(a, c))
    return N


def closure_with(model, hand) -> list:
    """The closure the two rules derive when `hand` pairs are stored in reach by hand:
    facts of reach, which the recursion extends backwards along edges."""
    seeds = " UNION ".join(f"SELECT {s}, {t}" for s, t in hand)
    return rows(
        model,
        f"""
        WITH RECURSIVE r(s, t) AS (
            SELECT source_id, target_id FROM rel_node_edge_node UNION {seeds}
            UNION
            SELECT e.source_id, r.t FROM rel_node_edge_node e JOIN r ON r.s = e.target_id
        ) SELECT s, t FROM r
        """,
    )


def evaluate(model) -> None:
    model.flush_and_evaluate()


def schema(model, table: str) -> tuple:
    """Everything the catalog says about a table, but its oid."""
    con = raw(model)
    return (
        con.execute(
            "SELECT sql, comment FROM duckdb_tables() WHERE table_name = ?",
            [table],
        ).fetchall(),
        con.execute(
            "SELECT column_name, column_index, data_type, is_nullable, column_default, comment "
            "FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
            [table],
        ).fetchall(),
        con.execute(
            "SELECT constraint_type, constraint_text, constraint_column_names "
            "FROM duckdb_constraints() WHERE table_name = ? ORDER BY ALL",
            [table],
        ).fetchall(),
        con.execute(
            "SELECT index_name, is_unique, is_primary, expressions, sql FROM duckdb_indexes() "
            "WHERE table_name = ? ORDER BY ALL",
            [table],
        ).fetchall(),
    )


@pytest.mark.parametrize("write", ["rebuild", "insert"])
def test_closure_grows_and_shrinks_with_hand_stored_rows_kept(model, write):
    # a cycle 1-2-3, a self-loop at 4, a tail 4-5-6
    edges = [(1, 2), (2, 3), (3, 1), (4, 4), (4, 5), (5, 6), (3, 4)]
    N = reach_model(model, edges, write)
    # a pair stored by hand is a fact: kept through every evaluation, never taken
    model.con.execute(f"INSERT INTO {REACH} VALUES (6, 1)")
    hand = {(6, 1)}
    evaluate(model)

    def expected() -> list:
        return closure_with(model, hand)

    got = rows(model, f"SELECT * FROM {REACH}")
    assert got == expected() and (4, 4) in got and (5, 1) in got
    # a new edge grows it; deleting through the model's connection shrinks it
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (6, 7)")
    model.con.execute("INSERT INTO node VALUES (7)")
    evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == expected()
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 3 AND target_id = 4")
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 3 AND target_id = 1")
    evaluate(model)
    got = rows(model, f"SELECT * FROM {REACH}")
    assert got == expected() and (1, 4) not in got and (6, 1) in got
    # the track table lists exactly the derived rows: never the hand-stored one
    assert set(rows(model, f"SELECT * FROM {TRACK}")) == set(got) - hand
    # and what the model answers is the table
    x, y = N.ref(), N.ref()
    frame = model.where(N.reach(x, y)).select(x.id.alias("s"), y.id.alias("t")).to_df()
    assert sorted(map(tuple, frame.itertuples(index=False))) == got


def test_a_rebuilt_table_is_indistinguishable_from_the_old_one(model):
    N = reach_model(model, [(1, 2), (2, 3), (3, 1), (3, 4)], "rebuild")
    evaluate(model)
    con = raw(model)
    con.execute(f"CREATE INDEX reach_by_target ON {REACH} (target_id)")
    con.execute(f"COMMENT ON TABLE {REACH} IS 'who reaches whom'")
    con.execute(f"COMMENT ON COLUMN {REACH}.target_id IS 'it''s the end'")
    con.execute(f"CREATE VIEW reach_from_one AS SELECT target_id FROM {REACH} WHERE source_id = 1")
    model.con.execute(f"INSERT INTO {REACH} VALUES (4, 1)")  # by hand
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (4, 2)")
    before, old = schema(model, REACH), oid(model, REACH)
    evaluate(model)
    assert oid(model, REACH) != old  # it was rebuilt, not written into
    assert schema(model, REACH) == before
    assert rows(model, f"SELECT * FROM {REACH}") == closure_with(model, [(4, 1)])
    assert rows(model, "SELECT * FROM reach_from_one") == [(1,), (2,), (3,), (4,)]
    # the key holds on the new table, and the secondary index answers lookups
    with pytest.raises(Exception, match="(?i)duplicate key"):
        con.execute(f"INSERT INTO {REACH} VALUES (1, 2)")
    assert rows(model, f"SELECT source_id FROM {REACH} WHERE target_id = 4") == [
        (1,),
        (2,),
        (3,),
        (4,),
    ]
    # no copy is left behind, and the model's own queries still read the table
    assert rebuild_copies_left(con) == 0
    x = N.ref()
    assert len(model.where(N.reach(x, x)).select(x.id).to_df()) == 4


@pytest.mark.parametrize("write", ["rebuild", "insert"])
def test_a_failed_write_leaves_the_table_and_its_rows_as_they_were(model, write):
    N = reach_model(model, [(1, 2), (3, 4)], write)
    evaluate(model)
    con = raw(model)
    # an index whose expression cannot be computed for a row reaching 3: the
    # rows so far have none, the next evaluation derives (1, 3), and the index
    # refuses it part-way through the write (after the swap, on a rebuild)
    con.execute(
        f"CREATE INDEX picky ON {REACH} "
        "((CAST(CASE WHEN target_id = 3 THEN 'x' ELSE '1' END AS INTEGER)))"
    )
    model.con.execute(f"INSERT INTO {REACH} VALUES (4, 1)")
    evaluate(model)
    before = schema(model, REACH), rows(model, f"SELECT * FROM {REACH}")
    track = rows(model, f"SELECT * FROM {TRACK}")
    old = oid(model, REACH)
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (2, 3)")
    with pytest.raises(Exception, match=r"rule writing [\w.]+.*(?i:could not convert)"):
        evaluate(model)
    assert (schema(model, REACH), rows(model, f"SELECT * FROM {REACH}")) == before
    assert rows(model, f"SELECT * FROM {TRACK}") == track
    assert oid(model, REACH) == old
    assert rebuild_copies_left(con) == 0
    # once the index goes, the same evaluation writes the closure
    con.execute("DROP INDEX picky")
    evaluate(model)
    got = rows(model, f"SELECT * FROM {REACH}")
    assert got == closure_with(model, [(4, 1)]) and (1, 3) in got
    x, y = N.ref(), N.ref()
    assert len(model.where(N.reach(x, y)).select(x.id, y.id).to_df()) == len(got)


DENSE = sorted(
    {(i, i % 40 + 1) for i in range(1, 41)}
    | {(i, (i * 7) % 40 + 1) for i in range(1, 41)}
    | {(i, (i * 3) % 40 + 1) for i in range(1, 41)}
)


@pytest.mark.parametrize("edges", [[(1, 2), (2, 3), (3, 4)], DENSE], ids=["sparse", "dense"])
def test_a_failed_first_rebuild_leaves_no_copy_behind(model, edges):
    # A first evaluation writes its track table beside the table's copy: when the
    # swap then fails, neither copy is left, and nothing is tracked. (The rules
    # are evaluated once before: a failing first evaluation refuses them.)
    reach_model(model, edges, "rebuild")
    evaluate(model)
    con = raw(model)
    model.con.execute("DELETE FROM rel_node_edge_node")
    evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == rows(model, f"SELECT * FROM {TRACK}") == []
    model.con.executemany("INSERT INTO rel_node_edge_node VALUES (?, ?)", edges)
    con.execute(
        f"CREATE INDEX picky ON {REACH} "
        "((CAST(CASE WHEN target_id = 3 THEN 'x' ELSE '1' END AS INTEGER)))"
    )
    with pytest.raises(Exception, match=r"rule writing [\w.]+.*(?i:could not convert)"):
        evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == []
    assert rows(model, f"SELECT * FROM {TRACK}") == []
    assert rebuild_copies_left(con) == 0
    # once the index goes, the closure is written and tracked whole; a pair then
    # stored by hand stays through an evaluation that takes derived pairs away
    con.execute("DROP INDEX picky")
    evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == rows(model, CLOSURE)
    assert rows(model, f"SELECT * FROM {TRACK}") == rows(model, CLOSURE)
    model.con.execute("INSERT INTO node VALUES (50)")
    model.con.execute(f"INSERT INTO {REACH} VALUES (2, 50)")
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 2 AND target_id = 3")
    evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == closure_with(model, [(2, 50)])


# a sparse cycle, searched pair by pair; a dense graph (three edges a node), whose
# closure is rows of bits a rebuild would read in key order without a list of pairs
@pytest.mark.parametrize(
    "edges",
    [
        [(1, 2), (2, 3), (3, 1)],
        sorted(
            {(i, i % 40 + 1) for i in range(1, 41)}
            | {(i, (i * 7) % 40 + 1) for i in range(1, 41)}
            | {(i, (i * 3) % 40 + 1) for i in range(1, 41)}
        ),
    ],
    ids=["sparse", "dense"],
)
def test_a_table_others_depend_on_is_written_as_a_difference(model, edges):
    reach_model(model, edges, "rebuild")
    con = raw(model)
    # a foreign key naming the table: dropping it would be refused, so it is not rebuilt
    con.execute(
        f"CREATE TABLE visit (s BIGINT, t BIGINT, FOREIGN KEY (s, t) REFERENCES {REACH} (source_id, target_id))"
    )
    old = oid(model, REACH)
    evaluate(model)
    assert oid(model, REACH) == old
    assert rows(model, f"SELECT * FROM {REACH}") == rows(model, CLOSURE)
    assert rows(model, f"SELECT * FROM {TRACK}") == rows(model, CLOSURE)


def test_auto_rebuilds_a_large_write_and_writes_a_small_change_through_the_key(model):
    # a ring of 300 nodes with chords: the closure is all 90,000 pairs
    n = 300
    edges = [(i, i % n + 1) for i in range(1, n + 1)] + [
        (i, (i * 7) % n + 1) for i in range(1, n + 1, 5)
    ]
    reach_model(model, edges, "auto")
    old = oid(model, REACH)
    evaluate(model)
    rebuilt = oid(model, REACH)
    assert rebuilt != old
    assert rows(model, f"SELECT count(*) FROM {REACH}") == [(n * n,)]
    # cutting the ring at one place takes pairs away: some thousands, a small share
    model.con.execute("DELETE FROM rel_node_edge_node WHERE source_id = 150 AND target_id = 151")
    evaluate(model)
    assert oid(model, REACH) == rebuilt
    assert rows(model, f"SELECT * FROM {REACH}") == rows(model, CLOSURE)


def test_a_rebuild_of_several_row_groups_writes_every_pair_once(model):
    # 700 nodes on a ring with chords, one pair stored by hand: 490,000 pairs, which
    # DuckDB's threads read from memory in blocks of a row group each
    n = 700
    edges = {(i, i % n + 1) for i in range(1, n + 1)} | {
        (i, (i * 5) % n + 1) for i in range(1, n + 1, 3)
    }
    reach_model(model, sorted(edges), "rebuild")
    raw(model).execute(f"INSERT INTO {REACH} VALUES (1, 1)")
    evaluate(model)
    assert rows(model, f"SELECT * FROM {REACH}") == rows(model, CLOSURE)
    assert rows(model, f"SELECT count(*) FROM {TRACK}") == [(n * n - 1,)]
    # the engine let go of insertion order for its own statement only
    other = raw(model).cursor()
    assert other.execute("SELECT current_setting('preserve_insertion_order')").fetchall() == [
        (True,)
    ]


def test_a_bad_write_setting_is_refused(model):
    reach_model(model, [(1, 2)], "fastest")
    with pytest.raises(Exception, match="must be 'auto', 'rebuild' or 'insert'"):
        model.con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()


def test_a_fold_that_fails_leaves_every_value_as_it_was(model):
    N, E = declare_weighted_graph(model, 3, [(1, 2, 1.0), (2, 3, 1.0)])
    N.score = model.Property(f"{N} scores {Float:score}")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.score(1.0))
    model.where(e.src == a, e.dst == b).define(b.score(agg.sum(a.score + e.w)))
    evaluate(model)
    settled = rows(model, "SELECT id, score FROM node")
    assert settled == [(1, 1.0), (2, 2.0), (3, 3.0)]
    # closing the cycle makes the sums grow without end: refused, and nothing written
    model.define(E.new(id=3, src=N.lookup(id=3), dst=N.lookup(id=1), w=1.0))
    with pytest.raises(Exception, match=r"rule writing [\w.]+ reached no fixpoint"):
        evaluate(model)
    assert rows(model, "SELECT id, score FROM node") == settled


@pytest.mark.parametrize("write", ["rebuild", "insert"])
def test_a_join_written_back_keeps_the_rows_stored_by_hand(model, write):
    # same generation on a small tree: a join of three atoms, not a closure, written
    # first into an empty table, then around a row stored by hand
    N = model.Concept("Node", identify_by={"id": Integer})
    N.parent = model.Relationship(f"{N} has parent {N:dst}")
    N.sg = model.Relationship(f"{N} is of the same generation as {N:dst}")
    model.con.execute("INSERT INTO node SELECT range FROM range(1, 8)")
    model.con.execute("INSERT INTO rel_node_parent_node SELECT range, range // 2 FROM range(2, 8)")
    model.con.execute(f"SET drev_datalog_write = '{write}'")
    a, b, p, q = N.ref(), N.ref(), N.ref(), N.ref()
    model.where(N.parent(a, p), N.parent(b, p), a != b).define(N.sg(a, b))
    model.where(N.parent(a, p), N.parent(b, q), N.sg(p, q)).define(N.sg(a, b))
    sg = "rel_node_sg_node"

    def expected(hand: set) -> list:
        seeds = "".join(f" UNION SELECT {s}, {t}" for s, t in hand)
        return rows(
            model,
            f"""
            WITH RECURSIVE sg(x, y) AS (
                SELECT a.source_id, b.source_id FROM rel_node_parent_node a
                JOIN rel_node_parent_node b ON a.target_id = b.target_id
                AND a.source_id <> b.source_id{seeds}
                UNION
                SELECT a.source_id, b.source_id FROM sg
                JOIN rel_node_parent_node a ON a.target_id = sg.x
                JOIN rel_node_parent_node b ON b.target_id = sg.y
            ) SELECT x, y FROM sg
            """,
        )

    evaluate(model)
    assert rows(model, f"SELECT * FROM {sg}") == expected(set()) and len(expected(set())) == 14
    # a row stored by hand (a fact: 3's child meets 1's), a new leaf under 4, and 7
    # cut from the tree: its pairs go, the others stay or come
    model.con.execute(f"INSERT INTO {sg} VALUES (3, 1)")
    model.con.execute("INSERT INTO node VALUES (8)")
    model.con.execute("INSERT INTO rel_node_parent_node VALUES (8, 4)")
    model.con.execute("DELETE FROM rel_node_parent_node WHERE source_id = 7")
    evaluate(model)
    got = rows(model, f"SELECT * FROM {sg}")
    assert got == expected({(3, 1)}) and (3, 1) in got and (6, 2) in got and (7, 6) not in got
    track = f"__drev_derived__{sg}__source_id_target_id"
    assert set(rows(model, f"SELECT * FROM {track}")) == set(got) - {(3, 1)}
