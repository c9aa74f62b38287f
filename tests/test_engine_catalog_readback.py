"""drev_catalog_id and drev_catalog_json: which catalog a connection reaches and what it holds."""

from __future__ import annotations

import json

import duckdb

from korvo_duckdb.model_connection import load_sql


def one(con, sql, params=None):
    return con.execute(sql, params or []).fetchall()[0][0]


def test_the_json_lists_every_kind_of_entry(engine):
    for sql in (
        "SELECT drev_register_concept('Person', 'person', 'email', '')",
        "SELECT drev_register_concept('Employee', 'employee', 'email', 'Person')",
        "SELECT drev_mark_concept_synthetic('Employee')",
        "SELECT drev_register_property('Person', 'age', 'age_years')",
        "SELECT drev_register_relationship('Person', 'knows', 'Person', 'JT:k:s:t#w')",
        "SELECT drev_register_relationship('Person', 'tag', '', 'JV:t:s:v')",
        "SELECT drev_register_relationship_property('knows', 'symmetric')",
        "SELECT drev_register_view('adults', 'SELECT 1 AS \"x\"')",
        "SELECT drev_register_constraint('c', 'x > 1')",
    ):
        engine.execute(sql).fetchall()
    assert json.loads(one(engine, "SELECT drev_catalog_json()")) == {
        "concepts": [
            {
                "name": "Employee",
                "table": "employee",
                "keys": ["email"],
                "parents": ["Person"],
                "synthetic": True,
            },
            {
                "name": "Person",
                "table": "person",
                "keys": ["email"],
                "parents": [],
                "synthetic": False,
            },
        ],
        "properties": [{"concept": "Person", "name": "age", "column": "age_years"}],
        "relationships": [
            {"source": "Person", "name": "knows", "target": "Person", "mapping": "JT:k:s:t#w"},
            {"source": "Person", "name": "tag", "target": "", "mapping": "JV:t:s:v"},
        ],
        "views": {"adults": 'SELECT 1 AS "x"'},
        "constraints": {"c": "x > 1"},
        "counts": {"relationship_properties": 1, "datalog_rules": 0, "foreign_keys": 0},
    }
    engine.execute("SELECT drev_clear_catalog()").fetchall()
    cleared = json.loads(one(engine, "SELECT drev_catalog_json()"))
    assert cleared["concepts"] == cleared["relationships"] == [] and cleared["views"] == {}


def test_each_database_has_its_own_number_never_reused(drev_path, tmp_path):
    def open_engine(path=":memory:"):
        con = duckdb.connect(str(path), config={"allow_unsigned_extensions": True})
        con.execute(load_sql(drev_path))
        return con

    first, second = open_engine(), open_engine()
    ids = [one(first, "SELECT drev_catalog_id()"), one(second, "SELECT drev_catalog_id()")]
    assert one(first.cursor(), "SELECT drev_catalog_id()") == ids[0]
    first.close()
    ids.append(one(open_engine(), "SELECT drev_catalog_id()"))
    assert len(set(ids)) == 3

    on_file = open_engine(tmp_path / "one.duckdb")
    again = open_engine(tmp_path / "one.duckdb")  # the same database, loaded twice
    assert one(on_file, "SELECT drev_catalog_id()") == one(again, "SELECT drev_catalog_id()")
