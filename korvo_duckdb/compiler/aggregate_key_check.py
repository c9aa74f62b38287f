"""Refuse an aggregate grouped by a value that is itself an aggregate.

``count(Part).per(n)`` with ``n = count(Sale).per(Part)...`` asks for two
levels of grouping in one question: first one value per part, then the parts
counted per value. One SELECT block cannot group by its own aggregates (its
GROUP BY is read before any aggregate exists), so such a query is refused
before it is compiled, with the two-step spelling that answers it.

    >>> refuse_aggregate_grouping_keys(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.top_sort_key_aggregates import _contains_aggregate
from korvo_duckdb.compiler.tree import walk

__all__ = ["refuse_aggregate_grouping_keys"]


def refuse_aggregate_grouping_keys(query: Any) -> None:
    """Raise `ValueError` when an aggregate of `query` has a `.per(...)` key holding an aggregate.

    Each member of a set operation is checked; nested queries are walked as
    part of the tree that holds them.
    """
    for member in query.__dict__.get("queries") or (query,):
        fields = member.__dict__
        roots = [*fields.get("projections", ()), *fields.get("filters", ())]
        for root in roots:
            for node in walk(root):
                if type(node) is AggregateExpression:
                    _check_keys(node)


def _check_keys(aggregate: AggregateExpression) -> None:
    for key in aggregate.__dict__.get("_per") or ():
        if _contains_aggregate(key):
            name = (aggregate.func or "aggregate").lower()
            raise ValueError(
                f"{name}(...).per(...) is grouped by a value that is itself an aggregate; "
                "grouping by an aggregate's value takes two steps, which one query cannot "
                "take. Select the value beside its key in a query of its own, e.g. "
                'select(Part.key, count(Sale).per(Part).where(Sale.part(Part)).alias("n")), '
                'and group that query\'s rows by the value: its to_df().groupby("n").'
            )
