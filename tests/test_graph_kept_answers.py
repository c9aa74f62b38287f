"""A question asked again over an unchanged graph reads the answer the engine kept.

Where the model opened its database itself, a graph-algorithm call that names no
node set, or names its nodes by key, is answered, once its graph's epochs are
held, by a statement reading the kept graph by its key alone (no key computed,
no gated reads): the answer kept, or the call run over the kept graph. The
engine's graph cache counts a hit each time a statement asks for its kept graph
and a miss each time one reads its rows; a kept answer read as it is asks for
none, so an unchanged hit count shows that road was taken. Every answer is checked against hand-written SQL or networkx over the
same rows, also after writes that move the graph's epochs.
"""

from __future__ import annotations

import json

import duckdb
import networkx as nx
import numpy as np
import pandas as pd
import pytest

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

LINKS_SQL = """
    SELECT s.target_id AS a, d.target_id AS b FROM link AS l
    JOIN rel_link_src_node AS s ON s.source_id = l.id
    JOIN rel_link_dst_node AS d ON d.source_id = l.id
"""
# Out-degree per node row: an end no row lists is a node of the graph, not of the answer.
DEGREE_SQL = f"""
    SELECT n.id, count(e.a) AS degree FROM node AS n LEFT JOIN ({LINKS_SQL}) AS e ON e.a = n.id
    GROUP BY n.id
"""


def links_model(name: str, nodes: int, links: list[tuple[int, int]]):
    model = Model(name)
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    graph = Graph(
        model,
        directed=True,
        weighted=False,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
    )
    con = model.con
    con.execute(f"INSERT INTO node SELECT range FROM range({nodes})")
    for i, (a, b) in enumerate(links):
        add_link(con, i, a, b)
    return model, graph


def add_link(con, link_id: int, a: int, b: int) -> None:
    con.execute("INSERT INTO link VALUES (?)", [link_id])
    con.execute("INSERT INTO rel_link_src_node VALUES (?, ?)", [link_id, a])
    con.execute("INSERT INTO rel_link_dst_node VALUES (?, ?)", [link_id, b])


def graph_hits(model) -> int:
    stats = model.con._con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
    return json.loads(stats)["graphs"]["hits"]


def by_node(frame: pd.DataFrame) -> dict:
    return dict(zip(frame.iloc[:, 0].tolist(), frame.iloc[:, 1].tolist(), strict=True))


def hand_degrees(model) -> dict:
    return by_node(model.con.execute(DEGREE_SQL).df())


def hand_components(model) -> list[list]:
    """The graph's weak components, each cut to the nodes the node rows list."""
    listed = {row[0] for row in model.con.execute("SELECT id FROM node").fetchall()}
    peer = nx.DiGraph()
    peer.add_nodes_from(listed)
    peer.add_edges_from(model.con.execute(LINKS_SQL).fetchall())
    cut = (sorted(c & listed) for c in nx.weakly_connected_components(peer))
    return sorted(c for c in cut if c)


def components_of(frame: pd.DataFrame) -> list[list]:
    groups: dict = {}
    for node, label in by_node(frame).items():
        groups.setdefault(label, []).append(node)
    return sorted(map(sorted, groups.values()))


def test_asked_again_the_kept_answer_answers_without_asking_for_the_graph():
    # Node 9 is an end no node row lists: the listed answer leaves it out.
    model, graph = links_model("kept_answers_roads", 8, [(0, 1), (1, 2), (2, 0), (3, 4), (5, 9)])
    model.con.execute("DELETE FROM node WHERE id = 9")
    edges = int(model.con.execute(f"SELECT count(*) FROM ({LINKS_SQL})").fetchall()[0][0])
    questions = {
        "degree": (lambda: by_node(graph.outdegree().to_df()), lambda: hand_degrees(model)),
        "components": (
            lambda: components_of(graph.weakly_connected_component().to_df()),
            lambda: hand_components(model),
        ),
        "edges": (lambda: int(graph.num_edges().to_df().iloc[0, 0]), lambda: edges),
    }
    for name, (ask, expected) in questions.items():
        first = ask()  # reads the rows (or the kept graph) and keeps the answer
        hits = graph_hits(model)
        again = ask()
        assert graph_hits(model) == hits, f"{name}: asked again, it asked for its graph"
        assert first == again == expected(), name


def test_a_filtered_question_over_a_kept_answer_answers_as_plain_sql():
    model, graph = links_model("kept_answers_filtered", 6, [(0, 1), (0, 2), (0, 3), (1, 2), (4, 5)])
    node, degree = graph.Node.ref(), Integer.ref("degree")
    query = model.select(node.id, degree).where(graph.outdegree()(node, degree), degree >= 1)
    want = {n: d for n, d in hand_degrees(model).items() if d >= 1}
    assert by_node(query.to_df()) == want
    hits = graph_hits(model)
    assert by_node(query.to_df()) == want
    assert graph_hits(model) == hits


@pytest.mark.parametrize("seed", [3, 11])
def test_writes_between_questions_move_the_answer_and_a_repeat_reads_it_kept(seed):
    rng = np.random.default_rng(seed)
    nodes = 30
    links = [tuple(int(x) for x in rng.integers(0, nodes, 2)) for _ in range(40)]
    model, graph = links_model(f"kept_answers_writes_{seed}", nodes, links)
    next_id = len(links)
    for step in range(8):
        if step % 3 == 2:
            victim = int(model.con.execute("SELECT min(id) FROM link").fetchall()[0][0])
            for table in ("rel_link_src_node", "rel_link_dst_node"):
                model.con.execute(f"DELETE FROM {table} WHERE source_id = ?", [victim])
            model.con.execute("DELETE FROM link WHERE id = ?", [victim])
        else:
            a, b = (int(x) for x in rng.integers(0, nodes, 2))
            add_link(model.con, next_id, a, b)
            next_id += 1
        want = hand_degrees(model)
        assert by_node(graph.outdegree().to_df()) == want, step
        hits = graph_hits(model)
        assert by_node(graph.outdegree().to_df()) == want, step
        assert graph_hits(model) == hits, step


def test_text_keys_and_a_transaction_keep_their_answers_right():
    model = Model("kept_answers_text")
    graph = Graph(model, directed=False, weighted=False)
    model.define(*(graph.Node.new(id=name) for name in "abcde"))
    roads = model.data(pd.DataFrame({"a": ["a", "b", "d"], "b": ["b", "c", "e"]}))
    model.define(
        graph.Edge.new(src=graph.Node.lookup(id=roads.a), dst=graph.Node.lookup(id=roads.b))
    )
    want = {"a": 1, "b": 2, "c": 1, "d": 1, "e": 1}
    assert by_node(graph.degree().to_df()) == want
    hits = graph_hits(model)
    assert by_node(graph.degree().to_df()) == want
    assert graph_hits(model) == hits
    # Inside a transaction no epoch is held: the rows key the graph, and the
    # transaction's own write is seen.
    model.con.begin()
    model.define(graph.Node.new(id="f"))
    model.con.execute(
        "INSERT INTO edge SELECT 'extra'; "
        "INSERT INTO rel_edge_src_node SELECT 'extra', 'e'; "
        "INSERT INTO rel_edge_dst_node SELECT 'extra', 'f'"
    )
    assert by_node(graph.degree().to_df()) == {**want, "e": 2, "f": 1}
    model.con.rollback()
    assert by_node(graph.degree().to_df()) == want


def graph_misses(model) -> int:
    stats = model.con._con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
    return json.loads(stats)["graphs"]["misses"]


def hand_hops(model, sources) -> dict:
    """Hops from any of `sources` (node rows only) to each node row, by networkx."""
    listed = {row[0] for row in model.con.execute("SELECT id FROM node").fetchall()}
    peer = nx.DiGraph(model.con.execute(LINKS_SQL).fetchall())
    peer.add_nodes_from(listed)
    hops: dict = {}
    for source in set(sources) & listed:
        for node, length in nx.single_source_shortest_path_length(peer, source).items():
            hops[node] = min(hops.get(node, length), length)
    return {node: float(length) for node, length in hops.items() if node in listed}


@pytest.mark.parametrize(
    ("name", "sources"),
    [
        ("one listed node", [0]),
        ("its reach through an unlisted end", [5]),
        ("an end no node row lists", [9]),
        ("no node at all", [42]),
        ("several nodes", [3, 0, 42]),
    ],
)
def test_a_node_named_by_key_is_answered_over_the_kept_graph(name, sources):
    model, graph = links_model(
        "kept_answers_sources", 8, [(0, 1), (1, 2), (2, 0), (3, 4), (5, 9), (9, 6)]
    )
    model.con.execute("DELETE FROM node WHERE id = 9")
    graph.outdegree().to_df()  # builds and keeps the graph
    a, b, hops = graph.Node.ref(), graph.Node.ref(), Float.ref("hops")
    named = a.id == sources[0] if len(sources) == 1 else a.id.isin(sources)

    def ask() -> dict:
        return by_node(
            model.select(b.id, hops).where(graph.distance(from_=a)(a, b, hops), named).to_df()
        )

    misses, hits = graph_misses(model), graph_hits(model)
    assert ask() == hand_hops(model, sources), name
    # The kept graph ran the call (a hit) and no statement read its rows (no miss);
    # asked again, the answer kept is read as it is.
    assert (graph_misses(model), graph_hits(model)) == (misses, hits + 1), name
    assert ask() == hand_hops(model, sources), name
    assert (graph_misses(model), graph_hits(model)) == (misses, hits + 1), name
    # A write moves the graph's key: the next question reads the rows again.
    add_link(model.con, 100, 4, 5)
    assert ask() == hand_hops(model, sources), name
    assert graph_misses(model) > misses, name


def test_a_node_named_beyond_its_key_or_by_text_is_answered_as_its_rows_say():
    model = Model("kept_answers_text_sources")
    graph = Graph(model, directed=False, weighted=False)
    model.define(*(graph.Node.new(id=name) for name in "abcde"))
    roads = model.data(pd.DataFrame({"a": ["a", "b", "d"], "b": ["b", "c", "e"]}))
    model.define(
        graph.Edge.new(src=graph.Node.lookup(id=roads.a), dst=graph.Node.lookup(id=roads.b))
    )
    graph.degree().to_df()
    a, b, hops = graph.Node.ref(), graph.Node.ref(), Float.ref("hops")

    def rows(named) -> set:
        frame = model.select(b.id, hops).where(graph.distance(from_=a)(a, b, hops), named).to_df()
        return set(map(tuple, frame.itertuples(index=False)))

    misses, hits = graph_misses(model), graph_hits(model)
    assert rows(a.id == "b") == {("a", 1.0), ("b", 0.0), ("c", 1.0)}
    assert (graph_misses(model), graph_hits(model)) == (misses, hits + 1)
    # Not by key alone: the set's rows are read, over the same kept graph.
    assert rows(a.id > "c") == {("d", 0.0), ("e", 1.0), ("e", 0.0), ("d", 1.0)}
    assert graph_misses(model) == misses


@pytest.mark.parametrize(
    "sets",
    ["\x1e", "7\x1fn1", "x", "3\x1fs1\x1e\x1e"],
    ids=["empty set", "unknown role", "no role", "trailing empty set"],
)
def test_a_hand_written_kept_answer_with_malformed_sets_is_refused(sets):
    model, graph = links_model(f"kept_answers_malformed_{len(sets)}", 3, [(0, 1)])
    graph.outdegree().to_df()
    with pytest.raises(duckdb.Error, match="drev"):
        model.con._con.execute(
            "SELECT * FROM drev_graph_kept_answer('k', '', 'distance', '', '', ?)", [sets]
        ).fetchall()
