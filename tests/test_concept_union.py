"""Union concepts: checks, names, the view, the registration and refused names."""

from __future__ import annotations

import pytest
from db_helpers import rows as _rows

from korvo_duckdb.concept_union import concept_union
from korvo_duckdb.model import Model
from korvo_duckdb.types import Integer, String


def _objects(model) -> list:
    return _rows(model, "SELECT table_name FROM information_schema.tables ORDER BY 1")


@pytest.fixture
def owners(model):
    individual = model.Concept("Individual", identify_by={"ssn": String})
    organization = model.Concept("Organization")
    _rows(
        model,
        "INSERT INTO individual VALUES ('i1'), ('i2'); INSERT INTO organization VALUES ('o1')",
    )
    return individual, organization


def test_a_union_is_a_view_backed_concept(model, owners):
    individual, organization = owners
    union = concept_union(individual, organization)
    assert union._concept_name == union.table_name == "union_individual_organization"
    assert model._concepts[union._concept_name] is union
    assert (union._is_cte_backed, union._is_concept_union, union._synced) == (True, True, False)
    assert union._union_members == {
        "Individual": ("individual", "ssn"),
        "Organization": ("organization", "id"),
    }
    assert list(union.properties) == ["id", "concept_type"]
    assert union.properties["concept_type"].column_name == "concept_type"
    assert sorted(_rows(model, "SELECT * FROM union_individual_organization")) == [
        ("i1", "Individual"),
        ("i2", "Individual"),
        ("o1", "Organization"),
    ]
    assert f"{union:owner}" == "{Concept:union_individual_organization:owner}"
    assert model._schema_dirty is True
    # Registered directly in the engine: a property on it is accepted.
    assert _rows(
        model, "SELECT drev_register_property('union_individual_organization', 'x', 'x')"
    ) == [(True,)]


def test_repeated_unions_take_the_next_free_name(model, owners):
    names = [concept_union(*owners)._concept_name for _ in range(3)]
    assert names == [
        "union_individual_organization",
        "union_individual_organization_2",
        "union_individual_organization_3",
    ]
    assert concept_union(*owners, name="")._concept_name == "union_individual_organization_4"
    assert concept_union(*owners, name="Owner")._concept_name == "Owner"
    assert concept_union(*owners, name="Owner")._concept_name == "Owner_2"


def test_refusals_come_before_any_statement(model, owners):
    individual, organization = owners
    pair = model.Concept("Pair", identify_by={"a": String, "b": Integer})
    other = Model(require_extension=False).Concept("Other")
    union = concept_union(individual, organization)
    before = _objects(model)
    cases = [
        ((), {}, ValueError, "^concept_union\\(...\\) requires at least 2 concept types, got 0$"),
        ((individual,), {}, ValueError, "got 1$"),
        ((individual, String, 5), {}, TypeError, "member String is not a concrete Concept"),
        ((individual, individual.ref("r")), {}, TypeError, "is not a concrete Concept"),
        (
            (union, individual),
            {},
            NotImplementedError,
            "of a concept_union \\('union_individual_organization'\\)",
        ),
        ((individual, pair), {}, ValueError, "member 'Pair' has a composite identify_by"),
        ((individual, other), {}, ValueError, "must all belong to the same Model$"),
        ((individual, individual), {}, ValueError, "received the same concept more than once$"),
        ((individual, organization), {"name": "has space"}, ValueError, "name must be made of"),
        ((individual, organization), {"name": "a}b"}, ValueError, "name must be made of"),
    ]
    for args, kwargs, error, pattern in cases:
        with pytest.raises(error, match=pattern):
            concept_union(*args, **kwargs)
    assert _objects(model) == before
    assert [c._concept_name for c in model.concepts][-1] == "union_individual_organization"


def test_colliding_ids_refuse_the_union_and_leave_nothing_behind(model):
    a = model.Concept("A", identify_by={"k": Integer})
    b = model.Concept("B", identify_by={"k": String})
    empty = concept_union(a, b, name="Empty")  # empty tables pass
    assert empty._concept_name == "Empty"
    _rows(model, "INSERT INTO a VALUES (7); INSERT INTO b VALUES ('7')")
    before = _objects(model)
    with pytest.raises(ValueError) as caught:
        concept_union(a, b)
    assert str(caught.value) == (
        "concept_union(A, B) members have 1 colliding id value(s) across their tables at "
        "declaration time -- union members must have disjoint identity values"
    )
    assert _objects(model) == before
    assert "union_a_b" not in model._concepts


def test_a_users_object_of_the_same_name_is_never_replaced(model, owners):
    _rows(model, "CREATE VIEW union_individual_organization AS SELECT 42 AS answer")
    _rows(model, "CREATE TABLE Owner (x INTEGER)")
    for kwargs, kind in (({}, "view"), ({"name": "owner"}, "table")):
        with pytest.raises(ValueError, match=f"already holds a {kind} of that name"):
            concept_union(*owners, **kwargs)
    assert _rows(model, "SELECT * FROM union_individual_organization") == [(42,)]
    assert "union_individual_organization" not in model._concepts


def test_a_view_left_by_an_earlier_model_is_replaced(tmp_path, monkeypatch):
    monkeypatch.delenv("DREV_DB_PATH", raising=False)
    path = str(tmp_path / "shop.duckdb")
    for _ in range(2):
        model = Model(db_path=path)
        try:
            individual = model.Concept("Individual", identify_by={"ssn": String})
            organization = model.Concept("Organization")
            union = concept_union(individual, organization)
            assert union._concept_name == "union_individual_organization"
        finally:
            model.con._con.close()
