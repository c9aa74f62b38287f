"""The shipped few-shot corpus and what the front end tells a language model.

Every corpus program runs in the question sandbox against the company model it
was written for, and answers what the same question asks in SQL over the same
tables. The programs the prompt shows in a corpus's absence run too, over the
company model and over a second model, and the advice a failed attempt gets
names what the model really has.
"""

from __future__ import annotations

import datetime as dt
import importlib.util
import json
from pathlib import Path

import pandas as pd
import pytest

from korvo_duckdb import Date, Float, String
from korvo_duckdb.nlq.corpus import load_corpus, select_few_shot_examples
from korvo_duckdb.nlq.error_translation import translate_error
from korvo_duckdb.nlq.language_examples import _all_programs, schema_examples
from korvo_duckdb.nlq.sandbox import execute_korvo_code

EXAMPLES = Path(__file__).resolve().parent.parent / "examples" / "nlq"


def _load_example_module(name: str):
    spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def company():
    module = _load_example_module("company")
    model = module.build_company_model()
    return model, module.company_graphs(model)


@pytest.fixture(scope="module")
def corpus():
    return load_corpus(str(EXAMPLES / "corpus.json"))


def _rows(records) -> list[tuple]:
    def plain(value):
        if isinstance(value, pd.Timestamp):
            return value.date()
        if isinstance(value, float):
            return round(value, 6)
        return value

    return sorted((tuple(plain(v) for v in row) for row in records), key=repr)


def _entries(corpus) -> list[dict]:
    return [
        entry for suite, entries in corpus.items() if not suite.startswith("_") for entry in entries
    ]


def test_the_corpus_covers_the_languages_main_forms(corpus):
    entries = _entries(corpus)
    code = "\n".join((EXAMPLES / e["file"]).read_text() for e in entries)
    assert len(entries) >= 30 and len({e["id"] for e in entries}) == len(entries)
    for form in ("where(", ".per(", "top(", "not_(", "count(", "avg(", ".works_on(", ".is_above("):
        assert form in code, form
    assert "org.pagerank()" in code and "org.distance(" in code and "senior" in code


def test_every_corpus_program_answers_as_its_sql_does(company, corpus):
    model, graphs = company
    for entry in _entries(corpus):
        code = (EXAMPLES / entry["file"]).read_text()
        answer = execute_korvo_code(model, code, graphs=graphs)
        assert answer, entry["id"]
        if "sql" not in entry:  # PageRank has no plain SQL: its three rows are checked
            assert len(answer) == 3, entry["id"]
            continue
        expected = model.con.execute(entry["sql"]).fetchall()
        got = [tuple(row.values()) for row in answer]
        assert _rows(got) == _rows(expected), entry["id"]


def test_retrieval_over_the_shipped_corpus_finds_the_matching_program(corpus):
    chosen = select_few_shot_examples(
        corpus,
        str(EXAMPLES),
        "List the employees with no one reporting to them",
        k=1,
        known_concepts=["Employee", "Department", "Project", "Reporting"],
    )
    assert chosen[0]["title"] == "no_reports"


def test_the_programs_shown_without_a_corpus_run_on_the_model_they_are_written_for(company, model):
    company_model, graphs = company
    shown = schema_examples(company_model, graphs)
    assert len(shown) == 9
    for example in shown:
        assert execute_korvo_code(company_model, example["code"], graphs=graphs) is not None
    # The plain count is one row of the count SQL gives.
    (counted,) = [e for e in shown if e["question"].startswith("How many Department have")]
    answer = execute_korvo_code(company_model, counted["code"], graphs=graphs)
    expected = company_model.con.execute("SELECT count(*) FROM department WHERE budget > 30")
    assert [tuple(row.values()) for row in answer] == expected.fetchall()

    # A second model of other names and shapes: text keys, one link, one number.
    shop = model.Concept("Shop", identify_by={"code": String})
    shop.town = model.Property(f"{shop} is in {String:town}")
    item = model.Concept("Item", identify_by={"sku": String})
    item.price = model.Property(f"{item} costs {Float:price}")
    item.seller = model.Property(f"{item} is sold by {shop:seller}")
    model.define(
        shop.new(code="S1", town="Oslo"),
        item.new(sku="I1", price=40.0, seller=shop.lookup(code="S1")),
    )
    shown = schema_examples(model)
    codes = "\n".join(e["code"] for e in shown)
    assert "Item.price" in codes and "count(" in codes and "not_(" in codes
    for example in shown:
        assert execute_korvo_code(model, example["code"]) is not None
    assert "Employee" not in json.dumps(shown)


def test_every_program_that_can_be_shown_runs_and_the_new_forms_answer_as_sql_does(company):
    model, graphs = company
    programs = _all_programs(model, graphs)
    assert len({p.kind for p in programs}) >= 30
    for program in programs:
        assert execute_korvo_code(model, program.code, graphs=graphs) is not None, program
    by_question = {p.question: p.code for p in programs}
    for question, sql in [
        (
            "Which Department have more than 10 Employee?",
            "SELECT d.name FROM employee e JOIN department d ON e.department_id = d.code "
            "GROUP BY d.name HAVING count(*) > 10",
        ),
        (
            "Which Employee works on more than 2 Project?",
            "SELECT e.name FROM employee e JOIN rel_employee_works_on_project w ON "
            "w.source_id = e.id GROUP BY e.id, e.name HAVING count(*) > 2",
        ),
        (
            "Which Employee have hired on or after 1 March 2020?",
            "SELECT name, hired FROM employee WHERE hired >= DATE '2020-03-01'",
        ),
        (
            "Which Project has the smallest budget?",
            "SELECT name, budget FROM project ORDER BY budget LIMIT 1",
        ),
        (
            "How many Employee with age above 100 works in each Department?",
            "SELECT d.name, count(*) FROM employee e JOIN department d ON "
            "e.department_id = d.code WHERE e.age > 100 GROUP BY d.name",
        ),
    ]:
        answer = execute_korvo_code(model, by_question[question], graphs=graphs)
        expected = model.con.execute(sql).fetchall()
        assert _rows([tuple(row.values()) for row in answer]) == _rows(expected), question


@pytest.mark.parametrize(
    ("question", "nearest"),
    [
        # The form the wording asks for, over the members the question names.
        ("Which orders cost more than 50?", "where(Item.price > 100)"),
        ("How many items are sold in each shop?", "count(i).per(s)"),
        ("Which shop sells the cheapest item?", "bottom(1, Item.price)"),
        ("What is the total price of the items sold by Acme?", "sum(i.price)"),
        ("Which shops sell no items?", "not_(Item.seller(s))"),
        ("Which shops sell more than three items?", "count(i).per(s) > 10"),
        ("Which items were listed after 2021?", "Item.listed >= date(2020, 3, 1)"),
    ],
)
def test_the_programs_shown_for_a_question_end_with_the_form_it_asks_for(model, question, nearest):
    shop = model.Concept("Shop", identify_by={"code": String})
    shop.town = model.Property(f"{shop} is in {String:town}")
    item = model.Concept("Item", identify_by={"sku": String})
    item.price = model.Property(f"{item} costs {Float:price}")
    item.listed = model.Property(f"{item} was listed on {Date:listed}")
    item.seller = model.Property(f"{item} is sold by {shop:seller}")
    shown = schema_examples(model, question=question)
    assert 1 < len(shown) <= 8
    assert nearest in shown[-1]["code"], (question, shown[-1])
    assert "Employee" not in json.dumps(shown)


@pytest.mark.parametrize(
    ("code", "says", "never"),
    [
        (
            "d = Department.ref()\nresult = select(d.name, count(d.employees)).to_dict()",
            "Reached from: Employee.department (for d = Department.ref(), "
            "where(Employee.department(d)) gives the Employee of each d)",
            "declare it first",
        ),
        (
            "e = Employee.ref()\nresult = select(e.name, e.works_on.count()).to_dict()",
            "Project has no member 'count'. Project's members: code (-> String), name (-> "
            "String), budget (-> Float), status (-> String)",
            "Concept.new(",
        ),
        (
            "result = where(Employee.age > 30, Department.city == 'Paris')"
            ".select(Employee.name).to_dict()",
            "e.g. where(Employee.department(Department)).",
            "ConceptA.some_fk",
        ),
        (
            "e, a = Employee.ref(), Analyst.ref()\nresult = where(e.works_on(a)).select(e.name)"
            ".to_dict()",
            "Analyst is not a name this code can use (in `e, a = Employee.ref(), Analyst.ref()`)"
            ". The schema's concepts are Department, Project, Employee, Reporting. If Analyst "
            "is a value (a name, a kind, a place), write it as a quoted string compared with a "
            'text property, e.g. where(Employee.name == "Analyst").',
            "declare",
        ),
        (
            "result = select(coutn(Employee)).to_dict()",
            "the nearest name that exists is count",
            "If coutn is a value",
        ),
        (
            'result = where(Employee.hired > Date.parse("2019-01-01")).select(Employee.name)'
            ".to_dict()",
            "Date.parse does not exist",
            "Float.parse",
        ),
        (
            "result = where(Employee.hired.year >= 2019).select(Employee.name).to_dict()",
            "Employee.hired is a Date value, not a concept, and has no member 'year'",
            "X.hired",
        ),
        # A variable of another concept where a member names one: refused at the call.
        (
            "e, b = Employee.ref(), Employee.ref()\n"
            "result = where(e.department(b)).select(e.name, b.name).to_dict()",
            "Employee.department takes a Department, not an Employee reference",
            "Conversion Error",
        ),
        # Two variables nothing relates: the suggested link in the code's own variables.
        (
            "e, d = Employee.ref(), Department.ref()\n"
            'result = where(d.name == "Sales").select(d.name, sum(e.salary).per(d)).to_dict()',
            "e.g. where(Employee.department(Department)). In this code: "
            "where(e.department(d), ...), with the question's other conditions beside it",
            "Conversion Error",
        ),
        # The concept used directly beside a variable of it: named as two variables.
        (
            "e = Employee.ref()\n"
            "result = where(not_(Employee.works_on(Project)), e.name).select(e.name).to_dict()",
            "Employee used directly and a variable made by Employee.ref() are both referenced",
            "Employee, Project are all referenced",
        ),
        # A member another concept declares: its route there, and the counts left whole.
        (
            "e, d = Employee.ref(), Department.ref()\n"
            "result = where(e.department(d), d.senior).select(d.name, count(e).per(d)).to_dict()",
            "'senior' is a member of Employee: for d, e = Department.ref(), Employee.ref(), "
            "where(e.department(d), e.senior)",
            "within … hops",
        ),
    ],
)
def test_a_failed_attempt_is_told_what_the_model_has(company, code, says, never):
    model, graphs = company
    with pytest.raises(Exception) as failed:
        execute_korvo_code(model, code, graphs=graphs)
    text = translate_error(failed.value, model, code)
    assert says in text and never not in text


def test_the_company_data_are_fixed(company):
    model, _ = company
    people = model.con.execute("SELECT count(*), min(hired) FROM employee").fetchone()
    assert people[0] == 40 and people[1] >= dt.date(2012, 1, 1)
