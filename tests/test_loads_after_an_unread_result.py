"""A load after the user left a result unread on the model's connection.

DuckDB refuses to register a frame beside a result `execute()` left unread,
and the loaders take a frame once a batch is large enough: every road must
load alike whatever its size.
"""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb import Integer, String

SIZES = (10, 100, 1000)


@pytest.fixture
def routes(model):
    route = model.Concept("Route", identify_by={"id": Integer})
    port = model.Concept("Port", identify_by={"code": String})
    route.calls_at = model.Relationship(f"{route} calls at {port}")
    route.home = model.Property(f"{route} is based at {port:home}")
    route.name = model.Property(f"{route} has {String:name}")
    model.define(port.new(code="A"))
    return model, route, port


def _lookups(model, route, port, n):
    model.define(*[route.new(id=i) for i in range(n)])
    model.con.execute("SELECT 1")  # left unread
    model.define(*[route.calls_at(route.lookup(id=i), port.lookup(code="A")) for i in range(n)])
    return "SELECT count(*) FROM rel_route_calls_at_port"


def _new_entities(model, route, port, n):
    model.con.execute("SELECT 1")
    model.define(*[route.new(id=i, name=f"r{i}", home=port.lookup(code="A")) for i in range(n)])
    return "SELECT count(*) FROM route WHERE home_id = 'A' AND name IS NOT NULL"


def _frame(model, route, port, n):
    frame = pd.DataFrame({"id": range(n), "port": ["A"] * n})
    model.con.execute("SELECT 1")
    data = model.data(frame)
    model.con.execute("SELECT 1")
    model.define(route.new(id=data.id, home=data.port))
    return "SELECT count(*) FROM route WHERE home_id = 'A'"


ROADS = {"lookups": _lookups, "new entities": _new_entities, "frame": _frame}


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_a_load_after_an_unread_result_does_not_depend_on_its_size(routes, road, n):
    model, route, port = routes
    count_sql = road(model, route, port, n)
    assert model.con.execute(count_sql).fetchall() == [(n,)]
