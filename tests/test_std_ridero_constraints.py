"""Algebraic relationship properties and choice and uniqueness constraints."""

from __future__ import annotations

import json
from types import SimpleNamespace

import pytest
from dsl_stand_ins import relationship

from korvo_duckdb.expression import Expression, NegatedExpression
from korvo_duckdb.std import constraints, ridero
from korvo_duckdb.types import String


class RecordingConnection:
    """Records each statement and its parameters; fails when told to."""

    def __init__(self, fail: bool = False) -> None:
        self.calls: list = []
        self.fail = fail

    def execute(self, sql, params=None):
        self.calls.append((sql, list(params or [])))
        if self.fail:
            raise RuntimeError("engine missing")
        return SimpleNamespace(fetchall=lambda: [(True,)])


def knows(fail: bool = False):
    return relationship(name="knows", model=SimpleNamespace(con=RecordingConnection(fail)))


def sent(rel) -> list:
    return [params[1] for _, params in rel.model.con.calls]


def test_each_declaration_is_recorded_once_and_sent_every_time():
    rel = knows()
    ridero.symmetric(rel)
    ridero.symmetric(rel)
    assert rel._algebraic_properties == {"symmetric"}
    assert rel.model.con.calls[0] == (
        "SELECT drev_register_relationship_property(?, ?);",
        ["knows", "symmetric"],
    )
    ridero.equivalence_relation(rel)
    assert rel._algebraic_properties == {"reflexive", "symmetric", "transitive"}
    assert sent(rel) == ["symmetric", "symmetric", "reflexive", "symmetric", "transitive"]
    for declare in (ridero.irreflexive, ridero.antisymmetric, ridero.transitive):
        declare(rel)
    assert sent(rel)[-3:] == ["irreflexive", "antisymmetric", "transitive"]


def test_a_failed_registration_keeps_the_record():
    rel = knows(fail=True)
    ridero.symmetric(rel)
    assert rel._algebraic_properties == {"symmetric"}


def test_max_cardinality_is_stored_and_sends_nothing():
    rel = knows()
    ridero.max_cardinality(rel)
    assert rel._max_cardinality == 1
    ridero.max_cardinality(rel, 3)
    assert rel._max_cardinality == 3
    ridero.max_cardinality(rel, limit=0)
    assert rel._max_cardinality == 0
    assert not hasattr(rel, "_algebraic_properties") and rel.model.con.calls == []


@pytest.mark.parametrize(
    "declare",
    [ridero.symmetric, ridero.equivalence_relation, ridero.max_cardinality, ridero.antisymmetric],
)
def test_only_relationships_take_algebraic_properties(model, declare):
    person = model.Concept("Person", identify_by={"code": String})
    prop = model.Property(f"{person} has {{Primitive:String:nick}}")
    for wrong in (person, prop, 3):
        with pytest.raises(TypeError, match=r"^ridero relation properties can only be declared"):
            declare(wrong)
    assert "_algebraic_properties" not in vars(prop)


def test_a_real_relationship_registers_in_the_engine(model):
    person = model.Concept("Person", identify_by={"code": String})
    rel = model.Relationship(f"{person} knows {person}")
    ridero.symmetric(rel)
    assert rel._algebraic_properties == {"symmetric"}


# ---- choice conditions --------------------------------------------------------


class Cond:
    """A condition stand-in that records how `|` and `&` combine it."""

    def __init__(self, name):
        self.name = name

    def __or__(self, other):
        return Expression(self, "|", other)

    def __and__(self, other):
        return Expression(self, "&", other)

    def __repr__(self):
        return self.name


def shape(tree):
    if isinstance(tree, NegatedExpression):
        return ("NOT", shape(tree.expr))
    if isinstance(tree, Expression):
        return (shape(tree.left), tree.op, shape(tree.right))
    return tree.name


def test_anyof_folds_with_or_from_the_left():
    a, b, c = Cond("a"), Cond("b"), Cond("c")
    assert constraints.anyof(a) is a
    assert shape(constraints.anyof(a, b, c)) == (("a", "|", "b"), "|", "c")


def test_exclusive_negates_every_pair_in_order():
    a, b, c, d = (Cond(n) for n in "abcd")
    assert shape(constraints.exclusive(a, b)) == ("NOT", ("a", "&", "b"))
    pairs = ["ab", "ac", "ad", "bc", "bd", "cd"]
    tree = constraints.exclusive(a, b, c, d)
    expected = ("NOT", (pairs[0][0], "&", pairs[0][1]))
    for pair in pairs[1:]:
        expected = (expected, "&", ("NOT", (pair[0], "&", pair[1])))
    assert shape(tree) == expected
    assert all(n.strict_sql is False for n in (tree.right, constraints.exclusive(a, b)))


def test_oneof_is_anyof_and_exclusive():
    a, b = Cond("a"), Cond("b")
    assert shape(constraints.oneof(a, b)) == (("a", "|", "b"), "&", ("NOT", ("a", "&", "b")))


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: constraints.anyof(), "anyof() requires at least one argument"),
        (lambda: constraints.oneof(), "anyof() requires at least one argument"),
        (lambda: constraints.exclusive(Cond("a")), "exclusive() requires at least two arguments"),
        (lambda: constraints.oneof(Cond("a")), "exclusive() requires at least two arguments"),
        (lambda: constraints.unique(), "unique() requires at least one property"),
        (lambda: constraints.unique("email"), "unique() arguments must be property references"),
    ],
)
def test_choice_and_uniqueness_refusals(call, message):
    with pytest.raises(ValueError) as refused:
        call()
    assert str(refused.value) == message


# ---- uniqueness ---------------------------------------------------------------


def test_unique_quotes_names_and_skips_nulls():
    model = SimpleNamespace(con=RecordingConnection(fail=True), constraints={}, _requirements=[])
    concept = SimpleNamespace(model=model, table_name='per"son')
    email = SimpleNamespace(concept_ref=concept, name='e"mail')
    team = SimpleNamespace(concept_ref=SimpleNamespace(), name="team")
    name = constraints.unique(email, team)
    assert name == f"unique_{id(model)}_1"
    assert model.constraints[name] == (
        'SELECT "e""mail", "team" FROM "per""son" WHERE "e""mail" IS NOT NULL AND "team" IS NOT NULL '
        'GROUP BY "e""mail", "team" HAVING COUNT(*) > 1;'
    )
    # The failed registration is swallowed; the constraint is recorded all the same.
    assert model.con.calls == [
        ("SELECT drev_register_constraint(?, ?)", [name, model.constraints[name]])
    ]
    assert model._requirements[0][0] == name and model._requirements[0][1] is None


def test_unique_registers_its_check_and_reports_duplicates(model):
    person = model.Concept("Person", identify_by={"code": String})
    model.Property(f"{person} has {{Primitive:String:email}}")
    model.Property(f"{person} has {{Primitive:String:team}}")
    name = constraints.unique(person.email, person.team)
    assert name == f"unique_{id(model)}_1"
    sql = model.constraints[name]
    entry = model._requirements[-1]
    assert entry[0] == name and entry[1] is None and entry[2].filters == []
    registered = json.loads(model.con.execute("SELECT drev_get_constraints()").fetchall()[0][0])
    assert registered[name] == sql
    assert constraints.unique(person.ref("p").email).endswith("_2")

    # A shared team of NULL is no duplicate; a shared email is.
    model.con.execute(
        f"INSERT INTO {person.table_name} (code, email, team) VALUES "
        "('a', 'x@y', NULL), ('b', 'x@y', NULL), ('c', 'z@y', 't')"
    )
    assert model.con.execute(sql).fetchall() == []
    with pytest.raises(ValueError, match=r"^Requirement 'unique_\d+_2' violated: "):
        model.check_requirements()
