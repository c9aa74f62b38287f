"""A nested `.new(...)` given to a field names an entity by its identity.

Stored in a column that holds another concept's key, it is that entity's key
(one part or the text of a composite); given to a field that holds plain
values, it is refused by name, never written as the object's display text.
"""

from __future__ import annotations

import re

import pytest

from korvo_duckdb import Integer, String


@pytest.fixture
def shop(model):
    Part = model.Concept("Part", identify_by={"code": String})
    Bin = model.Concept("Bin", identify_by={"aisle": Integer, "shelf": Integer})
    Sale = model.Concept("Sale", identify_by={"key": Integer})
    Sale.part = model.Property(f"{Sale} of {Part:part}")
    Sale.bin = model.Property(f"{Sale} from {Bin:bin}")
    Sale.note = model.Property(f"{Sale} noted {String:note}")
    model.define(Part.new(code="a"), Part.new(code="b"), Bin.new(aisle=1, shelf=2))
    return model, Part, Bin, Sale


def test_nested_creation_stores_the_named_entity(shop):
    model, Part, Bin, Sale = shop
    model.define(Sale.new(key=1, part=Part.new(code="b"), bin=Bin.new(aisle=1, shelf=2)))
    got = model.where(Sale.part(Part), Sale.bin(Bin)).select(Sale.key, Part.code, Bin.shelf).to_df()
    assert [tuple(r) for r in got.itertuples(index=False)] == [(1, "b", 2)]


@pytest.mark.parametrize(
    ("field", "nested", "message"),
    [
        (
            "note",
            {"code": "a"},
            "Sale.new(note=...) was given a Part.new(...), but 'note' holds values",
        ),
        ("part", {}, "with no literal 'code' -- there is no id to write into the column 'part_id'"),
    ],
)
def test_nested_creation_refused_where_it_names_no_entity(shop, field, nested, message):
    model, Part, Bin, Sale = shop
    with pytest.raises(ValueError, match=re.escape(message)):
        model.define(Sale.new(key=2, **{field: Part.new(**nested)}))
    assert model.con.execute("SELECT count(*) FROM sale").fetchone() == (0,)
