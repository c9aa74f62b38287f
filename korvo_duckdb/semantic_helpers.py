"""The modelling language as free functions that find their model from their arguments.

So far it holds the set operations `union`, `intersect` and `except_`; the
other free functions arrive with the public API.

>>> union(model.where(A.x > 1).select(A.x), model.where(B.y < 0).select(B.y))  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

__all__ = ["except_", "intersect", "union"]


def union(*queries: Any) -> Any:
    """The rows of any of the queries (UNION)."""
    return _set_operation(queries, "UNION")


def intersect(*queries: Any) -> Any:
    """The rows of every query (INTERSECT)."""
    return _set_operation(queries, "INTERSECT")


def except_(*queries: Any) -> Any:
    """The rows of the first query that no other query has (EXCEPT)."""
    return _set_operation(queries, "EXCEPT")


def _set_operation(queries: tuple, set_op: str) -> Any:
    from korvo_duckdb.aggregate_expression import AggregateExpression
    from korvo_duckdb.query import Query, get_active_model
    from korvo_duckdb.union_query import UnionQuery

    model = next(
        (query.model for query in queries if getattr(query, "model", None) is not None), None
    )
    if model is None:
        model = get_active_model()
    members = []
    for query in queries:
        if isinstance(query, Query):
            members.append(query)
            continue
        if isinstance(query, AggregateExpression):
            raise TypeError(
                f"{set_op.lower()}(...) received a bare aggregate; select it in a query "
                "first, e.g. model.select(count(Order))"
            )
        projections = _primitive_references(query)
        if not projections:
            raise TypeError(
                f"{set_op.lower()}(...) received an expression that yields no column; pass "
                "a query, e.g. model.where(condition).select(value)"
            )
        members.append(Query(model, [query]).select(*projections))
    return UnionQuery(members, set_op)


def _primitive_references(node: Any) -> list:
    """The primitive variables `node` reads, one per name, in walk order."""
    from korvo_duckdb.compiler.tree import walk
    from korvo_duckdb.types import PrimitiveReference

    found: list = []
    for item in walk(node):
        if isinstance(item, PrimitiveReference) and not any(
            other is item or other.var_name == item.var_name for other in found
        ):
            found.append(item)
    return found
