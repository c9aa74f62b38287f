"""A define of facts beside a rule settles the model once, after its load is
committed and its edges reported; a define that fails settles nothing and leaves
the data and derived rows as they were. Answers are checked against hand-written
SQL over the same rows."""

from __future__ import annotations

import duckdb
import pandas as pd
import pytest
from db_helpers import rows
from loader_world import edge_count

from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer, String
from tests.evaluation_probe import EvaluationProbe

MIRROR_SQL = "SELECT target_id, source_id FROM rel_node_link_node ORDER BY 1, 2"


def mirrored(model) -> list:
    return rows(model, "SELECT source_id, target_id FROM rel_node_mirror_node ORDER BY 1, 2")


def world(model):
    """Nodes 1-3 with links 1->2, 2->3 and a rule mirroring every link, settled."""
    N = model.Concept("Node", identify_by={"id": Integer})
    N.name = model.Property(f"{N} has {String:name}")
    N.link = model.Relationship(f"{N} links to {N:dst}")
    N.mirror = model.Relationship(f"{N} mirrors {N:dst}")
    model.define(N.new(id=1), N.new(id=2, link=1), N.new(id=3, link=2))
    a, b = N.ref(), N.ref()
    model.where(N.link(a, b)).define(N.mirror(b, a))
    model.flush_and_evaluate()
    assert mirrored(model) == rows(model, MIRROR_SQL) == [(1, 2), (2, 3)]
    return N


def test_a_define_settles_once_after_its_commit_and_edge_report(model):
    N = world(model)
    probe = EvaluationProbe(model)
    try:
        model.define(*(N.new(id=i, link=i - 1) for i in range(4, 8)))
    finally:
        probe.remove()
    # the rule already reads every fact of the define, with no settle asked for
    assert mirrored(model) == rows(model, MIRROR_SQL) == [(i, i + 1) for i in range(1, 7)]
    texts = [text for text, _ in probe.statements]
    evaluations = [i for i, text in enumerate(texts) if "drev_evaluate_datalog_rules" in text]
    assert len(evaluations) == 1
    last_write = max(
        i for i, text in enumerate(texts) if "drev_add_edge" in text or "COMMIT" in text
    )
    assert evaluations[0] > last_write
    assert not model.datalog_dirty


def test_a_deferred_define_settles_when_the_block_ends(model):
    N = world(model)
    probe = EvaluationProbe(model)
    try:
        with model.deferred_evaluation():
            model.define(N.new(id=4, link=3))
            assert probe.evaluations() == []
            assert model.datalog_dirty
        assert len(probe.evaluations()) == 1
    finally:
        probe.remove()
    assert mirrored(model) == rows(model, MIRROR_SQL) == [(1, 2), (2, 3), (3, 4)]


def test_a_define_that_fails_leaves_data_and_derived_rows_as_they_were(model):
    N = world(model)
    City = model.Concept("City", identify_by={"code": String})
    N.city = model.Relationship(f"{N} lives in {City:city}")
    links_before = edge_count(model)
    probe = EvaluationProbe(model)
    df = model.data(pd.DataFrame({"id": [4, 5], "to": [3, 4], "city": ["x", "nowhere"]}))
    try:
        with pytest.raises(ValueError, match="matching no City row: 'nowhere'"):
            model.define(N.new(id=df.id, link=df.to, city=df.city), City.new(code="x"))
        assert probe.evaluations() == []
    finally:
        probe.remove()
    assert rows(model, "SELECT id FROM node ORDER BY id") == [(1,), (2,), (3,)]
    assert rows(model, "SELECT count(*) FROM city") == [(0,)]
    assert mirrored(model) == rows(model, MIRROR_SQL) == [(1, 2), (2, 3)]
    assert edge_count(model) == links_before
    # the model goes on: the next define is read by the rule
    model.define(N.new(id=4, link=3))
    assert mirrored(model) == rows(model, MIRROR_SQL) == [(1, 2), (2, 3), (3, 4)]


@pytest.fixture
def adopted():
    """A model on a connection its caller still holds, and that connection."""
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    built = Model(connection=raw)
    yield built, raw
    raw.close()


@pytest.mark.parametrize("opener", ["model", "caller"])
def test_a_define_inside_an_open_transaction_joins_it(model, adopted, opener):
    # The caller's own handle opens the transaction unseen by the model.
    built, raw = (model, model.con) if opener == "model" else adopted
    N = world(built)
    raw.execute("BEGIN TRANSACTION")
    built.define(N.new(id=4, link=3), N.new(id=5, name="e"))
    assert raw.execute("SELECT count(*) FROM node").fetchall() == [(5,)]
    raw.execute("ROLLBACK")
    assert rows(built, "SELECT id FROM node ORDER BY id") == [(1,), (2,), (3,)]
    assert mirrored(built) == rows(built, MIRROR_SQL) == [(1, 2), (2, 3)]
    built.define(N.new(id=4, link=3))
    assert mirrored(built) == rows(built, MIRROR_SQL) == [(1, 2), (2, 3), (3, 4)]
