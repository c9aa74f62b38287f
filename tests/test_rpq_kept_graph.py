"""Regular path queries over a kept graph: new sources and writes to the edges.

A random graph large enough to hold one large strongly connected component,
so that searches from new sources run through what the engine keeps for it,
and writes that name only nodes the graph already has, so that the kept graph
is updated rather than built again. Every answer is checked against a
recursive CTE over the same tables.
"""

from __future__ import annotations

import json
import random

import duckdb
import pytest

from korvo_duckdb import rpq
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer, String

NODES = 3000
A, B = "rel_node_a_node", "rel_node_b_node"

REACHABLE_CTE = f"""
WITH RECURSIVE r(node) AS (
    SELECT target_id FROM {A} WHERE source_id = $src
    UNION
    SELECT e.target_id FROM r JOIN {B} AS e ON e.source_id = r.node
) SELECT $src AS src, node AS dst FROM r
"""

SHORTEST_CTE = f"""
WITH RECURSIVE r(node, length) USING KEY (node) AS (
    SELECT DISTINCT target_id, 1 FROM {A} WHERE source_id = $src
    UNION
    SELECT e.target_id, r.length + 1
    FROM r JOIN {B} AS e ON e.source_id = r.node
    WHERE NOT EXISTS (SELECT 1 FROM recurring.r AS seen WHERE seen.node = e.target_id)
) SELECT $src AS src, node AS dst, length FROM r
"""


def random_graph(name: str, seed: int, connection=None):
    model = Model(name, connection=connection)
    node = model.Concept("Node", identify_by={"id": Integer})
    node.a = model.Relationship(f"{node} a {node:dst}")
    node.b = model.Relationship(f"{node} b {node:dst}")
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range({NODES})")
    con.execute(f"SELECT setseed({seed / 100})")
    for table in (A, B):
        # Every node has a b edge out, so each stays an end whatever one write removes.
        con.execute(
            f"INSERT INTO {table} SELECT DISTINCT range, (random() * {NODES})::BIGINT % {NODES} "
            f"FROM range({NODES})"
        )
        con.execute(
            f"INSERT OR IGNORE INTO {table} SELECT DISTINCT (random() * {NODES})::BIGINT % {NODES}, "
            f"(random() * {NODES})::BIGINT % {NODES} FROM range({NODES // 2})"
        )
    return model, node


def rows(frame) -> list[tuple]:
    return sorted(map(tuple, frame.itertuples(index=False, name=None)))


def cte_rows(model, sql: str, sources: list[int]) -> list[tuple]:
    raw = model.con._con
    found = []
    for source in sources:
        found += [tuple(row) for row in raw.execute(sql, {"src": source}).fetchall()]
    return sorted(found)


def stats(model) -> dict:
    text = model.con._con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
    return json.loads(text)["graphs"]


def test_new_sources_through_a_kept_component_answer_like_the_cte():
    model, node = random_graph("rpq_kept_component", 7)
    pattern = node.a >> rpq.star(node.b)

    def reachable(sources: list[int]):
        walk = model.rpq(sources, pattern, selector="REACHABLE").paths()
        return model.select(walk.src, walk.dst)

    rng = random.Random(7)
    fresh = rng.sample(range(NODES), 12)
    # One search keeps the graph; the next ones run through the component's
    # closure, each with its own way into it (and its own targets met before).
    for source in fresh:
        assert rows(reachable([source]).to_df()) == cte_rows(model, REACHABLE_CTE, [source])
    assert max(len(cte_rows(model, REACHABLE_CTE, [s])) for s in fresh) > NODES // 4
    # The statement's own text, run directly, as a caller of to_sql would.
    text = reachable([fresh[0] + 1]).to_sql()
    assert rows(model.con._con.execute(text).df()) == cte_rows(model, REACHABLE_CTE, [fresh[0] + 1])
    # Several sources in one search, repeated and one no edge names.
    several = [fresh[0], 11, 12, 11, NODES + 3]
    assert rows(reachable(several).to_df()) == cte_rows(model, REACHABLE_CTE, sorted(set(several)))
    # Lengths read: the least ones, never a closure's.
    walk = model.rpq([fresh[1] + 1], pattern, selector="REACHABLE").paths()
    got = rows(model.select(walk.src, walk.dst, walk.length).to_df())
    assert got == cte_rows(model, SHORTEST_CTE, [fresh[1] + 1])


CYCLE, CHAIN = 2000, 1600  # both past the least component a closure is built for


def cycle_and_chain(name: str, cycle: bool):
    """A b-chain of CHAIN nodes from 2000 on, entered by an a edge from 5000 + j
    to its node 2000 + j; with `cycle`, a b-cycle with chords over the nodes
    below CYCLE, whose node 0 leads to a short tail (3900-3909), each cycle
    node k * 150 entered by an a edge from 6000 + k; and 7000, which reaches
    two nodes (7001 and 7002) and no more."""
    model = Model(name)
    node = model.Concept("Node", identify_by={"id": Integer})
    node.a = model.Relationship(f"{node} a {node:dst}")
    node.b = model.Relationship(f"{node} b {node:dst}")
    con = model.con
    con.execute("INSERT INTO node SELECT range FROM range(8000)")
    con.execute(f"INSERT INTO {B} SELECT 2000 + range, 2001 + range FROM range({CHAIN - 1})")
    con.execute(f"INSERT INTO {A} SELECT 5000 + range, 2000 + range FROM range(8)")
    con.execute(f"INSERT INTO {A} VALUES (7000, 7001)")
    con.execute(f"INSERT INTO {B} VALUES (7001, 7002), (7002, 7001)")
    if cycle:
        con.execute(f"INSERT INTO {B} SELECT range, (range + 1) % {CYCLE} FROM range({CYCLE})")
        con.execute(
            f"INSERT OR IGNORE INTO {B} SELECT range, (range * 7 + 3) % {CYCLE} FROM range(0, {CYCLE}, 5)"
        )
        con.execute(f"INSERT INTO {B} VALUES (0, 3900)")
        con.execute(f"INSERT INTO {B} SELECT 3900 + range, 3901 + range FROM range(9)")
        con.execute(f"INSERT INTO {A} SELECT 6000 + range, range * 150 FROM range(8)")
        con.execute(f"INSERT INTO {A} VALUES (6000, 3903)")  # a target met before the component
    return model, node


def closure_counts(model) -> dict:
    return json.loads(model.con._con.execute("SELECT drev_rpq_closure_counts()").fetchall()[0][0])


def ask_each(model, node, sources: list[int]) -> None:
    pattern = node.a >> rpq.star(node.b)
    for source in sources:
        walk = model.rpq([source], pattern, selector="REACHABLE").paths()
        got = rows(model.select(walk.src, walk.dst).to_df())
        assert got == cte_rows(model, REACHABLE_CTE, [source]), f"REACHABLE from {source}"


def test_a_small_component_found_first_leaves_the_large_one_to_a_later_source():
    # The first fresh source reaches two nodes; the second a long chain, whose
    # component is one node. The sources into the cycle that follow still build
    # its closure and run through it.
    model, node = cycle_and_chain("rpq_closure_retried", cycle=True)
    before = closure_counts(model)
    ask_each(model, node, [7000, 5000])
    assert closure_counts(model) == {"builds": before["builds"] + 1, "searches": before["searches"]}
    ask_each(model, node, [6000 + k for k in range(8)])
    after = closure_counts(model)
    assert after["builds"] == before["builds"] + 2
    assert after["searches"] == before["searches"] + 8


def test_a_graph_with_no_large_component_stops_building_closures():
    model, node = cycle_and_chain("rpq_closure_given_up", cycle=False)
    before = closure_counts(model)["builds"]
    # The first fresh search only notes the graph; each chain source after it
    # builds a closure around a one-node component, until the engine gives up.
    ask_each(model, node, [7000] + [5000 + j for j in range(8)])
    assert closure_counts(model)["builds"] == before + 4


@pytest.mark.parametrize("write", ["insert", "delete", "move end", "relabel"])
def test_a_written_edge_updates_the_kept_walk_graph(write):
    model, node = random_graph(f"rpq_kept_update_{write.replace(' ', '_')}", 11)
    pattern = node.a >> rpq.star(node.b)
    sources = [5, 17, 2900]
    reach = model.rpq(sources, pattern, selector="REACHABLE").paths()
    reach_query = model.select(reach.src, reach.dst)
    short = model.rpq(sources, pattern).paths()
    short_query = model.select(short.src, short.dst, short.length)

    def check() -> None:
        assert rows(reach_query.to_df()) == cte_rows(model, REACHABLE_CTE, sources)
        assert rows(short_query.to_df()) == cte_rows(model, SHORTEST_CTE, sources)

    check()
    before = stats(model)["updates"]
    con = model.con
    edges = con.execute(f"SELECT source_id, target_id FROM {B} ORDER BY ALL").fetchall()
    rng = random.Random(write)
    for _ in range(3):
        source, target = rng.choice(edges)
        if write == "insert":
            con.execute(f"INSERT OR IGNORE INTO {B} VALUES (?, ?)", [source, rng.randrange(NODES)])
        elif write == "delete":
            # A node keeps an end elsewhere (its a edge out), so no node goes.
            con.execute(f"DELETE FROM {B} WHERE source_id = ? AND target_id = ?", [source, target])
        elif write == "move end":
            con.execute(
                f"UPDATE {B} SET target_id = ? WHERE source_id = ? AND target_id = ?",
                [rng.randrange(NODES), source, target],
            )
        else:
            con.execute(f"DELETE FROM {B} WHERE source_id = ? AND target_id = ?", [source, target])
            con.execute(f"INSERT OR IGNORE INTO {A} VALUES (?, ?)", [source, target])
        check()
    assert stats(model)["updates"] >= before + 3


def test_an_edge_to_a_new_node_builds_the_walk_graph_again():
    model, node = random_graph("rpq_kept_new_node", 13)
    walk = model.rpq([5], node.a >> rpq.star(node.b), selector="REACHABLE").paths()
    query = model.select(walk.src, walk.dst)
    assert rows(query.to_df()) == cte_rows(model, REACHABLE_CTE, [5])
    before = stats(model)["updates"]
    reached = rows(query.to_df())[0][1]
    model.con.execute(f"INSERT INTO {B} VALUES (?, ?)", [reached, NODES + 40])
    assert rows(query.to_df()) == cte_rows(model, REACHABLE_CTE, [5])
    assert (5, NODES + 40) in rows(query.to_df())
    assert stats(model)["updates"] == before


def test_a_statement_run_where_no_epoch_is_held_keys_its_graph_by_the_rows_it_read():
    """Over a connection handed in, which others may write at any time, the
    library holds no epoch: each statement reads the edges, and the search finds
    the graph kept for equal rows, or updates the one its SQL built before."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model, node = random_graph("rpq_kept_rows_key", 17, connection=con)
    pattern = node.a >> rpq.star(node.b)

    def text(source: int) -> str:
        walk = model.rpq([source], pattern, selector="REACHABLE").paths()
        return model.select(walk.src, walk.dst).to_sql()

    def check(on, source: int) -> None:
        got = sorted(map(tuple, on.execute(text(source)).fetchall()))
        want = sorted(map(tuple, on.execute(REACHABLE_CTE, {"src": source}).fetchall()))
        assert got == want, f"REACHABLE from {source}"

    other = con.cursor()
    check(con, 5)
    built = stats(model)
    # Other sources and another connection, over the same rows: no graph is built again.
    for source in (6, 7):
        check(other, source)
    assert stats(model)["graphs"] == built["graphs"]
    assert stats(model)["hits"] >= built["hits"] + 2
    # A write on another connection: the graph is updated from the one its SQL built.
    edge = con.execute(f"SELECT source_id, target_id FROM {B} ORDER BY ALL LIMIT 1").fetchone()
    other.execute(f"DELETE FROM {B} WHERE source_id = ? AND target_id = ?", list(edge))
    other.execute(f"INSERT OR IGNORE INTO {A} VALUES (?, ?)", list(edge))
    check(con, 5)
    assert stats(model)["updates"] == built["updates"] + 1
    # Inside a transaction its own uncommitted writes; after the rollback the rows
    # before it, whose graph is still kept.
    other.execute("BEGIN")
    other.execute(f"DELETE FROM {B} WHERE source_id < {NODES // 2}")
    check(other, 5)
    check(con, 5)
    other.execute("ROLLBACK")
    before = stats(model)["graphs"]
    check(other, 5)
    assert stats(model)["graphs"] == before
    # A hop-bounded walk's search keys its graph the same way, inside a transaction too.
    u, v = node.ref(), node.ref()
    walk = model.path(u, node.b.repeat(1, 2), v).all_paths()
    walks = model.select(u.id.alias("s"), v.id.alias("t"), walk.path_id).to_sql()
    hops = f"""
        SELECT e1.source_id, e1.target_id FROM {B} AS e1 WHERE e1.source_id < 40
        UNION ALL
        SELECT e1.source_id, e2.target_id FROM {B} AS e1 JOIN {B} AS e2 ON e2.source_id = e1.target_id
        WHERE e1.source_id < 40
    """
    for on in (con, other):
        on.execute("BEGIN")
        on.execute(f"DELETE FROM {B} WHERE source_id % 3 = 0")
        got = on.execute(
            f"SELECT s, t, count(DISTINCT path_id) FROM ({walks}) WHERE s < 40 GROUP BY ALL"
        )
        got = sorted(got.fetchall())
        want = on.execute(f"SELECT source_id, target_id, count(*) FROM ({hops}) GROUP BY ALL")
        assert got == sorted(want.fetchall())
        on.execute("ROLLBACK")


@pytest.mark.parametrize("handed_in", [False, True])
def test_the_librarys_own_question_where_no_epoch_is_held_answers_its_snapshots_rows(handed_in):
    """Inside a transaction on the model's connection, or over a connection handed
    in, the library's own statement keys the walk's graph by the tables' row
    prints: each answer is its snapshot's, through writes inside the transaction,
    a rollback, and writes made around the model."""
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"}) if handed_in else None
    model, node = random_graph(f"rpq_row_prints_{handed_in}", 19, connection=con)
    pattern = node.a >> rpq.star(node.b)
    sources = [5, 17, 2900]
    walk = model.rpq(sources, pattern, selector="REACHABLE").paths()
    query = model.select(walk.src, walk.dst)

    def check() -> None:
        assert rows(query.to_df()) == cte_rows(model, REACHABLE_CTE, sources)

    check()
    model.con.execute("BEGIN")
    check()  # the graph kept for these rows
    model.con.execute(f"DELETE FROM {B} WHERE source_id % 2 = 0")
    check()
    model.con.execute(
        f"INSERT OR IGNORE INTO {A} SELECT target_id, source_id FROM {A} WHERE source_id < 50"
    )
    check()
    model.con.execute("ROLLBACK")
    check()
    if handed_in:
        con.execute(f"DELETE FROM {B} WHERE target_id % 3 = 0")  # the model never sees it
        check()


def test_a_text_run_directly_keeps_its_graph_within_its_connections_budget():
    model, node = random_graph("rpq_text_budget", 23)
    walk = model.rpq([5], node.a >> rpq.star(node.b), selector="REACHABLE").paths()
    text = model.select(walk.src, walk.dst).to_sql()
    raw = model.con._con
    starved = raw.cursor()
    starved.execute("SET drev_graph_cache_bytes = 0")
    assert rows(starved.execute(text).df()) == cte_rows(model, REACHABLE_CTE, [5])
    assert stats(model)["graphs"] == 0
    assert rows(raw.execute(text).df()) == cte_rows(model, REACHABLE_CTE, [5])
    assert stats(model)["graphs"] == 1


def test_a_text_run_directly_before_any_run_keeps_its_graph_and_reads_the_rows_after_writes():
    model, node = random_graph("rpq_text_first", 29)
    pattern = node.a >> rpq.star(node.b)
    raw = model.con._con

    def text(source: int) -> str:
        walk = model.rpq([source], pattern, selector="REACHABLE").paths()
        return model.select(walk.src, walk.dst).to_sql()

    def check(on, sql: str, source: int) -> None:
        want = sorted(map(tuple, on.execute(REACHABLE_CTE, {"src": source}).fetchall()))
        assert rows(on.execute(sql).df()) == want, f"REACHABLE from {source}"

    def key() -> str:
        return raw.execute("SELECT drev_table_epochs_key('k', ?, ?)", [A, B]).fetchone()[0]

    first = text(5)
    # No run through the library yet: the text itself has the epochs held, so
    # it keys its graph by them rather than by a pass over every edge.
    assert key() != "k:rows"
    check(raw, first, 5)
    check(raw, text(6), 6)
    assert stats(model)["graphs"] == 1
    # A write through the model's connection drops them: the same text reads the rows.
    model.con.execute(f"DELETE FROM {B} WHERE source_id % 5 = 0")
    assert key() == "k:rows"
    check(raw, first, 5)
    check(raw, text(5), 5)
    # A cursor's transaction: its own uncommitted rows inside, the committed ones
    # outside, and after the rollback the rows before it.
    cursor = model.con.cursor()
    cursor.execute("BEGIN")
    cursor.execute(
        f"INSERT OR IGNORE INTO {A} SELECT target_id, source_id FROM {B} WHERE source_id < 400"
    )
    inside = text(7)
    assert key() == "k:rows"
    check(cursor, inside, 7)
    check(raw, inside, 7)
    cursor.execute("ROLLBACK")
    check(raw, inside, 7)
    check(cursor, text(7), 7)


def test_a_union_text_run_directly_first_keeps_its_graph_as_a_query_text_does():
    model, node = random_graph("rpq_union_text_first", 31)
    pattern = node.a >> rpq.star(node.b)
    raw = model.con._con
    walks = [model.rpq([s], pattern, selector="REACHABLE").paths() for s in (5, 6)]
    sql = model.union(*(model.select(w.src, w.dst) for w in walks)).to_sql()
    key = raw.execute("SELECT drev_table_epochs_key('k', ?, ?)", [A, B]).fetchone()[0]
    assert key != "k:rows"

    def want() -> list:
        reached = raw.execute(REACHABLE_CTE, {"src": 5}).fetchall()
        reached += raw.execute(REACHABLE_CTE, {"src": 6}).fetchall()
        return sorted(set(map(tuple, reached)))

    assert sorted(set(rows(raw.execute(sql).df()))) == want()
    model.con.execute(f"DELETE FROM {B} WHERE source_id % 3 = 0")
    assert sorted(set(rows(raw.execute(sql).df()))) == want()


def test_text_keyed_ends_come_back_as_text():
    model = Model("rpq_text_ends")
    city = model.Concept("City", identify_by={"name": String})
    city.road = model.Relationship(f"{city} road {city:dst}")
    roads = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("e", "a")]
    model.con.execute("INSERT INTO city SELECT unnest(['a', 'b', 'c', 'd', 'e'])")
    model.con.executemany("INSERT INTO rel_city_road_city VALUES (?, ?)", roads)
    walk = model.rpq(["b", "e", "zz"], rpq.plus(city.road), selector="REACHABLE").paths()
    query = model.select(walk.src, walk.dst)
    want = sorted((s, t) for s in ("b", "e") for t in ("a", "b", "c", "d"))
    assert rows(query.to_df()) == want
    assert rows(model.con._con.execute(query.to_sql()).df()) == want


def test_text_keyed_sources_through_a_kept_component_answer_like_the_cte():
    # Text node values are written one by one, not copied from the closure.
    model = Model("rpq_text_component")
    node = model.Concept("Node", identify_by={"id": String})
    node.a = model.Relationship(f"{node} a {node:dst}")
    node.b = model.Relationship(f"{node} b {node:dst}")
    con = model.con
    con.execute(f"INSERT INTO node SELECT 'n' || range FROM range({NODES})")
    con.execute("SELECT setseed(0.3)")
    pick = f"'n' || ((random() * {NODES})::BIGINT % {NODES})"
    for table in (A, B):
        con.execute(f"INSERT INTO {table} SELECT DISTINCT 'n' || range, {pick} FROM range({NODES})")
        con.execute(
            f"INSERT OR IGNORE INTO {table} SELECT DISTINCT {pick}, {pick} FROM range({NODES // 2})"
        )
    pattern = node.a >> rpq.star(node.b)
    before = closure_counts(model)["searches"]
    for source in (f"n{s}" for s in random.Random(3).sample(range(NODES), 6)):
        walk = model.rpq([source], pattern, selector="REACHABLE").paths()
        query = model.select(walk.src, walk.dst)
        want = cte_rows(model, REACHABLE_CTE, [source])
        assert rows(query.to_df()) == want, f"REACHABLE from {source}"
        assert rows(model.con._con.execute(query.to_sql()).df()) == want
    assert closure_counts(model)["searches"] > before


def test_a_text_over_more_edge_tables_than_one_key_call_takes_answers_like_the_cte():
    # Nine relationships: past the tables one key call names, the key is written
    # out call by call; the text run directly still keeps and finds its graph.
    model = Model("rpq_many_tables")
    node = model.Concept("Node", identify_by={"id": Integer})
    labels = [f"r{i}" for i in range(9)]
    for name in labels:
        setattr(node, name, model.Relationship(f"{node} {name} {node:dst}"))
    model.con.execute("INSERT INTO node SELECT range FROM range(40)")
    tables = [f"rel_node_{name}_node" for name in labels]
    for i, table in enumerate(tables):
        model.con.execute(
            f"INSERT INTO {table} SELECT range, (range * {i + 2} + 1) % 40 FROM range(40) "
            f"WHERE range % 9 = {i}"
        )
    pattern = rpq.plus(rpq.alt(*(getattr(node, name) for name in labels)))
    walk = model.rpq([3], pattern, selector="REACHABLE").paths()
    text = model.select(walk.src, walk.dst).to_sql()
    assert "drev_table_epochs_key(" not in text  # the fallback this test is for
    edges = " UNION ALL ".join(f"SELECT source_id, target_id FROM {t}" for t in tables)
    cte = f"""
        WITH RECURSIVE r(node) AS (
            SELECT target_id FROM ({edges}) WHERE source_id = 3
            UNION SELECT e.target_id FROM r JOIN ({edges}) AS e ON e.source_id = r.node
        ) SELECT 3, node FROM r"""
    raw = model.con._con
    for _ in range(2):
        assert rows(raw.execute(text).df()) == sorted(raw.execute(cte).fetchall())
    # Through the model's connection, which drops the epochs its text had held.
    model.con.execute(f"DELETE FROM {tables[3]}")
    assert rows(raw.execute(text).df()) == sorted(raw.execute(cte).fetchall())
    assert stats(model)["hits"] >= 1
