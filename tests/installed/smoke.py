"""A smoke test of the installed package, run from outside the source tree.

`make wheel-check` builds the wheel with build isolation in a clean
environment, installs it in another, and runs this file there: a query, a
recursive rule, a graph algorithm and an optimisation problem, each checked
against its answer worked out by hand.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import korvo_duckdb
from korvo_duckdb import Float, Graph, Integer, Model, String
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.std import aggregates as agg


def check(what: str, got: object, expected: object) -> None:
    if got != expected:
        raise SystemExit(f"smoke test failed: {what}: got {got!r}, expected {expected!r}")
    print(f"ok: {what}")


def main() -> None:
    checkout_package = Path(__file__).resolve().parents[2] / "korvo_duckdb"
    installed_at = Path(korvo_duckdb.__file__).resolve()
    if installed_at.parent == checkout_package:
        raise SystemExit(
            f"smoke test failed: the package was imported from the checkout ({installed_at})"
        )
    model = Model("smoke")
    check("the engine loaded", model.extension_loaded, True)

    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    person.reaches = model.Relationship(f"{person} reaches {person:other}")
    staff = [(1, "Ada", 36), (2, "Bo", 20), (3, "Cy", 50)]
    model.define(*(person.new(id=i, name=n, age=a) for i, n, a in staff))
    model.define(person.new(id=1, knows=2), person.new(id=2, knows=3))

    older = model.where(person.age > 30).select(person.name).to_df()
    check("a query", sorted(older["name"]), ["Ada", "Cy"])

    a, b, c = person.ref(), person.ref(), person.ref()
    model.where(a.knows(b)).define(a.reaches(b))
    model.where(a.reaches(b), b.knows(c)).define(a.reaches(c))
    reached = model.where(a.reaches(b)).select(a.id, b.id).to_df()
    check("a recursive rule", sorted(map(tuple, reached.values.tolist())), [(1, 2), (1, 3), (2, 3)])

    g = Graph(model, directed=True, weighted=False)
    model.define(*(g.Node.new(id=name) for name in "xyz"))
    for src, dst in (("x", "y"), ("y", "z")):
        model.define(g.Edge.new(src=g.Node.lookup(id=src), dst=g.Node.lookup(id=dst)))
    n, degree = g.Node.ref(), Integer.ref()
    degrees = model.select(n.id, degree).where(g.outdegree()(n, degree)).to_df()
    check(
        "a graph algorithm",
        dict(zip(degrees["id"], degrees.iloc[:, 1], strict=True)),
        {"x": 1, "y": 1, "z": 0},
    )

    food = model.Concept("Food", identify_by={"name": String})
    food.price = model.Property(f"{food} has {Float:price}")
    food.protein = model.Property(f"{food} has {Float:protein}")
    food.amount = model.Property(f"{food} has {Float:amount}")
    model.define(
        food.new(name="bread", price=2.0, protein=4.0),
        food.new(name="milk", price=3.5, protein=8.0),
    )
    problem = Problem(model)
    problem.solve_for(food.amount, lower=0, upper=10)
    problem.satisfy(agg.sum(food.amount * food.protein) >= 24, name="protein")
    problem.minimize(agg.sum(food.amount * food.price))
    problem.solve()
    amounts = model.select(food.name, food.amount).to_df()
    plan = {
        name: round(float(amount), 6)
        for name, amount in zip(amounts["name"], amounts["amount"], strict=True)
    }
    # Milk gives protein at 0.4375 a unit, bread at 0.5: three milk.
    check("an optimisation problem", plan, {"bread": 0.0, "milk": 3.0})
    check_a_shadowing_clone_is_named(checkout_package.parent, installed_at.parent)
    print(f"installed package at {installed_at.parent} passed on Python {sys.version.split()[0]}")


def check_a_shadowing_clone_is_named(checkout: Path, installed: Path) -> None:
    """Python run from a clone never built in place imports the clone's package, which
    has no engine: the refusal names both places."""
    with tempfile.TemporaryDirectory() as clone:
        shutil.copytree(
            checkout / "korvo_duckdb",
            Path(clone) / "korvo_duckdb",
            ignore=shutil.ignore_patterns("*.duckdb_extension", "*.so", "*.so.*", "__pycache__"),
        )
        ran = subprocess.run(
            [sys.executable, "-c", "from korvo_duckdb import Model; Model()"],
            cwd=clone,
            capture_output=True,
            text=True,
            timeout=300,
        )
    said = ran.stderr.strip().splitlines()[-1] if ran.stderr.strip() else ""
    check("a shadowing clone fails", ran.returncode != 0, True)
    check(
        "its refusal names the clone and the installed package",
        (f"source tree at {Path(clone) / 'korvo_duckdb'}" in said, str(installed) in said),
        (True, True),
    )


if __name__ == "__main__":
    main()
