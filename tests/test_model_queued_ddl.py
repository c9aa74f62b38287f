"""A model's declarations send their DDL together, when anything could see it:
what is declared is there for every road to the database, a refusal names the
declaration at fault and takes it back, and DDL that may fail runs at once."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import warnings

import duckdb
import pandas as pd
import pytest

from korvo_duckdb.declaration_ddl import QueuedDdlError
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer, String


def _raw() -> duckdb.DuckDBPyConnection:
    return duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})


def _tables(con) -> set[str]:
    return {row[0] for row in con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}


def _declare_shop(model: Model):
    item = model.Concept("Item", identify_by={"code": String})
    item.price = model.Property(f"{item} has {Integer:price}")
    tag = model.Concept("Tag", identify_by={"label": String})
    item.tags = model.Relationship(f"{item} has {tag}")
    return item, tag


@pytest.mark.parametrize(
    "observe",
    [
        pytest.param(lambda m: _tables(m.con), id="statement through model.con"),
        pytest.param(lambda m: _tables(m.con.cursor()), id="cursor handed out"),
        pytest.param(lambda m: _tables(m.con.sql("SELECT 1") and m.con), id="sql member"),
    ],
)
def test_what_is_declared_is_there_for_every_road_through_the_model(observe):
    model = Model("shop", connection=_raw())
    item, _tag = _declare_shop(model)
    assert {"item", "tag", item.tags.prop_obj.table_name} <= observe(model)


def test_a_query_over_loaded_data_answers_as_hand_written_sql():
    model = Model("shop", connection=_raw())
    item, tag = _declare_shop(model)
    frame = pd.DataFrame({"code": ["a", "b", "c"], "price": [5, 12, 30]})
    model.define(item.new(code=model.data(frame).code, price=model.data(frame).price))
    got = model.where(item.price > 10).select(item.code, item.price).to_df()
    expected = model.con.execute("SELECT code, price FROM item WHERE price > 10").df()
    got = got.sort_values(list(got.columns)).reset_index(drop=True)
    expected = expected.sort_values(list(expected.columns)).reset_index(drop=True)
    assert got.values.tolist() == expected.values.tolist() == [["b", 12], ["c", 30]]


def test_declarations_reach_a_database_file_when_the_process_ends(tmp_path):
    path = tmp_path / "shop.duckdb"
    script = textwrap.dedent(
        f"""
        from korvo_duckdb import Integer, Model, String
        model = Model("shop", db_path={str(path)!r})
        item = model.Concept("Item", identify_by={{"code": String}})
        item.price = model.Property(f"{{item}} has {{Integer:price}}")
        """
    )
    subprocess.run([sys.executable, "-c", script], check=True, capture_output=True)
    con = duckdb.connect(str(path))
    columns = con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'item' ORDER BY column_index"
    ).fetchall()
    assert [c[0] for c in columns] == ["code", "price"]


def test_a_refused_queued_create_names_its_declaration_and_takes_it_back():
    raw = _raw()
    model = Model("shop", connection=raw)
    model.Concept("Tag", identify_by={"label": String})
    model.con.execute("SELECT 1").fetchall()
    # A transaction aborted behind the model's back refuses the queued DDL.
    raw.execute("BEGIN")
    with pytest.raises(duckdb.Error):
        raw.execute("SELECT * FROM no_such_table")
    item = model.Concept("Item", identify_by={"code": String})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        item.price = model.Property(f"{item} has {Integer:price}")
        with pytest.raises(QueuedDdlError, match=r"Concept\('Item'\)") as refused:
            model.con.execute("SELECT 1").fetchall()
    assert "Current transaction is aborted" in str(refused.value)
    assert "Item" not in model.concept_index
    assert any("'price'" in str(w.message) and "no storage" in str(w.message) for w in caught)
    model.con.execute("ROLLBACK")
    # nothing half-declared stays: the same declaration goes through now
    item = model.Concept("Item", identify_by={"code": String})
    item.price = model.Property(f"{item} has {Integer:price}")
    model.con.execute("INSERT INTO item VALUES ('a', 3)")
    assert model.where(item.price > 1).select(item.code).to_df()["code"].tolist() == ["a"]


def test_after_a_failed_statement_declarations_fail_where_they_are_made():
    model = Model("shop", connection=_raw())
    model.con.execute("BEGIN")
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT * FROM no_such_table")
    with pytest.raises(duckdb.TransactionException):
        model.Concept("Item", identify_by={"code": String})
    assert "Item" not in model.concept_index
    model.con.execute("ROLLBACK")


def test_a_column_type_duckdb_may_refuse_is_refused_at_its_declaration():
    model = Model("shop", connection=_raw())
    item = model.Concept("Item", identify_by={"code": String})
    with pytest.raises(ValueError, match=r"Number.size\(40,2\): the precision"):
        item.weight = model.Property(f"{item} has {{Primitive:Number.size(40,2):weight}}")
    columns = model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = 'item'"
    ).fetchall()
    assert [c[0] for c in columns] == ["code"]


def test_on_a_read_only_database_a_declaration_is_refused_where_it_is_made(tmp_path):
    path = str(tmp_path / "shop.duckdb")
    duckdb.connect(path).close()
    model = Model("shop", db_path=path, config={"access_mode": "READ_ONLY"})
    with pytest.raises(duckdb.Error, match="read-only"):
        model.Concept("Item", identify_by={"code": String})
    assert "Item" not in model.concept_index
