"""A small company to ask questions about: departments, employees, projects, reporting lines.

The model behind the shipped few-shot corpus (`examples/nlq/corpus.json`) and the
natural-language accuracy bench. Forty employees in five departments, eight
projects, and a reporting tree; a rule marks senior employees and another
derives everyone above an employee in the reporting tree. The data are fixed
(seeded), so an answer can be checked against SQL over the same tables.

    python -m korvo_duckdb.nlq ask "Who earns the most in Sales?" \\
        --model examples.nlq.company:model --corpus examples/nlq/corpus.json

`build_company_model()` makes it in memory, `build_company_model(db_path=...)` in a
file; `rebuild_company_model` rebuilds the declarations over an open connection
(the isolated sandbox's child calls it), and `company_graphs` gives the reporting
graph the corpus's graph questions use.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import io
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb import Boolean, Date, Float, Graph, Integer, Model, String

DEPARTMENTS = pd.DataFrame(
    {
        "code": ["ENG", "SAL", "FIN", "HR", "OPS"],
        "name": ["Engineering", "Sales", "Finance", "Human Resources", "Operations"],
        "city": ["Berlin", "Paris", "London", "Paris", "Madrid"],
        "budget": [2_400_000.0, 1_100_000.0, 800_000.0, 450_000.0, 950_000.0],
    }
)
PROJECTS = pd.DataFrame(
    {
        "code": ["ATLAS", "BOREAS", "CIRRUS", "DELTA", "EMBER", "FJORD", "GALE", "HALO"],
        "name": [
            "Atlas platform",
            "Boreas billing",
            "Cirrus analytics",
            "Delta migration",
            "Ember mobile app",
            "Fjord data lake",
            "Gale recruiting",
            "Halo support portal",
        ],
        "budget": [
            900_000.0,
            350_000.0,
            420_000.0,
            150_000.0,
            610_000.0,
            780_000.0,
            90_000.0,
            260_000.0,
        ],
        "status": ["active", "active", "done", "done", "active", "planned", "active", "planned"],
    }
)
_FIRST = [
    "Ada", "Bo", "Cy", "Di", "Ed", "Fay", "Gus", "Hal", "Ida", "Jo", "Kai", "Liv", "Max", "Noa",
    "Oli", "Pia", "Quin", "Rae", "Sam", "Tia", "Uma", "Vic", "Wes", "Xia", "Yan", "Zoe", "Ari",
    "Ben", "Cleo", "Dan", "Eva", "Finn", "Gia", "Hugo", "Ines", "Jack", "Kim", "Leo", "Mia", "Ned",
]  # fmt: skip
_TITLES = ["engineer", "analyst", "manager", "designer", "accountant", "recruiter", "director"]


def _employees() -> pd.DataFrame:
    rng = np.random.default_rng(11)
    n = len(_FIRST)
    departments = rng.choice(DEPARTMENTS["code"].to_numpy(), size=n, p=[0.35, 0.2, 0.15, 0.1, 0.2])
    ages = rng.integers(23, 64, size=n)
    salaries = np.round(rng.normal(62_000, 18_000, size=n).clip(32_000, 140_000), -2)
    hired = [dt.date(2012, 1, 1) + dt.timedelta(days=int(d)) for d in rng.integers(0, 4700, size=n)]
    titles = rng.choice(_TITLES, size=n)
    return pd.DataFrame(
        {
            "id": np.arange(1, n + 1),
            "name": _FIRST,
            "age": ages,
            "salary": salaries,
            "hired": pd.to_datetime(hired).date,
            "title": titles,
            "department": departments,
        }
    )


EMPLOYEES = _employees()


def _reporting() -> pd.DataFrame:
    """A tree: employee 1 at the top, everyone else reporting to someone hired before them."""
    rng = np.random.default_rng(5)
    bosses = [int(rng.integers(1, i)) if i > 2 else 1 for i in range(2, len(EMPLOYEES) + 1)]
    return pd.DataFrame({"boss": bosses, "report": np.arange(2, len(EMPLOYEES) + 1)})


REPORTING = _reporting()


def _assignments() -> pd.DataFrame:
    """Who works on what: up to two projects each; the last project is not staffed yet."""
    rng = np.random.default_rng(3)
    staffed = PROJECTS["code"].to_numpy()[:-1]
    rows = []
    for employee in EMPLOYEES["id"]:
        for project in rng.choice(staffed, size=int(rng.integers(0, 3)), replace=False):
            rows.append((int(employee), str(project)))
    return pd.DataFrame(rows, columns=["employee", "project"])


ASSIGNMENTS = _assignments()


def declare_company(model: Model) -> dict[str, Any]:
    """The concepts, members and rules of the company, declared on `model`."""
    department = model.Concept("Department", identify_by={"code": String})
    department.name = model.Property(f"{department} is called {String:name}")
    department.city = model.Property(f"{department} is located in {String:city}")
    department.budget = model.Property(f"{department} has budget {Float:budget}")

    project = model.Concept("Project", identify_by={"code": String})
    project.name = model.Property(f"{project} is called {String:name}")
    project.budget = model.Property(f"{project} has budget {Float:budget}")
    project.status = model.Property(f"{project} has status {String:status}")

    employee = model.Concept("Employee", identify_by={"id": Integer})
    employee.name = model.Property(f"{employee} is called {String:name}")
    employee.age = model.Property(f"{employee} is {Integer:age} years old")
    employee.salary = model.Property(f"{employee} earns {Float:salary}")
    employee.hired = model.Property(f"{employee} was hired on {Date:hired}")
    employee.title = model.Property(f"{employee} has title {String:title}")
    employee.department = model.Property(f"{employee} works in {department:department}")
    employee.works_on = model.Relationship(f"{employee} works on {project}")
    employee.manages = model.Relationship(f"{employee} manages {employee:report}")
    employee.is_above = model.Relationship(f"{employee} is above {employee:below}")
    employee.senior = model.Property(f"{employee} is senior {Boolean:senior}")

    # The reporting lines as an edge concept, so that a graph can be built over them.
    reporting = model.Concept("Reporting", identify_by={"boss_id": Integer, "report_id": Integer})
    reporting.boss = model.Property(f"{reporting} has boss {employee:boss}")
    reporting.report = model.Property(f"{reporting} has report {employee:report}")

    a, b, c = employee.ref(), employee.ref(), employee.ref()
    model.where(reporting.boss(a), reporting.report(b)).define(employee.manages(a, b))
    model.where(employee.manages(a, b)).define(employee.is_above(a, b))
    model.where(employee.is_above(a, b), employee.manages(b, c)).define(employee.is_above(a, c))
    model.define(employee.senior(employee.age >= 50))
    return {
        "Department": department,
        "Project": project,
        "Employee": employee,
        "Reporting": reporting,
    }


def load_company(model: Model, concepts: dict[str, Any]) -> None:
    """The fixed rows of the company, loaded into the declared concepts."""
    department, project = concepts["Department"], concepts["Project"]
    employee, reporting = concepts["Employee"], concepts["Reporting"]
    d = model.data(DEPARTMENTS)
    model.define(department.new(code=d.code, name=d.name, city=d.city, budget=d.budget))
    p = model.data(PROJECTS)
    model.define(project.new(code=p.code, name=p.name, budget=p.budget, status=p.status))
    e = model.data(EMPLOYEES)
    model.define(
        employee.new(
            id=e.id,
            name=e.name,
            age=e.age,
            salary=e.salary,
            hired=e.hired,
            title=e.title,
            department=department.lookup(code=e.department),
        )
    )
    r = model.data(REPORTING)
    model.define(
        reporting.new(
            boss_id=r.boss,
            report_id=r.report,
            boss=employee.lookup(id=r.boss),
            report=employee.lookup(id=r.report),
        )
    )
    w = model.data(ASSIGNMENTS)
    model.define(employee.works_on(employee.lookup(id=w.employee), project.lookup(code=w.project)))


def build_company_model(db_path: str = ":memory:") -> Model:
    """The company model with its rows, in memory or in a database file."""
    with contextlib.redirect_stdout(io.StringIO()):  # the engine's "LOADED DREV FROM" line
        model = Model("company", db_path=db_path)
    load_company(model, declare_company(model))
    model.select(model.concept_index["Employee"].id).to_df()  # settle the rules once
    return model


def rebuild_company_model(con: Any) -> Model:
    """The declarations over a connection that already holds the rows (no load)."""
    with contextlib.redirect_stdout(io.StringIO()):
        model = Model("company", connection=con)
    declare_company(model)
    return model


def company_graphs(model: Model) -> dict[str, Graph]:
    """The reporting graph over the model's employees, named `org`."""
    employee, reporting = model.concept_index["Employee"], model.concept_index["Reporting"]
    org = Graph(
        model,
        directed=True,
        weighted=False,
        node_concept=employee,
        edge_concept=reporting,
        edge_src_relationship=reporting.boss,
        edge_dst_relationship=reporting.report,
    )
    return {"org": org}


_BUILT: dict[str, Any] = {}


def __getattr__(name: str) -> Any:
    # `--model examples.nlq.company:model` and `--graphs examples.nlq.company:graphs`
    # on the command line: the model is built on first use, not on import.
    if name not in ("model", "graphs"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    if not _BUILT:
        _BUILT["model"] = build_company_model()
        _BUILT["graphs"] = company_graphs(_BUILT["model"])
    return _BUILT[name]
