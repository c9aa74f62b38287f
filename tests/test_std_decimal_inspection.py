"""Inspection of properties declared with a Number.size decimal type."""

from __future__ import annotations

from types import SimpleNamespace

import pytest
from dsl_stand_ins import make_model

from korvo_duckdb.concept import Concept
from korvo_duckdb.property import Property
from korvo_duckdb.std import numbers
from korvo_duckdb.types import Float, Number

NO_TYPE = (
    "precision()/scale()/size()/is_number() require a property reference declared via "
    "Number.size(precision, scale)"
)
NOT_DECIMAL = "Expected a Number.size(precision, scale)-typed property, got type "


@pytest.fixture
def product():
    model = make_model()
    concept = Concept(model, "Product")
    Property(model, "{Concept:Product} has {Primitive:Number.size(10,2):price}")
    Property(model, "{Concept:Product} has {Primitive:Number.size(38,0):serial}")
    Property(model, "{Concept:Product} has {Primitive:Float:weight}")
    Property(model, "{Concept:Product} made by {Concept:Product:maker}")
    return concept


def typed(target_type):
    """A reference whose property declares `target_type`, as the inspection reads it."""
    return SimpleNamespace(prop_obj=SimpleNamespace(target_type=target_type))


def test_a_declared_decimal_property(product):
    price = product.price
    assert (numbers.precision(price), numbers.scale(price)) == (10, 2)
    assert numbers.size(price) == 34
    assert numbers.is_number(price) is True
    assert numbers.size(product.serial) == 127
    tree = numbers.parse("999.99", price)
    assert (tree.func_name, tree.args) == ("parse_decimal", ["999.99", 10, 2])
    assert all(type(arg) is int for arg in tree.args[1:])


@pytest.mark.parametrize(
    ("target_type", "pair"),
    [
        ("Number.size(10,2)", (10, 2)),
        (Number.size(10, 2), (10, 2)),
        ("Number.size(10, 2)", (10, 2)),
        ("Number.size(10,\t2)", (10, 2)),
        ("Number.size(7,3) trailing", (7, 3)),
        ("Number.size(010,02)", (10, 2)),
    ],
)
def test_type_names_that_give_precision_and_scale(target_type, pair):
    assert numbers._decimal_type_params(typed(target_type)) == pair


@pytest.mark.parametrize(
    ("argument", "message"),
    [
        (typed(Float), NOT_DECIMAL + "'Float'"),
        (typed("Number.size(10 ,2)"), NOT_DECIMAL + "'Number.size(10 ,2)'"),
        (typed("x Number.size(1,1)"), NOT_DECIMAL + "'x Number.size(1,1)'"),
        (typed(None), NO_TYPE),
        (typed(""), NO_TYPE),
        (SimpleNamespace(prop_obj=None), NO_TYPE),
        (SimpleNamespace(prop_obj=object()), NO_TYPE),
        (3.5, NO_TYPE),
        ("price", NO_TYPE),
        (None, NO_TYPE),
    ],
)
def test_what_is_not_a_decimal_property(argument, message):
    for inspect in (numbers.precision, numbers.scale, numbers.size):
        with pytest.raises(ValueError) as refused:
            inspect(argument)
        assert str(refused.value) == message
    with pytest.raises(ValueError, match=r"^(precision|Expected)"):
        numbers.parse("1", argument)
    assert numbers.is_number(argument) is False


def test_real_properties_without_a_decimal_type(product):
    with pytest.raises(ValueError, match="got type 'Float'$"):
        numbers.precision(product.weight)
    with pytest.raises(ValueError, match="^precision"):
        numbers.scale(product.maker)
    assert not numbers.is_number(product.maker)


def test_is_number_lets_other_errors_through():
    class Broken:
        @property
        def prop_obj(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError):
        numbers.is_number(Broken())


@pytest.mark.parametrize(
    ("digits", "bits"), [(0, 0), (1, 4), (2, 7), (3, 10), (10, 34), (18, 60), (19, 64), (38, 127)]
)
def test_digits_to_bits(digits, bits):
    assert numbers.digits_to_bits(digits) == bits
    assert type(numbers.digits_to_bits(digits)) is int
