"""A model's compile state: one owner, changed only through its methods."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from korvo_duckdb import Model, node_kinds
from korvo_duckdb.compile_state import NEVER_SYNCED, CompileState, compile_state_of


def test_the_models_attributes_are_views_of_its_compile_state() -> None:
    model = Model.__new__(Model)  # bare: the state is made on first need
    state = model.compile_state
    model._schema_dirty = False
    model.datalog_dirty = True
    assert (state.schema_dirty, state.rules_dirty, state.rule_data_dirty) == (False, True, True)
    state.rules_evaluated()
    assert (model.datalog_dirty, model._datalog_data_dirty) == (False, False)
    with model.rule_only_change():
        model.datalog_dirty = True
    assert (model.datalog_dirty, model._datalog_data_dirty) == (True, False)
    assert model.compile_state is state


def test_a_temporary_registration_leaves_the_schema_flag_as_found_even_when_it_fails() -> None:
    state = CompileState()
    state.schema_synced(3)
    with pytest.raises(RuntimeError), state.schema_flag_kept():
        state.schema_changed()
        raise RuntimeError("registration failed")
    assert (state.schema_dirty, state.synced_epoch) == (False, 3)
    state.sync_lost()
    assert (state.schema_dirty, state.synced_epoch) == (True, NEVER_SYNCED)


def test_a_stand_in_model_is_given_one_state_and_keeps_it() -> None:
    stand_in = SimpleNamespace()
    assert compile_state_of(stand_in) is compile_state_of(stand_in)


def test_node_kinds_refuse_an_unknown_class_and_match_nothing_before_registration() -> None:
    class Stranger:
        pass

    with pytest.raises(ValueError, match="'Stranger' is not one of"):
        node_kinds.registers_kind(Stranger)
    assert not isinstance(object(), node_kinds._NotYetDefined)
    assert node_kinds.is_kind(Model.__new__(Model), "Concept") is False
