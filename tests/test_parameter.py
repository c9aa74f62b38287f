"""Named query parameters and DuckDB's rule for their names."""

import pytest

from korvo_duckdb.expression import Expression, FunctionCallExpression
from korvo_duckdb.parameter import Parameter


@pytest.mark.parametrize("name", ["x", "_", "_x9", "Limit", "minAmount_2"])
def test_valid_names_are_kept_unchanged(name):
    parameter = Parameter(name)
    assert parameter.name is name
    assert repr(parameter) == f"Parameter({name})"


@pytest.mark.parametrize("name", ["", "1st", "a-b", "a b", "größe", "x\n", "$x"])
def test_invalid_names_are_refused(name):
    with pytest.raises(ValueError) as raised:
        Parameter(name)
    assert str(raised.value) == (
        f"Parameter({name!r}) is not a valid parameter name -- must start with a letter or "
        "underscore and contain only letters, digits, and underscores, matching DuckDB's own "
        "named-parameter syntax ($name)."
    )


@pytest.mark.parametrize("name", [b"x", 5, None])
def test_names_that_are_not_text_are_refused(name):
    with pytest.raises(TypeError):
        Parameter(name)


def test_parameter_stands_where_a_value_may_stand():
    comparison = FunctionCallExpression("amount", []) > Parameter("min_amount")
    assert type(comparison) is Expression
    assert repr(comparison) == "(amount() > Parameter(min_amount))"
