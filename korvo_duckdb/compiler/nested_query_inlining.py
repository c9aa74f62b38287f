"""First prepass of the compile road: a query used as a filter becomes its own filters.

``model.where(inner_query, Person.age > 30)`` means "the inner query's
conditions hold, and so does the other one": the inner query's filters take its
place in the list, copied, and its projections, grouping and options go with
it. Nested queries flatten innermost first; a union among the filters stays.

Like every prepass it rewrites the compile road's clone in place.

    >>> inline_nested_queries(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.ast_clone import clone_expression
from korvo_duckdb.query import Query
from korvo_duckdb.union_query import UnionQuery

__all__ = ["inline_nested_queries"]

_SELF_NESTED_MESSAGE = (
    "where(...) received a query that stands, directly or through other queries, among "
    "its own filters -- its conditions would have to be spliced into themselves forever. "
    "Build the inner query separately, e.g. inner = model.where(cond); "
    "outer = model.where(inner, other_cond)."
)


def inline_nested_queries(q: Any) -> None:
    """Replace each query among the filters of `q` (each member's, for a union) by copies of its filters."""
    _inline(q, set())


def _is_nested_query(entry: Any) -> bool:
    return isinstance(entry, Query) or type(entry).__name__ == "Query"


def _inline(q: Any, active: set[int]) -> None:
    if isinstance(q, UnionQuery):
        for member in q.queries:
            _inline(member, active)
        return
    if id(q) in active:
        raise ValueError(_SELF_NESTED_MESSAGE)
    active.add(id(q))
    result: list = []
    for entry in q.filters:
        if not _is_nested_query(entry):
            result.append(entry)
            continue
        _inline(entry, active)
        # One memo per nested query: a node two of its filters share stays
        # shared between their copies, and nothing is shared across queries.
        memo: dict = {}
        result.extend(clone_expression(condition, memo) for condition in entry.filters)
    active.discard(id(q))
    q.filters = result
