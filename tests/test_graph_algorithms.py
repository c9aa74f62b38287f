"""Graph algorithms run by the engine, checked against networkx on the same graphs.

Random small graphs, directed and undirected, weighted and not, with
self-loops, parallel edges (kept as a multigraph, or merged by an aggregator)
and isolated nodes; every answer comes back through a query of the model.
"""

from __future__ import annotations

import itertools
import math
import random

import networkx as nx
import pytest
from networkx.algorithms.link_analysis.pagerank_alg import _pagerank_python

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

NODES = 12  # the last two have no edges


def random_edges(seed: int, edges: int = 30) -> list[tuple[int, int, float]]:
    rng = random.Random(seed)
    out = [
        (1, 1, 2.0),
        (1, 2, 1.0),
        (1, 2, 3.0),
        (2, 1, 1.0),
    ]  # a self-loop and parallel edges, every time
    while len(out) < edges:
        out.append((rng.randint(1, NODES - 2), rng.randint(1, NODES - 2), float(rng.randint(1, 5))))
    return out


def build(directed: bool, weighted: bool, aggregator: str | None, edges: list):
    """A model holding the graph: nodes 1..NODES, one edge entity per edge."""
    model = Model(f"graph_{directed}_{weighted}_{aggregator}_{len(edges)}")
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    link.weight = model.Property(f"{link} has weight {Float:weight}")
    graph = Graph(
        model,
        directed=directed,
        weighted=weighted,
        aggregator=aggregator,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
        edge_weight_relationship=link.weight if weighted else None,
    )
    model.define(*(node.new(id=i) for i in range(1, NODES + 1)))
    model.define(
        *(
            link.new(id=i, src=node.lookup(id=s), dst=node.lookup(id=t), weight=w)
            for i, (s, t, w) in enumerate(edges)
        )
    )
    return model, graph


def peer(directed: bool, weighted: bool, aggregator: str | None, edges: list) -> nx.Graph:
    """The same graph in networkx: a multigraph without an aggregator, parallel weights summed with one."""
    if aggregator is None:
        g = nx.MultiDiGraph() if directed else nx.MultiGraph()
        g.add_nodes_from(range(1, NODES + 1))
        for s, t, w in edges:
            g.add_edge(s, t, weight=w if weighted else 1.0)
        return g
    g = nx.DiGraph() if directed else nx.Graph()
    g.add_nodes_from(range(1, NODES + 1))
    for s, t, w in edges:
        w = w if weighted else 1.0
        if g.has_edge(s, t):
            g[s][t]["weight"] = g[s][t]["weight"] + w if weighted else 1.0
        else:
            g.add_edge(s, t, weight=w)
    return g


def rows(relationship) -> list[tuple]:
    """The relationship's rows as sorted tuples of plain values."""
    frame = relationship.to_df()
    return sorted(
        tuple(v.item() if hasattr(v, "item") else v for v in row)
        for row in frame.itertuples(index=False)
    )


def per_node(relationship) -> dict:
    return {row[0]: row[1] for row in rows(relationship)}


def close(ours: dict, theirs: dict, tol: float = 1e-4) -> None:
    assert ours.keys() == theirs.keys()
    for node, value in theirs.items():
        assert ours[node] == pytest.approx(value, abs=tol), node


GRAPHS = [
    pytest.param(
        (directed, weighted, aggregator, seed),
        id=f"{'d' if directed else 'u'}-{'w' if weighted else 'u'}-{aggregator}-{seed}",
    )
    for directed, weighted, aggregator, seed in itertools.product(
        [True, False], [True, False], [None, "sum"], [1, 2]
    )
]


@pytest.fixture(scope="module", params=GRAPHS)
def case(request):
    directed, weighted, aggregator, seed = request.param
    edges = random_edges(seed)
    model, graph = build(directed, weighted, aggregator, edges)
    return graph, peer(directed, weighted, aggregator, edges), directed, weighted, aggregator


def simple_undirected(g: nx.Graph) -> nx.Graph:
    simple = nx.Graph(g.to_undirected() if g.is_directed() else g)
    simple.remove_edges_from(list(nx.selfloop_edges(simple)))
    return simple


def test_counts_degrees_and_neighbours(case):
    graph, g, directed, weighted, _ = case
    assert rows(graph.num_nodes()) == [(g.number_of_nodes(),)]
    assert rows(graph.num_edges()) == [(g.number_of_edges(),)]
    assert per_node(graph.degree()) == dict(g.degree())
    assert per_node(graph.indegree()) == dict(g.in_degree() if directed else g.degree())
    assert per_node(graph.outdegree()) == dict(g.out_degree() if directed else g.degree())
    close(per_node(graph.weighted_degree()), dict(g.degree(weight="weight")))
    if directed:
        close(per_node(graph.weighted_indegree()), dict(g.in_degree(weight="weight")))
        close(per_node(graph.weighted_outdegree()), dict(g.out_degree(weight="weight")))
    close(per_node(graph.degree_centrality()), nx.degree_centrality(g))
    both = {(u, v) for u, v in g.edges()} | {(v, u) for u, v in g.edges()}
    assert set(rows(graph.neighbor())) == both
    assert set(rows(graph.outneighbor())) == ({(u, v) for u, v in g.edges()} if directed else both)
    assert set(rows(graph.inneighbor())) == ({(v, u) for u, v in g.edges()} if directed else both)


def test_centralities(case):
    graph, g, directed, weighted, aggregator = case
    close(
        per_node(graph.pagerank()),
        _pagerank_python(g, weight="weight" if weighted else None, tol=1e-10),
        1e-5,
    )
    if aggregator is not None:  # the simple graph: networkx counts a parallel edge once
        exact = nx.betweenness_centrality(g, weight="weight" if weighted else None)
        close(per_node(graph.betweenness_centrality(NODES)), exact)
        try:
            expected = nx.eigenvector_centrality(
                g, max_iter=1000, tol=1e-9, weight="weight" if weighted else None
            )
        except nx.PowerIterationFailedConvergence:
            return
        close(per_node(graph.eigenvector_centrality(1e-9, 1000)), expected, 1e-3)


def test_triangles_and_clustering(case):
    graph, g, *_ = case
    simple = simple_undirected(g)
    triangles = nx.triangles(simple)
    assert per_node(graph.triangle_count()) == triangles
    assert rows(graph.num_triangles()) == [(sum(triangles.values()) // 3,)]
    unique = sorted(tuple(sorted(c)) for c in nx.enumerate_all_cliques(simple) if len(c) == 3)
    assert rows(graph.unique_triangle()) == unique
    assert len(rows(graph.triangle())) == 6 * len(unique)
    close(per_node(graph.local_clustering_coefficient()), nx.clustering(simple))
    assert rows(graph.average_clustering_coefficient())[0][0] == pytest.approx(
        nx.average_clustering(simple)
    )


def test_reachability_distances_and_components(case):
    graph, g, directed, weighted, _ = case
    reach = {(s, t) for s in g for t in nx.descendants(g, s) | {s}}
    assert set(rows(graph.reachable())) == reach
    lengths = dict(
        nx.all_pairs_dijkstra_path_length(g) if weighted else nx.all_pairs_shortest_path_length(g)
    )
    expected = {(s, t): float(d) for s, targets in lengths.items() for t, d in targets.items()}
    assert {(s, t): d for s, t, d in rows(graph.distance())} == expected
    components = list(nx.weakly_connected_components(g) if directed else nx.connected_components(g))
    labels = per_node(graph.weakly_connected_component())
    assert sorted(sorted(c) for c in components) == sorted(
        sorted(n for n, label in labels.items() if label == value) for value in set(labels.values())
    )
    assert rows(graph.is_connected()) == [(len(components) == 1,)]
    acyclic = nx.is_directed_acyclic_graph(g) if directed else nx.is_forest(g)
    assert rows(graph.is_acyclic()) == [(acyclic,)]
    hops = dict(nx.all_pairs_shortest_path_length(g))
    diameter = max(d for targets in hops.values() for d in targets.values())
    low, high = graph.diameter_range()
    assert rows(low) == rows(high) == [(diameter,)]


def test_similarities(case):
    graph, g, *_ = case
    neighbours = {
        u: set(g.predecessors(u)) | set(g.successors(u)) if g.is_directed() else set(g[u])
        for u in g
    }
    scored = rows(graph.jaccard_similarity())
    pairs = [(u, v) for u, v, _ in scored]
    # every pair with a common neighbour, and only those
    assert set(pairs) == {
        (u, v) for u in g for v in g if u != v and (neighbours[u] & neighbours[v]) - {u, v}
    }
    expected = {
        (u, v): len(neighbours[u] & neighbours[v] - {u, v}) / len(neighbours[u] | neighbours[v])
        for u, v in pairs
    }
    close({(u, v): s for u, v, s in scored}, expected)
    adamic = {(u, v): s for u, v, s in rows(graph.adamic_adar())}
    # Adamic-Adar and preferential attachment weigh by degree (every edge counted), the rest by distinct neighbours.
    degree = dict(g.degree())
    close(
        adamic,
        {
            (u, v): sum(1 / math.log(degree[w]) for w in neighbours[u] & neighbours[v] - {u, v})
            for u, v in pairs
        },
    )
    attachment = {(u, v): s for u, v, s in rows(graph.preferential_attachment())}
    close(attachment, {(u, v): degree[u] * degree[v] for u, v in pairs})
    cosine = {(u, v): s for u, v, s in rows(graph.cosine_similarity())}
    close(
        cosine,
        {
            (u, v): len(neighbours[u] & neighbours[v] - {u, v})
            / math.sqrt(len(neighbours[u]) * len(neighbours[v]))
            for u, v in pairs
        },
    )
    common = rows(graph.common_neighbor())
    assert common == sorted(
        (u, v, w) for u, v in pairs for w in neighbours[u] & neighbours[v] - {u, v}
    )


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_hop_distances_and_reach_on_a_graph_with_hubs(directed):
    """Searches whose middle levels hold most nodes (a graph of hubs, past a thousand nodes):
    there the search looks inward from the unreached nodes, and must find the same levels."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(5)
    nodes = 3000
    # Ends drawn with a weight falling as a power of the rank: a few hubs, most nodes near them.
    weight = (np.arange(nodes) + 1.0) ** -0.8
    ends = rng.choice(nodes, size=(12000, 2), p=weight / weight.sum())
    model = Model(f"hubs_{directed}")
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    graph = Graph(
        model,
        directed=directed,
        weighted=False,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
    )
    node_rows = model.data(pd.DataFrame({"id": np.arange(nodes, dtype=np.int64)}))
    model.define(node.new(id=node_rows.id))
    edge_rows = model.data(
        pd.DataFrame({"id": np.arange(len(ends)), "src": ends[:, 0], "dst": ends[:, 1]})
    )
    model.define(
        link.new(
            id=edge_rows.id, src=node.lookup(id=edge_rows.src), dst=node.lookup(id=edge_rows.dst)
        )
    )
    g = nx.MultiDiGraph() if directed else nx.MultiGraph()
    g.add_nodes_from(range(nodes))
    g.add_edges_from(ends.tolist())
    degrees = np.bincount(ends.ravel(), minlength=nodes)
    # A hub, a node of middling degree and one with no edge at all.
    for source in (
        int(degrees.argmax()),
        int(np.argsort(degrees)[nodes // 2]),
        int(degrees.argmin()),
    ):
        a, b, hops = node.ref(), node.ref(), Float.ref("hops")
        frame = (
            model.select(b.id, hops)
            .where(graph.distance(from_=a)(a, b, hops), a.id == source)
            .to_df()
        )
        expected = nx.single_source_shortest_path_length(g, source)
        assert dict(zip(frame["id"].tolist(), frame["hops"].tolist(), strict=True)) == {
            t: float(d) for t, d in expected.items()
        }, source
        c, d = node.ref(), node.ref()
        reached = model.select(d.id).where(graph.reachable(from_=c)(c, d), c.id == source).to_df()
        assert sorted(reached["id"].tolist()) == sorted(expected), source
