"""Edge-field resolution: the table and key columns behind a relation."""

from __future__ import annotations

import pytest
from compiler_fixtures import build_world
from dsl_stand_ins import member, relationship

from korvo_duckdb.compiler.path_rewrite import resolve_edge_fields
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import String


@pytest.fixture
def w():
    return build_world()


def _friend_of(**fields):
    base = dict(name="friendOf", source_concept_name="Person", target_concept_name="Person")
    return relationship(**{**base, **fields})


def test_default_bridges_keep_the_relationship_names_case(w):
    assert resolve_edge_fields(_friend_of(mapped_to=None), w.model) == (
        "rel_person_friendOf_person", "source_id", "target_id",
    )  # fmt: skip
    unary = relationship(name="isActive", source_concept_name="Person", target_concept_name=None)
    assert resolve_edge_fields(unary, w.model) == ("rel_person_isActive", "source_id", None)
    odd_mapping = _friend_of(mapped_to=object())
    assert resolve_edge_fields(odd_mapping, w.model)[0] == "rel_person_friendOf_person"


def test_a_subtypes_own_bridge_is_used_when_asked_for(w):
    own = JoinTable("student_friends", "s_id", "f_id")
    declared = JoinTable("person_friends", "p_id", "f_id")
    rel = _friend_of(mapped_to=declared, _concept_bridges={"Student": own})
    assert resolve_edge_fields(rel, w.model, "Student") == ("student_friends", "s_id", "f_id")
    for concept_name in (None, "", "Teacher"):
        assert resolve_edge_fields(rel, w.model, concept_name) == ("person_friends", "p_id", "f_id")
    reference = PropertyReference(w.Person, "friendOf", rel)
    assert resolve_edge_fields(reference, w.model, "Student")[0] == "student_friends"


def test_properties_live_on_their_concepts_table_unless_joined(w):
    Concept(w.model, "Firm", identify_by={"code": String})
    employer = member(
        source_concept_name="Person", target_concept_name="Firm", column_name="employer_id",
        mapped_to=ForeignKey.__new__(ForeignKey),
    )  # fmt: skip
    assert resolve_edge_fields(employer, w.model) == ("person", "employer_id", "code")
    joined = member(mapped_to=JoinTable("person_firms", "p", "f"), source_concept_name="Person")
    assert resolve_edge_fields(joined, w.model) == ("person_firms", "p", "f")


def test_anything_else_is_refused_by_class_name(w):
    for value in (w.Person, w.Person.ref("p"), ForeignKey.__new__(ForeignKey)):
        with pytest.raises(ValueError) as raised:
            resolve_edge_fields(value, w.model)
        assert str(raised.value) == (
            "Unsupported relation type for path traversal: " + type(value).__name__
        )
