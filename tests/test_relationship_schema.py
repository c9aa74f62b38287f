"""Relationship storage between concepts: flags, key columns, bridges and their registrations."""

import warnings
from types import SimpleNamespace

import pytest
from db_helpers import columns, primary_key

from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import JoinTable, Relationship, bridge_endpoint_key_sql
from korvo_duckdb.types import Float, Integer, String


def calls(queued, fn):
    return [params for name, params in queued if name == fn]


def table_exists(model, table):
    return bool(columns(model, table))


def engine_accepts_every_relationship(model, queued):
    """Issue the queued batch, then register each queued relationship row again, checked."""
    rows = calls(queued, "drev_register_relationship")
    model.con.execute("SELECT 1").fetchall()
    for row in rows:
        result = model.con.execute(
            "SELECT drev_register_relationship(?, ?, ?, ?)", list(row)
        ).fetchall()
        assert result == [(True,)], row
    assert not model.__dict__.get("_fk_registration_failures")
    return rows


# -- unary flags ---------------------------------------------------------------


@pytest.fixture
def people(model):
    person = model.Concept("Person", table_name="Person", identify_by={"id": Integer})
    student = model.Concept("Student", extends=[person])
    teacher = model.Concept("Teacher", extends=[person])
    model.con.execute('INSERT INTO "Person" VALUES (1)').fetchall()
    return model, person, student, teacher


def test_a_flag_column_reaches_the_concept_and_every_subtype(people, queued):
    model, person, student, teacher = people
    rel = model.Relationship(f"{person} is adult")
    for table in ("Person", "student", "teacher"):
        assert ("is_adult", "BOOLEAN") in columns(model, table)
    assert model.con.execute('SELECT is_adult FROM "Person"').fetchall() == [(False,)]
    assert student.properties["is_adult"] is rel and teacher.is_adult.prop_obj is rel
    assert all(row[1] != "is_adult" for row in calls(queued, "drev_register_relationship"))
    model.con.execute("ALTER TABLE student RENAME COLUMN is_adult TO IS_ADULT").fetchall()
    rel._sync_schema(person)  # existing columns, in any letter case, are left alone


@pytest.mark.parametrize(
    ("sql_type", "column_type", "value"),
    [("INTEGER", "INTEGER", None), ("boolean", "BOOLEAN", None), ("BOOLEAN", "BOOLEAN", False)],
)
def test_flag_default_follows_the_exact_type_text(model, sql_type, column_type, value):
    rel = Relationship(model, "{Concept:Gadget} is lit")  # not attached: Gadget is unknown
    gadget = model.Concept("Gadget", identify_by={"id": Integer})
    model.con.execute("INSERT INTO gadget VALUES (1)").fetchall()
    rel.target_type = SimpleNamespace(sql_type=sql_type)
    rel._sync_schema(gadget)
    assert ("is_lit", column_type) in columns(model, "gadget")
    assert model.con.execute("SELECT is_lit FROM gadget").fetchall() == [(value,)]


def test_flag_without_a_name_and_with_a_refused_type(model):
    rel = Relationship(model, "{Concept:Gadget} is lit")
    gadget = model.Concept("Gadget")
    rel.name = ""
    rel._sync_schema(gadget)
    assert ("unary_flag", "BOOLEAN") in columns(model, "gadget")
    rel.name = "glows"
    rel.target_type = SimpleNamespace(sql_type="INT; DROP TABLE gadget")
    with pytest.raises(ValueError, match=r'^invalid gadget\.glows "INT; DROP TABLE gadget"'):
        rel._sync_schema(gadget)


def test_unsynced_concept_and_undeclared_target_get_no_storage(model, queued):
    stub = model.Concept("Stub", sync=False)
    model._schema_dirty = False
    model.Relationship(f"{stub} is odd")
    assert model._schema_dirty is True
    person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship(f"{person} haunts {{Concept:Ghost}}")
    assert calls(queued, "drev_register_relationship") == []
    assert rel.__dict__.get("_concept_bridges") is None
    model.Concept("Ghost", identify_by={"id": Integer})  # the target's arrival syncs it
    assert table_exists(model, "rel_person_haunts_ghost")


# -- bridges between concepts --------------------------------------------------


@pytest.fixture
def firms(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"name": String})
    return model, person, company


def test_a_plain_bridge_its_hints_and_its_registration(firms, queued):
    model, person, company = firms
    rel = model.Relationship(f"{person} works for {company}")
    table = "rel_person_works_for_company"
    assert columns(model, table) == [("source_id", "BIGINT"), ("target_id", "VARCHAR")]
    assert primary_key(model, table) == ["source_id", "target_id"]
    assert calls(queued, "drev_register_fk") == [
        (table, "source_id", "person", "id"),
        (table, "target_id", "company", "name"),
    ]
    assert engine_accepts_every_relationship(model, queued) == [
        ("Person", "works_for", "Company", f"JT:{table}:source_id:target_id")
    ]
    bridge = rel.bridge_for("Person")
    assert bridge is rel.mapped_to and rel._concept_bridges == {"Person": bridge}
    assert (bridge.source_qualified, bridge.target_qualified) == (False, False)
    rel._sync_schema(person)  # again: nothing new, the same registration queued
    assert rel.bridge_for("Person").table_name == table


def test_the_relationship_name_keeps_its_case_in_the_table_name(firms):
    model, person, company = firms
    model.Relationship(f"{person} employed by {company}", short_name="worksFor")
    assert table_exists(model, "rel_person_worksFor_company")


def test_a_valued_bridge_with_index_roles(firms, queued):
    model, person, company = firms
    reading = f"{person} ships to {company} in {Integer:year} {Integer:month} {Float:weight}"
    model.Relationship(reading)
    table = "rel_person_ships_to_in_company"
    assert columns(model, table) == [
        ("source_id", "BIGINT"),
        ("target_id", "VARCHAR"),
        ("year", "BIGINT"),
        ("month", "BIGINT"),
        ("weight", "DOUBLE"),
    ]
    assert primary_key(model, table) == ["source_id", "target_id", "year", "month"]
    [row] = engine_accepts_every_relationship(model, queued)
    assert row[3] == f"JT:{table}:source_id:target_id!year,month#weight"


def test_an_index_role_named_like_a_key_is_refused_before_any_statement(firms):
    model, person, company = firms
    with pytest.raises(ValueError, match="declares an index role 'Source_ID', but its bridge"):
        model.Relationship(f"{person} pays {company} on {Integer:Source_ID} {Float:amount}")
    assert not table_exists(model, "rel_person_pays_on_company")


def test_valued_bridges_whose_targets_share_a_role_keep_to_their_own_tables(firms):
    model, person, company = firms
    person.pays = model.Relationship(f"{person} pays {company:payee} {Float:amount}")
    person.owes = model.Relationship(f"{person} owes {company:payee} {Float:amount}")
    person.bills = model.Relationship(
        f"{person} bills {company:payee} on {Integer:day} {Float:amount}"
    )
    stored = model.con.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'rel_%' ORDER BY 1"
    ).fetchall()
    assert stored == [
        ("rel_person_bills_company",),
        ("rel_person_owes_company",),
        ("rel_person_pays_company",),
    ]
    model.define(person.new(id=1), company.new(name="Acme"))
    who, firm = person.lookup(id=1), company.lookup(name="Acme")
    model.define(person.pays(who, firm, 5.0), person.owes(who, firm, 7.0))
    model.define(person.bills(who, firm, 3, 9.0))
    p, c, v, d = person.ref(), company.ref(), Float.ref("v"), Integer.ref("d")
    answers = {
        name: model.where(getattr(p, name)(c, v)).select(p.id, c.name, v).to_df().values.tolist()
        for name in ("pays", "owes")
    }
    by_hand = {
        name: [
            list(row)
            for row in model.con.execute(
                f"SELECT source_id, target_id, amount FROM rel_person_{name}_company"
            ).fetchall()
        ]
        for name in ("pays", "owes")
    }
    assert answers == by_hand == {"pays": [[1, "Acme", 5.0]], "owes": [[1, "Acme", 7.0]]}
    billed = model.where(p.bills(c, d, v)).select(p.id, c.name, d, v).to_df()
    assert billed.values.tolist() == [[1, "Acme", 3, 9.0]]


def test_three_concepts_make_a_middle_column(firms, queued):
    model, person, company = firms
    city = model.Concept("City", identify_by={"id": Integer})
    model.Relationship(f"{person} moved from {city} to {company}")
    table = "rel_person_moved_from_to_company"
    assert columns(model, table) == [
        ("source_id", "BIGINT"),
        ("field_1", "VARCHAR"),
        ("target_id", "VARCHAR"),
    ]
    assert primary_key(model, table) == ["source_id", "field_1", "target_id"]
    assert "#" not in engine_accepts_every_relationship(model, queued)[0][3]


@pytest.fixture
def shelves(model):
    item = model.Concept("Item")  # abstract
    model.Concept("Book", extends=[item], identify_by={"isbn": String})
    shelf = model.Concept("Shelf", identify_by={"id": Integer})
    return model, item, shelf


def test_qualified_ends_store_text_keys_and_get_no_hints(shelves, queued):
    model, item, shelf = shelves
    model.Relationship(f"{item} stands on {shelf}")
    model.Relationship(f"{item} cites {item}")
    assert columns(model, "rel_item_stands_on_shelf")[0] == ("source_id", "VARCHAR")
    assert columns(model, "rel_item_cites_item") == [
        ("source_id", "VARCHAR"),
        ("target_id", "VARCHAR"),
    ]
    assert calls(queued, "drev_register_fk") == [
        ("rel_item_stands_on_shelf", "target_id", "shelf", "id")
    ]
    strings = [row[3] for row in engine_accepts_every_relationship(model, queued)]
    assert strings == [
        "JT:rel_item_stands_on_shelf:source_id:target_id@q-",
        "JT:rel_item_cites_item:source_id:target_id@qq",
    ]


def test_subtypes_declared_first_resolve_the_member_without_a_bridge_of_their_own(shelves):
    model, item, shelf = shelves
    rel = model.Relationship(f"{item} stands on {shelf}")
    book = model._concepts["Book"]
    assert book.properties["stands_on"] is rel and book.stands_on.prop_obj is rel
    assert list(rel._concept_bridges) == ["Item"]
    toy = model.Concept("Toy", extends=[item])  # syncs itself: Item's qualified table
    rel._sync_schema(book)
    assert {name: bridge.table_name for name, bridge in rel._concept_bridges.items()} == {
        "Item": "rel_item_stands_on_shelf",
        "Toy": "rel_item_stands_on_shelf",
        "Book": "rel_item_stands_on_shelf",
    }
    assert rel.mapped_to is rel._concept_bridges["Item"] and toy.stands_on.prop_obj is rel


@pytest.fixture
def catalogue(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    shelf = model.Concept("Shelf", identify_by={"id": Integer})
    rel = model.Relationship(f"{item} stands on {shelf}")
    book = model.Concept("Book", extends=[item])  # shares Item's key space
    return model, item, shelf, book, rel


def test_key_formats_follow_the_hierarchy_as_it_grows(catalogue):
    model, item, shelf, book, rel = catalogue
    item_table, book_table = "rel_item_stands_on_shelf", "rel_book_stands_on_shelf"
    assert rel._concept_bridges["Book"].table_name == book_table
    assert rel.mapped_to is rel._concept_bridges["Item"]
    book_bridge = rel._concept_bridges["Book"]
    model.Concept("Ebook", extends=[item], identify_by={"code": String})
    ebook_bridge = rel._concept_bridges["Ebook"]
    assert (ebook_bridge.table_name, ebook_bridge.source_qualified) == (item_table, True)
    assert rel._concept_bridges["Item"].source_qualified is True
    assert rel.mapped_to is rel._concept_bridges["Item"]
    assert rel._concept_bridges["Book"] is book_bridge
    # Item's empty bridge was rebuilt for text keys.
    assert columns(model, item_table)[0] == ("source_id", "VARCHAR")


def test_a_populated_bridge_is_not_rebuilt_behind_the_users_back(catalogue):
    model, item, shelf, book, rel = catalogue
    model.con.execute("INSERT INTO rel_item_stands_on_shelf VALUES (1, 1)").fetchall()
    with pytest.raises(ValueError) as refused:
        model.Concept("Ebook", extends=[item], identify_by={"code": String})
    assert str(refused.value).startswith(
        "drev: the bridge table 'rel_item_stands_on_shelf' already holds 1 row(s) with "
        "source_id BIGINT, but source_id VARCHAR is now required -- declaring a subtype of 'Item'"
    )
    assert model.con.execute("SELECT * FROM rel_item_stands_on_shelf").fetchall() == [(1, 1)]


def test_rows_carried_to_a_renamed_bridge_take_the_new_key_format(catalogue):
    model, item, shelf, book, rel = catalogue
    model.con.execute("INSERT INTO rel_book_stands_on_shelf VALUES (7, 1), (8, 2)").fetchall()
    model.Concept("Ebook", extends=[item], identify_by={"code": String})
    rel._sync_schema(book)  # Book now writes into Item's shared, qualified table
    assert rel._concept_bridges["Book"].table_name == "rel_item_stands_on_shelf"
    carried = model.con.execute(
        "SELECT source_id, target_id FROM rel_item_stands_on_shelf ORDER BY 1"
    ).fetchall()
    expected = model.con.execute(
        f"SELECT {bridge_endpoint_key_sql('k', 'Book', True)}, t "
        "FROM (VALUES (7, 1), (8, 2)) AS v(k, t) ORDER BY 1"
    ).fetchall()
    assert carried == expected == [("Book:7", 1), ("Book:8", 2)]
    assert table_exists(model, "rel_book_stands_on_shelf")  # the old table stays


def test_a_carry_over_that_cannot_be_made_is_reported(catalogue):
    model, item, shelf, book, rel = catalogue
    model.con.execute("ALTER TABLE rel_book_stands_on_shelf ADD COLUMN note VARCHAR").fetchall()
    model.con.execute("INSERT INTO rel_book_stands_on_shelf VALUES (7, 1, 'x')").fetchall()
    model.Concept("Ebook", extends=[item], identify_by={"code": String})
    with pytest.warns(UserWarning, match=r"^drev: relationship 'stands_on' on 'Book'"):
        rel._sync_schema(book)
    assert model.con.execute("SELECT count(*) FROM rel_item_stands_on_shelf").fetchall() == [(0,)]
    assert model.con.execute("SELECT count(*) FROM rel_book_stands_on_shelf").fetchall() == [(1,)]


# -- bridges the user names ----------------------------------------------------


def test_a_stated_bridge_is_resolved_again_at_every_synchronisation(model, queued):
    item = model.Concept("Item")
    shelf = model.Concept("Shelf", identify_by={"id": Integer})
    stated = JoinTable("placements", "item_key", "shelf_key")
    rel = model.Relationship(f"{item} placed on {shelf}", mapped_to=stated)
    assert rel.mapped_to is not stated and rel.mapped_to.source_qualified is False
    assert rel.__dict__.get("_concept_bridges") is None
    book = model.Concept("Book", extends=[item], identify_by={"isbn": String})
    assert rel.mapped_to.source_qualified is True  # resolved again from what was stated
    assert (stated.source_qualified, stated.target_qualified) == (None, None)
    assert rel.bridge_for("Book") is rel.mapped_to
    registered = {row[0]: row[3] for row in engine_accepts_every_relationship(model, queued)}
    # Item registered before it had a subtype; the catalog re-synchronisation renews it.
    assert registered == {
        "Item": "JT:placements:item_key:shelf_key",
        "Book": "JT:placements:item_key:shelf_key@q-",
    }
    assert book.placed_on.prop_obj is rel


def test_a_users_table_is_never_dropped_for_its_key_format(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    shelf = model.Concept("Shelf", identify_by={"id": Integer})
    model.con.execute("CREATE TABLE links (item_key BIGINT, shelf_key BIGINT)").fetchall()
    both_false = JoinTable("links", "item_key", "shelf_key", False, False)
    rel = model.Relationship(f"{item} linked to {shelf}", mapped_to=both_false)
    assert rel.mapped_to is both_false
    forced = JoinTable("links", "item_key", "shelf_key", True, False)
    model.Relationship(f"{item} also linked to {shelf}", mapped_to=forced)
    assert columns(model, "links") == [("item_key", "BIGINT"), ("shelf_key", "BIGINT")]


# -- key columns ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("fk_on_source", "holder", "column_type", "hint", "mapping"),
    [
        (True, "person", "VARCHAR", ("person", "employer_id", "company", "name"), "FK:employer_id"),
        (False, "company", "BIGINT", ("company", "employer_id", "person", "id"), "FKT:employer_id"),
    ],
)
def test_foreign_key_placement(firms, fk_on_source, holder, column_type, hint, mapping, queued):
    model, person, company = firms
    rel = Relationship(
        model,
        f"{person} works at {company}",
        mapped_to=ForeignKey("employer_id"),
        fk_on_source=fk_on_source,
    )
    assert ("employer_id", column_type) in columns(model, holder)
    assert calls(queued, "drev_register_fk") == [hint]
    rows = engine_accepts_every_relationship(model, queued)
    assert rows == [("Person", "works_at", "Company", mapping)]
    rel._sync_schema(person)  # the column exists: no second ALTER
    assert rel.__dict__.get("_concept_bridges") is None


def test_foreign_key_to_the_same_concept_and_on_a_subtype(model, queued):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Relationship(f"{person} managed by {person}", mapped_to=ForeignKey("manager_id"))
    assert ("manager_id", "BIGINT") in columns(model, "person")
    model.Concept("Intern", extends=[person])
    relationships = {row[0]: row[3] for row in engine_accepts_every_relationship(model, queued)}
    assert relationships == {"Person": "FK:manager_id", "Intern": "FKT:manager_id"}
    assert calls(queued, "drev_register_fk") == [
        ("person", "manager_id", "person", "id"),
        ("person", "manager_id", "intern", "id"),
    ]


def test_a_subtype_holds_its_own_key_column_on_the_source_side(firms, queued):
    model, person, company = firms
    Relationship(
        model, f"{person} works at {company}", mapped_to=ForeignKey("employer"), fk_on_source=True
    )
    model.Concept("Contractor", extends=[person])
    assert ("employer", "VARCHAR") in columns(model, "contractor")
    assert calls(queued, "drev_register_fk")[-1] == ("contractor", "employer", "company", "name")
    assert engine_accepts_every_relationship(model, queued)[-1] == (
        "Contractor",
        "works_at",
        "Company",
        "FK:employer",
    )


def test_an_existing_key_column_of_another_case_is_kept(firms):
    model, person, company = firms
    model.con.execute("ALTER TABLE company ADD COLUMN EMPLOYER_ID INTEGER").fetchall()
    model.Relationship(f"{person} works at {company}", mapped_to=ForeignKey("employer_id"))
    assert ("EMPLOYER_ID", "INTEGER") in columns(model, "company")


def test_a_quoted_key_column_name(firms, queued):
    model, person, company = firms
    model.Relationship(f"{person} works at {company}", mapped_to=ForeignKey('odd"name'))
    assert ('odd"name', "BIGINT") in columns(model, "company")
    assert calls(queued, "drev_register_relationship")[0][3] == 'FKT:odd"name'


def test_a_refused_hint_does_not_stop_the_declaration(firms, monkeypatch):
    from korvo_duckdb import relationship_schema

    model, person, company = firms
    queued = []
    real_queue = relationship_schema.queue

    def refusing(model_, fn, params):
        if fn == "drev_register_fk":
            raise RuntimeError("refused")
        queued.append((fn, tuple(params)))
        real_queue(model_, fn, params)

    monkeypatch.setattr(relationship_schema, "queue", refusing)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model.Relationship(f"{person} works at {company}", mapped_to=ForeignKey("employer_id"))
    assert calls(queued, "drev_register_relationship")[0][3] == "FKT:employer_id"
