"""Integer range tables: plain ranges and one range per row of a concept."""

from __future__ import annotations

import pytest
from db_helpers import rows as _rows

from korvo_duckdb import compiler
from korvo_duckdb.types import Integer

ARITY_MESSAGE = (
    "range() takes 1 to 3 integer arguments: (stop) / (start, stop) / (start, stop, step)"
)


def _values(wrapper) -> list:
    return wrapper.df["range"].tolist()


@pytest.mark.parametrize(
    ("bounds", "expected"),
    [
        ((5,), [0, 1, 2, 3, 4]),
        ((2, 5), [2, 3, 4]),
        ((10, 0, -3), [10, 7, 4, 1]),
        ((3, 3), []),
        ((2.0,), [0, 1]),
        ((-2.0, 1), [-2, -1, 0]),
    ],
)
def test_plain_ranges(model, bounds, expected):
    wrapper = model.range(*bounds)
    assert wrapper.name == "drev_range_1" and wrapper._model is model
    assert list(wrapper.df.columns) == ["range"]
    assert _values(wrapper) == expected
    assert [row[0] for row in _rows(model, 'SELECT * FROM "drev_range_1"')] == expected


@pytest.mark.parametrize("bounds", [(), (1, 2, 3, 4)])
def test_one_to_three_bounds_or_nothing_happens(model, bounds):
    with pytest.raises(ValueError) as caught:
        model.range(*bounds)
    assert str(caught.value) == ARITY_MESSAGE
    assert model.range(1).name == "drev_range_1"


@pytest.mark.parametrize("kind", ["TABLE", "VIEW"])
def test_a_leftover_range_table_or_view_is_replaced(model, kind):
    body = "(x INTEGER)" if kind == "TABLE" else "AS SELECT 1 AS x"
    model.con.execute(f"CREATE {kind} drev_range_1 {body}").fetchall()
    assert _values(model.range(2)) == [0, 1]


@pytest.fixture
def shifts(model):
    """Shifts 1..3 with a first day and a length; shift 3 has an empty range."""
    shift = model.Concept("Shift", table_name="shifts", identify_by={"id": Integer})
    model.Property(f"{shift} starts on {Integer:first}")
    model.Property(f"{shift} lasts {Integer:days}")
    model.Property(f"{shift} steps by {Integer:step}")
    model.con.execute(
        "INSERT INTO shifts (id, first, days, step) VALUES (1, 0, 3, 1), (2, 5, 9, 2), (3, 4, 4, 1)"
    ).fetchall()
    return shift


def _pairs(wrapper) -> list:
    return sorted(map(tuple, wrapper.df[["id", "range"]].values.tolist()))


def test_one_range_per_concept_row_keyed_by_its_identity(model, shifts):
    assert model.range(1).name == "drev_range_1"
    wrapper = model.range(0, shifts.days, 2)
    assert wrapper.name == "drev_range_2"
    assert list(wrapper.df.columns) == ["id", "range"]
    assert _pairs(wrapper) == [
        (1, 0),
        (1, 2),
        (2, 0),
        (2, 2),
        (2, 4),
        (2, 6),
        (2, 8),
        (3, 0),
        (3, 2),
    ]
    assert sorted(_rows(model, 'SELECT * FROM main."drev_range_2"')) == _pairs(wrapper)
    assert model.range(2).name == "drev_range_3"


def test_property_steps_references_and_empty_rows(model, shifts):
    s = shifts.ref("s")
    wrapper = model.range(s.first, shifts.days, shifts.step)
    assert _pairs(wrapper) == [(1, 0), (1, 1), (1, 2), (2, 5), (2, 7)]
    empty = model.range(shifts.first, shifts.first)
    assert list(empty.df.columns) == ["id", "range"] and empty.df.empty


def test_bounds_from_two_concepts_are_refused(model, shifts):
    crew = model.Concept("Crew", identify_by={"id": Integer})
    model.Property(f"{crew} has {Integer:size}")
    with pytest.raises(ValueError) as caught:
        model.range(shifts.first, crew.size)
    assert str(caught.value) == (
        "range() bounds reference more than one concept (Shift, Crew), so there is no "
        "single row set to generate a range per. Use bounds from one concept, or build the "
        "combination explicitly with model.data()."
    )


def test_a_concept_without_identity_is_refused_before_a_number_is_taken(model):
    task = model.Concept("Task")
    model.Property(f"{task} has {Integer:hours}")
    with pytest.raises(ValueError, match="^range\\(\\) needs Task to have an identity so"):
        model.range(task.hours)
    assert model.range(1).name == "drev_range_1"


def _compiled_as(monkeypatch, sql: str) -> None:
    monkeypatch.setattr(compiler, "compile_query", lambda query: sql, raising=False)


def test_a_computed_bound_is_lifted_from_its_compiled_select(model, shifts, monkeypatch):
    _compiled_as(monkeypatch, 'SELECT ("shifts"."days" - 1) AS "v" FROM "shifts"')
    wrapper = model.range(shifts.days - 1)
    assert _pairs(wrapper) == [
        (1, 0),
        (1, 1),
        (2, 0),
        (2, 1),
        (2, 2),
        (2, 3),
        (2, 4),
        (2, 5),
        (2, 6),
        (2, 7),
        (3, 0),
        (3, 1),
        (3, 2),
    ]


@pytest.mark.parametrize(
    "compiled",
    [
        'SELECT "shifts"."days" AS "v" FROM "shifts" WHERE "shifts"."id" > 1',
        'SELECT "s"."days" AS "v" FROM "shifts" AS "s"',
        'SELECT "shifts"."days" FROM "shifts" JOIN "crew" ON true',
        'SELECT (SELECT max(days) FROM "shifts") AS "v" FROM "shifts"',
        "SELECT 1",
    ],
)
def test_a_compiled_bound_of_another_shape_is_refused(model, shifts, monkeypatch, compiled):
    _compiled_as(monkeypatch, compiled)
    with pytest.raises(
        ValueError, match=r"^range\(\) could not evaluate the bound .* against its concept$"
    ):
        model.range(shifts.days - 1)
    assert model.range(1).name == "drev_range_1"


def test_a_computed_bound_needs_the_compiler(model, shifts, monkeypatch):
    monkeypatch.delattr(compiler, "compile_query", raising=False)
    with pytest.raises(NotImplementedError, match="needs the query compiler"):
        model.range(shifts.days - 1)
