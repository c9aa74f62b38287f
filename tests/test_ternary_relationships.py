"""A relationship of three concepts (``{C} bought {P} at {S}``): each participant
joins its own column of the bridge (source_id, field_1 as text, target_id), in
queries, negations, aggregates and rule bodies, and every way of stating its
facts writes all three. Answers are checked against hand-written SQL over the
bridge."""

from __future__ import annotations

import pandas as pd
import pytest
from db_helpers import rows

import korvo_duckdb as kd
from korvo_duckdb import Integer, not_

ROADS = pytest.mark.parametrize("datalog_evaluator", ["memory", "sql"])
BRIDGE = "rel_customer_bought_store"


@pytest.fixture
def shop(model):
    """Customers 1-3, products 10 and 20, stores 20 and 30 (a store and a product share
    the key 20); (1, 10, 20) stored by hand, the middle key as text."""
    C = model.Concept("Customer", identify_by={"id": Integer})
    P = model.Concept("Product", identify_by={"id": Integer})
    S = model.Concept("Store", identify_by={"id": Integer})
    C.bought = model.Relationship(f"{C} bought {P} at {S}")
    model.define(*(C.new(id=i) for i in (1, 2, 3)), P.new(id=10), P.new(id=20))
    model.define(S.new(id=20), S.new(id=30))
    model.con.execute(f"INSERT INTO {BRIDGE} VALUES (1, '10', 20)")
    return C, P, S


def _answer(query) -> list:
    return sorted(tuple(int(v) for v in row) for row in query.to_df().itertuples(index=False))


def _with_text(model, query) -> list:
    got = _answer(query)
    assert got == sorted(model.con.execute(query.to_sql()).fetchall())
    return got


def test_a_query_reads_each_participant_from_its_own_column(model, shop):
    C, P, S = shop
    bought = C.bought.prop_obj
    for call in (C.bought(P, S), C.bought((P, S)), bought(C, P, S)):
        query = model.where(call).select(C.id, P.id.alias("p"), S.id.alias("s"))
        assert _with_text(model, query) == [(1, 10, 20)]


def test_every_way_of_stating_a_fact_writes_its_three_columns(model, shop):
    C, P, S = shop
    model.define(C.lookup(id=2).bought(P.lookup(id=20), S.lookup(id=30)))
    model.define(C.lookup(id=2).bought((P.lookup(id=10), S.lookup(id=30))))
    frame = model.data(pd.DataFrame({"c": [3, 3], "p": [10, 20], "s": [30, 20]}))
    model.define(C.bought(C.lookup(id=frame.c), P.lookup(id=frame.p), S.lookup(id=frame.s)))
    c, p, s = C.ref(), P.ref(), S.ref()
    expected = [(1, "10", 20), (2, "10", 30), (2, "20", 30), (3, "10", 30), (3, "20", 20)]
    assert rows(model, f"SELECT * FROM {BRIDGE} ORDER BY ALL") == expected
    # Without conditions: one fact per combination present.
    model.where().define(C.bought(c, p, s))
    assert len(rows(model, f"SELECT * FROM {BRIDGE}")) == 3 * 2 * 2


def test_a_call_naming_fewer_than_three_participants_is_refused(shop):
    C, P, S = shop
    for call in (lambda: C.bought(P), lambda: C.bought(C, P, S, S), lambda: C.bought((P,))):
        with pytest.raises(TypeError, match="relates three concepts"):
            call()


@ROADS
def test_a_rule_head_writes_the_three_columns(model, shop):
    C, P, S = shop
    c, p, s = C.ref(), P.ref(), S.ref()
    model.where(c.id == 1, p.id == 20, s.id == 30).define(C.bought(c, (p, s)))
    model.where(c.id == 2, p.id == 10, s.id == 30).define(C.bought(c, p, s))
    model.flush_and_evaluate()
    got = rows(model, f"SELECT * FROM {BRIDGE} ORDER BY ALL")
    assert got == [(1, "10", 20), (1, "20", 30), (2, "10", 30)]


def test_negations_and_aggregates_read_the_same_columns(model, shop):
    C, P, S = shop
    model.con.execute(f"INSERT INTO {BRIDGE} VALUES (2, '20', 20), (3, '10', 30), (3, '20', 20)")
    none = model.where(C, P, not_(C.bought(P, S))).select(C.id, P.id.alias("p"))
    assert _with_text(model, none) == sorted(
        rows(
            model,
            f"""SELECT c.id, p.id FROM customer c, product p WHERE NOT EXISTS
                (SELECT 1 FROM {BRIDGE} b WHERE b.source_id = c.id
                 AND b.field_1 = CAST(p.id AS VARCHAR))""",
        )
    )
    counted = model.select(C.id, kd.count(P).per(C).where(C.bought(P, S), S.id == 20))
    assert _answer(counted) == sorted(
        rows(
            model,
            f"SELECT source_id, count(*) FROM {BRIDGE} WHERE target_id = 20 GROUP BY source_id",
        )
    )


@ROADS
def test_a_rule_body_reads_the_three_columns(model, shop):
    C, P, S = shop
    model.con.execute(f"INSERT INTO {BRIDGE} VALUES (2, '20', 30), (3, '20', 20)")
    C.likes = model.Relationship(f"{C} likes {P:liked}")
    model.where(C.bought(P, S), S.id == 20).define(C.likes(P))
    got = _answer(model.where(C.likes(P)).select(C.id, P.id.alias("p")))
    assert got == sorted(
        rows(model, f"SELECT source_id, CAST(field_1 AS BIGINT) FROM {BRIDGE} WHERE target_id = 20")
    )


@pytest.fixture
def two_stores(model, shop):
    """Customer 1 bought product 10 at both stores, product 20 at store 30 only; customer 2
    bought product 10 at store 20. Each negation below must read a bridge row of its own,
    never the row the positive call beside it read."""
    C, P, S = shop
    model.con.execute(f"INSERT INTO {BRIDGE} VALUES (1, '10', 30), (1, '20', 30), (2, '10', 20)")
    return C, P, S


# Each case: the roles the negation binds from outside, and the hand SQL of the answer
# over the bridge rows b (the positive call) and the stores s.
NEGATIONS = {
    "a third role bound outside": (
        lambda C, P, S, c, p, s0, s: (
            (C.bought(c, p, s0), s.id != s0.id, not_(C.bought(c, p, s))),
            (c, p, s),
        ),
        f"""SELECT DISTINCT b.source_id, CAST(b.field_1 AS BIGINT), s.id FROM {BRIDGE} b, store s
            WHERE s.id <> b.target_id AND NOT EXISTS (SELECT 1 FROM {BRIDGE} n
              WHERE n.source_id = b.source_id AND n.field_1 = b.field_1 AND n.target_id = s.id)""",
    ),
    "a third role of its own beside a condition": (
        lambda C, P, S, c, p, s0, s: (
            (C.bought(c, p, s0), not_(C.bought(c, p, s) & (s.id != s0.id))),
            (c, p, s0),
        ),
        f"""SELECT b.source_id, CAST(b.field_1 AS BIGINT), b.target_id FROM {BRIDGE} b
            WHERE NOT EXISTS (SELECT 1 FROM {BRIDGE} n WHERE n.source_id = b.source_id
              AND n.field_1 = b.field_1 AND n.target_id <> b.target_id)""",
    ),
    "called on its source": (
        lambda C, P, S, c, p, s0, s: (
            (C.bought(c, p, s0), S(s), not_(c.bought(p, s))),
            (c, p, s),
        ),
        f"""SELECT DISTINCT b.source_id, CAST(b.field_1 AS BIGINT), s.id FROM {BRIDGE} b, store s
            WHERE NOT EXISTS (SELECT 1 FROM {BRIDGE} n WHERE n.source_id = b.source_id
              AND n.field_1 = b.field_1 AND n.target_id = s.id)""",
    ),
    "only the source bound outside": (
        lambda C, P, S, c, p, s0, s: (
            (C.bought(c, p, s0), not_(C.bought(c, P, s) & (P.id == 20) & (s.id == s0.id))),
            (c, p, s0),
        ),
        f"""SELECT b.source_id, CAST(b.field_1 AS BIGINT), b.target_id FROM {BRIDGE} b
            WHERE NOT EXISTS (SELECT 1 FROM {BRIDGE} n WHERE n.source_id = b.source_id
              AND n.field_1 = '20' AND n.target_id = b.target_id)""",
    ),
}


def _negation_rule(shop, case):
    """The case's conditions and the three variables it selects."""
    C, P, S = shop
    c, p, s0, s = C.ref(), P.ref(), S.ref(), S.ref()
    return NEGATIONS[case][0](C, P, S, c, p, s0, s)


def _selecting(model, filters, variables):
    """The three variables' keys where `filters` hold; a store only the negation relates
    ranges over every store, as a rule body's variables do."""
    c, p, s = variables
    return model.where(*filters).select(c.id, p.id.alias("p"), s.id.alias("s")).cross_join()


@pytest.mark.parametrize("case", NEGATIONS)
def test_a_negated_call_reads_its_own_bridge_row_beside_a_positive_one(model, two_stores, case):
    query = _selecting(model, *_negation_rule(two_stores, case))
    expected = sorted(rows(model, NEGATIONS[case][1]))
    assert _with_text(model, query) == expected
    assert expected  # each case keeps some rows and drops others
    assert len(expected) < len(rows(model, f"SELECT * FROM {BRIDGE}")) * 2


@ROADS
@pytest.mark.parametrize("case", NEGATIONS)
def test_a_rule_body_negating_a_call_derives_what_the_query_answers(model, two_stores, case):
    C, P, S = two_stores
    C.could = model.Relationship(f"{C} could buy {P} at {S:shop}")
    filters, variables = _negation_rule(two_stores, case)
    model.where(*filters).define(C.could(*variables))
    derived = _selecting(model, [C.could(*variables)], variables)
    assert _answer(derived) == sorted(rows(model, NEGATIONS[case][1]))


def test_existence_tests_of_a_call_read_the_roles_bound_outside_alone(model, two_stores):
    C, P, S = two_stores
    c, p, s0, s = C.ref(), P.ref(), S.ref(), S.ref()
    elsewhere = kd.exists(s).where(C.bought(c, p, s), s.id != s0.id)
    only_here = kd.not_exists(s).where(C.bought(c, p, s), s.id != s0.id)
    for test, kept in ((elsewhere, "EXISTS"), (only_here, "NOT EXISTS")):
        query = model.where(C.bought(c, p, s0), test).select(
            c.id, p.id.alias("p"), s0.id.alias("s")
        )
        assert _with_text(model, query) == sorted(
            rows(
                model,
                f"""SELECT b.source_id, CAST(b.field_1 AS BIGINT), b.target_id FROM {BRIDGE} b
                    WHERE {kept} (SELECT 1 FROM {BRIDGE} n WHERE n.source_id = b.source_id
                      AND n.field_1 = b.field_1 AND n.target_id <> b.target_id)""",
            )
        )
