"""Queries: a model's filters and projections, run or compiled to SQL.

This is the start of the query layer; it holds so far the builder: the query's
model, filters, projections and alias, with the argument checks of `where` and
`select`. Execution and SQL text arrive with the query layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.dsl_validation import (
    reject_multiple_top_filters,
    reject_none,
    reject_sort_key_or_distinct,
)


class Query:
    """A query over a model: ``model.where(Order.amount > 100).select(Order.id)``."""

    def __init__(self, model: Any, filters: Any = None) -> None:
        if filters:
            reject_none(filters, "where")
            reject_sort_key_or_distinct(filters)
            reject_multiple_top_filters(filters)
        self.model = model
        self.filters = list(filters) if filters else []
        self.projections: list = []
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = f"query_{model.ref_counter}"

    def where(self, *filters: Any) -> Query:
        """Add conditions (ANDed); returns this query."""
        reject_none(filters, "where")
        reject_sort_key_or_distinct(filters)
        self.filters.extend(filters)
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections: Any) -> Query:
        """Add projections, in output-column order; returns this query."""
        reject_none(projections, "select")
        self.projections.extend(projections)
        return self
