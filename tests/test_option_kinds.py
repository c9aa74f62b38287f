"""Every public call checks the kind of each option it is given, and names the option.

A value of the wrong kind was taken as it came: ``Graph(model, directed="no")`` made a
directed graph (a non-empty text is true), ``weighted="false"`` a weighted one, and a
misspelt name in a query's ``params`` was dropped. Each row below gives one public call a
value its option does not take; the call must refuse it with a TypeError naming the call,
the option and what it takes, before it does anything. A second test walks the public
surface: a call whose signature states an option's kind must be one that checks it.
"""

from __future__ import annotations

import importlib
import inspect
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import korvo_duckdb
from korvo_duckdb import Concept, Graph, JoinTable, Model, Parameter, Semiring, concept_union, union
from korvo_duckdb.fivm import fivm_bulk_load
from korvo_duckdb.keyword_options import FLAG, _annotations, check_options, kind_of_annotation
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.predictive import GNN, PropertyTransformer
from korvo_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster
from korvo_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import datetime, ridero
from korvo_duckdb.types import Float, Integer
from korvo_duckdb.union_query import UnionQuery


class World:
    """A model with a concept, a graph, a problem and a query to call options on."""

    def __init__(self, model: Model) -> None:
        self.model = model
        self.item = model.Concept("Item", identify_by={"id": Integer})
        self.item.qty = model.Property(f"{self.item} has {Float:qty}")
        self.item.peer = model.Relationship(f"{self.item} pairs with {self.item:peer}")
        model.define(self.item.new(id=1, qty=2.0))
        self.graph = Graph(model, directed=True, weighted=False)
        self.problem = Problem(model)
        self.query = model.where(self.item.qty > Parameter("low")).select(self.item.id)


# (row id, the call with one unfit option, the start of its refusal)
REFUSALS: list[tuple[str, Callable[[World], Any], str]] = [
    ("Graph.directed", lambda w: Graph(w.model, directed="no", weighted=False),
     "Graph(directed='no'): directed takes True or False, not the str 'no'."),
    ("Graph.directed.None", lambda w: Graph(w.model, directed=None, weighted=False),
     "Graph(directed=None): directed takes True or False, not the NoneType None."),
    ("Graph.weighted", lambda w: Graph(w.model, directed=True, weighted="false"),
     "Graph(weighted='false'): weighted takes True or False"),
    ("Graph.aggregator", lambda w: Graph(w.model, directed=True, weighted=True, aggregator=max),
     "Graph(aggregator=<built-in function max>): aggregator takes a text or None"),
    ("Graph.pagerank", lambda w: w.graph.pagerank(damping_factor="0.85"),
     "Graph.pagerank(damping_factor='0.85'): damping_factor takes a number"),
    ("Graph.pagerank.max_iter", lambda w: w.graph.pagerank(max_iter=2.5),
     "Graph.pagerank(max_iter=2.5): max_iter takes a whole number"),
    ("Graph.louvain", lambda w: w.graph.louvain(randomization_seed=True),
     "Graph.louvain(randomization_seed=True): randomization_seed takes a whole number"),
    ("Graph.reachable", lambda w: w.graph.reachable(use_cache="yes"),
     "Graph.reachable(use_cache='yes'): use_cache takes True or False"),
    ("Model.name", lambda w: Model(name=7), "Model(name=7): name takes a text"),
    ("Model.require_extension", lambda w: Model(require_extension="no"),
     "Model(require_extension='no'): require_extension takes True or False"),
    ("Model.Concept", lambda w: w.model.Concept("Box", identity_includes_type="no"),
     "Model.Concept(identity_includes_type='no'): identity_includes_type takes True or False"),
    ("Concept", lambda w: Concept(w.model, "Box", sync=2),
     "Concept(sync=2): sync takes True or False"),
    ("Model.Property", lambda w: w.model.Property(f"{w.item} has {Integer:size}", required="yes"),
     "Model.Property(required='yes'): required takes True or False"),
    ("Model.Relationship",
     lambda w: w.model.Relationship(f"{w.item} holds {w.item:inner}", short_name=3),
     "Model.Relationship(short_name=3): short_name takes a text or None"),
    ("Model.exec_sql", lambda w: w.model.exec_sql("SELECT 1", raise_on_error="yes"),
     "Model.exec_sql(raise_on_error='yes'): raise_on_error takes True or False"),
    ("Model.flush_and_evaluate", lambda w: w.model.flush_and_evaluate(on_error=print),
     "Model.flush_and_evaluate(on_error=<built-in function print>): on_error takes a text"),
    ("JoinTable", lambda w: JoinTable("t", "a", "b", source_qualified="yes"),
     "JoinTable(source_qualified='yes'): source_qualified takes True or False or None"),
    ("Parameter", lambda w: Parameter(5), "Parameter(name=5): name takes a text"),
    ("Semiring", lambda w: Semiring("s", "MIN", "+", 0, 0, absorptive="yes"),
     "Semiring(absorptive='yes'): absorptive takes True or False"),
    ("concept_union", lambda w: concept_union(w.item, w.item, name=3),
     "concept_union(name=3): name takes a text or None"),
    ("fivm_bulk_load", lambda w: fivm_bulk_load(w.model.con, "v", "t", payload_column=1),
     "fivm_bulk_load(payload_column=1): payload_column takes a text or None"),
    ("std.datetime.date", lambda w: datetime.date("2024", 1, 1),
     "date(year='2024'): year takes a whole number"),
    ("std.ridero.max_cardinality", lambda w: ridero.max_cardinality(w.item.peer, limit="1"),
     "max_cardinality(limit='1'): limit takes a whole number"),
    ("Query.to_df.params", lambda w: w.query.to_df([1]),
     "Query.to_df(params=[1]): params takes a mapping of names to values or None"),
    ("Query.to_df.unknown", lambda w: w.query.to_df({"low": 1, "hihg": 3}),
     "to_df(params={'hihg': 3, ...}): unknown parameter 'hihg'. to_df takes: low."),
    ("UnionQuery.to_df.unknown",
     lambda w: union(w.query, w.query).to_df({"lwo": 1}),
     "to_df(params={'lwo': 1, ...}): unknown parameter 'lwo' (did you mean 'low'?)"),
    ("Query.pivot", lambda w: w.model.select(w.item.id).pivot(w.item.id, w.item.qty, agg_func=sum),
     "Query.pivot(agg_func=<built-in function sum>): agg_func takes a text"),
    ("Problem.solve_for", lambda w: w.problem.solve_for(w.item.qty, populate="no"),
     "Problem.solve_for(populate='no'): populate takes True or False"),
    ("Problem.solve.conflict", lambda w: w.problem.solve(conflict="no"),
     "Problem.solve(conflict='no'): conflict takes True or False"),
    ("Problem.solve.time_limit", lambda w: w.problem.solve(time_limit_sec="10"),
     "Problem.solve(time_limit_sec='10'): time_limit_sec takes a number or None"),
    ("Problem.solve.unknown", lambda w: w.problem.solve(timelimit=10),
     "Problem.solve(timelimit=10): unknown option 'timelimit'"),
    ("GNN.seed", lambda w: GNN(graph=w.graph, train=w.item.peer, seed="1"),
     "GNN(seed='1'): seed takes a whole number"),
    ("GNN.n_epochs", lambda w: GNN(graph=w.graph, train=w.item.peer, n_epochs=2.5),
     "GNN(n_epochs=2.5): n_epochs takes a whole number"),
    ("GNN.lr", lambda w: GNN(graph=w.graph, train=w.item.peer, lr="0.1"),
     "GNN(lr='0.1'): lr takes a number"),
    ("GNN.explain", lambda w: GNN(graph=w.graph, train=w.item.peer).explain(top_k="5"),
     "GNN.explain(top_k='5'): top_k takes a whole number"),
    ("PropertyTransformer", lambda w: PropertyTransformer(text_encoding=1),
     "PropertyTransformer(text_encoding=1): text_encoding takes a text"),
    ("TabICL", lambda w: TabICL(w.model, multi_label="yes"),
     "TabICL(multi_label='yes'): multi_label takes True or False"),
    ("TabICLForecaster", lambda w: TabICLForecaster(w.model, "sales", "units", "day", seed="1"),
     "TabICLForecaster(seed='1'): seed takes a whole number"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("call", "message"), [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS]
)
def test_an_option_of_the_wrong_kind_is_refused_naming_it(model, call, message):
    world = World(model)
    rules, declared = list(model.datalog_rules), dict(model._concepts)
    with pytest.raises(TypeError) as refused:
        call(world)
    assert str(refused.value).startswith(message)
    # refused before anything was done
    assert model.datalog_rules == rules and model._concepts == declared


def test_values_of_the_right_kind_pass_numpy_scalars_included(model):
    np = pytest.importorskip("numpy")
    world = World(model)
    Graph(model, directed=np.True_, weighted=False)
    world.graph.pagerank(damping_factor=np.float32(0.5), max_iter=np.int64(10))
    assert world.query.to_df({"low": 1})["id"].tolist() == [1]


@pytest.mark.parametrize("given", [1, 0, True, False, "numpy 1", "numpy 0", "numpy True"])
def test_a_truth_value_written_as_one_or_zero_reaches_the_call_as_a_bool(model, given):
    np = pytest.importorskip("numpy")
    value = {"numpy 1": np.int64(1), "numpy 0": np.int8(0), "numpy True": np.True_}.get(
        given, given
    )
    graph = Graph(model, directed=value, weighted=value)
    assert graph.directed is bool(value) and graph.weighted is bool(value)
    # a call with a mapping of options reads them settled too
    assert check_options("solve", {"conflict": value}, {"conflict": FLAG}) == {
        "conflict": bool(value)
    }


# The calls a program makes, module by module; the prescriptive records and the graph's
# proxies are made by the library, not called.
_SURFACE = [
    "korvo_duckdb",
    "korvo_duckdb.reasoners.graph",
    "korvo_duckdb.reasoners.prescriptive",
    "korvo_duckdb.reasoners.predictive",
    "korvo_duckdb.reasoners.predictive.predictive_tabicl",
    "korvo_duckdb.reasoners.predictive.predictive_autocomplete",
    "korvo_duckdb.reasoners.predictive.predictive_forecast",
    "korvo_duckdb.reasoners.predictive.predictive_tabicl_explain",
    "korvo_duckdb.reasoners.predictive.predictive_tabicl_finetune",
    "korvo_duckdb.reasoners.predictive.predictive_tabicl_quantiles",
]
_MADE_BY_THE_LIBRARY = {
    "ProblemVariable",
    "ProblemConstraint",
    "ProblemObjective",
    "ProblemSolveInfo",
    "GraphNodeProxy",
    "GraphEdgeProxy",
}


def _public_calls() -> Iterator[tuple[str, Callable[..., Any]]]:
    def members(owner_name: str, cls: type) -> Iterator[tuple[str, Callable[..., Any]]]:
        yield owner_name, cls.__init__
        for name, member in vars(cls).items():
            if not name.startswith("_") and inspect.isfunction(member):
                yield f"{owner_name}.{name}", member

    yield from members("Query", Query)
    yield from members("UnionQuery", UnionQuery)
    for module_name in _SURFACE:
        module = importlib.import_module(module_name)
        names = getattr(module, "__all__", None) or [
            n for n, v in vars(module).items() if getattr(v, "__module__", None) == module_name
        ]
        for name in names:
            if name.startswith("_") or name in _MADE_BY_THE_LIBRARY:
                continue
            value = getattr(module, name)
            if inspect.ismodule(value):
                for function_name, function in vars(value).items():
                    if function_name.startswith("_"):
                        continue
                    if inspect.isfunction(function) and function.__module__ == value.__name__:
                        yield f"{value.__name__}.{function_name}", function
            elif inspect.isclass(value) and value.__module__.startswith("korvo_duckdb"):
                yield from members(name, value)
            elif inspect.isfunction(value) and value.__module__.startswith("korvo_duckdb"):
                yield name, value


def test_every_public_call_that_states_an_option_kind_checks_it():
    unchecked = []
    for name, function in _public_calls():
        if function is object.__init__ or getattr(function, "__checked_options__", False):
            continue
        inner = inspect.unwrap(function)
        hints = _annotations(inner)
        stated = [
            p for p in inspect.signature(inner).parameters if kind_of_annotation(hints.get(p))
        ]
        if stated:
            unchecked.append(f"{name}({', '.join(stated)})")
    assert unchecked == [], "public calls whose option kinds go unchecked: " + "; ".join(unchecked)
    assert korvo_duckdb.Model.__init__.__checked_options__  # the walk reached the model
