"""Solves and predictions bring up to date what they read, and only that.

The model holds two independent parts: foods (or graph nodes) whose cost (or
feature) a rule derives, and employees whose badge a rule casts from a code.
A row the cast cannot take sets the badge rule aside: a solve or a prediction
reading only the first part answers, over rows current after an edit through
the model's connection; one reading the badge raises the rule's error.
"""

from __future__ import annotations

import threading

import pytest
from x_feature import XFeature

import korvo_duckdb.reasoners.predictive.predictive as predictive
from korvo_duckdb import numbers, preflight
from korvo_duckdb.compiler.datalog_failing_rules import RulesSetAside
from korvo_duckdb.reasoners.graph.graph import Graph
from korvo_duckdb.reasoners.predictive.predictive import GNN
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String

FOODS = {"bread": (2.0, 4.0, 1.0), "milk": (3.5, 8.0, 5.0), "beans": (1.5, 7.0, 0.5)}


def _staff(model):
    """Employees whose badge a rule casts from their code; `bonus` a problem may solve for."""
    employee = model.Concept("Employee", identify_by={"id": Integer})
    employee.code = model.Property(f"{employee} carries {String:code}")
    employee.badge = model.Property(f"{employee} has {Integer:badge}")
    employee.bonus = model.Property(f"{employee} earns {Float:bonus}")
    model.define(employee.new(id=1, code="10"), employee.new(id=2, code="20"))
    model.define(employee.badge(numbers.cast(employee.code, "INTEGER")))
    return employee


def _set_badge_rule_aside(model):
    model.con.execute("INSERT INTO employee (id, code) VALUES (3, 'x3')")


@pytest.fixture
def kitchen(model):
    """Foods whose cost a rule derives from their price, beside the staff."""
    food = model.Concept("Food", identify_by={"name": String})
    food.price = model.Property(f"{food} has {Float:price}")
    food.protein = model.Property(f"{food} has {Float:protein}")
    food.cost = model.Property(f"{food} costs {Float:cost}")
    food.amount = model.Property(f"{food} has {Float:amount}")
    for name, (price, protein, _fat) in FOODS.items():
        model.define(food.new(name=name, price=price, protein=protein))
    model.define(food.cost(food.price * 2))
    employee = _staff(model)
    badges = model.select(employee.id, employee.badge).to_df().values.tolist()
    assert sorted(badges) == [[1, 10], [2, 20]]
    return model, food, employee


def _diet(model, food) -> Problem:
    problem = Problem(model)
    problem.solve_for(food.amount, lower=0, upper=10)
    problem.satisfy(agg.sum(food.amount * food.protein) >= 24)
    problem.minimize(agg.sum(food.amount * food.cost))
    return problem


def test_a_solve_reading_a_derived_cost_answers_beside_a_rule_set_aside(kitchen):
    model, food, employee = kitchen
    _set_badge_rule_aside(model)
    # an edit through the model's connection: the cost the solve reads follows it
    model.con.execute("UPDATE food SET price = 0.5 WHERE name = 'milk'")
    problem = _diet(model, food)
    before = preflight.entries(model)
    problem.solve()
    assert preflight.entries(model) == before + 1
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    # protein per unit of cost is best in milk (8 / 1.0): 3 units of it
    rows = model.con._con.execute("SELECT name, amount, price * 2 FROM food").fetchall()
    assert {name: amount for name, amount, _ in rows} == pytest.approx(
        {"bread": 0.0, "milk": 3.0, "beans": 0.0}
    )
    assert info.objective_value == pytest.approx(sum(a * c for _, a, c in rows))
    assert model.select(food.name, food.cost).to_df().set_index("name")["cost"].to_dict() == (
        {name: c for name, _, c in rows}
    )
    # a solve reading the badge raises the rule's error
    staffing = Problem(model)
    staffing.solve_for(employee.bonus, lower=0, upper=5)
    staffing.satisfy(agg.sum(employee.bonus * employee.badge) >= 40)
    staffing.minimize(agg.sum(employee.bonus))
    with pytest.raises(RulesSetAside, match="Employee.badge"):
        staffing.solve()
    # mended, it answers: bonus 2 on badge 20 meets 40 at the least total
    model.con.execute("UPDATE employee SET code = '3' WHERE id = 3")
    staffing.solve()
    bonuses = dict(model.con._con.execute("SELECT id, bonus FROM employee").fetchall())
    assert bonuses == pytest.approx({1: 0.0, 2: 2.0, 3: 0.0})


# -- predictions ---------------------------------------------------------------


@pytest.fixture
def network(model, monkeypatch):
    """Graph nodes whose feature `x` a rule derives from `raw`, beside the staff;
    trained on the array-only network."""
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    graph = Graph(model, directed=False, weighted=False)
    node, edge = graph._node_concept, graph._edge_concept
    node.raw = model.Property(f"{node} has {Float:raw}")
    node.x = model.Property(f"{node} has {Float:x}")
    node.label = model.Property(f"{node} has {Integer:label}")
    keys = [f"n{i}" for i in range(6)]
    model.define(
        *(node.new(id=k, raw=1.0 if i < 3 else -1.0, label=int(i < 3)) for i, k in enumerate(keys))
    )
    links = zip(keys, keys[1:], strict=False)
    model.define(*(edge.new(src=node.lookup(id=a), dst=node.lookup(id=b)) for a, b in links))
    model.define(node.x(node.raw * 3))
    employee = _staff(model)
    return model, graph, employee


def _estimator(graph, hook=None) -> GNN:
    n = graph._node_concept.ref("n")
    return GNN(
        graph=graph,
        property_transformer=XFeature(hook),
        train=graph.model.select(n.id, n.label),
        n_epochs=2,
        hidden_channels=4,
    )


def _features_as_read(model, graph) -> list:
    table = graph._node_concept.table_name
    rows = model.con._con.execute(f'SELECT raw * 3 FROM "{table}" ORDER BY id').fetchall()
    return [[value] for (value,) in rows]


@pytest.mark.parametrize("required", [False, True], ids=["bare", "with a requirement"])
def test_a_prediction_reads_its_derived_feature_current_beside_a_rule_set_aside(network, required):
    model, graph, employee = network
    if required:
        # a requirement the training learns from reads its condition, not the badge
        model.require(employee.id > 0, name="known_staff")
    estimator = _estimator(graph)
    estimator.fit()
    _set_badge_rule_aside(model)
    table = graph._node_concept.table_name
    model.con.execute(f"UPDATE \"{table}\" SET raw = 7.5 WHERE id = 'n4'")
    before = preflight.entries(model)
    estimator.fit()
    assert preflight.entries(model) == before + 1
    name = graph._node_concept._concept_name
    assert estimator.features_dict[name].tolist() == _features_as_read(model, graph)
    assert 22.5 in estimator.features_dict[name].ravel()
    with pytest.warns(UserWarning, match="skipping pretraining"):
        estimator.pretrain()  # its checks run: the requirement holds
    relation = estimator.predictions()
    assert relation is not None
    predicted = model.con._con.execute(
        f'SELECT count(*) FROM "{table}" WHERE predictions_probs IS NOT NULL'
    )
    assert predicted.fetchall() == [(6,)]
    with pytest.raises(RulesSetAside, match="Employee.badge"):
        model.select(employee.id, employee.badge).to_df()


def test_a_prediction_reading_a_rule_set_aside_raises_its_error(network):
    model, graph, _employee = network
    node = graph._node_concept
    node.code = model.Property(f"{node} carries {String:code}")
    node.grade = model.Property(f"{node} has {Integer:grade}")
    model.define(node.grade(numbers.cast(node.code, "INTEGER")))
    estimator = _estimator(graph)
    estimator.fit()
    model.con.execute(f"UPDATE \"{node.table_name}\" SET code = 'bad' WHERE id = 'n1'")
    for road in (estimator.fit, estimator.pretrain, estimator.predictions):
        with pytest.raises(RulesSetAside, match="grade"):
            road()


def test_another_threads_statements_take_their_own_step_while_a_prediction_reads(network):
    """The prediction's reads hold no lock: a statement another thread sends
    meanwhile settles what it reads, and sees its own edit."""
    model, graph, _employee = network
    table = graph._node_concept.table_name
    seen: list = []

    def edit_and_read_elsewhere() -> None:
        def run() -> None:
            model.con.execute(f"UPDATE \"{table}\" SET raw = 9 WHERE id = 'n0'")
            seen.extend(model.con.execute(f"SELECT x FROM \"{table}\" WHERE id = 'n0'").fetchall())

        worker = threading.Thread(target=run)
        worker.start()
        worker.join()

    _estimator(graph, edit_and_read_elsewhere).fit()
    assert seen == [(27.0,)]
