"""Value bridges, index columns and key-type realignment of relationship bridges."""

import threading
from types import SimpleNamespace

import pytest
from db_helpers import columns, primary_key

from korvo_duckdb import relationship_schema
from korvo_duckdb.relationship import (
    JoinTable,
    build_bridge_index_columns,
    index_col_ddl,
    index_col_keys,
    realign_auto_named_bridge_key_types,
)
from korvo_duckdb.types import Integer, String


def rows_of(model, table):
    return model.con.execute(f'SELECT * FROM "{table}" ORDER BY ALL').fetchall()


def registrations(model, queued):
    """The queued relationship rows, each checked against the real engine."""
    rows = [params for fn, params in queued if fn == "drev_register_relationship"]
    model.con.execute("SELECT 1").fetchall()  # issues the batch: concepts first
    for row in rows:
        accepted = model.con.execute("SELECT drev_register_relationship(?, ?, ?, ?)", list(row))
        assert accepted.fetchall() == [(True,)], row
    return rows


# -- index columns -------------------------------------------------------------


def declaration(*roles, name="ships"):
    return SimpleNamespace(name=name, extra_primitive_roles=list(roles))


def test_index_columns_keep_order_case_and_land_on_the_mapping():
    mapping = JoinTable("t", "source_id", "target_id", index_keys=["stale"])
    decl = declaration(("Integer", "Day"), ("String", None), ("Number.size(10,2)", "shift"))
    found = build_bridge_index_columns(decl, "t", mapping, reserved=("source_id", None, ""))
    assert found == [("Day", "BIGINT"), ("shift", "DECIMAL(10,2)")]
    assert mapping.index_keys == ["Day", "shift"]
    assert index_col_ddl(found) == '"Day" BIGINT, "shift" DECIMAL(10,2), '
    assert index_col_keys(found) == ', "Day", "shift"'
    assert build_bridge_index_columns(declaration(), "t", mapping) == []
    assert mapping.index_keys == [] and index_col_ddl([]) == index_col_keys([]) == ""
    assert index_col_keys([('a"b', "BIGINT")]) == ', "a""b"'


@pytest.mark.parametrize(
    ("roles", "reserved", "role"),
    [
        ([("Integer", "Source_ID")], ("source_id", "target_id"), "Source_ID"),
        ([("Integer", "weight")], ("source_id", "target_id", "WEIGHT"), "weight"),
        ([("Integer", "day"), ("Integer", "Day")], (), "Day"),
    ],
)
def test_colliding_index_roles_are_refused_before_the_mapping_changes(roles, reserved, role):
    mapping = JoinTable("t", "s", "d", index_keys=["kept"])
    with pytest.raises(ValueError) as refused:
        build_bridge_index_columns(declaration(*roles), "rel_x", mapping, reserved=reserved)
    assert str(refused.value) == (
        f"Relationship 'ships' declares an index role {role!r}, but its bridge table 'rel_x' "
        "already has a column of that name (an endpoint key or the value). Index roles become "
        "real columns beside them, so the name has to be distinct -- rename the role in the "
        "reading."
    )
    assert mapping.index_keys == ["kept"]


def test_unknown_index_types_are_refused():
    with pytest.raises(ValueError, match="Unrecognized primitive type name 'Integr'"):
        build_bridge_index_columns(declaration(("Integr", "day")), "t")
    anonymous = declaration(("Integer", "s"), name=None)
    with pytest.raises(ValueError, match="^Relationship '\\?' declares"):
        build_bridge_index_columns(anonymous, "t", reserved=("s",))


# -- key-type realignment ------------------------------------------------------


@pytest.fixture
def bridge(model):
    model.con.execute(
        "CREATE TABLE b (source_id BIGINT, target_id INTEGER, s TEXT, v CHARACTER VARYING)"
    ).fetchall()
    return model


@pytest.mark.parametrize(
    "wanted",
    [
        {"missing": "VARCHAR"},  # a key column the table lacks
        {"s": "BIGINT", "v": "INTEGER"},  # text columns now wanted as numbers
        {"target_id": "BIGINT"},  # between two non-text types
        {"s": "VARCHAR", "v": "VARCHAR"},  # TEXT and CHARACTER VARYING are text
    ],
)
def test_tables_that_need_no_realignment_are_left_alone(bridge, wanted):
    assert realign_auto_named_bridge_key_types(bridge, "b", wanted, {}) is False
    assert len(columns(bridge, "b")) == 4


def test_absent_tables_and_names(model):
    assert realign_auto_named_bridge_key_types(model, "", {"k": "VARCHAR"}, {}) is False
    assert realign_auto_named_bridge_key_types(model, "nope", {"k": "VARCHAR"}, {}) is False


def test_an_empty_bridge_is_dropped_for_rebuilding(bridge):
    wanted = {"source_id": "VARCHAR", "target_id": "BIGINT"}
    assert realign_auto_named_bridge_key_types(bridge, "b", wanted, {}) is True
    assert columns(bridge, "b") == []


def test_a_populated_bridge_is_refused_naming_every_mismatched_column(bridge):
    bridge.con.execute("INSERT INTO b VALUES (1, 1, 'x', 'y'), (2, 2, 'x', 'y')").fetchall()
    wanted = {"source_id": "VARCHAR", "target_id": "VARCHAR"}
    names = {"source_id": "Item", "target_id": "Shelf"}
    with pytest.raises(ValueError) as refused:
        realign_auto_named_bridge_key_types(bridge, "b", wanted, names)
    assert str(refused.value) == (
        "drev: the bridge table 'b' already holds 2 row(s) with source_id BIGINT, "
        "target_id INTEGER, but source_id VARCHAR, target_id VARCHAR is now required -- "
        "declaring a subtype of 'Item' after this relationship changed its key format to the "
        'hierarchy-global "<Concept>:<pk>". DuckDB cannot retype a primary-key column, so this '
        "needs the rows rewritten: declare the subtype before the relationship, or state the "
        "format outright with mapped_to=JoinTable(..., source_qualified=...)."
    )
    assert len(rows_of(bridge, "b")) == 2


def test_inside_the_users_transaction_the_drop_joins_it(bridge):
    bridge.con.execute("BEGIN TRANSACTION").fetchall()
    bridge.con.execute("CREATE TABLE mine (a INTEGER)").fetchall()
    assert realign_auto_named_bridge_key_types(bridge, "b", {"source_id": "VARCHAR"}, {}) is True
    bridge.con.execute("ROLLBACK").fetchall()  # the user's transaction was never aborted
    assert len(columns(bridge, "b")) == 4 and columns(bridge, "mine") == []


def test_no_row_slips_in_between_the_count_and_the_drop(bridge, monkeypatch):
    """A writer arriving while the table is checked waits until the drop is committed."""
    con = bridge.con
    real_execute = type(con).execute
    writer_result = {}
    started = threading.Event()

    def write_a_row():
        started.set()
        try:
            con.execute("INSERT INTO b VALUES (9, 9, 'x', 'y')").fetchall()
            writer_result["outcome"] = "inserted"
        except Exception as error:  # noqa: BLE001
            writer_result["outcome"] = str(error)

    writer = threading.Thread(target=write_a_row)

    def spying(self, query, *args, **kwargs):
        if isinstance(query, str) and query.startswith("SELECT count(*)"):
            writer.start()
            started.wait()
            writer.join(timeout=0.3)  # it cannot get the statement lock
            assert writer.is_alive()
        return real_execute(self, query, *args, **kwargs)

    monkeypatch.setattr(type(con), "execute", spying)
    assert realign_auto_named_bridge_key_types(bridge, "b", {"source_id": "VARCHAR"}, {}) is True
    writer.join()
    assert "does not exist" in writer_result["outcome"]  # refused, not silently lost


# -- value bridges -------------------------------------------------------------


@pytest.fixture
def shop(model):
    return model, model.Concept("Item", table_name="Item", identify_by={"id": Integer})


def test_a_value_bridge_its_key_and_its_registration(shop, queued):
    model, item = shop
    rel = model.Relationship(f"{item} tagged {String:Tags}")
    assert columns(model, "rel_item_tags") == [("source_id", "BIGINT"), ("Tags", "VARCHAR")]
    assert primary_key(model, "rel_item_tags") == ["source_id", "Tags"]
    assert registrations(model, queued) == [("Item", "Tags", "", "JV:rel_item_tags:source_id:Tags")]
    model.con.execute("INSERT INTO rel_item_tags VALUES (1, 'red')").fetchall()
    with pytest.raises(Exception, match="[Cc]onstraint"):
        model.con.execute("INSERT INTO rel_item_tags VALUES (1, 'red')").fetchall()
    assert rel.mapped_to is rel.bridge_for("Item") and rel.mapped_to.table_name == "rel_item_tags"
    rel._sync_schema(item)  # again: no error, no second table, nothing moved
    assert model._primitive_bridge_names == {"rel_item_tags": rel}


def test_an_indexed_value_bridge(shop, queued):
    model, item = shop
    model.Relationship(f"{item} sold on {Integer:day} {Integer:units}")
    assert columns(model, "rel_item_units") == [
        ("source_id", "BIGINT"),
        ("day", "BIGINT"),
        ("units", "BIGINT"),
    ]
    assert primary_key(model, "rel_item_units") == ["source_id", "day"]
    assert registrations(model, queued)[0][3] == "JV:rel_item_units:source_id:units!day"


def test_subtypes_get_bridges_of_their_own(shop, queued):
    model, item = shop
    model.Concept("Gadget", table_name="Gadget", extends=[item])
    rel = model.Relationship(f"{item} tagged {String:Tags}")
    assert {row[0]: row[3] for row in registrations(model, queued)} == {
        "Item": "JV:rel_item_tags:source_id:Tags",
        "Gadget": "JV:rel_gadget_tags:source_id:Tags",
    }
    assert rel.mapped_to.table_name == "rel_item_tags"
    assert set(model._primitive_bridge_names) == {"rel_item_tags", "rel_gadget_tags"}


def test_a_second_relationship_cannot_take_a_claimed_table(shop):
    model, item = shop
    first = model.Relationship(f"{item} tagged {String:Tags}")
    with pytest.raises(ValueError) as refused:
        model.Relationship(f"{item} labelled {String:Tags}")
    assert str(refused.value).startswith(
        "Relationship 'Tags' on 'Item' would reuse the auto-named bridge table 'rel_item_tags', "
        "which another relationship already claims."
    )
    assert model._primitive_bridge_names == {"rel_item_tags": first}


def test_a_refused_value_bridge_claims_nothing(model):
    pair = model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    with pytest.raises(ValueError) as refused:
        model.Relationship(f"{pair} noted {String:note}")
    assert "has a composite primary key ('a', 'b')" in str(refused.value)
    assert columns(model, "rel_pair_note") == []
    assert model.__dict__.get("_primitive_bridge_names", {}) == {}
    model.Concept("Loose")  # no identity at all passes
    model.Relationship(f"{model._concepts['Loose']} noted {String:note}")
    assert columns(model, "rel_loose_note")[0] == ("source_id", "VARCHAR")


def test_a_stated_value_bridge_is_shared_and_claims_nothing(shop, queued):
    model, item = shop
    stated = JoinTable("my_tags", "item_key", "tag")
    model.Relationship(f"{item} tagged {String:Tags}", mapped_to=stated)
    model.Concept("Gadget", extends=[item])
    assert columns(model, "my_tags") == [("item_key", "BIGINT"), ("tag", "VARCHAR")]
    strings = {row[0]: row[3] for row in registrations(model, queued)}
    assert strings == {"Item": "JV:my_tags:item_key:tag", "Gadget": "JV:my_tags:item_key:tag"}
    assert model.__dict__.get("_primitive_bridge_names", {}) == {}


def test_renaming_moves_every_row_and_releases_the_old_claim(shop):
    model, item = shop
    rel = model.Relationship(f"{item} tagged {String}")
    model.con.execute("INSERT INTO rel_item_tagged VALUES (1, 'red'), (2, 'blue')").fetchall()
    item.Tags = rel
    assert rows_of(model, "rel_item_tags") == [(1, "red"), (2, "blue")]
    assert columns(model, "rel_item_tagged") == []
    assert model._primitive_bridge_names == {"rel_item_tags": rel}
    model.Relationship(f"{item} tagged {String}")  # the old name is free again


def test_a_move_that_would_lose_rows_keeps_the_old_table(shop):
    model, item = shop
    rel = model.Relationship(f"{item} sold on {Integer:day} {Integer:units}")
    model.con.execute("INSERT INTO rel_item_units VALUES (1, 5, 10), (2, 5, 20)").fetchall()
    model.con.execute(
        "CREATE TABLE rel_item_qty (source_id BIGINT, day BIGINT, qty BIGINT, "
        "PRIMARY KEY (source_id, day)); INSERT INTO rel_item_qty VALUES (1, 5, 99)"
    ).fetchall()
    with pytest.warns(UserWarning, match=r"^drev: .*1 row\(s\) of 'rel_item_units' conflict"):
        item.qty = rel
    assert rows_of(model, "rel_item_units") == [(1, 5, 10), (2, 5, 20)]
    assert rows_of(model, "rel_item_qty") == [(1, 5, 99), (2, 5, 20)]
    assert model._primitive_bridge_names["rel_item_units"] is rel
    assert rel.bridge_for("Item").table_name == "rel_item_qty"


def test_a_move_that_cannot_copy_keeps_the_old_table(shop):
    model, item = shop
    rel = model.Relationship(f"{item} tagged {String}")
    model.con.execute("ALTER TABLE rel_item_tagged ADD COLUMN extra INTEGER").fetchall()
    model.con.execute("INSERT INTO rel_item_tagged VALUES (1, 'red', 3)").fetchall()
    with pytest.warns(UserWarning, match=r"^drev: .*could not be copied"):
        item.Tags = rel
    assert rows_of(model, "rel_item_tagged") == [(1, "red", 3)]
    assert rows_of(model, "rel_item_tags") == []
    assert model._primitive_bridge_names["rel_item_tagged"] is rel


def test_a_relationship_without_a_value_type_stores_text(shop):
    model, item = shop
    rel = model.Relationship(f"{item} noted {String:note}")
    rel.target_type = None
    rel.name = "remark"
    rel._sync_schema(item)
    assert columns(model, "rel_item_remark") == [("source_id", "BIGINT"), ("remark", "VARCHAR")]


# -- members on subtypes -------------------------------------------------------


def test_propagation_keeps_existing_members_and_never_reenters(shop, monkeypatch):
    model, item = shop
    first = model.Concept("First", extends=[item])
    second = model.Concept("Second", extends=[item])
    own = model.Relationship(f"{second} is shiny")
    rel = model.Relationship(f"{item} is shiny")
    assert first.properties["is_shiny"] is rel and first.is_shiny.prop_obj is rel
    assert second.properties["is_shiny"] is own
    rel._propagating = True
    third = model.Concept("Third", extends=[item], sync=False)
    del third.properties["is_shiny"]
    rel._propagate_to_descendants(item)
    assert "is_shiny" not in third.properties

    def failing(concept):
        raise RuntimeError("registry unreadable")

    rel._propagating = False
    monkeypatch.setattr(relationship_schema, "concept_descendants", failing)
    with pytest.raises(RuntimeError):
        rel._propagate_to_descendants(item)
    assert rel._propagating is False


def test_column_existence_ignores_case_and_missing_tables(shop):
    model, item = shop
    rel = model.Relationship(f"{item} tagged {String:Tags}")
    assert rel._column_exists("rel_item_tags", "TAGS") is True
    assert rel._column_exists("no_such_table", "Tags") is False
    assert rel._column_exists("rel_item_tags", "") is False
