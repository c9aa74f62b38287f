"""Declaring runs its DDL and little else: existence and column questions are
answered from what the model's connection already knows."""

from __future__ import annotations

import re

import duckdb
import pytest

from korvo_duckdb import column_cache
from korvo_duckdb.model import Model
from korvo_duckdb.types import Float, Integer, String


class Recording:
    """A DuckDB connection that records the text of every statement it runs,
    each statement of a text that holds several on its own."""

    def __init__(self) -> None:
        self._raw = duckdb.connect(":memory:", config={"allow_unsigned_extensions": True})
        self.statements: list[str] = []
        self.calls = 0

    def execute(self, query, *args, **kwargs):
        text = query if isinstance(query, str) else str(query)
        self.calls += 1
        if ";" in text.rstrip().rstrip(";") and not args:
            self.statements.extend(s.query for s in self._raw.extract_statements(text))
        else:
            self.statements.append(text)
        return self._raw.execute(query, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._raw, name)


@pytest.fixture
def recorded(monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    con = Recording()
    model = Model("m", connection=con)
    con.statements.clear()
    yield model, con.statements
    con._raw.close()


def test_declaring_sends_its_ddl_and_a_constant_number_of_other_statements(recorded):
    model, statements = recorded
    concepts = []
    for i in range(12):
        concept = model.Concept(f"Thing{i}", identify_by={"id": Integer})
        concept.name = model.Property(f"{concept} has {String:name}")
        concept.size = model.Property(f"{concept} has {Float:size}")
        concepts.append(concept)
    for i, concept in enumerate(concepts):
        concept.precedes = model.Relationship(f"{concept} precedes {concepts[(i + 1) % 12]}")
    model.con.execute("SELECT 1").fetchall()
    ddl = [s for s in statements if re.match(r"\s*(create|alter)\b", s, re.IGNORECASE)]
    # tables, their columns made with them, bridges: each once
    assert len(ddl) == 12 + 12
    for i in range(12):
        (made,) = [s for s in ddl if f'"thing{i}" (' in s]
        assert '"name" VARCHAR' in made and '"size" DOUBLE' in made, made
    others = [s for s in statements if s not in ddl]
    assert len(others) <= 8, others
    # and what was declared is all there, registered with the engine
    tables = {r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}
    assert {f"thing{i}" for i in range(12)} <= tables
    assert {c.precedes.prop_obj.table_name for c in concepts} <= tables
    shape = model.con.execute(
        "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = 'thing3' "
        "ORDER BY column_index"
    ).fetchall()
    assert shape[:3] == [("id", "BIGINT"), ("name", "VARCHAR"), ("size", "DOUBLE")]


def test_tables_made_and_dropped_through_the_model_are_known_without_asking(model):
    assert not column_cache.table_exists(model, "late")
    model.con.execute("CREATE TABLE late (a INTEGER)").fetchall()
    assert column_cache.table_exists(model, "LATE")
    late = model.Concept("Late", identify_by={"a": Integer})
    assert late._table_pre_existed is True
    model.con.execute("DROP TABLE late").fetchall()
    assert not column_cache.table_exists(model, "late")


def test_a_table_lost_to_a_rollback_is_no_longer_known(model):
    model.con.execute("BEGIN").fetchall()
    model.Concept("Brief", identify_by={"a": Integer})
    assert column_cache.table_exists(model, "brief")
    model.con.execute("ROLLBACK").fetchall()
    assert not column_cache.table_exists(model, "brief")


def test_a_bridge_is_created_once_with_its_key_types(recorded):
    model, statements = recorded
    item = model.Concept("Item", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"n": Integer})
    item.has = model.Relationship(f"{item} has {tag}")
    bridge = item.has.prop_obj.table_name
    types = dict(
        model.con.execute(
            "SELECT column_name, data_type FROM duckdb_columns() WHERE table_name = ?", [bridge]
        ).fetchall()
    )
    assert types == {"source_id": "VARCHAR", "target_id": "BIGINT"}
    creates = [s for s in statements if s.lstrip().upper().startswith("CREATE TABLE")]
    assert len([s for s in creates if "rel_item" in s]) == 1
