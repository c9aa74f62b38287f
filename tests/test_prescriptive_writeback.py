"""Writing a solve's answer back into tables and property columns.

The engine's rows are written by hand and gathered by `SolverRows`, as the solve
driver gathers them; everything else runs on a real model with the engine
loaded, and every table is read back with plain SQL.
"""

from __future__ import annotations

import threading
from types import SimpleNamespace

import duckdb
import pytest
from db_helpers import stopped_at_update

from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.reasoners.prescriptive.prescriptive_compiler import SolverRows
from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import (
    _resolve_populate_target,
    write_back_solution,
)
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, String

# Slot identities whose parts hold "_" and "\": unescaped, both read "n_1_a\b".
SLOT_KEYS = {("n_1", "a\\b"): "n\\_1_a\\\\b", ("n", "1_a\\b"): "n_1\\_a\\\\b"}


def build(model):
    """Items a, b_x, c (amount 3.0 on c only) and two slots; a problem over both."""
    Item = model.Concept("Item", identify_by={"code": String})
    Item.amount = model.Property(f"{Item} has {Float:amount}")
    Slot = model.Concept("Slot", identify_by={"site": String, "bay": String})
    Slot.load = model.Property(f"{Slot} has {Float:load}")
    model.define(
        Item.new(code="a"),
        Item.new(code="b_x"),
        Item.new(code="c", amount=3.0),
        Slot.new(site="n_1", bay="a\\b", load=1.0),
        Slot.new(site="n", bay="1_a\\b", load=2.0),
    )
    problem = Problem(model)
    ns = SimpleNamespace(model=model, Item=Item, Slot=Slot, problem=problem)
    ns.amount = problem.solve_for(Item.amount, lower=0)
    ns.load = problem.solve_for(Slot.load)
    ns.keyed = problem.satisfy(Item.amount <= 5, keyed_by={"code": String})
    ns.plain = problem.satisfy(Slot.load >= 0)
    return ns


@pytest.fixture
def shop(model):
    return build(model)


def var_row(var, key, value, sol=0, reduced=0.0, basis="BASIC", status="OPTIMAL"):
    return ("variable", var.name, key, value, None, status, reduced, basis, sol)


def con_row(constraint, key, price, flag, status="OPTIMAL"):
    return ("constraint", constraint.name, key, price, flag, status, None, None, None)


def status_row(status):
    return ("status", "", "", 10.0, 0, status, None, None, None)


def solve(ns, rows):
    """What the driver does after the engine answers: store the info, then write back."""
    answer = SolverRows(rows)
    ns.problem._solve_info = answer.solve_info(False)
    write_back_solution(ns.problem, answer)
    return answer


def sql(ns, text):
    return ns.model.con.execute(text).fetchall()


def good_rows(ns):
    (k1, k2) = SLOT_KEYS.values()
    return [
        status_row("OPTIMAL"),
        var_row(ns.amount, "a", 1.5, reduced=0.25, basis="BASIC"),
        var_row(ns.amount, "b_x", 2.5, reduced=-1.0, basis="AT_UPPER"),
        var_row(ns.amount, "a", 9.0, sol=1, reduced=7.0, basis="IGNORED"),
        var_row(ns.amount, "b_x", 8.0, sol=2),
        var_row(ns.load, k1, 7.0),
        var_row(ns.load, k2, 8.0),
        con_row(ns.keyed, "a", 0.5, 1),
        con_row(ns.keyed, "b_x", 0.0, 0),
        con_row(ns.plain, "", -1.25, 0),
    ]


# ----------------------------------------------------------------------
# A solve that counts as solved
# ----------------------------------------------------------------------


def test_a_solved_answer_fills_every_table_and_column(shop):
    ns = shop
    sql(ns, f"INSERT INTO {ns.plain.table_name} (id, in_conflict) VALUES ('stale', 1)")
    solve(ns, good_rows(ns))

    assert sql(ns, f"SELECT * FROM {ns.amount.temp_table_name}") == [
        (0, "a", 1.5),
        (0, "b_x", 2.5),
        (1, "a", 9.0),
        (2, "b_x", 8.0),
    ]
    assert sql(ns, f"SELECT * FROM {ns.amount.table_name}") == [
        ("a", 0.25, "BASIC", "OPTIMAL"),
        ("b_x", -1.0, "AT_UPPER", "OPTIMAL"),
    ]
    assert ns.amount.solved_values == {"a": 1.5, "b_x": 2.5}
    # Solution 0 only; c had no instance and keeps its own value.
    assert sql(ns, "SELECT code, amount FROM item ORDER BY code") == [
        ("a", 1.5),
        ("b_x", 2.5),
        ("c", 3.0),
    ]
    assert sql(ns, "SELECT site, bay, load FROM slot ORDER BY site") == [
        ("n", "1_a\\b", 8.0),
        ("n_1", "a\\b", 7.0),
    ]
    assert sql(ns, f"SELECT * FROM {ns.keyed.table_name} ORDER BY code") == [
        ("a", 1, 0.5),
        ("b_x", None, 0.0),
    ]
    assert sql(ns, f"SELECT * FROM {ns.plain.table_name}") == [("0", None, -1.25)]
    assert ns.problem._solve_info.write_back_errors == []


def test_a_key_named_twice_keeps_its_last_row(shop):
    """Rows the engine never repeats, written by hand: each table holds the key once."""
    ns = shop
    solve(
        ns,
        [
            status_row("OPTIMAL"),
            var_row(ns.amount, "a", 1.5, reduced=0.25, basis="BASIC"),
            var_row(ns.amount, "b_x", 2.5),
            var_row(ns.amount, "a", 4.0, reduced=-2.0, basis="AT_LOWER"),
            con_row(ns.keyed, "a", 0.5, 1),
            con_row(ns.keyed, "a", 0.75, 0),
        ],
    )
    assert list(ns.amount.solved_values.items()) == [("a", 4.0), ("b_x", 2.5)]
    assert sql(ns, f"SELECT * FROM {ns.amount.table_name} ORDER BY id") == [
        ("a", -2.0, "AT_LOWER", "OPTIMAL"),
        ("b_x", 0.0, "BASIC", "OPTIMAL"),
    ]
    assert sql(ns, f"SELECT * FROM {ns.keyed.table_name}") == [("a", None, 0.75)]


@pytest.mark.parametrize(
    ("keys", "loads"),
    [
        # The escaped key text tells the two slots apart.
        (list(SLOT_KEYS.values()), [("n", 8.0), ("n_1", 7.0)]),
        # Joined without escaping, a part's own "_" reads as a separator: no row matches.
        (["n_1_a\\b", "n_1_a\\b"], [("n", 2.0), ("n_1", 1.0)]),
    ],
    ids=["escaped", "unescaped"],
)
def test_a_composite_identity_matches_only_its_escaped_key_text(shop, keys, loads):
    ns = shop
    solve(
        ns, [status_row("OPTIMAL"), var_row(ns.load, keys[0], 7.0), var_row(ns.load, keys[1], 8.0)]
    )
    assert sql(ns, "SELECT site, load FROM slot ORDER BY site") == loads


def test_variables_without_a_write_back(shop):
    """A variable that does not populate, and one with no rows in a solved answer."""
    ns = shop
    ns.amount.populate = False
    solve(ns, good_rows(ns))
    assert sql(ns, "SELECT amount FROM item ORDER BY code") == [(None,), (None,), (3.0,)]
    assert sql(ns, f"SELECT count(*) FROM {ns.amount.temp_table_name}") == [(4,)]

    solve(ns, [status_row("OPTIMAL"), var_row(ns.amount, "a", 4.0)])
    assert ns.load.solved_values == {}
    for table in (ns.load.temp_table_name, ns.load.table_name):
        assert sql(ns, f"SELECT count(*) FROM {table}") == [(0,)]
    # Its UPDATE ran against an empty solution table: the earlier values stand.
    assert sql(ns, "SELECT load FROM slot ORDER BY site") == [(8.0,), (7.0,)]
    # Every constraint table is refilled from this answer, which had no rows for them.
    assert sql(ns, f"SELECT count(*) FROM {ns.keyed.table_name}") == [(0,)]


# ----------------------------------------------------------------------
# A solve that does not count as solved
# ----------------------------------------------------------------------


def test_a_failed_solve_clears_what_the_last_good_one_wrote(shop):
    ns = shop
    solve(ns, good_rows(ns))
    before = {
        table: sql(ns, f"SELECT * FROM {table} ORDER BY ALL")
        for var in (ns.amount, ns.load)
        for table in (var.temp_table_name, var.table_name)
    }
    # A constraint without a dual comes back with a NULL price, kept as NULL.
    failed = [
        status_row("INFEASIBLE"),
        con_row(ns.keyed, "c", 0.0, 1, status="INFEASIBLE"),
        con_row(ns.plain, "", None, 1, status="INFEASIBLE"),
    ]
    solve(ns, failed)

    assert ns.problem._solve_info.termination_status == "INFEASIBLE"
    assert sql(ns, "SELECT code, amount FROM item ORDER BY code") == [
        ("a", None),
        ("b_x", None),
        ("c", 3.0),
    ]
    assert sql(ns, "SELECT load FROM slot") == [(None,), (None,)]
    assert (ns.amount.solved_values, ns.load.solved_values) == ({}, {})
    assert before == {table: sql(ns, f"SELECT * FROM {table} ORDER BY ALL") for table in before}
    assert sql(ns, f"SELECT * FROM {ns.keyed.table_name}") == [("c", 1, 0.0)]
    assert sql(ns, f"SELECT * FROM {ns.plain.table_name}") == [("0", 1, None)]
    assert ns.problem._solve_info.write_back_errors == []


def test_a_failed_solve_leaves_never_solved_variables_alone(shop):
    ns = shop
    solve(ns, [])
    assert ns.problem._solve_info.termination_status == "ERROR"
    assert sql(ns, "SELECT amount FROM item ORDER BY code") == [(None,), (None,), (3.0,)]
    assert sql(ns, "SELECT load FROM slot ORDER BY site") == [(2.0,), (1.0,)]
    tables = sql(ns, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'drev_sol_%'")
    assert tables == [(0,)]


# ----------------------------------------------------------------------
# Failing UPDATEs are collected, not raised
# ----------------------------------------------------------------------


def test_a_failing_update_is_collected_and_the_next_table_still_written(model, said):
    # Declared first, so its table comes first; it shares Item's property object
    # but has no such column, so its UPDATE fails.
    Shelf = model.Concept("Shelf", identify_by={"code": String})
    ns = build(model)
    Shelf.properties["amount"] = ns.Item.properties["amount"]
    assert [c._concept_name for c in _resolve_populate_target(ns.amount)[2]] == ["Shelf", "Item"]

    solve(ns, good_rows(ns))
    [(target, error)] = ns.problem._solve_info.write_back_errors
    assert target == "shelf.amount"
    assert isinstance(error, Exception)
    assert f"PRESCRIPTIVE UPDATE ERROR: {error}" in said()
    assert sql(ns, "SELECT amount FROM item ORDER BY code") == [(1.5,), (2.5,), (3.0,)]


def test_a_reset_whose_solution_table_is_gone_is_collected(shop, said):
    ns = shop
    solve(ns, good_rows(ns))
    sql(ns, f"DROP VIEW {ns.load.temp_table_name}")
    solve(ns, [status_row("INFEASIBLE")])
    [(target, error)] = ns.problem._solve_info.write_back_errors
    assert target == "slot.load"
    assert f"PRESCRIPTIVE RESET ERROR: {error}" in said()
    assert ns.load.solved_values == {}
    assert sql(ns, "SELECT amount FROM item ORDER BY code") == [(None,), (None,), (3.0,)]
    assert sql(ns, "SELECT load FROM slot ORDER BY site") == [(8.0,), (7.0,)]


# ----------------------------------------------------------------------
# Target resolution
# ----------------------------------------------------------------------


def test_target_of_a_keyless_concept_and_of_a_renamed_column(model):
    Bin = model.Concept("Bin")
    Bin.quantity = model.Property(f"{Bin} has {Float:quantity}", column_name="qty")
    model.define(Bin.new(quantity=1.0))
    problem = Problem(model)
    var = problem.solve_for(Bin.quantity)
    [(key,)] = model.con.execute("SELECT id FROM bin").fetchall()
    # The property sits under "quantity", not its column: only the base concept is found.
    assert _resolve_populate_target(var) == (
        'tbl."id" = sol.key_id AND sol.sol_index = 0',
        "qty",
        [Bin],
    )
    answer = SolverRows([status_row("OPTIMAL"), var_row(var, key, 6.0)])
    problem._solve_info = answer.solve_info(False)
    write_back_solution(problem, answer)
    assert model.con.execute("SELECT qty FROM bin").fetchall() == [(6.0,)]


def test_target_of_a_composite_identity(shop):
    join_cond, prop_col, concepts = _resolve_populate_target(shop.load)
    part = "replace(replace(CAST(tbl.\"{}\" AS VARCHAR), '\\', '\\\\'), '_', '\\_')"
    assert join_cond == (
        f"CONCAT_WS('_', {part.format('site')}, {part.format('bay')})"
        " = sol.key_id AND sol.sol_index = 0"
    )
    assert (prop_col, concepts) == ("load", [shop.Slot])


# ----------------------------------------------------------------------
# Concurrent solves on one connection
# ----------------------------------------------------------------------


def test_concurrent_write_backs_on_one_connection_keep_their_own_rows(model):
    Item = model.Concept("Item", identify_by={"code": String})
    Item.amount = model.Property(f"{Item} has {Float:amount}")
    codes = [f"k{i}" for i in range(200)]
    model.define(*(Item.new(code=code) for code in codes))
    problems = []
    for n in range(4):
        problem = Problem(model)
        var = problem.solve_for(Item.amount, populate=False)
        rows = [status_row("OPTIMAL")] + [var_row(var, code, float(n)) for code in codes]
        answer = SolverRows(rows)
        problem._solve_info = answer.solve_info(False)
        problems.append((problem, var, answer))

    failures: list = []

    def run(problem, answer):
        try:
            for _ in range(5):
                write_back_solution(problem, answer)
        except Exception as error:  # noqa: BLE001 - reported by the assertion below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(p, a)) for p, _, a in problems]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for n, (_, var, _) in enumerate(problems):
        got = model.con.execute(
            f"SELECT count(*), min(val), max(val) FROM {var.temp_table_name}"
        ).fetchall()
        assert got == [(200, float(n), float(n))]
    leftovers = model.con.execute(
        "SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'korvo_writeback_%'"
    ).fetchall()
    assert leftovers == [(0,)]


def test_a_re_solve_whose_one_update_fails_collects_it_and_keeps_its_answer(model):
    """A re-solve whose write-back is the one UPDATE of the flows that moved (run with
    no transaction of its own): its failure is collected as any UPDATE's is, and the
    solve's answer still stands in its views."""
    _, problem, hours = _workers(model)
    problem.solve()
    assert dict(model.con.execute("SELECT code, hours FROM worker").fetchall()) == {
        "a": 8.0,
        "b": 6.0,
    }
    model.con.execute("UPDATE worker SET most = 5 WHERE code = 'a'")
    problem.solve()  # the one UPDATE: 5.0 for a
    assert problem.solve_info().write_back_errors == []
    assert dict(model.con.execute("SELECT code, hours FROM worker").fetchall()) == {
        "a": 5.0,
        "b": 6.0,
    }
    model.con.execute("UPDATE worker SET most = 4 WHERE code = 'a'")
    model.con.execute("ALTER TABLE worker RENAME COLUMN hours TO worked")
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL" and info.objective_value == pytest.approx(10.0)
    [(target, error)] = info.write_back_errors
    assert target == "worker.hours" and isinstance(error, duckdb.Error)
    assert dict(
        model.con.execute(f'SELECT key_id, val FROM "{hours.temp_table_name}"').fetchall()
    ) == {
        "a": 4.0,
        "b": 6.0,
    }
    assert dict(model.con.execute("SELECT code, worked FROM worker").fetchall()) == {
        "a": 5.0,
        "b": 6.0,
    }


def _workers(model):
    """Workers a and b, up to 8 and 6 hours; the problem that works each its most."""
    Worker = model.Concept("Worker", identify_by={"code": String})
    Worker.hours = model.Property(f"{Worker} works {Float:hours}")
    Worker.most = model.Property(f"{Worker} works at most {Float:most}")
    model.define(Worker.new(code="a", most=8.0), Worker.new(code="b", most=6.0))
    problem = Problem(model)
    hours = problem.solve_for(Worker.hours, lower=0, upper=Worker.most)
    problem.maximize(agg.sum(Worker.hours))
    return Worker, problem, hours


def test_a_first_solve_whose_update_of_one_table_fails_writes_the_others(model, said):
    """The first solve's statements go out in one call: one table's failing UPDATE
    there is still told apart, collected, and the rest written without it."""
    # Declared first, so its table comes first; it shares Worker's property
    # object but has no such column, so its UPDATE fails.
    Crew = model.Concept("Crew", identify_by={"code": String})
    Worker, problem, hours = _workers(model)
    Crew.properties["hours"] = Worker.properties["hours"]
    problem.solve()
    [(target, error)] = problem.solve_info().write_back_errors
    assert target == "crew.hours" and isinstance(error, duckdb.Error)
    assert f"PRESCRIPTIVE UPDATE ERROR: {error}" in said()
    assert model.con.execute("SELECT code, hours FROM worker ORDER BY code").fetchall() == [
        ("a", 8.0),
        ("b", 6.0),
    ]
    shown = f'SELECT key_id, val FROM "{hours.temp_table_name}" ORDER BY key_id'
    assert model.con.execute(shown).fetchall() == [("a", 8.0), ("b", 6.0)]


def _views_of(model, var) -> int:
    names = [var.temp_table_name, var.table_name]
    sql = "SELECT count(*) FROM duckdb_views() WHERE view_name IN (?, ?)"
    return model.con.execute(sql, names).fetchall()[0][0]


def test_a_first_solve_interrupted_in_its_one_call_writes_nothing(model, monkeypatch):
    """Stopped inside the call that writes the whole answer, once its views are made
    and before its UPDATE: the column holds what it held, no view of the solve
    stands, the interrupt reaches the caller, and the next solve writes its answer."""
    Worker, problem, hours = _workers(model)
    model.con.execute("UPDATE worker SET hours = 1.0")
    with monkeypatch.context() as patch:
        stopped = stopped_at_update(patch, "worker")
        with pytest.raises(KeyboardInterrupt):
            problem.solve()
    assert len(stopped) == 1 and "CREATE OR REPLACE TEMP VIEW" in stopped[0]
    assert model.con.execute("SELECT code, hours FROM worker ORDER BY code").fetchall() == [
        ("a", 1.0),
        ("b", 1.0),
    ]
    assert _views_of(model, hours) == 0
    problem.solve()
    assert model.con.execute("SELECT code, hours FROM worker ORDER BY code").fetchall() == [
        ("a", 8.0),
        ("b", 6.0),
    ]
    shown = f'SELECT key_id, val FROM "{hours.temp_table_name}" ORDER BY key_id'
    assert model.con.execute(shown).fetchall() == [("a", 8.0), ("b", 6.0)]


def test_a_first_solve_whose_one_update_fails_keeps_its_views(model, said):
    """The first solve's views and its one UPDATE go out together: the UPDATE's
    failure is still told apart and collected, the column keeps what it held,
    and the views stand, each once, showing the answer."""
    _, problem, hours = _workers(model)
    model.con.execute("UPDATE worker SET hours = 1.0")
    model.con.execute("ALTER TABLE worker RENAME COLUMN hours TO worked")
    problem.solve()
    info = problem.solve_info()
    assert info.termination_status == "OPTIMAL"
    [(target, error)] = info.write_back_errors
    assert target == "worker.hours" and isinstance(error, duckdb.Error)
    assert f"PRESCRIPTIVE UPDATE ERROR: {error}" in said()
    assert dict(model.con.execute("SELECT code, worked FROM worker").fetchall()) == {
        "a": 1.0,
        "b": 1.0,
    }
    assert _views_of(model, hours) == 2
    shown = f'SELECT id, termination_status FROM "{hours.table_name}" ORDER BY id'
    assert model.con.execute(shown).fetchall() == [("a", "OPTIMAL"), ("b", "OPTIMAL")]
    shown = f'SELECT key_id, val FROM "{hours.temp_table_name}" ORDER BY key_id'
    assert model.con.execute(shown).fetchall() == [("a", 8.0), ("b", 6.0)]


def test_an_interrupted_solve_keeps_the_views_a_callers_transaction_made(model, monkeypatch):
    """Views a solve made in a caller's transaction stand once it commits, though
    the write-back no longer counts them as its own: a later solve stopped
    before its UPDATE leaves them standing, reading the answer they read."""
    Worker, problem, hours = _workers(model)
    model.con.execute("BEGIN TRANSACTION")
    problem.solve()
    model.con.execute("COMMIT")
    shown = f'SELECT key_id, val FROM "{hours.temp_table_name}" ORDER BY key_id'
    assert model.con.execute(shown).fetchall() == [("a", 8.0), ("b", 6.0)]
    model.con.execute("UPDATE worker SET most = 3 WHERE code = 'a'")
    with monkeypatch.context() as patch:
        stopped = stopped_at_update(patch, "worker")
        with pytest.raises(KeyboardInterrupt):
            problem.solve()
    assert len(stopped) == 1
    assert model.con.execute(shown).fetchall() == [("a", 8.0), ("b", 6.0)]
    assert dict(model.con.execute("SELECT code, hours FROM worker").fetchall()) == {
        "a": 8.0,
        "b": 6.0,
    }
    problem.solve()
    assert model.con.execute(shown).fetchall() == [("a", 3.0), ("b", 6.0)]
    assert dict(model.con.execute("SELECT code, hours FROM worker").fetchall()) == {
        "a": 3.0,
        "b": 6.0,
    }
