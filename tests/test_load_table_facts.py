"""A load keeps what it learnt of a table (its keys, whether it fills an "id" column)
only while the table stands as it was: a change through the model's connection, or
one made around the model and announced by the catch-up, is seen by the next load."""

from __future__ import annotations

import pandas as pd
import pytest
from db_helpers import rows

from korvo_duckdb import String


@pytest.fixture
def Port(model):
    Port = model.Concept("Port", identify_by={"code": String})
    Port.name = model.Property(f"{Port} has {String:name}")
    return Port


def _load(model, Port, codes: list[str], names: list[str]) -> None:
    df = model.data(pd.DataFrame({"code": codes, "name": names}))
    model.define(Port.new(code=df.code, name=df.name))
    model.con.execute("SELECT 1").fetchall()


@pytest.mark.parametrize("around_the_model", [False, True])
def test_an_id_column_added_after_a_load_is_filled_by_the_next(model, Port, around_the_model):
    _load(model, Port, ["a"], ["x"])
    added = "ALTER TABLE port ADD COLUMN id VARCHAR"
    if around_the_model:
        model.con._con.execute(added)
        model.datalog_dirty = True  # the catch-up for a change the model did not see
    else:
        model.con.execute(added)
    _load(model, Port, ["b", "c"], ["y", "z"])
    assert rows(model, "SELECT code, id IS NOT NULL FROM port ORDER BY code") == [
        ("a", False),
        ("b", True),
        ("c", True),
    ]


def test_a_key_constraint_added_after_a_load_is_honoured_by_the_next(model, Port):
    _load(model, Port, ["z"], ["first"])
    # The table made again with a second key; a twin of it takes the same rows by hand.
    for table in ("port", "twin"):
        model.con.execute(f"DROP TABLE IF EXISTS {table}")
        model.con.execute(f"CREATE TABLE {table} (code VARCHAR PRIMARY KEY, name VARCHAR UNIQUE)")
        model.con.execute(f"INSERT INTO {table} VALUES ('a', 'n')")
    frame = pd.DataFrame({"code": ["b", "c"], "name": ["n", "m"]})
    _load(model, Port, list(frame.code), list(frame.name))
    model.con.register("frame", frame)
    model.con.execute("INSERT OR IGNORE INTO twin SELECT code, name FROM frame")
    expected = rows(model, "SELECT code, name FROM twin ORDER BY code")
    assert rows(model, "SELECT code, name FROM port ORDER BY code") == expected
    assert expected == [("a", "n"), ("c", "m")]
