"""Declaring prescriptive problems: names, variables, constraints, objective, markers.

Everything here runs on a real model with the engine loaded; nothing needs a solver.
"""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import Expression, FunctionCallExpression, NegatedExpression
from korvo_duckdb.reasoners import prescriptive as package
from korvo_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemConstraint,
    ProblemObjective,
    ProblemSolveInfo,
    ProblemVariable,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive import ProblemVariableValuesExpression
from korvo_duckdb.storage_mapping import JoinTable
from korvo_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture
def shop(model):
    """Items a, b, c with an Integer qty, a Float weight and a Boolean flag."""
    Item = model.Concept("Item", identify_by={"code": String})
    Item.qty = model.Property(f"{Item} has {Integer:qty}")
    Item.weight = model.Property(f"{Item} has {Float:weight}")
    Item.flag = model.Property(f"{Item} has {Boolean:flag}")
    model.define(
        Item.new(code="a", qty=1, weight=1.5, flag=True),
        Item.new(code="b", qty=2, weight=2.5, flag=False),
        Item.new(code="c", qty=3, weight=3.5, flag=True),
    )
    return model, Item


def test_the_package_exports_its_nine_names():
    assert package.__all__ == [
        "Problem",
        "ProblemVariable",
        "ProblemConstraint",
        "ProblemObjective",
        "ProblemSolveInfo",
        "implies",
        "all_different",
        "special_ordered_set_type_1",
        "special_ordered_set_type_2",
    ]


# ----------------------------------------------------------------------
# Variable names: one sequence per model, seeded from the database
# ----------------------------------------------------------------------


def test_variable_names_are_drawn_model_wide(shop):
    model, Item = shop
    first, second = Problem(model), Problem(model)
    a = first.solve_for(Item.qty)
    b = second.solve_for(Item.weight)
    c = first.solve_for(Item.flag)
    assert [a.name, b.name, c.name] == ["Variable_1", "Variable_2", "Variable_3"]
    assert (first._var_counter, second._var_counter) == (3, 2)
    assert model._extra_catalog_syncs[-3:] == [v._register_sol_concept for v in (a, b, c)]


@pytest.mark.parametrize(
    ("tables", "expected"),
    [
        ([], "Variable_1"),
        (["Variable_4_domain_pairs"], "Variable_5"),
        (["Variable_3_domain_pairs", "variable_12_x"], "Variable_13"),
        (["VARIABLE_9_x"], "Variable_10"),
        (["my_Variable_8_x", "Variable_8x", "drev_sol_x_variable_9"], "Variable_1"),
        (["variable_9"], "Variable_10"),
        (["drev_sol_variable_11"], "Variable_12"),
        (["Variable_007_x"], "Variable_8"),
    ],
)
def test_the_sequence_is_seeded_from_tables_already_in_the_database(shop, tables, expected):
    model, Item = shop
    for table in tables:
        model.con.execute(f'CREATE TABLE "{table}" (x INTEGER)')
    assert Problem(model).solve_for(Item.qty).name == expected


@pytest.mark.parametrize(
    ("statement", "expected"),
    [
        ('CREATE VIEW "Variable_6" AS SELECT 1 AS x', "Variable_7"),
        ('CREATE TEMP VIEW "variable_14" AS SELECT 1 AS x', "Variable_15"),
        ('CREATE SCHEMA kept; CREATE TABLE kept."Variable_30_x" (x INTEGER)', "Variable_31"),
    ],
)
def test_views_and_other_schemas_seed_the_sequence_too(shop, statement, expected):
    model, Item = shop
    model.con.execute(statement)
    assert Problem(model).solve_for(Item.qty).name == expected


def test_names_made_around_the_proxy_or_not_made_yet_seed_the_sequence(shop):
    model, Item = shop
    # made on another connection to the database, which the proxy never sees
    other = model.con._con.cursor()
    other.execute('CREATE TABLE "Variable_7_x" (x INTEGER)')
    other.close()
    # declared on the model, its table still queued to be made
    model.Concept("Held", table_name="Variable_9_held")
    assert Problem(model).solve_for(Item.qty).name == "Variable_10"


def test_a_failing_pending_rule_neither_hides_the_tables_nor_stops_the_declaration(shop):
    # The listing reads only DuckDB's catalog: a rule that fails to settle is
    # the solve's to report, and the names already taken still count.
    model, Item = shop
    model.con.execute('CREATE TABLE "Variable_3_x" (x INTEGER)')
    Other = model.Concept("Other", identify_by={"item": Item, "code": String})
    model.define(Other.new(item=Item, code=Item.ref().code))  # a head its body never binds
    assert Problem(model).solve_for(Item.qty).name == "Variable_4"


def test_resetting_the_counter_rereads_the_catalog_and_a_broken_catalog_counts_as_empty(
    shop, monkeypatch
):
    model, Item = shop
    problem = Problem(model)
    problem.solve_for(Item.qty)
    model.con.execute('CREATE TABLE "Variable_20_x" (x INTEGER)')
    model._prescriptive_var_seq = None
    assert problem._next_var_name() == "Variable_21"

    def broken(*args, **kwargs):
        raise RuntimeError("catalog unavailable")

    model._prescriptive_var_seq = None
    monkeypatch.setattr(model.con, "execute", broken)
    assert problem._next_var_name() == "Variable_1"


# ----------------------------------------------------------------------
# Objective, solve, accessors
# ----------------------------------------------------------------------


def test_one_objective_per_problem(shop):
    model, Item = shop
    problem = Problem(model)
    assert (problem.num_min_objectives(), problem.num_max_objectives()) == (0, 0)
    goal = problem.maximize(Item.qty, name="cost")
    assert isinstance(goal, ProblemObjective)
    assert (goal.problem, goal.name, goal.sense) == (problem, "cost", "maximize")
    assert (problem.num_min_objectives(), problem.num_max_objectives()) == (0, 1)
    with pytest.raises(ValueError) as refused:
        problem.minimize(Item.weight)
    assert str(refused.value) == (
        "Problem already has an objective (maximize, name='cost'); only a single "
        "minimize()/maximize() call per Problem is supported -- combine multiple goals into "
        "one expression instead of calling this twice."
    )
    assert problem.objectives == [goal]
    unnamed = Problem(model)
    unnamed.minimize(Item.qty)
    with pytest.raises(ValueError, match=r"\(minimize, name=None\)"):
        unnamed.maximize(Item.qty)


def test_an_objective_keeps_what_it_was_given():
    marker = object()
    goal = ProblemObjective("p", marker)
    assert (goal.objective_expr, goal.name, goal.sense) == (marker, None, "minimize")
    assert goal.objective_expr is marker


@pytest.mark.parametrize("solver", ["cplex", None, "HiGHS"])
def test_an_unsupported_solver_is_refused_before_anything_runs(shop, solver):
    model, _ = shop
    problem = Problem(model)
    with pytest.raises(ValueError if solver else TypeError) as refused:
        problem.solve(solver)
    assert str(refused.value) == (
        f"Solver '{solver}' is not supported. DREV only supports the 'highs' solver."
        if solver
        else "Problem.solve(solver_name=None): solver_name takes a text, not the NoneType None."
    )
    assert getattr(model, "_writing_solution", False) is False


@pytest.mark.parametrize("solver", ["highs", "minizinc"])
def test_solve_reaches_the_compiler_and_clears_the_writing_flag(shop, solver, monkeypatch):
    model, Item = shop
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=10)
    problem.maximize(Item.qty)
    seen = []
    original = type(model.con).execute

    def watching(con, sql, *args, **kwargs):
        seen.append(model._writing_solution)
        return original(con, sql, *args, **kwargs)

    # The flag is up while the solve's statements run, and down after.
    monkeypatch.setattr(type(model.con), "execute", watching)
    problem.solve(solver)
    monkeypatch.undo()
    assert True in seen and model._writing_solution is False
    assert problem.termination_status() == "OPTIMAL"


def test_accessors_before_any_solve(shop, capsys):
    model, Item = shop
    problem = Problem(model)
    assert problem.termination_status() == "UNDEFINED"
    with pytest.raises(ValueError, match=r"^No solve results available\. Call solve\(\) first\.$"):
        problem.solve_info()
    problem.display()
    problem.solve_for(Item.qty)
    problem.solve_for(Item.weight)
    problem.solve_for(Item.flag)
    problem.satisfy([Item.qty >= 0, Item.weight <= 3])
    problem.display()
    assert capsys.readouterr().out == (
        "Problem: 0 variables, 0 constraints\nProblem: 3 variables, 2 constraints\n"
    )
    record = ProblemSolveInfo(termination_status="TIME_LIMIT")
    problem._solve_info = record
    assert problem.solve_info() is record
    assert problem.termination_status() == "TIME_LIMIT"


# ----------------------------------------------------------------------
# Solve information
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kwargs", "points", "proven", "is_proven", "lines"),
    [
        ({}, 1, True, True, ["Termination Status: OPTIMAL"]),
        (
            {"termination_status": "SOLUTION_LIMIT", "relative_gap": 0.02},
            1,
            True,
            False,
            [
                "Termination Status: SOLUTION_LIMIT",
                "Optimality Gap: 2.0000% (objective is NOT proven optimal)",
            ],
        ),
        (
            {
                "termination_status": "TIME_LIMIT",
                "objective_value": 42.0,
                "relative_gap": 0.05,
                "solve_time_sec": 1.5,
            },
            0,
            False,
            False,
            [
                "Termination Status: TIME_LIMIT",
                "Objective Value: 42.0",
                "Optimality Gap: 5.0000% (objective is NOT proven optimal)",
                "NOT PROVEN OPTIMAL: this is the best solution found before the solve stopped "
                "(TIME_LIMIT); any values written back to concept tables are that incumbent, "
                "not a proven optimum.",
                "Solve Time: 1.5000 sec",
            ],
        ),
        ({"termination_status": "TIME_LIMIT"}, 0, False, False, ["Termination Status: TIME_LIMIT"]),
        ({"num_points": 0}, 0, True, True, ["Termination Status: OPTIMAL"]),
        (
            {"conflict": False, "conflict_status": "CONFLICT_FOUND", "error": ""},
            1,
            True,
            True,
            ["Termination Status: OPTIMAL"],
        ),
        (
            {
                "termination_status": "INFEASIBLE",
                "conflict": True,
                "conflict_status": "CONFLICT_FOUND",
                "error": "boom",
                "solve_time_sec": 0.123456,
                "write_back_errors": (("t.a", ValueError("x")), ("t.b", KeyError("y"))),
            },
            0,
            False,
            False,
            [
                "Termination Status: INFEASIBLE",
                "Conflict status: CONFLICT_FOUND",
                "Solve Time: 0.1235 sec",
                "Error: boom",
                "Write-back errors (2):",
                "  t.a: x",
                "  t.b: 'y'",
            ],
        ),
    ],
    ids=[
        "default",
        "solution-limit",
        "time-limit-incumbent",
        "time-limit-empty",
        "zero-points",
        "quiet",
        "infeasible",
    ],  # fmt: skip
)
def test_solve_info_fields_and_report(capsys, kwargs, points, proven, is_proven, lines):
    record = ProblemSolveInfo(**kwargs)
    assert record.num_points == points
    assert record.proven_optimal is proven
    assert record.is_proven_optimal is is_proven
    record.display()
    assert capsys.readouterr().out.splitlines() == lines


def test_write_back_errors_are_a_fresh_list_per_record():
    first, second = ProblemSolveInfo(), ProblemSolveInfo(write_back_errors=[])
    first.write_back_errors.append(("t.c", ValueError()))
    assert second.write_back_errors == []
    given = [("t.c", ValueError())]
    assert ProblemSolveInfo(write_back_errors=given).write_back_errors is not given


# ----------------------------------------------------------------------
# Markers
# ----------------------------------------------------------------------


def test_markers_build_tagged_nodes(shop):
    _, Item = shop
    cond, then = Item.qty == 1, Item.weight <= 2
    node = implies(cond, then)
    assert type(node) is Expression
    assert (node.left, node.op, node.right) == (cond, "implies", then)
    for marker, tag in ((special_ordered_set_type_1, "sos1"), (special_ordered_set_type_2, "sos2")):
        sos = marker(Item.qty)
        assert isinstance(sos, FunctionCallExpression)
        assert sos.func_name == tag and len(sos.args) == 1
    assert special_ordered_set_type_1(Item.qty) is not special_ordered_set_type_1(Item.qty)


@pytest.mark.parametrize(
    ("args", "value_index", "over"),
    [
        ((), None, None),
        (("x",) * 0 + (7,), 0, None),
        ((1, 2, 3), 2, [0, 1]),
        (("a", "b", 4), 2, [0, 1]),
    ],
    ids=["none", "one", "three", "text-in-over"],
)
def test_all_different_puts_the_last_argument_as_value_and_the_rest_over(args, value_index, over):
    node = all_different(*args)
    assert isinstance(node, AggregateExpression) and node.func == "ALL_DIFFERENT"
    assert node.arg == (None if value_index is None else args[value_index])
    assert getattr(node, "_over", None) == (None if over is None else [args[i] for i in over])
    assert node._per == [] and node._filters == []


def test_all_different_refuses_a_bare_string_as_its_value():
    with pytest.raises(TypeError, match="bare string"):
        all_different(1, "code")


# ----------------------------------------------------------------------
# Decision variables
# ----------------------------------------------------------------------


def test_a_variable_is_a_concept_keyed_by_its_base_rows(shop):
    model, Item = shop
    problem = Problem(model)
    variable = problem.solve_for(Item.qty, lower=0, upper=Item.weight, where=[Item.flag == True])  # noqa: E712
    assert isinstance(variable, ProblemVariable)
    assert problem.variables == [variable]
    assert variable.base_concept is Item and variable.prop_ref.name == "qty"
    assert (variable.var_type, variable.lower, variable.populate) == ("int", 0, True)
    assert variable.name_keys is None and variable.solved_values == {}
    assert (variable.table_name, variable.temp_table_name) == ("variable_1", "drev_sol_variable_1")
    assert list(variable.properties) == ["item", "reduced_cost", "basis_status"]
    link = variable.properties["item"]
    assert (link.column_name, link.mapped_to.column_name, link.is_concept_to_concept) == (
        "id",
        "id",
        True,
    )
    assert variable.properties["reduced_cost"].target_type is Float
    assert variable.properties["basis_status"].target_type is String
    assert variable.item.prop_obj is link
    assert model._concepts["Variable_1"] is variable
    # Declaring creates no table; the solve does.
    tables = {
        row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    }
    assert "variable_1" not in tables


@pytest.mark.parametrize(
    ("member", "called", "given", "expected"),
    [
        ("qty", False, None, "int"),
        ("weight", False, None, "cont"),
        ("flag", False, None, "cont"),
        ("qty", True, None, "cont"),
        ("weight", False, "bin", "bin"),
    ],
)
def test_the_variable_type_defaults_from_the_property(shop, member, called, given, expected):
    model, Item = shop
    ref = getattr(Item, member)
    variable = Problem(model).solve_for(ref(Integer.ref()) if called else ref, type=given)
    assert variable.var_type == expected
    assert variable.prop_ref.name == member


def test_a_bigint_named_type_with_blanks_defaults_to_int():
    class Target:
        name = "  BigInt "

    class Prop:
        target_type = Target()

    class Ref:
        prop_obj = Prop()

    assert Problem._default_var_type(Ref()) == "int"


def test_a_variable_over_an_alias_ranges_over_the_concept(shop):
    model, Item = shop
    variable = Problem(model).solve_for(Item.ref("it").qty)
    assert variable.base_concept is Item


def test_an_unsupported_type_is_refused_first_and_draws_no_name(shop):
    model, Item = shop
    problem = Problem(model)
    with pytest.raises(ValueError, match="^Unsupported variable type: binary$"):
        problem.solve_for("not a property", type="binary")
    assert getattr(model, "_prescriptive_var_seq", None) is None
    assert problem.variables == []


@pytest.mark.parametrize("bad", ["qty", 3, "concept"])
def test_anything_but_a_concept_property_is_refused(shop, bad):
    model, Item = shop
    value = Item if bad == "concept" else bad
    with pytest.raises(TypeError) as refused:
        Problem(model).solve_for(value)
    assert str(refused.value) == (
        "solve_for expects a concept property reference (e.g., Concept.property), got "
        f"{type(value).__name__}"
    )


def test_a_concept_less_property_is_refused_with_a_declaration_hint(model):
    indexed = model.Property(f"cost on day {Integer:day} is {Float:cost}")
    with pytest.raises(TypeError) as refused:
        Problem(model).solve_for(indexed, type="cont")
    assert str(refused.value) == (
        'solve_for received `cost`, declared as f"cost on day {Integer:day} is {Float:cost}" -- '
        "a property with no Concept in it. A variable is created per row of the property's "
        "owning concept, and this one has no owner, so there are no rows to create variables "
        "over.\n"
        "Declare what it is indexed by as a concept, and hang the value off it:\n"
        '    Day = model.Concept("Day", identify_by={"day": Integer})\n'
        '    Day.cost = model.Property(f"{Day} has {Float:cost}")\n'
        "    problem.solve_for(Day.cost, type=...)\n"
        "Variables over a concept-less property are not supported."
    )
    single = model.Property(f"budget is {Float:budget}")
    with pytest.raises(TypeError) as refused:
        Problem(model).solve_for(single, type="cont")
    assert len(str(refused.value).splitlines()) == 2


def test_a_relationship_call_is_refused_after_drawing_a_name(shop):
    model, Item = shop
    with pytest.raises(TypeError) as refused:
        Problem(model).solve_for(Item.qty(Item.ref()))
    assert str(refused.value).startswith(
        "solve_for received a CALLED property -- `qty(...)`. Calling a property that spans"
    )
    assert "problem.solve_for(Concept.qty, lower=..., where=[...])" in str(refused.value)
    assert model._prescriptive_var_seq == 1


def test_values_builds_a_new_node_per_call(shop):
    model, Item = shop
    variable = Problem(model).solve_for(Item.qty)
    value = Float.ref("v")
    node = variable.values(1, value)
    assert isinstance(node, ProblemVariableValuesExpression)
    assert (node.left, node.op, node.right, node.sol_index) == (variable, "drev_values", value, 1)
    assert variable.values(1, value) is not node


def test_variables_are_declared_on_a_connection_without_the_engine_catalog(shop, monkeypatch):
    model, Item = shop
    real = model.con.execute

    def no_registrations(sql, *args, **kwargs):
        if "drev_register" in sql:
            raise RuntimeError("no engine here")
        return real(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", no_registrations)
    problem = Problem(model)
    variable = problem.solve_for(Item.qty)
    assert problem.variables == [variable]


# ----------------------------------------------------------------------
# Constraints
# ----------------------------------------------------------------------


def test_a_constraint_is_a_concept_with_a_results_table(shop):
    model, Item = shop
    problem = Problem(model)
    expr = Item.qty <= 5
    constraint = problem.satisfy(expr, keyed_by={"item": Item})
    assert isinstance(constraint, ProblemConstraint)
    assert problem.constraints == [constraint]
    assert constraint.constraint_expr is expr and constraint.default_filters == []
    assert list(constraint.keyed_by) == ["item"]
    columns = [row[0] for row in model.con.execute("DESCRIBE constraint_1").fetchall()]
    assert {"item", "in_conflict", "shadow_price"} <= set(columns)
    assert constraint._synced is False
    assert constraint.shadow_price.prop_obj is constraint.properties["shadow_price"]
    assert constraint.in_conflict.prop_obj is constraint.properties["in_conflict"]
    constraint.shadow_price = 2.5
    assert constraint.shadow_price == 2.5


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        ([None, None, None], ["Constraint_1", "Constraint_2", "Constraint_3"]),
        ([None, "cap", None], ["Constraint_1", "cap", "Constraint_2"]),
        (["", [], ["first", "second"]], ["Constraint_1", "Constraint_2", "first"]),
    ],
)
def test_constraint_names(shop, names, expected):
    model, Item = shop
    problem = Problem(model)
    made = [problem.satisfy(Item.qty >= 0, name=name) for name in names]
    assert [c.name for c in made] == expected


def test_unnamed_constraints_are_numbered_model_wide(shop):
    """Two problems on one model must not share Constraint_1: it is one concept and table."""
    model, Item = shop
    first, second = Problem(model), Problem(model)
    a = first.satisfy(Item.qty >= 0)
    b = second.satisfy(Item.qty <= 9)
    c = first.satisfy(Item.weight >= 0)
    assert [a.name, b.name, c.name] == ["Constraint_1", "Constraint_2", "Constraint_3"]
    assert model._concepts["Constraint_1"] is a and model._concepts["Constraint_2"] is b
    assert a.table_name != b.table_name


def test_unnamed_constraint_numbers_skip_tables_left_in_the_database(shop):
    model, Item = shop
    model.con.execute('CREATE TABLE "constraint_7" (id VARCHAR)')
    assert Problem(model).satisfy(Item.qty >= 0).name == "Constraint_8"


def test_satisfy_with_lists_and_tuples(shop):
    model, Item = shop
    problem = Problem(model)
    assert problem.satisfy([]) == []
    pair = problem.satisfy((Item.qty >= 0, Item.qty <= 9), name="cap")
    assert isinstance(pair, list) and [c.name for c in pair] == ["cap", "cap"]
    nested = problem.satisfy([[Item.qty >= 1], Item.weight >= 0])
    assert isinstance(nested[0], list) and len(nested[0]) == 1
    assert problem.constraints == [*pair, nested[0][0], nested[1]]


def test_satisfy_promotes_the_models_requirements_last_first(shop):
    model, Item = shop
    first = Item.qty >= 0
    second = Item.weight >= 0
    model.require(first, name="r1")
    model.require(second, name="r2")
    problem = Problem(model)
    assert problem.satisfy(model).constraint_expr is second
    assert "r2" not in model.constraints and [r[0] for r in model._requirements] == ["r1"]
    promoted = problem.satisfy(model)
    assert promoted.constraint_expr is first and promoted.default_filters == []
    assert model._requirements == [] and "r1" not in model.constraints
    with pytest.raises(
        ValueError, match=r"^satisfy\(\) called with Model/Query but no requirement"
    ):
        problem.satisfy(model)
    assert len(problem.constraints) == 2


def test_a_query_requirement_becomes_its_condition_scoped_by_the_query(shop):
    model, Item = shop
    scope = Item.qty > 0
    condition = Item.weight <= 5
    wrapper = model.where(scope).require(condition, name="light")
    constraint = Problem(model).satisfy(wrapper)
    assert constraint.constraint_expr is condition
    assert [str(f) for f in constraint.default_filters] == [str(scope)]
    assert "light" not in model.constraints
    assert all(r[0] != "light" for r in model._requirements)


def test_satisfy_keeps_the_users_own_negated_scope_conditions(shop):
    """Only the violation query's negation of the requirement goes; the user's stay."""
    model, Item = shop
    excluded = NegatedExpression(Item.flag == True)  # noqa: E712
    condition = Item.weight <= 5
    wrapper = model.where(Item.qty > 0, excluded).require(condition, name="light")
    constraint = Problem(model).satisfy(wrapper)
    assert constraint.constraint_expr is condition
    assert [str(f) for f in constraint.default_filters] == [
        "({Concept:Item}.qty > 0)",
        "NOT (({Concept:Item}.flag = True))",
    ]


def test_a_narrowed_requirement_keeps_its_where_filters(shop):
    model, Item = shop
    condition = Item.weight <= 5
    wrapper = model.require(condition, name="light")
    narrowing = Item.qty >= 1
    wrapper.where(narrowing)
    constraint = Problem(model).satisfy(wrapper)
    assert constraint.constraint_expr is condition
    assert any(f is narrowing for f in constraint.default_filters)
    assert not any(isinstance(f, NegatedExpression) for f in constraint.default_filters)


def test_satisfy_with_a_query_takes_its_filters_and_the_last_requirement(shop):
    model, Item = shop
    condition = Item.qty <= 9
    model.require(condition, name="cap")
    own_negation = NegatedExpression(Item.flag == True)  # noqa: E712
    query = model.where(Item.weight > 1, own_negation)
    constraint = Problem(model).satisfy(query)
    assert constraint.constraint_expr is condition
    assert constraint.default_filters == query.filters
    assert constraint.default_filters[1] is own_negation


def test_the_same_wrapper_twice_makes_two_constraints(shop):
    model, Item = shop
    wrapper = model.require(Item.qty >= 0, name="pos")
    problem = Problem(model)
    problem.satisfy(wrapper)
    problem.satisfy(wrapper)
    assert len(problem.constraints) == 2


# ----------------------------------------------------------------------
# Weighted-binary variables
# ----------------------------------------------------------------------


@pytest.fixture
def network(model):
    """Sources s1, s2 and sinks d1, d2 with a flow per (source, sink) in bridge "flows"."""
    Src = model.Concept("Src", identify_by={"sid": String})
    Dst = model.Concept("Dst", identify_by={"did": String})
    Src.flow = model.Property(
        f"{Src} to {Dst} has {Float:flow}", mapped_to=JoinTable("flows", "sid", "did")
    )
    Src.cap = model.Property(f"{Src} has {Float:cap}")
    model.define(Src.new(sid="s1", cap=1.0), Src.new(sid="s2", cap=2.0))
    model.define(Dst.new(did="d1"), Dst.new(did="d2"))
    return model, Src, Dst


def _bridge(model) -> list:
    # around the model's connection, whose statements settle the rules first
    return sorted(model.con._con.execute("SELECT sid, did, flow FROM flows").fetchall())


def test_a_weighted_binary_variable_takes_the_bridge_as_its_domain(network):
    model, Src, Dst = network
    model.con.execute("INSERT INTO flows (sid, did, flow) VALUES ('s1', 'd1', 7.0)")
    problem = Problem(model)
    variable = problem.solve_for(Src.flow(Dst.ref(), Float.ref()), type="int", lower=0)
    assert problem.variables == [variable]
    assert variable.name == "Variable_1" and variable.var_type == "int"
    domain = variable.base_concept
    assert (domain._concept_name, domain.table_name) == ("Variable_1_domain", "flows")
    assert variable.prop_ref.name == "value" and variable.where is None
    assert domain.properties["value"].column_name == "flow"
    # Every requested pair is in the bridge; the existing row keeps its value.
    assert _bridge(model) == [("s1", "d1", 7.0), ("s1", "d2", None), ("s2", "d1", None),
                              ("s2", "d2", None)]  # fmt: skip
    with pytest.raises(ValueError, match="^Variables already defined for 'flow'"):
        problem.solve_for(Src.flow(Dst.ref(), Float.ref()))
    # Another problem over the same pairs gets its own variable and pairs table.
    other = Problem(model).solve_for(Src.flow(Dst.ref(), Float.ref()))
    assert other.name == "Variable_2"


def test_where_and_lookups_narrow_the_requested_pairs(network):
    model, Src, Dst = network
    Problem(model).solve_for(
        Src.flow(Dst.to_identity(did="d2"), Float.ref()), where=[Src.cap > 1.5]
    )
    assert _bridge(model) == [("s2", "d2", None)]


def test_a_bridge_row_outside_the_requested_pairs_is_refused(network):
    model, Src, Dst = network
    model.con.execute("INSERT INTO flows (sid, did, flow) VALUES ('s1', 'd1', 7.0)")
    problem = Problem(model)
    with pytest.raises(ValueError) as refused:
        problem.solve_for(Src.flow(Dst.to_identity(did="d2"), Float.ref()))
    assert str(refused.value) == (
        "solve_for('flow') would take 1 row(s) already in 'flows' as decision variables and "
        "overwrite them: they lie outside the (source, target) pairs this call asks for, and "
        "the variable's domain is the whole bridge table.\nEither widen `where=` so those pairs "
        "are part of the problem, or remove them from 'flows' first. Nothing has been written."
    )
    assert _bridge(model) == [("s1", "d1", 7.0)]
    assert problem.variables == [] and problem._weighted_binary_var_props == {}


def test_a_bridge_without_a_key_over_both_columns_is_refused(model):
    Src = model.Concept("Src", identify_by={"sid": String})
    Dst = model.Concept("Dst", identify_by={"did": String})
    model.con.execute("CREATE TABLE handmade (sid VARCHAR, did VARCHAR, flow DOUBLE)")
    Src.flow = model.Property(
        f"{Src} to {Dst} has {Float:flow}", mapped_to=JoinTable("handmade", "sid", "did")
    )
    model.define(Src.new(sid="s1"), Dst.new(did="d1"))
    with pytest.raises(ValueError) as refused:
        Problem(model).solve_for(Src.flow(Dst.ref(), Float.ref()))
    lines = str(refused.value).splitlines()
    assert lines[0] == "solve_for('flow') could not add its domain rows to bridge table 'handmade'."
    assert lines[2].startswith(
        "solve_for needs that table to carry a UNIQUE or PRIMARY KEY over (sid, did)"
    )
    assert model.con.execute("SELECT count(*) FROM handmade").fetchone()[0] == 0


def test_a_weighted_binary_property_without_a_bridge_is_refused(network):
    model, Src, Dst = network
    prop = Src.flow.prop_obj
    saved, prop.mapped_to = prop.mapped_to, None
    try:
        with pytest.raises(TypeError) as refused:
            Problem(model).solve_for(Src.flow(Dst.ref(), Float.ref()))
    finally:
        prop.mapped_to = saved
    assert str(refused.value) == (
        "solve_for received `flow(...)`, a weighted-binary property with no JoinTable mapping "
        "synced yet -- attach it to a concept (e.g. `Concept.flow = ...`) before calling "
        "solve_for on it."
    )
    assert getattr(model, "_prescriptive_var_seq", None) is None


# ----------------------------------------------------------------------
# Verification
# ----------------------------------------------------------------------


def test_verify_checks_declared_and_promoted_requirements(shop, said):
    model, Item = shop
    holds = model.require(Item.qty >= 0, name="nonneg")
    broken = model.require(Item.qty <= 2, name="small")
    problem = Problem(model)
    assert problem.verify() is None
    problem.satisfy(broken)  # promoted: no longer in the model's constraints
    assert "small" not in model.constraints
    problem.verify(holds)
    with pytest.raises(ValueError, match="^Requirement 'small' violated: "):
        problem.verify(holds, broken, holds)
    line = said()
    assert line.startswith("VIOLATED REQUIREMENT: small condition: ")
    assert " SQL: " in line and " result: [" in line
    model.con.execute("UPDATE item SET qty = 0 WHERE code = 'c'")
    problem.verify(broken, broken)


def test_a_failing_settle_is_reported_with_its_cause_and_leaves_the_bridge(network):
    model, Src, Dst = network
    Other = model.Concept("Other", identify_by={"sid": Src, "did": Dst})
    # An unrelated rule the engine cannot evaluate: its head reads a variable
    # its body never binds.
    model.define(Other.new(sid=Src, did=Dst.ref()))
    problem = Problem(model)
    with pytest.raises(ValueError) as refused:
        problem.solve_for(Src.flow(Dst.ref(), Float.ref()))
    lines = str(refused.value).splitlines()
    assert lines[0] == (
        "solve_for('flow') could not build its domain: settling the model's pending rules "
        "failed, and the failing rule may have nothing to do with this call."
    )
    assert lines[1].startswith(f"  {type(refused.value.__cause__).__name__}: ")
    assert lines[-1] == (
        "The domain table was NOT built, so solving now would optimize over an empty domain "
        "and report OPTIMAL. Fix the rule above and call solve_for again."
    )
    assert _bridge(model) == []
    assert problem.variables == [] and problem._weighted_binary_var_props == {}


def test_an_interrupt_while_the_domain_settles_stops_the_work(network, monkeypatch):
    """A Ctrl-C that stops the settle before a domain is built reaches the caller as
    the interrupt it was, not as a rule that failed."""
    model, Src, Dst = network
    problem = Problem(model)

    def interrupted() -> None:
        raise duckdb.InterruptException("INTERRUPT Error: Interrupted!")

    monkeypatch.setattr(model, "flush_and_evaluate", interrupted)
    with pytest.raises(KeyboardInterrupt):
        problem.solve_for(Src.flow(Dst.ref(), Float.ref()))
    assert problem.variables == []
