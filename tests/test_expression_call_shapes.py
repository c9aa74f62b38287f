"""Calling a property reference: which node each call shape builds, or why it is refused.

Every row names a member declared on Person, the call's arguments and the
outcome. Arguments are names of the fixture's concepts and variables, or literals.
"""

from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model, member, relationship

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import (
    BaseExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
    _names_this_propertys_own_concept,
)
from korvo_duckdb.types import Float, Integer

SPELLING = "direct call form Prop(source, target, value)"


@pytest.fixture
def w():
    model = make_model()
    being = Concept(model, "Being")
    person = Concept(model, "Person", extends=[being])
    student = Concept(model, "Student", extends=[person])
    grad = Concept(model, "Grad", extends=[student])
    thing = Concept(model, "Thing")
    twin = Concept(make_model(), "Person")  # another model's concept of the same name
    person.is_adult = relationship(name="is_adult", is_concept_to_concept=False)
    person.nick = relationship(name="nick", is_concept_to_concept=False, is_primitive_valued=True)
    person.age = member(target_type=Integer)
    person.score = member(target_type=Float, extra_primitive_roles=[("Integer", "day")])
    person.friend = member(is_concept_to_concept=True, target_concept_name="Person")
    person.rate = member(
        is_concept_to_concept=True, target_concept_name="Person", target_type=Float
    )
    person.flow = relationship(
        name="flow", is_concept_to_concept=True, target_concept_name="Person", value_type="Float"
    )
    person.qty = member(
        is_concept_to_concept=True,
        target_concept_name="Person",
        target_type=Float,
        extra_primitive_roles=[("Integer", "t")],
    )
    person.rate_idx = member(
        is_concept_to_concept=True,
        target_concept_name="Person",
        extra_primitive_roles=[("Integer", "d")],
    )
    return SimpleNamespace(
        Person=person, Student=student, Being=being, Thing=thing, Twin=twin,
        p=person.ref("p"), a=person.ref("a"), b=person.ref("b"),
        g=grad.ref("g"), s=student.ref("s"), prim=Integer.ref("t"),
    )  # fmt: skip


def assertion(anchor, target, recorded):
    return ("assert", anchor, target, recorded)


def check(*args):
    return ("rel", list(args))


CALL_SHAPES = [
    ("no arguments", "friend", [], assertion("self", True, False)),
    ("traversal assertion", "friend", ["Person"], assertion("self", "Person", True)),
    ("unary check", "is_adult", ["Person"], check("Person")),
    ("unary check on a variable", "is_adult", ["p"], check("p")),
    ("unary check on a subtype", "is_adult", ["Student"], check("Student")),
    ("unary check on a deep subtype", "is_adult", ["g"], check("g")),
    ("unary check by concept name", "is_adult", ["Twin"], check("Twin")),
    ("supertype is asserted", "is_adult", ["Being"], assertion("self", "Being", True)),
    ("unrelated concept is asserted", "is_adult", ["Thing"], assertion("self", "Thing", True)),
    ("literal is asserted", "is_adult", [5], assertion("self", 5, True)),
    ("primitive-valued relationship", "nick", ["Person"], assertion("self", "Person", True)),
    ("primitive property", "age", ["Person"], check("Person")),
    ("indexed concept-to-concept", "rate_idx", ["Person"], assertion("self", "Person", True)),
    ("two concepts", "friend", ["a", "b"], check("a", "b")),
    ("weighted direct", "rate", ["a", "b", 2.5], assertion("a", ("b", 2.5), False)),
    ("weighted dotted", "rate", ["b", 2.5], assertion("self", ("b", 2.5), False)),
    ("weighted relationship direct", "flow", ["a", "b", 2.5], check("a", "b", 2.5)),
    ("weighted relationship dotted", "flow", ["b", 2.5], check("Person", "b", 2.5)),
    ("indexed weighted direct", "qty", ["a", "b", 7, 2.5], assertion("a", ("b", 2.5, 7), False)),
    ("indexed weighted dotted", "qty", ["b", 7, 2.5], assertion("self", ("b", 2.5, 7), False)),
    ("indexed direct", "score", ["Person", 3, 1.5], check("Person", 3, 1.5)),
    ("indexed direct on a subtype", "score", ["s", 3, 1.5], check("s", 3, 1.5)),
    ("indexed dotted", "score", [3, 1.5], check("Person", 3, 1.5)),
    ("explicit subject", "age", ["Student", 30], assertion("Student", 30, False)),
    ("explicit subject variable", "age", ["p", 30], assertion("p", 30, False)),
    ("unrelated subject", "age", ["Thing", 30], assertion("self", ("Thing", 30), True)),
    ("three values", "age", [1, 2, 3], assertion("self", (1, 2, 3), True)),
]

REFUSED_CALLS = [
    (
        "indexed, one argument",
        "score",
        ["Person"],
        "'score' is indexed by day, so the dotted form takes 2 arguments (1 index value(s), "
        "value); 1 was given.",
    ),
    (
        "indexed weighted, wrong count",
        "qty",
        ["b", 7],
        "'qty' is a weighted-binary relation indexed by t, so it takes 4 arguments called "
        "directly (source, target, 1 index value(s), value) or 3 called on an instance "
        "(target, 1 index value(s), value); 2 were given.",
    ),
    (
        "indexed, unrelated subject",
        "score",
        ["Thing", 3, 1.5],
        "'score' is indexed by day, so it takes 3 arguments called directly (source, 1 index "
        "value(s), value) or 2 called on an instance (1 index value(s), value); 3 were given.",
    ),
    (
        "indexed, concept among values",
        "score",
        ["Thing", 1.5],
        "'score' is indexed by day, so it takes 3 arguments called directly (source, 1 index "
        "value(s), value) or 2 called on an instance (1 index value(s), value); 2 were given.",
    ),
    (
        "indexed weighted, too many",
        "qty",
        ["a", "b", 1, 2, 3],
        f"Property 'qty' is a weighted-binary relation indexed by t, so the {SPELLING} takes "
        "4 arguments (its concepts, one value per index role, then the value); 5 were given.",
    ),
    (
        "weighted, too many",
        "rate",
        ["a", "b", 1, 2],
        f"Property 'rate' is a weighted-binary property (2 concepts + 1 value), so the "
        f"{SPELLING} takes 3 arguments; 4 were given. To index the value by something in "
        "addition to its two concepts -- a quantity that also varies by day -- declare the "
        'extra role in the reading itself, e.g. f"{A} to {B} on day {Integer:t} has '
        '{Float:qty}".',
    ),
    (
        "primitive as target",
        "rate",
        ["a", "prim", 2.5],
        "Property 'rate' is a weighted-binary property (2 concepts + 1 value), and the second "
        "argument of a 3-argument call is its TARGET CONCEPT -- a primitive was given instead, "
        "which reads as the dotted call form with an extra index role (a.prop(b, index, "
        "value)). A value indexed by something in addition to its two concepts isn't "
        "representable yet; its bridge table has exactly (source_key, target_key, value) "
        "columns. Use the 3-argument direct form Prop(source, target, value), or declare a "
        "concept for the extra index.",
    ),
    (
        "weighted relationship without value",
        "flow",
        ["a", "b"],
        f"'flow' is a weighted-binary relationship (2 concepts + 1 value), so the {SPELLING} "
        "takes 3 arguments; 2 were given, both concepts, leaving no value argument. Pass the "
        "value too -- Prop(source, target, value) -- or use the dotted form "
        "source.prop(target, value). Reading the pairs without the value is not a supported "
        "spelling: it used to compile to a query that silently returned no rows.",
    ),
    (
        "indexed weighted without value",
        "qty",
        ["a", "b"],
        f"'qty' is a weighted-binary relation indexed by t, so the {SPELLING} takes 4 "
        "arguments (source, target, 1 index value(s), value); 2 were given, both concepts, "
        "leaving no index or value argument.",
    ),
]


def resolve(w, token):
    return getattr(w, token) if isinstance(token, str) else token


def same(actual, expected):
    if isinstance(expected, tuple):
        return len(actual) == len(expected) and all(map(same, actual, expected))
    if isinstance(expected, BaseExpression) or isinstance(actual, BaseExpression):
        return actual is expected
    return actual == expected


@pytest.mark.parametrize(
    ("member_name", "tokens", "outcome"),
    [row[1:] for row in CALL_SHAPES],
    ids=[row[0] for row in CALL_SHAPES],
)
def test_call_shape(w, member_name, tokens, outcome):
    reference = getattr(w.Person, member_name)
    args = [resolve(w, token) for token in tokens]
    node = reference(*args)

    if outcome[0] == "rel":
        assert type(node) is RelationshipCall
        assert node.rel is w.Person.properties[member_name]
        assert same(tuple(node.args), tuple(resolve(w, t) for t in outcome[1]))
        recorded = False
    else:
        _, anchor, target, recorded = outcome
        assert type(node) is PropertyReferenceCall
        if anchor == "self":
            assert node.prop_ref is reference
        else:
            assert node.prop_ref is not reference
            assert node.prop_ref.concept_ref is resolve(w, anchor)
            assert (node.prop_ref._name, node.prop_ref.prop_obj) == (
                member_name,
                reference.prop_obj,
            )
        expected_target = (
            tuple(resolve(w, t) for t in target)
            if isinstance(target, tuple)
            else resolve(w, target)
        )
        assert same(node.target, expected_target)

    if recorded:
        assert same(w.Person._traversed_targets[member_name], node.target)
        assert vars(reference)["active_target"] is node.target
    else:
        assert "_traversed_targets" not in vars(w.Person)
        assert "active_target" not in vars(reference)


@pytest.mark.parametrize(
    ("member_name", "tokens", "message"),
    [row[1:] for row in REFUSED_CALLS],
    ids=[row[0] for row in REFUSED_CALLS],
)
def test_refused_call_shape(w, member_name, tokens, message):
    reference = getattr(w.Person, member_name)
    with pytest.raises(TypeError) as raised:
        reference(*[resolve(w, token) for token in tokens])
    assert str(raised.value) == message
    assert "_traversed_targets" not in vars(w.Person)
    assert "active_target" not in vars(reference)


def test_each_call_through_an_endpoint_replaces_the_recorded_target(w):
    w.Person.friend(w.a)
    w.p.friend(w.b)  # a different endpoint: its own map
    w.Person.friend(w.Thing)
    assert w.Person._traversed_targets["friend"] is w.Thing
    assert w.p._traversed_targets["friend"] is w.b


def test_endpoint_refusing_attributes_still_gets_the_assertion(w):
    class Sealed:
        __slots__ = ()

    reference = PropertyReference(Sealed(), "friend", w.Person.properties["friend"])
    node = reference(w.Person)
    assert node.target is w.Person and reference.active_target is w.Person


def test_own_concept_test_needs_an_owner_and_survives_cycles(w):
    loop_a = Concept(make_model(), "LoopA")
    loop_b = Concept(loop_a.model, "LoopB", extends=[loop_a])
    loop_a.extends.append(loop_b)
    assert _names_this_propertys_own_concept(w.Person.age, loop_a) is False
    assert _names_this_propertys_own_concept(PropertyReference(None, "age", None), w.p) is False
    assert _names_this_propertys_own_concept(w.Person.age, "Person") is False
