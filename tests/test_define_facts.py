"""`define` of facts: loaded at once, or queued as a bodyless rule applied at the next statement."""

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import bridge, people

from korvo_duckdb.model_helpers import RuleBuilder
from korvo_duckdb.wrapper import DataColumnReference, TableWrapper


@pytest.fixture
def world(model):
    return people(model)


def test_plain_facts_load_at_once_and_return_the_model(model, world):
    P = world.Person
    df = model.data(pd.DataFrame({"id": [1, 2]}))
    assert model.define(P.new(id=df.id), P.new(id=3, name="Cy")) is model
    assert model.define() is model
    assert model._pending_rules == []
    assert rows(model, "SELECT id FROM person ORDER BY id") == [(1,), (2,), (3,)]


def test_facts_that_read_other_rows_wait_for_the_next_statement(model, world):
    P, C = world.Person, world.Company
    model.define(P.new(id=1), P.new(id=2), C.new(code="A"))
    pending = model.define(
        P.new(id=3, knows=P.lookup(id=1)),
        P.knows(P.lookup(id=2), P.lookup(id=1)),
        P.lookup(id=1).employer(C.lookup(code="A")),
    )
    assert isinstance(pending, RuleBuilder) and model._pending_rules == [pending]
    assert rows(model, f'SELECT * FROM "{bridge(P.knows, P)}" ORDER BY ALL') == [(2, 1), (3, 1)]
    assert rows(model, "SELECT id, employer_id FROM person ORDER BY id") == [
        (1, "A"), (2, None), (3, None)
    ]  # fmt: skip
    assert model._pending_rules == []


def test_a_table_wrapper_reaches_its_columns_but_not_reserved_names():
    orders = TableWrapper("sales.orders")
    assert (orders.name, orders.alias, TableWrapper("orders").alias) == (
        "sales.orders", "orders", "orders"
    )  # fmt: skip
    amount = orders.amount
    assert isinstance(amount, DataColumnReference) and repr(amount) == "sales.orders.amount"
    for name in ("_hidden", "table_name", "concept", "df"):
        with pytest.raises(AttributeError, match=f"TableWrapper has no attribute '{name}'"):
            getattr(orders, name)
    assert orders["table_name"].name == "table_name"


def test_to_schema_maps_every_column_not_excluded(model):
    wrapper = model.data(pd.DataFrame({"a": [1], "b": [2], "c": [3]}))
    assert list(wrapper.to_schema()) == ["a", "b", "c"]
    assert list(wrapper.to_schema(exclude={"b"})) == ["a", "c"]
    assert list(wrapper.to_schema(exclude=[])) == ["a", "b", "c"]
    column = wrapper.to_schema()["a"]
    assert column.wrapper is wrapper and column is not wrapper.to_schema()["a"]
