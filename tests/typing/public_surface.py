"""What a type checker sees of the public surface: right calls pass, wrong ones fail.

`make typecheck` runs mypy over this file. Each `# type: ignore[code]` marks a
call the checker must refuse: with `warn_unused_ignores`, the check fails as
soon as the annotations stop catching it. Nothing here runs.
"""

from __future__ import annotations

from typing import Any

import duckdb

from korvo_duckdb import Graph, Integer, Model, String, select, union, where
from korvo_duckdb.concept import Concept
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.predictive import GNN
from korvo_duckdb.reasoners.prescriptive import Problem
from korvo_duckdb.union_query import UnionQuery


def typed_use(con: duckdb.DuckDBPyConnection) -> None:
    model = Model("shop", connection=con)
    person: Concept = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    query: Query = model.where(person.name == "Ada").select(person.name)
    rows: list[dict[str, Any]] = query.to_dict()
    text: str = query.to_sql()
    count: int = len(query.to_df())
    both: UnionQuery = union(query, select(person.name).where(person.name != "Bo"))
    also: Query = where(person.name == "Cy").select(person.name)
    del rows, text, count, both, also


def refused() -> None:
    Model(db_path=3)  # type: ignore[arg-type]
    Model(connection="shop.duckdb")  # type: ignore[arg-type]
    model = Model()
    model.Concept(42)  # type: ignore[arg-type]
    model.Property(f"{model}", required="yes")  # type: ignore[arg-type]
    text: int = model.select().to_sql()  # type: ignore[assignment]
    rows: str = model.where().to_dict()  # type: ignore[assignment]
    model.select().to_sql() + 1  # type: ignore[operator]
    graph = Graph(model, directed="yes", weighted=False)  # type: ignore[arg-type]
    GNN(graph=graph, seed="first")  # type: ignore[arg-type]
    status: int = Problem(model).termination_status()  # type: ignore[assignment]
    del text, rows, status
