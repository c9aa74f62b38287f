"""Reading a decision variable's solutions in queries: `var.values(sol_index, value_ref)`.

The solution tables are written here by hand, as a solve writes them: the variable's
table (one row per instance key) and its solution table (sol_index, key_id, val), one
row per instance and solution. Each answer is checked against hand-written SQL over
the same tables.
"""

from __future__ import annotations

import duckdb
import pytest

from korvo_duckdb import not_
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as ag
from korvo_duckdb.types import Float, Integer, String


def _write_solutions(model, variable, rows: list[tuple[int, str, float]]) -> None:
    """The two tables a solve leaves for `variable`, holding `rows` (sol_index, key, val)."""
    con = model.con
    sol = variable.temp_table_name
    con.execute(f'CREATE TEMP TABLE "{sol}" (sol_index INTEGER, key_id VARCHAR, val DOUBLE)')
    con.executemany(f'INSERT INTO "{sol}" VALUES (?, ?, ?)', [list(row) for row in rows])
    con.execute(
        f'CREATE TEMP TABLE "{variable.table_name}" '
        "(id VARCHAR, reduced_cost DOUBLE, basis_status VARCHAR, termination_status VARCHAR)"
    )
    keys = sorted({key for index, key, _ in rows if index == 0})
    con.executemany(
        f"INSERT INTO \"{variable.table_name}\" VALUES (?, 0.0, 'BASIC', 'OPTIMAL')",
        [[key] for key in keys],
    )


def _rows(rows) -> list:
    return sorted((tuple(row) for row in rows), key=lambda row: tuple(map(str, row)))


def _answer(query) -> list:
    return _rows(query.to_df().itertuples(index=False))


def _sql(model, text: str, params: list | None = None) -> list:
    return _rows(model.con.execute(text, params or []).fetchall())


@pytest.fixture
def items(model):
    """Items a, b_c, d; x decides qty, y decides cost. Solution 1 has no value for d."""
    Item = model.Concept("Item", identify_by={"code": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    Item.cost = model.Property(f"{Item} has {Float:cost}")
    model.define(*(Item.new(code=code, qty=1.0, cost=1.0) for code in ("a", "b_c", "d")))
    problem = Problem(model)
    x = problem.solve_for(Item.qty)
    y = problem.solve_for(Item.cost)
    _write_solutions(
        model, x, [(0, "a", 1.0), (0, "b_c", 2.0), (0, "d", 3.0), (1, "a", 10.0), (1, "b_c", 20.0)]
    )
    _write_solutions(
        model, y, [(0, "a", 5.0), (0, "b_c", 6.0), (0, "d", 7.0), (1, "a", 50.0), (1, "b_c", 60.0)]
    )
    return model, Item, x, y


@pytest.mark.parametrize(
    ("sol_index", "above", "sql_above"),
    [(0, None, ""), (1, None, ""), (0, 1.5, "AND s.val > 1.5"), (1, 15.0, "AND s.val > 15.0")],
)
def test_values_of_one_solution_match_the_solution_table(items, sol_index, above, sql_above):
    model, _, x, _ = items
    v = Float.ref()
    filters = [x.values(sol_index, v)] + ([v > above] if above is not None else [])
    got = _answer(model.where(*filters).select(x.item.code, v))
    expected = _sql(
        model,
        "SELECT i.code, s.val FROM item i JOIN drev_sol_variable_1 s ON s.key_id = i.code "
        f"WHERE s.sol_index = ? {sql_above}",
        [sol_index],
    )
    assert got == expected
    assert got  # every case keeps some rows


def test_an_index_shared_by_two_variables_reads_one_solution_at_a_time(items):
    model, _, x, y = items
    s, v, w = Integer.ref(), Float.ref(), Float.ref()
    query = model.where(x.values(s, v), y.values(s, w), x.item == y.item)
    got = _answer(query.select(x.item.code, s, v, w))
    expected = _sql(
        model,
        "SELECT sx.key_id, sx.sol_index, sx.val, sy.val FROM drev_sol_variable_1 sx "
        "JOIN drev_sol_variable_2 sy ON sy.key_id = sx.key_id AND sy.sol_index = sx.sol_index",
    )
    assert got == expected
    assert len(got) == 5


def test_a_value_compared_with_a_property_and_a_sum_per_solution(items):
    model, Item, x, _ = items
    v, s = Float.ref(), Integer.ref()
    model.con.execute("UPDATE item SET qty = 20.0 WHERE code = 'b_c'")
    same = model.where(x.values(1, v), v == x.item.qty).select(x.item.code)
    assert _answer(same) == [("b_c",)]
    sums = model.where(x.values(s, v)).select(s, ag.sum(v).per(s))
    assert _answer(sums) == _sql(
        model, "SELECT sol_index, sum(val) FROM drev_sol_variable_1 GROUP BY sol_index"
    )


def test_instances_without_a_value_in_a_solution(items):
    model, _, x, _ = items
    got = _answer(model.where(x, not_(x.values(1, Float.ref()))).select(x.item.code))
    expected = _sql(
        model,
        "SELECT id FROM variable_1 WHERE id NOT IN "
        "(SELECT key_id FROM drev_sol_variable_1 WHERE sol_index = 1)",
    )
    assert got == expected == [("d",)]


@pytest.mark.parametrize(
    ("identity", "instances", "sql_key"),
    [
        ({"n": Integer}, [{"n": 5}, {"n": 12}], "CAST(t.n AS VARCHAR)"),
        (
            {"a": String, "b": Integer},
            [{"a": "x_y", "b": 1}, {"a": "x", "b": 2}, {"a": "z\\q", "b": 1}],
            "CONCAT_WS('_', "
            "replace(replace(CAST(t.a AS VARCHAR), '\\', '\\\\'), '_', '\\_'), "
            "replace(replace(CAST(t.b AS VARCHAR), '\\', '\\\\'), '_', '\\_'))",
        ),
    ],
    ids=["integer key", "composite key"],
)
def test_keys_match_by_their_text(model, identity, instances, sql_key):
    Thing = model.Concept("Thing", identify_by=identity)
    Thing.w = model.Property(f"{Thing} has {Float:w}")
    model.define(*(Thing.new(**fields, w=0.0) for fields in instances))
    x = Problem(model).solve_for(Thing.w)
    keys = [row[0] for row in model.con.execute(f"SELECT {sql_key} FROM thing t").fetchall()]
    _write_solutions(
        model, x, [(index, key, 10.0 * index + n) for index in (0, 1) for n, key in enumerate(keys)]
    )
    columns = list(identity)
    v = Float.ref()
    for sol_index in (0, 1):
        got = _answer(
            model.where(x.values(sol_index, v)).select(
                *(getattr(x.thing, name) for name in columns), v
            )
        )
        expected = _sql(
            model,
            f"SELECT {', '.join('t.' + name for name in columns)}, s.val FROM thing t "
            f"JOIN drev_sol_variable_1 s ON s.key_id = {sql_key} WHERE s.sol_index = ?",
            [sol_index],
        )
        assert got == expected
        assert len(got) == len(instances)


def test_before_any_solve_the_missing_table_is_named(model):
    Item = model.Concept("Item", identify_by={"code": String})
    Item.qty = model.Property(f"{Item} has {Float:qty}")
    model.define(Item.new(code="a", qty=1.0))
    x = Problem(model).solve_for(Item.qty)
    v = Float.ref()
    with pytest.raises(duckdb.CatalogException, match="variable_1"):
        model.where(x.values(0, v)).select(x.item.code, v).to_df()


def test_counting_instances_over_every_solution_counts_each_once(items):
    # The solution table's rows are unique by (solution, key), not by key: an
    # instance present in two solutions is still one instance.
    model, _, x, _ = items
    s, v = Integer.ref(), Float.ref()
    got = _answer(model.where(x.values(s, v)).select(ag.count(x)))
    assert got == _sql(model, "SELECT count(DISTINCT key_id) FROM drev_sol_variable_1")
