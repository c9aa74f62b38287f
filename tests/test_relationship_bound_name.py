"""A relationship bound under another name than its reading's gets one bridge,
under the bound name; one never bound still gets its bridge before anything
needs it; members declared before their target, or before a subtype, still get
their storage when the other concept arrives."""

from __future__ import annotations

import pandas as pd

from korvo_duckdb.concept import Concept
from korvo_duckdb.types import Integer, String


def tables(model) -> set[str]:
    return {r[0] for r in model.con.execute("SELECT table_name FROM duckdb_tables()").fetchall()}


def bridges(model) -> set[str]:
    return {name for name in tables(model) if name.startswith("rel_")}


def test_a_relationship_bound_under_another_name_has_one_bridge_that_answers(model):
    item = model.Concept("Item", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"n": Integer})
    item.tags = model.Relationship(f"{item} has {tag}")
    assert bridges(model) == {"rel_item_tags_tag"}
    assert item.tags.prop_obj.table_name == "rel_item_tags_tag"

    model.define(tag.new(n=1), tag.new(n=2), tag.new(n=3))
    model.define(item.new(code="a", tags=tag.lookup(n=1)), item.new(code="b", tags=2))
    model.define(item.new(code="a", tags=3))
    stored = model.con.execute("SELECT * FROM rel_item_tags_tag ORDER BY ALL").fetchall()
    assert stored == [("a", 1), ("a", 3), ("b", 2)]
    assert bridges(model) == {"rel_item_tags_tag"}

    i, t = item.ref(), tag.ref()
    got = model.where(item.tags(i, t)).select(i.code, t.n).to_df()
    expected = model.con.execute(
        "SELECT i.code, t.n FROM item i JOIN rel_item_tags_tag b ON b.source_id = i.code "
        "JOIN tag t ON t.n = b.target_id"
    ).df()
    key = list(got.columns)
    pd.testing.assert_frame_equal(
        got.sort_values(key).reset_index(drop=True),
        expected.set_axis(key, axis=1).sort_values(key).reset_index(drop=True),
        check_dtype=False,
    )


def test_an_unbound_relationship_gets_its_bridge_before_anything_needs_it(model):
    item = model.Concept("Item", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"n": Integer})
    first = model.Relationship(f"{item} has {tag}")
    # read through its mapping
    assert first.mapped_to.table_name == "rel_item_has_tag"
    second = model.Relationship(f"{item} mentions {tag}")
    # the next statement through the model's connection
    assert "rel_item_mentions_tag" in tables(model)
    model.Relationship(f"{item} cites {tag}")
    # the next declaration
    model.Concept("Note", identify_by={"n": Integer})
    assert bridges(model) == {"rel_item_has_tag", "rel_item_mentions_tag", "rel_item_cites_tag"}
    assert second.bridge_for("Item").table_name == "rel_item_mentions_tag"


def test_a_relationship_bound_on_another_concept_keeps_the_bridge_of_its_own(model):
    item = model.Concept("Item", identify_by={"code": String})
    tag = model.Concept("Tag", identify_by={"n": Integer})
    rel = model.Relationship(f"{item} has {tag}")
    tag.owners = rel
    assert "rel_item_has_tag" in bridges(model)


def test_members_find_a_target_declared_after_them(model):
    item = model.Concept("Item", identify_by={"code": String})
    item.maker = model.Relationship(f"{item} made by {{Concept:Maker}}")
    item.origin = model.Property(f"{item} comes from {{Concept:Maker:origin}}")
    assert not any(name.endswith("_maker") for name in bridges(model))
    model.Concept("Maker", identify_by={"n": Integer})
    assert "rel_item_maker_maker" in bridges(model)
    columns = {r[0] for r in model.con.execute("DESCRIBE item").fetchall()}
    assert "origin_id" in columns


def test_a_concept_given_a_parent_in_place_receives_its_members(model):
    base = model.Concept("Base", identify_by={"n": Integer})
    leaf = model.Concept("Leaf", identify_by={"n": Integer})
    leaf.extends.append(base)  # no concept of the model had a parent before
    base.size = model.Property(f"{base} has {Integer:size}")
    columns = {r[0] for r in model.con.execute("DESCRIBE leaf").fetchall()}
    assert "size" in columns
    assert "size" in leaf.properties


def test_a_stand_in_member_map_still_finds_its_target(model):
    item = model.Concept("Item", identify_by={"code": String})
    item.maker = model.Relationship(f"{item} made by {{Concept:Maker}}")
    item.properties = dict(item.properties)  # a plain map the model's index does not follow
    Concept(model, "Maker", identify_by={"n": Integer})
    assert "rel_item_maker_maker" in bridges(model)
