"""The catalog rows one concept contributes to a full re-registration."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from dsl_stand_ins import member, relationship

from korvo_duckdb.compiler.catalog_entries import register_concept_entries
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Integer, String


class Rows:
    """A batch that keeps what it is given, in order, keyed as the real one is."""

    def __init__(self):
        self.rows: dict = {}

    def add(self, fn, params):
        key_length = 1 if fn in ("drev_register_concept", "drev_mark_concept_synthetic") else 2
        self.rows[(fn, *params[:key_length])] = (fn, *params)

    def of(self, fn):
        return [row[1:] for row in self.rows.values() if row[0] == fn]


class StandInConcept:
    """A concept as the rows read it: name, table, parents, own members, identity."""

    def __init__(self, name, extends=(), properties=None, identity=(), **fields):
        self._concept_name = name
        self.table_name = name.lower()
        self.extends = list(extends)
        self.properties = dict(properties or {})
        self._identity = {key: String for key in identity}
        self.__dict__.update(fields)

    def get_identity_scheme(self):
        return dict(self._identity)


def plain(column, exists=True, **fields):
    return member(
        is_concept_to_concept=False,
        column_name=column,
        _column_exists=lambda table, col: exists,
        **fields,
    )


def rows_of(concept, model=None):
    batch = Rows()
    failed = register_concept_entries(model or SimpleNamespace(), concept, batch)
    return batch, failed


@pytest.mark.parametrize(
    ("concept", "row"),
    [
        (StandInConcept("Thing"), ("Thing", "thing", "id", "")),
        (
            StandInConcept("Order", identity=["code", "n"], properties={"code": plain("code_col")}),
            ("Order", "order", "code_col,n", ""),
        ),
        (
            StandInConcept("Child", extends=[StandInConcept("A"), StandInConcept("B")]),
            ("Child", "child", "id", "A,B"),
        ),
    ],
    ids=["no identity", "key columns", "two parents"],
)
def test_the_concept_row(concept, row):
    batch, _ = rows_of(concept)
    assert batch.of("drev_register_concept") == [row]
    assert batch.of("drev_mark_concept_synthetic") == []


def test_a_cte_backed_concept_is_marked_synthetic():
    batch, _ = rows_of(StandInConcept("U", _is_cte_backed=True))
    assert batch.of("drev_mark_concept_synthetic") == [("U",)]


def test_inherited_members_in_ancestor_order_own_ones_winning():
    own_age = plain("years")
    grand = StandInConcept("G", properties={"g": plain("g")})
    parent = StandInConcept("P", extends=[grand], properties={"age": plain("age")})
    other = StandInConcept("O", properties={"o": plain("o")})
    child = StandInConcept(
        "C", extends=[parent, other], properties={"age": own_age, "c": plain("c")}
    )
    batch, failed = rows_of(child)
    assert batch.of("drev_register_property") == [
        ("C", "g", "g"),
        ("C", "age", "years"),
        ("C", "o", "o"),
        ("C", "c", "c"),
    ]
    assert failed is False


def test_an_inherited_column_the_subtypes_table_lacks_is_left_out():
    link = relationship(
        is_concept_to_concept=True,
        target_concept_name="P",
        mapped_to=ForeignKey("link"),
        _column_exists=lambda table, col: False,
    )
    parent = StandInConcept(
        "P",
        properties={
            "age": plain("age", exists=False),
            "link": link,
            "tag": plain("tag", exists=False, is_primitive_valued=True),
        },
    )
    child = StandInConcept("C", extends=[parent], properties={"own": plain("own", exists=False)})
    child_rows, _ = rows_of(child)
    parent_rows, _ = rows_of(parent)
    assert child_rows.of("drev_register_property") == [("C", "tag", "tag"), ("C", "own", "own")]
    assert child_rows.of("drev_register_relationship") == [("C", "link", "P", "FKT:link")]
    assert ("P", "age", "age") in parent_rows.of("drev_register_property")


@pytest.mark.parametrize(
    ("source", "fields", "mapping"),
    [
        ("A", {"mapped_to": ForeignKey("k")}, "FKT:k"),
        ("A", {"mapped_to": ForeignKey("k"), "fk_on_source": True}, "FK:k"),
        ("B", {"mapped_to": ForeignKey("k")}, "FK:k"),  # a relationship from B to B
        ("A", {"mapped_to": None, "column_name": "b_id"}, "FK:b_id"),
    ],
    ids=["key on target", "key on source", "to itself", "no mapping"],
)
def test_foreign_key_mapping_strings(source, fields, mapping):
    rel = relationship(is_concept_to_concept=True, target_concept_name="B", **fields)
    batch, _ = rows_of(StandInConcept(source, properties={"r": rel}))
    assert batch.of("drev_register_relationship") == [(source, "r", "B", mapping)]


def test_a_concept_valued_property_reads_its_key_column():
    prop = member(is_concept_to_concept=True, target_concept_name="B", mapped_to=ForeignKey("bk"))
    batch, _ = rows_of(StandInConcept("A", properties={"b": prop}))
    assert batch.of("drev_register_relationship") == [("A", "b", "B", "FK:bk")]


def test_relationship_properties_follow_each_relationship_once():
    rel = relationship(
        is_concept_to_concept=True,
        target_concept_name="B",
        mapped_to=ForeignKey("k"),
        properties={"since": object()},
        _algebraic_properties=["symmetric", "transitive"],
    )
    parent = StandInConcept("A", properties={"r": rel})
    batch, _ = rows_of(StandInConcept("Sub", extends=[parent]))
    rows_of_parent, _ = rows_of(parent)
    assert batch.of("drev_register_relationship") == [("Sub", "r", "B", "FKT:k")]
    expected = [("r", "since"), ("r", "symmetric"), ("r", "transitive")]
    assert batch.of("drev_register_relationship_property") == expected
    assert rows_of_parent.of("drev_register_relationship_property") == expected


def test_a_value_bridge_has_no_relationship_properties(model):
    item = model.Concept("Item")
    item.tag = model.Relationship(f"{item} tagged {String:tag}")
    item.tag.prop_obj.properties = {"since": object()}
    batch, _ = rows_of(item, model)
    assert batch.of("drev_register_relationship") == [
        ("Item", "tag", "", "JV:rel_item_tag:source_id:tag")
    ]
    assert batch.of("drev_register_relationship_property") == []


def test_a_bridge_with_unstated_key_formats_is_resolved_and_written_back(model):
    animal = model.Concept("Animal")
    model.Concept("Dog", extends=[animal], identify_by={"tag": Integer})
    given = JoinTable("feeds", "a", "b")
    rel = relationship(
        is_concept_to_concept=True,
        target_concept_name="Animal",
        source_concept_name="Animal",
        mapped_to=given,
        value_type="Float",
        value_column_name="",
        _concept_bridges={"Animal": given},
    )
    batch, _ = rows_of(StandInConcept("Animal", properties={"feeds": rel}), model)
    # An abstract concept with a separately keyed subtype stores "<Concept>:<key>" keys.
    assert batch.of("drev_register_relationship") == [
        ("Animal", "feeds", "Animal", "JT:feeds:a:b#value@qq")
    ]
    assert rel.mapped_to is not given and rel._concept_bridges["Animal"] is rel.mapped_to
    assert (rel.mapped_to.source_qualified, rel.mapped_to.target_qualified) == (True, True)
    assert (given.source_qualified, given.target_qualified) == (None, None)


def test_a_property_stored_in_a_bridge_has_its_value_column():
    prop = member(
        is_concept_to_concept=True,
        target_concept_name="B",
        mapped_to=JoinTable("ab", "s", "t", False, False),
        target_type=Integer,
        column_name=None,
    )
    batch, _ = rows_of(StandInConcept("A", properties={"weight": prop}))
    assert batch.of("drev_register_relationship") == [("A", "weight", "B", "JT:ab:s:t#weight")]


def test_a_failing_member_is_reported_and_the_others_still_registered(said):
    broken = member(column_name="x")  # lacks is_concept_to_concept
    concept = StandInConcept("A", properties={"a": plain("a"), "bad": broken, "z": plain("z")})
    batch, failed = rows_of(concept)
    assert failed is True
    assert batch.of("drev_register_property") == [("A", "a", "a"), ("A", "z", "z")]
    out = said()
    assert out.startswith("WARNING: failed to register property bad on A: ")
    assert out.count("\n") == 1


def test_a_failure_outside_the_members_propagates():
    concept = StandInConcept("A", properties={"a": plain("a")})
    concept.get_identity_scheme = lambda: 1 / 0
    with pytest.raises(ZeroDivisionError):
        rows_of(concept)


def test_a_cycle_of_parents_ends_the_walk():
    first = StandInConcept("First", properties={"a": plain("a")})
    second = StandInConcept("Second", extends=[first], properties={"b": plain("b")})
    first.extends = [second]
    batch, _ = rows_of(second)
    assert batch.of("drev_register_property") == [("Second", "a", "a"), ("Second", "b", "b")]
