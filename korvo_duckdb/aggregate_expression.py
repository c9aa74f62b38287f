"""The aggregate node of the query tree: ``count(Order).per(Customer).where(...)``."""

from __future__ import annotations

import copy
from typing import Any

from korvo_duckdb.dsl_validation import (
    normalize_single_value_query_argument,
    reject_none,
    reject_per_builder,
)
from korvo_duckdb.expression import BaseExpression


class AggregateExpression(BaseExpression):
    """An SQL aggregate (SUM, COUNT, ...) over one argument.

    `per` adds grouping and `where` adds filter conditions; both return a new
    node and leave this one as it was, so one aggregate can be refined two ways
    (``base.where(a)`` and ``base.where(b)`` each filter by their own condition
    only). Being a node, an aggregate takes part in comparisons and arithmetic:
    ``count(Order) > 5``.
    """

    _child_fields = ("arg", "_per", "_filters", "_over")

    def __init__(self, func: str, arg: Any) -> None:
        if isinstance(arg, str):
            name = func.lower()
            raise TypeError(
                f"{name}({arg!r}) received a bare string -- that's SQL syntax, not "
                "Korvo; a string literal never identifies rows to aggregate over "
                "(extract_variables can't resolve one to a concept, so it silently "
                "compiles with no FROM clause at all). Pass the concept or property "
                f"directly instead, e.g. {name}(Sale)."
            )
        arg = normalize_single_value_query_argument(arg, func)
        self.func = func
        self.arg = arg
        self._per: list = []
        self._filters: list = []

    def per(self, *grouping: Any) -> AggregateExpression:
        """This aggregate grouped also by the given columns or concepts, as a new node."""
        reject_per_builder(grouping)
        reject_none(grouping, "per")
        refined = self._copy()
        refined._per.extend(grouping)
        return refined

    def where(self, *filters: Any) -> AggregateExpression:
        """This aggregate over only the rows meeting the given conditions too, as a new node."""
        reject_none(filters, "where")
        refined = self._copy()
        refined._filters.extend(filters)
        return refined

    def _copy(self) -> AggregateExpression:
        """A node of its own with the same fields, its lists its own."""
        node = copy.copy(self)
        node._per = list(self._per)
        node._filters = list(self._filters)
        if "_over" in self.__dict__:
            node._over = list(self._over)
        return node

    def __repr__(self) -> str:
        text = f"{self.func}({self.arg})"
        if self._filters:
            text += f" FILTER ({self._filters})"
        if self._per:
            text += f" GROUP BY {self._per}"
        return text
