"""An unconditional define on a query: the rule-conflict guard and the writers of literal facts."""

import pandas as pd
import pytest
from db_helpers import rows
from loader_world import bridge, people_with_rows

from korvo_duckdb.model_helpers import has_dataframe_wrapper
from korvo_duckdb.query import Query


@pytest.fixture
def world(model):
    return people_with_rows(model)


def test_facts_are_written_at_once_and_mark_data_dirty(model, world):
    P, C = world.Person, world.Company
    model._datalog_data_dirty = False
    model.datalog_dirty = False
    result = Query(model).define(
        P.new(id=4, name="Di"),
        P.lookup(id=4).age(44),
        P.knows(P.lookup(id=4), P.lookup(id=1)),
        P.lookup(id=4).employer(C.lookup(code="B")),
    )
    assert result is model and model.datalog_rules == []
    # Checked before any statement: the next one settles the (rule-less) model.
    assert model.datalog_dirty is True and model._datalog_data_dirty is True
    assert rows(model, "SELECT name, age, employer_id FROM person WHERE id = 4") == [
        ("Di", 44, "B")
    ]
    assert rows(model, f'SELECT * FROM "{bridge(P.knows, P)}"') == [(4, 1)]
    assert Query(model).define() is model


def test_a_rule_headed_relation_refuses_the_whole_define(model, world):
    P = world.Person
    model.define_facts(P.lookup(id=1).age(30))
    with pytest.raises(ValueError) as refused:
        Query(model).define(P.new(id=5), P.lookup(id=2).age(7), P.lookup(id=1).age(8))
    message = str(refused.value)
    assert message.startswith("An unconditional define() (no .where()) can't safely write to ")
    assert "property 'age'" in message and message.endswith("rather than losing to it.")
    # Nothing of the refused define; the standing fact's value only.
    assert rows(model, "SELECT id, age FROM person WHERE id = 5 OR age IS NOT NULL") == [(1, 30)]
    # Another relation with the same kind is not refused, nor is an entity creation.
    Query(model).define(P.lookup(id=2).name("Bea"), P.new(id=6))
    model.define_facts(P.knows(P.lookup(id=1), P.lookup(id=2)))
    with pytest.raises(ValueError, match="relationship 'knows'"):
        Query(model).define(P.knows(P.lookup(id=2), P.lookup(id=3)))


def test_an_unknown_consequence_is_reported_and_skipped(model, world, said):
    P = world.Person
    Query(model).define(P.age, P.new(id=8))
    assert said().endswith(
        "WARNING: run_raw_define() got an unrecognized consequence type 'PropertyReference'; "
        "skipping it (no insert/update applied for this consequence).\n"
    )
    assert rows(model, "SELECT count(*) FROM person WHERE id = 8") == [(1,)]


def test_data_frame_detection(model, world):
    P = world.Person
    frame = pd.DataFrame({"id": [1]})
    wrapped = model.data(frame)
    column = wrapped.id
    cases = [
        (None, False),
        ([], False),
        ({}, False),
        ({"a": 1, "b": frame["id"]}, True),
        ([[1, [column]]], True),
        (P.id == column, True),
        (~(P.id == column), False),
        (P.lookup(id=frame["id"]), True),
        (P.lookup(id=[frame["id"]]), False),
        (P.new(id=1, name=frame), True),
        (P.age(column), True),
        (P.knows(P, column), True),
        (P.id == 1, False),
    ]
    assert [has_dataframe_wrapper(value) for value, _ in cases] == [want for _, want in cases]
