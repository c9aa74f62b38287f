"""Relationship calls and the rewrite of navigated endpoints into variables."""

from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.concept import Concept, ConceptReference
from korvo_duckdb.expression import PropertyReference, RelationshipCall
from korvo_duckdb.types import Float


@pytest.fixture
def w():
    """Stages have a base board; vpt links boards; Edge is weighted."""
    model = make_model()
    stage = Concept(model, "Stage")
    board = Concept(model, "Board")
    stage.base = relationship(is_concept_to_concept=True, target_concept_name="Board")
    stage.orphan = relationship(is_concept_to_concept=True, target_concept_name="Ghost")
    stage.weight = member(target_type=Float)
    stage.label_text = member(target_type="String", target_concept_name=None)
    return SimpleNamespace(
        model=model,
        Stage=stage,
        Board=board,
        s=stage.ref("s"),
        bh=board.ref("bh"),
        vpt=relationship(name="vpt", is_concept_to_concept=True),
    )


def test_navigated_endpoint_becomes_a_variable_named_from_the_navigation(w):
    navigation = w.s.base
    call = RelationshipCall(w.vpt, (w.bh, navigation))
    endpoint = call.args[1]
    assert type(call.args) is list and call.args[0] is w.bh
    assert type(endpoint) is ConceptReference and endpoint.concept is w.Board
    assert endpoint.alias == "__nav_s_base"
    assert endpoint.relationship_path is navigation
    assert call.is_optional is False


def test_navigation_from_a_concept_is_named_from_the_concept(w):
    call = RelationshipCall(w.vpt, (w.Stage.base, w.bh))
    assert call.args[0].alias == "__nav_Stage_base"


def test_target_properties_named_like_operations_do_not_change_the_variable(w):
    w.Board.name = member(target_type="String")
    w.Board.ref = member(target_type="String")
    call = RelationshipCall(w.vpt, (w.s.base, w.bh))
    assert type(call.args[0]) is ConceptReference and call.args[0].alias == "__nav_s_base"


def test_only_the_two_endpoints_are_rewritten(w):
    weight = w.s.weight
    call = RelationshipCall(w.vpt, (w.bh, w.bh, weight))
    assert call.args[2] is weight
    third = RelationshipCall(w.vpt, (w.bh, w.bh, w.s.base)).args[2]
    assert type(third) is PropertyReference


@pytest.mark.parametrize("step", ["weight", "label_text"])
def test_navigation_without_a_target_concept_stays_as_written(w, step):
    navigation = getattr(w.s, step)
    assert RelationshipCall(w.vpt, (navigation, w.bh)).args[0] is navigation


def test_unresolvable_navigation_leaves_every_endpoint_as_written(w):
    written = (w.s.base, w.s.orphan)
    call = RelationshipCall(w.vpt, written)
    assert call.args is written


def test_relationship_over_one_concept_keeps_the_callers_arguments(w):
    written = (w.s.base,)
    flag = relationship(name="is_active", is_concept_to_concept=False)
    assert RelationshipCall(flag, written).args is written
    assert type(RelationshipCall(SimpleNamespace(name="graph_algo"), written).args) is list


def test_optional_marks_a_new_node_and_display_is_unchanged(w):
    edge = relationship(name="Edge")
    call = RelationshipCall(edge, (w.s, w.bh))
    optional = call.optional()
    assert optional is not call and optional.is_optional is True and call.is_optional is False
    assert optional.args is call.args
    assert repr(call) == "Edge(s, bh)"
    assert repr(RelationshipCall(edge, ())) == "Edge()"
    assert RelationshipCall(edge, ()).args == []
