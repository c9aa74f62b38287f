"""Negation with `~`, presence checks, and the refusal of NOT IN over a NULL."""

import pytest
from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import (
    AliasedExpression,
    FunctionCallExpression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _contains_isin_with_none,
)
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.types import Boolean, Integer, String

INVERT_MESSAGE = (
    "~ binds tighter than comparison in Python: `~x > 25` parses as `(~x) > 25`, not "
    "`~(x > 25)` -- always parenthesize: `~(x > 25)`. ~ may only negate an already-boolean "
    "expression (a comparison, &/|-combination, or Boolean property/relationship) -- "
    "not_(...) has no precedence trap and is the safer default."
)
NEGATED_NONE_MESSAGE = (
    "this negates an isin([...]) call whose list contains None -- SQL's NOT IN with a NULL "
    "in the list matches no rows at all (NULL comparisons are UNKNOWN, not False), which is "
    "almost never what 'exclude these values' means. Drop None from the list first, e.g. "
    "isin([v for v in values if v is not None])."
)


@pytest.fixture
def person():
    return Concept(make_model(), "Person")


def attribute_of(person, target_type=None, **fields):
    return PropertyReference(person, "attr", member(target_type=target_type, **fields))


def x():
    return FunctionCallExpression("x", [])


BOOLEAN_VALUED = {
    "comparison": lambda p: x() > 5,
    "equality": lambda p: x() == 5,
    "membership": lambda p: x().isin([1, 2]),
    "exclusion": lambda p: x().not_in([1, 2]),
    "conjunction": lambda p: (x() > 1) & (x() < 5),
    "disjunction": lambda p: (x() > 1) | (x() < 5),
    "negation": lambda p: ~(x() > 5),
    "presence": lambda p: x().as_bool(),
    "relationship call": lambda p: RelationshipCall(relationship(name="r"), ()),
    "traversal assertion": lambda p: PropertyReferenceCall(attribute_of(p), True),
    "concept": lambda p: p,
    "concept variable": lambda p: p.ref("q"),
    "Boolean property": lambda p: attribute_of(p, Boolean),
    "boolean type name": lambda p: attribute_of(p, "boolean"),
    "BOOLEAN type name": lambda p: attribute_of(p, "BOOLEAN"),
}

NOT_BOOLEAN_VALUED = {
    "arithmetic": lambda p: x() + 1,
    "aggregate": lambda p: AggregateExpression("COUNT", None),
    "parameter": lambda p: Parameter("limit"),
    "function call": lambda p: x(),
    "aliased node": lambda p: (x() > 5).alias("flag"),
    "primitive variable": lambda p: Integer.ref("n"),
    "text property": lambda p: attribute_of(p, String),
    "numeric property": lambda p: attribute_of(p, "Integer"),
    "concept-valued step": lambda p: attribute_of(
        p, None, is_concept_to_concept=True, target_concept_name="Person"
    ),
    "no property object": lambda p: PropertyReference(p, "attr", None),
    "no target type": lambda p: attribute_of(p),
}


@pytest.mark.parametrize("build", BOOLEAN_VALUED.values(), ids=BOOLEAN_VALUED.keys())
def test_invert_negates_boolean_valued_nodes(person, build):
    node = build(person)
    negation = ~node
    assert type(negation) is NegatedExpression
    assert negation.expr is node and negation.strict_sql is False


@pytest.mark.parametrize("build", NOT_BOOLEAN_VALUED.values(), ids=NOT_BOOLEAN_VALUED.keys())
def test_invert_refuses_values_that_are_not_boolean(person, build):
    with pytest.raises(TypeError) as raised:
        ~build(person)
    assert str(raised.value) == INVERT_MESSAGE


def test_negated_comparison_displays_with_its_own_parentheses():
    assert repr(~(x() > 5)) == "NOT ((x() > 5))"
    assert repr(x().as_bool()) == "(x() IS NOT NULL)"


@pytest.mark.parametrize(
    "build",
    [
        lambda: x().isin([1, None]),
        lambda: x().isin({None}),
        lambda: x().isin([1, None]) & (x() > 2),
        lambda: (x() > 2) | (x().isin({None}) & (x() < 1)),
    ],
)
def test_negating_isin_with_none_is_refused_at_any_depth(build):
    for negate in (lambda n: ~n, lambda n: NegatedExpression(n, strict_sql=True)):
        with pytest.raises(ValueError) as raised:
            negate(build())
        assert str(raised.value) == NEGATED_NONE_MESSAGE


def test_isin_with_none_is_fine_until_negated():
    membership = x().isin([1, None])
    assert membership.op == "in"
    assert (~x().isin([1, 2])).expr.op == "in"


def test_non_boolean_operand_is_refused_before_the_none_check():
    with pytest.raises(TypeError):
        ~(x().isin([None]) + 1)


@pytest.mark.parametrize(
    "node",
    [None, x() > 1, x().isin([]), x().isin([x(), 2]), ~(x() == 1), x().as_bool()],
)
def test_contains_isin_with_none_answers_false(node):
    assert _contains_isin_with_none(node) is False


def test_contains_isin_with_none_does_not_probe_property_references(person):
    model = person.model
    Concept(model, "Team")
    step = attribute_of(person, None, is_concept_to_concept=True, target_concept_name="Team")
    assert _contains_isin_with_none(step) is False
    assert model.ref_counter == 0


def test_presence_check_accepts_any_node_and_negates(person):
    presence = attribute_of(person, String).as_bool()
    assert type(presence) is PresenceExpression
    assert type(~presence) is NegatedExpression
    assert AliasedExpression(1, "one").as_bool().expr.expr == 1
