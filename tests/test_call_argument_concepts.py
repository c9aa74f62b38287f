"""A member called with a variable of an unrelated concept is refused at the call.

Such a call used to compile to a join of unrelated keys: each employee paired
with the employee whose id equals their department's code, or nothing at all,
reported as an answer. Subconcepts, parents and union members still stand in
their places, and the refusal comes on every road that builds the call:
questions, rules and problems.
"""

import pandas as pd
import pytest

from korvo_duckdb import Float, Integer, Model, String
from korvo_duckdb.reasoners.prescriptive import Problem


@pytest.fixture(scope="module")
def company():
    m = Model()
    dept = m.Concept("Department", identify_by={"code": String})
    project = m.Concept("Project", identify_by={"code": String})
    emp = m.Concept("Employee", identify_by={"id": Integer})
    boss = m.Concept("Boss", extends=[emp])
    emp.name = m.Property(f"{emp} is called {String:name}")
    emp.pay = m.Property(f"{emp} earns {Float:pay}")
    emp.department = m.Property(f"{emp} works in {dept:department}")
    emp.works_on = m.Relationship(f"{emp} works on {project}")
    emp.manages = m.Relationship(f"{emp} manages {emp:report}")
    emp.sold = m.Relationship(f"{emp} sold {project} to {dept}")
    m.define(dept.new(code="ENG"), dept.new(code="OPS"), project.new(code="P1"))
    m.define(
        emp.new(id=1, name="Ada", pay=10.0, department=dept.lookup(code="ENG")),
        emp.new(id=2, name="Bo", pay=20.0, department=dept.lookup(code="OPS")),
    )
    m.define(boss(emp.lookup(id=1)))
    m.define(emp.works_on(emp.lookup(id=2), project.lookup(code="P1")))
    m.define(emp.manages(emp.lookup(id=1), emp.lookup(id=2)))
    return m, dept, project, emp, boss


REFUSED = [
    # (the call, the place's concept, what was given)
    (lambda d, p, e, b: e.ref().department(e.ref()), "Employee.department takes a Department, not an Employee reference"),
    (lambda d, p, e, b: e.department(p.ref()), "Employee.department takes a Department, not a Project reference"),
    (lambda d, p, e, b: e.manages(e.ref(), d.ref()), "Employee.manages takes an Employee, not a Department reference"),
    (lambda d, p, e, b: e.works_on(e.ref(), d), "Employee.works_on takes a Project, not a Department concept"),
    (lambda d, p, e, b: e.ref().works_on(d.ref()), "Employee.works_on takes a Project, not a Department reference"),
    (lambda d, p, e, b: e.sold(d.ref(), p.ref()), "Employee.sold takes a Project, not a Department reference"),
    (lambda d, p, e, b: e.sold(e.ref(), p.ref(), p.ref()), "Employee.sold takes a Department, not a Project reference"),
]  # fmt: skip


@pytest.mark.parametrize(("call", "message"), REFUSED)
def test_a_variable_of_an_unrelated_concept_is_refused_at_the_call(company, call, message):
    _, dept, project, emp, boss = company
    with pytest.raises(TypeError) as caught:
        call(dept, project, emp, boss)
    assert str(caught.value).startswith(message)
    assert ".ref()" in str(caught.value)


def test_related_concepts_still_stand_in_their_places(company):
    m, dept, project, emp, boss = company
    e, d, b = emp.ref(), dept.ref(), boss.ref()
    got = m.where(e.department(d)).select(e.id, d.code.alias("dept")).to_df()
    by_hand = m.con.execute("SELECT id, department_id FROM employee").df()
    assert sorted(got.values.tolist()) == sorted(by_hand.values.tolist())
    # A subconcept where its parent is named, and the parent where a subconcept's member is.
    r = emp.ref()
    managed = m.where(emp.manages(b, r)).select(b.id, r.id.alias("report")).to_df()
    assert managed.values.tolist() == [[1, 2]]
    assert m.where(boss.manages(emp.ref())).select(boss.id).to_df().values.tolist() == [[1]]


def test_rules_and_problems_refuse_the_same_call(company):
    m, dept, project, emp, _ = company
    a, x = emp.ref(), emp.ref()
    with pytest.raises(TypeError, match="Employee.department takes a Department"):
        m.where(a.department(x)).define(emp.manages(a, x))
    problem = Problem(m)
    with pytest.raises(TypeError, match="Employee.works_on takes a Project"):
        problem.satisfy(m.where(emp.works_on(emp.ref(), dept.ref())).require(emp.pay >= 0))
    # the model still answers afterwards
    frame = m.select(emp.id, emp.pay).to_df().sort_values("id").reset_index(drop=True)
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"id": [1, 2], "pay": [10.0, 20.0]}))
