"""When the driver evaluates, and what a failure at each step leaves behind."""

from __future__ import annotations

import pytest

from korvo_duckdb.compiler import datalog_compiler
from korvo_duckdb.compiler.datalog_compiler import evaluate_datalog_rules
from korvo_duckdb.types import Integer

REACH = "rel_node_reach_node"


@pytest.fixture
def graph(model, monkeypatch):
    """A closure over `edge` with its rules dirty, and a count of evaluations started."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.edge = model.Relationship(f"{N} links to {N:dst}")
    N.reach = model.Relationship(f"{N} reaches {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 4)))
    model.con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    a, b, c = N.ref(), N.ref(), N.ref()
    model.where(N.edge(a, b)).define(N.reach(a, b))
    model.where(N.reach(a, b), N.edge(b, c)).define(N.reach(a, c))
    started = []
    stratify = datalog_compiler.infer_semirings_and_verify_stratification
    monkeypatch.setattr(
        datalog_compiler,
        "infer_semirings_and_verify_stratification",
        lambda m: started.append(1) or stratify(m),
    )
    model.started = started
    return model


def _reach(model) -> int:
    # read around the model's connection, which settles the rules first
    return model.con._con.execute(f"SELECT count(*) FROM {REACH}").fetchone()[0]


@pytest.mark.parametrize(
    "hold",
    [
        pytest.param(lambda m: setattr(m, "_deferring_evaluation", True), id="deferred"),
        pytest.param(lambda m: setattr(m, "auto_evaluate_rules", False), id="switched-off"),
        pytest.param(lambda m: setattr(m, "_evaluating_datalog", True), id="already-evaluating"),
    ],
)
def test_guards_evaluate_nothing_and_keep_the_rules_dirty(graph, hold):
    hold(graph)
    evaluate_datalog_rules(graph)
    assert graph.started == [] and graph.datalog_dirty is True
    assert _reach(graph) == 0


def test_a_clean_model_is_not_evaluated_twice(graph):
    evaluate_datalog_rules(graph)
    evaluate_datalog_rules(graph)
    assert graph.started == [1] and _reach(graph) == 3


def test_no_rules_sends_no_statement(model, monkeypatch):
    model.datalog_dirty = True
    sent = []
    monkeypatch.setattr(model.con, "execute", lambda *args: sent.append(args))
    evaluate_datalog_rules(model)
    assert sent == []


def test_a_failing_commit_or_clean_up_does_not_fail_the_evaluation(graph, monkeypatch):
    def fail(*args):
        raise RuntimeError("not now")

    monkeypatch.setattr(graph.con, "commit", fail)
    monkeypatch.setattr(datalog_compiler, "cleanup_magic_sets", fail)
    evaluate_datalog_rules(graph)
    assert graph.datalog_dirty is False and _reach(graph) == 3


def test_a_refused_evaluation_cleans_up_and_stays_dirty(graph, monkeypatch):
    cleaned = []
    monkeypatch.setattr(
        datalog_compiler, "cleanup_magic_sets", lambda m, *lists: cleaned.append(lists)
    )

    def refuse(model):
        raise ValueError("Non-stratifiable Datalog program detected: test")

    monkeypatch.setattr(datalog_compiler, "infer_semirings_and_verify_stratification", refuse)
    with pytest.raises(ValueError, match="Non-stratifiable"):
        evaluate_datalog_rules(graph)
    assert cleaned == [([], [], [])]
    assert graph.datalog_dirty is True and graph._evaluating_datalog is False
    assert _reach(graph) == 0
