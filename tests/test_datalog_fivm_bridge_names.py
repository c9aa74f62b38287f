"""The names incremental views of the rule bridge live under, the key field of
a rule's alias, and the model's record of registered views."""

from __future__ import annotations

from korvo_duckdb import String
from korvo_duckdb.compiler.datalog_fivm_bridge import (
    _fivm_property_view_name,
    _fivm_registry,
    _fivm_view_name,
    _pk_property,
    sync_fivm_bridge,
)
from korvo_duckdb.sql_text import quote_identifier


def test_view_names_keep_table_and_property_names_unchanged():
    assert _fivm_view_name("rel_edge") == "__fivm__rel_edge"
    assert _fivm_property_view_name("node", "dist") == "__fivm__node__dist"
    named = _fivm_view_name('we"ird')
    assert named == '__fivm__we"ird'
    assert quote_identifier(named) == '"__fivm__we""ird"'  # doubled only where written into SQL


def test_the_key_field_is_the_first_own_identifying_field_or_id(model):
    flight = model.Concept("Flight", identify_by={"code": String, "region": String})
    plain = model.Concept("Thing")
    f, t = flight.ref("f"), plain.ref("t")
    assert repr(_pk_property(f)) == repr(f.code)
    assert repr(_pk_property(t)) == repr(t.id)


def test_the_registry_is_made_once_and_only_when_there_is_something_to_register(model):
    sync_fivm_bridge(model, set())
    assert "_fivm_bridge_registered" not in model.__dict__
    registered = _fivm_registry(model)
    registered.add("__fivm__rel_edge")
    assert _fivm_registry(model) is registered
    assert model._fivm_bridge_registered == {"__fivm__rel_edge"}
