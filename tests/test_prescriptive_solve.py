"""Prescriptive problems solved end to end by the engine.

Each problem is declared over concepts, solved, and checked against its
hand-worked optimum and against the same model built directly with the
solver's own Python package; the written-back values are read with plain SQL.
"""

from __future__ import annotations

import gc
import itertools
import json
import os
import warnings

import duckdb
import highspy
import pytest
from db_helpers import logged_statements as _logged_statements

from korvo_duckdb import Model, preflight
from korvo_duckdb.catalog_batch import instance_fields, queue
from korvo_duckdb.compiler.catalog_sync import FK_RECHECK_TABLES_ATTR, sync_catalog_to_cpp
from korvo_duckdb.fivm import fivm_bulk_load
from korvo_duckdb.library_log import LibraryWarning
from korvo_duckdb.reasoners.prescriptive import (
    Problem,
    all_different,
    implies,
    prescriptive_writeback,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import serialize_prescriptive_problem
from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import answer_table_name
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.storage_mapping import JoinTable
from korvo_duckdb.types import Float, Integer, String


def _highs_optimum(build) -> float:
    """The optimum of the model `build(h)` states on a fresh solver."""
    h = highspy.Highs()
    h.silent()
    build(h)
    h.run()
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return h.getInfo().objective_function_value


def _rows(model, sql: str) -> list:
    return model.con.execute(sql).fetchall()


# ----------------------------------------------------------------------
# Linear programs
# ----------------------------------------------------------------------

FOODS = {"bread": (2.0, 4.0, 1.0), "milk": (3.5, 8.0, 5.0), "beans": (1.5, 7.0, 0.5)}
NEEDS = {"protein": 24.0, "fat": 6.0}


@pytest.fixture
def diet(model):
    """Foods with a price and two nutrient contents; minimum intake of each nutrient."""
    Food = model.Concept("Food", identify_by={"name": String})
    Food.price = model.Property(f"{Food} has {Float:price}")
    Food.protein = model.Property(f"{Food} has {Float:protein}")
    Food.fat = model.Property(f"{Food} has {Float:fat}")
    Food.amount = model.Property(f"{Food} has {Float:amount}")
    for name, (price, protein, fat) in FOODS.items():
        model.define(Food.new(name=name, price=price, protein=protein, fat=fat))
    problem = Problem(model)
    amount = problem.solve_for(Food.amount, lower=0, upper=10)
    problem.satisfy(agg.sum(Food.amount * Food.protein) >= NEEDS["protein"], name="protein")
    problem.satisfy(agg.sum(Food.amount * Food.fat) >= NEEDS["fat"], name="fat")
    problem.minimize(agg.sum(Food.amount * Food.price))
    return model, problem, amount


def _diet_optimum() -> float:
    def build(h):
        xs = {name: h.addVariable(lb=0, ub=10) for name in FOODS}
        h.addConstr(sum(xs[n] * FOODS[n][1] for n in FOODS) >= NEEDS["protein"])
        h.addConstr(sum(xs[n] * FOODS[n][2] for n in FOODS) >= NEEDS["fat"])
        h.minimize(sum(xs[n] * FOODS[n][0] for n in FOODS))

    return _highs_optimum(build)


def test_a_diet_reaches_the_solvers_own_optimum_and_is_written_back(diet):
    model, problem, amount = diet
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL" and info.error is None
    assert info.objective_value == pytest.approx(_diet_optimum())
    amounts = dict(_rows(model, "SELECT name, amount FROM food"))
    cost = sum(amounts[n] * FOODS[n][0] for n in FOODS)
    assert cost == pytest.approx(info.objective_value)
    assert sum(amounts[n] * FOODS[n][1] for n in FOODS) >= NEEDS["protein"] - 1e-6
    assert amount.solved_values == pytest.approx(amounts)
    # The results are concepts like any other: read back through queries.
    prices = model.select(model._concepts["protein"].shadow_price).to_df()
    assert len(prices) == 1 and prices.iloc[0, 0] != 0.0
    variables = _rows(model, f'SELECT id, basis_status FROM "{amount.table_name}" ORDER BY id')
    assert [row[0] for row in variables] == sorted(FOODS)


def test_a_rule_over_the_solved_property_reads_the_written_values(diet):
    """Derived data over the property a solve writes follows the solution: the rule
    is evaluated again at the next read, as after any write of its table."""
    model, problem, _amount = diet
    Food = problem.variables[0].base_concept
    Bought = model.Concept("Bought", extends=[Food])
    model.where(Food.amount > 0.5).define(Bought(Food))
    assert model.select(Bought.name).to_df().empty  # nothing solved yet
    problem.solve()
    bought = set(model.select(Bought.name).to_df()["name"])
    assert bought == {row[0] for row in _rows(model, "SELECT name FROM food WHERE amount > 0.5")}
    assert bought


def test_a_solves_own_writes_leave_only_its_constraint_tables_keys_to_judge(diet):
    """The solve's writes name the engine (its solver, its scratch tables), which
    unvouched would make every foreign key due; the answer table and the solved
    column break none, and the constraint tables the problem made empty are shown
    by views, unwritten, so after a solve and a re-solve no key is judged again."""
    model, problem, _ = diet
    Food = problem.variables[0].base_concept
    problem.satisfy(Food.amount <= Food.price, keyed_by={"food": Food}, name="cap")
    for _round in range(2):
        problem.solve()
        written = instance_fields(model).get(FK_RECHECK_TABLES_ATTR)
        assert written is not None and written <= {"cap", "protein", "fat"}, written
    statements = _logged_statements(model, lambda: sync_catalog_to_cpp(model, force=True))
    judgements = [s for s in statements if "drev_recheck_foreign_keys" in s]
    assert judgements == [], judgements
    # the refilled keys refer to their foods, and the keys were found to hold
    assert sorted(_rows(model, "SELECT food FROM cap")) == sorted((name,) for name in FOODS)
    assert not getattr(model, "_fk_registration_failures", None)


def test_a_problem_over_a_model_in_step_with_the_catalog_registers_only_its_own(diet):
    """The first solve brings the engine's catalog up to date with the model; a second
    problem's variable and constraints reach it with the model's queued registrations,
    without the whole model registered again, and answer queries like any concept."""
    model, first, _ = diet
    first.solve()
    Food = first.variables[0].base_concept
    second = Problem(model)

    def declare_and_solve():
        amount = second.solve_for(Food.amount, lower=0)
        second.satisfy(Food.amount <= Food.price, keyed_by={"food": Food}, name="cap")
        second.satisfy(agg.sum(Food.amount * Food.price) <= 5.0, name="budget")
        second.maximize(agg.sum(Food.amount * Food.protein))
        second.solve()
        return amount

    statements = _logged_statements(model, declare_and_solve)
    assert not [s for s in statements if "drev_clear_catalog" in s or "recheck_foreign" in s]
    info = second.solve_info()

    def build(h):
        xs = {name: h.addVariable(lb=0, ub=FOODS[name][0]) for name in FOODS}
        h.addConstr(sum(xs[n] * FOODS[n][0] for n in FOODS) <= 5.0)
        h.maximize(sum(xs[n] * FOODS[n][1] for n in FOODS))

    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_highs_optimum(build))
    cap, _budget = second.constraints
    amount = second.variables[0]
    prices = model.select(cap.food.name, cap.shadow_price).to_df()
    assert sorted(prices.itertuples(index=False, name=None)) == sorted(
        _rows(model, "SELECT food, shadow_price FROM cap")
    )
    v = Float.ref()
    values = model.where(amount.values(0, v)).select(amount.food.name, v).to_df()
    assert dict(values.itertuples(index=False, name=None)) == pytest.approx(
        dict(_rows(model, "SELECT name, amount FROM food"))
    )
    costs = model.select(amount.food.name, amount.reduced_cost).to_df()
    assert sorted(costs.itertuples(index=False, name=None)) == sorted(
        _rows(model, f'SELECT id, reduced_cost FROM "{amount.table_name}"')
    )
    # The variable's two tables, made from the answer's rows, have the columns and
    # types of tables made empty and filled.
    columns = model.con.execute(
        "SELECT table_name, column_name, data_type FROM duckdb_columns() "
        "WHERE table_name IN (?, ?) ORDER BY table_name = ?, column_index",
        [amount.temp_table_name, amount.table_name, amount.table_name],
    ).fetchall()
    assert columns == [
        (amount.temp_table_name, "sol_index", "INTEGER"),
        (amount.temp_table_name, "key_id", "VARCHAR"),
        (amount.temp_table_name, "val", "DOUBLE"),
        (amount.table_name, "id", "VARCHAR"),
        (amount.table_name, "reduced_cost", "DOUBLE"),
        (amount.table_name, "basis_status", "VARCHAR"),
        (amount.table_name, "termination_status", "VARCHAR"),
    ]


def _check_diet_solved(model, problem, amount) -> None:
    """The diet solved to the solver's own optimum, its amounts written back, and
    the variable's members known to the engine's catalog: read through a query."""
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_diet_optimum())
    amounts = dict(_rows(model, "SELECT name, amount FROM food"))
    assert sum(amounts[n] * FOODS[n][0] for n in FOODS) == pytest.approx(info.objective_value)
    costs = model.select(amount.food.name, amount.reduced_cost).to_df()
    assert sorted(costs.itertuples(index=False, name=None)) == sorted(
        _rows(model, f'SELECT id, reduced_cost FROM "{amount.table_name}"')
    )


def test_a_registration_refused_inside_the_solve_is_reported_as_a_flush_reports_it(diet):
    """The problem's queued registrations go to the engine with the solve itself; a
    row it refuses there fails nothing: the rows go out on their own, the refused
    key is recorded as any refused key is, and the problem is solved over the rest."""
    model, problem, amount = diet
    refused = ("protein", "food", "food", "no_such_key")
    queue(model, "drev_register_fk_of_new_table", refused)
    statements = _logged_statements(model, problem.solve)
    assert any("registrations =>" in s for s in statements)
    _check_diet_solved(model, problem, amount)
    assert [tuple(e["params"]) for e in model._fk_registration_failures] == [refused]


def test_an_interrupt_of_the_solve_carrying_registrations_keeps_them_queued(diet, monkeypatch):
    """Ctrl-C may stop the solve before the engine registered what it carried: the
    rows stay queued, and the next solve registers them and answers."""
    model, problem, amount = diet
    con = model.con
    real = con.execute

    def interrupted(query, *args, **kwargs):
        if "registrations =>" in str(query):
            raise KeyboardInterrupt
        return real(query, *args, **kwargs)

    monkeypatch.setattr(con, "execute", interrupted)
    with pytest.raises(KeyboardInterrupt):
        problem.solve()
    monkeypatch.undo()
    waiting = instance_fields(model)["_pending_catalog_batch"].rows()
    assert ("drev_register_property", (amount.name, "reduced_cost", "reduced_cost")) in waiting
    problem.solve()
    _check_diet_solved(model, problem, amount)


def test_a_registration_queued_while_the_solve_takes_its_own_stands_after_it(diet, monkeypatch):
    """Rows another thread queues once the solve statement has taken the queued
    ones go out after that statement: the later declaration of a concept stands."""
    model, problem, _ = diet
    con = model.con
    con.execute("CREATE TABLE probe_before AS SELECT 1 AS id")
    con.execute("CREATE TABLE probe_after AS SELECT 2 AS id")
    queue(model, "drev_register_concept", ("Probe", "probe_before", "id", ""))
    real_take = con.take_pending_registrations

    def take_then_declare_again():
        taken = real_take()
        queue(model, "drev_register_concept", ("Probe", "probe_after", "id", ""))
        return taken

    monkeypatch.setattr(con, "take_pending_registrations", take_then_declare_again)
    statements = _logged_statements(model, problem.solve)
    monkeypatch.undo()
    assert any("registrations =>" in s for s in statements)
    assert problem.solve_info().termination_status == "OPTIMAL"
    probe = "[9,,,[10,,,[1,id,p]][11,,,][12,,,][13,,,[0,p,Probe]][15,,,]]"
    assert _rows(model, f'SELECT * FROM "drev_query_{probe}"') == [(2,)]


@pytest.mark.parametrize("stray_row", [False, True], ids=["as_made", "written_since"])
def test_a_constraint_table_made_for_the_problem_shows_only_the_solves_rows(diet, stray_row):
    """A keyed constraint's table, made empty at its declaration, shows the solve's rows
    at its first solve; one written since it was made is emptied first, so a row
    that was put in it does not stay beside them."""
    model, first, _ = diet
    Food = first.variables[0].base_concept
    problem = Problem(model)
    problem.solve_for(Food.amount, lower=0)
    cap = problem.satisfy(Food.amount <= Food.price, keyed_by={"food": Food}, name="cap")
    problem.satisfy(agg.sum(Food.amount * Food.price) <= 3.0, name="budget")
    problem.maximize(agg.sum(Food.amount * Food.protein))
    if stray_row:
        model.con.execute("INSERT INTO cap (food, shadow_price) VALUES ('stone', 99.0)")
    statements = _logged_statements(model, problem.solve)
    assert problem.solve_info().termination_status == "OPTIMAL"
    emptied = [s for s in statements if s.startswith('DELETE FROM "cap"')]
    assert bool(emptied) == stray_row
    # the table under the view the answer is shown by holds no row of its own
    (database,) = _rows(model, "SELECT current_database()")[0]
    assert _rows(model, f'SELECT count(*) FROM "{database}".main.cap') == [(0,)]
    prices = dict(_rows(model, "SELECT food, shadow_price FROM cap"))
    assert sorted(prices) == sorted(FOODS)
    read = model.select(cap.food.name, cap.shadow_price).to_df()
    assert dict(read.itertuples(index=False, name=None)) == prices
    budget_price = FOODS["milk"][1] / FOODS["milk"][0]
    expected = {"bread": 0.0, "milk": 0.0, "beans": FOODS["beans"][1] - 1.5 * budget_price}
    assert {food: abs(price) for food, price in prices.items()} == pytest.approx(expected)


def test_a_new_constraint_tables_keys_rest_on_the_keys_onto_its_concepts(model):
    """A first solve's constraint tables, made empty and keyed by concepts that
    other keys already reference, have their keys registered without a judging
    statement and their key's type read from their making; the keys stand, and
    the constraint rows joined to their concept through them answer as plain
    SQL does."""
    Source = model.Concept("Source", identify_by={"id": Integer})
    Source.supply = model.Property(f"{Source} has {Float:supply}")
    Route = model.Concept("Route", identify_by={"id": Integer})
    Route.src = model.Property(f"{Route} from {Source:src}")
    Route.cost = model.Property(f"{Route} costs {Float:cost}")
    Route.flow = model.Property(f"{Route} carries {Float:flow}")
    model.con.execute("INSERT INTO source VALUES (1, 4.0), (2, 5.0)")
    model.con.execute("INSERT INTO route VALUES (10, 1, 1.0, NULL), (11, 2, 3.0, NULL)")
    model.select(Route.id).to_df()  # the route's key onto source judged
    keys_before = json.loads(_rows(model, "SELECT drev_catalog_json()")[0][0])["counts"]

    def solve():
        problem = Problem(model)
        problem.solve_for(Route.flow, lower=0)
        problem.satisfy(
            agg.sum(Route.flow).per(Source).where(Route.src == Source) >= Source.supply,
            keyed_by={"source": Source},
            name="ships",
        )
        problem.minimize(agg.sum(Route.cost * Route.flow))
        problem.solve()
        return problem

    solved = []
    statements = _logged_statements(model, lambda: solved.append(solve()))
    assert not [s for s in statements if "table_info" in s or "drev_register_fk(" in s]
    probes = ('"ships" LIMIT 0', "SELECT current_database(), current_schema()")
    assert not [s for s in statements if any(probe in s for probe in probes)]
    assert solved[0].solve_info().objective_value == pytest.approx(4.0 * 1.0 + 5.0 * 3.0)
    keys = json.loads(_rows(model, "SELECT drev_catalog_json()")[0][0])["counts"]
    assert keys["foreign_keys"] == keys_before["foreign_keys"] + 1
    assert sorted(
        _rows(model, "SELECT c.source, s.supply FROM ships c JOIN source s ON s.id = c.source")
    ) == [
        (1, 4.0),
        (2, 5.0),
    ]


def test_a_constraint_declared_again_under_its_name_takes_over_its_table(diet):
    """A what-if loop that declares its problem anew each round: a constraint of the
    name and keys of an earlier round's takes over its table, registrations and
    foreign key without a statement, and its table holds this round's rows."""
    model, first, _ = diet
    first.solve()
    Food = first.variables[0].base_concept

    def solve_within(budget):
        problem = Problem(model)
        problem.solve_for(Food.amount, lower=0)
        cap = problem.satisfy(Food.amount <= Food.price, keyed_by={"food": Food}, name="cap")
        problem.satisfy(agg.sum(Food.amount * Food.price) <= budget, name="budget")
        problem.maximize(agg.sum(Food.amount * Food.protein))
        problem.solve()
        return problem, cap

    solve_within(20.0)  # every cap binds, the budget does not
    rounds = []
    statements = _logged_statements(model, lambda: rounds.append(solve_within(3.0)))
    assert not [s for s in statements if "table_info" in s or "drev_register_fk" in s]
    problem, cap = rounds[0]

    def build(h):
        xs = {name: h.addVariable(lb=0, ub=FOODS[name][0]) for name in FOODS}
        h.addConstr(sum(xs[n] * FOODS[n][0] for n in FOODS) <= 3.0)
        h.maximize(sum(xs[n] * FOODS[n][1] for n in FOODS))

    assert problem.solve_info().objective_value == pytest.approx(_highs_optimum(build))
    prices = dict(_rows(model, "SELECT food, shadow_price FROM cap"))
    read = model.select(cap.food.name, cap.shadow_price).to_df()
    assert dict(read.itertuples(index=False, name=None)) == prices
    # Only the beans' cap binds within 3.0: its price is its protein less what the
    # budget's price (milk's protein per unit of money) charges for it.
    budget_price = FOODS["milk"][1] / FOODS["milk"][0]
    expected = {"bread": 0.0, "milk": 0.0, "beans": FOODS["beans"][1] - 1.5 * budget_price}
    assert {food: abs(price) for food, price in prices.items()} == pytest.approx(expected)


def test_two_models_on_one_connection_keep_their_own_solutions(diet):
    """A second model over the same connection draws variable names the first
    model's tables do not hold: each keeps its own solution tables and values."""
    model, problem, amount = diet
    problem.solve()
    other = Model("other_diet", connection=model.con._con)
    Dish = other.Concept("Dish", identify_by={"name": String})
    Dish.price = other.Property(f"{Dish} has {Float:price}")
    Dish.amount = other.Property(f"{Dish} has {Float:amount}")
    other.define(Dish.new(name="soup", price=2.0), Dish.new(name="stew", price=3.0))
    second = Problem(other)
    portion = second.solve_for(Dish.amount, lower=1, upper=4)
    second.maximize(agg.sum(Dish.amount * Dish.price))
    second.solve()
    assert portion.solved_values == pytest.approx({"soup": 4.0, "stew": 4.0})
    assert set(amount.solved_values) == set(FOODS)
    assert amount.solved_values == pytest.approx(
        dict(_rows(model, "SELECT name, amount FROM food"))
    )
    assert portion.name != amount.name


@pytest.fixture
def transport(model):
    """Two sources, three sinks; a flow per route, supplies and demands met."""
    Source = model.Concept("Source", identify_by={"s": String})
    Source.supply = model.Property(f"{Source} has {Float:supply}")
    Sink = model.Concept("Sink", identify_by={"d": String})
    Sink.demand = model.Property(f"{Sink} has {Float:demand}")
    Route = model.Concept("Route", identify_by={"src": Source, "dst": Sink})
    Route.cost = model.Property(f"{Route} has {Float:cost}")
    Route.flow = model.Property(f"{Route} has {Float:flow}")
    supply = {"a_1": 20.0, "b": 30.0}
    demand = {"x": 10.0, "y": 25.0, "z": 15.0}
    cost = {("a_1", "x"): 8, ("a_1", "y"): 6, ("a_1", "z"): 10, ("b", "x"): 9, ("b", "y"): 12}
    model.define(*[Source.new(s=s, supply=v) for s, v in supply.items()])
    model.define(*[Sink.new(d=d, demand=v) for d, v in demand.items()])
    model.define(
        *[
            Route.new(src=Source.to_identity(s=s), dst=Sink.to_identity(d=d), cost=float(c))
            for (s, d), c in cost.items()
        ]
    )
    return model, (Source, Sink, Route), (supply, demand, cost)


def _build_transport(h, supply, demand, cost) -> None:
    """The transport program in highspy `h`: a row per source, then one per sink."""
    xs = {k: h.addVariable(lb=0) for k in cost}
    for s, v in supply.items():
        h.addConstr(sum(xs[k] for k in cost if k[0] == s) <= v)
    for d, v in demand.items():
        h.addConstr(sum(xs[k] for k in cost if k[1] == d) >= v)
    h.minimize(sum(xs[k] * c for k, c in cost.items()))


def _transport_optimum(supply, demand, cost) -> float:
    return _highs_optimum(lambda h: _build_transport(h, supply, demand, cost))


def test_a_transport_problem_over_a_composite_key(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    flow = problem.solve_for(Route.flow, lower=0)
    r = Route.ref("r")
    problem.satisfy(
        model.where(r.src == Source).require(agg.sum(r.flow).per(Source) <= Source.supply)
    )
    problem.satisfy(model.require(agg.sum(Route.flow).per(Route.dst) >= Route.dst.demand))
    problem.minimize(agg.sum(Route.cost * Route.flow))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    assert info.objective_value == pytest.approx(_transport_optimum(supply, demand, cost))
    flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
    assert sum(flows[k] * c for k, c in cost.items()) == pytest.approx(info.objective_value)
    for s, v in supply.items():
        assert sum(f for k, f in flows.items() if k[0] == s) <= v + 1e-6
    for d, v in demand.items():
        assert sum(f for k, f in flows.items() if k[1] == d) >= v - 1e-6
    # The key "a_1" holds an underscore: the solution keys are escaped as the
    # composite identity's own key text, and so match their rows.
    keys = {row[0] for row in _rows(model, f'SELECT key_id FROM "{flow.temp_table_name}"')}
    assert keys == {row[0] for row in _rows(model, "SELECT id FROM route")}
    assert "a\\_1_x" in keys
    # One constraint instance per source and per sink, named by its key.
    names = [c.name for c in problem.constraints]
    supply_keys = {row[0] for row in _rows(model, f'SELECT id FROM "{names[0].lower()}"')}
    demand_keys = {row[0] for row in _rows(model, f'SELECT id FROM "{names[1].lower()}"')}
    assert supply_keys == set(supply) and demand_keys == set(demand)


def test_the_same_problem_solved_again_after_its_data_changed(transport):
    """A what-if loop: change a capacity with plain SQL, solve the same problem again.

    Each answer matches the solver's own on that round's data, the flows in
    the table are the new ones, the values an earlier solve handed out stay
    as they were, and the later solves make no table of the model anew and
    leave no table or view of their own behind.
    """
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    flow = problem.solve_for(Route.flow, lower=0)
    r = Route.ref("r")
    within = problem.satisfy(
        agg.sum(r.flow).per(Source).where(r.src == Source) <= Source.supply,
        keyed_by={"source": Source},
    )
    problem.satisfy(agg.sum(Route.flow).per(Route.dst) >= Route.dst.demand)
    problem.minimize(agg.sum(Route.cost * Route.flow))
    problem.solve()
    first = dict(flow.solved_values)
    held = flow.solved_values
    tables = _rows(
        model, "SELECT table_name, table_oid FROM duckdb_tables() WHERE NOT temporary ORDER BY 1"
    )
    scratch = _temporary_tables(model)
    # More from the cheap source: it takes routes from the dearer one.
    for round_supply in (30.0, 25.0, 40.0):
        changed = {**supply, "a_1": round_supply}
        model.con.execute("UPDATE source SET supply = ? WHERE s = 'a_1'", [round_supply])
        problem.solve()
        info = problem.solve_info()
        assert info.termination_status == "OPTIMAL"
        optimum = _transport_optimum(changed, demand, cost)
        assert info.objective_value == pytest.approx(optimum)
        flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
        assert sum(flows[k] * c for k, c in cost.items()) == pytest.approx(optimum)
        assert sum(f for k, f in flows.items() if k[0] == "a_1") <= round_supply + 1e-6
        assert len(flow.solved_values) == len(cost)
        shipped = dict(_rows(model, f'SELECT source, shadow_price FROM "{within.table_name}"'))
        assert set(shipped) == set(supply)
    assert dict(held) == first != dict(flow.solved_values)
    # The model's tables are written, never made anew; the solve's own are the same few.
    assert (
        _rows(
            model,
            "SELECT table_name, table_oid FROM duckdb_tables() WHERE NOT temporary ORDER BY 1",
        )
        == tables
    )
    assert _temporary_tables(model) == scratch


def test_a_first_solve_reads_its_grounding_in_one_statement(transport):
    """Every query of a small problem's grounding goes in one statement, then the one
    taking the prints the next solve compares with (while the solver runs), and the
    answer is the solver's own. The first solve in the database counts its tables'
    rows first, to choose how to read them; a problem declared anew knows them."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    for round_number in range(2):
        problem, _flow = _transport_problem(model, Source, Sink, Route)
        # DuckDB's log names a statement once as prepared and once as run.
        logged = _logged_statements(model, problem.solve)
        statements = list(dict.fromkeys(logged))
        prints = [s for s in statements if "drev_sum_" in s]
        assert prints and "drev_query" not in prints[0]
        grounding = statements[: statements.index(prints[0])]
        batches = [s for s in grounding if "drev_query" in s]
        counts = [s for s in statements if "drev_count" in s and "drev_sum_" not in s]
        assert len(batches) == 1 and batches[0].count("drev_query") >= 4, batches
        # After the prints, while the solver runs, the re-solves' statements are
        # prepared, not run.
        later = statements[statements.index(prints[0]) + 1 :]
        assert all(logged.count(s) == 1 for s in later if "drev_query" in s or "drev_sum_" in s), (
            later
        )
        assert len(counts) == (1 if round_number == 0 else 0), counts
        # No query of the grounding runs on its own.
        assert not [s for s in statements if s.startswith("SELECT CAST(") and "drev_query" not in s]
        assert problem.solve_info().objective_value == pytest.approx(
            _transport_optimum(supply, demand, cost)
        )


# name: (weight, value, kind); None is a missing value.
ITEMS = {
    "a": (4.0, 10.0, "x"),
    "b": (0.0, 3.0, "x"),
    "c": (7.0, 9.0, "y"),
    "d": (None, 5.0, "y"),
    "e": (2.0, 4.0, None),
    "f": (9.0, 12.0, "x"),
}


@pytest.mark.parametrize("batch_rows", [None, 0])
def test_queries_over_one_table_under_their_own_filters_each_read_their_own_rows(model, batch_rows):
    """The variables, two sums under different filters and the objective all read the
    items: in one statement the table is scanned once, each query given the rows its
    filter keeps (a missing weight or kind keeps none); read a query at a time, the
    same program."""
    if batch_rows is not None:
        model.con.execute(f"SET drev_grounding_batch_rows = {batch_rows}")
    Item = model.Concept("Item", identify_by={"name": String})
    Item.weight = model.Property(f"{Item} weighs {Float:weight}")
    Item.value = model.Property(f"{Item} is worth {Float:value}")
    Item.kind = model.Property(f"{Item} is of {String:kind}")
    Item.take = model.Property(f"{Item} is taken {Float:take}")
    for name, (weight, value, kind) in ITEMS.items():
        fields = {"name": name, "value": value}
        if weight is not None:
            fields["weight"] = weight
        if kind is not None:
            fields["kind"] = kind
        model.define(Item.new(**fields))
    problem = Problem(model)
    problem.solve_for(Item.take, lower=0, upper=1)
    problem.satisfy(agg.sum(Item.take).where(Item.weight > 5) <= 1, name="one_heavy")
    problem.satisfy(agg.sum(Item.take * Item.weight).where(Item.kind == "x") <= 8, name="x_load")
    problem.maximize(agg.sum(Item.take * Item.value))
    logged = _logged_statements(model, problem.solve)
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL", info.error

    def build(h):
        xs = {name: h.addVariable(lb=0, ub=1) for name in ITEMS}
        heavy = [n for n, (w, _v, _k) in ITEMS.items() if w is not None and w > 5]
        h.addConstr(sum(xs[n] for n in heavy) <= 1)
        h.addConstr(sum(xs[n] * w for n, (w, _v, k) in ITEMS.items() if k == "x") <= 8)
        h.maximize(sum(xs[n] * v for n, (_w, v, _k) in ITEMS.items()))

    assert info.objective_value == pytest.approx(_highs_optimum(build))
    taken = dict(_rows(model, "SELECT name, take FROM item"))
    assert sum(taken[n] * v for n, (_w, v, _k) in ITEMS.items()) == pytest.approx(
        info.objective_value
    )
    assert taken["c"] + taken["f"] <= 1 + 1e-6
    assert 4 * taken["a"] + 9 * taken["f"] <= 8 + 1e-6
    if batch_rows is None:
        # The first statement of tagged rows is the grounding's (those after it are
        # prepared for the re-solves).
        grounding = next(s for s in logged if "drev_query" in s)
        assert grounding.count('FROM "item"') == 1, grounding


def test_problems_declared_anew_ground_through_one_kept_statement_that_follows_the_tables(
    transport,
):
    """Each round declares a new problem over the same tables (a what-if loop): its
    grounding runs the statement the last round prepared, and reads the rows as they
    are after the table was altered, or dropped and made again under its name."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    raw = model.con._con
    cost = dict(cost)
    rounds = (
        ("first", [], ("a_1", "x"), 8.0, 2),
        ("again, the same shape", [], ("a_1", "x"), 11.0, 1),
        ("a column added", ["ALTER TABLE route ADD COLUMN note VARCHAR"], ("b", "x"), 4.0, 1),
        (
            "made again",
            [
                "CREATE TABLE route_copy AS SELECT * FROM route",
                "DROP TABLE route",
                "ALTER TABLE route_copy RENAME TO route",
            ],
            ("a_1", "y"),
            15.0,
            1,
        ),
    )
    for label, statements, route, new_cost, batch_logs in rounds:
        for statement in statements:
            raw.execute(statement)
        raw.execute("UPDATE route SET cost = ? WHERE src = ? AND dst = ?", [new_cost, *route])
        cost[route] = new_cost
        # Named constraints: their tables are taken over, so no round but the
        # first makes a table (DuckDB binds a kept statement again after any).
        problem, _flow = _named_transport_problem(model, Source, Sink, Route)
        logged = _logged_statements(model, problem.solve)
        info = problem.solve_info()
        assert info.termination_status == "OPTIMAL", label
        optimum = _transport_optimum(supply, demand, cost)
        assert info.objective_value == pytest.approx(optimum), label
        written = _rows(model, "SELECT sum(cost * flow) FROM route")[0][0]
        assert written == pytest.approx(info.objective_value), label
        # DuckDB logs a statement once as prepared and once as run: a kept one, once.
        if not statements:
            assert sum(1 for text in logged if "drev_query" in text) == batch_logs, label


@pytest.mark.parametrize(
    ("change", "column"),
    [
        ("UPDATE route SET cost = cost * 3 WHERE src = 'a_1'", '"cost"'),
        ("UPDATE source SET supply = 25 WHERE s = 'a_1'", '"supply"'),
    ],
)
def test_a_re_solve_grounds_again_only_the_queries_over_the_changed_columns(
    transport, change, column
):
    """A new cost changes the objective's rows, not the variables' or the constraints':
    only the query reading the changed column runs again (the others are replayed),
    and the answer is the solver's own on the new data."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, _flow = _transport_problem(model, Source, Sink, Route)
    problem.solve()
    model.con.execute(change)
    statements = _logged_statements(model, problem.solve)
    # The grounding reads its queries in one statement, a branch each.
    branches = [
        branch
        for statement in set(statements)  # a statement logged as prepared, then as run
        for branch in statement.split(" UNION ALL ")
        if "drev_query" in branch
    ]
    assert len(branches) == 1 and column in branches[0], branches
    supply = dict(_rows(model, "SELECT s, supply FROM source"))
    cost = {(s, d): c for s, d, c in _rows(model, "SELECT src, dst, cost FROM route")}
    assert problem.solve_info().objective_value == pytest.approx(
        _transport_optimum(supply, demand, cost)
    )


def _transport_problem(model, Source, Sink, Route):
    problem = Problem(model)
    flow = problem.solve_for(Route.flow, lower=0)
    r = Route.ref("r")
    problem.satisfy(
        agg.sum(r.flow).per(Source).where(r.src == Source) <= Source.supply,
        keyed_by={"source": Source},
    )
    problem.satisfy(agg.sum(Route.flow).per(Route.dst) >= Route.dst.demand)
    problem.minimize(agg.sum(Route.cost * Route.flow))
    return problem, flow


def _named_transport_problem(model, Source, Sink, Route):
    """The transport problem with its two constraints named and keyed by their concept."""
    problem = Problem(model)
    flow = problem.solve_for(Route.flow, lower=0)
    r, k = Route.ref("r"), Route.ref("k")
    problem.satisfy(
        agg.sum(r.flow).per(Source).where(r.src == Source) <= Source.supply,
        keyed_by={"source": Source},
        name="within",
    )
    problem.satisfy(
        agg.sum(k.flow).per(Sink).where(k.dst == Sink) >= Sink.demand,
        keyed_by={"sink": Sink},
        name="meets",
    )
    problem.minimize(agg.sum(Route.cost * Route.flow))
    return problem, flow


def _temporary_tables(model) -> list:
    """The temporary tables and views on the model's connection, by name."""
    return sorted(
        row[0]
        for row in _rows(
            model,
            "SELECT table_name FROM duckdb_tables() WHERE temporary UNION ALL "
            "SELECT view_name FROM duckdb_views() WHERE temporary AND NOT internal",
        )
    )


def test_a_what_if_loop_declaring_its_problem_each_round_leaves_nothing_behind(transport):
    """Each round declares its problem anew and lets the last one go: the variables
    of the problems let go leave no tables, concepts or re-sync entries behind,
    each round's answer is the solver's own, and a problem still held keeps its own."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport

    def solve_round(round_supply):
        model.con.execute("UPDATE source SET supply = ? WHERE s = 'a_1'", [round_supply])
        problem, flow = _named_transport_problem(model, Source, Sink, Route)
        problem.solve()
        optimum = _transport_optimum({**supply, "a_1": round_supply}, demand, cost)
        assert problem.solve_info().objective_value == pytest.approx(optimum)
        flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
        assert sum(flows[key] * c for key, c in cost.items()) == pytest.approx(optimum)
        return problem, flow

    held, held_flow = solve_round(20.0)
    held_values = dict(held_flow.solved_values)
    sizes = []
    let_go = []
    for round_supply in (25.0, 30.0, 35.0, 40.0, 45.0):
        let_go.append(solve_round(round_supply)[1].name)
        tables = _temporary_tables(model)
        sizes.append((len(tables), len(model._extra_catalog_syncs), len(model._concepts)))
    # The held problem's two views, and the last round's, stand, and the views of
    # the two constraint tables every round shares, nothing else; the rows they
    # read are the engine's, which keeps none of the problems let go.
    assert set(sizes) == {sizes[0]} and sizes[0][0] == 2 * 2 + 2
    for name in let_go[:-1]:
        with pytest.raises(duckdb.Error, match="no solve on this connection kept"):
            model.con._con.execute("SELECT count(*) FROM drev_solve_kept(?)", [name])
    # Nor their solver instances: the held problem's and the last round's stay.
    stats = json.loads(_rows(model, "SELECT drev_cache_stats()")[0][0])["solvers"]
    assert stats["solvers"] == 2, stats
    assert {held_flow.temp_table_name, held_flow.table_name} <= set(tables)
    assert held_flow.solved_values == held_values
    assert dict(_rows(model, f'SELECT key_id, val FROM "{held_flow.temp_table_name}"')) == (
        held_values
    )
    # A model that registers everything again after the loop answers as before.
    model.compile_state.schema_changed()
    again, _ = solve_round(50.0)
    assert again.solve_info().termination_status == "OPTIMAL"


def test_a_variable_kept_after_its_problem_went_says_why_its_values_are_gone(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, flow = _transport_problem(model, Source, Sink, Route)
    problem.solve()
    del problem
    Problem(model).solve_for(Route.cost)  # the next declaration lets the last problem go
    assert flow.problem is None and flow.name not in model._concepts
    with pytest.raises(ValueError, match="its problem was let go"):
        _ = flow.solved_values


def _view_rows(model, view):
    rows = _rows(model, f"SELECT * FROM drev_fivm_view('{view}')")
    return sorted(row[:-1] for row in rows)


@pytest.mark.parametrize(
    ("viewed", "view_sql"),
    [
        (None, None),
        ("route", "SELECT src, dst, flow FROM route WHERE flow > 0"),
        ("within", "SELECT source, shadow_price FROM within WHERE shadow_price IS NOT NULL"),
    ],
)
def test_the_write_back_keeps_incremental_views_over_its_tables(transport, viewed, view_sql):
    """The solution's writes of tables no view reads run past the model's connection,
    in one transaction the engine's views are not told of; a table a view reads is
    written so that the view stays in step with its query over the tables."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, _flow = _named_transport_problem(model, Source, Sink, Route)
    problem.solve()  # the constraint tables stand from here on
    if viewed is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # seeded just below
            model.con.execute(f"SELECT drev_create_incremental_view('v', '{view_sql}', 'boolean')")
        fivm_bulk_load(model.con, "v", viewed)
        assert _view_rows(model, "v") == sorted(set(_rows(model, view_sql)))
    model.con.execute("UPDATE source SET supply = 40 WHERE s = 'a_1'")
    statements = _logged_statements(model, problem.solve)
    optimum = _transport_optimum({**supply, "a_1": 40.0}, demand, cost)
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
    assert sum(flows[key] * c for key, c in cost.items()) == pytest.approx(optimum)
    told = [s for s in statements if "drev_fivm_transaction" in s]
    if viewed is None:
        assert told == []
    else:
        assert told and _view_rows(model, "v") == sorted(set(_rows(model, view_sql)))
        assert _view_rows(model, "v")  # the solve wrote rows the view keeps


def _transport_duals(supply, demand, cost) -> dict:
    """The solver's own row duals of the transport program, by source and by sink."""
    h = highspy.Highs()
    h.silent()
    _build_transport(h, supply, demand, cost)
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    return dict(zip([*supply, *demand], h.getSolution().row_dual, strict=True))


@pytest.mark.parametrize("made", ["before the first solve", "on another connection"])
def test_views_over_the_flows_are_kept_however_they_were_made(transport, made):
    """A view over the written table made before the first solve, or on a connection
    the model never sees between two solves, is kept in step by the next solve's
    write-back; the duals read through the constraint tables are the solver's own.
    (A supply of 45 leaves one optimum with one set of duals.)"""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    view_sql = "SELECT src, dst, flow FROM route WHERE flow > 0"
    other = model.con._con.cursor()  # the proxy never sees its statements

    def make_view(con) -> None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # seeded just below
            con.execute(f"SELECT drev_create_incremental_view('v', '{view_sql}', 'boolean')")
        fivm_bulk_load(con, "v", "route")

    problem, _flow = _named_transport_problem(model, Source, Sink, Route)
    if made == "before the first solve":
        make_view(model.con)
    else:
        problem.solve()
        make_view(other)
    model.con.execute("UPDATE source SET supply = 45 WHERE s = 'a_1'")
    statements = _logged_statements(model, problem.solve)
    # the solve itself said which views read the tables it writes
    assert not [s for s in statements if "views_for_table" in s]
    changed = {**supply, "a_1": 45.0}
    assert problem.solve_info().objective_value == pytest.approx(
        _transport_optimum(changed, demand, cost)
    )
    assert _view_rows(model, "v") == sorted(_rows(model, view_sql))
    assert _view_rows(model, "v")  # the solve wrote rows the view keeps
    duals = _transport_duals(changed, demand, cost)
    read = _rows(
        model,
        "SELECT source, shadow_price FROM within UNION ALL SELECT sink, shadow_price FROM meets",
    )
    assert dict(read) == pytest.approx(duals)


def test_a_view_made_on_another_connection_that_no_write_keeps_is_reported(transport):
    """A view of a semiring no plain write can keep, made over the flows on a
    connection the model never sees, is reported by the next solve's write-back as
    left out of step, not passed over in silence."""
    model, (Source, Sink, Route), _data = transport
    problem, _flow = _named_transport_problem(model, Source, Sink, Route)
    problem.solve()
    other = model.con._con.cursor()
    other.execute(
        "SELECT drev_create_incremental_view('w', 'SELECT src, dst FROM route', 'tropical')"
    )
    model.con.execute("UPDATE source SET supply = 45 WHERE s = 'a_1'")
    with pytest.warns(
        RuntimeWarning, match="F-IVM view 'w' was not maintained for a write to 'route'"
    ):
        problem.solve()
    assert [(f["view"], f["table"]) for f in model.fivm_propagation_failures] == [("w", "route")]


def test_solved_values_are_a_plain_dict_of_the_written_flows(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, flow = _transport_problem(model, Source, Sink, Route)
    problem.solve()
    model.con.execute("UPDATE source SET supply = 40 WHERE s = 'a_1'")
    problem.solve()  # the first solve's values were never read
    values = flow.solved_values
    assert type(values) is dict and json.loads(json.dumps(values)) == values
    written = dict(_rows(model, f'SELECT key_id, val FROM "{flow.temp_table_name}"'))
    assert values == written and len(values) == len(cost)
    optimum = _transport_optimum({**supply, "a_1": 40.0}, demand, cost)
    flows = [f for (_s, _d, f) in _rows(model, "SELECT src, dst, flow FROM route")]
    assert sorted(values.values()) == pytest.approx(sorted(flows))
    assert problem.solve_info().objective_value == pytest.approx(optimum)
    assert flow.solved_values is values  # made once, then kept


@pytest.mark.parametrize("lost_by", ["rollback", "drop"])
def test_a_solve_whose_scratch_tables_went_away_makes_them_again(transport, lost_by):
    """The tables a solve writes through are gone before the next solve: rolled back
    with the caller's transaction the first solve ran in, or dropped by hand. The
    next solves make them again and write their answers."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, flow = _transport_problem(model, Source, Sink, Route)
    if lost_by == "rollback":
        model.con.execute("BEGIN TRANSACTION")
        problem.solve()
        model.con.execute("ROLLBACK")
        assert _rows(model, "SELECT count(flow) FROM route") == [(0,)]
    else:
        problem.solve()
        for view in (flow.temp_table_name, flow.table_name):
            model.con.execute(f'DROP VIEW "{view}"')
        model.con.execute(f'DROP TABLE IF EXISTS "{answer_table_name(flow)}"')
    for round_supply in (20.0, 40.0):
        model.con.execute("UPDATE source SET supply = ? WHERE s = 'a_1'", [round_supply])
        problem.solve()
        info = problem.solve_info()
        assert (info.termination_status, info.write_back_errors) == ("OPTIMAL", [])
        optimum = _transport_optimum({**supply, "a_1": round_supply}, demand, cost)
        assert info.objective_value == pytest.approx(optimum)
        flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
        assert sum(flows[k] * c for k, c in cost.items()) == pytest.approx(optimum)
        assert len(flow.solved_values) == len(cost)


def test_a_re_solve_after_another_model_took_the_engines_catalog(diet):
    """A second model over the same connection registers its own declarations in the
    engine's catalog; the first model's next solve registers its own again first."""
    model, problem, amount = diet
    problem.solve()
    first = problem.solve_info().objective_value
    other = Model("other", connection=model.con._con)
    Shelf = other.Concept("Shelf", identify_by={"code": String})
    other.define(Shelf.new(code="s1"))
    assert len(other.select(Shelf.code).to_df()) == 1
    model.con.execute("UPDATE food SET price = price * 2")
    problem.solve()
    info = problem.solve_info()
    assert (info.termination_status, info.objective_value) == ("OPTIMAL", pytest.approx(2 * first))
    assert amount.solved_values == pytest.approx(
        dict(_rows(model, "SELECT name, amount FROM food"))
    )


def _answer_everywhere(model, flow, cost, values: bool = True) -> tuple:
    """(the flows' cost, the variable view's status and rows), the solution view's values
    and (with `values`) solved_values checked equal to the written flows."""
    flows = {(s, d): f for s, d, f in _rows(model, "SELECT src, dst, flow FROM route")}
    written = sorted(flows.values())
    assert sorted(v for (v,) in _rows(model, f'SELECT val FROM "{flow.temp_table_name}"')) == (
        pytest.approx(written)
    )
    if values:
        assert sorted(flow.solved_values.values()) == pytest.approx(written)
    statuses = _rows(model, f'SELECT DISTINCT termination_status FROM "{flow.table_name}"')
    instances = _rows(model, f'SELECT count(*) FROM "{flow.table_name}"')
    return sum(flows[k] * c for k, c in cost.items()), statuses + instances


def test_a_write_back_stopped_part_way_leaves_the_last_answer_in_every_table(
    transport, monkeypatch
):
    """A re-solve whose write-back is interrupted after the flows were written, inside
    its transaction: the column, the solution and variable views and solved_values
    all still hold the last good solve's answer; the next solve writes its own."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, flow = _transport_problem(model, Source, Sink, Route)
    problem.solve()
    first = _transport_optimum(supply, demand, cost)
    assert _answer_everywhere(model, flow, cost) == (pytest.approx(first), [("OPTIMAL",), (5,)])
    model.con.execute("UPDATE source SET supply = 40 WHERE s = 'a_1'")
    second = _transport_optimum({**supply, "a_1": 40.0}, demand, cost)
    assert second < first - 1

    def interrupted(*_args, **_kwargs):
        raise KeyboardInterrupt

    with monkeypatch.context() as patch:
        # after the flows, at the constraint tables' views
        patch.setattr(prescriptive_writeback, "_view_constraint", interrupted)
        with pytest.raises(KeyboardInterrupt):
            problem.solve()
    assert _answer_everywhere(model, flow, cost) == (pytest.approx(first), [("OPTIMAL",), (5,)])
    problem.solve()
    assert _answer_everywhere(model, flow, cost) == (pytest.approx(second), [("OPTIMAL",), (5,)])


@pytest.mark.parametrize("ended_by", ["ROLLBACK", "COMMIT"])
def test_a_solve_in_the_callers_transaction_answers_as_that_transaction_ends(transport, ended_by):
    """Solved outside a transaction, then again inside the caller's: a rollback brings
    the first answer back to the column and both views, a commit keeps the second;
    a third solve outside one then shows its own answer everywhere."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, flow = _transport_problem(model, Source, Sink, Route)
    optimum = {
        a_1: _transport_optimum({**supply, "a_1": a_1}, demand, cost) for a_1 in (20, 40, 30)
    }
    problem.solve()
    # The engine reads what is committed: the new supply goes in before the transaction.
    model.con.execute("UPDATE source SET supply = 40 WHERE s = 'a_1'")
    model.con.execute("BEGIN TRANSACTION")
    problem.solve()
    assert _answer_everywhere(model, flow, cost)[0] == pytest.approx(optimum[40])
    model.con.execute(ended_by)
    standing = optimum[20] if ended_by == "ROLLBACK" else optimum[40]
    # solved_values were read in the transaction: Python's, which no rollback reaches.
    assert _answer_everywhere(model, flow, cost, values=False)[0] == pytest.approx(standing)
    model.con.execute("UPDATE source SET supply = 30 WHERE s = 'a_1'")
    problem.solve()
    assert _answer_everywhere(model, flow, cost)[0] == pytest.approx(optimum[30])


def test_a_problem_let_go_leaves_nothing_whichever_road_its_answer_took(transport):
    """The answer of a solve in the caller's transaction is written into a table, one
    outside it is kept by the engine: let go, either problem leaves no table or view."""
    model, (Source, Sink, Route), _data = transport

    def solve(in_transaction: bool) -> str:
        problem, flow = _transport_problem(model, Source, Sink, Route)
        if in_transaction:
            model.con.execute("BEGIN TRANSACTION")
        problem.solve()
        if in_transaction:
            model.con.execute("COMMIT")
        assert problem.solve_info().termination_status == "OPTIMAL"
        return answer_table_name(flow)

    assert solve(in_transaction=True) in _temporary_tables(model)
    assert solve(in_transaction=False) not in _temporary_tables(model)
    Problem(model).solve_for(Route.cost)  # the next declaration lets both go
    assert _temporary_tables(model) == []


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the threads in /proc")
def test_solves_from_any_of_duckdbs_threads_leave_the_solvers_threads_as_they_were(transport):
    """The solver keeps a pool of worker threads for each thread that calls it: solves
    run from whichever of DuckDB's threads took the statement must not each leave a pool
    behind. After a few solves the process holds no more threads however many follow."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem, _flow = _transport_problem(model, Source, Sink, Route)
    # highspy's own pool, for the reference optima, stands before the count.
    optima = {
        a_1: _transport_optimum({**supply, "a_1": a_1}, demand, cost) for a_1 in range(20, 32)
    }
    for _ in range(3):
        problem.solve()
    settled = len(os.listdir("/proc/self/task"))
    for a_1, optimum in optima.items():
        model.con.execute("UPDATE source SET supply = ? WHERE s = 'a_1'", [float(a_1)])
        problem.solve()
        assert problem.solve_info().objective_value == pytest.approx(optimum)
    assert len(os.listdir("/proc/self/task")) <= settled + 2


def test_per_instance_constraints_and_bounds_read_from_the_data(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=Route.cost)
    problem.satisfy(Route.flow >= 2, keyed_by={"route": Route})
    problem.maximize(agg.sum(Route.flow))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(sum(cost.values()))
    assert dict(_rows(model, "SELECT id, flow FROM route")) == {
        f"{s.replace('_', chr(92) + '_')}_{d}": pytest.approx(c) for (s, d), c in cost.items()
    }


def test_a_navigation_step_does_not_split_an_instance(transport):
    # Route.src is one source per route: the instances stay one per route, keyed
    # by the route's own key text.
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0)
    share = problem.satisfy(Route.flow <= Route.src.supply / 4, keyed_by={"route": Route})
    problem.maximize(agg.sum(Route.flow))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(
        sum(supply[s] / 4 for s, _ in cost)
    )
    keys = {row[0] for row in _rows(model, f'SELECT route FROM "{share.table_name}"')}
    assert keys == {row[0] for row in _rows(model, "SELECT id FROM route")}


def test_a_constraint_keyed_by_two_keys_fills_both_key_columns(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=1)
    pair = problem.satisfy(Route.flow <= Route.cost, keyed_by={"src": Source, "dst": Sink})
    total = problem.satisfy(
        agg.sum(Route.flow).per(Route.src) <= 100, keyed_by={"src": Source, "dst": Sink}
    )
    problem.maximize(agg.sum(Route.flow))
    with pytest.warns(RuntimeWarning, match="not named by 2 parts"):
        problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert sorted(_rows(model, f'SELECT src, dst FROM "{pair.table_name}"')) == sorted(cost)
    # Instances named by a source alone cannot fill two key columns: left empty.
    assert _rows(model, f'SELECT count(*) FROM "{total.table_name}"') == [(0,)]


def test_a_constraint_keyed_by_two_keys_carries_each_instances_price(transport):
    # Each route's bound binds with the route's own cost as its dual: a price
    # read against another instance's key, or a flag made up, shows.
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0, upper=10)
    bound = problem.satisfy(Route.flow <= 1, keyed_by={"src": Source, "dst": Sink})
    problem.maximize(agg.sum(Route.cost * Route.flow))
    for _turn in range(2):  # the second solve is a re-solve of the same problem
        problem.solve()
        rows = _rows(model, f'SELECT src, dst, in_conflict, shadow_price FROM "{bound.table_name}"')
        assert {(s, d): abs(price) for s, d, _flag, price in rows} == pytest.approx(cost)
        assert {flag for *_keys, flag, _price in rows} == {None}


def test_the_engine_keeps_a_solves_constraint_rows_and_counts_them(transport):
    model, (Source, Sink, Route), (supply, demand, cost) = transport
    problem = Problem(model)
    problem.solve_for(Route.flow, lower=0)
    within = problem.satisfy(
        agg.sum(Route.flow).per(Source).where(Route.src == Source) <= Source.supply,
        keyed_by={"source": Source},
    )
    problem.minimize(agg.sum(Route.cost * Route.flow))
    problem.solve()  # the catalog holds the problem's concepts
    raw, text = model.con._con, serialize_prescriptive_problem(problem)
    call = "SELECT element_type, name, value FROM drev_solve_prescriptive(?, false, 1, {})"
    rows = raw.execute(call.format("variables => false, constraints => false"), [text]).fetchall()
    assert [kind for kind, *_ in rows].count("constraint") == 0
    assert {name: value for kind, name, value in rows if kind == "constraint_rows"} == {
        within.name: len(supply)
    }
    handed = raw.execute("SELECT key FROM drev_solve_constraint(?)", [within.name]).fetchall()
    assert sorted(key for (key,) in handed) == sorted(supply)
    with pytest.raises(duckdb.Error, match="constraints => false needs variables => false"):
        raw.execute(call.format("constraints => false"), [text]).fetchall()


def test_the_solve_reports_the_views_over_the_tables_asked_as_the_lookups_give_them(transport):
    """`view_tables` ends the solve's rows with each table's views, the Boolean ones
    flagged 1 and every one flagged 0, as the two lookup functions answer; a table
    no view reads has its own row alone."""
    model, (Source, Sink, Route), _data = transport
    problem, _flow = _named_transport_problem(model, Source, Sink, Route)
    problem.solve()
    raw, text = model.con._con, serialize_prescriptive_problem(problem)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # views over populated tables, never seeded here
        raw.execute("SELECT drev_create_incremental_view('v', 'SELECT src FROM route', 'boolean')")
        raw.execute("SELECT drev_create_incremental_view('w', 'SELECT dst FROM route', 'tropical')")
    call = (
        "SELECT name, key, in_conflict FROM drev_solve_prescriptive(?, false, 1, "
        "variables => false, constraints => false, view_tables => ?) "
        "WHERE element_type = 'table_views'"
    )
    tables = ["route", "within", "no_such_table"]
    reported = raw.execute(call, [text, tables]).fetchall()
    for table in tables:
        (plain,) = raw.execute("SELECT drev_fivm_boolean_views_for_table(?)", [table]).fetchone()
        (every,) = raw.execute("SELECT drev_fivm_views_for_table(?)", [table]).fetchone()
        rows = [(key, flag) for name, key, flag in reported if name == table]
        assert rows == [("", None)] + [(v, 1) for v in plain] + [(v, 0) for v in every]
    on_route = sorted(
        (key, flag) for name, key, flag in reported if name == "route" and flag is not None
    )
    assert on_route == [("v", 0), ("v", 1), ("w", 0)]
    with pytest.raises(duckdb.Error, match="view_tables must not hold NULL"):
        raw.execute(call, [text, ["route", None]]).fetchall()


# ----------------------------------------------------------------------
# Mixed-integer programs
# ----------------------------------------------------------------------


def test_an_assignment_of_workers_to_tasks(model):
    costs = [[9, 2, 7], [6, 4, 3], [5, 8, 1]]
    Worker = model.Concept("Worker", identify_by={"w": Integer})
    Task = model.Concept("Task", identify_by={"t": Integer})
    Pair = model.Concept("Pair", identify_by={"worker": Worker, "task": Task})
    Pair.cost = model.Property(f"{Pair} has {Float:cost}")
    Pair.take = model.Property(f"{Pair} has {Integer:take}")
    model.define(*[Worker.new(w=i) for i in range(3)], *[Task.new(t=j) for j in range(3)])
    model.define(
        *[
            Pair.new(worker=Worker.to_identity(w=i), task=Task.to_identity(t=j), cost=float(c))
            for i, row in enumerate(costs)
            for j, c in enumerate(row)
        ]
    )
    problem = Problem(model)
    problem.solve_for(Pair.take, type="bin")
    problem.satisfy(model.require(agg.sum(Pair.take).per(Pair.worker) == 1))
    problem.satisfy(model.require(agg.sum(Pair.take).per(Pair.task) == 1))
    problem.minimize(agg.sum(Pair.cost * Pair.take))
    problem.solve()
    best = min(sum(costs[i][p[i]] for i in range(3)) for p in itertools.permutations(range(3)))
    assert problem.solve_info().objective_value == pytest.approx(best) == 9
    taken = _rows(model, "SELECT worker, task FROM pair WHERE take = 1 ORDER BY worker")
    assert taken == [(0, 1), (1, 0), (2, 2)]


KNAPSACK = {"tent": (5, 10), "stove": (4, 40), "rope": (6, 30), "lamp": (3, 50)}


@pytest.fixture
def knapsack(model):
    """Four items, a weight limit of 10; pick the most valuable load."""
    Item = model.Concept("Item", identify_by={"name": String})
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.value = model.Property(f"{Item} has {Float:value}")
    Item.pick = model.Property(f"{Item} has {Integer:pick}")
    model.define(*[Item.new(name=n, weight=w, value=v) for n, (w, v) in KNAPSACK.items()])
    problem = Problem(model)
    pick = problem.solve_for(Item.pick, type="bin")
    problem.satisfy(agg.sum(Item.weight * Item.pick) <= 10)
    problem.maximize(agg.sum(Item.value * Item.pick))
    return model, problem, pick


def test_a_knapsack_and_its_next_best_solutions(knapsack):
    model, problem, pick = knapsack
    problem.solve(solution_limit=3)
    info = problem.solve_info()
    # Hand-worked: stove + lamp (weight 7, value 90) is the best that fits.
    assert info.objective_value == pytest.approx(90.0)
    assert sorted(r[0] for r in _rows(model, "SELECT name FROM item WHERE pick = 1")) == [
        "lamp",
        "stove",
    ]
    solutions = _rows(
        model,
        f"SELECT sol_index, list(key_id ORDER BY key_id) FILTER (WHERE val > 0.5) "
        f'FROM "{pick.temp_table_name}" GROUP BY sol_index ORDER BY sol_index',
    )
    assert info.num_points == 3 and len(solutions) == 3
    picked = [tuple(keys or ()) for _, keys in solutions]
    assert len(set(picked)) == 3
    for keys in picked:
        assert sum(KNAPSACK[k][0] for k in keys) <= 10


def test_implications_schedule_only_the_jobs_that_run(model):
    Job = model.Concept("Job", identify_by={"j": String})
    Job.release = model.Property(f"{Job} has {Float:release}")
    Job.gain = model.Property(f"{Job} has {Float:gain}")
    Job.run = model.Property(f"{Job} has {Integer:run}")
    Job.start = model.Property(f"{Job} has {Float:start}")
    jobs = {"a": (2.0, 5.0), "b": (7.0, 4.0), "c": (1.0, 3.0)}
    model.define(*[Job.new(j=j, release=r, gain=g) for j, (r, g) in jobs.items()])
    problem = Problem(model)
    problem.solve_for(Job.run, type="bin")
    problem.solve_for(Job.start, lower=0, upper=10)
    problem.satisfy(implies(Job.run == 1, Job.start >= Job.release), keyed_by={"job": Job})
    problem.satisfy(implies(Job.run == 0, Job.start <= 0), keyed_by={"job": Job})
    # Starts at most 8 in all: which jobs run is a knapsack over release times.
    problem.satisfy(agg.sum(Job.start) <= 8)
    problem.maximize(agg.sum(Job.gain * Job.run))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(8.0)  # a and c
    rows = {j: (run, start) for j, run, start in _rows(model, "SELECT j, run, start FROM job")}
    assert {j for j, (run, _) in rows.items() if run == 1} == {"a", "c"}
    for j, (run, start) in rows.items():
        if run == 1:
            assert start >= jobs[j][0] - 1e-6
        else:
            assert start == pytest.approx(0.0)


def test_all_different_fills_a_latin_square(model):
    Cell = model.Concept("Cell", identify_by={"r": Integer, "c": Integer})
    Cell.v = model.Property(f"{Cell} has {Integer:v}")
    Cell.given = model.Property(f"{Cell} has {Integer:given}")
    givens = {(0, 0): 1, (1, 1): 1, (2, 3): 4, (3, 2): 2}
    model.define(
        *[
            Cell.new(r=r, c=c, given=givens.get((r, c), 0))
            for r, c in itertools.product(range(4), range(4))
        ]
    )
    problem = Problem(model)
    problem.solve_for(Cell.v, type="int", lower=1, upper=4)
    problem.satisfy(all_different(Cell.v).per(Cell.r))
    problem.satisfy(all_different(Cell.v).per(Cell.c))
    problem.satisfy(model.where(Cell.given > 0).require(Cell.v == Cell.given))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    grid = {(r, c): v for r, c, v in _rows(model, "SELECT r, c, v FROM cell")}
    for i in range(4):
        assert sorted(grid[(i, c)] for c in range(4)) == [1, 2, 3, 4]
        assert sorted(grid[(r, i)] for r in range(4)) == [1, 2, 3, 4]
    assert all(grid[k] == v for k, v in givens.items())


def test_sos2_weights_interpolate_a_piecewise_linear_cost(model):
    # cost(x) through (0, 0), (2, 1), (4, 6), (6, 12): at x = 3 it is 3.5.
    points = [(0.0, 0.0), (2.0, 1.0), (4.0, 6.0), (6.0, 12.0)]
    Point = model.Concept("Point", identify_by={"i": Integer})
    Point.x = model.Property(f"{Point} has {Float:x}")
    Point.y = model.Property(f"{Point} has {Float:y}")
    Point.w = model.Property(f"{Point} has {Float:w}")
    model.define(*[Point.new(i=i, x=x, y=y) for i, (x, y) in enumerate(points)])
    problem = Problem(model)
    problem.solve_for(Point.w, lower=0, upper=1)
    problem.satisfy(agg.sum(Point.w) == 1)
    problem.satisfy(agg.sum(Point.w * Point.x) == 3)
    problem.satisfy(special_ordered_set_type_2(Point.w))
    # Without the ordered set, maximising mixes the first and last points
    # (value 6): only neighbours may share the weight.
    problem.maximize(agg.sum(Point.w * Point.y))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(3.5)
    weights = dict(_rows(model, "SELECT i, w FROM point"))
    assert weights[1] == pytest.approx(0.5) and weights[2] == pytest.approx(0.5)


def test_sos1_lets_one_member_be_non_zero(model):
    Option = model.Concept("Option", identify_by={"o": String})
    Option.gain = model.Property(f"{Option} has {Float:gain}")
    Option.level = model.Property(f"{Option} has {Float:level}")
    model.define(
        Option.new(o="p", gain=2.0), Option.new(o="q", gain=3.0), Option.new(o="r", gain=1.0)
    )
    problem = Problem(model)
    problem.solve_for(Option.level, lower=0, upper=5)
    problem.satisfy(special_ordered_set_type_1(Option.level))
    problem.maximize(agg.sum(Option.gain * Option.level))
    problem.solve()
    assert problem.solve_info().objective_value == pytest.approx(15.0)
    assert dict(_rows(model, "SELECT o, level FROM option")) == pytest.approx(
        {"p": 0.0, "q": 5.0, "r": 0.0}
    )


# ----------------------------------------------------------------------
# Problems without an optimum
# ----------------------------------------------------------------------


@pytest.fixture
def boxes(model):
    Box = model.Concept("Box", identify_by={"b": String})
    Box.size = model.Property(f"{Box} has {Float:size}")
    model.define(Box.new(b="one"), Box.new(b="two"))
    return model, Box


def test_an_infeasible_problem_names_its_conflicting_constraints(boxes):
    model, Box = boxes
    problem = Problem(model)
    problem.solve_for(Box.size, lower=0, upper=100)
    problem.satisfy(agg.sum(Box.size) >= 50, name="at_least")
    problem.satisfy(agg.sum(Box.size) <= 20, name="at_most")
    problem.satisfy(Box.size <= 90, name="loose", keyed_by={"box": Box})
    problem.minimize(agg.sum(Box.size))
    problem.solve(conflict=True)
    info = problem.solve_info()
    assert info.termination_status == "INFEASIBLE" and info.objective_value is None
    assert info.conflict and info.conflict_status == "CONFLICT_FOUND"
    flags = {
        name: _rows(model, f'SELECT in_conflict FROM "{name}"')
        for name in ("at_least", "at_most", "loose")
    }
    assert flags["at_least"] == [(1,)] and flags["at_most"] == [(1,)]
    assert flags["loose"] == [(None,), (None,)]
    assert _rows(model, "SELECT size FROM box") == [(None,), (None,)]


def test_a_failed_solve_resets_what_an_earlier_one_wrote(boxes):
    model, Box = boxes
    problem = Problem(model)
    problem.solve_for(Box.size, lower=0, upper=10)
    ceiling = problem.satisfy(agg.sum(Box.size) <= 15)
    problem.maximize(agg.sum(Box.size))
    problem.solve()
    assert sum(r[0] for r in _rows(model, "SELECT size FROM box")) == pytest.approx(15.0)
    problem.satisfy(agg.sum(Box.size) >= 30)
    problem.solve()
    assert problem.solve_info().termination_status == "INFEASIBLE"
    assert _rows(model, "SELECT size FROM box") == [(None,), (None,)]
    assert ceiling.name.startswith("Constraint_")


def test_an_unbounded_problem_reports_its_status(boxes):
    model, Box = boxes
    problem = Problem(model)
    problem.solve_for(Box.size, lower=0)
    problem.maximize(agg.sum(Box.size))
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status in ("UNBOUNDED", "INFEASIBLE_OR_UNBOUNDED")
    assert info.objective_value is None


@pytest.mark.parametrize("conflict", [False, True])
def test_an_infeasible_lp_whose_duals_the_solver_calls_feasible(model, conflict):
    """Supplies of 75 against a total of at least 76: the solver proves the LP
    infeasible while it calls its (phase one) duals feasible, and hands back no
    values for them; nothing is written and the conflict names the rows."""
    Plant = model.Concept("Plant", identify_by={"p": String})
    Plant.capacity = model.Property(f"{Plant} has {Float:capacity}")
    Store = model.Concept("Store", identify_by={"s": String})
    Store.demand = model.Property(f"{Store} has {Float:demand}")
    Route = model.Concept("Route", identify_by={"origin": Plant, "dest": Store})
    Route.qty = model.Property(f"{Route} has {Float:qty}")
    model.define(Plant.new(p="p1", capacity=40.0), Plant.new(p="p2", capacity=35.0))
    model.define(Store.new(s="s1", demand=25.0), Store.new(s="s2", demand=30.0))
    model.define(
        *[
            Route.new(origin=Plant.to_identity(p=p), dest=Store.to_identity(s=s))
            for p in ("p1", "p2")
            for s in ("s1", "s2")
        ]
    )
    problem = Problem(model)
    problem.solve_for(Route.qty, lower=0)
    r = Route.ref("r")
    supply = problem.satisfy(
        model.where(r.origin == Plant).require(agg.sum(r.qty).per(Plant) <= Plant.capacity)
    )
    demand = problem.satisfy(model.require(agg.sum(Route.qty).per(Route.dest) >= Route.dest.demand))
    total = problem.satisfy(agg.sum(Route.qty) >= 76, name="total")
    problem.minimize(agg.sum(Route.qty))
    problem.solve(conflict=conflict)
    info = problem.solve_info()
    assert info.termination_status == "INFEASIBLE" and info.objective_value is None
    assert _rows(model, "SELECT qty FROM route") == [(None,)] * 4
    if conflict:
        assert info.conflict_status == "CONFLICT_FOUND"
        flags = {
            c.name: [
                f[0] for f in _rows(model, f'SELECT in_conflict FROM "{c.table_name}" ORDER BY 1')
            ]
            for c in (supply, demand, total)
        }
        # both supplies and the total conflict; the demands play no part
        assert flags == {supply.name: [1, 1], demand.name: [None, None], "total": [1]}


def test_a_time_limit_stops_a_hard_search(model):
    # A market-split instance: equal halves of random weights, which search
    # alone can prove or refute; far beyond a hundredth of a second.
    import random

    rng = random.Random(7)
    Part = model.Concept("Part", identify_by={"p": Integer})
    Part.take = model.Property(f"{Part} has {Integer:take}")
    weights = [[rng.randint(0, 99) for _ in range(40)] for _ in range(6)]
    for k in range(6):
        setattr(Part, f"w{k}", model.Property(f"{Part} has {Float:w{k}}"))
    model.define(
        *[Part.new(p=i, **{f"w{k}": float(weights[k][i]) for k in range(6)}) for i in range(40)]
    )
    problem = Problem(model)
    problem.solve_for(Part.take, type="bin")
    for k in range(6):
        half = sum(weights[k]) // 2
        problem.satisfy(agg.sum(getattr(Part, f"w{k}") * Part.take) == half)
    problem.minimize(agg.sum(Part.take))
    problem.solve(time_limit_sec=0.05)
    info = problem.solve_info()
    assert info.termination_status == "TIME_LIMIT"
    assert 0.0 < info.solve_time_sec < 5.0


def test_a_nonlinear_constraint_is_reported_not_raised(boxes):
    model, Box = boxes
    problem = Problem(model)
    problem.solve_for(Box.size, lower=0, upper=3)
    problem.satisfy(Box.size * Box.size <= 4, keyed_by={"box": Box})
    problem.maximize(agg.sum(Box.size))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "ERROR" and info.error == "Solver error or model error"
    assert "not linear" in info.error_detail
    assert any("not linear" in str(w.message) for w in caught)


# ----------------------------------------------------------------------
# Other shapes of variables, and reading solutions back
# ----------------------------------------------------------------------


def test_a_weighted_binary_variable_is_solved_into_its_bridge_table(model):
    Src = model.Concept("Src", identify_by={"sid": String})
    Dst = model.Concept("Dst", identify_by={"did": String})
    Src.flow = model.Property(
        f"{Src} to {Dst} has {Float:flow}", mapped_to=JoinTable("flows", "sid", "did")
    )
    Src.cap = model.Property(f"{Src} has {Float:cap}")
    Dst.gain = model.Property(f"{Dst} has {Float:gain}")
    model.define(Src.new(sid="s1", cap=1.0), Src.new(sid="s2", cap=2.0))
    model.define(Dst.new(did="d1", gain=1.0), Dst.new(did="d2", gain=3.0))
    problem = Problem(model)
    flow = problem.solve_for(Src.flow(Dst.ref(), Float.ref()), lower=0, upper=5)
    pair = flow.base_concept
    problem.satisfy(model.require(agg.sum(pair.value).per(pair.sid) <= pair.sid.cap))
    problem.maximize(agg.sum(pair.value * pair.did.gain))
    problem.solve()
    # All of each source's capacity goes to d2, the better sink.
    assert problem.solve_info().objective_value == pytest.approx(9.0)
    assert sorted(_rows(model, "SELECT sid, did, flow FROM flows")) == [
        ("s1", "d1", 0.0),
        ("s1", "d2", 1.0),
        ("s2", "d1", 0.0),
        ("s2", "d2", 2.0),
    ]


def test_each_solution_reads_back_through_a_values_query(knapsack):
    model, problem, pick = knapsack
    problem.solve(solution_limit=2)
    chosen = Float.ref()
    for sol_index in (0, 1):
        got = model.where(pick.values(sol_index, chosen), chosen > 0.5).select(pick.item.name)
        expected = model.con.execute(
            f'SELECT key_id FROM "{pick.temp_table_name}" WHERE sol_index = ? AND val > 0.5',
            [sol_index],
        ).fetchall()
        assert sorted(got.to_df().iloc[:, 0]) == sorted(row[0] for row in expected)
        assert expected


# ----------------------------------------------------------------------
# Random programs against the solver's own package
# ----------------------------------------------------------------------


@pytest.mark.parametrize(("seed", "kind"), [(1, "cont"), (2, "cont"), (3, "int"), (4, "int")])
def test_random_production_plans_match_the_solver_built_directly(model, seed, kind):
    """Products use resources; a plan per product within each resource's capacity.

    The decision variable is read through a navigation step inside a sum over a
    bridge concept, with data coefficients on both sides.
    """
    import random

    rng = random.Random(seed)
    products = {f"p{i}": (rng.randint(1, 9), rng.randint(3, 12)) for i in range(7)}
    resources = {f"r{j}": rng.randint(10, 40) for j in range(4)}
    uses = {(p, r): rng.randint(1, 6) for p in products for r in resources if rng.random() < 0.7}
    Product = model.Concept("Product", identify_by={"code": String})
    Product.profit = model.Property(f"{Product} has {Float:profit}")
    Product.most = model.Property(f"{Product} has {Float:most}")
    Product.make = model.Property(f"{Product} has {Float:make}")
    Resource = model.Concept("Resource", identify_by={"code": String})
    Resource.cap = model.Property(f"{Resource} has {Float:cap}")
    Use = model.Concept("Use", identify_by={"product": Product, "resource": Resource})
    Use.amount = model.Property(f"{Use} has {Float:amount}")
    model.define(
        *[Product.new(code=p, profit=float(v), most=float(m)) for p, (v, m) in products.items()]
    )
    model.define(*[Resource.new(code=r, cap=float(c)) for r, c in resources.items()])
    model.define(
        *[
            Use.new(
                product=Product.to_identity(code=p),
                resource=Resource.to_identity(code=r),
                amount=float(a),
            )
            for (p, r), a in uses.items()
        ]
    )
    problem = Problem(model)
    problem.solve_for(Product.make, type=kind, lower=0, upper=Product.most)
    u = Use.ref("u")
    capacity = problem.satisfy(agg.sum(u.amount * u.product.make).per(u.resource) <= u.resource.cap)
    problem.maximize(agg.sum(Product.profit * Product.make))
    problem.solve()

    def build(h):
        integrality = kind == "int"
        xs = {
            p: (h.addIntegral(lb=0, ub=m) if integrality else h.addVariable(lb=0, ub=m))
            for p, (_, m) in products.items()
        }
        for r, c in resources.items():
            terms = [xs[p] * a for (p, rr), a in uses.items() if rr == r]
            if terms:
                h.addConstr(sum(terms) <= c)
        h.maximize(sum(xs[p] * v for p, (v, _) in products.items()))

    assert problem.solve_info().termination_status == "OPTIMAL"
    assert problem.solve_info().objective_value == pytest.approx(_highs_optimum(build), rel=1e-7)
    # One constraint instance per resource in use, named by the resource.
    keys = {row[0] for row in _rows(model, f'SELECT id FROM "{capacity.table_name}"')}
    assert keys == {r for _, r in uses}


def _dual_objective(model) -> float:
    """The duals in the constraint tables priced at the supplies and demands, by plain
    SQL: by strong duality, the optimum of the solve that wrote them."""
    return _rows(
        model,
        "SELECT (SELECT sum(w.shadow_price * s.supply) FROM within w JOIN source s "
        "ON w.source = s.s) + (SELECT sum(m.shadow_price * k.demand) FROM meets m JOIN sink k "
        "ON m.sink = k.d)",
    )[0][0]


def test_constraint_tables_show_each_solves_duals_on_every_road(transport):
    """The constraint tables answer for the last solve, whichever road its answer took:
    a re-solve's duals (shown by the tables' views over the engine's kept rows), a solve
    in the caller's transaction (over its uncommitted rows), a solve that found no answer
    (its own rows) and a problem let go (the last rows stay, in the table itself)."""
    model, (Source, Sink, Route), (supply, demand, cost) = transport

    def solve_rounds() -> float:
        problem, _flow = _named_transport_problem(model, Source, Sink, Route)

        def solve_with(a_1: float) -> float:
            model.con.execute("UPDATE source SET supply = ? WHERE s = 'a_1'", [a_1])
            problem.solve()
            assert problem.solve_info().termination_status == "OPTIMAL"
            return _transport_optimum({**supply, "a_1": a_1}, demand, cost)

        for a_1 in (20.0, 40.0, 25.0):
            optimum = solve_with(a_1)
            assert _dual_objective(model) == pytest.approx(optimum), a_1
        assert {"within", "meets"} <= set(_temporary_tables(model))
        # Inside the caller's transaction, after its own write of what the problem
        # reads, the solve and its duals are those of the transaction's rows.
        model.con.execute("BEGIN TRANSACTION")
        optimum = solve_with(30.0)
        assert _dual_objective(model) == pytest.approx(optimum)
        model.con.execute("COMMIT")
        optimum = solve_with(30.0)
        assert _dual_objective(model) == pytest.approx(optimum)
        optimum = solve_with(22.0)  # outside it again: the views show the kept rows anew
        assert _dual_objective(model) == pytest.approx(optimum)
        # Too little supply for the demand: no answer, and no earlier solve's duals shown.
        model.con.execute("UPDATE source SET supply = 1 WHERE s = 'b'")
        problem.solve()
        assert problem.solve_info().termination_status != "OPTIMAL"
        shown = _rows(model, "SELECT source, shadow_price FROM within ORDER BY source")
        reported = model.con._con.execute(
            "SELECT key, shadow_price FROM drev_solve_constraint('within') ORDER BY key"
        ).fetchall()
        assert shown == reported
        model.con.execute("UPDATE source SET supply = 30 WHERE s = 'b'")
        last = solve_with(21.0)
        assert _dual_objective(model) == pytest.approx(last)
        return last

    last = solve_rounds()
    gc.collect()
    Problem(model).solve_for(Route.cost)  # the next declaration lets the problem go
    assert _temporary_tables(model) == []
    assert _dual_objective(model) == pytest.approx(last)


def test_a_problem_let_go_whose_one_constraint_table_cannot_be_written_keeps_the_others(
    transport,
):
    """The constraint tables of a problem let go are written together; when one of
    them cannot be, the others are still written and that one keeps its view, with
    a warning naming it."""
    model, (Source, Sink, Route), _data = transport
    problem, _flow = _named_transport_problem(model, Source, Sink, Route)
    problem.solve()
    within = _rows(model, "SELECT source, shadow_price FROM within ORDER BY source")
    # The table under the view goes: its rows can no longer be written anywhere.
    model.con._con.execute("DROP TABLE memory.main.meets")
    del problem
    gc.collect()
    with pytest.warns(LibraryWarning, match="constraint 'meets' could not be written"):
        Problem(model).solve_for(Route.cost)
    assert _temporary_tables(model) == ["meets"]
    assert _rows(model, "SELECT source, shadow_price FROM main.within ORDER BY source") == within


def test_a_solve_reading_no_derived_row_enters_the_step_once_and_settles_nothing(diet):
    """The rules due stay due past a solve that reads none of what they derive, and
    settle for the first question that reads it."""
    model, problem, _amount = diet
    Food = problem.variables[0].base_concept
    Food.cheaper = model.Relationship(f"{Food} is cheaper than {Food:other}")
    f, g = Food.ref(), Food.ref()
    model.where(f.price < g.price).define(Food.cheaper(f, g))
    model.select(f.name).to_df()
    model.con.execute("UPDATE food SET price = price + 1 WHERE name = 'beans'")
    assert model.datalog_dirty
    before = preflight.entries(model)
    problem.solve()
    assert preflight.entries(model) == before + 1
    assert problem.solve_info().termination_status == "OPTIMAL"
    assert model.datalog_dirty, "the solve settled rules it does not read"
    pairs = model.where(Food.cheaper(f, g)).select(f.name.alias("a"), g.name.alias("b")).to_df()
    hand = _rows(
        model, "SELECT x.name, y.name FROM food x JOIN food y ON x.price < y.price ORDER BY ALL"
    )
    assert sorted(map(tuple, pairs.itertuples(index=False))) == hand
