"""Result column names are the same on every run and on every road, and a
property keeps its name when a rule comes to define its value."""

from __future__ import annotations

import pytest
from db_helpers import rows

from korvo_duckdb import Float, Graph, Integer, Model, String


@pytest.fixture
def staff(model):
    Emp = model.Concept("Emp", identify_by={"id": Integer})
    Emp.name = model.Property(f"{Emp} has {String:name}")
    Emp.years = model.Property(f"{Emp} has {Integer:years}")
    Emp.senior = model.Property(f"{Emp} is senior")
    model.define(*(Emp.new(id=i, name=n, years=y) for i, n, y in ((1, "a", 12), (2, "b", 3))))
    return Emp


def _both_roads(model, query) -> list:
    """(columns, rows) of `to_df` and of the text `to_sql` gives, run as it stands."""
    frame = query.to_df()
    result = model.con.execute(query.to_sql())
    text_columns = [d[0] for d in result.description]
    return [
        (list(frame.columns), sorted(frame.itertuples(index=False, name=None))),
        (text_columns, sorted(result.fetchall())),
    ]


def test_a_property_keeps_its_column_name_once_a_rule_defines_it(model, staff):
    Emp = staff
    query = model.where(Emp).select(Emp.name, Emp.senior)
    assert list(query.to_df().columns) == ["name", "senior"]
    model.define(Emp.senior(Emp.years >= 10))
    expected = rows(model, "SELECT name, years >= 10 FROM emp")
    for columns, got in _both_roads(model, model.where(Emp).select(Emp.name, Emp.senior)):
        assert columns == ["name", "senior"]
        assert got == sorted(expected)


def test_unnamed_variables_are_named_by_their_type_and_position(model, staff):
    Emp = staff
    years, other = Integer.ref(), Integer.ref()
    query = model.where(Emp.years(years), Emp.years(other)).select(Emp.name, years, other)
    expected = sorted(rows(model, "SELECT name, years, years FROM emp"))
    for columns, got in _both_roads(model, query):
        assert columns == ["name", "integer_2", "integer_3"]
        assert got == expected
    alone = model.where(Emp.years(years)).select(Emp.name, years)
    for columns, _ in _both_roads(model, alone):
        assert columns == ["name", "integer"]


def test_a_graph_value_column_is_named_alike_in_every_model():
    names = []
    for run in range(2):
        model = Model(f"column_names_{run}")
        graph = Graph(model, directed=True, weighted=False)
        model.define(*(graph.Node.new(id=n) for n in "abc"))
        model.define(
            *(
                graph.Edge.new(src=graph.Node.lookup(id=s), dst=graph.Node.lookup(id=t))
                for s, t in ("ab", "bc", "ca")
            )
        )
        node, score = graph.Node.ref(), Float.ref()
        frame = model.select(node.id, score).where(graph.pagerank()(node, score)).to_df()
        names.append(list(frame.columns))
        assert frame["float"].sum() == pytest.approx(1.0)
    assert names[0] == names[1] == ["id", "float"]
