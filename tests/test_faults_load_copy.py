"""Loads from `model.data(frame)`: which rows they read, and what they leave behind.

A data source stands for the frame's rows as they were when `data` was called,
which is what queries of it read; a load reads the same rows, from the table
`data` made, and falls back to the frame itself when that table is no longer
the one `data` made.
"""

from __future__ import annotations

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import bridge, people

from korvo_duckdb.types import String


@pytest.fixture
def world(model):
    return people(model)


def _frame() -> pd.DataFrame:
    return pd.DataFrame(
        {
            "id": [1, 2, 3],
            "name": ["Ada", "Bo", "Cy"],
            "age": [36, 41, 29],
            "score": [1.5, 2.5, 3.5],
            "friend": [2, 3, 1],
        }
    )


def _people(model) -> list:
    return rows(model, "SELECT id, name, age, score FROM person ORDER BY id")


def _knows(model, world) -> list:
    return rows(model, f'SELECT * FROM "{bridge(world.Person.knows, world.Person)}" ORDER BY 1')


def _expected(frame: pd.DataFrame, with_score: bool = True) -> list:
    return [
        (int(r.id), r.name, int(r.age), float(r.score) if with_score else None)
        for r in frame.sort_values("id").itertuples()
    ]


def test_a_load_reads_the_rows_data_took_like_a_query_of_them(model, world):
    P = world.Person
    frame = _frame()
    taken = frame.copy()
    df = model.data(frame)
    # Edited in place after data(): a name, an age, a friend, and a whole key.
    frame.loc[0, "name"] = "CHANGED"
    frame.loc[1, ["age", "friend"]] = [99, 1]
    frame.loc[2, "id"] = 30
    queried = model.select(df.id, df.name, df.age).to_df()
    assert sorted(map(tuple, queried.values.tolist())) == [
        (r.id, r.name, r.age) for r in taken.itertuples()
    ]

    model.define(P.new(id=df.id, name=df.name, age=df.age, knows=df.friend))
    model.define(P.lookup(id=df.id).score(df.score))
    assert _people(model) == _expected(taken)
    assert _knows(model, world) == [(int(r.id), int(r.friend)) for r in taken.itertuples()]

    # Facts once loaded stay as they are, whatever becomes of the frame.
    frame.loc[:, "name"] = "LATER"
    assert _people(model) == _expected(taken)
    # The load read the data table; it registered no view of the frame of its own.
    assert (
        rows(model, "SELECT view_name FROM duckdb_views() WHERE view_name LIKE 'temp_df_%'") == []
    )


def _data_table_written(model) -> bool:
    return rows(model, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'df_1'") == [(1,)]


# How the data is first used, and whether that writes its table: a load straight
# from it reads the frame's rows in place; SQL text naming it needs the table.
FIRST_USES = {
    "a load": (lambda model, df: None, False),
    "a query": (lambda model, df: model.select(df.id).to_df(), True),
    "a ref": (lambda model, df: df.ref("again"), True),
}


@pytest.mark.parametrize(("use", "writes_table"), FIRST_USES.values(), ids=FIRST_USES.keys())
@pytest.mark.parametrize("objects", [False, True], ids=["typed columns", "an object column"])
def test_a_load_reads_the_rows_data_took_whether_or_not_their_table_was_written(
    model, world, use, writes_table, objects
):
    P = world.Person
    frame = _frame()
    if objects:
        frame["note"] = pd.Series(["x", None, 3], dtype=object)
    taken = frame.copy()
    df = model.data(frame)
    frame.loc[0, "name"] = "CHANGED"
    frame.loc[2, ["id", "friend"]] = [30, 2]
    use(model, df)
    model.define(P.new(id=df.id, name=df.name, age=df.age, score=df.score, knows=df.friend))
    assert _people(model) == _expected(taken)
    assert _knows(model, world) == [(int(r.id), int(r.friend)) for r in taken.itertuples()]
    # A column of Python objects is written at once: a copy of its cells would share them.
    assert _data_table_written(model) is (writes_table or objects)
    # Queried after the load, the data still gives the rows data() took.
    got = model.select(df.id, df.name).to_df()
    assert sorted(map(tuple, got.values.tolist())) == [(r.id, r.name) for r in taken.itertuples()]
    assert _data_table_written(model)


def test_a_load_after_the_callers_rollback_of_data_reads_its_rows(model, world):
    """The rollback takes data()'s registration of the rows with it; the load
    registers them again rather than failing on a view that is gone."""
    P = world.Person
    frame = _frame()
    model.con.execute("BEGIN")
    df = model.data(frame)
    model.con.execute("ROLLBACK")
    frame.loc[0, "name"] = "CHANGED"
    model.define(P.new(id=df.id, name=df.name, age=df.age, score=df.score))
    assert _people(model) == _expected(_frame())


def test_a_rule_over_the_data_reads_the_rows_data_took(model, world):
    """A creation under a condition on the data is a rule: its SQL names the data,
    whose table is then written from the rows data() took, not the frame as edited.
    A lookup of the identity is the load's own: it reads the rows in place."""
    P = world.Person
    model.define(*(P.new(id=i) for i in (1, 2, 3)))
    frame = pd.DataFrame({"id": [4, 5, 6], "friend": [1, 2, 3], "age": [10, 40, 50]})
    df = model.data(frame)
    frame.loc[:, ["friend", "age"]] = [3, 0]
    model.define(P.new(id=df.id, knows=P.lookup(id=df.friend)))
    assert not _data_table_written(model)
    model.where(df.age > 30).define(P.new(id=df.id + 10, age=df.age))
    assert rows(model, "SELECT id, age FROM person WHERE age IS NOT NULL ORDER BY id") == [
        (15, 40),
        (16, 50),
    ]
    assert _knows(model, world) == [(4, 1), (5, 2), (6, 3)]
    assert _data_table_written(model)


@pytest.mark.parametrize(
    "change",
    [
        "DROP TABLE memory.main.df_1",
        "CREATE OR REPLACE TABLE df_1 AS SELECT 99 AS id, 'x' AS name, 1 AS age, 0.0 AS score",
        "a column added to the frame",
    ],
)
def test_a_load_reads_the_frame_when_the_data_table_is_not_what_data_made(model, world, change):
    P = world.Person
    frame = _frame()
    df = model.data(frame)
    model.select(df.id).to_df()  # a query names the data, which writes its table
    if change.startswith(("DROP", "CREATE")):
        model.con.execute(change).fetchall()
        model.define(P.new(id=df.id, name=df.name, age=df.age, score=df.score))
        assert _people(model) == _expected(frame)
        return
    frame["nickname"] = ["A", "B", "C"]
    P.nickname = model.Property(f"{P} is called {String:nickname}")
    model.define(P.new(id=df.id, name=df.name, age=df.age, nickname=df.nickname))
    assert rows(model, "SELECT id, nickname FROM person ORDER BY id") == [
        (1, "A"),
        (2, "B"),
        (3, "C"),
    ]
