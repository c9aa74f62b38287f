"""The examples in the docstrings of the graph, the GNN and the option checks run as written.

Each module's examples run against a small model of its own: a road graph
(four places, a triangle and a spur, built as the `Graph` docstring builds
it) for the graph's algorithms, the same graph with a Boolean property for
the GNN.
"""

from __future__ import annotations

import doctest

import pandas as pd
import pytest

import korvo_duckdb
from korvo_duckdb import Boolean, Float, Graph, Integer, Model, keyword_options, library_log
from korvo_duckdb.reasoners.graph import graph as graph_module
from korvo_duckdb.reasoners.graph import graph_proxies
from korvo_duckdb.reasoners.predictive import predictive, predictive_target

FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def road_graph() -> dict:
    model = Model("roads")
    g = Graph(model, directed=True, weighted=True)
    model.define(*(g.Node.new(id=name) for name in "abcd"))
    roads = model.data(
        pd.DataFrame(
            {"a": ["a", "b", "c", "a"], "b": ["b", "c", "a", "d"], "km": [1.0, 2.0, 3.0, 5.0]}
        )
    )
    model.define(
        g.Edge.new(src=g.Node.lookup(id=roads.a), dst=g.Node.lookup(id=roads.b), weight=roads.km)
    )
    g.Node.churned = model.Property(f"{g._node_concept} has {Boolean:churned}")
    return {"model": model, "g": g, "graph": g}


def examples(module) -> list:
    return [t for t in doctest.DocTestFinder().find(module) if t.examples]


MODULES = [graph_module, graph_proxies, predictive, predictive_target, keyword_options, library_log]


@pytest.mark.parametrize(
    "test",
    [t for m in MODULES for t in examples(m)],
    ids=lambda t: t.name.replace("korvo_duckdb.", ""),
)
def test_docstring_example_runs(test):
    names = {"pd": pd, "Float": Float, "Integer": Integer, "Boolean": Boolean, "Model": Model}
    names.update({"Graph": Graph, "GNN": predictive.GNN, "korvo_duckdb": korvo_duckdb})
    names.update(road_graph())
    test.globs.update(names)
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test)
    assert runner.failures == 0, f"{test.name}: {runner.failures} example(s) failed (output above)"
