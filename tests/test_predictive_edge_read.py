"""The predictive reader's edges come from the graph the engine keeps.

Every edge list handed to the estimator is checked against a plain SQL read of
the same tables after each kind of write (through the model, on a raw cursor
of the same database, inside a transaction and after its rollback), and a
seeded training run predicts what it predicts over the edges read as rows.
"""

from __future__ import annotations

import json
from collections import Counter

import duckdb
import numpy as np
import pytest

import korvo_duckdb.reasoners.predictive.predictive as predictive
import korvo_duckdb.reasoners.predictive.predictive_data as predictive_data
from korvo_duckdb.compiler.ast_clone import clone_query
from korvo_duckdb.compiler.ast_serializer_query import serialize_query
from korvo_duckdb.compiler.edge_read import edge_read_sql, read_pairs
from korvo_duckdb.compiler.main import FAST_ROAD
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.predictive.predictive_numpy import evaluate_gnn_numpy
from korvo_duckdb.types import Float, Integer, String
from tests.test_predictive_data import Estimator, Transformer, bridge_table, key_pairs


def graph_stats(model) -> dict:
    return json.loads(model.con.execute("SELECT drev_cache_stats()").fetchone()[0])["graphs"]


def sql_pairs(model, sql: str) -> Counter:
    return Counter(tuple(row) for row in model.con.execute(sql).fetchall())


@pytest.fixture
def people(model):
    """Integer-keyed people, Link edges between them (undirected) and a knows relationship."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    link = model.Concept("Link", identify_by={"lid": Integer})
    link.a = model.Relationship(f"{link} from {person}")
    link.b = model.Relationship(f"{link} to {person}")
    model.define(*(person.new(pid=i, age=20 + i) for i in range(1, 6)))
    model.define(
        *(
            link.new(lid=n, a=person.lookup(pid=s), b=person.lookup(pid=t))
            for n, (s, t) in enumerate([(1, 2), (2, 3), (3, 3), (1, 2), (4, 5)])
        )
    )
    model.define(
        *(person.knows(person.lookup(pid=s), person.lookup(pid=t)) for s, t in [(1, 3), (5, 1)])
    )
    graph = Graph(
        model,
        directed=False,
        weighted=False,
        node_concept=person,
        edge_concept=link,
        edge_src_relationship=link.a,
        edge_dst_relationship=link.b,
    )
    return model, person, link, graph


def expected_edges(model) -> dict:
    """The edge lists by key, read with SQL written by hand."""
    a, b = bridge_table(model, "Link", "a"), bridge_table(model, "Link", "b")
    knows = bridge_table(model, "Person", "knows")
    links = f"""SELECT s.target_id, d.target_id FROM link l
                  JOIN "{a}" s ON s.source_id = l.lid JOIN "{b}" d ON d.source_id = l.lid
                  JOIN person ps ON ps.pid = s.target_id JOIN person pd ON pd.pid = d.target_id"""
    forward = sql_pairs(model, links)
    backward = Counter({(t, s): n for (s, t), n in forward.items()})
    return {
        ("Person", "to", "Person"): forward + backward,
        ("Person", "knows", "Person"): sql_pairs(
            model,
            f"""SELECT k.source_id, k.target_id FROM "{knows}" k
                  JOIN person ps ON ps.pid = k.source_id JOIN person pd ON pd.pid = k.target_id""",
        ),
    }


def handed_edges(graph) -> dict:
    est = Estimator(graph, Transformer())
    predictive_data.prepare_gnn_data(est)
    return {edge_type: key_pairs(est, edge_type) for edge_type in est.edge_index_dict}


def test_edges_equal_sql_after_every_kind_of_write(people):
    model, person, link, graph = people
    a, b = bridge_table(model, "Link", "a"), bridge_table(model, "Link", "b")
    knows = bridge_table(model, "Person", "knows")
    raw = model.con._con.cursor()

    def check(step: str) -> None:
        expected = {k: v for k, v in expected_edges(model).items() if v}
        assert handed_edges(graph) == expected, step

    check("first read")
    before = graph_stats(model)
    check("unchanged")
    after = graph_stats(model)
    assert after["edge_lists"] >= 2 and after["hits"] >= before["hits"] + 2  # both lists kept

    model.define(link.new(lid=10, a=person.lookup(pid=5), b=person.lookup(pid=2)))
    check("insert through the model")
    model.con.execute(f'DELETE FROM "{b}" WHERE source_id = 1')
    check("delete of an end")
    model.con.execute(f'UPDATE "{a}" SET target_id = 4 WHERE source_id = 0')
    check("moved end")
    raw.execute(f'INSERT INTO "{knows}" VALUES (2, 4)')
    check("write on a raw cursor")
    raw.execute(f'UPDATE "{knows}" SET target_id = 99 WHERE source_id = 5')
    check("an end moved to no node")
    model.con.execute("BEGIN")
    model.con.execute(f'INSERT INTO "{a}" VALUES (1, 5)')
    model.con.execute(f'DELETE FROM "{knows}" WHERE source_id = 1')
    check("inside a transaction")
    model.con.execute("ROLLBACK")
    check("after the rollback")
    model.con.execute("DELETE FROM person WHERE pid = 3")
    check("a node gone")
    model.con.execute(f'DELETE FROM "{a}"')
    check("no graph edges: the relationship's still load")
    assert ("Person", "to", "Person") not in handed_edges(graph)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_writes_on_either_connection(people, seed):
    """Random writes to the edges' tables, each followed by a read checked against SQL."""
    model, _person, _link, graph = people
    a, b = bridge_table(model, "Link", "a"), bridge_table(model, "Link", "b")
    knows = bridge_table(model, "Person", "knows")
    rng = np.random.default_rng(seed)
    cursors = [model.con, model.con._con.cursor()]
    next_id = 100
    for step in range(20):
        con = cursors[int(rng.integers(2))]
        node = lambda: int(rng.integers(1, 7))  # noqa: E731 - 6 is no person
        table = [a, b, knows][int(rng.integers(3))]
        kind = int(rng.integers(4))
        if kind == 0:
            con.execute(f'INSERT INTO "{a}" VALUES ({next_id}, {node()})')
            con.execute(f'INSERT INTO "{b}" VALUES ({next_id}, {node()})')
            next_id += 1
        elif kind == 1:
            con.execute(f'DELETE FROM "{table}" WHERE source_id = {node()}')
        elif kind == 2:
            con.execute(f'UPDATE "{table}" SET target_id = {node()} WHERE source_id = {node()}')
        else:
            con.execute(f'INSERT INTO "{knows}" VALUES ({node()}, {node()})')
        expected = {k: v for k, v in expected_edges(model).items() if v}
        assert handed_edges(graph) == expected, f"seed {seed}, step {step}"


def test_pairs_are_answered_in_key_order_and_kept_only_within_the_budget(people):
    model, person, _link, graph = people
    query, _src, _dst = predictive_data._graph_pairs_query(graph)
    a, b = bridge_table(model, "Link", "a"), bridge_table(model, "Link", "b")
    by_sql = sorted(
        model.con.execute(
            f'SELECT s.target_id, d.target_id FROM "{a}" s JOIN "{b}" d ON d.source_id = s.source_id'
        ).fetchall()
    )
    for key_type, as_key in (("BIGINT", int), ("VARCHAR", str)):
        keys, sources, targets = read_pairs(query, key_type)
        assert keys == sorted({as_key(k) for pair in by_sql for k in pair})
        assert [(keys[s], keys[t]) for s, t in zip(sources, targets, strict=True)] == sorted(
            (as_key(s), as_key(t)) for s, t in by_sql
        )
    expected = {k: v for k, v in expected_edges(model).items() if v}
    assert handed_edges(graph) == handed_edges(graph) == expected  # the second read pins its lists
    kept = graph_stats(model)["edge_lists"]
    model.con.execute("SET drev_graph_cache_bytes = 0")
    assert handed_edges(graph) == expected
    stats = graph_stats(model)
    assert stats["edge_lists"] == stats["bytes"] == 0 < kept
    # Lists evicted while pinned are still held for the statements that found them: shown.
    assert stats["pinned"] >= 2 and stats["pinned_bytes"] > 0
    model.con.execute(f'INSERT INTO "{bridge_table(model, "Person", "knows")}" VALUES (2, 2)')
    assert handed_edges(graph) == {k: v for k, v in expected_edges(model).items() if v}
    model.con.execute("RESET drev_graph_cache_bytes")


@pytest.mark.parametrize(
    ("ast", "key_type", "message"),
    [
        ("[1,", "BIGINT", "malformed AST text"),
        (None, "INT", "casts its keys to BIGINT or VARCHAR, not 'INT'"),
        ("one column", "BIGINT", "selects two named columns"),
    ],
)
def test_bad_edge_reads_are_refused(people, ast, key_type, message):
    model, person, _link, _graph = people
    p = person.ref("p")
    query = model.select(p.id) if ast == "one column" else model.select(p.id, p.age)
    if ast in (None, "one column"):
        clone = clone_query(query)
        for compile_pass in FAST_ROAD.passes:
            compile_pass(clone)
        ast = serialize_query(clone)
    with pytest.raises(duckdb.Error, match=message):
        model.con.execute("SELECT drev_compile_edge_read(?, ?)", [ast, key_type]).fetchall()
    with pytest.raises(ValueError, match="edge_read_sql: key_type must be one of"):
        edge_read_sql(query, "INT")


def test_text_keys_of_the_generic_node_concept_are_repaired_per_key(model):
    """Node keys are text, Person keys integers: an untyped end takes its key's owner."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    model.define(*(person.new(pid=i, age=i) for i in (1, 2, 3)))
    g = Graph(model, directed=True, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    model.define(*(node.new(id=k) for k in ("1", "2", "3", "x")))
    model.define(
        *(
            edge.new(src=node.lookup(id=s), dst=node.lookup(id=t))
            for s, t in [("1", "3"), ("2", "x"), ("x", "x")]
        )
    )
    est = Estimator(g, Transformer(continuous=[person.age]), train_rel=node)
    predictive_data.prepare_gnn_data(est)
    assert key_pairs(est, ("Person", "to", "Person")) == Counter({(1, 3): 1})
    assert key_pairs(est, ("Person", "to", "Node")) == Counter({(2, "x"): 1})
    assert key_pairs(est, ("Node", "to", "Node")) == Counter({("x", "x"): 1})
    assert list(est.edge_index_dict) == [
        ("Node", "to", "Node"),
        ("Person", "to", "Node"),
        ("Person", "to", "Person"),
    ]


def test_keys_of_other_types_are_read_as_rows(model):
    """A date-keyed node concept takes the row statements: its edges are those of SQL."""
    day = model.Concept("Day", identify_by={"d": Integer})
    stamp = model.Concept("Stamp", identify_by={"at": Float})
    hop = model.Concept("Hop", identify_by={"hid": Integer})
    hop.a = model.Relationship(f"{hop} from {day}")
    hop.b = model.Relationship(f"{hop} to {stamp}")
    day.n = model.Property(f"{day} has {Integer:n}")
    stamp.n = model.Property(f"{stamp} has {Integer:n}")
    model.define(day.new(d=1, n=1), day.new(d=2, n=2), stamp.new(at=0.5, n=1))
    model.define(hop.new(hid=1, a=day.lookup(d=1), b=stamp.lookup(at=0.5)))
    g = Graph(
        model,
        directed=True,
        weighted=False,
        node_concept=day,
        edge_concept=hop,
        edge_src_relationship=hop.a,
        edge_dst_relationship=hop.b,
    )
    est = Estimator(g, Transformer(continuous=[day.n, stamp.n]))
    before = graph_stats(model)["edge_lists"]
    predictive_data.prepare_gnn_data(est)
    assert key_pairs(est, ("Day", "to", "Stamp")) == Counter({(1, 0.5): 1})
    assert graph_stats(model)["edge_lists"] == before


NODES = [(f"p{i}", 0.1 * i, 0, "train" if i < 3 else "val") for i in range(5)]
NODES += [(f"q{i}", 5.0 + 0.1 * i, 1, "train" if i < 3 else "val") for i in range(5)]
LINKS = [("p0", "p1"), ("p1", "p2"), ("p2", "p3"), ("p3", "p4"), ("p4", "p0"), ("p0", "q0")]
LINKS += [("q0", "q1"), ("q1", "q2"), ("q2", "q3"), ("q3", "q4"), ("q4", "q0"), ("q2", "q2")]


class XFeature:
    def fit_transform(self, concept_name, df):
        return self.transform(concept_name, df)

    def transform(self, concept_name, df):
        return df[["x"]].to_numpy(dtype=float)


def test_seeded_training_predicts_as_over_the_rows(model, monkeypatch):
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    g = Graph(model, directed=False, weighted=False)
    node, edge = g._node_concept, g._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.split = model.Property(f"{node} has {String:split}")
    model.define(*(node.new(id=k, x=x, label=y, split=s) for k, x, y, s in NODES))
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in LINKS))
    n = node.ref("n")

    def predictions():
        est = GNN(
            graph=g,
            property_transformer=XFeature(),
            train=model.select(n.id, n.label).where(n.split == "train"),
            validation=model.select(n.id, n.label).where(n.split == "val"),
            eval_metric="accuracy",
            n_epochs=30,
            lr=0.05,
            hidden_channels=8,
        )
        est.fit()
        ids = [k for k, *_ in NODES]
        probs, labels, _ = evaluate_gnn_numpy(
            est.numpy_model, est.numpy_state, ids, est.node_to_idx, "Node", est.task_type
        )
        edges = {k: Counter(v) for k, v in est.edge_index_dict.items()}
        return np.asarray(probs), list(labels), edges

    kept = predictions()
    monkeypatch.setattr(predictive_data, "_pair_key_type", lambda *_: None)
    rows = predictions()
    assert kept[2] == rows[2]  # the same edges; only their order may differ
    assert kept[1] == rows[1]
    # The network sums messages in float32: another edge order moves only the last bits.
    np.testing.assert_allclose(kept[0], rows[0], rtol=1e-5)
