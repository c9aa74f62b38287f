"""A graph kept in the engine between statements answers as a fresh build would.

The engine keeps a built graph under a key computed inside each statement (per
table the graph is read from, the write epoch the model vouches for, or its row
count and hash sum), so a repeated question skips reading the rows. Random
writes of every kind (insert, delete, an end moved, a weight set to NULL, a
write on another connection caught up by `model.datalog_dirty = True`, a
rolled-back transaction) run between questions; after each, the answers must
equal networkx's over the rows read back by hand-written SQL.
"""

from __future__ import annotations

import json
import random

import networkx as nx
import pytest

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

NODES = 12

EDGES_SQL = """
    SELECT s.target_id, d.target_id, l.cost
    FROM link AS l
    JOIN rel_link_src_node AS s ON s.source_id = l.id
    JOIN rel_link_dst_node AS d ON d.source_id = l.id
"""


def weighted_model(name: str, edges: list[tuple[int, int, float]]):
    model = Model(name)
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    link.cost = model.Property(f"{link} has cost {Float:cost}")
    graph = Graph(
        model,
        directed=True,
        weighted=True,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
        edge_weight_relationship=link.cost,
    )
    model.define(*(node.new(id=i) for i in range(NODES)))
    model.define(
        *(
            link.new(id=i, src=node.lookup(id=s), dst=node.lookup(id=d), cost=w)
            for i, (s, d, w) in enumerate(edges)
        )
    )
    return model, graph


def graph_stats(model) -> dict:
    return json.loads(model.con.execute("SELECT drev_cache_stats()").fetchall()[0][0])["graphs"]


def peer_graph(model) -> nx.MultiDiGraph:
    peer = nx.MultiDiGraph()
    peer.add_nodes_from(r[0] for r in model.con.execute("SELECT id FROM node").fetchall())
    for s, d, w in model.con.execute(EDGES_SQL).fetchall():
        peer.add_edge(s, d, weight=w)
    return peer


def answers(graph) -> dict:
    """Each node's out-degree, weighted out-degree and weak component's smallest member."""
    out = {int(n): int(v) for n, v in graph.outdegree().to_df().itertuples(index=False)}
    weighted = {
        int(n): round(float(v), 9)
        for n, v in graph.weighted_outdegree().to_df().itertuples(index=False)
    }
    labels = dict(graph.weakly_connected_component().to_df().itertuples(index=False))
    members: dict = {}
    for n, label in labels.items():
        members.setdefault(label, []).append(int(n))
    component = {n: min(members[labels[n]]) for n in map(int, labels)}
    return {"out": out, "weighted": weighted, "component": component}


def expected(peer: nx.MultiDiGraph) -> dict:
    return {
        "out": {int(n): d for n, d in peer.out_degree()},
        "weighted": {int(n): round(float(d), 9) for n, d in peer.out_degree(weight="weight")},
        "component": {
            int(n): min(int(m) for m in part)
            for part in nx.weakly_connected_components(peer)
            for n in part
        },
    }


class Writer:
    """Random writes to the graph's tables through model.con, a raw cursor or a rolled-back transaction."""

    def __init__(self, model, rng: random.Random, next_id: int):
        self.model, self.rng, self.next_id = model, rng, next_id
        self.other = (
            model.con._con.cursor()
        )  # another connection: the library never sees its writes

    def links(self) -> list[int]:
        return [r[0] for r in self.model.con.execute("SELECT id FROM link").fetchall()]

    def insert(self, con) -> None:
        i, s, d = self.next_id, self.rng.randrange(NODES), self.rng.randrange(NODES)
        self.next_id += 1
        con.execute("INSERT INTO link VALUES (?, ?)", [i, self.rng.choice([0.5, 1.0, 2.5])])
        con.execute("INSERT INTO rel_link_src_node VALUES (?, ?)", [i, s])
        con.execute("INSERT INTO rel_link_dst_node VALUES (?, ?)", [i, d])

    def delete(self, con) -> None:
        links = self.links()
        if links:
            i = self.rng.choice(links)
            for table in ("rel_link_src_node", "rel_link_dst_node"):
                con.execute(f"DELETE FROM {table} WHERE source_id = ?", [i])
            con.execute("DELETE FROM link WHERE id = ?", [i])

    def move_end(self, con) -> None:
        links = self.links()
        if links:
            table = self.rng.choice(["rel_link_src_node", "rel_link_dst_node"])
            con.execute(
                f"UPDATE {table} SET target_id = ? WHERE source_id = ?",
                [self.rng.randrange(NODES), self.rng.choice(links)],
            )

    def reweigh(self, con) -> None:
        links = self.links()
        if links:
            con.execute(
                "UPDATE link SET cost = ? WHERE id = ?",
                [self.rng.choice([0.25, 3.0, 7.5]), self.rng.choice(links)],
            )

    def step(self) -> str:
        kind = self.rng.choice(["insert", "delete", "move_end", "reweigh"])
        where = self.rng.choice(["model.con", "other connection", "rolled back"])
        if where == "rolled back":
            self.model.con.execute("BEGIN")
            getattr(self, kind)(self.model.con)
            self.model.con.execute("ROLLBACK")
        elif where == "model.con":
            getattr(self, kind)(self.model.con)
        else:
            getattr(self, kind)(self.other)
            # Written around the model: the documented catch-up tells it.
            self.model.datalog_dirty = True
        return f"{kind} on {where}"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_kept_graph_answers_like_a_fresh_build_after_random_writes(seed):
    rng = random.Random(seed)
    edges = [(rng.randrange(NODES), rng.randrange(NODES), 1.0) for _ in range(20)]
    model, graph = weighted_model(f"graph_kept_{seed}", edges)
    writer = Writer(model, rng, len(edges))
    history = []
    for _ in range(25):
        history.append(writer.step())
        peer = peer_graph(model)
        # Asked twice: the second answer comes from the kept graph.
        for _ in range(2):
            assert answers(graph) == expected(peer), f"seed {seed}, after {history}"
    assert graph_stats(model)["hits"] > 0


def test_a_statement_inside_a_transaction_reads_its_own_writes_and_a_rollback_restores():
    model, graph = weighted_model("graph_kept_transaction", [(0, 1, 1.0), (1, 2, 1.0)])
    before = answers(graph)
    model.con.execute("BEGIN")
    model.con.execute("DELETE FROM rel_link_src_node")
    inside = answers(graph)
    assert inside == expected(peer_graph(model))
    assert inside["out"] == dict.fromkeys(range(NODES), 0)
    model.con.execute("ROLLBACK")
    assert answers(graph) == before


def test_a_weight_set_to_null_is_refused_as_a_fresh_build_refuses_it():
    model, graph = weighted_model("graph_kept_null_weight", [(0, 1, 1.0), (1, 2, 2.0)])
    assert graph.weighted_outdegree().to_df().shape[0] == NODES
    model.con.execute("UPDATE link SET cost = NULL WHERE id = 0")
    for _ in range(2):  # never the kept answer of the graph before the change
        with pytest.raises(Exception, match="an edge has no weight"):
            graph.weighted_outdegree().to_df()


def test_the_budget_evicts_and_the_cache_reports_it():
    model, graph = weighted_model("graph_kept_budget", [(0, 1, 1.0), (1, 2, 2.0)])
    graph.outdegree().to_df()
    kept = graph_stats(model)
    assert kept["graphs"] == 1 and kept["bytes"] > 0
    model.con.execute("SET drev_graph_cache_bytes = 1")
    # Too big for the budget: answered from its rows, and not kept.
    assert answers(graph) == expected(peer_graph(model))
    stats = graph_stats(model)
    assert stats["graphs"] == 0 and stats["max_bytes"] == 1 and stats["evictions"] >= 1
    model.con.execute("RESET drev_graph_cache_bytes")
    with pytest.raises(Exception, match="drev_graph_cache_bytes"):
        model.con.execute("SET drev_graph_cache_bytes = -5")
        graph.outdegree().to_df()


def reached(rows: list[tuple[int, int]], starts: list[int], follow: list[tuple[int, int]]) -> set:
    """(start, node, least hops) along `a b*`: a plain breadth-first search over the rows."""
    answer = set()
    for start in starts:
        first = {d for s, d in rows if s == start}
        frontier, seen, hops = set(first), set(first), 1
        while frontier:
            answer |= {(start, node, hops) for node in frontier}
            frontier = {d for s, d in follow if s in frontier} - seen
            seen |= frontier
            hops += 1
    return answer


@pytest.mark.parametrize("seed", [4, 5])
def test_kept_walk_graph_answers_like_a_fresh_search_after_random_writes(seed):
    from korvo_duckdb import rpq

    rng = random.Random(seed)
    model = Model(f"graph_kept_walk_{seed}")
    node = model.Concept("Node", identify_by={"id": Integer})
    node.a = model.Relationship(f"{node} a {node:dst}")
    node.b = model.Relationship(f"{node} b {node:dst}")
    con, other = model.con, model.con._con.cursor()
    con.execute(f"INSERT INTO node SELECT range FROM range({NODES})")
    for table in ("rel_node_a_node", "rel_node_b_node"):
        for _ in range(15):
            con.execute(
                f"INSERT OR IGNORE INTO {table} VALUES (?, ?)",
                [rng.randrange(NODES), rng.randrange(NODES)],
            )
    # A start that no edge names yet is still searched (a node without edges).
    starts = [0, 3, NODES + 5]
    walk = model.rpq(starts, node.a >> rpq.star(node.b)).paths()
    query = model.select(walk.src, walk.dst, walk.length)
    history = []
    for _ in range(20):
        table = rng.choice(["rel_node_a_node", "rel_node_b_node"])
        kind = rng.choice(["insert", "delete", "move_end"])
        where = rng.choice(["model.con", "other connection", "rolled back"])
        target = other if where == "other connection" else con
        if where == "rolled back":
            con.execute("BEGIN")
        rows = con.execute(f"SELECT source_id, target_id FROM {table}").fetchall()
        if kind == "insert":
            target.execute(
                f"INSERT OR IGNORE INTO {table} VALUES (?, ?)",
                [rng.choice(starts), rng.randrange(NODES)],
            )
        elif kind == "delete" and rows:
            target.execute(f"DELETE FROM {table} WHERE source_id = ?", [rng.choice(rows)[0]])
        elif rows:
            # One row's end moves to a node its source does not reach yet (past NODES: no Node row).
            source, old = rng.choice(rows)
            taken = {d for s, d in rows if s == source}
            free = [d for d in range(NODES + 6) if d not in taken]
            target.execute(
                f"UPDATE {table} SET target_id = ? WHERE source_id = ? AND target_id = ?",
                [rng.choice(free), source, old],
            )
        if where == "rolled back":
            con.execute("ROLLBACK")
        elif where == "other connection":
            model.datalog_dirty = True  # the documented catch-up for a write around the model
        history.append(f"{kind} {table} on {where}")
        a_rows = con.execute("SELECT source_id, target_id FROM rel_node_a_node").fetchall()
        b_rows = con.execute("SELECT source_id, target_id FROM rel_node_b_node").fetchall()
        want = reached(a_rows, starts, b_rows)
        for _ in range(2):
            got = {tuple(map(int, row)) for row in query.to_df().itertuples(index=False)}
            assert got == want, f"seed {seed}, after {history}"
    assert graph_stats(model)["hits"] > 0
