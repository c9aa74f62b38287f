"""After a user's write the engine judges again only the foreign keys over the tables
written; a write whose table is unknown, or a table dropped or altered, judges them all.
Whichever way, a key the write broke is dropped before the next query."""

from __future__ import annotations

import json

import pandas as pd
from evaluation_probe import EvaluationProbe

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"


def _keys(model) -> int:
    text = model.con._con.execute("SELECT drev_catalog_json()").fetchone()[0]
    return json.loads(text)["counts"]["foreign_keys"]


def _rechecks(probe) -> list:
    """The tables each recheck was asked about, or "all"."""
    out = []
    for text, args in probe.statements:
        if "drev_recheck_foreign_keys" in text:
            params = args[0] if args else None
            out.append(sorted(json.loads(params[0])) if params else "all")
    return out


def _model():
    """Nodes and edges with a rule over the edges: the rule's settle after a write
    synchronises the engine's catalog, which judges the keys."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.back = model.Relationship(f"{node} links back to {node:dst}")
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.back(b, a))
    model.con.execute("CREATE TABLE notes (x INTEGER)")
    model.con.execute("INSERT INTO node VALUES (1), (2)")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 2)")
    model.select(node.id).to_df()  # registers the keys, judged on these rows
    return model, node


def test_only_the_keys_over_written_tables_are_judged_and_broken_ones_still_drop():
    model, node = _model()
    keys = _keys(model)
    assert keys > 0
    probe = EvaluationProbe(model)
    model.con.execute("INSERT INTO notes VALUES (1)")
    model.select(node.id).to_df()
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 99)")  # an orphan end
    answer = sorted(model.select(node.id).to_df()["id"].tolist())
    # each question judges the keys over the tables written before it, once
    assert _rechecks(probe) == [["notes"], [EDGE]]
    assert answer == [1, 2]
    assert _keys(model) < keys  # the broken key went before the query compiled


def test_a_dropped_table_or_an_unknown_write_judges_every_key():
    model, node = _model()
    probe = EvaluationProbe(model)
    model.con.execute("DROP TABLE notes")
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 1)")
    model.select(node.id).to_df()
    model.con.execute("INSERT INTO node VALUES (3); INSERT INTO node VALUES (4)")
    model.select(node.id).to_df()
    assert _rechecks(probe) == ["all", "all"]


def test_a_new_models_first_question_judges_only_the_keys_over_what_it_wrote():
    """A model that opened its connection judged each key as it registered it:
    its first question judges the keys over the tables written since (a frame
    given to `model.data` among them), and an orphan written still drops its key."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    tag = model.Concept("Tag", identify_by={"id": Integer})
    tag.on = model.Property(f"{tag} on {node}")
    model.con.execute("SELECT 1").fetchall()  # the declarations' keys are registered
    keys = _keys(model)
    probe = EvaluationProbe(model)
    rows = model.data(pd.DataFrame({"id": [1, 2]}))
    model.define(node.new(id=rows.id))
    model.con.execute(f"INSERT INTO {EDGE} VALUES (1, 99)")  # an orphan end
    answer = sorted(model.select(node.id).to_df()["id"].tolist())
    first = _rechecks(probe)[0]
    assert first != "all" and {"node", EDGE} <= set(first) and "tag" not in first
    assert answer == [1, 2]
    assert _keys(model) < keys  # the broken key went before the query compiled
