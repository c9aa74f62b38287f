"""Plain SQL through the model's connection reads every derived table and column settled.

Random rule programs over one concept: computed properties (a bodyless `define` of a value
over the concept's own properties, some reading others), property rules with conditions,
derived relationships (one recursive) and derived entities. After each random write (plain
SQL on the model's connection, one by one or in a transaction, or the library's own load),
a plain SELECT of every derived column and table must equal the library's answer, and a
computed column must equal its value worked out by hand-written SQL over the base columns.
A failure prints its seed, program and writes; `random.Random(seed)` replays it.
"""

from __future__ import annotations

import random
import subprocess
import sys
from dataclasses import dataclass
from typing import Any

import duckdb
import pandas as pd
import pytest
from datalog_random_world import plain
from loader_world import bridge

from korvo_duckdb.std.math import least
from korvo_duckdb.types import Boolean, Integer


@dataclass(frozen=True)
class Computed:
    """A computed column: its name, type, DSL value and the same value as SQL text."""

    name: str
    kind: Any
    value: Any
    sql: str


def _terms(item: Any, computed: list[Computed]) -> list[tuple[Any, str]]:
    """The integer operands a value may read: the base columns and earlier integer ones."""
    found = [(item.a, '"a"'), (item.b, '"b"')]
    found += [(getattr(item, c.name), c.sql) for c in computed if c.kind is Integer]
    return found


def random_computed(rng: random.Random, item: Any, computed: list[Computed]) -> Computed:
    (x, xs), (y, ys) = rng.sample(_terms(item, computed), 2)
    k = rng.randint(1, 5)
    name = f"c{len(computed)}"
    shape = rng.choice(("sum", "scaled", "least", "above", "between"))
    if shape == "sum":
        return Computed(name, Integer, x + y, f"({xs} + {ys})")
    if shape == "scaled":
        return Computed(name, Integer, x * k - y, f"({xs} * {k} - {ys})")
    if shape == "least":
        return Computed(name, Integer, least(x, y + k), f"least({xs}, {ys} + {k})")
    if shape == "above":
        return Computed(name, Boolean, x > y, f"({xs} > {ys})")
    return Computed(name, Boolean, (x >= k) & (y <= k * 3), f"({xs} >= {k} AND {ys} <= {k * 3})")


@dataclass
class Program:
    computed: list[Computed]
    text: list[str]


def declare(rng: random.Random, model: Any) -> tuple[Any, Program]:
    item = model.Concept("Item", identify_by={"id": Integer})
    item.a = model.Property(f"{item} has {Integer:a}")
    item.b = model.Property(f"{item} has {Integer:b}")
    item.link = model.Relationship(f"{item} links to {item:target}")
    program = Program([], [])
    for _ in range(rng.randint(2, 4)):
        column = random_computed(rng, item, program.computed)
        setattr(item, column.name, model.Property(f"{item} has {column.kind:{column.name}}"))
        model.define(getattr(item, column.name)(column.value))
        program.computed.append(column)
        program.text.append(f"define(Item.{column.name}({column.sql}))")
    # a rule with a condition on a computed column, writing a property
    source = rng.choice([c for c in program.computed if c.kind is Integer] or [None])
    read = getattr(item, source.name) if source else item.a
    threshold = rng.randint(0, 8)
    item.w = model.Property(f"{item} has {Integer:w}")
    model.where(read > threshold).define(item.w(item.b + 1))
    program.text.append(f"where({source.name if source else 'a'} > {threshold}).define(w(b + 1))")
    # a derived relationship, closed transitively, and a derived entity
    x, y, z = item.ref(), item.ref(), item.ref()
    item.up = model.Relationship(f"{item} is below {item:above}")
    model.where(item.link(x, y), x.a < y.a).define(item.up(x, y))
    model.where(item.up(x, y), item.up(y, z)).define(item.up(x, z))
    big = model.Concept("Big", identify_by={"id": Integer})
    flag = rng.choice([c for c in program.computed if c.kind is Boolean] or [None])
    if flag is not None:
        model.where(getattr(item, flag.name)).define(big.new(id=item.id))
    else:
        model.where(item.a > threshold).define(big.new(id=item.id))
    program.text.append(f"up: link with a rising, closed; Big where {flag.name if flag else 'a'}")
    return item, program


def _value(rng: random.Random) -> str:
    return "NULL" if rng.random() < 0.1 else str(rng.randint(0, 9))


def random_write(rng: random.Random, model: Any, item: Any, ids: list[int]) -> str:
    """One write of base rows; returns what it did."""
    kind = rng.choice(("insert", "update", "update", "delete", "link", "unlink", "load", "batch"))
    if kind == "load" or (kind != "insert" and not ids):
        new = max(ids, default=0) + 1
        ids.append(new)
        a, b = rng.randint(0, 9), rng.randint(0, 9)
        model.define(item.new(id=new, a=a, b=b))
        return f"load Item(id={new}, a={a}, b={b})"
    if kind == "insert":
        new = max(ids, default=0) + 1
        ids.append(new)
        sql = f"INSERT INTO item (id, a, b) VALUES ({new}, {_value(rng)}, {_value(rng)})"
    elif kind == "update":
        column = rng.choice(("a", "b"))
        sql = f"UPDATE item SET {column} = {_value(rng)} WHERE id = {rng.choice(ids)}"
    elif kind == "delete":
        gone = rng.choice(ids)
        ids.remove(gone)
        sql = f"DELETE FROM item WHERE id = {gone}"
    elif kind == "link":
        sql = (
            f'INSERT INTO "{bridge(item.link, item)}" VALUES ({rng.choice(ids)}, {rng.choice(ids)})'
            " ON CONFLICT DO NOTHING"
        )
    elif kind == "unlink":
        sql = f'DELETE FROM "{bridge(item.link, item)}" WHERE rowid % 3 = {rng.randint(0, 2)}'
    else:
        sql = f"UPDATE item SET a = a + 1 WHERE id % 2 = {rng.randint(0, 1)}"
        model.con.execute("BEGIN TRANSACTION")
        model.con.execute(sql)
        model.con.execute(f"UPDATE item SET b = {_value(rng)} WHERE id = {rng.choice(ids)}")
        model.con.execute("COMMIT")
        return f"in one transaction: {sql}; and an update of b"
    model.con.execute(sql)
    return sql


def sql_rows(model: Any, sql: str) -> set:
    return set(model.con.execute(sql).fetchall())


def known(value: Any) -> Any:
    """A value of a data frame as SQL gives it: None for a missing one."""
    return None if pd.isna(value) else plain(value)


def library_rows(query: Any) -> set:
    return {tuple(known(v) for v in row) for row in query.to_df().itertuples(index=False)}


def check_settled(model: Any, item: Any, program: Program, context: str) -> None:
    for column in [*program.computed, Computed("w", Integer, None, "")]:
        stored = sql_rows(model, f'SELECT id, "{column.name}" FROM item')
        answered = library_rows(model.select(item.id, getattr(item, column.name)))
        assert stored == answered, (
            f"column {column.name}: SQL {stored}, library {answered}\n{context}"
        )
        if column.sql:
            by_hand = sql_rows(model, f"SELECT id, {column.sql} FROM item")
            assert stored == by_hand, f"column {column.name} is not {column.sql}\n{context}"
    x, y = item.ref(), item.ref()
    stored = sql_rows(model, f'SELECT * FROM "{bridge(item.up, item)}"')
    answered = library_rows(model.where(item.up(x, y)).select(x.id.alias("x"), y.id.alias("y")))
    assert stored == answered, f"relationship up: SQL {stored}, library {answered}\n{context}"
    big = model._concepts["Big"]
    stored = sql_rows(model, "SELECT id FROM big")
    assert stored == library_rows(model.select(big.id)), f"concept Big\n{context}"


@pytest.mark.parametrize("seed", range(10))
def test_plain_sql_reads_every_derived_column_and_table_settled(model, seed):
    rng = random.Random(seed)
    item, program = declare(rng, model)
    ids: list[int] = []
    for _ in range(4):
        random_write(rng, model, item, ids)
    history = ["four first writes"]
    for _ in range(6):
        history.append(random_write(rng, model, item, ids))
        context = f"seed {seed}\nprogram:\n  " + "\n  ".join(program.text)
        check_settled(model, item, program, context + "\nwrites:\n  " + "\n  ".join(history))


_CRASHING_WRITER = """
import os, sys
from korvo_duckdb import Integer, Model
model = Model(db_path=sys.argv[1])
item = model.Concept("Item", identify_by={"id": Integer})
item.a = model.Property(f"{item} has {Integer:a}")
item.twice = model.Property(f"{item} has {Integer:twice}")
model.define(item.new(id=1, a=2))
model.define(item.twice(item.a * 2))
model.con.execute("SELECT twice FROM item").fetchall()
model.con.execute("UPDATE item SET a = 5 WHERE id = 1")
if sys.argv[2] == "read":
    model.con.execute("SELECT count(*) FROM item").fetchall()  # one reading no rows settles nothing
os._exit(0)  # no close: the process dies as in a crash
"""


@pytest.mark.parametrize(
    ("last", "stored"),
    [("write", (5, 4)), ("read", (5, 10))],
    ids=["after-a-write", "after-a-read"],
)
def test_the_file_after_a_crash_holds_what_the_last_statement_settled(tmp_path, last, stored):
    """A write settles nothing after it, the next statement through the model's connection
    does: the file (and a raw connection) holds the derived column as that left it."""
    path = str(tmp_path / "derived.db")
    subprocess.run([sys.executable, "-c", _CRASHING_WRITER, path, last], check=True)
    raw = duckdb.connect(path)
    try:
        assert raw.execute("SELECT a, twice FROM item").fetchall() == [stored]
    finally:
        raw.close()


def test_a_second_computed_value_replaces_the_first(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.a = model.Property(f"{item} has {Integer:a}")
    item.c = model.Property(f"{item} has {Integer:c}")
    model.define(item.new(id=1, a=2))
    model.define(item.c(item.a + 1))
    assert model.con.execute("SELECT c FROM item").fetchall() == [(3,)]
    model.define(item.c(item.a * 10))
    model.con.execute("UPDATE item SET a = 4")
    assert model.con.execute("SELECT c FROM item").fetchall() == [(40,)]
    assert model.select(item.c).to_df()["c"].tolist() == [40]


@pytest.mark.parametrize("member", ["target", "left", "right", "args", "expr", "filters"])
def test_rules_over_a_concept_whose_member_is_named_like_a_node_field(model, member):
    """A concept keeps its members among its attributes: the walks over a rule's nodes
    must not take a property or role named "target" or "left" for a child node."""
    item = model.Concept("Item", identify_by={"id": Integer})
    item.a = model.Property(f"{item} has {Integer:a}")
    item.link = model.Relationship(f"{item} links to {item:{member}}")
    item.w = model.Property(f"{item} has {Integer:w}")
    model.define(item.new(id=1, a=3), item.new(id=2, a=1))
    model.where(item.a > 2).define(item.w(item.a + 1))
    x, y = item.ref(), item.ref()
    item.up = model.Relationship(f"{item} is below {item:above}")
    model.where(item.link(x, y)).define(item.up(x, y))
    model.con.execute(f'INSERT INTO "{bridge(item.link, item)}" VALUES (1, 2)')
    assert sql_rows(model, "SELECT id, w FROM item") == {(1, 4), (2, None)}
    assert sql_rows(model, f'SELECT * FROM "{bridge(item.up, item)}"') == {(1, 2)}
