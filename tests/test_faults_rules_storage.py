"""What rules write into storage, and what they give back when they stop deriving it: values
stored by hand under a rule's value, flags of unary relationships derived under a negation, and
relationships of three roles. Every answer is checked against hand-written SQL over the same
rows, before and after the change that makes the rules evaluate again, on both of the engine's
roads (memory refuses a recursive rule it does not take, so a fold proves it runs there)."""

from __future__ import annotations

import pytest
from weighted_graph import declare_weighted_graph

from korvo_duckdb import not_
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Boolean, Float, Integer

ROADS = pytest.mark.parametrize("datalog_evaluator", ["memory", "sql"])


def _order(row: tuple) -> tuple:
    return tuple((value is None, value if value is not None else 0) for value in row)


def rows(model, sql: str) -> list:
    return sorted((tuple(r) for r in model.con.execute(sql).fetchall()), key=_order)


def answer(frame) -> list:
    """A frame's rows as plain Python values, a missing value as None, sorted."""
    plain = frame.astype(object).where(frame.notna(), None)
    found = (
        tuple(v.item() if hasattr(v, "item") else v for v in r)
        for r in plain.itertuples(index=False)
    )
    return sorted(found, key=_order)


@ROADS
def test_a_value_stored_by_hand_comes_back_when_the_rule_stops_overriding_it(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.age = model.Property(f"{P} has age {Integer}")
    P.flag = model.Property(f"{P} has flag {Boolean}")
    model.define(P.new(id=1, age=20), P.new(id=2, age=30), P.new(id=3, age=5), P.new(id=4, age=8))
    model.define(P.lookup(id=2).flag(False), P.lookup(id=4).flag(False))
    model.con.execute(
        "CREATE TABLE hand AS SELECT * FROM (VALUES (2, false), (4, false)) h(id, flag)"
    )
    model.where(P.age > 15).define(P.flag(True))
    expected = """
        SELECT p.id, CASE WHEN p.age > 15 THEN true ELSE h.flag END
        FROM person p LEFT JOIN hand h USING (id)
    """

    def flags() -> list:
        return answer(model.where(P).select(P.id, P.flag).to_df())

    assert flags() == rows(model, expected)
    assert (2, True) in flags()
    # the rule stops deriving for 2: its stored False is back, not NULL
    model.con.execute("UPDATE person SET age = 1 WHERE id = 2")
    assert flags() == rows(model, expected)
    assert (2, False) in flags()
    # and it overrides the stored value again, and lets it go again
    model.con.execute("UPDATE person SET age = 40 WHERE id IN (2, 4)")
    assert flags() == rows(model, expected)
    model.con.execute("UPDATE person SET age = 1 WHERE id IN (2, 4)")
    assert flags() == rows(model, expected)
    assert rows(model, "SELECT id, flag FROM person WHERE id IN (2, 4)") == [(2, False), (4, False)]


@ROADS
def test_a_folded_value_stored_by_hand_comes_back_when_the_fold_stops_improving_it(model):
    N, E = declare_weighted_graph(model, 5, [(1, 2, 1.0), (2, 3, 1.0), (3, 4, 1.0)])
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    model.define(N.lookup(id=3).dist(5.0))
    model.con.execute("CREATE TABLE hand AS SELECT 3 AS node, 5.0::DOUBLE AS dist")
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    # the best of every walk of at most 5 edges from 1 or from a value stored by hand
    expected = """
        WITH RECURSIVE d(node, dist, hops) AS (
            SELECT 1, 0.0::DOUBLE, 0
            UNION ALL SELECT node, dist, 0 FROM hand
            UNION ALL
            SELECT e.dst_id, d.dist + e.w, d.hops + 1 FROM d JOIN edge e ON e.src_id = d.node
            WHERE d.hops < 5
        ) SELECT node, min(dist) FROM d GROUP BY node
    """
    stored = "SELECT id, dist FROM node WHERE dist IS NOT NULL"
    assert rows(model, stored) == rows(model, expected) == [(1, 0.0), (2, 1.0), (3, 2.0), (4, 3.0)]
    model.con.execute("DELETE FROM edge WHERE src_id = 2 AND dst_id = 3")
    assert rows(model, stored) == rows(model, expected) == [(1, 0.0), (2, 1.0), (3, 5.0), (4, 6.0)]


@ROADS
def test_a_unary_relationship_derived_under_a_negation_keeps_false_for_non_members(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.knows = model.Relationship(f"{P} knows {P:other}")
    P.shy = model.Relationship(f"{P} is shy")
    x, w = P.ref(), P.ref()
    # the rule comes first: every person is shy until the links are stored
    model.where(x, not_(P.knows(x, w))).define(P.shy(x))
    model.define(*(P.new(id=i) for i in (1, 2, 3)))
    model.define(P.lookup(id=1).knows(P.lookup(id=2)), P.lookup(id=2).knows(P.lookup(id=3)))
    knowing = "SELECT DISTINCT source_id FROM rel_person_knows_person"

    def not_shy() -> list:
        return answer(model.where(P, not_(P.shy(P))).select(P.id).to_df())

    def shy() -> list:
        return answer(model.where(P.shy(P)).select(P.id).to_df())

    assert not_shy() == rows(model, knowing) == [(1,), (2,)]
    assert shy() == rows(model, f"SELECT id FROM person WHERE id NOT IN ({knowing})") == [(3,)]
    model.define(P.lookup(id=3).knows(P.lookup(id=1)))
    assert not_shy() == rows(model, knowing) == [(1,), (2,), (3,)]
    assert shy() == []
    model.con.execute("DELETE FROM rel_person_knows_person WHERE source_id = 1")
    assert not_shy() == rows(model, knowing) == [(2,), (3,)]
    assert shy() == [(1,)]
    assert rows(model, "SELECT count(*) FROM person WHERE shy IS NULL") == [(0,)]


@ROADS
def test_a_rule_writes_a_relationship_of_three_participants_into_its_bridge(model):
    C = model.Concept("Customer", identify_by={"id": Integer})
    Pr = model.Concept("Product", identify_by={"id": Integer})
    S = model.Concept("Store", identify_by={"id": Integer})
    C.bought_at = model.Relationship(f"{C} bought {Pr} at {S}")
    C.likes = model.Relationship(f"{C} likes {Pr}")
    S.sells = model.Relationship(f"{S} sells {Pr}")
    model.define(*(C.new(id=i) for i in (1, 2)), *(Pr.new(id=i) for i in (10, 11)))
    model.define(*(S.new(id=i) for i in (100, 101)))
    model.con.execute("INSERT INTO rel_customer_likes_product VALUES (1, 10)")
    model.con.execute("INSERT INTO rel_store_sells_product VALUES (100, 10), (101, 10), (100, 11)")
    # a row stored by hand, the middle participant's key as text
    model.con.execute("INSERT INTO rel_customer_bought_at_store VALUES (2, '11', 100)")
    c, p, s = C.ref(), Pr.ref(), S.ref()
    model.where(C.likes(c, p), S.sells(s, p)).define(C.bought_at(c, p, s))
    stored = "SELECT source_id, field_1, target_id FROM rel_customer_bought_at_store"
    expected = """
        SELECT l.source_id, CAST(l.target_id AS VARCHAR), s.source_id
        FROM rel_customer_likes_product l JOIN rel_store_sells_product s ON s.target_id = l.target_id
        UNION SELECT 2, '11', 100
    """

    def settled() -> list:
        model.flush_and_evaluate()
        # the model answers queries again once the rules are evaluated
        assert answer(model.where(C).select(C.id).to_df()) == [(1,), (2,)]
        return rows(model, stored)

    assert settled() == rows(model, expected) == [(1, "10", 100), (1, "10", 101), (2, "11", 100)]
    model.con.execute("INSERT INTO rel_customer_likes_product VALUES (2, 11), (2, 10)")
    assert settled() == rows(model, expected)
    model.con.execute("DELETE FROM rel_store_sells_product WHERE source_id = 101")
    model.con.execute("DELETE FROM rel_customer_likes_product WHERE source_id = 2")
    # the derived rows go, the row stored by hand stays
    assert settled() == rows(model, expected) == [(1, "10", 100), (2, "11", 100)]
