"""The engine's ONNX functions against onnxruntime's Python API on the same models.

Graphs are built here with `onnx.helper` to the export's contract (inputs "x"
and "edge_index", output "logits"), so no torch is needed: the engine's
predictions must equal what the Python runtime computes from the library's own
feature matrix and edge list, and every check the engine makes before running
a file (its hash, its node type, node count and width, the edges statement,
sentence-model text) must refuse rather than answer.
"""

from __future__ import annotations

import datetime
import hashlib
import os

import numpy as np
import pandas as pd
import pytest

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from quantile_graphs import quantile_graph  # noqa: E402

from korvo_duckdb.reasoners.graph.graph import Graph  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive import GNN  # noqa: E402
from korvo_duckdb.reasoners.predictive.predictive_data import (  # noqa: E402
    get_edges_query,
    prepare_gnn_data,
)
from korvo_duckdb.reasoners.predictive.predictive_transformer import (  # noqa: E402
    PropertyTransformer,
)
from korvo_duckdb.types import Date, Float, Integer, String  # noqa: E402

INFER = "SELECT * FROM drev_gnn_infer(?, ?, ?, ?, ?, model_sha256 := ?) ORDER BY id"

NODES = [
    ("b", 1.0, 7, "u", "Über alles ÜBER", datetime.date(2020, 2, 29)),
    ("a", None, None, None, None, None),
    ("c", 3.5, 9, "v", "abc  features\tabc", datetime.date(1999, 12, 31)),
    ("d", -2.0, 7, "u", "hello", datetime.date(2024, 1, 1)),
]
LINKS = [("a", "b"), ("c", "b"), ("d", "a")]


def message_passing_graph(width: int, classes: int, metadata: dict[str, str]):
    """logits = (x + sum of in-neighbours' x) @ W: every input row and edge matters."""
    weights = np.linspace(-1.0, 1.0, width * classes, dtype=np.float32).reshape(width, classes)
    inits = [
        numpy_helper.from_array(weights, "W"),
        numpy_helper.from_array(np.array(0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "i0"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "i1"),
    ]
    nodes = [
        helper.make_node("Gather", ["edge_index", "i0"], ["src2"], axis=0),
        helper.make_node("Squeeze", ["src2", "i0"], ["src"]),
        helper.make_node("Gather", ["edge_index", "i1"], ["dst2"], axis=0),
        helper.make_node("Squeeze", ["dst2", "i0"], ["dst"]),
        helper.make_node("Gather", ["x", "src"], ["msg"], axis=0),
        helper.make_node("Mul", ["x", "zero"], ["zeros"]),
        helper.make_node("Unsqueeze", ["dst", "i1"], ["dst_col"]),
        helper.make_node("Shape", ["msg"], ["msg_shape"]),
        helper.make_node("Expand", ["dst_col", "msg_shape"], ["idx"]),
        helper.make_node(
            "ScatterElements", ["zeros", "idx", "msg"], ["agg"], axis=0, reduction="add"
        ),
        helper.make_node("Add", ["x", "agg"], ["h"]),
        helper.make_node("MatMul", ["h", "W"], ["logits"]),
    ]
    graph = helper.make_graph(
        nodes,
        "gnn",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width]),
            helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "E"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", classes])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    for key, value in metadata.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, value
    return model


@pytest.fixture
def served(model):
    """A graph of four nodes with every kind of feature, prepared as training prepares it."""
    graph = Graph(model, directed=False, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    node.x = model.Property(f"{node} has {Float:x}")
    node.n = model.Property(f"{node} has {Integer:n}")
    node.kind = model.Property(f"{node} has {String:kind}")
    node.bio = model.Property(f"{node} has {String:bio}")
    node.born = model.Property(f"{node} has {Date:born}")
    model.define(*(node.new(id=i, x=x, n=n, kind=k, bio=b, born=d) for i, x, n, k, b, d in NODES))
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in LINKS))
    transformer = PropertyTransformer(
        continuous=[node.x],
        integer=[node.n],
        category=[node.kind, node.n],
        text=[node.bio],
        datetime=[node.born],
    )
    gnn = GNN(graph=graph, property_transformer=transformer)
    prepare_gnn_data(gnn)
    return gnn


def write_model(tmp_path, gnn, classes=2, **metadata_overrides):
    features = gnn.features_dict["Node"]
    metadata = {
        "drev.node_type": "Node",
        "drev.node_count": str(features.shape[0]),
        "drev.feature_count": str(features.shape[1]),
    }
    metadata.update(metadata_overrides)
    width = int(metadata.pop("width", features.shape[1]))
    path = tmp_path / "model.onnx"
    onnx.save(message_passing_graph(width, classes, metadata), str(path))
    return str(path), hashlib.sha256(path.read_bytes()).hexdigest()


def python_logits(path, gnn):
    """The Python runtime on the library's own matrix and edge list."""
    pairs = gnn.edge_index_dict.get(("Node", "to", "Node"), [])
    edges = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T.copy()
    x = np.asarray(gnn.features_dict["Node"], dtype=np.float32)
    return ort.InferenceSession(path).run(["logits"], {"x": x, "edge_index": edges})[0]


def infer(gnn, path, digest, task="binary_classification", edges_sql=None, config=None):
    graph = gnn.graph
    params = [
        path,
        "Node",
        edges_sql if edges_sql is not None else get_edges_query(graph, undirected=True),
        config if config is not None else gnn.property_transformer.to_json(),
        task,
        digest,
    ]
    return gnn.model.con.execute(INFER, params).df()


@pytest.mark.parametrize(
    ("task", "classes"),
    [("binary_classification", 2), ("multiclass_classification", 3), ("regression", 1)],
)
def test_engine_predicts_what_the_python_runtime_computes(served, tmp_path, task, classes):
    path, digest = write_model(tmp_path, served, classes=classes)
    rows = infer(served, path, digest, task)
    logits = python_logits(path, served).astype(np.float64)
    order = [served.idx_to_node["Node"][i] for i in range(len(NODES))]
    assert rows["id"].tolist() == sorted(order)  # node numbers are key order
    if task == "regression":
        expected_value = np.maximum(logits[:, 0], 0.0)
        np.testing.assert_allclose(rows["predicted_value"], expected_value, atol=1e-5)
        np.testing.assert_allclose(rows["probs"], 1.0)
        assert rows["predicted_labels"].tolist() == [int(v) for v in expected_value]
    else:
        shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
        softmax = shifted / shifted.sum(axis=1, keepdims=True)
        np.testing.assert_allclose(rows["probs"], softmax[:, 1], atol=1e-5)
        assert rows["predicted_labels"].tolist() == logits.argmax(axis=1).tolist()
        assert (rows["predicted_value"] == 0.0).all()


def column_graph(width: int, column: int):
    """One regression output: feature `column` plus 100 (kept above the clip at 0)."""
    pick = np.zeros((width, 1), dtype=np.float32)
    pick[column, 0] = 1.0
    graph = helper.make_graph(
        [
            helper.make_node("MatMul", ["x", "pick"], ["picked"]),
            helper.make_node("Add", ["picked", "lift"], ["logits"]),
        ],
        "column",
        [
            helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", width]),
            helper.make_tensor_value_info("edge_index", TensorProto.INT64, [2, "E"]),
        ],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 1])],
        [
            numpy_helper.from_array(pick, "pick"),
            numpy_helper.from_array(np.array([100.0], dtype=np.float32), "lift"),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def test_every_feature_column_is_the_librarys(served, tmp_path):
    # Column by column: hashed word counts (lower-cased, Unicode white space),
    # calendar parts, category codes (text and integer), z-scores, missing values.
    features = np.asarray(served.features_dict["Node"], dtype=np.float32)
    path = tmp_path / "column.onnx"
    for column in range(features.shape[1]):
        onnx.save(column_graph(features.shape[1], column), str(path))
        rows = infer(served, str(path), "", task="regression")
        np.testing.assert_allclose(
            rows["predicted_value"] - 100.0, features[:, column], atol=1e-4, err_msg=str(column)
        )


def test_a_tampered_file_is_refused(served, tmp_path):
    path, digest = write_model(tmp_path, served)
    with open(path, "ab") as file:
        file.write(b"\0")
    with pytest.raises(Exception, match="is not the one recorded at export"):
        infer(served, path, digest)


@pytest.mark.parametrize(
    ("overrides", "message"),
    [
        ({"drev.node_count": "99"}, "has 4 nodes now; the model was exported over 99"),
        ({"drev.node_type": "Person"}, "exported to predict Person, not Node"),
        (
            {"width": "3", "drev.feature_count": "3"},
            "feature columns; the model was exported for 3",
        ),
    ],
)
def test_a_model_exported_over_other_rows_is_refused(served, tmp_path, overrides, message):
    path, digest = write_model(tmp_path, served, **overrides)
    with pytest.raises(Exception, match=message):
        infer(served, path, digest)


def test_sentence_model_text_is_refused(served, tmp_path):
    path, digest = write_model(tmp_path, served)
    config = served.property_transformer.to_json().replace('"Node.bio": 16', '"Node.bio": 384')
    with pytest.raises(Exception, match="sentence model"):
        infer(served, path, digest, config=config)


def test_the_edges_statement_runs_as_one_checked_select(served, tmp_path):
    path, digest = write_model(tmp_path, served)
    con = served.model.con
    con.execute("CREATE TABLE keep_me AS SELECT 1 AS v")
    with pytest.raises(Exception, match="exactly one SELECT"):
        infer(served, path, digest, edges_sql="SELECT 1; DROP TABLE keep_me")
    assert con.execute("SELECT count(*) FROM keep_me").fetchone() == (1,)


def edges_values(rows) -> str:
    """An edges statement over literal rows (src, src_type, dst, dst_type)."""

    def text(value):
        return "NULL" if value is None else "'" + value.replace("'", "''") + "'"

    listed = ", ".join(
        f"({text(s)}, {text(st)}, {text(d)}, {text(dt)}, 1.0)" for s, st, d, dt in rows
    )
    return f"SELECT * FROM (VALUES {listed}) AS t(src, src_type, dst, dst_type, weight)"


def test_edges_outside_the_concept_drop_out(served, tmp_path):
    # Ends of another concept, ends that are no node's key, NULL ends: the
    # network sees exactly the edges of the clean statement. Untyped and quoted
    # labels count as the concept's own.
    path, digest = write_model(tmp_path, served)
    clean = edges_values([(a, "Node", b, "Node") for a, b in LINKS])
    noisy = edges_values(
        [
            ("a", "Node", "b", None),
            ("c", "'Node'", "b", ""),
            ("d", "None", "a", "Node"),
            ("a", "Other", "b", "Node"),
            ("nobody", "Node", "a", "Node"),
            ("a", "Node", "b ", "Node"),
            (None, "Node", "a", "Node"),
            ("c", "Node", None, "Node"),
        ]
    )
    expected = infer(served, path, digest, edges_sql=clean)
    got = infer(served, path, digest, edges_sql=noisy)
    pd.testing.assert_frame_equal(got, expected)
    alone = infer(served, path, digest, edges_sql=edges_values([("a", "Other", "b", "Node")]))
    assert not np.allclose(alone["probs"], expected["probs"])  # the edges do matter


def test_long_keys_and_many_edges_meet_their_rows(model, tmp_path):
    # Keys longer than the bytes a string keeps in place, alike in their first
    # bytes, and edges enough to be matched and ordered on several threads:
    # the network sees the library's own graph.
    graph = Graph(model, directed=False, weighted=False)
    node = graph._node_concept
    node.x = model.Property(f"{node} has {Float:x}")
    model.define(node.new(id="seed", x=0.0))  # creates the tables
    con = model.con
    con.execute("DELETE FROM node")
    con.execute(
        "INSERT INTO node SELECT 'a node whose key is long ' || lpad(i::VARCHAR, 5, '0'), "
        "sin(i) FROM range(3000) t(i)"
    )
    con.execute(
        "CREATE TEMP TABLE pairs AS SELECT 'e' || i AS e, hash(i) % 3000 AS s, "
        "hash(i + 90000) % 3000 AS d FROM range(90000) t(i)"
    )
    con.execute("DELETE FROM edge")
    con.execute("INSERT INTO edge SELECT e FROM pairs")
    for table, end in (("rel_edge_src_node", "s"), ("rel_edge_dst_node", "d")):
        con.execute(
            f"INSERT INTO {table} SELECT e, "
            f"'a node whose key is long ' || lpad({end}::VARCHAR, 5, '0') FROM pairs"
        )
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[node.x]))
    prepare_gnn_data(gnn)
    assert len(gnn.edge_index_dict[("Node", "to", "Node")]) == 180_000
    path, digest = write_model(tmp_path, gnn, classes=2)
    rows = infer(gnn, path, digest)
    logits = python_logits(path, gnn).astype(np.float64)
    order = np.argsort([gnn.idx_to_node["Node"][i] for i in range(3000)])
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    np.testing.assert_allclose(
        rows["probs"], (shifted[:, 1] / shifted.sum(axis=1))[order], atol=1e-5
    )
    assert rows["predicted_labels"].tolist() == logits.argmax(axis=1)[order].tolist()


def test_unknown_task_type_and_missing_file(served, tmp_path):
    path, digest = write_model(tmp_path, served)
    with pytest.raises(Exception, match="unknown task type 'ranking'"):
        infer(served, path, digest, task="ranking")
    with pytest.raises(Exception, match="cannot read the model file"):
        infer(served, str(tmp_path / "absent.onnx"), "")


def test_has_onnxruntime_answers_by_loading_the_library(model, tmp_path):
    con = model.con
    library = con.execute("SELECT current_setting('drev_onnxruntime_override_path')").fetchone()[0]
    assert con.execute("SELECT drev_has_onnxruntime()").fetchone() == (True,)
    con.execute("SET drev_onnxruntime_override_path = ?", [str(tmp_path / "libonnxruntime.so.1")])
    assert con.execute("SELECT drev_has_onnxruntime()").fetchone() == (False,)
    # A directory stands for the library files inside it.
    con.execute("SET drev_onnxruntime_override_path = ?", [os.path.dirname(library)])
    assert con.execute("SELECT drev_has_onnxruntime()").fetchone() == (True,)


def test_a_missing_library_names_where_it_looked(served, tmp_path):
    path, digest = write_model(tmp_path, served)
    served.model.con.execute(
        "SET drev_onnxruntime_override_path = ?", [str(tmp_path / "nowhere.so")]
    )
    with pytest.raises(Exception, match=r"looked at:\s+\S*nowhere.so"):
        infer(served, path, digest)


# -- quantile regression ------------------------------------------------------------


def test_quantile_regression_uses_the_labelled_rows_as_context(model, tmp_path):
    con = model.con
    con.execute(
        "CREATE TABLE rows AS SELECT * FROM (VALUES (10, 1.0, 2, 5.0), (11, 2.0, 0, 7.0), "
        "(12, 0.5, 1, NULL), (13, -1.0, 3, NULL)) t(rid, a, b, y)"
    )
    path = tmp_path / "q.onnx"
    onnx.save(quantile_graph(2, 5), str(path))
    x_sql = (
        "(SELECT rid AS id, a, b FROM rows WHERE y IS NOT NULL ORDER BY rid) UNION ALL "
        "(SELECT rid AS id, a, b FROM rows WHERE y IS NULL ORDER BY rid)"
    )
    y_sql = "SELECT y FROM rows WHERE y IS NOT NULL ORDER BY rid"
    got = con.execute(
        "SELECT id, quantiles FROM drev_onnx_quantile_regress(?, ?, ?)", [str(path), x_sql, y_sql]
    ).fetchall()
    session = ort.InferenceSession(str(path))
    context = np.array([[1.0, 2.0], [2.0, 0.0]], dtype=np.float32)
    query = np.array([[0.5, 1.0], [-1.0, 3.0]], dtype=np.float32)
    (expected,) = session.run(
        ["quantiles"],
        {"x_context": context, "y_context": np.array([5.0, 7.0], np.float32), "x_query": query},
    )
    assert [row[0] for row in got] == ["12", "13"]
    for (_, quantiles), row in zip(got, expected, strict=True):
        assert quantiles == sorted(quantiles)  # ascending, whatever order the graph gives
        np.testing.assert_allclose(quantiles, np.sort(row), atol=1e-6)
    with pytest.raises(Exception, match="NULL in the row with id 12"):
        con.execute(
            "SELECT * FROM drev_onnx_quantile_regress(?, ?, ?)",
            [str(path), "SELECT rid AS id, a, y FROM rows ORDER BY rid", "SELECT 1.0 AS y"],
        )


def test_quantile_regression_reads_wide_integers_and_needs_a_label(model, tmp_path):
    con = model.con
    path = tmp_path / "q.onnx"
    onnx.save(quantile_graph(3, 3), str(path))
    x_sql = (
        "SELECT * FROM (VALUES (1, 2::HUGEINT, 1::UHUGEINT, 0::DECIMAL(38,2)), "
        "(2, (-3)::HUGEINT, 0::UHUGEINT, (-1.5)::DECIMAL(38,2))) t(id, a, b, c)"
    )
    got = con.execute(
        "SELECT id, quantiles FROM drev_onnx_quantile_regress(?, ?, ?)",
        [str(path), x_sql, "SELECT 4.0 AS y"],
    ).fetchall()
    # mean(y) 4 + a + 2 b + 3 c over the one query row (-3, 0, -1.5), offsets +1 .. -1:
    # small negative 128-bit values must not cancel to 0
    assert got == [("2", [-4.5, -3.5, -2.5])]
    with pytest.raises(Exception, match="the label query yields no labels"):
        con.execute(
            "SELECT * FROM drev_onnx_quantile_regress(?, ?, ?)",
            [str(path), x_sql, "SELECT 1.0 AS y WHERE false"],
        )
