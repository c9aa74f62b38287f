"""No road of the library leaves a result open on the model's connection.

DuckDB refuses every other use of a connection (``sql()``, a frame's
registration, an Arrow or Polars frame given to `model.data`) while a result
it handed out is unread to its end. Each road below is walked, then the
connection must take those uses at once.
"""

from __future__ import annotations

import ast
import pathlib

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import korvo_duckdb
from korvo_duckdb import Integer, String
from korvo_duckdb.std import aggregates as agg


@pytest.fixture
def shop(model):
    Person = model.Concept("Person", identify_by={"id": Integer})
    Person.name = model.Property(f"{Person} has {String:name}")
    Person.age = model.Property(f"{Person} has {Integer:age}")
    Person.knows = model.Relationship(f"{Person} knows {Person:friend}")
    model.define(Person.new(id=1, name="Ada", age=36), Person.new(id=2, name="Bo", age=17))
    return model, Person


def _adult(model, Person):
    Adult = model.Concept("Adult", identify_by={"id": Integer})
    model.where(Person.age >= 18).define(Adult.new(id=Person.id))


ROADS = {
    "to_sql": lambda m, P: m.where(P.age > 3).select(P.name).to_sql(),
    "to_df": lambda m, P: m.where(P.age > 3).select(P.name).to_df(),
    "to_dict": lambda m, P: m.where(P.age > 3).select(P.name).to_dict(),
    "an aggregate": lambda m, P: m.select(agg.count(P)).to_df(),
    "exec_sql": lambda m, P: m.exec_sql("SELECT * FROM person"),
    "a stated rule, not settled": _adult,
    "a queued define": lambda m, P: m.define(P.knows(P.lookup(id=1), P.lookup(id=2))),
    "a settle": lambda m, P: (_adult(m, P), m.flush_and_evaluate()),
    "a requirement checked": lambda m, P: (m.require(P.age >= 0), m.check_requirements()),
    "a frame load": lambda m, P: m.define(P.new(id=m.data(pd.DataFrame({"id": [3]})).id)),
    "a plain write": lambda m, P: m.con.execute("INSERT INTO person (id) VALUES (9)"),
    "a key registration": lambda m, P: m.register_fks(),
}


@pytest.mark.parametrize("road", list(ROADS), ids=list(ROADS))
def test_no_road_leaves_a_result_open(shop, road):
    model, Person = shop
    ROADS[road](model, Person)
    assert model.con.sql("SELECT 42").fetchall() == [(42,)]
    arrow = model.data(pa.table({"n": [1, 2]}))
    polars = model.data(pl.DataFrame({"n": [3]}))
    assert model.con.execute(f"SELECT sum(n) FROM {arrow._wrapper_name}").fetchall() == [(3,)]
    assert model.con.execute(f"SELECT sum(n) FROM {polars._wrapper_name}").fetchall() == [(3,)]


def test_the_package_reads_no_result_by_fetchone():
    """`fetchone` leaves a result open until a fetch returns nothing: every read of one
    row goes through `first_row`, which reads the result to its end."""
    root = pathlib.Path(korvo_duckdb.__file__).parent
    found = []
    for path in sorted(root.rglob("*.py")):
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Attribute) and node.attr == "fetchone":
                found.append(f"{path.relative_to(root)}:{node.lineno}")
    assert found == []
