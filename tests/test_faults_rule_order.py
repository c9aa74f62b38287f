"""Several rules writing one functional property: every key gets the greatest of the values
the rules give it, whatever the order the rules were declared in and whatever names they
are registered under (one rule giving a key two values is refused instead). Answers are
checked against hand-written SQL over the same rows."""

from __future__ import annotations

import itertools

import pandas as pd
import pytest

from korvo_duckdb.compiler.datalog_rule import DatalogRule
from korvo_duckdb.compiler.datalog_semiring import GREATEST, TROPICAL
from korvo_duckdb.std import aggregates as agg
from korvo_duckdb.types import Float, Integer, String

AGES = {1: 3, 2: 10, 3: 20, 4: 30}

# (condition on age, level, tier): the tier texts do not sort like the levels.
RULES = [(5, 1, "silver"), (15, 2, "bronze"), (25, 0, "gold")]

EXPECTED_SQL = """
SELECT p.id, max(r.level), max(r.tier)
FROM person AS p LEFT JOIN (
    SELECT id, 1 AS level, 'silver' AS tier FROM person WHERE age > 5
    UNION ALL SELECT id, 2, 'bronze' FROM person WHERE age > 15
    UNION ALL SELECT id, 0, 'gold' FROM person WHERE age > 25
) AS r ON r.id = p.id
GROUP BY p.id ORDER BY p.id
"""


def _people(model):
    P = model.Concept("Person", identify_by={"id": Integer})
    P.age = model.Property(f"{P} is {Integer:age} years old")
    P.level = model.Property(f"{P} has {Integer:level}")
    P.tier = model.Property(f"{P} is in {String:tier}")
    model.define(*(P.new(id=key, age=age) for key, age in AGES.items()))
    return P


def _rows(frame) -> list:
    """The frame's rows as tuples, ordered by the first column, a missing value as None."""
    frame = frame.sort_values(frame.columns[0])
    return [
        tuple(None if pd.isna(value) else value for value in row)
        for row in frame.itertuples(index=False)
    ]


def _answer(model, P) -> list:
    return _rows(model.where(P).select(P.id, P.level, P.tier).to_df())


def _sql(model, text: str) -> list:
    return [tuple(row) for row in model.con.execute(text).fetchall()]


@pytest.mark.parametrize("order", list(itertools.permutations(range(len(RULES)))))
def test_overlapping_rules_fold_alike_in_every_order_and_every_fresh_model(order):
    from korvo_duckdb.model import Model

    answers = []
    for _ in range(3):  # fresh models: the rules get new identities each time
        model = Model()
        try:
            P = _people(model)
            for index in order:
                above, level, tier = RULES[index]
                model.where(P.age > above).define(P.level(level))
                model.where(P.age > above).define(P.tier(tier))
            answers.append(_answer(model, P))
            expected = _sql(model, EXPECTED_SQL)
        finally:
            model.con._con.close()
        assert answers[-1] == expected
    assert answers[0] == [(1, None, None), (2, 1, "silver"), (3, 2, "silver"), (4, 2, "silver")]


def test_a_fold_follows_added_rules_and_changed_data_and_leaves_single_writers_alone(model):
    P = _people(model)
    model.where(P.age > 15).define(P.level(2))
    assert _answer(model, P) == [(1, None, None), (2, None, None), (3, 2, None), (4, 2, None)]
    # Added after an evaluation: its smaller values do not override the stored ones.
    model.where(P.age > 5).define(P.level(1))
    model.where(P.age > 25).define(P.tier("old"))  # the tier has one writer: kept as it is
    assert _answer(model, P) == [(1, None, None), (2, 1, None), (3, 2, None), (4, 2, "old")]
    assert P.properties["level"].semiring is GREATEST
    assert P.properties["tier"].__dict__.get("semiring") is None
    model.con.execute("UPDATE person SET age = 12 WHERE id = 3")
    model.con.execute("UPDATE person SET age = 1 WHERE id = 4")
    assert _answer(model, P) == [(1, None, None), (2, 1, None), (3, 1, None), (4, None, None)]


def _graph(model):
    N = model.Concept("Node", identify_by={"id": Integer})
    E = model.Concept("Edge", identify_by={"id": Integer})
    E.src = model.Property(f"{E} starts at {N:src}")
    E.dst = model.Property(f"{E} ends at {N:dst}")
    E.w = model.Property(f"{E} weighs {Float:w}")
    N.top = model.Property(f"{N} reaches at most {Float:top}")
    N.dist = model.Property(f"{N} lies at {Float:dist}")
    model.define(*(N.new(id=i) for i in range(1, 6)))
    edges = [(1, 1, 2, 0.5), (2, 1, 3, 0.8), (3, 2, 4, 0.5), (4, 3, 4, 0.25), (5, 4, 5, 1.0)]
    model.define(
        *(E.new(id=i, src=N.lookup(id=s), dst=N.lookup(id=d), w=w) for i, s, d, w in edges)
    )
    return N, E


@pytest.mark.parametrize("split", [False, True])
def test_rules_split_in_two_fold_and_the_whole_rule_is_refused(model, split):
    N, E = _graph(model)
    a, b, e = N.ref(), N.ref(), E.ref()
    if not split:
        # one rule giving node 1 two values (its two edges' weights): set aside, naming
        # the property, the node and both values, rather than keeping one of them
        model.where(e.src == a, e.dst == b).define(a.top(e.w))
        with pytest.raises(
            ValueError,
            match=r"Node.top is derived with two values for the "
            r"Node keyed 1: 0.5 and 0.8",
        ):
            model.where(N).select(N.id, N.top).to_df()
        return
    # the heavy edges first, so the last rule would give the smaller value
    model.where(e.src == a, e.dst == b, e.w >= 0.6).define(a.top(e.w))
    model.where(e.src == a, e.dst == b, e.w < 0.6).define(a.top(e.w))
    got = _rows(model.where(N).select(N.id, N.top).to_df())
    expected = "SELECT n.id, max(e.w) FROM node n LEFT JOIN edge e ON e.src_id = n.id GROUP BY n.id"
    assert got == sorted(_sql(model, expected))


def test_rules_folding_a_recursion_keep_the_semiring_of_their_aggregate(model):
    N, E = _graph(model)
    a, b, e = N.ref(), N.ref(), E.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(a.id == 3).define(a.dist(0.1))
    assert N.properties["dist"].semiring is GREATEST  # two plain writers so far
    model.where(e.src == a, e.dst == b).define(b.dist(agg.min(a.dist + e.w)))
    assert N.properties["dist"].__dict__.get("semiring") is None  # the aggregate decides
    got = [
        (key, d if d is None else round(d, 6))
        for key, d in _rows(model.where(N).select(N.id, N.dist).to_df())
    ]
    expected = _sql(
        model,
        """
        WITH RECURSIVE d(id, v) AS (
            SELECT 1, 0.0::DOUBLE UNION ALL SELECT 3, 0.1
            UNION ALL SELECT e.dst_id, d.v + e.w FROM d JOIN edge e ON e.src_id = d.id
        ) SELECT n.id, round(min(d.v), 6) FROM node n LEFT JOIN d ON d.id = n.id
        GROUP BY n.id ORDER BY n.id
        """,
    )
    assert got == expected
    assert N.properties["dist"].semiring is TROPICAL


def test_a_semiring_of_the_users_own_is_never_replaced(model):
    P = _people(model)
    mine = TROPICAL
    P.level.semiring = mine
    model.where(P.age > 5).define(P.level(1))
    model.where(P.age > 15).define(P.level(2))
    assert P.properties["level"].semiring is mine
    assert _answer(model, P)[1:] == [(2, 1, None), (3, 1, None), (4, 1, None)]


def test_a_refused_rule_leaves_the_property_as_it_was(model):
    P = _people(model)
    model.where(P.age > 5).define(P.level(1))
    with pytest.raises(ValueError, match="2\\+ independent consequences"):
        DatalogRule((P.level(2), P.tier("x")), model.where(P.age > 15))
    assert P.properties["level"].__dict__.get("semiring") is None
    model.where(P.age > 15).define(P.level(2))
    assert P.properties["level"].semiring is GREATEST
