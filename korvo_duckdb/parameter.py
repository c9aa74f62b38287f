"""Named query parameters, bound to a value when the query runs.

    >>> where(Order.amount > Parameter("min_amount")).select(Order.id)

A parameter travels into the generated SQL as DuckDB's named parameter
``$min_amount``, so its name follows DuckDB's rule for those names.
"""

from __future__ import annotations

import re

from korvo_duckdb.expression import BaseExpression
from korvo_duckdb.keyword_options import checked_options

_VALID_PARAMETER_NAME = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Parameter(BaseExpression):
    """A named placeholder for a value supplied when the query is executed."""

    _child_fields = ()

    @checked_options()
    def __init__(self, name: str) -> None:
        # fullmatch: `$` alone would also accept a name ending in a line break.
        if not _VALID_PARAMETER_NAME.fullmatch(name):
            raise ValueError(
                f"Parameter({name!r}) is not a valid parameter name -- must start "
                "with a letter or underscore and contain only letters, digits, and "
                "underscores, matching DuckDB's own named-parameter syntax ($name)."
            )
        self.name = name

    def __repr__(self) -> str:
        return f"Parameter({self.name})"
