"""Bridge mappings: mapping strings, per-concept bridges and hierarchy-global key qualification."""

import csv
from pathlib import Path
from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model

from korvo_duckdb.concept import Concept
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import (
    JoinTable,
    Relationship,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_column_cannot_be_qualified,
    concept_descendants,
    jt_mapping_string,
    resolve_bridge_qualification,
)
from korvo_duckdb.types import Integer, String

FIXTURE = Path(__file__).parent / "fixtures" / "mapping_strings.tsv"


def _bridge_rows():
    with open(FIXTURE, newline="") as f:
        for row in csv.reader(f, delimiter="\t"):
            if row and not row[0].startswith("#") and row[1] in ("JT", "JV"):
                yield row


BRIDGE_ROWS = list(_bridge_rows())


def _mapping_of(row):
    _, _, table, source, target, index_keys, _, source_q, target_q, _ = row
    return JoinTable(
        table,
        source,
        target,
        source_qualified=source_q == "q",
        target_qualified=target_q == "q",
        index_keys=index_keys.split(",") if index_keys else [],
    )


@pytest.mark.parametrize("row", BRIDGE_ROWS, ids=[row[0] for row in BRIDGE_ROWS])
def test_mapping_strings_of_the_shared_fixture(engine, row):
    expected, kind, value_column = row[0], row[1], row[6]
    built = jt_mapping_string(_mapping_of(row), prefix=kind, value_col=value_column or None)
    assert built == expected
    engine.execute("SELECT drev_register_concept('P', 'p', 'id', '')").fetchall()
    registered = engine.execute(
        "SELECT drev_register_relationship('P', 'r', 'P', ?)", [built]
    ).fetchall()
    assert registered == [(True,)]


def test_unset_and_absent_flags_write_no_qualification_part():
    assert jt_mapping_string(JoinTable("t", "s", "d")) == "JT:t:s:d"
    assert jt_mapping_string(JoinTable("t", "s", "d", None, True)) == "JT:t:s:d@-q"
    record = SimpleNamespace(table_name="t", source_key="s", target_key="d")
    assert jt_mapping_string(record, value_col="") == "JT:t:s:d"


def test_a_join_table_owns_a_copy_of_its_index_keys():
    keys = ["day"]
    mapping = JoinTable("t", "s", "d", index_keys=keys)
    keys.append("slot")
    assert (mapping.index_keys, mapping.source_qualified, mapping.target_qualified) == (
        ["day"],
        None,
        None,
    )


@pytest.mark.parametrize("separator", [":", ",", "!", "#", "@"])
@pytest.mark.parametrize(
    ("field", "build"),
    [
        ("table_name", lambda bad: JoinTable(bad, "s", "d")),
        ("source_key", lambda bad: JoinTable("t", bad, "d")),
        ("target_key", lambda bad: JoinTable("t", "s", bad)),
        ("index key", lambda bad: JoinTable("t", "s", "d", index_keys=["ok", bad])),
    ],
)
def test_names_that_would_split_a_mapping_string_are_refused(separator, field, build):
    bad = f"a{separator}b"
    with pytest.raises(ValueError) as raised:
        build(bad)
    assert str(raised.value).startswith(f"JoinTable {field} {bad!r} contains {separator!r}")
    assert str(raised.value).endswith("Rename it, e.g. 'a_b'.")


def test_empty_mapping_names_are_refused():
    with pytest.raises(ValueError, match="JoinTable table_name must be a non-empty name"):
        JoinTable("", "s", "d")
    with pytest.raises(ValueError, match="ForeignKey column_name 'a:b' contains ':'"):
        ForeignKey("a:b")


# -- per-concept bridges -------------------------------------------------------


@pytest.fixture
def m():
    model = make_model()
    for name in ("Item", "Book", "Tag"):
        Concept(model, name)
    return model


def test_bridge_for_prefers_concept_bridges_then_primitive_bridges_then_mapped_to(m):
    declared, book = JoinTable("t", "s", "d"), JoinTable("b", "s", "d")
    value = JoinTable("v", "s", "x")
    rel = Relationship(m, "{Concept:Item} tagged {Concept:Tag}", mapped_to=declared)
    assert (rel.bridge_for(), rel.bridge_for("Book")) == (declared, declared)
    rel._primitive_bridges = {"Book": value, "Tag": value}
    rel._concept_bridges = {"Book": book, "Tag": None}
    assert rel.bridge_for("Book") is book
    assert rel.bridge_for("Tag") is value
    assert rel.bridge_for("") is declared and rel.bridge_for(None) is declared


def test_primitive_bridge_mapping_per_concept(m):
    rel = Relationship(m, "{Concept:Item} costs {Primitive:Float:price}")
    assert rel.primitive_bridge_mapping() is None
    rel._primitive_bridges = {}
    assert rel.primitive_bridge_mapping("Item") is None
    rel._primitive_bridges = {
        "Item": JoinTable("rel_item_price", "source_id", "price"),
        "Book": JoinTable("rel_book_price", "source_id", "price", True, index_keys=["k1", "k2"]),
    }
    assert rel.primitive_bridge_mapping() == "JV:rel_item_price:source_id:price"
    assert rel.primitive_bridge_mapping("Book") == "JV:rel_book_price:source_id:price!k1,k2@q-"
    assert rel.primitive_bridge_mapping("Tag") is None


# -- hierarchies ---------------------------------------------------------------


def test_descendants_in_registry_order_through_stale_objects_and_cycles():
    model = make_model()
    root = Concept(model, "Root")
    child = Concept(model, "Child", extends=[root])
    other = Concept(model, "Other")
    grandchild = Concept(model, "Grandchild", extends=[child])
    stale = Concept(make_model(), "Root")  # an older object of the same concept name
    adopted = Concept(model, "Adopted", extends=[stale])
    assert concept_descendants(root) == [child, grandchild, adopted]
    assert concept_descendants(grandchild) == []
    looped_a = Concept(model, "LoopA")
    looped_b = Concept(model, "LoopB", extends=[looped_a])
    looped_a.extends.append(looped_b)
    assert concept_descendants(other) == []
    assert concept_descendants(SimpleNamespace(model=None)) == []


def test_qualification_follows_independent_key_assignment():
    model = make_model()
    assert bridge_endpoint_is_qualified(model, "Item") is False  # not declared
    item = Concept(model, "Item")  # abstract
    assert bridge_endpoint_is_qualified(model, "Item") is False  # no subtype yet
    Concept(model, "Book", extends=[item], identify_by={"isbn": String})
    assert bridge_endpoint_is_qualified(model, "Item") is True
    assert bridge_endpoint_is_qualified(model, "") is False
    assert bridge_endpoint_is_qualified(model, None) is False

    person = Concept(model, "Person", identify_by={"id": Integer})
    student = Concept(model, "Student", extends=[person])  # inherits the scheme
    assert bridge_endpoint_is_qualified(model, "Person") is False
    assert bridge_endpoint_is_qualified(model, "Student") is False  # no descendants
    Concept(model, "Tutor", extends=[student], identify_by={"badge": String})
    assert bridge_endpoint_is_qualified(model, "Person") is True
    assert bridge_endpoint_is_qualified(model, "Student") is True


@pytest.fixture
def bridges(model):
    model.con.execute(
        "CREATE TABLE loaded (src BIGINT, dst VARCHAR); CREATE TABLE texty (src TEXT)"
    ).fetchall()
    return model


@pytest.mark.parametrize(
    ("table", "column", "expected"),
    [
        ("loaded", "src", True),
        ("loaded", "dst", False),
        ("texty", "src", False),
        ("loaded", "missing", False),
        ("absent", "src", False),
        ("", "src", False),
        ("loaded", "", False),
    ],
)
def test_key_column_types_that_cannot_hold_global_keys(bridges, table, column, expected):
    assert bridge_key_column_cannot_be_qualified(bridges, table, column) is expected


def test_a_failing_column_lookup_knows_nothing():
    class Failing:
        def execute(self, *args):
            raise RuntimeError("connection closed")

    assert bridge_key_column_cannot_be_qualified(SimpleNamespace(con=Failing()), "t", "c") is False


@pytest.fixture
def library(model):
    item = model.Concept("Item")
    model.Concept("Book", extends=[item], identify_by={"isbn": String})
    model.Concept("Shelf", identify_by={"id": Integer})
    return model


def test_resolution_derives_only_unset_flags_and_never_changes_the_mapping(library):
    model = library
    fk = ForeignKey("shelf_id")
    assert resolve_bridge_qualification(model, fk, "Item", "Shelf") is fk
    assert resolve_bridge_qualification(model, None, "Item", "Shelf") is None

    stated = JoinTable("on_shelf", "item", "shelf", False, False)
    assert resolve_bridge_qualification(model, stated, "Item", "Item") is stated

    unset = JoinTable("on_shelf", "item", "shelf", index_keys=["slot"])
    resolved = resolve_bridge_qualification(model, unset, "Item", "Shelf")
    assert resolved is not unset
    assert (resolved.source_qualified, resolved.target_qualified) == (True, False)
    assert (resolved.table_name, resolved.source_key, resolved.target_key) == (
        "on_shelf",
        "item",
        "shelf",
    )
    assert resolved.index_keys == ["slot"] and resolved.index_keys is not unset.index_keys
    assert resolved._stated_qualification == (None, None)
    assert (unset.source_qualified, unset.target_qualified) == (None, None)
    assert not hasattr(unset, "_stated_qualification")

    half = JoinTable("on_shelf", "item", "shelf", source_qualified=False)
    assert resolve_bridge_qualification(model, half, "Item", "Item").source_qualified is False
    assert resolve_bridge_qualification(model, half, "Item", "Item").target_qualified is True


def test_a_resolved_copy_is_derived_again_from_the_model_of_the_day(library):
    model = library
    first = resolve_bridge_qualification(model, JoinTable("b", "s", "d"), "Shelf", "Item")
    assert (first.source_qualified, first.target_qualified) == (False, True)
    model.Concept("Alcove", extends=[model._concepts["Shelf"]], identify_by={"code": String})
    again = resolve_bridge_qualification(model, first, "Shelf", "Item")
    assert again is not first
    assert (again.source_qualified, again.target_qualified) == (True, True)


def test_an_existing_integer_key_column_stays_bare(library):
    library.con.execute("CREATE TABLE imported (item BIGINT, shelf BIGINT)").fetchall()
    resolved = resolve_bridge_qualification(
        library, JoinTable("imported", "item", "shelf"), "Item", "Shelf"
    )
    assert (resolved.source_qualified, resolved.target_qualified) == (False, False)


# -- stored keys ---------------------------------------------------------------


def test_stored_key_sql(engine):
    assert bridge_endpoint_key_sql("t.source_id", "Person", False) == "t.source_id"
    qualified = bridge_endpoint_key_sql("t.source_id", "Person", True)
    assert qualified == "concat('Person:', t.source_id)"
    quoted = bridge_endpoint_key_sql("t.k", "O'Brien", True)
    assert quoted == "concat('O''Brien:', t.k)"
    rows = engine.execute(f"SELECT {quoted} FROM (SELECT 7 AS k) AS t").fetchall()
    assert rows == [("O'Brien:7",)]
