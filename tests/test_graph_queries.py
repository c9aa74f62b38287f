"""Graph-algorithm results used like any relationship: filters, joins,
aggregates, node sets, the default graph with text keys, communities and the
errors a user meets."""

from __future__ import annotations

import random

import networkx as nx
import pytest

from korvo_duckdb import Graph, Model, not_
from korvo_duckdb.types import Float, Integer, String

EDGES = [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "e"), ("e", "d")]


@pytest.fixture(scope="module")
def default_graph():
    """The default Node and Edge concepts (text keys), loaded as a user would."""
    model = Model("graph_queries_default")
    graph = Graph(model, directed=True, weighted=True)
    model.define(
        *(graph.Node.new(id=name, label="start" if name == "a" else "other") for name in "abcdefz")
    )
    model.define(
        *(
            graph.Edge.new(
                src=graph.Node.lookup(id=s), dst=graph.Node.lookup(id=t), weight=float(i + 1)
            )
            for i, (s, t) in enumerate(EDGES)
        )
    )
    peer = nx.DiGraph()
    peer.add_nodes_from("abcdefz")
    peer.add_weighted_edges_from((s, t, float(i + 1)) for i, (s, t) in enumerate(EDGES))
    return model, graph, peer


def frame_rows(frame) -> list[tuple]:
    return sorted(tuple(row) for row in frame.itertuples(index=False))


def test_results_filter_join_and_aggregate(default_graph):
    model, graph, peer = default_graph
    node, score = graph.Node.ref(), Float.ref()
    ranks = graph.pagerank()(node, score)
    # Filtered on the value and on the node's own property.
    top = model.select(node.id, score).where(ranks, score > 0.2).to_df()
    every = dict(frame_rows(graph.pagerank().to_df()))
    assert frame_rows(top) == sorted((n, s) for n, s in every.items() if s > 0.2)
    labelled = model.select(node.id, score).where(ranks, node.label == "start").to_df()
    assert frame_rows(labelled) == [("a", every["a"])]
    # Joined with another algorithm over the same node, and aggregated.
    degree = Integer.ref()
    joined = model.select(node.id, score, degree).where(
        ranks, graph.outdegree()(node, degree), degree >= 2
    )
    assert frame_rows(joined.to_df()) == [("c", every["c"], 2)]
    from korvo_duckdb.std import aggregates

    total = model.select(aggregates.sum(score)).where(ranks).to_df()
    assert total.iloc[0, 0] == pytest.approx(1.0)
    # Two algorithms' values compared: nodes whose weighted in-degree beats their out-degree.
    w_in, w_out = Float.ref(), Float.ref()
    heavier = model.select(node.id).where(
        graph.weighted_indegree()(node, w_in), graph.weighted_outdegree()(node, w_out), w_in > w_out
    )
    expected_heavier = sorted(
        (n,)
        for n in peer
        if peer.in_degree(n, weight="weight") > peer.out_degree(n, weight="weight")
    )
    assert frame_rows(heavier.to_df()) == expected_heavier


def test_node_sets_restrict_rows(default_graph):
    model, graph, peer = default_graph
    start, end, distance = graph.Node.ref(), graph.Node.ref(), Float.ref()
    # from_ names the first node: distances from "c" only.
    query = model.select(start.id, end.id, distance).where(
        graph.distance(from_=start)(start, end, distance), start.id == "c"
    )
    lengths = nx.single_source_dijkstra_path_length(peer, "c")
    assert frame_rows(query.to_df()) == sorted(("c", t, float(d)) for t, d in lengths.items())
    # to names the second node; between names both.
    target = graph.Node.ref()
    into_d = model.select(start.id).where(
        graph.reachable(to=target)(start, target), target.id == "d"
    )
    assert frame_rows(into_d.to_df()) == sorted((s,) for s in peer if nx.has_path(peer, s, "d"))
    pair_u, pair_v = graph.Node.ref(), graph.Node.ref()
    inside = model.select(pair_u.id, pair_v.id).where(
        graph.reachable(between=graph.Node)(pair_u, pair_v)
    )
    assert len(inside.to_df()) == sum(len(nx.descendants(peer, s)) + 1 for s in peer)
    # of on a per-node algorithm: the node set as a concept.
    assert len(graph.degree(of=graph.Node).to_df()) == peer.number_of_nodes()
    degree = Integer.ref()
    one = model.select(start.id, degree).where(
        graph.degree(of=start)(start, degree), start.id == "e"
    )
    assert frame_rows(one.to_df()) == [("e", peer.degree("e"))]


def test_empty_graph_and_graph_wide_values():
    model = Model("graph_queries_empty")
    graph = Graph(model, directed=False, weighted=False)
    assert graph.num_nodes().to_dict() == [{"var_0": 0}]
    assert graph.num_edges().to_dict() == [{"var_0": 0}]
    assert graph.pagerank().to_dict() == []
    assert graph.is_acyclic().to_dict() == [{"var_0": True}]
    assert graph.is_connected().to_dict() == [{"var_0": False}]


def planted_partition(groups: int, size: int, p_in: float, p_out: float, seed: int) -> nx.Graph:
    rng = random.Random(seed)
    g = nx.Graph()
    g.add_nodes_from(range(groups * size))
    for u in range(groups * size):
        for v in range(u + 1, groups * size):
            if rng.random() < (p_in if u // size == v // size else p_out):
                g.add_edge(u, v)
    return g


@pytest.fixture(scope="module")
def communities():
    peer = planted_partition(5, 24, 0.4, 0.02, seed=7)
    model = Model("graph_queries_communities")
    node = model.Concept("Node", identify_by={"id": Integer})
    graph = Graph(model, directed=False, weighted=False, node_concept=node)
    model.define(*(node.new(id=u) for u in peer))
    model.define(
        *(graph.Edge.new(src=node.lookup(id=u), dst=node.lookup(id=v)) for u, v in peer.edges())
    )
    return graph, peer


@pytest.mark.parametrize("method", ["louvain", "leiden", "label_propagation", "infomap"])
def test_communities_match_the_peer_modularity(communities, method):
    graph, peer = communities
    labels = dict(frame_rows(getattr(graph, method)().to_df()))
    assert labels.keys() == set(peer)
    groups: dict = {}
    for node, label in labels.items():
        groups.setdefault(label, set()).add(node)
    ours = nx.community.modularity(peer, groups.values())
    theirs = nx.community.modularity(peer, nx.community.louvain_communities(peer, seed=8675309))
    assert ours >= 0.98 * theirs
    # The same graph and seed give the same labels.
    assert dict(frame_rows(getattr(graph, method)().to_df())) == labels


@pytest.mark.parametrize(
    "build, message",
    [
        (
            lambda g, m: g.num_nodes().__class__(g, "no_such_algorithm", 1, [Integer]),
            "no result-column schema",
        ),
        (lambda g, m: g.pagerank(max_iter=0), "max_iter"),
        (lambda g, m: g.pagerank(damping_factor=1.5), "damping"),
        (lambda g, m: g.degree(of=Integer.ref()), "neither a node variable"),
        (lambda g, m: g.distance(), "weights of zero or more"),
    ],
    ids=[
        "unknown algorithm",
        "bad iteration cap",
        "bad damping",
        "node set not a concept",
        "negative weight",
    ],
)
def test_bad_input_gets_a_clear_error(build, message):
    model = Model(f"graph_queries_errors_{message[:8]}")
    graph = Graph(model, directed=True, weighted=True)
    model.define(
        graph.Edge.new(src=graph.Node.new(id="a"), dst=graph.Node.new(id="b"), weight=-1.0),
        graph.Node.new(id="a"),
        graph.Node.new(id="b"),
    )
    with pytest.raises(Exception, match=message):
        build(graph, model).to_df()


def test_weight_on_an_unweighted_graph_is_refused():
    model = Model("graph_queries_unweighted_weight")
    node = model.Concept("Node", identify_by={"id": String})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    link.dst = model.Relationship(f"{link} has dst {node}")
    link.cost = model.Property(f"{link} has cost {Float:cost}")
    graph = Graph(
        model,
        directed=True,
        weighted=False,
        node_concept=node,
        edge_concept=link,
        edge_src_relationship=link.src,
        edge_dst_relationship=link.dst,
        edge_weight_relationship=link.cost,
    )
    with pytest.raises(Exception, match="unweighted graph that names the weight 'cost'"):
        graph.weighted_degree().to_df()


def test_answers_follow_changes_to_the_data():
    """The engine keeps built graphs and answers by content: a change is a new graph."""
    model = Model("graph_queries_changes")
    graph = Graph(model, directed=True, weighted=False)
    model.define(graph.Edge.new(src=graph.Node.new(id="a"), dst=graph.Node.new(id="b")))
    model.define(graph.Node.new(id="a"), graph.Node.new(id="b"))
    first = frame_rows(graph.outdegree().to_df())
    assert frame_rows(graph.outdegree().to_df()) == first == [("a", 1), ("b", 0)]
    model.define(graph.Node.new(id="c"))
    model.define(graph.Edge.new(src=graph.Node.lookup(id="b"), dst=graph.Node.lookup(id="c")))
    assert frame_rows(graph.outdegree().to_df()) == [("a", 1), ("b", 1), ("c", 0)]
    # An uncommitted change is read by the statement that runs inside its transaction.
    model.con.execute("BEGIN")
    model.con.execute("DELETE FROM rel_edge_src_node")
    assert frame_rows(graph.outdegree().to_df()) == [("a", 0), ("b", 0), ("c", 0)]
    model.con.execute("ROLLBACK")
    assert frame_rows(graph.outdegree().to_df()) == [("a", 1), ("b", 1), ("c", 0)]


def test_a_rule_reads_an_algorithm_and_follows_its_graph():
    model = Model("graph_queries_rule")
    graph = Graph(model, directed=True, weighted=False)
    node = graph._node_concept
    node.fans = model.Property(f"{node} has fans {Integer:fans}")
    model.define(*(graph.Node.new(id=name) for name in "abc"))
    model.define(graph.Edge.new(src=graph.Node.lookup(id="a"), dst=graph.Node.lookup(id="b")))
    n, d = graph.Node.ref(), Integer.ref()
    model.where(graph.indegree()(n, d)).define(n.fans(d))
    assert frame_rows(model.select(n.id, n.fans).to_df()) == [("a", 0), ("b", 1), ("c", 0)]
    model.define(graph.Edge.new(src=graph.Node.lookup(id="c"), dst=graph.Node.lookup(id="b")))
    assert frame_rows(model.select(n.id, n.fans).to_df()) == [("a", 0), ("b", 2), ("c", 0)]


def test_a_negated_call_keeps_the_rows_it_does_not_answer(default_graph):
    model, graph, peer = default_graph
    start, end = graph.Node.ref(), graph.Node.ref()
    unreachable = model.select(end.id).where(start.id == "d", not_(graph.reachable()(start, end)))
    assert frame_rows(unreachable.to_df()) == sorted(
        (n,) for n in peer if not nx.has_path(peer, "d", n)
    )
    node, degree = graph.Node.ref(), Integer.ref()
    sinks = model.select(node.id).where(not_(graph.outdegree()(node, degree), degree > 0))
    assert frame_rows(sinks.to_df()) == sorted((n,) for n in peer if peer.out_degree(n) == 0)


def test_an_edge_without_weight_is_refused_even_after_its_graph_was_answered():
    model = Model("graph_queries_missing_weight")
    graph = Graph(model, directed=True, weighted=True)
    model.define(graph.Node.new(id="a"), graph.Node.new(id="b"))
    model.define(
        graph.Edge.new(src=graph.Node.lookup(id="a"), dst=graph.Node.lookup(id="b"), weight=1.0)
    )
    assert frame_rows(graph.weighted_outdegree().to_df()) == [("a", 1.0), ("b", 0.0)]
    model.con.execute("UPDATE edge SET weight = NULL")
    with pytest.raises(Exception, match="an edge has no weight"):
        graph.weighted_outdegree().to_df()
