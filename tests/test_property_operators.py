"""A property object in calls, conditions and arithmetic: the nodes it builds and its equality."""

import pytest
from dsl_stand_ins import make_model, run_in_module

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import Expression, PropertyReference, PropertyReferenceCall
from korvo_duckdb.parameter import Parameter
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.types import Integer

SPELLING = "direct call form Prop(source, target, value)"


@pytest.fixture
def m():
    model = make_model()
    for name in ("A", "B", "Person"):
        Concept(model, name)
    return model


@pytest.fixture
def p(m):
    return Property(m, "{Concept:Person} has {Primitive:Integer:age}")


@pytest.fixture
def q(m):
    return Property(m, "{Concept:Person} has {Primitive:Integer:height}")


def is_bare(node, prop):
    return (
        type(node) is PropertyReference
        and node.concept_ref is None
        and (node.name, node.prop_obj) == (prop.name, prop)
    )


def shape(node):
    return (type(node).__name__, node.left, node.op, node.right)


# -- calls ---------------------------------------------------------------------


def test_plain_and_concept_valued_properties_keep_any_arguments(m, p):
    a = m._concepts["Person"].ref("a")
    friend = Property(m, "{Concept:Person} likes {Concept:Person:friend}")
    for prop in (p, friend):
        for args in ((), (a,), (a, 1, 2, 3, 4)):
            node = prop(*args)
            assert type(node) is PropertyReferenceCall
            assert node.prop_ref is prop and node.target == args


@pytest.fixture
def rate(m):
    return Property(m, "{Concept:A} to {Concept:B} has {Primitive:Float:qty}")


@pytest.fixture
def daily(m):
    return Property(
        m, "{Concept:A} to {Concept:B} on {Primitive:Integer:day} has {Primitive:Float:qty}"
    )


def test_weighted_binary_direct_form_moves_the_source_into_the_reference(m, rate, daily):
    a, b = m._concepts["A"].ref("a"), m._concepts["B"].ref("b")
    node = rate(a, b, 2.5)
    assert node.prop_ref is not rate and node.prop_ref.prop_obj is rate
    assert (node.prop_ref.concept_ref, node.prop_ref.name, node.target) == (a, "qty", (b, 2.5))
    node = daily(a, b, 7, 2.5)
    assert node.prop_ref.concept_ref is a and node.target == (b, 2.5, 7)
    # Two arguments with a value, and an indexed three-argument call, stay as written.
    assert rate(a, 5).prop_ref is rate and rate(a, 5).target == (a, 5)
    day = Integer.ref("d")
    assert daily(a, day, 2.5).prop_ref is daily and daily(a, day, 2.5).target == (a, day, 2.5)


def test_weighted_binary_calls_that_cannot_bind_are_refused(m, rate, daily):
    a, b = m._concepts["A"].ref("a"), m._concepts["B"].ref("b")
    cases = [
        (lambda: rate(a, b, 1, 2),
         f"Property 'qty' is a weighted-binary property (2 concepts + 1 value), so the {SPELLING} "
         "takes 3 arguments; 4 were given."),
        (lambda: rate(a, Integer.ref("t"), 2), "the second argument of a 3-argument call is its "
         "TARGET CONCEPT"),
        (lambda: rate(a, m._concepts["B"]), "'qty' is a weighted-binary relationship (2 concepts "
         f"+ 1 value), so the {SPELLING} takes 3 arguments; 2 were given, both concepts"),
        (lambda: daily(a, b, 1, 2, 3),
         f"Property 'qty' is a weighted-binary relation indexed by day, so the {SPELLING} takes 4 "
         "arguments (its concepts, one value per index role, then the value); 5 were given."),
        (lambda: daily(a, b),
         f"'qty' is a weighted-binary relation indexed by day, so the {SPELLING} takes 4 arguments "
         "(source, target, 1 index value(s), value); 2 were given, both concepts, leaving no "
         "index or value argument."),
    ]  # fmt: skip
    for call, message in cases:
        with pytest.raises(TypeError) as raised:
            call()
        assert message in str(raised.value)
    # A refused call leaves nothing behind: the corrected one behaves as usual.
    assert rate(a, b, 1).target == (b, 1)


# -- operators -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("build", "op", "prop_on_left"),
    [
        (lambda p: p < 3, "<", True),
        (lambda p: p <= 3, "<=", True),
        (lambda p: p > 3, ">", True),
        (lambda p: p >= 3, ">=", True),
        (lambda p: p + 3, "+", True),
        (lambda p: p - 3, "-", True),
        (lambda p: p * 3, "*", True),
        (lambda p: p / 3, "/", True),
        (lambda p: 3 + p, "+", False),
        (lambda p: 3 - p, "-", False),
        (lambda p: 3 * p, "*", False),
        (lambda p: 3 / p, "/", False),
        (lambda p: 3 < p, ">", True),  # mirrored by the host
        (lambda p: 3 >= p, "<=", True),
    ],
)
def test_operators_build_the_node_of_a_fresh_bare_reference(p, build, op, prop_on_left):
    node = build(p)
    assert type(node) is Expression and node.op == op
    reference, other = (node.left, node.right) if prop_on_left else (node.right, node.left)
    assert is_bare(reference, p) and other == 3
    again = build(p)
    assert (again.left if prop_on_left else again.right) is not reference  # never cached


def test_property_operands_stay_objects(p, q):
    node = p + q
    assert is_bare(node.left, p) and node.right is q
    ref_node = PropertyReference(None, "x", None) < p
    assert ref_node.right is p


def test_isin_and_not_in_check_their_collection(p):
    node = p.isin((1, 2))
    assert is_bare(node.left, p) and (node.op, node.right) == ("in", (1, 2))
    assert p.not_in([1]).op == "not in"
    with pytest.raises(TypeError, match="isin\\(\\) requires a list/tuple/set/frozenset, got str"):
        p.isin("ab")
    with pytest.raises(ValueError, match="not_in\\(\\) received a list containing None"):
        p.not_in([1, None])


EQUALITY_OTHERS = [5, None, "5", Parameter("limit"), PropertyReference(None, "age", None)]


@pytest.mark.parametrize("other", EQUALITY_OTHERS, ids=lambda o: type(o).__name__)
def test_equality_with_values_builds_conditions(p, other):
    eq, ne = p == other, p != other
    assert (type(eq), eq.op, type(ne), ne.op) == (Expression, "=", Expression, "!=")
    assert is_bare(eq.left, p) and eq.right is other and ne.right is other


def test_equality_with_members_is_identity_for_everyone(m, p, q):
    rel = Relationship(m, "{Concept:Person} knows {Concept:Person}")
    for where in ("tests.user_code", "korvo_duckdb.compiler.some_pass"):
        assert run_in_module(where, "(p == p, p != p)", p=p) == (True, False)
        assert run_in_module(where, "(p == q, p != q)", p=p, q=q) == (False, True)
        assert run_in_module(where, "(p == r, p != r)", p=p, r=rel) == (False, True)
    assert p in [q, p] and Property(m, "{Concept:A} is new") not in [q, p]


def test_hashing_is_by_identity(m, p):
    twin = Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    assert twin.name == p.name
    assert len({p, twin, p}) == 2
    assert {p: 1}[p] == 1


def test_a_value_searched_in_a_list_of_properties_meets_a_condition(p):
    with pytest.raises(TypeError, match="don't support Python's `and`/`or`/`not`"):
        5 in [p]  # noqa: B015
    assert bool(p) is True
