"""Joins and negations the engine lowers answer as hand-written SQL over the same tables.

Optional relationship calls keep their required end; aggregates over a concept
without entities keep the groups; an existence test beside grouped aggregates
tests each row; a negation over a navigation quantifies the entity it reaches.
"""

from __future__ import annotations

import pytest
from people_rows import plain_value

import korvo_duckdb as kd
from korvo_duckdb import Integer, String
from korvo_duckdb.std import aggregates as ag


def _rows(rows) -> list:
    return sorted(
        (tuple(plain_value(v) for v in row) for row in rows),
        key=lambda row: tuple((v is None, str(v)) for v in row),
    )


def _answer(query) -> list:
    return _rows(query.to_df().itertuples(index=False))


def _sql(model, text: str) -> list:
    return _rows(model.con.execute(text).fetchall())


def _bridge(rel, concept) -> str:
    return rel.prop_obj.bridge_for(concept._concept_name).table_name


def _relate(model, rel, source, target, pairs) -> None:
    for a, b in pairs:
        s, t = source.ref(), target.ref()
        model.where(s.id == a, t.id == b).define(rel(s, t))


# -- optional relationship calls ------------------------------------------------


@pytest.fixture
def likings(model):
    """T 10, 11 and P 1, 2, 3 (P 1 and 2 in group G 7, P 3 in G 8); likes(10, 1)."""
    T = model.Concept("T", identify_by={"id": Integer})
    P = model.Concept("P", identify_by={"id": Integer})
    G = model.Concept("G", identify_by={"id": Integer})
    T.likes = model.Relationship(f"{T} likes {P}")
    P.within = model.Relationship(f"{P} within {G}")
    model.define(*(T.new(id=i) for i in (10, 11)))
    model.define(*(P.new(id=i) for i in (1, 2, 3)))
    model.define(*(G.new(id=i) for i in (7, 8)))
    _relate(model, T.likes, T, P, [(10, 1)])
    _relate(model, P.within, P, G, [(1, 7), (2, 7), (3, 8)])
    return model, T, P, G


def test_an_optional_call_keeps_the_end_that_is_not_optional(likings):
    model, T, P, _ = likings
    likes = _bridge(T.likes, T)
    expected = _sql(
        model,
        f'SELECT p.id, t.id FROM "p" p LEFT JOIN ("{likes}" l JOIN "t" t ON t.id = l.source_id) '
        "ON l.target_id = p.id",
    )
    assert expected == [(1, 10), (2, None), (3, None)]
    t = T.ref().optional()
    assert _answer(model.where(T.likes(t, P).optional()).select(P.id, t.id)) == expected
    # the optional end as the target: each T, with the P it likes if any
    p = P.ref().optional()
    assert _answer(model.where(T.likes(T, p).optional()).select(T.id, p.id)) == _sql(
        model,
        f'SELECT t.id, p.id FROM "t" t LEFT JOIN ("{likes}" l JOIN "p" p ON p.id = l.target_id) '
        "ON l.source_id = t.id",
    )


def test_an_optional_call_leaves_the_other_conditions_required(likings):
    model, T, P, G = likings
    likes, within = _bridge(T.likes, T), _bridge(P.within, P)
    t = T.ref().optional()
    query = model.where(T.likes(t, P).optional(), P.within(P, G), G.id == 7).select(
        P.id, G.id, t.id
    )
    expected = _sql(
        model,
        f'SELECT p.id, g.id, t.id FROM "p" p JOIN "{within}" w ON w.source_id = p.id '
        'JOIN "g" g ON g.id = w.target_id '
        f'LEFT JOIN ("{likes}" l JOIN "t" t ON t.id = l.source_id) ON l.target_id = p.id '
        "WHERE g.id = 7",
    )
    assert expected == [(1, 7, 10), (2, 7, None)]
    assert _answer(query) == expected


def test_a_condition_on_the_required_end_of_an_optional_call_filters_rows(likings):
    model, T, P, _ = likings
    t = T.ref().optional()
    query = model.where(T.likes(t, P).optional(), P.id > 1).select(P.id, t.id)
    assert (
        _answer(query)
        == _sql(model, 'SELECT id, NULL FROM "p" WHERE id > 1')
        == [
            (2, None),
            (3, None),
        ]
    )


# -- aggregates over a concept without entities ---------------------------------


@pytest.fixture(params=["no E", "some E"])
def fears(request, model):
    """P 1, 2 and E: none, or 5 and 6 with fears(1, 5)."""
    P = model.Concept("P", identify_by={"id": Integer})
    E = model.Concept("E", identify_by={"id": Integer})
    P.fears = model.Relationship(f"{P} fears {E}")
    model.define(*(P.new(id=i) for i in (1, 2)))
    if request.param == "some E":
        model.define(*(E.new(id=i) for i in (5, 6)))
        _relate(model, P.fears, P, E, [(1, 5)])
    return model, P, E, _bridge(P.fears, P)


def test_aggregates_with_their_own_conditions_keep_every_group(fears):
    model, P, E, bridge = fears
    counted = f'(SELECT count(*) FROM "{bridge}" f JOIN "e" e ON e.id = f.target_id WHERE f.source_id = p.id)'
    none = model.where(P, ag.not_exists(E).where(P.fears(P, E)).per(P)).select(P.id)
    assert _answer(none) == _sql(model, f'SELECT p.id FROM "p" p WHERE {counted} = 0')
    some = model.where(P, ag.exists(E).where(P.fears(P, E)).per(P)).select(P.id)
    assert _answer(some) == _sql(model, f'SELECT p.id FROM "p" p WHERE {counted} > 0')
    count = model.select(P.id, ag.count(E).per(P).where(P.fears(P, E)) | 0)
    assert _answer(count) == _sql(model, f'SELECT p.id, {counted} FROM "p" p')


# -- an existence test beside grouped aggregates ------------------------------------


@pytest.fixture
def sales(model):
    Part = model.Concept("Part", identify_by={"key": Integer})
    Part.size = model.Property(f"{Part} has {Integer:size}")
    Sale = model.Concept("Sale", identify_by={"key": Integer})
    Sale.part = model.Property(f"{Sale} of {Part:part}")
    Sale.seller = model.Property(f"{Sale} by {String:seller}")
    Sale.qty = model.Property(f"{Sale} has {Integer:qty}")
    model.define(*(Part.new(key=key, size=size) for key, size in ((1, 5), (2, 5), (3, 7), (4, 9))))
    rows = [
        (1, 1, "a", 50),
        (2, 1, "b", 10),
        (3, 1, "b", 20),
        (4, 2, "a", 10),
        (5, 2, "a", 60),
        (6, 3, "c", 50),
        (7, 3, "d", 70),
        (8, 4, "e", 10),
    ]
    for key, part, seller, qty in rows:
        of = Part.ref()
        model.where(of.key == part).define(Sale.new(key=key, part=of, seller=seller, qty=qty))
    return model, Part, Sale


@pytest.mark.parametrize(("build", "test"), [(kd.exists, "EXISTS"), (ag.not_exists, "NOT EXISTS")])
def test_an_existence_test_beside_a_grouped_count_tests_each_row(sales, build, test):
    model, Part, Sale = sales
    S1, S2 = Sale.ref(), Sale.ref()
    other = build(S2).where(S2.part(Part), S2.seller != S1.seller, S2.qty > 45)
    expected = _sql(
        model,
        'SELECT p.size, count(*) FROM "sale" s1 JOIN "part" p ON p.key = s1.part_id '
        f'WHERE {test} (SELECT 1 FROM "sale" s2 WHERE s2.part_id = p.key '
        "AND s2.seller <> s1.seller AND s2.qty > 45) GROUP BY p.size",
    )
    grouped = model.where(S1.part(Part), other).select(Part.size, kd.count(S1).per(Part.size))
    assert _answer(grouped) == expected
    # with the grouping left implicit the answer is the same
    assert _answer(model.where(S1.part(Part), other).select(Part.size, kd.count(S1))) == expected


# -- negation over a navigation -------------------------------------------------------


@pytest.fixture
def acquaintances(model):
    """Persons 1..5 (2 is x, 6 has no name); 1 knows 2 and 3, 2 knows 3, 5 knows 1
    and 6; departments A (1, 3) and B (2)."""
    P = model.Concept("Person", identify_by={"id": Integer})
    D = model.Concept("Dept", identify_by={"id": Integer})
    P.name = model.Property(f"{P} has {String:name}")
    D.name = model.Property(f"{D} has {String:name}")
    P.dept = model.Property(f"{P} in {D:dept}")
    P.knows = model.Relationship(f"{P} knows {P:friend}")
    model.define(D.new(id=1, name="A"), D.new(id=2, name="B"))
    model.define(
        *(
            P.new(id=pid, name=name)
            for pid, name in ((1, "a"), (2, "x"), (3, "c"), (4, "y"), (5, "z"))
        )
    )
    model.define(P.new(id=6))
    _relate(model, P.knows, P, P, [(1, 2), (1, 3), (2, 3), (5, 1), (5, 6)])
    for pid, dept in ((1, 1), (2, 2), (3, 1)):
        p, d = P.ref(), D.ref()
        model.where(p.id == pid, d.id == dept).define(p.dept(d))
    return model, P, _bridge(P.knows, P)


_FRIEND = 'SELECT 1 FROM "{knows}" k JOIN "person" f ON f.id = k.target_id WHERE k.source_id = p.id'
NEGATED_NAVIGATIONS = [
    (
        "a friend named x",
        lambda P: kd.not_(P.knows.name == "x"),
        f"NOT EXISTS ({_FRIEND} AND f.name = 'x')",
    ),
    (
        "a department named A",
        lambda P: kd.not_(P.dept.name == "A"),
        "NOT EXISTS (SELECT 1 FROM \"dept\" d WHERE d.id = p.dept_id AND d.name = 'A')",
    ),
    (
        "a friend in department A",
        lambda P: kd.not_(P.knows.dept.name == "A"),
        f"NOT EXISTS ({_FRIEND} AND EXISTS "
        "(SELECT 1 FROM \"dept\" d WHERE d.id = f.dept_id AND d.name = 'A'))",
    ),
    (
        "a friend of the same name",
        lambda P: kd.not_(P.knows.name == P.name),
        f"NOT EXISTS ({_FRIEND} AND f.name = p.name)",
    ),
    (
        "inside a disjunction",
        lambda P: kd.not_(P.knows.name == "x") | (P.id == 2),
        f"NOT EXISTS ({_FRIEND} AND f.name = 'x') OR p.id = 2",
    ),
]


@pytest.mark.parametrize(
    ("build", "condition"),
    [case[1:] for case in NEGATED_NAVIGATIONS],
    ids=[case[0] for case in NEGATED_NAVIGATIONS],
)
def test_a_negation_over_a_navigation_is_no_such_entity(acquaintances, build, condition):
    model, P, knows = acquaintances
    expected = _sql(model, f'SELECT p.id FROM "person" p WHERE {condition.format(knows=knows)}')
    assert _answer(model.where(build(P)).select(P.id)) == expected


def test_a_negated_navigation_keeps_the_persons_without_one(acquaintances):
    model, P, _ = acquaintances
    assert _answer(model.where(kd.not_(P.dept.name == "A")).select(P.id)) == [
        (2,),
        (4,),
        (5,),
        (6,),
    ]
    friends = model.where(kd.not_(P.knows.name == "x")).select(P.id)
    assert _answer(friends) == [(2,), (3,), (4,), (5,), (6,)]


def test_a_negated_equality_on_the_row_still_holds_where_the_value_is_missing(acquaintances):
    model, P, _ = acquaintances
    assert _answer(model.where(kd.not_(P.name == "x")).select(P.id)) == _sql(
        model, "SELECT id FROM \"person\" WHERE name IS DISTINCT FROM 'x'"
    )
