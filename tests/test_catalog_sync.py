"""A full re-registration makes the engine's catalog equal to the model."""

from __future__ import annotations

import contextlib
import json
import warnings

import pytest
from db_helpers import logged_statements
from engine_catalog import engine_catalog, rows_through_engine

from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.catalog_sync import catalog_is_current, sync_catalog_to_cpp
from korvo_duckdb.property import ForeignKey, Property
from korvo_duckdb.relationship import JoinTable
from korvo_duckdb.types import Float, Integer, String


def declare_shop(model):
    """One member of every storage kind, and a subtype inheriting them."""
    person = model.Concept("Person", identify_by={"email": String})
    person.age = model.Property(f"{person} has {Integer:age}")
    company = model.Concept("Company")
    person.works_at = model.Relationship(f"{person} works at {company}")
    model.Relationship(f"{person} rates {company} with {Float:score}")
    model.Relationship(f"{person} manages {person:report}", mapped_to=ForeignKey("manager"))
    model.Relationship(
        f"{person} follows {person:followed}", mapped_to=JoinTable("follows", "a", "b")
    )
    order = model.Concept("Order", identify_by={"code": String})
    order.placed_by = model.Relationship(f"{order} placed by {person}", mapped_to=ForeignKey("oc"))
    order.buyer = model.Property(f"{order} has {person:buyer}")
    item = model.Concept("Item")
    item.tag = model.Relationship(f"{item} tagged {String:tag}")
    model.Concept("Employee", extends=[person])
    return person


SHOP_CONCEPTS = {
    ("Person", "person", "email", "", False),
    ("Company", "company", "id", "", False),
    ("Order", "order", "code", "", False),
    ("Item", "item", "id", "", False),
    ("Employee", "employee", "email", "Person", False),
}
SHOP_PROPERTIES = {
    ("Person", "email", "email"),
    ("Person", "age", "age"),
    ("Order", "code", "code"),
    ("Employee", "email", "email"),
    ("Employee", "age", "age"),
}
SHOP_RELATIONSHIPS = {
    ("Person", "works_at", "Company", "JT:rel_person_works_at_company:source_id:target_id"),
    (
        "Person",
        "rates_with",
        "Company",
        "JT:rel_person_rates_with_company:source_id:target_id#score",
    ),
    ("Person", "report", "Person", "FK:manager"),
    ("Person", "followed", "Person", "JT:follows:a:b"),
    ("Order", "placed_by", "Person", "FKT:oc"),
    ("Order", "buyer", "Person", "FK:buyer_id"),
    ("Item", "tag", "", "JV:rel_item_tag:source_id:tag"),
    # the subtype reads each inherited relationship through its own storage
    ("Employee", "works_at", "Company", "JT:rel_employee_works_at_company:source_id:target_id"),
    (
        "Employee",
        "rates_with",
        "Company",
        "JT:rel_employee_rates_with_company:source_id:target_id#score",
    ),
    ("Employee", "report", "Person", "FKT:manager"),  # the key lives on the target's table
    ("Employee", "followed", "Person", "JT:follows:a:b"),
}


def test_the_catalog_holds_exactly_the_model(model):
    declare_shop(model)
    model.views["adults"] = "SELECT email FROM person WHERE age >= 18"
    model.constraints["adult_age"] = "SELECT 1 FROM person WHERE age < 0"
    model.con.execute("SELECT drev_register_concept('Stray', 'stray', 'id', '')").fetchall()
    model.con.execute("INSERT INTO person (email, age) VALUES ('a@x', 30), ('b@x', 12)").fetchall()

    sync_catalog_to_cpp(model)

    catalog = engine_catalog(model.con)
    assert catalog["concepts"] == SHOP_CONCEPTS
    assert catalog["properties"] == SHOP_PROPERTIES
    assert catalog["relationships"] == SHOP_RELATIONSHIPS
    assert catalog["views"] == {"adults": "SELECT email FROM person WHERE age >= 18"}
    assert catalog["constraints"] == {"adult_age": "SELECT 1 FROM person WHERE age < 0"}
    assert catalog_is_current(model) and model._schema_dirty is False
    expected = sorted(row[0] for row in model.con.execute("SELECT email FROM person").fetchall())
    assert rows_through_engine(model.con, "Person", "email") == expected == ["a@x", "b@x"]


def test_the_epoch_recorded_is_the_one_its_own_clear_took(model, monkeypatch):
    declare_shop(model)
    taken = []
    real_bump = catalog_sync._bump_sync_epoch

    def bump(key=""):
        taken.append(real_bump(key))
        return taken[-1]

    monkeypatch.setattr(catalog_sync, "_bump_sync_epoch", bump)
    # Another model's clear of the same database lands while this one registers.
    model._extra_catalog_syncs.append(lambda: catalog_sync.invalidate_sync_epoch(model))
    sync_catalog_to_cpp(model)
    assert model._catalog_synced_epoch == taken[0] < taken[1]
    assert not catalog_is_current(model)


def test_a_failed_clear_keeps_the_model_out_of_sync(model, said):
    declare_shop(model)
    real_execute = model.con.execute
    failures = [1]

    def execute(sql, *args, **kwargs):
        if "drev_clear_catalog" in str(sql) and failures:
            failures.pop()
            raise RuntimeError("clear refused")
        return real_execute(sql, *args, **kwargs)

    model.con.execute = execute
    sync_catalog_to_cpp(model)
    assert said() == "WARNING: failed to clear the engine's catalog: clear refused\n"
    assert engine_catalog(model.con)["concepts"] == SHOP_CONCEPTS  # registered all the same
    assert not catalog_is_current(model)
    sync_catalog_to_cpp(model)
    assert catalog_is_current(model)


def test_the_internal_clear_is_not_counted_as_a_users(model):
    declare_shop(model)
    sync_catalog_to_cpp(model)
    assert "_drev_internal_catalog_clear" not in model.con.__dict__
    assert catalog_is_current(model)  # the proxy saw the clear and moved nothing


def test_a_model_over_a_raw_connection_registers_without_the_flag(model):
    declare_shop(model)
    proxy = model.con
    model.con = proxy._con
    try:
        sync_catalog_to_cpp(model)
        assert engine_catalog(model.con)["relationships"] == SHOP_RELATIONSHIPS
        assert catalog_is_current(model)
    finally:
        model.con = proxy


def broken_property(model):
    company = model.concept_index["Company"]
    company.properties["broken"] = Property.__new__(Property)
    company.properties["broken"].__dict__.update(is_concept_to_concept=False, column_name="")


@pytest.mark.parametrize(
    ("break_it", "output"),
    [
        (lambda m: m.views.__setitem__("v", ""), ""),
        (
            lambda m: broken_property(m),
            "WARNING: failed to register drev_register_property('Company', 'broken', ''): ",
        ),
        (
            lambda m: m._extra_catalog_syncs.append(lambda: int("x")),
            "WARNING: failed to re-run extra catalog sync: invalid literal",
        ),
        (
            lambda m: m.constraints.__setitem__("c", ""),
            "WARNING: failed to re-register constraint c: ",
        ),
    ],
    ids=["view", "batch row", "extra sync", "constraint"],
)
def test_a_failed_registration_is_reported_and_retried(model, said, break_it, output):
    declare_shop(model)
    break_it(model)
    for _ in range(2):
        sync_catalog_to_cpp(model)
        printed = said()
        assert printed.startswith(output) and printed.count("\n") == (1 if output else 0)
        assert not catalog_is_current(model)
    assert engine_catalog(model.con)["relationships"] == SHOP_RELATIONSHIPS


def test_datalog_rules_are_registered_last_and_a_failure_keeps_the_catalog_out_of_sync(
    model, monkeypatch
):
    declare_shop(model)
    calls = []
    monkeypatch.setattr(
        catalog_sync, "_retry_recorded_fk_failures", lambda m: calls.append("fk retry")
    )
    sync_catalog_to_cpp(model)
    assert calls == ["fk retry"]  # no rules: nothing else was asked

    model.datalog_rules.append(object())  # cannot be serialised: counted as a failure
    sync_catalog_to_cpp(model)
    assert calls == ["fk retry", "fk retry"] and not catalog_is_current(model)
    assert len(model._datalog_registration_failures) == 1


def test_registrations_reach_the_engine_in_order(model):
    declare_shop(model)
    model.views["v"] = "SELECT 1 AS x"
    model.constraints["c"] = "SELECT 1 WHERE false"
    model._extra_catalog_syncs.append(lambda: model.con.execute("SELECT 'extra'").fetchall())
    model._fk_registration_failures = [
        {"params": ("follows", "a", "person", "email"), "error": "follows.a does not reference"}
    ]
    model.con.execute("SELECT 1").fetchall()  # declarations' own registrations go out first
    # a row written since the keys were judged: the synchronisation judges them again
    model.con.execute("INSERT INTO person (email) VALUES ('a@x')").fetchall()
    issued = []
    real_execute = model.con.execute

    def execute(sql, *args, **kwargs):
        text = str(sql)
        if "drev_register_rows" in text:
            # one statement of rows in order: the registrations it names, each kind once
            issued.extend(dict.fromkeys(row[0] for row in json.loads(args[0][0])))
        elif "drev_" in text or "'extra'" in text:
            issued.append(text.split("(")[0].removeprefix("SELECT ").strip())
        return real_execute(sql, *args, **kwargs)

    model.con.execute = execute
    sync_catalog_to_cpp(model)
    assert issued == [
        "drev_clear_catalog",
        "drev_register_view",
        "drev_register_concept",
        "drev_register_property",
        "drev_register_relationship",
        "'extra'",
        "drev_register_constraint",
        "drev_register_fk",
        "drev_recheck_foreign_keys",
    ]


VANISHED = "had vanished"
LISTING = "FROM duckdb_tables() WHERE temporary"


@pytest.mark.parametrize(
    ("take_away", "vanishes"),
    [
        (None, False),
        ("BEGIN; CREATE TABLE stray (x INTEGER); ROLLBACK", False),
        ("DROP TABLE person", True),
    ],
)
def test_a_registration_looks_for_vanished_tables_unless_it_saw_them_stand(
    model, take_away, vanishes
):
    """A full registration lists the database's tables only when the connection's
    own record cannot say every concept table stands (a rollback or a drop it
    carried makes it unsure); a table gone is made again, empty, with a warning."""

    person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute("INSERT INTO person VALUES (1)")
    model.select(person.id).to_df()  # the tables listed and registered
    if take_away:
        for statement in take_away.split("; "):
            model.con.execute(statement)
    with pytest.warns(RuntimeWarning, match=VANISHED) if vanishes else _no_warning(VANISHED):
        statements = logged_statements(model, lambda: sync_catalog_to_cpp(model, force=True))
    assert any(LISTING in s for s in statements) == (take_away is not None)
    rows = model.con.execute("SELECT id FROM person").fetchall()
    assert rows == ([] if vanishes else [(1,)])


@pytest.mark.parametrize("in_transaction", [False, True], ids=["alone", "in-transaction"])
@pytest.mark.parametrize(
    "identity",
    [{"code": Integer}, {"region": String, "code": Integer}],
    ids=["one-key", "composite"],
)
def test_a_question_after_a_dropped_table_makes_it_again(model, identity, in_transaction):
    """A concept's table dropped through the model's connection: the next question
    makes it again, empty, before its checks read it (inside the caller's
    transaction too, which still commits), and rows loaded afterwards are answered."""
    Item = model.Concept("Item", identify_by=identity)
    Item.name = model.Property(f"{Item} has {String:name}")
    keys = {"region": "north"} if "region" in identity else {}
    model.define(Item.new(code=1, name="a", **keys))
    assert len(model.select(Item.code, Item.name).to_df()) == 1
    if in_transaction:
        model.con.execute("BEGIN")
    model.con.execute("DROP TABLE item")
    with pytest.warns(RuntimeWarning, match=VANISHED):
        answer = model.select(Item.code, Item.name).to_df()
    assert answer.empty
    model.define(Item.new(code=2, name="b", **keys), Item.new(code=3, name="c", **keys))
    got = sorted(model.select(Item.code, Item.name).to_df().itertuples(index=False, name=None))
    if in_transaction:
        model.con.execute("COMMIT")
    assert got == model.con.execute("SELECT code, name FROM item ORDER BY code").fetchall()
    assert got == [(2, "b"), (3, "c")]


@contextlib.contextmanager
def _no_warning(text):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        yield
    assert not [w for w in seen if text in str(w.message)]
