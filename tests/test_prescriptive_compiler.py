"""The prescriptive compiler: concept references, the PROBLEM text, validation, the driver.

The texts are checked whole, against the node serialiser's own texts for the
expressions they embed; no test needs the engine's solver.
"""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_serializer import serialize_node
from korvo_duckdb.expression import DistinctExpression, Expression, FunctionCallExpression
from korvo_duckdb.reasoners.prescriptive import (
    Problem,
    ProblemSolveInfo,
    all_different,
    implies,
    special_ordered_set_type_1,
    special_ordered_set_type_2,
)
from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import (
    SolverRows,
    _validate_constraints,
    _validate_variables,
    collect_concept_references,
    compile_prescriptive_problem,
    serialize_prescriptive_problem,
)
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String


@pytest.fixture
def shop(model):
    """Items a, b (qty, pick) and orders o1 (for a), o2 (for b) with a count n."""
    Item = model.Concept("Item", identify_by={"code": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.pick = model.Property(f"{Item} has {Integer:pick}")
    Order = model.Concept("Order", identify_by={"oid": String})
    Order.item = model.Property(f"{Order} for {Item:item}")
    Order.n = model.Property(f"{Order} has {Integer:n}")
    model.define(Item.new(code="a", qty=1.0, pick=0), Item.new(code="b", qty=2.0, pick=1))
    model.define(
        Order.new(oid="o1", n=2, item=Item.to_identity(code="a")),
        Order.new(oid="o2", n=3, item=Item.to_identity(code="b")),
    )
    return model, Item, Order


# ----------------------------------------------------------------------
# Concept references
# ----------------------------------------------------------------------


def test_references_are_recorded_once_in_first_walk_order(shop):
    model, Item, Order = shop
    o, i = Order.ref("o"), Item.ref("i")
    shared = o.n
    refs: dict = {}
    collect_concept_references(None, refs)
    collect_concept_references(42, refs)
    assert refs == {}
    collect_concept_references(Expression(shared, "+", shared), refs)
    total = agg.sum(i.qty).per(o).where(o.item == i)
    collect_concept_references(total, refs)
    collect_concept_references(DistinctExpression([Item, o]), refs)
    assert list(refs) == ["o", "i", "item"]
    assert refs["o"] is o and refs["item"] is Item


def test_a_second_reference_under_one_alias_replaces_the_first_in_place(shop):
    _, Item, Order = shop
    first, second = Item.ref("x"), Item.ref("x")
    refs: dict = {}
    collect_concept_references(first, refs)
    collect_concept_references(Order.ref("o"), refs)
    collect_concept_references(first, refs)
    collect_concept_references(second, refs)
    assert list(refs) == ["x", "o"] and refs["x"] is second


@pytest.mark.parametrize(
    ("first", "second", "alias", "old", "new"),
    [
        (
            lambda item, order: item.ref("x"),
            lambda item, order: order.ref("x"),
            "x",
            "Item",
            "Order",
        ),
        (lambda item, order: item, lambda item, order: order.ref("item"), "item", "Item", "Order"),
    ],
    ids=["two-references", "concept-and-reference"],
)
def test_one_alias_over_two_concepts_is_refused(shop, first, second, alias, old, new):
    _, Item, Order = shop
    refs: dict = {}
    collect_concept_references(first(Item, Order), refs)
    with pytest.raises(ValueError) as refused:
        collect_concept_references(second(Item, Order).n, refs)
    assert str(refused.value) == (
        f'prescriptive solver: alias "{alias}" is ambiguous in this problem -- it refers to both '
        f'a "{old}" concept and a "{new}" concept (for example, one may be an explicit '
        f'.ref("{alias}") alias for a different concept type, while the other is that exact '
        "string used elsewhere as a concept's own name/alias). Rename one of them (e.g. choose "
        "a different .ref(...) alias string) to resolve this collision."
    )
    assert list(refs) == [alias]


# ----------------------------------------------------------------------
# The PROBLEM text
# ----------------------------------------------------------------------


def test_an_empty_problem(shop):
    model, _, _ = shop
    assert serialize_prescriptive_problem(Problem(model)) == "[18,,,[19,,,][20,,,][21,,,][12,,,]]"


def test_the_problem_text_of_variables_constraints_and_objective(shop):
    model, Item, _ = shop
    problem = Problem(model)
    where, formula, goal = Item.qty > 0, Item.qty <= 5, Item.qty
    problem.solve_for(Item.qty, type="cont", lower=0, upper=10)
    problem.solve_for(Item.pick, type="bin", where=[where])
    problem.satisfy(formula, keyed_by={"item": Item})
    problem.maximize(goal)
    w, f, o = serialize_node(where), serialize_node(formula), serialize_node(goal)
    expected = (
        "[18,,,[19,,,[6,Variable_1,cont,[5,,0][5,,10][0,Item,Concept][1,qty,Item]]"
        "[6,Variable_2,bin,[5,,NULL][5,,NULL][0,Item,Concept][1,pick,Item][11,,," + w + "]]]"
        "[20,,,[6,Constraint_1,," + f + "[12,,,[5,,item]]]]"
        "[21,,,[6,maximize,," + o + "]][12,,,[0,item,Item]]]"
    )
    assert serialize_prescriptive_problem(problem) == expected
    # Serialising again changes nothing.
    assert serialize_prescriptive_problem(problem) == expected


def test_markers_and_references_reach_the_text(shop):
    model, Item, Order = shop
    problem = Problem(model)
    o = Order.ref("o")
    problem.solve_for(Order.n, lower=o.n)
    problem.satisfy(implies(Item.pick == 1, Item.qty <= 3), name="gate")
    problem.satisfy(all_different(Item.pick))
    problem.satisfy(special_ordered_set_type_2(Item.qty), keyed_by={"item": Item, "order": Order})
    text = serialize_prescriptive_problem(problem)
    assert "[6,Variable_1,int," + serialize_node(o.n) + "[5,,NULL][0,Order,Concept]" in text
    assert "[6,gate,," + serialize_node(implies(Item.pick == 1, Item.qty <= 3)) + "[12,,,]]" in text
    assert "[12,,,[5,,item][5,,order]]]" in text
    assert text.endswith("[12,,,[0,o,Order][0,order,Order][0,item,Item]]]")


def test_lookups_in_filters_and_formulas_become_equality_filters(shop):
    model, Item, Order = shop
    problem = Problem(model)
    in_where = Item.to_identity(code="a")
    variable = problem.solve_for(Order.n, where=[Order.item == in_where])
    in_formula = Item.to_identity(code="b")
    scope = Order.n >= 0
    constraint = problem.satisfy(Order.item == in_formula, name="only_b")
    constraint.default_filters = [scope]
    serialize_prescriptive_problem(problem)
    assert [str(f) for f in variable.where] == [
        f"({in_where.alias}.code = a)",
        f"({{Concept:Order}}.item = {in_where.alias})",
    ]
    # Hoisted from the formula: after every filter of the constraint.
    assert [str(f) for f in constraint.default_filters] == [
        str(scope),
        f"({in_formula.alias}.code = b)",
    ]
    assert in_where.lookup_fields == {} and in_formula.lookup_fields == {}


def test_a_lookup_hoists_once_in_its_first_list(shop):
    model, Item, Order = shop
    problem = Problem(model)
    both = Item.to_identity(code="a", qty=1.0)
    variable = problem.solve_for(Order.n, where=[Order.item == both])
    constraint = problem.satisfy(Order.item == both)
    serialize_prescriptive_problem(problem)
    assert [str(f) for f in variable.where[:2]] == [
        f"({both.alias}.code = a)",
        f"({both.alias}.qty = 1.0)",
    ]
    assert constraint.default_filters == []


def test_lookups_in_aggregate_filters_stay_with_the_aggregate(shop):
    model, Item, Order = shop
    problem = Problem(model)
    inside = Item.to_identity(code="b")
    total = agg.sum(Order.n).where(Order.item == inside)
    constraint = problem.satisfy(total <= 5)
    serialize_prescriptive_problem(problem)
    assert constraint.default_filters == []
    assert [str(f) for f in total._filters] == [
        f"({inside.alias}.code = b)",
        f"({{Concept:Order}}.item = {inside.alias})",
    ]


def test_objective_lookups_outside_aggregates_restrict_the_objective(shop):
    """They are kept as the objective's filters, never dropped: dropping them would
    let the objective range over every entity."""
    model, Item, Order = shop
    problem = Problem(model)
    problem.solve_for(Order.n, lower=0)
    chosen = Item.to_identity(code="a")
    goal = problem.minimize(Order.n * (Order.item == chosen))
    text = serialize_prescriptive_problem(problem)
    equality = Expression(Item.ref(chosen.alias).code, "=", "a")
    assert [str(f) for f in goal.filters] == [str(equality)]
    objective_entry = (
        "[6,minimize,," + serialize_node(goal.objective_expr) + "[11,,,"
        + serialize_node(goal.filters[0]) + "]]"
    )  # fmt: skip
    assert "[21,,," + objective_entry + "]" in text
    assert serialize_prescriptive_problem(problem) == text


def test_the_objective_entry_has_no_filters_without_lookups(shop):
    model, _, Order = shop
    problem = Problem(model)
    problem.maximize(agg.sum(Order.n))
    text = serialize_prescriptive_problem(problem)
    assert "[21,,,[6,maximize,," + serialize_node(agg.sum(Order.n)) + "]]" in text


# ----------------------------------------------------------------------
# Validation
# ----------------------------------------------------------------------


def _constraint(expr):
    class Constraint:
        constraint_expr = expr

    return Constraint()


def _shapes(Item):
    cmp = Item.qty <= 1
    return {
        "all-different": (all_different(Item.pick), None),
        "sos1": (special_ordered_set_type_1(Item.qty), None),
        "sos2 two args": (
            FunctionCallExpression("sos2", [Item.qty, Item.pick]),
            (ValueError, "special_ordered_set_type_1/2() requires exactly one variable argument"),
        ),
        "sos1 no args": (
            FunctionCallExpression("sos1", []),
            (ValueError, "special_ordered_set_type_1/2() requires exactly one variable argument"),
        ),
        "lone sum": (agg.sum(Item.qty), (TypeError, "Constraint must be an expression")),
        "other function": (
            FunctionCallExpression("abs", [Item.qty]),
            (TypeError, "Constraint must be an expression"),
        ),
        "property": (Item.qty, (TypeError, "Constraint must be an expression")),
        **{
            f"op {op}": (Expression(Item.qty, op, 1), None)
            for op in ("<=", ">=", "=", "==", "!=", "<", ">")
        },
        **{
            f"op {op}": (
                Expression(Item.qty, op, 1),
                (TypeError, "Constraint must be a comparison expression (<=, >=, ==, !=, <, >)"),
            )
            for op in ("&", "|", "+", "in")
        },
        "implies ok": (implies(Expression(Item.pick, "==", 1), cmp), None),
        "implies bad antecedent op": (
            implies(Item.pick >= 1, cmp),
            (ValueError, "implies() antecedent must be a binary comparison (e.g. x == 1)"),
        ),
        "implies bare antecedent": (
            implies(Item.pick, cmp),
            (ValueError, "implies() antecedent must be a binary comparison (e.g. x == 1)"),
        ),
        "implies both bad": (
            implies(Item.pick, Item.qty),
            (ValueError, "implies() antecedent must be a binary comparison (e.g. x == 1)"),
        ),
        "implies bad consequent": (
            implies(Item.pick == 1, Expression(cmp, "&", cmp)),
            (
                ValueError,
                "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)",
            ),
        ),
        "implies nested": (
            implies(Item.pick == 1, implies(Item.pick == 1, cmp)),
            (
                ValueError,
                "implies() consequent must be a comparison constraint (<=, >=, ==, !=, <, >)",
            ),
        ),
    }


def test_constraint_shapes(shop):
    _, Item, _ = shop
    for label, (expr, fault) in _shapes(Item).items():
        if fault is None:
            _validate_constraints([_constraint(expr)])
            continue
        kind, message = fault
        with pytest.raises(kind) as refused:
            _validate_constraints([_constraint(expr)])
        assert str(refused.value) == message, label


def test_the_first_bad_constraint_decides(shop):
    _, Item, _ = shop
    _validate_constraints([])
    with pytest.raises(TypeError, match="^Constraint must be an expression$"):
        _validate_constraints(
            [_constraint(Item.qty <= 1), _constraint(Item.qty), _constraint(implies(1, 2))]
        )
    assert isinstance(all_different(), AggregateExpression)


def test_variables_need_instances(shop):
    model, Item, Order = shop
    Plain = model.Concept("Plain")
    Plain.x = model.Property(f"{Plain} has {Float:x}")
    Pair = model.Concept("Pair", identify_by={"left": String, "right": String})
    Pair.x = model.Property(f"{Pair} has {Float:x}")
    model.define(Pair.new(left="l", right="r", x=1.0))
    problem = Problem(model)
    _validate_variables([])
    _validate_variables([problem.solve_for(Item.qty), problem.solve_for(Pair.x)])
    for variable in (problem.solve_for(Item.qty, where=[Item.qty > 5]), problem.solve_for(Plain.x)):
        with pytest.raises(ValueError) as refused:
            _validate_variables([variable])
        assert str(refused.value) == (
            f"Problem has 0 variable instances for variable on {variable.base_concept.name}. "
            "Make sure your where= filters match active data."
        )
    model.define(Plain.new(x=1.0))
    _validate_variables(problem.variables[-1:])


# ----------------------------------------------------------------------
# The driver
# ----------------------------------------------------------------------


@pytest.fixture
def ready(shop):
    """A problem that passes every check."""
    model, Item, _ = shop
    problem = Problem(model)
    problem.solve_for(Item.qty, lower=0, upper=10)
    problem.satisfy(Item.qty <= 5)
    problem.maximize(Item.qty)
    return problem


@pytest.mark.parametrize(
    ("options", "kind", "message"),
    [
        ({"solution_limit": -2}, ValueError, "^solution_limit must be >= 1, got -2$"),
        ({"time_limit_sec": 0}, ValueError, "got 0.0$"),
        ({"time_limit_sec": -5}, ValueError, "got -5.0$"),
        ({"time_limit_sec": float("nan")}, ValueError, "got nan$"),
        (
            {"time_limit_sec": "soon"},
            TypeError,
            r"^Problem\.solve\(time_limit_sec='soon'\): time_limit_sec takes a number or None",
        ),
        ({"solution_limit": "many"}, TypeError, "solution_limit takes a whole number or None"),
        ({"conflict": "yes"}, TypeError, "conflict takes True or False, not the str 'yes'"),
        (
            {"time_limit_sec": 30, "whatever": 1},
            TypeError,
            r"^Problem\.solve\(whatever=1\): unknown option 'whatever'\. Problem\.solve takes: "
            r"conflict, sensitivity, solution_limit, time_limit_sec\.$",
        ),
        (
            {"time_limt_sec": 1},
            TypeError,
            r"unknown option 'time_limt_sec' \(did you mean 'time_limit_sec'\?\)",
        ),
        (
            {"verbose": True},
            TypeError,
            r"^Problem\.solve\(verbose=True\): unknown option 'verbose'\. ",
        ),
        ({"time_limit": 5}, TypeError, r"\(did you mean 'time_limit_sec'\?\)"),
    ],
)
def test_bad_options_are_refused_before_the_solver(ready, options, kind, message):
    with pytest.raises(kind, match=message):
        compile_prescriptive_problem(ready, **options)
    assert ready._solve_info is None


@pytest.mark.parametrize(
    "options",
    [{}, {"solution_limit": 0}, {"solution_limit": None}, {"time_limit_sec": 30}],
)
def test_good_options_reach_the_solver_call(ready, options):
    compile_prescriptive_problem(ready, conflict=True, **options)
    info = ready._solve_info
    # Each item's quantity is capped by the constraint at 5; the objective sums both.
    assert info.termination_status == "OPTIMAL" and info.objective_value == pytest.approx(10.0)
    assert info.num_points == 1 and not info.conflict


def test_checks_run_in_order_requirements_constraints_variables(shop):
    model, Item, _ = shop
    problem = Problem(model)
    problem.solve_for(Item.qty, where=[Item.qty > 100])
    problem.satisfy(Item.qty)
    model.require(Item.qty >= 10, name="big")
    with pytest.raises(ValueError, match="big"):
        problem.solve()
    model._requirements.clear()
    model.constraints.clear()
    with pytest.raises(TypeError, match="^Constraint must be an expression$"):
        problem.solve()
    problem.constraints.clear()
    with pytest.raises(ValueError, match="^Problem has 0 variable instances"):
        problem.solve()
    assert model._writing_solution is False


def _row(element_type, name="", key="", value=None, in_conflict=0, status="OPTIMAL",
         reduced=None, basis=None, sol=0):  # fmt: skip
    return (element_type, name, key, value, in_conflict, status, reduced, basis, sol)


def _handed_over(rows: list) -> list:
    """The rows as the engine answers a solve whose variable rows it hands over: every
    row with the final status, a "variable_rows" row per variable in their place."""
    final = rows[-1][5] if rows else None
    solutions: dict = {}
    for row in rows:
        if row[0] == "variable":
            solutions.setdefault(row[1], set()).add(row[8])
    counts = [
        _row("variable_rows", name, value=1.0, in_conflict=None, sol=len(sols))
        for name, sols in solutions.items()
    ]
    return [(*row[:5], final, *row[6:]) for row in counts + [r for r in rows if r[0] != "variable"]]


@pytest.mark.parametrize(
    ("rows", "expected"),
    [
        (
            [],
            {"termination_status": "ERROR", "error": "Solver error or model error",
             "objective_value": None, "num_points": 0},
        ),
        (
            [_row("status", value=7.0, in_conflict=1), _row("mip_gap", value=0.01),
             _row("solve_time", value=0.5), _row("variable", "V", "a", 1.0)],
            {"termination_status": "OPTIMAL", "objective_value": 7.0, "relative_gap": 0.01,
             "solve_time_sec": 0.5, "conflict": True, "conflict_status": "CONFLICT_FOUND",
             "num_points": 1, "error": None},
        ),
        (
            [_row("status", value=3.0, status="TIME_LIMIT"),
             _row("variable", "V", "a", 1.0, status="TIME_LIMIT")],
            {"termination_status": "TIME_LIMIT", "objective_value": 3.0, "num_points": 1},
        ),
        (
            [_row("status", value=3.0, status="TIME_LIMIT"), _row("mip_gap", value=0.2,
             status="TIME_LIMIT")],
            {"termination_status": "TIME_LIMIT", "objective_value": None, "relative_gap": None,
             "num_points": 0},
        ),
        (
            [_row("status", value=1.0, in_conflict=None), _row("other", status="INFEASIBLE")],
            {"termination_status": "INFEASIBLE", "objective_value": None, "conflict": False,
             "conflict_status": "NO_CONFLICT_EXISTS", "error": None},
        ),
        (
            [_row("variable", "V", key, 1.0, sol=sol, status="SOLUTION_LIMIT")
             for sol in (0, 1, 2) for key in ("a", "b")],
            {"termination_status": "SOLUTION_LIMIT", "num_points": 3},
        ),
        (
            [_row("status", value=2.0), _row("variable", "V", "a", 1.0, status="TIME_LIMIT")],
            {"termination_status": "TIME_LIMIT", "objective_value": 2.0, "num_points": 1},
        ),
    ],
    ids=["no-rows", "optimal", "time-limit-incumbent", "time-limit-nothing", "last-status",
         "three-solutions", "last-status-on-a-variable-row"],
)  # fmt: skip
@pytest.mark.parametrize("road", ["rows", "handed over"])
def test_the_solver_rows_make_the_solve_record(rows, expected, road):
    """The rows as the driver is handed them, or with the variable rows handed over."""
    if road == "rows":
        answer = SolverRows(rows)
    else:
        answer = SolverRows.from_engine(duckdb.connect(), _handed_over(rows))
    record = answer.solve_info(sensitivity=True)
    assert isinstance(record, ProblemSolveInfo) and record.sensitivity is True
    for field, value in expected.items():
        assert getattr(record, field) == value, field


def test_solution_zero_carries_reduced_costs_and_constraint_rows_replace():
    answer = SolverRows(
        [
            _row("variable", "V", "a", 1.0, reduced=0.5, basis="BASIC", sol=0),
            _row("variable", "V", "a", 2.0, reduced=9.0, basis="LOWER", sol=1),
            _row("constraint", "C", "", 0.0, in_conflict=0),
            _row("constraint", "C", "", 4.0, in_conflict=1),
        ]
    )
    assert answer.var_solved_rows == {"V": [(0, "a", 1.0), (1, "a", 2.0)]}
    assert answer.var_reduced_cost == {"V": {"a": 0.5}}
    assert answer.var_basis_status == {"V": {"a": "BASIC"}}
    assert answer.constraint_solved == {"C": {"": (1, 4.0)}}
