"""Loose arguments to the model's data sources are refused with an error naming the call."""

from __future__ import annotations

import pytest

from korvo_duckdb.types import String


@pytest.mark.parametrize(
    ("bounds", "error", "words"),
    [
        ((1.9,), ValueError, "1.9"),
        ((0, 2.5), ValueError, "2.5"),
        ((True,), TypeError, "True"),
        ((0, 5, False), TypeError, "False"),
        (("3",), TypeError, "'3'"),
        ((float("nan"),), ValueError, "nan"),
    ],
)
def test_range_refuses_bounds_that_are_not_whole_numbers(model, bounds, error, words):
    with pytest.raises(error, match=r"range\(") as caught:
        model.range(*bounds)
    assert words in str(caught.value)
    assert model.range(2).name == "drev_range_1"


@pytest.mark.parametrize("name", ["a.b.c.d", "", "a..b", "x\x00y"])
def test_table_refuses_a_name_it_cannot_resolve(model, name):
    with pytest.raises(ValueError, match=r"Model\.Table\("):
        model.Table(name)


@pytest.mark.parametrize(
    "declare",
    [
        lambda m: m.Concept("Part", table_name="pa\x00rt"),
        lambda m: m.Concept("Part", identify_by={"co\x00de": String}),
        lambda m: m.Property(f"{m.Concept('Part')} has {String:x}", column_name="c\x00"),
    ],
    ids=["table", "key", "column"],
)
def test_a_nul_byte_in_a_name_is_refused_before_anything_is_declared(model, declare):
    with pytest.raises(ValueError, match="NUL"):
        declare(model)
    tables = model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
    assert all("\x00" not in row[0] for row in tables)
