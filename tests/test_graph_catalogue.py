"""The engine's graph-algorithm catalogue (one row per algorithm: its result shape, its
parameters and their defaults, and the function that runs it) is the one list; every list
the library keeps of the algorithms is checked against it here: the `Graph` methods, their
parameters and defaults, the serialiser's result columns and the names the prompts list."""

from __future__ import annotations

import inspect
import json

import pytest

from korvo_duckdb.compiler.ast_serializer_graph import ALGO_COLUMNS
from korvo_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS
from korvo_duckdb.reasoners.graph import Graph

# The one method that makes two of the engine's algorithms.
DIAMETER = ("min_bound", "max_bound")


@pytest.fixture
def catalogue(model) -> list[dict]:
    text = model.con._con.execute("SELECT drev_graph_algorithms_json()").fetchone()[0]
    return json.loads(text)


def graph_methods() -> list[str]:
    """The algorithm methods of `Graph`, in the order the class declares them."""
    return [
        name
        for name, member in vars(Graph).items()
        if inspect.isfunction(member) and not name.startswith("_")
    ]


def methods_of(catalogue: list[dict]) -> list[str]:
    """The catalogue's rows as `Graph` methods: the diameter's two rows are one method."""
    names = []
    for row in catalogue:
        name = "diameter_range" if row["name"] in DIAMETER else row["name"]
        if name not in names:
            names.append(name)
    return names


def as_engine_text(value) -> str:
    return ("1" if value else "0") if isinstance(value, bool) else repr(value)


def test_every_list_names_the_catalogues_algorithms(catalogue):
    names = [row["name"] for row in catalogue]
    assert len(names) == len(set(names)) == 37
    assert sorted(ALGO_COLUMNS) == sorted(names)
    assert graph_methods() == methods_of(catalogue)
    # the prompts list every method but leiden, in the class's order
    assert list(_GRAPH_ALGORITHM_METHODS) == [m for m in methods_of(catalogue) if m != "leiden"]


def test_the_result_columns_are_the_catalogues_shape(catalogue):
    for row in catalogue:
        value_columns = 0 if row["value"] == "none" else 1
        assert len(ALGO_COLUMNS[row["name"]]) == row["node_columns"] + value_columns, row["name"]


def test_each_method_takes_the_catalogues_parameters_with_its_defaults(catalogue, model):
    graph = Graph(model, directed=True, weighted=False)
    for row in catalogue:
        if row["name"] in DIAMETER:
            assert row["parameters"] == [] and row["defaults"] == {}
            continue
        method = getattr(Graph, row["name"])
        signature = inspect.signature(method)
        parameters = {
            name: p.default
            for name, p in signature.parameters.items()
            if name != "self" and p.kind is not p.VAR_KEYWORD
        }
        assert list(parameters) == row["parameters"], row["name"]
        for name, default in parameters.items():
            engine_default = row["defaults"].get(name)
            if engine_default is None:  # a node set or `full`: nothing unless the caller names it
                assert default is None, (row["name"], name)
            else:
                assert float(as_engine_text(default)) == float(engine_default), (row["name"], name)
        # the library sends every parameter it has a default for: the engine's own
        # defaults never decide a library call
        recorded = method(graph).kwargs
        sent = {name for name, value in recorded.items() if value is not None}
        assert sent == set(row["defaults"]), row["name"]
