"""A relationship object in calls, operators and path patterns."""

import pytest
from dsl_stand_ins import make_model, relationship

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import Expression, RelationshipCall
from korvo_duckdb.path import RepeatPattern
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.rpq import Label, Repeat, Seq


@pytest.fixture
def m():
    model = make_model()
    for name in ("Person", "Item", "A", "B"):
        Concept(model, name)
    return model


@pytest.fixture
def knows(m):
    return Relationship(m, "{Concept:Person} knows {Concept:Person}")


@pytest.fixture
def likes(m):
    return Relationship(m, "{Concept:Person} likes {Concept:Person}")


# -- calls ---------------------------------------------------------------------


def test_a_call_builds_a_plain_relationship_call(m, knows):
    a, b = m._concepts["Person"].ref("a"), m._concepts["Person"].ref("b")
    node = knows(a, b)
    assert type(node) is RelationshipCall
    assert (node.rel, tuple(node.args), node.is_optional) == (knows, (a, b), False)


def test_index_roles_of_a_value_relationship_fix_the_argument_count(m):
    score = Relationship(
        m, "{Concept:Item} in {Primitive:Integer:year} {Primitive:Integer:month} scores "
        "{Primitive:Float:score}",
    )  # fmt: skip
    item = m._concepts["Item"].ref("i")
    assert tuple(score(item, 2024, 5, 1.5).args) == (item, 2024, 5, 1.5)
    for args in ((item, 2024, 1.5), (item, 2024, 5, 1.5, 0)):
        with pytest.raises(TypeError) as raised:
            score(*args)
        assert str(raised.value) == (
            "'score' is indexed by year, month, so it takes 4 arguments (source, 2 index "
            f"value(s), value); {len(args)} were given."
        )
    unindexed = Relationship(m, "{Concept:Item} costs {Primitive:Float:price}")
    assert len(unindexed(item, 1, 2, 3).args) == 4


def test_weighted_binary_relationships_need_their_value(m):
    flow = Relationship(
        m, "{Concept:A} to {Concept:B} on {Primitive:Integer:d} has {Primitive:Float:qty}"
    )
    a = m._concepts["A"].ref("a")
    with pytest.raises(TypeError, match="direct call form Rel\\(source, target, value\\) takes 4"):
        flow(a, m._concepts["B"])
    # No arity check beyond the value guard for relationships between concepts.
    assert len(flow(a, 1, 2, 3, 4, 5).args) == 6


def test_an_object_without_reading_fields_builds_its_node_unchecked():
    bare = relationship(name="r")
    assert tuple(bare(1, 2, 3).args) == (1, 2, 3)


# -- operators -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("build", "left", "op", "right"),
    [
        (lambda r: r < 5, "rel", "<", 5),
        (lambda r: r <= 5, "rel", "<=", 5),
        (lambda r: r > 5, "rel", ">", 5),
        (lambda r: r >= 5, "rel", ">=", 5),
        (lambda r: r + 5, "rel", "+", 5),
        (lambda r: r - 5, "rel", "-", 5),
        (lambda r: r * 5, "rel", "*", 5),
        (lambda r: r / 2, "rel", "/", 2),
        (lambda r: 5 + r, 5, "+", "rel"),
        (lambda r: 10 - r, 10, "-", "rel"),
        (lambda r: 5 * r, 5, "*", "rel"),
        (lambda r: 5 < r, "rel", ">", 5),
    ],
)
def test_operators_build_binary_nodes(knows, build, left, op, right):
    node = build(knows)
    swap = {"rel": knows}
    assert type(node) is Expression
    assert (node.left, node.op, node.right) == (swap.get(left, left), op, swap.get(right, right))


def test_operators_between_relationships_and_unsupported_division(knows, likes):
    node = knows + likes
    assert (node.left, node.op, node.right) == (knows, "+", likes)
    with pytest.raises(TypeError, match="unsupported operand"):
        2 / knows  # noqa: B018


# -- path patterns -------------------------------------------------------------


@pytest.mark.parametrize(
    ("build", "bounds"),
    [
        (lambda r: r.star(), (0, None)),
        (lambda r: r.plus(), (1, None)),
        (lambda r: r.opt(), (0, 1)),
    ],
)
def test_repetitions(knows, build, bounds):
    node = build(knows)
    assert type(node) is Repeat and (node.min_hops, node.max_hops) == bounds
    assert type(node.pattern) is Label and node.pattern.relationship is knows
    assert node.pattern.label == "knows"


@pytest.mark.parametrize(
    ("args", "bounds"),
    [((2,), (2, 2)), ((2, None), (2, 2)), ((1, 4), (1, 4)), ((0, 3), (0, 3)), ((0, 1), (0, 1)),
     ((3, 1), (3, 1))],
)  # fmt: skip
def test_repeat_bounds(knows, args, bounds):
    node = knows.repeat(*args)
    assert type(node) is RepeatPattern and node.relation is knows
    assert (node.min_hops, node.max_hops) == bounds


@pytest.mark.parametrize("args", [(0,), (0, 0), (0, None)])
def test_repeat_of_zero_hops_is_refused(knows, args):
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
        knows.repeat(*args)


def test_labels_and_sequences(knows, likes):
    assert knows.label().label == "knows" and knows.label("k").label == "k"
    seq = knows >> likes
    assert type(seq) is Seq and [p.relationship for p in seq.patterns] == [knows, likes]
    chained = knows.star() >> knows
    assert type(chained.patterns[0]) is Repeat and chained.patterns[1].relationship is knows
    longer = knows >> likes >> knows
    assert len(longer.patterns) == 3
    with pytest.raises(TypeError, match="^Cannot use int as an RPQ pattern operand$"):
        knows >> 5  # noqa: B018
    with pytest.raises(ValueError, match="cannot contain a backtick"):
        knows.label("a`b")


def test_a_union_typed_relationship_refuses_every_builder(m, knows):
    union = Concept(m, "Party")
    union._is_concept_union = True
    union._union_members = {}
    sold = Relationship(m, "{Concept:Item} sold to {Concept:Party}")
    for build, builder in [
        (lambda r: r.star(), "star"),
        (lambda r: r.plus(), "plus"),
        (lambda r: r.opt(), "opt"),
        (lambda r: r.repeat(2), "repeat"),
        (lambda r: r.label(), "label"),
        (lambda r: r >> knows, "label"),
        (lambda r: 5 >> r, "label"),
    ]:
        with pytest.raises(NotImplementedError) as raised:
            build(sold)
        assert str(raised.value) == (
            f"'sold_to'.{builder}() -- RPQ traversal through a concept_union(...)-typed "
            "relationship is not supported yet"
        )
    # Converted by the pattern on the left, it meets no refusal.
    assert (knows >> sold).patterns[1].relationship is sold
