"""Set operations over queries, and the columns of their results.

This is the start of the union-query module; it holds so far the union's
members, set operation and alias, and the column references that indexing a
union makes. Execution and use as a concept arrive with the query layer.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import BaseExpression


class UnionQuery:
    """Represents a SQL UNION/INTERSECT/EXCEPT query operation."""

    def __init__(self, queries: Any, set_op: str = "UNION") -> None:
        self.queries = list(queries)
        self.set_op = set_op
        self.projections: list = []
        model = self.model
        model.ref_counter = getattr(model, "ref_counter", 0) + 1
        self.alias = f"{set_op.lower()}_{model.ref_counter}"

    @property
    def model(self) -> Any:
        """The model of the first member query."""
        return self.queries[0].model

    def __getitem__(self, idx: Any) -> UnionColumnReference:
        return UnionColumnReference(self, idx)


class UnionColumnReference(BaseExpression):
    """Column `idx` of a union's result, used as an expression: ``u[0]``."""

    _child_fields = ()

    def __init__(self, union_query: UnionQuery, idx: Any) -> None:
        self.union_query = union_query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.union_query), self.idx))

    def _dedup_key(self) -> tuple:
        return (UnionColumnReference, id(self.union_query), self.idx)

    def __str__(self) -> str:
        return f"UnionCol({self.union_query.alias}, {self.idx})"
