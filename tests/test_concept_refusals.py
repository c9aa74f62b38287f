"""Declarations the readings cannot carry, or that fail half-way, leave nothing behind."""

from __future__ import annotations

import pytest
from engine_catalog import concept_names

from korvo_duckdb.types import Integer, String


def _tables(model) -> set:
    return {
        row[0] for row in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    }


def _columns(model, table) -> list:
    return [
        row[0]
        for row in model.con.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index",
            [table],
        ).fetchall()
    ]


@pytest.mark.parametrize("name", ["Line Item", "Café", "line-item", "", "a:b", "Odd\x00Name"])
def test_a_name_the_readings_cannot_carry_is_refused_and_leaves_nothing(model, name):
    before = _tables(model)
    with pytest.raises(ValueError, match=r"Concept\(") as caught:
        model.Concept(name)
    assert "table_name=" in str(caught.value)
    assert name not in model._concepts
    assert _tables(model) == before
    assert name not in concept_names(model.con)
    # A second identical call fails the same way: nothing half-made was kept.
    with pytest.raises(ValueError, match=r"Concept\("):
        model.Concept(name)


def test_a_table_name_may_hold_what_a_concept_name_may_not(model):
    item = model.Concept("LineItem", table_name="line item")
    product = model.Concept("Product", identify_by={"sku": String})
    item.product = model.Relationship(f"{item} refers to {product}")
    item.qty = model.Property(f"{item} has {Integer:qty}")
    assert "line item" in _tables(model)
    assert "qty" in _columns(model, "line item")
    bridge = item.product.table_name
    assert bridge and bridge in _tables(model)
    assert "refers_to" not in _columns(model, "line item")


@pytest.mark.parametrize(
    "reading",
    [
        "{Concept:Person} has {Integer[]}",
        "{Concept:Person} has {Primitive:Integer:x:extra}",
        "{Concept:Person} has {Concept:Line Item}",
        "{Concept:Person} has {Primitive:Integer:home town}",
    ],
)
@pytest.mark.parametrize("kind", ["Property", "Relationship"])
def test_a_brace_group_that_is_no_placeholder_is_refused(model, reading, kind):
    person = model.Concept("Person")
    before = _columns(model, "person")
    with pytest.raises(ValueError, match=kind + r"\(") as caught:
        getattr(model, kind)(reading)
    assert "placeholder" in str(caught.value)
    assert _columns(model, "person") == before
    assert set(person.properties) == set()


@pytest.mark.parametrize(
    "identify_by",
    [
        {"ID": Integer, "n": Integer},
        {"Id": String, "n": Integer},
        {"code": String, "CODE": String},
    ],
)
def test_identity_keys_that_collide_in_the_database_are_refused_before_anything(model, identify_by):
    before = _tables(model)
    for _ in range(2):
        with pytest.raises(ValueError, match=r"Concept\('Part', identify_by="):
            model.Concept("Part", identify_by=identify_by)
        assert "Part" not in model._concepts
        assert _tables(model) == before
    assert "Part" not in concept_names(model.con)


def test_a_declaration_that_fails_half_way_is_undone(model, monkeypatch):
    from korvo_duckdb import concept as concept_module

    def broken(*args, **kwargs):
        raise RuntimeError("the key's reading was refused")

    monkeypatch.setattr(concept_module, "_declare_identity_key", broken)
    with pytest.raises(RuntimeError, match="refused"):
        model.Concept("Part", identify_by={"code": String})
    assert "Part" not in model._concepts
    assert "part" not in _tables(model)
    assert "Part" not in concept_names(model.con)
    monkeypatch.undo()
    part = model.Concept("Part", identify_by={"code": String})
    assert set(part.properties) == {"code"} and "part" in _tables(model)
    assert "Part" in concept_names(model.con)


def test_a_table_the_user_made_is_kept_when_the_declaration_over_it_fails(model, monkeypatch):
    from korvo_duckdb import concept as concept_module

    model.con.execute("CREATE TABLE part (code VARCHAR PRIMARY KEY)").fetchall()
    model.con.execute("INSERT INTO part VALUES ('a')").fetchall()
    monkeypatch.setattr(
        concept_module, "_declare_identity_key", lambda *a: (_ for _ in ()).throw(KeyError("x"))
    )
    with pytest.raises(KeyError):
        model.Concept("Part", identify_by={"code": String})
    assert model.con.execute("SELECT code FROM part").fetchall() == [("a",)]
