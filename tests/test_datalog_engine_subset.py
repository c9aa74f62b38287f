"""`drev_evaluate_datalog_rules(names)`: only the strata holding the named rules' heads
run; the rest stay as they were, and a bad list is refused naming the call."""

from __future__ import annotations

import json

import pytest

from korvo_duckdb.types import Integer


def _rows(con, table: str) -> list:
    return sorted(con.execute(f"SELECT * FROM {table}").fetchall())


def test_named_rules_run_alone_with_their_relation_s_other_writers(model):
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.back = model.Relationship(f"{node} links back to {node:dst}")
    node.near = model.Relationship(f"{node} is near {node:dst}")
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.near(a, b))
    model.where(node.back(a, b)).define(node.near(a, b))
    model.where(node.edge(a, b)).define(node.back(b, a))
    model.flush_and_evaluate()
    con = model.con._con  # without the proxy, which would settle every rule first
    con.execute("INSERT INTO node VALUES (1), (2), (3)")
    con.execute("INSERT INTO rel_node_edge_node VALUES (1, 2), (2, 3)")
    names = {
        writes: []
        for (writes,) in con.execute(
            "SELECT DISTINCT writes FROM drev_datalog_dependencies()"
        ).fetchall()
    }
    for rule, writes in con.execute(
        "SELECT rule_name, writes FROM drev_datalog_dependencies()"
    ).fetchall():
        names[writes].append(rule)
    near = next(rules for writes, rules in names.items() if "near" in writes)
    # One of near's two writers named: both run, and back (another stratum) does not.
    con.execute("SELECT drev_evaluate_datalog_rules(?)", [json.dumps(near[:1])]).fetchall()
    assert _rows(con, "rel_node_near_node") == [(1, 2), (2, 3)]
    assert _rows(con, "rel_node_back_node") == []
    con.execute("SELECT drev_evaluate_datalog_rules('[]')").fetchall()
    assert _rows(con, "rel_node_back_node") == []
    con.execute("SELECT drev_evaluate_datalog_rules()").fetchall()
    assert _rows(con, "rel_node_back_node") == [(2, 1), (3, 2)]
    assert _rows(con, "rel_node_near_node") == [(1, 2), (2, 1), (2, 3), (3, 2)]


@pytest.mark.parametrize(
    ("names", "message"),
    [
        ('["no such rule"]', "no rule named 'no such rule' is registered"),
        ("[1]", "must be a JSON array of strings"),
        ("rule", "must be a JSON array of strings"),
        (None, "rule names must not be NULL"),
    ],
)
def test_a_bad_list_of_names_is_refused(model, names, message):
    node = model.Concept("Node", identify_by={"id": Integer})
    node.edge = model.Relationship(f"{node} links to {node:dst}")
    node.near = model.Relationship(f"{node} is near {node:dst}")
    a, b = node.ref(), node.ref()
    model.where(node.edge(a, b)).define(node.near(a, b))
    model.flush_and_evaluate()
    with pytest.raises(
        Exception, match="drev_evaluate_datalog_rules: .*" + message.replace("(", r"\(")
    ):
        model.con._con.execute("SELECT drev_evaluate_datalog_rules(?::VARCHAR)", [names]).fetchall()
