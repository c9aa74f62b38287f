"""A write to a kept graph's edges updates the kept graph instead of building it again.

After a write, the first question reads the graph's rows again; where they name
the same nodes as the graph kept for the same SQL, the engine rewrites only the
lists of the nodes whose edges changed and counts an update in its cache stats.
Every answer after random inserts and deletes is checked against networkx over
the rows read back by hand-written SQL, and, exactly, against a graph built
from scratch over the same rows in a database of its own.
"""

from __future__ import annotations

import json

import networkx as nx
import numpy as np
import pandas as pd
import pytest

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

LINKS_SQL = """
    SELECT s.target_id AS a, d.target_id AS b, w.weight AS w FROM link AS l
    JOIN rel_link_src_node AS s ON s.source_id = l.id
    JOIN rel_link_dst_node AS d ON d.source_id = l.id
    LEFT JOIN link AS w ON w.id = l.id
"""


def links_model(name: str, nodes: int, directed: bool):
    model = Model(name)
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    link.weight = model.Property(f"{link} has {Float:weight}")
    graph = Graph(
        model,
        directed=directed,
        weighted=True,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
        edge_weight_relationship=link.weight,
    )
    model.con.execute(f"INSERT INTO node SELECT range FROM range({nodes})")
    return model, graph


def add_link(con, link_id: int, a: int, b: int, weight: float) -> None:
    con.execute("INSERT INTO link VALUES (?, ?)", [link_id, weight])
    con.execute("INSERT INTO rel_link_src_node VALUES (?, ?)", [link_id, a])
    con.execute("INSERT INTO rel_link_dst_node VALUES (?, ?)", [link_id, b])


def delete_link(con, link_id: int) -> None:
    for table in ("rel_link_src_node", "rel_link_dst_node"):
        con.execute(f"DELETE FROM {table} WHERE source_id = ?", [link_id])
    con.execute("DELETE FROM link WHERE id = ?", [link_id])


def updates(model) -> int:
    stats = model.con._con.execute("SELECT drev_cache_stats()").fetchall()[0][0]
    return json.loads(stats)["graphs"]["updates"]


def answers(graph) -> dict[str, dict]:
    """Per question, node -> value: weighted degree, PageRank and components."""

    def by_node(frame: pd.DataFrame) -> dict:
        return dict(zip(frame.iloc[:, 0].tolist(), frame.iloc[:, 1].tolist(), strict=True))

    components: dict = {}
    for node, label in by_node(graph.weakly_connected_component().to_df()).items():
        components.setdefault(label, set()).add(node)
    return {
        "degree": by_node(graph.weighted_degree().to_df()),
        "pagerank": by_node(graph.pagerank().to_df()),
        "components": sorted(map(sorted, components.values())),
    }


def networkx_answers(model, nodes: int, directed: bool) -> dict[str, dict]:
    peer = nx.MultiDiGraph() if directed else nx.MultiGraph()
    peer.add_nodes_from(range(nodes))
    for a, b, w in model.con.execute(LINKS_SQL).fetchall():
        peer.add_edge(a, b, weight=w)
    weak = nx.weakly_connected_components if directed else nx.connected_components
    return {
        "degree": dict(peer.degree(weight="weight")),
        "pagerank": nx.pagerank(peer, alpha=0.85, tol=1e-12),
        "components": sorted(map(sorted, weak(peer))),
    }


def from_scratch(model, nodes: int, directed: bool) -> dict[str, dict]:
    """The same questions over the same rows, in a database of their own."""
    fresh, graph = links_model(f"{model.name}_fresh", nodes, directed)
    for i, (a, b, w) in enumerate(model.con.execute(LINKS_SQL).fetchall()):
        add_link(fresh.con, i, a, b, w)
    return answers(graph)


@pytest.mark.parametrize(("directed", "seed"), [(True, 5), (False, 8)])
def test_random_inserts_and_deletes_update_the_kept_graph_and_answer_as_if_built_anew(
    directed, seed
):
    rng = np.random.default_rng(seed)
    nodes = 40
    model, graph = links_model(f"kept_update_{int(directed)}_{seed}", nodes, directed)
    links = {}
    for i in range(120):
        a, b = (int(x) for x in rng.integers(0, nodes, 2))
        links[i] = (a, b)
        add_link(model.con, i, a, b, float(rng.integers(1, 5)))
    answers(graph)  # builds and keeps the graph
    next_id = len(links)
    for step in range(10):
        before = updates(model)
        if step % 3 == 1:
            victim = sorted(links)[int(rng.integers(0, len(links)))]
            delete_link(model.con, victim)
            del links[victim]
        elif step % 3 == 2:
            # A changed weight changes the edge, not the graph's shape.
            victim = sorted(links)[int(rng.integers(0, len(links)))]
            model.con.execute("UPDATE link SET weight = weight + 1 WHERE id = ?", [victim])
        else:
            a, b = (int(x) for x in rng.integers(0, nodes, 2))
            links[next_id] = (a, b)
            add_link(model.con, next_id, a, b, 2.0)
            next_id += 1
        got = answers(graph)
        assert updates(model) == before + 1, f"step {step}: the kept graph was built again"
        want = networkx_answers(model, nodes, directed)
        assert got["components"] == want["components"], step
        assert got["degree"] == pytest.approx(want["degree"]), step
        assert got["pagerank"] == pytest.approx(want["pagerank"], abs=1e-6), step
    assert got == from_scratch(model, nodes, directed)


def test_a_node_that_comes_or_goes_builds_the_graph_again():
    model, graph = links_model("kept_update_nodes", 6, directed=True)
    for i, (a, b) in enumerate([(0, 1), (1, 2), (2, 3), (4, 5)]):
        add_link(model.con, i, a, b, 1.0)
    answers(graph)
    before = updates(model)
    model.con.execute("INSERT INTO node VALUES (6)")  # an isolated node joins: built again
    assert answers(graph) == from_scratch(model, 7, True)
    assert updates(model) == before
    add_link(model.con, 10, 6, 0, 1.0)  # the same nodes, one more edge: updated
    assert answers(graph) == from_scratch(model, 7, True)
    assert updates(model) == before + 1
    delete_link(model.con, 10)
    model.con.execute("DELETE FROM node WHERE id = 6")  # the node goes: built again
    assert answers(graph) == from_scratch(model, 6, True)
    assert updates(model) == before + 1


def test_text_keys_update_the_kept_graph_too():
    model = Model("kept_update_text")
    graph = Graph(model, directed=False, weighted=False)
    model.define(*(graph.Node.new(id=name) for name in "abcdef"))
    roads = model.data(pd.DataFrame({"a": ["a", "b", "d"], "b": ["b", "c", "e"]}))
    model.define(
        graph.Edge.new(src=graph.Node.lookup(id=roads.a), dst=graph.Node.lookup(id=roads.b))
    )
    degrees = graph.degree()
    assert dict(degrees.to_df().itertuples(index=False)) == {
        "a": 1,
        "b": 2,
        "c": 1,
        "d": 1,
        "e": 1,
        "f": 0,
    }
    before = updates(model)
    model.con.execute("INSERT INTO edge VALUES ('x')")
    model.con.execute("INSERT INTO rel_edge_src_node VALUES ('x', 'f')")
    model.con.execute("INSERT INTO rel_edge_dst_node VALUES ('x', 'a')")
    assert dict(degrees.to_df().itertuples(index=False)) == {
        "a": 2,
        "b": 2,
        "c": 1,
        "d": 1,
        "e": 1,
        "f": 1,
    }
    assert updates(model) == before + 1
