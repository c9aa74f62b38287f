"""A database the model works on, in a file or in memory, can always be checkpointed.

DuckDB refuses CHECKPOINT, and skips its automatic checkpoints, while any other
connection holds a transaction open; a result left half read keeps one open.
The model's own connections must leave none behind between statements.
"""

from __future__ import annotations

import os

from korvo_duckdb import Integer, Model, String


def _checkpoint_leaves_no_log(model: Model, path: str) -> None:
    # from a connection of its own: the model's own would first close any
    # result the library left open on it
    model.con._con.cursor().execute("CHECKPOINT")
    wal = path + ".wal"
    assert not os.path.exists(wal) or os.path.getsize(wal) == 0


def test_checkpoint_after_declarations_facts_rules_and_queries(tmp_path) -> None:
    path = str(tmp_path / "shop.duckdb")
    model = Model("shop", db_path=path)
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    person.reaches = model.Relationship(f"{person} reaches {person:other}")
    model.con.flush_ddl()
    _checkpoint_leaves_no_log(model, path)

    model.define(*(person.new(id=i, name=n) for i, n in [(1, "Ada"), (2, "Bo"), (3, "Cy")]))
    model.define(person.new(id=1, knows=2), person.new(id=2, knows=3))
    a, b, c = person.ref(), person.ref(), person.ref()
    model.where(a.knows(b)).define(a.reaches(b))
    model.where(a.reaches(b), b.knows(c)).define(a.reaches(c))
    found = model.where(person.id == 1).select(person.reaches.name).to_df()
    assert sorted(found.iloc[:, 0]) == ["Bo", "Cy"]
    _checkpoint_leaves_no_log(model, path)

    # a write of the user's own, and the settle that follows it
    model.con.execute("INSERT INTO person (id, name) VALUES (4, 'Di')")
    model.define(person.new(id=3, knows=4))
    assert len(model.where(person.id == 1).select(person.reaches.name).to_df()) == 3
    _checkpoint_leaves_no_log(model, path)


def test_checkpoint_after_incremental_view_upkeep(tmp_path) -> None:
    path = str(tmp_path / "views.duckdb")
    model = Model(db_path=path)
    con = model.con
    con.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b VARCHAR)")
    con.execute(
        "SELECT drev_create_incremental_view('v', 'SELECT a, b FROM t WHERE a > 0', 'boolean')"
    )
    con.execute("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (-1, 'hidden')").fetchall()
    con.execute("DELETE FROM t WHERE a = 2").fetchall()
    kept = con.execute("SELECT * FROM drev_fivm_view('v')").fetchall()
    assert sorted(row[:-1] for row in kept) == [(1, "x")]
    _checkpoint_leaves_no_log(model, path)


def test_no_transaction_left_open_in_memory() -> None:
    # In memory an open transaction holds every later update's old versions
    # (memory that grows with each write, scans that slow down); CHECKPOINT
    # refusing is how it shows.
    model = Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.label = model.Property(f"{item} has {String:label}")
    model.con.flush_ddl()
    raw = model.con._con  # the user's own SQL on the DuckDB connection
    raw.execute("INSERT INTO item VALUES (1, 'a')")
    raw.execute("UPDATE item SET label = 'b'")
    raw.cursor().execute("CHECKPOINT")
