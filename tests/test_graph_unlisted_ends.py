"""An answer joined to its node rows keeps exactly the nodes those rows list.

A question that reads a node only by its key is answered without joining the
node table; the engine drops the answer's nodes no node row lists (an edge's
end written by hand-written SQL, a node row deleted under its edges) as the
join did. Each answer is checked against hand-written SQL over the same rows,
on the first question (the graph built) and a repeated one (the graph kept).
"""

from __future__ import annotations

import pytest

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Float, Integer

EDGES = [(1, 2), (2, 3), (3, 1), (3, 4), (5, 6)]

# Undirected degree: every edge counts at both its ends, listed nodes only.
DEGREE_SQL = """
    SELECT n.id, count(e.x) AS degree
    FROM node AS n
    LEFT JOIN (
        SELECT s.target_id AS x FROM rel_edge_src_node AS s
        UNION ALL SELECT d.target_id FROM rel_edge_dst_node AS d
    ) AS e ON e.x = n.id
    GROUP BY n.id
"""


def model_with_unlisted_ends(name: str):
    model = Model(name)
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Relationship(f"{edge} has src {node}")
    edge.dst = model.Relationship(f"{edge} has dst {node}")
    graph = Graph(
        model,
        directed=False,
        weighted=False,
        node_concept=node,
        edge_concept=edge,
        edge_src_relationship=edge.src,
        edge_dst_relationship=edge.dst,
    )
    model.define(*(node.new(id=i) for i in range(1, 8)))
    model.define(
        *(
            edge.new(id=i, src=node.lookup(id=s), dst=node.lookup(id=d))
            for i, (s, d) in enumerate(EDGES)
        )
    )
    con = model.con
    # Ends no node row lists: a new edge to node 99, and node 4's row deleted under its edge.
    con.execute("INSERT INTO edge VALUES (100)")
    con.execute("INSERT INTO rel_edge_src_node VALUES (100, 2)")
    con.execute("INSERT INTO rel_edge_dst_node VALUES (100, 99)")
    con.execute("DELETE FROM node WHERE id = 4")
    return model, node, graph


def expected(model) -> list[tuple]:
    return sorted(model.con.execute(DEGREE_SQL).fetchall())


@pytest.mark.parametrize("repeat", [1, 2], ids=["built", "kept"])
def test_degree_keeps_only_listed_nodes(repeat):
    model, node, graph = model_with_unlisted_ends(f"unlisted_degree_{repeat}")
    n, v = node.ref(), Integer.ref("v")
    for _ in range(repeat):
        frame = graph.degree().to_df()
        selected = model.select(n.id, v).where(graph.degree()(n, v)).to_df()
    want = expected(model)
    assert sorted(map(tuple, frame.itertuples(index=False))) == want
    assert sorted(map(tuple, selected.itertuples(index=False))) == want
    assert 99 not in frame.iloc[:, 0].tolist() and 4 not in frame.iloc[:, 0].tolist()


def test_a_node_read_beyond_its_key_is_still_joined():
    model, node, graph = model_with_unlisted_ends("unlisted_filtered")
    n, v = node.ref(), Integer.ref("v")
    # A filter on the node and a second node of the same answer, each answered as the join keeps it.
    filtered = model.select(n.id, v).where(graph.degree()(n, v), n.id > 1).to_df()
    assert sorted(map(tuple, filtered.itertuples(index=False))) == [
        row for row in expected(model) if row[0] > 1
    ]
    # Writes after a question change its next answer (the node rows are part of the graph's key).
    graph.degree().to_df()
    model.con.execute("INSERT INTO node VALUES (99)")
    model.con.execute("DELETE FROM node WHERE id = 7")
    frame = graph.degree().to_df()
    assert sorted(map(tuple, frame.itertuples(index=False))) == expected(model)
    assert (99, 1) in expected(model)


# Pairs of nodes both read by their key: the engine answers, in each column,
# only the nodes the node rows list.
NEIGHBOR_SQL = """
    SELECT a.id, b.id
    FROM (
        SELECT s.target_id AS x, d.target_id AS y FROM edge AS e
        JOIN rel_edge_src_node AS s ON s.source_id = e.id
        JOIN rel_edge_dst_node AS d ON d.source_id = e.id
    ) AS p
    JOIN node AS a ON a.id = p.x JOIN node AS b ON b.id = p.y
    UNION ALL
    SELECT b.id, a.id
    FROM (
        SELECT s.target_id AS x, d.target_id AS y FROM edge AS e
        JOIN rel_edge_src_node AS s ON s.source_id = e.id
        JOIN rel_edge_dst_node AS d ON d.source_id = e.id
    ) AS p
    JOIN node AS a ON a.id = p.x JOIN node AS b ON b.id = p.y
"""

# Hops from node 1 over the whole graph (listed or not), the reached end a listed node.
HOPS_SQL = """
    WITH RECURSIVE pairs(x, y) AS (
        SELECT s.target_id, d.target_id FROM rel_edge_src_node AS s
        JOIN rel_edge_dst_node AS d ON d.source_id = s.source_id
    ), arcs(x, y) AS (SELECT x, y FROM pairs UNION SELECT y, x FROM pairs),
    walk(v, hops) AS (
        SELECT 1, 0 UNION SELECT arcs.y, walk.hops + 1 FROM walk JOIN arcs ON arcs.x = walk.v
        WHERE walk.hops < 10
    )
    SELECT b.id, min(hops)::DOUBLE FROM walk JOIN node AS b ON b.id = walk.v
    GROUP BY b.id
"""


@pytest.mark.parametrize("repeat", [1, 2], ids=["built", "kept"])
def test_both_node_columns_keep_only_listed_nodes(repeat):
    model, node, graph = model_with_unlisted_ends(f"unlisted_pairs_{repeat}")
    a, b, hops = node.ref(), node.ref(), Float.ref("hops")
    for _ in range(repeat):
        pairs = model.select(a.id.alias("a"), b.id.alias("b")).where(graph.neighbor()(a, b)).to_df()
        reached = (
            model.select(b.id, hops).where(graph.distance(from_=a)(a, b, hops), a.id == 1).to_df()
        )
    assert sorted(map(tuple, pairs.itertuples(index=False))) == sorted(
        model.con.execute(NEIGHBOR_SQL).fetchall()
    )
    want = sorted(model.con.execute(HOPS_SQL).fetchall())
    assert sorted(map(tuple, reached.itertuples(index=False))) == want
    # Node 4 is reached through its edge, then dropped with its row; 99 never had one.
    assert {2, 3} <= {row[0] for row in want} and not {4, 99} & {row[0] for row in want}
