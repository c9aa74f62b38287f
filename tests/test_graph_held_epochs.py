"""A kept graph's key reads the write epochs the model vouches for, and never a stale one.

Where the model opened its database itself, the engine holds the epochs of the
graph's tables after a question and drops them before anything that may write
runs; a connection handed in, an open transaction and a member handed out keep
the key on the rows. Every answer is checked against networkx over the rows
read back by hand-written SQL.
"""

from __future__ import annotations

import duckdb
import networkx as nx
import pandas as pd
import pytest

from korvo_duckdb import Graph, Model
from korvo_duckdb.types import Integer

EDGES_SQL = """
    SELECT s.target_id, d.target_id FROM link AS l
    JOIN rel_link_src_node AS s ON s.source_id = l.id
    JOIN rel_link_dst_node AS d ON d.source_id = l.id
"""
NODES = 6


def graph_model(name: str, connection=None):
    model = Model(name, connection=connection)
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
    model.define(*(node.new(id=i) for i in range(NODES)))
    model.define(
        *(
            link.new(id=i, src=node.lookup(id=s), dst=node.lookup(id=d))
            for i, (s, d) in enumerate([(0, 1), (1, 2), (2, 3)])
        )
    )
    return model, graph


def add_link(con, link_id: int, source: int, target: int) -> None:
    con.execute("INSERT INTO link VALUES (?)", [link_id])
    con.execute("INSERT INTO rel_link_src_node VALUES (?, ?)", [link_id, source])
    con.execute("INSERT INTO rel_link_dst_node VALUES (?, ?)", [link_id, target])


def out_degrees(graph) -> dict[int, int]:
    return {int(n): int(v) for n, v in graph.outdegree().to_df().itertuples(index=False)}


def expected(con) -> dict[int, int]:
    peer = nx.MultiDiGraph()
    peer.add_nodes_from(range(NODES))
    peer.add_edges_from(con.execute(EDGES_SQL).fetchall())
    return {int(n): d for n, d in peer.out_degree()}


def held(raw, table: str = "link") -> str | None:
    return raw.execute("SELECT drev_table_epoch(?)", [table]).fetchall()[0][0]


def test_epochs_are_held_after_a_question_and_dropped_before_a_write_runs():
    model, graph = graph_model("held_epochs_write")
    raw = model.con._con
    assert out_degrees(graph) == expected(raw)
    assert held(raw) is not None and held(raw, "rel_link_src_node") is not None
    model.con.execute("INSERT INTO link VALUES (10)")
    assert held(raw) is None  # dropped before the write ran
    model.con.execute("INSERT INTO rel_link_src_node VALUES (10, 4)")
    model.con.execute("INSERT INTO rel_link_dst_node VALUES (10, 5)")
    for _ in range(2):  # the second from the kept graph, under the epochs held again
        assert out_degrees(graph) == expected(raw)
    assert held(raw) is not None
    # Written around the model, then the documented catch-up.
    raw.execute("DELETE FROM rel_link_src_node WHERE source_id = 10")
    model.datalog_dirty = True
    assert out_degrees(graph) == expected(raw)


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(
            lambda model: model.con.append(
                "rel_link_src_node", pd.DataFrame({"source_id": [20], "target_id": [4]})
            ),
            id="a member handed out",
        ),
        pytest.param(
            lambda model: model.con.cursor().execute(
                "INSERT INTO rel_link_src_node VALUES (20, 4)"
            ),
            id="a cursor",
        ),
        pytest.param(
            lambda model: model.con.executemany(
                "INSERT INTO rel_link_src_node VALUES (?, ?)", [[20, 4]]
            ),
            id="executemany",
        ),
    ],
)
def test_every_road_of_a_write_through_the_model_drops_the_epochs(write):
    model, graph = graph_model("held_epochs_roads")
    raw = model.con._con
    add_link(model.con, 20, 0, 5)
    model.con.execute("DELETE FROM rel_link_src_node WHERE source_id = 20")
    assert out_degrees(graph) == expected(raw)
    assert held(raw) is not None
    write(model)
    assert out_degrees(graph) == expected(raw) == {0: 1, 1: 1, 2: 1, 3: 0, 4: 1, 5: 0}


def test_a_connection_handed_in_keys_by_rows_and_sees_writes_around_the_model():
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    model, graph = graph_model("held_epochs_adopted", connection=con)
    assert out_degrees(graph) == expected(con)
    assert held(con) is None
    add_link(con, 30, 4, 5)  # on the user's own connection, no catch-up
    assert out_degrees(graph) == expected(con) == {0: 1, 1: 1, 2: 1, 3: 0, 4: 1, 5: 0}


def test_no_epoch_is_held_while_a_transaction_is_open_on_any_of_the_models_connections():
    model, graph = graph_model("held_epochs_transaction")
    raw = model.con._con
    assert out_degrees(graph) == expected(raw)
    cursor = model.con.cursor()
    cursor.execute("BEGIN")
    assert held(raw) is None
    add_link(cursor, 40, 3, 4)
    # Outside the transaction: the rows as committed, keyed by the rows.
    assert out_degrees(graph) == expected(raw)
    assert out_degrees(graph)[3] == 0 and held(raw) is None
    cursor.execute("COMMIT")
    assert out_degrees(graph)[3] == 1
    assert held(raw) is not None


def test_a_view_that_takes_a_tables_name_is_read_in_its_place():
    """DDL moves no table's epoch, but may change what a name reads: a temporary view
    named as the edge table stands in for it in the next question."""
    model, graph = graph_model("held_epochs_shadowed")
    raw = model.con._con
    assert out_degrees(graph) == expected(raw)
    raw.execute("CREATE TABLE link_sources AS SELECT source_id FROM rel_link_src_node")
    model.con.execute(
        "CREATE TEMP VIEW rel_link_src_node AS SELECT source_id, 5 AS target_id FROM link_sources"
    )
    assert out_degrees(graph) == expected(raw) == {0: 0, 1: 0, 2: 0, 3: 0, 4: 0, 5: 3}
