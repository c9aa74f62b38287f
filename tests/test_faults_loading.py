"""Values loaded as given or refused, and grouped queries over concepts nothing relates."""

from __future__ import annotations

from decimal import Decimal
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import korvo_duckdb as kd
from korvo_duckdb.types import Boolean, Float, Integer, String

UNRELATED = "are all referenced in this query, but nothing relates them"


def rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.fixture
def world(model):
    """Person (id) with Integer, Boolean and Float properties; City (code)."""
    Person = model.Concept("Person", identify_by={"id": Integer})
    City = model.Concept("City", identify_by={"code": String})
    Person.level = model.Property(f"{Person} has {Integer:level}")
    Person.active = model.Property(f"{Person} has {Boolean:active}")
    Person.salary = model.Property(f"{Person} has {Float:salary}")
    Person.city = model.Property(f"{Person} lives in {City:city}")
    Person.visited = model.Relationship(f"{Person} visited {City:place}")
    City.name = model.Property(f"{City} has {String:name}")
    return SimpleNamespace(Person=Person, City=City)


def people(model):
    return rows(model, "SELECT id, level, active FROM person ORDER BY id")


# -- Integer and Boolean values ------------------------------------------------------------


REFUSED = [
    # (case, value of level, value of active, error, text the message holds)
    ("a fraction for an Integer", 1.5, None, ValueError, "the value 1.5 is not a whole number"),
    ("a negative fraction", -0.5, None, ValueError, "the value -0.5 is not a whole number"),
    ("a numpy fraction", np.float64(2.5), None, ValueError, "the value 2.5 is not a whole number"),
    ("a Decimal fraction", Decimal("3.25"), None, ValueError, "the value Decimal('3.25') is not"),
    ("infinity", float("inf"), None, ValueError, "the value inf is not a whole number"),
    ("2 for a Boolean", None, 2, TypeError, "the value 2 is not a Boolean"),
    ("a 1 for a Boolean", None, 1, TypeError, "the value 1 is not a Boolean"),
    ("text for a Boolean", None, "no", TypeError, "the value 'no' is not a Boolean"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("level", "active", "error", "text"), [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED]
)
def test_a_value_the_column_would_change_is_refused_and_nothing_is_written(
    model, world, level, active, error, text
):
    P = world.Person
    prop = "level" if active is None else "active"
    with pytest.raises(error) as refused:
        # The valid entity first: the whole load is refused, not just the bad fact.
        model.define(P.new(id=1, level=4), P.new(id=2, level=level, active=active))
    message = str(refused.value)
    assert message.startswith(f"Person.new({prop}=...): {text}")
    kind = "an Integer" if prop == "level" else "a Boolean"
    assert f"Person.{prop} is {kind} property" in message
    assert people(model) == []


def test_a_looked_up_value_is_refused_where_the_call_runs(model, world):
    P = world.Person
    model.define(P.new(id=1, level=4, active=True))
    # Unconditional define on the query: refused at the call.
    with pytest.raises(ValueError, match=r"^Person\.level\(\.\.\.\): the value 1\.5 is not"):
        model.where().define(P.lookup(id=1).level(1.5))
    with pytest.raises(ValueError, match=r"^Person\.level\(\.\.\.\): the value 2\.5 is not"):
        model.where().define(P.level(2.5))
    # A model-level define is refused at the call too, and queues nothing.
    with pytest.raises(ValueError, match=r"^Person\.level\(\.\.\.\): the value 1\.5 is not"):
        model.define(P.lookup(id=1).level(1.5))
    with pytest.raises(TypeError, match=r"^Person\.active\(\.\.\.\): the value 'yes' is not"):
        model.define(P.lookup(id=1).active("yes"))
    assert not model.__dict__.get("_pending_rules")
    model.flush_pending_rules()
    assert people(model) == [(1, 4, True)]
    assert model.where(P.level == 4).select(P.id).to_df()["id"].tolist() == [1]


def test_whole_numbers_booleans_and_missing_values_are_stored_as_given(model, world):
    P = world.Person
    model.define(
        P.new(id=1, level=2.0, active=True),
        P.new(id=2, level=np.int64(-3), active=np.bool_(False)),
        P.new(id=3, level=Decimal("7"), active=None),
        P.new(id=4, level=float("nan")),
        P.new(id=5, level=True),
    )
    model.where().define(P.lookup(id=4).active(False))
    assert people(model) == [
        (1, 2, True), (2, -3, False), (3, 7, None), (4, None, False), (5, 1, None)
    ]  # fmt: skip
    assert model.where(P.level == 2).select(P.id).to_df()["id"].tolist() == [1]


FRAMES = [
    # (case, column level, column active, error or None, text the message holds)
    ("a float column with a fraction", [1.0, 3.7], [True, False], ValueError,
     "row 1 of the column 'level' holds 3.7, which is not a whole number"),
    ("an object column with a fraction", [1, 2.5], [True, False], ValueError,
     "row 1 of the column 'level' holds 2.5, which is not a whole number"),
    ("an integer column for a Boolean", [1, 2], [1, 0], TypeError,
     "row 0 of the column 'active' holds 1, which is not a Boolean"),
    ("text for a Boolean", [1, 2], [True, "no"], TypeError,
     "row 1 of the column 'active' holds 'no', which is not a Boolean"),
    ("whole floats and booleans", [1.0, 2.0], [True, False], None, None),
    ("missing values", [np.nan, 2.0], [None, True], None, None),
    ("nullable integer and boolean kinds", pd.array([None, 5], dtype="Int64"),
     pd.array([True, None], dtype="boolean"), None, None),
]  # fmt: skip


@pytest.mark.parametrize(
    ("level", "active", "error", "text"), [c[1:] for c in FRAMES], ids=[c[0] for c in FRAMES]
)
def test_a_frame_load_is_refused_whole_or_stored_as_given(model, world, level, active, error, text):
    P = world.Person
    frame = pd.DataFrame({"id": [1, 2], "level": level, "active": active})
    df = model.data(frame)

    def load():
        model.define(P.new(id=df.id, level=df.level, active=df.active))

    if error is not None:
        with pytest.raises(error) as refused:
            load()
        assert text in str(refused.value)
        assert str(refused.value).startswith("Person.new(")
        assert people(model) == []
        return
    load()
    expected = [
        (int(i), None if pd.isna(lv) else int(lv), None if pd.isna(ac) else bool(ac))
        for i, lv, ac in zip(frame["id"], frame["level"], frame["active"], strict=True)
    ]
    assert people(model) == expected


def test_a_frame_updating_looked_up_rows_is_refused_whole(model, world):
    P = world.Person
    model.define(P.new(id=1, level=1), P.new(id=2, level=2))
    df = model.data(pd.DataFrame({"id": [1, 2], "level": [10.0, 20.5]}))
    with pytest.raises(ValueError, match="row 1 of the column 'level' holds 20.5"):
        model.define(P.lookup(id=df.id).level(df.level))
    model.flush_pending_rules()
    assert people(model) == [(1, 1, None), (2, 2, None)]


RULE_HEADS = [
    # (case, head of the rule under P.id == 1, error, text the message holds)
    ("a fraction for an Integer", lambda P: P.level(2.5), ValueError,
     "Person.level(...): the value 2.5 is not a whole number; Person.level is an Integer"),
    ("a numpy fraction", lambda P: P.level(np.float64(-0.5)), ValueError,
     "Person.level(...): the value -0.5 is not a whole number"),
    ("2 for a Boolean", lambda P: P.active(2), TypeError,
     "Person.active(...): the value 2 is not a Boolean; Person.active is a Boolean"),
    ("text for a Boolean", lambda P: P.active("no"), TypeError,
     "Person.active(...): the value 'no' is not a Boolean"),
    ("a fraction in a creation", lambda P: P.new(id=P.id + 10, level=1.5), ValueError,
     "Person.new(level=...): the value 1.5 is not a whole number"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("head", "error", "text"), [c[1:] for c in RULE_HEADS], ids=[c[0] for c in RULE_HEADS]
)
def test_a_rule_with_a_literal_head_the_column_would_change_is_refused(
    model, world, head, error, text
):
    P = world.Person
    model.define(P.new(id=1, level=4, active=True), P.new(id=2, level=5, active=False))
    with pytest.raises(error) as refused:
        model.where(P.id == 1).define(head(P))
    assert str(refused.value).startswith(text)
    # Nothing registered: the model answers as before.
    assert model.datalog_rules == []
    assert answer(model.select(P.id, P.level, P.active)) == [(1, 4, True), (2, 5, False)]
    assert people(model) == [(1, 4, True), (2, 5, False)]


def test_a_rule_head_that_fits_or_is_computed_is_kept(model, world):
    P = world.Person
    model.define(P.new(id=1), P.new(id=2))
    model.where(P.id == 1).define(P.level(3.0))
    model.where(P.id == 2).define(P.active(True))
    # An expression's value is the database's to judge.
    model.where(P.id == 2).define(P.level(P.id + 10))
    got = [
        (i, lv, None if pd.isna(ac) else bool(ac))
        for i, lv, ac in answer(model.select(P.id, P.level, P.active))
    ]
    assert got == [(1, 3, None), (2, 12, True)]


# -- grouping by a concept nothing relates -------------------------------------------------


@pytest.fixture
def towns(model, world):
    P, C = world.Person, world.City
    model.define(C.new(code="a", name="Avon"), C.new(code="b", name="Bray"))
    model.define(
        P.new(id=1, salary=10.0, city=C.lookup(code="a")),
        P.new(id=2, salary=3.0, city=C.lookup(code="b")),
        P.new(id=3, salary=7.0, city=C.lookup(code="a")),
    )
    model.define(P.visited(P.lookup(id=1), C.lookup(code="b")))
    model.define(P.visited(P.lookup(id=2), C.lookup(code="b")))
    return world


def answer(query):
    return sorted(query.to_df().itertuples(index=False, name=None))


UNRELATED_GROUPINGS = [
    ("a filter on the aggregated concept",
     lambda m, P, C: m.where(P.salary > 5).select(C.name, kd.sum(P.salary).per(C))),
    ("no filter", lambda m, P, C: m.select(C.name, kd.sum(P.salary).per(C))),
    ("a count", lambda m, P, C: m.select(C.name, kd.count(P).per(C))),
    ("an aggregate inside arithmetic",
     lambda m, P, C: m.select(C.name, kd.sum(P.salary).per(C) * 2)),
    ("a grouped aggregate in a filter",
     lambda m, P, C: m.where(kd.count(P).per(C) > 1).select(C.name)),
]  # fmt: skip


@pytest.mark.parametrize(
    "build", [c[1] for c in UNRELATED_GROUPINGS], ids=[c[0] for c in UNRELATED_GROUPINGS]
)
def test_a_concept_reached_only_through_per_needs_a_relation(model, towns, build):
    P, C = towns.Person, towns.City
    with pytest.raises(ValueError) as refused:
        build(model, P, C).to_df()
    message = str(refused.value)
    assert message.startswith("drev: ") and UNRELATED in message
    assert set(message[6 : message.index(" are all")].split(", ")) == {"Person", "City"}
    # The same refusal as the query without the aggregate.
    with pytest.raises(ValueError, match=UNRELATED):
        model.where(P.salary > 5).select(C.name, P.salary).to_df()


def test_cross_join_still_allows_the_product(model, towns):
    P, C = towns.Person, towns.City
    query = model.where(P.salary > 5).select(C.name, kd.sum(P.salary).per(C)).cross_join()
    assert answer(query) == sorted(
        rows(
            model,
            "SELECT c.name, sum(p.salary) FROM person p, city c WHERE p.salary > 5 GROUP BY c.name",
        )
    )


RELATED_GROUPINGS = [
    ("a foreign-key filter",
     lambda m, P, C: m.where(P.city == C).select(C.name, kd.sum(P.salary).per(C)),
     "SELECT c.name, sum(p.salary) FROM person p JOIN city c ON p.city_id = c.code "
     "GROUP BY c.name"),
    ("the aggregate's own filter",
     lambda m, P, C: m.select(C.name, kd.sum(P.salary).where(P.city == C).per(C)),
     "SELECT c.name, (SELECT sum(p.salary) FROM person p WHERE p.city_id = c.code) FROM city c"),
    ("a property chain",
     lambda m, P, C: m.select(P.city.name, kd.sum(P.salary).per(P.city)),
     "SELECT c.name, sum(p.salary) FROM person p JOIN city c ON p.city_id = c.code "
     "GROUP BY c.name"),
    ("a relationship",
     lambda m, P, C: m.where(P.visited(C)).select(C.name, kd.count(P).per(C)),
     "SELECT c.name, count(*) FROM person p JOIN {bridge} v ON v.{source} = p.id "
     "JOIN city c ON v.{target} = c.code GROUP BY c.name"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("build", "sql"), [c[1:] for c in RELATED_GROUPINGS], ids=[c[0] for c in RELATED_GROUPINGS]
)
def test_a_related_grouping_answers_as_before(model, towns, build, sql):
    P, C = towns.Person, towns.City
    mapping = P.visited.prop_obj.bridge_for("Person")
    sql = sql.format(
        bridge=mapping.table_name, source=mapping.source_key, target=mapping.target_key
    )
    assert answer(build(model, P, C)) == sorted(rows(model, sql))


def test_a_thousand_entities_each_relating_by_lookup_load_in_one_define():
    """A bridge's rows go out in statements small enough for DuckDB's expression depth."""
    model = kd.Model("faults_loading_many_lookups")
    node = model.Concept("Node", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Relationship(f"{link} has src {node}")
    model.define(*(node.new(id=i) for i in range(1000)))
    model.define(*(link.new(id=i, src=node.lookup(id=(i * 7) % 1000)) for i in range(1000)))
    pairs = model.con.execute("SELECT source_id, target_id FROM rel_link_src_node").fetchall()
    assert sorted(pairs) == [(i, (i * 7) % 1000) for i in range(1000)]
