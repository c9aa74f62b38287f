"""One bad rule or requirement never poisons a model.

A declaration that cannot be checked or evaluated is refused, by name, and the
model goes on answering every other question exactly as before it.
"""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest
from db_helpers import rows

import korvo_duckdb as kd
from korvo_duckdb import std
from korvo_duckdb.compiler.datalog_catalog_sync import rule_name, rule_text
from korvo_duckdb.semantic_helpers import union
from korvo_duckdb.types import Integer, String


@pytest.fixture
def staff(model):
    """Depts 1 (budget 100) and 2 (budget 50); employees paid 60 and 30 in 1, 40 in 2."""
    Emp = model.Concept("Employee", identify_by={"id": Integer})
    Dept = model.Concept("Dept", identify_by={"id": Integer})
    Emp.name = model.Property(f"{Emp} has {String:name}")
    Emp.salary = model.Property(f"{Emp} has {Integer:salary}")
    Emp.dept = model.Relationship(f"{Emp} works in {Dept}")
    Dept.budget = model.Property(f"{Dept} has {Integer:budget}")
    model.define(Dept.new(id=1, budget=100), Dept.new(id=2, budget=50))
    model.define(
        *(
            Emp.new(id=i, name=n, salary=s, dept=Dept.lookup(id=d))
            for i, n, s, d in ((1, "ann", 60, 1), (2, "bob", 30, 1), (3, "cy", 40, 2))
        )
    )
    return Emp, Dept


def _still_answers(model, Emp):
    """A later, unrelated query gives the rows plain SQL gives."""
    got = sorted(model.select(Emp.id, Emp.salary).to_df().itertuples(index=False, name=None))
    assert got == rows(model, "SELECT id, salary FROM employee ORDER BY id")


# ----------------------------------------------------------------------
# Requirements
# ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "condition",
    [
        lambda E: std.strings.length(E.salary) > 0,
        lambda E: std.numbers.raw_source("sql", "nosuchfn(1)") == 1,
        lambda E: E.salary > "abc",
    ],
    ids=["function-of-wrong-type", "unknown-sql-function", "literal-of-wrong-kind"],
)
def test_a_requirement_that_cannot_bind_is_refused_at_declaration(model, staff, condition):
    Emp, _ = staff
    model.require(Emp.salary > 0, name="paid")
    before = (list(model.requirements), dict(model.constraints))
    with pytest.raises((ValueError, TypeError)) as refused:
        model.require(condition(Emp), name="bad")
    if "require(...)" in str(refused.value):
        assert "'bad'" in str(refused.value)
    assert (list(model.requirements), dict(model.constraints)) == before
    _still_answers(model, Emp)
    # The requirement declared before still guards the data.
    model.con.execute("UPDATE employee SET salary = -1 WHERE id = 3").fetchall()
    with pytest.raises(ValueError, match="^Requirement 'paid' violated: "):
        model.select(Emp.id).to_df()


def test_an_unnamed_requirement_is_named_by_its_condition(model, staff):
    Emp, _ = staff
    with pytest.raises(ValueError, match=r"^require\(\.\.\.\) refused requirement .*length"):
        model.require(std.strings.length(Emp.salary) > 0)
    assert model.requirements == [] and model.constraints == {}


def test_filters_that_cannot_bind_leave_the_requirement_as_it_was(model, staff):
    Emp, _ = staff
    wrapper = model.require(Emp.salary < 55, name="capped")
    query = wrapper.req_tuple[2]
    kept_filters, kept_sql = list(query.filters), model.constraints["capped"]
    with pytest.raises(ValueError, match=r"require\(\.\.\.\)\.where\(\.\.\.\).*'capped'"):
        wrapper.where(std.strings.length(Emp.salary) > 0)
    assert query.filters == kept_filters and model.constraints["capped"] == kept_sql
    # Still the whole requirement: ann's 60 breaks it, and only it.
    with pytest.raises(ValueError, match="^Requirement 'capped' violated: "):
        model.check_requirements()
    model.con.execute("UPDATE employee SET salary = 50 WHERE id = 1").fetchall()
    _still_answers(model, Emp)


_OVER_BUDGET_SQL = """
    SELECT d.id FROM dept d
    JOIN (SELECT r.target_id AS dept, sum(e.salary) AS payroll
          FROM employee e JOIN rel_employee_dept_dept r ON r.source_id = e.id
          GROUP BY r.target_id) p ON p.dept = d.id
    WHERE p.payroll > d.budget ORDER BY d.id
"""


def test_a_payroll_requirement_is_checked_per_department(model, staff):
    Emp, Dept = staff
    model.require(kd.sum(Emp.salary).per(Dept) <= Dept.budget, name="payroll").where(Emp.dept(Dept))

    def violations() -> int:
        return len(model.con.execute(model.constraints["payroll"]).fetchall())

    # Within budget everywhere: 90 <= 100 and 40 <= 50.
    assert rows(model, _OVER_BUDGET_SQL) == [] and violations() == 0
    _still_answers(model, Emp)
    # cy's raise puts dept 2 over (70 > 50); dept 1 stays within.
    model.con.execute("UPDATE employee SET salary = 70 WHERE id = 3").fetchall()
    assert rows(model, _OVER_BUDGET_SQL) == [(2,)] and violations() == 1
    with pytest.raises(ValueError, match="^Requirement 'payroll' violated: "):
        model.select(Emp.id).to_df()
    # A budget cut puts dept 1 over too.
    model.con.execute("UPDATE dept SET budget = 80 WHERE id = 1").fetchall()
    assert rows(model, _OVER_BUDGET_SQL) == [(1,), (2,)] and violations() == 2
    model.con.execute("UPDATE dept SET budget = 200").fetchall()
    assert rows(model, _OVER_BUDGET_SQL) == [] and violations() == 0
    _still_answers(model, Emp)


def test_warn_mode_warns_about_a_requirement_or_rule_that_fails(model, staff):
    Emp, Dept = staff
    # Never joined to Dept by a where(...): it cannot be checked per department.
    model.require(kd.sum(Emp.salary).per(Dept) <= Dept.budget, name="unjoined")
    with pytest.raises(ValueError, match="purely as bare aggregate"):
        model.select(Emp.id).to_df()
    model.rule_evaluation_on_error = "warn"
    Emp.size = model.Property(f"{Emp} has {Integer:size}")
    # Binds, but aggregates its own head: refused only when evaluated.
    model.where(Emp.salary > 0).define(Emp.size(kd.sum(Emp.size).per(Emp)))
    with pytest.warns(RuntimeWarning) as caught:
        _still_answers(model, Emp)
    messages = " | ".join(str(w.message) for w in caught)
    assert "requirement 'unjoined' could not be checked" in messages
    assert "could not be evaluated" in messages and "Employee.size" in messages


def test_a_query_requirement_that_cannot_bind_is_refused(model, staff):
    Emp, _ = staff
    with pytest.raises(ValueError, match=r"^require\(\.\.\.\) refused requirement .*length"):
        model.where(Emp.salary > 0).require(std.strings.length(Emp.salary) > 1)
    assert model.requirements == [] and model.constraints == {}
    _still_answers(model, Emp)


# ----------------------------------------------------------------------
# Rules
# ----------------------------------------------------------------------


@pytest.fixture
def flagged(model, staff):
    """A good rule first: employees paid over 35 are flagged 1."""
    Emp, Dept = staff
    Emp.flag = model.Property(f"{Emp} has {Integer:flag}")
    model.where(Emp.salary > 35).define(Emp.flag(1))
    return Emp, Dept


def _flags_are_right(model, Emp):
    got = sorted(model.select(Emp.id, Emp.flag).to_df().dropna().astype(int).values.tolist())
    assert got == [
        list(r) for r in rows(model, "SELECT id, 1 FROM employee WHERE salary > 35 ORDER BY id")
    ]


def test_a_rule_that_negates_its_own_head_is_refused_at_declaration(model, flagged):
    Emp, _ = flagged
    before = list(model.datalog_rules)
    with pytest.raises(
        ValueError,
        match=r"^where\(\.\.\.\)\.define\(\.\.\.\) refused the rule writing Employee\.flag",
    ):
        model.where(Emp.salary > 0, kd.not_(Emp.flag(1))).define(Emp.flag(1))
    assert model.datalog_rules == before
    _flags_are_right(model, Emp)


@pytest.mark.parametrize(
    "declare",
    [
        lambda m, E: m.where(std.strings.length(E.salary) > 0).define(E.bonus(1)),
        lambda m, E: m.where(E.salary > 0).define(E.bonus(std.numbers.raw_source("sql", "1 +* 2"))),
        lambda m, E: m.where(
            E.salary > 0, std.numbers.raw_source("sql", "nosuchfn(1)") == 1
        ).define(E.bonus(1)),
        lambda m, E: m.where(E.salary > 0).define(E.bonus(std.strings.length(E.salary))),
    ],
    ids=["function-of-wrong-type", "raw-sql-head", "unknown-function", "wrong-type-in-head"],
)
def test_a_rule_that_cannot_bind_is_refused_at_declaration(model, flagged, declare):
    Emp, _ = flagged
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    before = list(model.datalog_rules)
    with pytest.raises(
        ValueError,
        match=r"^where\(\.\.\.\)\.define\(\.\.\.\) writing Employee\.bonus: "
        r"DuckDB cannot bind the rule: (Binder|Catalog|Parser) Error",
    ):
        declare(model, Emp)
    assert model.datalog_rules == before
    _flags_are_right(model, Emp)
    _still_answers(model, Emp)
    # A sound rule declared next is kept and derives what plain SQL gives.
    model.where(Emp.salary < 50).define(Emp.bonus(Emp.salary * 2))
    got = sorted(model.select(Emp.id, Emp.bonus).to_df().dropna().astype(int).values.tolist())
    assert got == [
        list(r)
        for r in rows(model, "SELECT id, salary * 2 FROM employee WHERE salary < 50 ORDER BY id")
    ]


def test_rules_declared_after_new_declarations_are_bound_against_them(model, staff):
    """Each rule is checked against the properties declared just before it."""
    Emp, _ = staff
    for step in range(3):
        setattr(Emp, f"tier{step}", model.Property(f"{Emp} has {Integer:tier{step}}"))
        model.where(Emp.salary > 30 + 10 * step).define(getattr(Emp, f"tier{step}")(step))
        with pytest.raises(ValueError, match="DuckDB cannot bind the rule"):
            model.where(std.strings.length(Emp.salary) > step).define(
                getattr(Emp, f"tier{step}")(9)
            )
    assert len(model.datalog_rules) == 3
    df = model.select(Emp.id, Emp.tier0, Emp.tier1, Emp.tier2).to_df()
    got = sorted(
        tuple(None if pd.isna(v) else int(v) for v in r) for r in df.itertuples(index=False)
    )
    assert got == rows(
        model,
        """SELECT id, CASE WHEN salary > 30 THEN 0 END, CASE WHEN salary > 40 THEN 1 END,
                  CASE WHEN salary > 50 THEN 2 END FROM employee ORDER BY id""",
    )


def test_a_rule_that_binds_but_cannot_be_evaluated_is_refused_once(model, flagged):
    Emp, _ = flagged
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    # Whether an aggregate of its own head can be folded depends on a semiring
    # that may still be declared: it is judged at evaluation.
    model.where(Emp.salary > 0).define(Emp.bonus(kd.sum(Emp.bonus).per(Emp)))
    with pytest.raises(ValueError, match=r"refused and removed .*where\(\.\.\.\)\.define.*bonus"):
        model.select(Emp.id).to_df()
    assert all(rule.head_properties != {Emp.bonus.prop_obj} for rule in model.datalog_rules)
    _flags_are_right(model, Emp)
    _still_answers(model, Emp)


# Calls that settle a model's rules first after a declaration: each is told of a refusal.
FIRST_CALLS = {
    "to_df": lambda model, Emp: model.select(Emp.id, Emp.bonus).to_df(),
    "to_sql": lambda model, Emp: model.select(Emp.id, Emp.bonus).to_sql(),
    "to_dict": lambda model, Emp: model.select(Emp.id, Emp.bonus).to_dict(),
    "set operation to_sql": lambda model, Emp: union(
        model.select(Emp.id), model.where(Emp.bonus > 0).select(Emp.id)
    ).to_sql(),
    # a statement reading a table (one that reads none settles nothing)
    "con.execute": lambda model, Emp: model.con.execute("SELECT count(*) FROM employee").fetchall(),
    "con.execute writing": lambda model, Emp: model.con.execute(
        "UPDATE employee SET salary = salary"
    ).fetchall(),
}


@pytest.mark.parametrize("first", FIRST_CALLS.values(), ids=FIRST_CALLS.keys())
def test_a_refused_rule_reaches_the_first_call_that_settles(model, flagged, first):
    Emp, _ = flagged
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    model.select(Emp.id).to_df()
    model.where(Emp.salary > 0).define(Emp.bonus(kd.sum(Emp.bonus).per(Emp)))
    with pytest.raises(Exception, match="refused and removed .*bonus"):
        first(model, Emp)
    # Taken out, and said so once: later calls answer without it.
    assert all(rule.head_properties != {Emp.bonus.prop_obj} for rule in model.datalog_rules)
    _flags_are_right(model, Emp)
    assert model.select(Emp.id, Emp.bonus).to_df()["bonus"].isna().all()


@pytest.mark.parametrize("first", FIRST_CALLS.values(), ids=FIRST_CALLS.keys())
def test_a_dropped_bodyless_rule_reaches_the_first_call_that_settles(model, staff, first):
    Emp, Dept = staff
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    Dept.heads = model.Property(f"{Dept} has {Integer:heads}")
    model.select(Emp.id).to_df()
    model.define(Dept.heads(kd.count(Emp).per(Dept).where(Emp.dept(Dept))))
    with pytest.raises(ValueError, match="can't compute a value") as refused:
        first(model, Emp)
    assert any("was dropped" in note for note in refused.value.__notes__)
    # Said once: every later call answers without it.
    for call in FIRST_CALLS.values():
        call(model, Emp)
    assert model._pending_rules == []
    _still_answers(model, Emp)


def test_a_rule_declared_inside_a_transaction_is_judged_at_evaluation(model, flagged):
    """The engine binds against committed tables, which lack a column added in the transaction."""
    Emp, _ = flagged
    model.con.execute("BEGIN").fetchall()
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    Emp.extra = model.Property(f"{Emp} has {Integer:extra}")
    model.where(Emp.salary > 35).define(Emp.bonus(5))
    model.where(Emp.bonus > 1).define(Emp.extra(Emp.bonus + Emp.salary))
    model.con.execute("COMMIT").fetchall()
    df = model.select(Emp.id, Emp.bonus, Emp.extra).to_df().dropna().astype(int)
    assert sorted(df.values.tolist()) == [
        list(r)
        for r in rows(model, "SELECT id, 5, 5 + salary FROM employee WHERE salary > 35 ORDER BY id")
    ]


def test_the_engine_check_binds_a_rule_without_keeping_or_running_it(model, flagged):
    Emp, _ = flagged
    Emp.bonus = model.Property(f"{Emp} has {Integer:bonus}")
    model.select(Emp.id).to_df()  # rules evaluated, catalog in step
    registered = model.con.execute("SELECT rule_name FROM drev_datalog_dependencies()").fetchall()
    sound = model.where(Emp.salary > 0).define(Emp.bonus(1)).datalog_rules.pop()
    name = rule_name(sound)
    check = "SELECT drev_check_datalog_rule(?, ?)"
    assert model.con.execute(check, [name, rule_text(sound, name)]).fetchone() == (None,)
    assert model.con.execute("SELECT rule_name FROM drev_datalog_dependencies()").fetchall() == (
        registered
    )
    assert rows(model, "SELECT count(*) FROM employee WHERE bonus IS NOT NULL") == [(0,)]
    with pytest.raises(duckdb.InvalidInputException, match="drev_check_datalog_rule"):
        model.con.execute(check, [name, "not a rule"]).fetchone()


@pytest.mark.parametrize("datalog_evaluator", ["memory", "sql"])
def test_a_head_aggregate_per_the_heads_own_key_is_grouped_as_the_head(model, staff):
    """``d.heads(count(e).per(d))`` means the head's own grouping, as without ``.per``;
    grouped by a key the head does not write, it is still refused."""
    Emp, Dept = staff
    Dept.heads = model.Property(f"{Dept} has {Integer:heads}")
    Dept.paid = model.Property(f"{Dept} has {Integer:paid}")
    e, d = Emp.ref(), Dept.ref()
    model.where(Emp.dept(e, d)).define(d.heads(kd.count(e).per(d)))
    model.where(Emp.dept(e, d)).define(d.paid(kd.sum(e.salary).per(d) + 0))
    got = model.select(Dept.id, Dept.heads, Dept.paid).to_df().astype(int)
    assert sorted(got.itertuples(index=False, name=None)) == rows(
        model,
        "SELECT b.target_id, count(*), sum(e.salary) FROM rel_employee_dept_dept b "
        "JOIN employee e ON e.id = b.source_id GROUP BY b.target_id ORDER BY 1",
    )
    model.where(Emp.dept(e, d)).define(d.budget(kd.count(d).per(e)))
    with pytest.raises(ValueError, match="refused and removed .*budget"):
        model.select(Dept.id, Dept.budget).to_df()  # the first question reading it


def test_a_bodyless_rule_that_cannot_apply_is_dropped_once(model, staff):
    Emp, Dept = staff
    Dept.heads = model.Property(f"{Dept} has {Integer:heads}")
    model.define(Dept.heads(kd.count(Emp).per(Dept).where(Emp.dept(Dept))))
    with pytest.raises(ValueError, match="can't compute a value") as refused:
        model.select(kd.count(Emp)).to_df()
    assert any("was dropped" in note for note in refused.value.__notes__)
    assert model._pending_rules == []
    assert model.select(kd.count(Emp)).to_df().iloc[0, 0] == 3
    _still_answers(model, Emp)


def test_a_concept_called_with_its_own_variable_names_one_variable(model):
    """``N(x)`` beside ``x.link(y)`` is a test that x is a Node, not a second
    variable under x's alias (the engine refused such a rule outright)."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.link = model.Relationship(f"{N} link {N:dst}")
    N.back = model.Relationship(f"{N} back {N:dst}")
    model.define(*(N.new(id=i) for i in range(1, 6)))
    model.con.execute("INSERT INTO rel_node_link_node VALUES (3, 4), (4, 5)")
    x, y = N.ref(), N.ref()
    model.where(N(x), x.link(y)).define(x.back(y))
    model.flush_and_evaluate()
    assert rows(model, "SELECT * FROM rel_node_back_node ORDER BY ALL") == [(3, 4), (4, 5)]


def test_id_of_a_concept_keyed_by_another_column_reads_that_column(model):
    # Read on the concept first, `id` used to declare an empty id property that
    # the concept and every later reference to it then read as NULLs.
    Person = model.Concept("Person", identify_by={"pid": Integer})
    model.define(Person.new(pid=1), Person.new(pid=2))
    on_concept = sorted(model.select(Person.id).to_df().iloc[:, 0].tolist())
    on_reference = sorted(model.select(Person.ref().id).to_df().iloc[:, 0].tolist())
    assert on_concept == on_reference == [1, 2]
