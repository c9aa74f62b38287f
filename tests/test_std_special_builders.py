"""The std functions that do more than build one node: composites, literal text,
the date cast of pattern matchers, keyword-pair constructors and raw SQL."""

from __future__ import annotations

import pytest
from dsl_stand_ins import make_model

from korvo_duckdb.concept import Concept
from korvo_duckdb.expression import Expression, FunctionCallExpression
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.std import (
    datetime,
    json_module,
    math,
    numbers,
    strings,
    struct_module,
    union_module,
)
from korvo_duckdb.types import Date, DateTime, String


@pytest.fixture
def order():
    """A concept with properties of several declared types, without a database."""
    model = make_model()
    concept = Concept(model, "Order")
    Property(model, "{Concept:Order} placed on {Primitive:Date:placed_on}")
    Property(model, "{Concept:Order} has {Primitive:String:code}")
    Property(model, "{Concept:Order} by {Concept:Order:parent}")
    Relationship(model, "{Concept:Order} shipped at {Primitive:DateTime:shipped}")
    return concept


def node(expr) -> tuple:
    """A node as nested (name, args) tuples, so trees compare by value."""
    if isinstance(expr, FunctionCallExpression):
        return (expr.func_name, [node(arg) for arg in expr.args])
    if isinstance(expr, Expression):
        return (node(expr.left), expr.op, node(expr.right))
    return expr


# ---- math composites --------------------------------------------------------


def test_acot_is_half_pi_minus_atan():
    x = math.floor(1)
    tree = math.acot(x)
    assert type(tree) is Expression and tree.op == "-"
    half_pi = tree.left
    assert type(half_pi) is Expression and half_pi.op == "/" and half_pi.right == 2
    assert type(half_pi.right) is int
    assert node(half_pi.left) == ("pi", [])
    assert tree.right.func_name == "atan" and tree.right.args[0] is x
    assert node(math.acot(1).right) == ("atan", [1])


def test_coth_is_one_over_tanh():
    tree = math.coth(2)
    assert type(tree) is Expression
    assert node(tree) == (1, "/", ("tanh", [2]))
    assert type(tree.left) is int
    assert node(math.coth(0)) == (1, "/", ("tanh", [0]))


def test_acoth_takes_a_plain_numbers_reciprocal_at_once():
    assert node(math.acoth(2)) == ("atanh", [0.5])
    p = math.abs(3)
    tree = math.acoth(p)
    assert tree.func_name == "atanh"
    (reciprocal,) = tree.args
    assert type(reciprocal) is Expression
    assert (reciprocal.left, reciprocal.op, reciprocal.right) == (1, "/", p)
    with pytest.raises(ZeroDivisionError):
        math.acoth(0)
    with pytest.raises(TypeError):
        math.acoth(None)


# ---- date and datetime literals ----------------------------------------------


@pytest.mark.parametrize(
    ("call", "text"),
    [
        (lambda: datetime.date(2024, 3, 5), "2024-03-05"),
        (lambda: datetime.date(987, 1, 2), "0987-01-02"),
        (lambda: datetime.date(12345, 1, 2), "12345-01-02"),
        (lambda: datetime.date(2024, 13, 45), "2024-13-45"),
        (lambda: datetime.date(-5, 1, 2), "-005-01-02"),
        (lambda: datetime.datetime(2024, 3, 5), "2024-03-05T00:00:00Z"),
        (lambda: datetime.datetime(2024, 3, 5, 14, 7, 9), "2024-03-05T14:07:09Z"),
        (lambda: datetime.datetime(2024, 3, 5, 7), "2024-03-05T07:00:00Z"),
        (lambda: datetime.datetime(2024, 3, 5, 14, 7, 9, "+02:00"), "2024-03-05T14:07:09+02:00"),
        (lambda: datetime.datetime(2024, 3, 5, 14, 7, 9, ""), "2024-03-05T14:07:09"),
        (lambda: datetime.datetime(2024, 3, 5, tz="utc"), "2024-03-05T00:00:00utc"),
        (lambda: datetime.datetime(2024, 3, 5, tz="Z"), "2024-03-05T00:00:00Z"),
    ],
)
def test_date_literals_are_iso_text(call, text):
    assert call() == text


@pytest.mark.parametrize("bad", [1.5, "7"])
def test_date_literals_refuse_what_is_not_an_integer(bad):
    with pytest.raises(TypeError, match=rf"^datetime\(second={bad!r}\): second takes a whole"):
        datetime.datetime(2024, 3, 5, 0, 0, bad)
    with pytest.raises(TypeError, match=rf"^date\(month={bad!r}\): month takes a whole"):
        datetime.date(2024, bad, 1)


# ---- the date cast of pattern matchers ----------------------------------------


@pytest.mark.parametrize("matcher", [strings.like, strings.ilike, strings.glob])
def test_pattern_matchers_cast_date_properties_to_text(order, matcher):
    for ref in (order.placed_on, order.ref("o").placed_on, order.shipped):
        tree = matcher(ref, "1996-01%")
        assert tree.func_name == matcher.__name__
        cast, pattern = tree.args
        assert (cast.func_name, cast.args[1], pattern) == ("cast", "VARCHAR", "1996-01%")
        assert cast.args[0] is ref


@pytest.mark.parametrize("matcher", [strings.like, strings.ilike, strings.glob])
def test_pattern_matchers_pass_everything_else_unchanged(order, matcher):
    computed = strings.lower(order.code)
    for expr in (order.code, order.parent, "1996-01-02", computed, datetime.year(order.placed_on)):
        assert matcher(expr, "x%").args[0] is expr
    # The pattern is never cast, even a date property.
    assert strings.like(order.code, order.placed_on).args[1] is order.placed_on


@pytest.mark.parametrize(
    ("target_type", "casts"),
    [
        (Date, True),
        (DateTime, True),
        ("DateTime", True),
        ("Date", True),
        ("date", False),
        ("DATE", False),
        (String, False),
        (None, False),
        (42, False),
    ],
)
def test_date_cast_reads_the_declared_type_by_its_exact_name(target_type, casts):
    class Ref:
        prop_obj = type("Prop", (), {"target_type": target_type})()

    ref = Ref()
    result = strings._cast_date_like_to_varchar(ref)
    if casts:
        assert (result.func_name, result.args) == ("cast", [ref, "VARCHAR"])
    else:
        assert result is ref


def test_date_cast_lets_other_errors_through():
    class Broken:
        @property
        def prop_obj(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        strings.like(Broken(), "x")


def test_join_keeps_the_list_as_one_argument():
    items = ["a", "b", "c"]
    tree = strings.join(items, ", ")
    assert tree.args == [items, ", "] and tree.args[0] is items


# ---- keyword-pair constructors ----------------------------------------------


@pytest.mark.parametrize("constructor", [json_module.json_object, struct_module.struct_pack])
def test_keyword_pairs_keep_call_order_and_none_values(constructor):
    name = constructor.__name__
    assert node(constructor()) == (name, [])
    value = math.abs(1)
    tree = constructor(b=value, a=None, c=3)
    assert tree.func_name == name
    assert tree.args[0::2] == ["b", "a", "c"]
    assert tree.args[1] is value and tree.args[3] is None and tree.args[5] == 3
    spread = constructor(**{"first name": 1, "x": 2})
    assert spread.args == ["first name", 1, "x", 2]
    with pytest.raises(TypeError):
        constructor(1)


def test_union_value_takes_exactly_one_keyword():
    value = math.abs(1)
    tree = union_module.union_value(num=value)
    assert tree.func_name == "union_value" and tree.args[0] == "num" and tree.args[1] is value
    assert union_module.union_value(num=None).args == ["num", None]
    message = "union_value() takes exactly one keyword argument (member=value), got "
    with pytest.raises(ValueError) as none:
        union_module.union_value()
    assert str(none.value) == message + "0"
    with pytest.raises(ValueError) as two:
        union_module.union_value(a=1, b=2)
    assert str(two.value) == message + "2"
    with pytest.raises(TypeError):  # the host's error comes before the count
        union_module.union_value(1, a=2)


# ---- raw_source -------------------------------------------------------------


@pytest.mark.parametrize("lang", ["sql", "SQL", "Sql", "sQl"])
def test_raw_source_carries_only_the_source(lang):
    assert node(numbers.raw_source(lang, "1 + 1")) == ("raw_source", ["1 + 1"])
    assert node(numbers.raw_source(lang, "")) == ("raw_source", [""])


@pytest.mark.parametrize(
    ("lang", "shown"),
    [(" sql", "' sql'"), ("sql ", "'sql '"), ("python", "'python'"), ("", "''"), (None, "None")],
)
def test_raw_source_refuses_other_languages(lang, shown):
    with pytest.raises(ValueError) as refused:
        numbers.raw_source(lang, "1")
    assert str(refused.value) == 'raw_source(): drev only understands lang="sql", got ' + shown
