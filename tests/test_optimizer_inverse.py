"""Collapse of inverse traversals: a query answers the same with the collapse on
and off, the collapse fires where a traversal returns through a functional
inverse, and variable substitution keeps every node's class and flags."""

from __future__ import annotations

import random
from collections import Counter

import pytest
from people_rows import plain_value

from korvo_duckdb import Integer
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    ExistsExpression,
    Expression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReferenceCall,
)
from korvo_duckdb.optimizer import inverse
from korvo_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable
from korvo_duckdb.std.ridero import max_cardinality

# ----------------------------------------------------------------------
# A model whose inverse pairs hold the same links both ways
# ----------------------------------------------------------------------


def _build(model, rng: random.Random | None = None):
    """Teams and people (each person in one team or none), desks and owners
    (one to one), and a team's lead (at most one person, a declared cardinality)."""
    rng = rng or random.Random(0)
    Team = model.Concept("Team", identify_by={"id": Integer})
    Person = model.Concept("Person", identify_by={"id": Integer})
    Desk = model.Concept("Desk", identify_by={"id": Integer})
    Person.n = model.Property(f"{Person} has {Integer:n}")
    Team.size = model.Property(f"{Team} has {Integer:size}")
    Team.members = model.Relationship(f"{Team} has member {Person}", inverse="team")
    Person.team = model.Property(f"{Person} in {Team:team}", inverse="members")
    Person.desk = model.Property(f"{Person} sits at {Desk:desk}", inverse="owner")
    Desk.owner = model.Property(f"{Desk} owned by {Person:owner}")
    lead = model.Relationship(f"{Team} led by {Person}")
    Team.lead = lead
    Person.leads = model.Relationship(f"{Person} leads {Team}", inverse="lead")
    max_cardinality(lead, 1)

    teams = list(range(1, rng.randint(2, 4) + 1))
    people = list(range(1, rng.randint(3, 7) + 1))
    model.define(*(Team.new(id=t, size=rng.randint(0, 9)) for t in teams))
    model.define(*(Person.new(id=p, n=rng.randint(0, 5)) for p in people))
    team_of = {p: rng.choice(teams) for p in people if rng.random() < 0.8}
    for p, t in team_of.items():
        model.define(Person.team(Person.new(id=p), Team.new(id=t)))
        model.define(Team.members(Team.new(id=t), Person.new(id=p)))
    desks = rng.sample(people, k=rng.randint(1, len(people)))
    model.define(*(Desk.new(id=10 * p) for p in desks))
    for p in desks:
        model.define(Person.desk(Person.new(id=p), Desk.new(id=10 * p)))
        model.define(Desk.owner(Desk.new(id=10 * p), Person.new(id=p)))
    lead_of = {t: rng.choice(people) for t in teams if rng.random() < 0.7}
    for t, p in lead_of.items():
        model.define(Team.lead(Team.new(id=t), Person.new(id=p)))
        model.define(Person.leads(Person.new(id=p), Team.new(id=t)))
    return Team, Person, Desk, team_of, lead_of


def _bag(frame) -> Counter:
    return Counter(tuple(plain_value(v) for v in row) for row in frame.itertuples(index=False))


def _answer(model, query) -> Counter:
    cache = model.compile_state.plan_cache
    if cache is not None:
        cache.clear()
    return _bag(query.to_df())


def _answer_off(model, query, monkeypatch) -> Counter:
    with monkeypatch.context() as patch:
        patch.setattr(inverse, "optimize_inverse_relationships", lambda f, p: (f, p))
        return _answer(model, query)


def _collapses(query) -> bool:
    filters, _projections = optimize_inverse_relationships(
        list(query.filters), list(query.projections)
    )
    return len(filters) < len(query.filters)


# ----------------------------------------------------------------------
# Answers: on against off, and against plain Python
# ----------------------------------------------------------------------


def test_collapsed_query_answers_as_hand_computed_rows_and_drops_a_join(model, monkeypatch):
    Team, Person, _Desk, team_of, _lead = _build(model)
    t, p, t2 = Team.ref(), Person.ref(), Team.ref()
    query = model.where(t.members(p), p.team(t2), t2.size >= 0).select(t.id, t2.id, p.id)
    expected = Counter((team, team, person) for person, team in team_of.items())
    assert _collapses(query)
    assert _answer(model, query) == expected
    assert _answer_off(model, query, monkeypatch) == expected
    # the returning traversal and its second team variable are gone from the SQL
    collapsed = query.to_sql()
    with monkeypatch.context() as patch:
        patch.setattr(inverse, "optimize_inverse_relationships", lambda f, p: (f, p))
        model.compile_state.plan_cache.clear()
        plain = query.to_sql()
    assert collapsed.count(" JOIN ") < plain.count(" JOIN ")


def _shapes(Team, Person, Desk, rng):
    """Queries built for the collapse and around it, each (text, query)."""
    k = rng.randint(0, 5)
    t, p, t2, p2, t3 = Team.ref(), Person.ref(), Team.ref(), Person.ref(), Team.ref()
    d = Desk.ref()
    return [
        ("member back to team", Team.model.where(t.members(p), p.team(t2), p.n > k), (t.id, t2.id)),
        (
            "back-traversal inside a conjunction",
            Team.model.where(t.members(p) & (p.team(t2) & (t2.size > k))),
            (t.id, p.id),
        ),
        (
            "traversal in one branch of a disjunction",
            Team.model.where(t.members(p), p.team(t2) | (p.n > k)),
            (t.id, t2.id, p.id),
        ),
        ("mutual one-to-one pair", Team.model.where(p.desk(d), d.owner(p)), (p.id, d.id)),
        (
            "chain of two collapses",
            Team.model.where(t.members(p), p.team(t2), t2.members(p2), p2.team(t3)),
            (t.id, t3.id, p.id, p2.id),
        ),
        (
            "declared cardinality one",
            Team.model.where(p.leads(t), t.lead(p2), p2.n >= k),
            (p.id, p2.id, t.id),
        ),
        (
            "relationship without cardinality",
            Team.model.where(p.team(t), t.members(p2)),
            (p.id, p2.id),
        ),
        ("negated return", Team.model.where(t.members(p), ~p.team(t2)), (t.id, p.id, t2.id)),
    ]


@pytest.mark.parametrize("seed", range(6))
def test_random_models_answer_alike_with_the_collapse_on_and_off(model, monkeypatch, seed):
    rng = random.Random(seed)
    Team, Person, Desk, *_ = _build(model, rng)
    for text, where, columns in _shapes(Team, Person, Desk, rng):
        query = where.select(*columns)
        on, off = _answer(model, query), _answer_off(model, query, monkeypatch)
        assert on == off, f"seed {seed}: {text}"


@pytest.mark.parametrize(
    ("shape", "fires"),
    [
        ("member back to team", True),
        ("back-traversal inside a conjunction", True),
        ("traversal in one branch of a disjunction", False),
        ("mutual one-to-one pair", True),
        ("chain of two collapses", True),
        ("declared cardinality one", True),
        ("relationship without cardinality", False),
        ("negated return", False),
    ],
)
def test_the_collapse_fires_only_where_both_traversals_hold_on_every_row(model, shape, fires):
    Team, Person, Desk, *_ = _build(model)
    shapes = {text: where for text, where, _cols in _shapes(Team, Person, Desk, random.Random(1))}
    given = list(shapes[shape].filters)
    filters, _ = optimize_inverse_relationships(given, [])
    assert (filters is not given) is fires


def test_mutual_pair_keeps_its_first_traversal(model):
    _Team, Person, Desk, *_ = _build(model)
    p, d = Person.ref(), Desk.ref()
    first, second = p.desk(d), d.owner(p)
    filters, _ = optimize_inverse_relationships([first, second], [])
    assert len(filters) == 1 and filters[0] is first


def test_chain_resolves_each_variable_to_one_that_stays_bound(model):
    Team, Person, *_ = _build(model)
    t, p, t2, p2, t3 = Team.ref(), Person.ref(), Team.ref(), Person.ref(), Team.ref()
    given = [t.members(p), p.team(t2), t2.members(p2), p2.team(t3)]
    filters, projections = optimize_inverse_relationships(given, [t3.id])
    assert len(filters) == 2
    aliases = {str(f.prop_ref.concept_ref.alias) for f in filters}
    assert aliases == {str(t.alias)}  # t2 and t3 both became t
    assert str(projections[0].concept_ref.alias) == str(t.alias)


def test_nothing_to_collapse_gives_the_very_lists_back(model):
    Team, Person, *_ = _build(model)
    t, p = Team.ref(), Person.ref()
    filters, projections = [t.members(p), p.n > 1], [t.id]
    assert optimize_inverse_relationships(filters, projections) == (filters, projections)
    result = optimize_inverse_relationships(filters, projections)
    assert result[0] is filters and result[1] is projections
    empty: list = []
    assert optimize_inverse_relationships(empty, projections)[0] is empty


# ----------------------------------------------------------------------
# Variable substitution
# ----------------------------------------------------------------------


def test_substitution_keeps_class_and_flags_and_reaches_every_child(model):
    from korvo_duckdb.std import aggregates as ag
    from korvo_duckdb.std.strings import concat

    Team, Person, *_ = _build(model)
    z, x = Team.ref(), Team.ref()
    p = Person.ref()
    exists = ExistsExpression(ag.count(p).where(p.team(z)), False)
    optional = Team.lead(z, p).optional()
    strict = NegatedExpression(z.size > 3, strict_sql=True)
    call = concat(z.id, "-")
    presence = PresenceExpression(z.size)
    before = [repr(node) for node in (exists, optional, strict, call, presence)]

    new_exists = replace_variable(exists, z, x)
    assert type(new_exists) is ExistsExpression and new_exists.op == exists.op
    assert new_exists._agg is new_exists.left  # the two views of the aggregate move together
    assert new_exists._agg._filters[0].target is x
    new_optional = replace_variable(optional, z, x)
    assert new_optional.is_optional and new_optional.args[0] is x
    new_strict = replace_variable(strict, z, x)
    assert new_strict.strict_sql is True
    assert new_strict.expr.left.concept_ref is x
    new_call = replace_variable(call, z, x)
    assert isinstance(new_call, FunctionCallExpression)
    assert str(z.alias) not in repr(new_call) and str(x.alias) in repr(new_call)
    assert replace_variable(presence, z, x).expr.concept_ref is x
    # nothing given was changed
    assert [repr(node) for node in (exists, optional, strict, call, presence)] == before


def test_substitution_shares_what_does_not_mention_the_variable(model):
    Team, Person, *_ = _build(model)
    z, x = Team.ref(), Team.ref()
    p = Person.ref()
    untouched = Expression(p.n, ">", 3)
    assert replace_variable(untouched, z, x) is untouched
    assert replace_variable(z, z, x) is x
    assert replace_variable(ConceptReference(Team, z.alias), z, x) is x
    assert replace_variable(p, z, x) is p
    traversal = p.team(z)
    rewritten = replace_variable(traversal, z, x)
    assert isinstance(rewritten, PropertyReferenceCall)
    assert rewritten.prop_ref is traversal.prop_ref and rewritten.target is x
    assert traversal.target is z
