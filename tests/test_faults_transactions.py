"""Declarations and foreign keys inside the caller's own transaction.

A declaration's tables and columns are made inside the transaction open on the
model's connection: a rollback takes them while the model keeps the
declaration, so the library makes them again before the next statement. The
engine judges foreign keys on committed data only, so a key declared inside a
transaction waits for its end and is judged on what it committed.
"""

from __future__ import annotations

import json

import duckdb
import pytest

from korvo_duckdb import Integer, String


def rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def ids(frame, column="id"):
    return sorted(frame[column].tolist())


@pytest.fixture
def people(model):
    """Person (id, name) with two committed rows."""
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(id=1, name="Ada"), person.new(id=2, name="Bo"))
    return model, person


def commit_after_a_failure(model):
    with pytest.raises(duckdb.CatalogException):
        model.con.execute("SELECT * FROM no_such_table").fetchall()
    model.con.execute("COMMIT").fetchall()  # DuckDB rolls the failed transaction back


ROLLBACKS = {
    "statement": lambda model: model.con.execute("ROLLBACK").fetchall(),
    "method": lambda model: model.con.rollback(),
    "commit after a failure": commit_after_a_failure,
}


@pytest.mark.parametrize("rollback", ROLLBACKS.values(), ids=ROLLBACKS.keys())
def test_declarations_a_rollback_took_are_made_again(people, rollback):
    model, person = people
    model.con.execute("BEGIN").fetchall()
    company = model.Concept("Company", identify_by={"code": String})
    company.name = model.Property(f"{company} has {String:name}")
    person.employer = model.Property(f"{person} works at {company:employer}")
    person.knows = model.Relationship(f"{person} knows {person:friend}")
    model.con.execute("INSERT INTO person (id, name) VALUES (3, 'Cy')").fetchall()
    # the declarations' registrations went out without aborting the transaction
    assert ids(model.select(person.id).to_df()) == [1, 2, 3]
    rollback(model)

    with pytest.warns(RuntimeWarning, match="^drev: the table 'company' of concept 'Company'"):
        frame = model.where(person.name == person.name).select(person.id, person.name).to_df()
    assert sorted(zip(frame["id"], frame["name"], strict=True)) == [(1, "Ada"), (2, "Bo")]
    assert model.select(company.code).to_df().empty

    model.define(company.new(code="AC", name="Acme"), company.new(code="BO", name="Bolt"))
    model.define(person.new(id=3, name="Cy", knows=1), person.new(id=4, name="Di", knows=3))
    model.con.execute("UPDATE person SET employer_id = 'AC' WHERE id IN (1, 3)").fetchall()
    model.con.execute("UPDATE person SET employer_id = 'BO' WHERE id = 4").fetchall()

    employers = model.select(person.id, person.employer.name.alias("works_at")).to_df()
    assert sorted(zip(employers["id"], employers["works_at"], strict=True)) == rows(
        model,
        "SELECT p.id, c.name FROM person p JOIN company c ON c.code = p.employer_id",
    )
    friends = model.select(person.id, person.knows.name.alias("friend")).to_df()
    assert (
        sorted(zip(friends["id"], friends["friend"], strict=True))
        == rows(
            model,
            "SELECT p.id, f.name FROM person p JOIN rel_person_knows_person k ON k.source_id = p.id "
            "JOIN person f ON f.id = k.target_id",
        )
        == [(3, "Ada"), (4, "Cy")]
    )
    # the keys held back in the transaction went out over the tables made again
    assert not getattr(model, "_fk_registration_failures", None)


BOUNDS = {
    "statements": (
        lambda con: con.execute("BEGIN TRANSACTION").fetchall(),
        lambda con: con.execute("COMMIT").fetchall(),
    ),
    "methods": (lambda con: con.begin(), lambda con: con.commit()),
}


@pytest.mark.parametrize(("begin", "commit"), BOUNDS.values(), ids=BOUNDS.keys())
def test_a_committed_declaration_keeps_its_storage_and_its_key(people, begin, commit):
    model, person = people
    begin(model.con)
    company = model.Concept("Company", identify_by={"code": String})
    person.employer = model.Property(f"{person} works at {company:employer}")
    model.con.execute("INSERT INTO company (code) VALUES ('AC')").fetchall()
    model.con.execute("UPDATE person SET employer_id = 'AC'").fetchall()
    commit(model.con)

    frame = model.where(person.employer(company)).select(person.id).to_df()
    assert ids(frame) == [1, 2]
    assert not getattr(model, "_fk_registration_failures", None)
    catalog = json.loads(model.con.execute("SELECT drev_catalog_json()").fetchone()[0])
    assert catalog["counts"]["foreign_keys"] == 1


@pytest.fixture
def orders(model):
    """Customers 1 and 2 and orders 10 and 11, committed; orders have no customer key yet."""
    customer = model.Concept("Customer", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"id": Integer})
    model.define(customer.new(id=1), customer.new(id=2), order.new(id=10), order.new(id=11))
    return model, customer, order


def orphan_order(model):
    model.con.execute('INSERT INTO "order" (id, customer_id) VALUES (12, 99)').fetchall()


def delete_customers(model):
    model.con.execute("DELETE FROM customer").fetchall()


# The SQL answer to "orders whose customer exists".
PLACED = 'SELECT o.id FROM "order" o JOIN customer c ON c.id = o.customer_id ORDER BY o.id'


@pytest.mark.parametrize(
    ("before", "after"),
    [(None, orphan_order), (delete_customers, None)],
    ids=["uncommitted orphan", "parent rows deleted before the key"],
)
def test_a_key_declared_inside_a_transaction_is_judged_on_what_it_commits(orders, before, after):
    model, customer, order = orders
    model.con.execute("BEGIN").fetchall()
    if before is not None:
        before(model)
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    model.con.execute('UPDATE "order" SET customer_id = 1').fetchall()
    if after is not None:
        after(model)
    inside = model.where(order.customer(customer)).select(order.id).to_df()
    model.con.execute("COMMIT").fetchall()

    expected = [row[0] for row in model.con.execute(PLACED).fetchall()]
    assert ids(inside) == expected
    assert ids(model.where(order.customer(customer)).select(order.id).to_df()) == expected
    [refused] = model._fk_registration_failures
    assert refused["params"] == ("order", "customer_id", "customer", "id")
    assert "no parent row" in refused["error"]


def register_again_by_hand(model):
    # judged by the engine on committed data, where the orphan is not yet
    orphan_order(model)
    model.con.execute(
        "SELECT drev_register_fk('order', 'customer_id', 'customer', 'id')"
    ).fetchall()


@pytest.mark.parametrize(
    "write",
    [delete_customers, orphan_order, register_again_by_hand],
    ids=["parent rows deleted", "orphan written", "key registered again over an orphan"],
)
@pytest.mark.parametrize("bounds", BOUNDS.values(), ids=BOUNDS.keys())
def test_a_key_a_committed_transaction_broke_is_dropped_before_the_next_query(
    orders, write, bounds
):
    model, customer, order = orders
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    model.con.execute('UPDATE "order" SET customer_id = 1').fetchall()
    assert ids(model.where(order.customer(customer)).select(order.id).to_df()) == [10, 11]

    begin, commit = bounds
    begin(model.con)
    write(model)
    commit(model.con)

    expected = [row[0] for row in model.con.execute(PLACED).fetchall()]
    assert ids(model.where(order.customer(customer)).select(order.id).to_df()) == expected


@pytest.mark.parametrize(
    "write", [delete_customers, orphan_order], ids=["parent rows deleted", "orphan written"]
)
def test_a_key_the_users_own_write_broke_is_dropped_before_the_next_query(orders, write):
    """Outside any transaction too: a plan resting on the key must not join the orphan."""
    model, customer, order = orders
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    model.con.execute('UPDATE "order" SET customer_id = 1').fetchall()
    placed = model.where(order.customer(customer)).select(order.id)
    assert ids(placed.to_df()) == [10, 11]

    write(model)

    expected = [row[0] for row in model.con.execute(PLACED).fetchall()]
    assert ids(placed.to_df()) == expected
    assert ids(model.where(order.customer(customer)).select(order.id).to_df()) == expected
