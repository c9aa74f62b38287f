"""After a user's plain write the engine judges the keys over the written tables on their
rows alone, trusting that the tables kept the shape the keys were judged on. Any statement
through the model's connection that may change a table's shape, by `execute` or by `sql`,
makes the next judgement a full one again; a shape changed where the connection could not
see it fails the rows' statement, and the key is then judged in full as well."""

from __future__ import annotations

import json

import duckdb
import pytest
from evaluation_probe import EvaluationProbe

from korvo_duckdb import Integer, Model

EDGE = "rel_node_edge_node"


def _keys(model) -> int:
    text = model.con._con.execute("SELECT drev_catalog_json()").fetchall()[0][0]
    return json.loads(text)["counts"]["foreign_keys"]


def _modes(probe) -> list:
    """How each recheck judged: "rows" (rows alone), "tables" (named tables), or "all"."""
    out = []
    for text, args in probe.statements:
        if "drev_recheck_foreign_keys" in text:
            out.append("rows" if "'rows'" in text else "tables" if args else "all")
    return out


@pytest.fixture
def keyed():
    """Nodes and edges with a rule over the edges, and a key of the user's own: child.pid
    references parent.id. The rule's settle after a write judges the keys."""
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.back = model.Relationship(f"{node} links back to {node:dst}")
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.back(b, a))
    con = model.con
    con.execute("INSERT INTO node VALUES (1), (2)")
    con.execute(f"INSERT INTO {EDGE} VALUES (1, 2)")
    con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    con.execute("CREATE TABLE child (pid INTEGER)")
    con.execute("INSERT INTO parent VALUES (1), (2)")
    con.execute("INSERT INTO child VALUES (1)")
    model.select(node.id).to_df()  # registers the model's keys, judged on these rows
    con.execute("SELECT drev_register_fk('child', 'pid', 'parent', 'id')").fetchall()
    _settle_after_writing(model, "INSERT INTO child VALUES (2)")  # judged on rows alone next
    yield model, node
    model.con.close()


def _settle_after_writing(model, write: str) -> None:
    """`write`, then a sound write the rule reads, whose settle judges the keys."""
    for statement in (write, f"DELETE FROM {EDGE} WHERE source_id = 2"):
        model.con.execute(statement).fetchall()
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 1)").fetchall()
    model.flush_and_evaluate()


def _edges_answer(model) -> list:
    got = sorted(model.con._con.execute("SELECT * FROM rel_node_back_node").fetchall())
    expected = sorted(
        model.con._con.execute(
            f"SELECT e.target_id, e.source_id FROM {EDGE} e "
            "JOIN node s ON s.id = e.source_id JOIN node t ON t.id = e.target_id"
        ).fetchall()
    )
    return [got, expected]


def test_rows_alone_still_find_an_orphan_and_a_sound_write_keeps_the_key(keyed):
    model, node = keyed
    keys = _keys(model)
    probe = EvaluationProbe(model)
    model.con.execute("INSERT INTO child VALUES (2)")  # a sound write
    model.con.execute(f"INSERT INTO {EDGE} VALUES (2, 99)")  # an end without its node
    model.flush_and_evaluate()
    assert _modes(probe) == ["rows"]
    assert _keys(model) == keys - 1  # the edge's target key alone
    got, expected = _edges_answer(model)
    assert got == expected == [(1, 2), (2, 1)]


@pytest.mark.parametrize("run", ["execute", "sql"])
def test_a_parent_that_lost_its_key_through_the_models_connection_drops_the_key(keyed, run):
    """No row is an orphan: only a judgement of the tables' shape finds it."""
    model, _ = keyed
    keys = _keys(model)
    probe = EvaluationProbe(model)
    getattr(model.con, run)("DROP TABLE parent").fetchall()
    model.con.execute("CREATE TABLE parent (id INTEGER)")
    model.con.execute("INSERT INTO parent VALUES (1), (2)")
    _settle_after_writing(model, "INSERT INTO child VALUES (1)")
    assert _modes(probe)[0] == "all"
    assert _keys(model) == keys - 1


def test_a_column_renamed_unseen_fails_the_rows_statement_and_the_key_goes(keyed):
    model, _ = keyed
    keys = _keys(model)
    model.con._con.execute("ALTER TABLE child RENAME COLUMN pid TO parent_id")
    probe = EvaluationProbe(model)
    _settle_after_writing(model, "INSERT INTO child VALUES (1)")
    assert _modes(probe)[0] == "rows"
    assert _keys(model) == keys - 1


def test_the_rows_judgement_names_its_one_mode():
    con = Model().con
    with pytest.raises(duckdb.Error, match="the second argument must be 'rows', got 'shape'"):
        con.execute("SELECT drev_recheck_foreign_keys('[]', 'shape')").fetchall()
    assert con.execute("SELECT drev_recheck_foreign_keys('[\"x\"]', 'rows')").fetchone() == ("[]",)


def test_the_evaluation_judging_keys_names_its_arguments():
    con = Model().con
    evaluate = "SELECT drev_evaluate_datalog_rules(?, ?, ?)"
    with pytest.raises(duckdb.Error, match="rule names must be a JSON array of strings or 'all'"):
        con.execute(evaluate, ["reach", "[]", "[]"]).fetchall()
    with pytest.raises(duckdb.Error, match="the written tables must be a JSON array of strings"):
        con.execute(evaluate, ["all", "child", "[]"]).fetchall()
    assert con.execute(evaluate, ["[]", '["x"]', "[]"]).fetchone() == ("[]",)


# Keys over small tables are judged from their values read flat, larger ones by anti
# joins; both count orphans as SQL does (NULL is no orphan, a parent's NULL no parent).
@pytest.mark.parametrize("extra", [0, 5000], ids=["small tables", "large tables"])
@pytest.mark.parametrize("kind", ["INTEGER", "BIGINT", "VARCHAR"])
def test_rows_alone_count_orphans_as_sql_does(engine, kind, extra):
    con = engine
    con.execute(f"CREATE TABLE parent (id {kind} PRIMARY KEY)")
    con.execute(f"CREATE TABLE child (pid {kind}, other {kind})")
    con.execute(f"INSERT INTO parent SELECT CAST(range AS {kind}) FROM range(1, 4 + {extra})")
    con.execute("INSERT INTO child VALUES (1, 2), (3, NULL), (NULL, 1)")
    con.execute(f"INSERT INTO child SELECT CAST(range % 3 + 1 AS {kind}), NULL FROM range({extra})")
    for column in ("pid", "other"):
        con.execute(f"SELECT drev_register_fk('child', '{column}', 'parent', 'id')").fetchall()

    def recheck() -> dict:
        text = con.execute("SELECT drev_recheck_foreign_keys('[\"child\"]', 'rows')").fetchall()
        return {entry["params"][1]: entry["error"] for entry in json.loads(text[0][0])}

    assert recheck() == {}
    # orphans in one column only: a parent's key gone, child values never there, a NULL parent
    con.execute("DELETE FROM parent WHERE id = CAST(3 AS " + kind + ")")
    con.execute("INSERT INTO child VALUES (NULL, 99998), (NULL, 99999), (NULL, 2)")
    orphans = con.execute(
        "SELECT count(*) FROM child c WHERE c.other IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM parent p WHERE p.id = c.other)"
    ).fetchall()[0][0]
    pid_orphans = con.execute(
        "SELECT count(*) FROM child c WHERE c.pid IS NOT NULL "
        "AND NOT EXISTS (SELECT 1 FROM parent p WHERE p.id = c.pid)"
    ).fetchall()[0][0]
    dropped = recheck()
    assert orphans == 2 and sorted(dropped) == (["other", "pid"] if pid_orphans else ["other"])
    assert dropped["other"].endswith(f": {orphans} present values have no parent row")


def test_a_table_that_only_lost_rows_is_judged_as_a_parent_alone(keyed):
    """An orphan the connection did not see stays unjudged while the child only
    loses rows; a parent losing rows, or a row added to the child, judges it."""
    model, _ = keyed
    keys = _keys(model)
    model.con._con.execute("INSERT INTO child VALUES (99)")  # unseen: no write is marked
    recheck = "SELECT drev_recheck_foreign_keys(?, 'rows', ?)"
    assert model.con._con.execute(recheck, ['["child"]', '["child"]']).fetchone() == ("[]",)
    assert _keys(model) == keys
    _settle_after_writing(model, "DELETE FROM child WHERE pid = 1")
    assert _keys(model) == keys  # a child's delete orphans nothing: its key is not judged
    _settle_after_writing(model, "INSERT INTO child VALUES (2)")
    assert _keys(model) == keys - 1
    # as a parent, a table that only lost rows is judged
    model.con._con.execute("DELETE FROM child WHERE pid = 99")
    model.con._con.execute("SELECT drev_register_fk('child', 'pid', 'parent', 'id')").fetchall()
    assert _keys(model) == keys
    model.con._con.execute("DELETE FROM parent WHERE id = 2")
    dropped = model.con._con.execute(recheck, ['["parent"]', '["parent"]']).fetchone()[0]
    assert [entry["params"][0] for entry in json.loads(dropped)] == ["child"]
    with pytest.raises(duckdb.Error, match="the tables that only lost rows must be a JSON array"):
        model.con._con.execute(recheck, ['["parent"]', "parent"]).fetchall()
