"""Per-table write epochs: every write a model sees moves the epoch of the table it wrote
and no other; a write of unknown target and the catch-up move every table's."""

from __future__ import annotations

import pandas as pd
import pytest

from korvo_duckdb.types import Integer
from korvo_duckdb.write_epochs import table_epoch, tables_epoch, write_epochs_of


@pytest.fixture
def shop(model):
    model.con.execute("CREATE TABLE item (id BIGINT PRIMARY KEY, price BIGINT)")
    model.con.execute("CREATE TABLE audit (note VARCHAR)")
    model.con.execute("INSERT INTO item VALUES (1, 10), (2, 20)")
    item = model.Concept("Item", table_name="item", identify_by={"id": Integer})
    return model, item


@pytest.mark.parametrize(
    "write",
    [
        lambda con: con.execute("INSERT INTO item VALUES (3, 30)"),
        lambda con: con.execute("UPDATE item SET price = 11 WHERE id = 1"),
        lambda con: con.execute("DELETE FROM item WHERE id = 2"),
        lambda con: con.executemany("INSERT INTO item VALUES (?, ?)", [[5, 1], [6, 2]]),
        lambda con: con.sql("INSERT INTO item VALUES (7, 70)"),
        lambda con: con.cursor().execute("INSERT INTO item VALUES (8, 80)"),
    ],
    ids=["insert", "update", "delete", "executemany", "sql", "cursor"],
)
def test_a_write_moves_its_own_table_alone(shop, write):
    model, _ = shop
    before = tables_epoch(model, ["item", "audit"])
    write(model.con)
    after = tables_epoch(model.con, ["item", "audit"])
    assert after[0] > before[0]
    assert after[1] == before[1]


def test_a_read_moves_nothing_and_a_script_moves_everything(shop):
    model, _ = shop
    before = tables_epoch(model, ["item", "audit"])
    model.con.execute("SELECT count(*) FROM item").fetchall()
    assert tables_epoch(model, ["item", "audit"]) == before
    model.con.execute("INSERT INTO audit VALUES ('a'); DELETE FROM item WHERE id = 1")
    after = tables_epoch(model, ["item", "audit"])
    assert after[0] > before[0] and after[1] > before[1]


def test_the_catch_up_moves_every_table(shop):
    model, _ = shop
    before = table_epoch(model, "audit")
    model.datalog_dirty = True
    assert table_epoch(model, "audit") > before
    assert table_epoch(model, '"main"."AUDIT"') == table_epoch(model, "audit")


def test_the_librarys_own_loads_move_the_table_they_fill(shop):
    model, item = shop
    before = table_epoch(model, "item"), table_epoch(model, "audit")
    rows = model.data(pd.DataFrame({"id": [40, 41]}))
    model.define(item.new(id=rows.id))
    model.define(item.new(id=42))
    model.con.execute("SELECT 1").fetchall()  # queued facts land before the next statement
    assert table_epoch(model, "item") > before[0]
    assert table_epoch(model, "audit") == before[1]


def test_an_object_with_no_model_is_refused():
    with pytest.raises(TypeError, match="write_epochs_of"):
        write_epochs_of(object())


def test_an_evaluation_moves_the_tables_its_rules_rewrote(shop):
    model, item = shop
    item.pairs = model.Relationship(f"{item} pairs with {item:other}")
    a, b = item.ref(), item.ref()
    model.where(a.id < b.id).define(item.pairs(a, b))
    bridge = "rel_item_pairs_item"
    model.con.execute(f"SELECT count(*) FROM {bridge}").fetchall()  # settles the rule
    before = tables_epoch(model, [bridge, "audit"])
    model.con.execute("INSERT INTO item (id, price) VALUES (9, 90)")
    assert model.con.execute(f"SELECT count(*) FROM {bridge}").fetchall() == [(3,)]
    after = tables_epoch(model, [bridge, "audit"])
    assert after[0] > before[0] and after[1] == before[1]
    model.con.execute(f"SELECT count(*) FROM {bridge}").fetchall()  # nothing due: nothing moves
    assert tables_epoch(model, [bridge, "audit"]) == after


_NEW_ITEMS = pd.DataFrame({"id": [7, 8], "price": [70, 80]})


@pytest.mark.parametrize(
    "write",
    [
        lambda con: con.append("item", _NEW_ITEMS, by_name=True),
        lambda con: con.cursor().append("item", _NEW_ITEMS, by_name=True),
        lambda con: con.execute("INSERT INTO item (id, price) VALUES (7, 70), (8, 80)"),
    ],
    ids=["append", "cursor-append", "insert"],
)
def test_rows_appended_are_read_by_the_rules_at_once(shop, write):
    # An append used to move the table's epoch alone: the rules stayed settled
    # over the rows before it until the catch-up.
    model, item = shop
    item.dear = model.Relationship(f"{item} is dear")
    model.where(item.price > 15).define(item.dear())
    asked = model.where(item.dear()).select(item.id.alias("id"))
    assert sorted(asked.to_df()["id"]) == [2]
    write(model.con)
    hand = model.con.execute("SELECT id FROM item WHERE price > 15 ORDER BY id").fetchall()
    assert sorted(asked.to_df()["id"]) == [row[0] for row in hand] == [2, 7, 8]
    # the flag the rule writes, read as plain SQL after the append: on the user's own
    # table it is kept in a table of the library's, one row an entity it holds for
    flagged = "SELECT source_id FROM rel_item_dear WHERE dear ORDER BY source_id"
    assert model.con.execute(flagged).fetchall() == hand
