"""Small quantile-regression ONNX graphs with the engine's contract, for tests.

Inputs "x_context" float [C, F], "y_context" float [C] and "x_query" float
[Q, F]; output "quantiles" float [Q, K]. The graph is plain arithmetic,
quantiles = mean(y_context) + x_query @ w + offsets with w = 1..F and the
offsets descending from 1 to -1, so answers are easy to check and the engine's
sorting shows. Not a trained model; the real one needs weights we do not ship.
"""

from __future__ import annotations

import numpy as np
from onnx import TensorProto, helper, numpy_helper


def quantile_graph(width: int, count: int):
    """quantiles = mean(y_context) + x_query @ w + offsets, the offsets descending."""
    inits = [
        numpy_helper.from_array(np.arange(1, width + 1, dtype=np.float32).reshape(width, 1), "w"),
        numpy_helper.from_array(np.linspace(1.0, -1.0, count, dtype=np.float32), "offsets"),
    ]
    nodes = [
        helper.make_node("ReduceMean", ["y_context"], ["mean"], keepdims=1),
        helper.make_node("MatMul", ["x_query", "w"], ["score"]),
        helper.make_node("Add", ["score", "mean"], ["centre"]),
        helper.make_node("Add", ["centre", "offsets"], ["quantiles"]),
    ]
    graph = helper.make_graph(
        nodes,
        "quantiles",
        [
            helper.make_tensor_value_info("x_context", TensorProto.FLOAT, ["C", width]),
            helper.make_tensor_value_info("y_context", TensorProto.FLOAT, ["C"]),
            helper.make_tensor_value_info("x_query", TensorProto.FLOAT, ["Q", width]),
        ],
        [helper.make_tensor_value_info("quantiles", TensorProto.FLOAT, ["Q", count])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model
