"""Set operations over queries, and the columns of their results.

`union`, `concat`, `intersect` and `except_` build a `UnionQuery` over member
queries. A union is indexed into column references (``u[0]``) that other
queries select, filter and aggregate, it pivots into a new query, it runs
(`to_df`, `to_dict`, `to_sql`, always from the text `compile_query` returns,
through the runner its model installs), and it becomes a concept other
queries reference (`to_concept`).

    >>> u = union(model.where(A.x > 1).select(A.x), model.where(B.y < 0).select(B.y))  # doctest: +SKIP

The model of a union is the model of its first member, and the positions of
its result columns are those of the first member's projections.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from korvo_duckdb.expression import BaseExpression
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.query import Query
from korvo_duckdb.ref_counter import next_ref_number

__all__ = ["UnionColumnReference", "UnionQuery"]

_SELECT_MESSAGE = (
    "UnionQuery.select(...) (calling .select() directly on a union()/concat()/intersect()/"
    "except_() result) is not supported -- it's silently ignored by the compiler, not "
    "applied. Index into the union instead and select that: where(...).select(u[0].alias"
    "('col'), ...) or model.select(u[0].alias('col'), ...), which already works for "
    "subsetting, reordering, and computing over the combined result."
)


@registers_kind
class UnionQuery:
    """Represents a SQL UNION/INTERSECT/EXCEPT query operation."""

    @checked_options()
    def __init__(self, queries: Iterable[Any], set_op: str = "UNION") -> None:
        self.queries = list(queries)
        self.set_op = set_op
        self.projections: list = []
        # Reading the model first: an empty union fails before the counter moves.
        number = next_ref_number(self.model)
        self.alias = f"{set_op.lower()}_{number}"

    @property
    def model(self) -> Any:
        """The model of the first member query."""
        return self.queries[0].model

    def __getitem__(self, idx: Any) -> UnionColumnReference:
        return UnionColumnReference(self, idx)

    def select(self, *projections: Any) -> UnionQuery:
        """Refused: index into the union and select from a query instead."""
        raise ValueError(_SELECT_MESSAGE)

    # ------------------------------------------------------------------
    # Running the union and its SQL text
    # ------------------------------------------------------------------

    @checked_options()
    def to_df(self, params: Mapping[str, Any] | None = None) -> Any:
        """Run the set operation and return its rows as a pandas DataFrame."""
        return self.model.query_runner.union_to_df(self, params)

    def _to_df_locked(self, params: Mapping[str, Any] | None = None) -> Any:
        return self.model.query_runner.union_to_df_locked(self, params)

    @checked_options()
    def to_dict(self, params: Mapping[str, Any] | None = None) -> list[dict]:
        """The rows as a list of mappings, column name to value."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self) -> str:
        """Returns the compiled SQL query string."""
        return self.model.query_runner.union_to_sql(self)

    def to_concept(self) -> Any:
        """A concept over this union's rows, one property per column of its first member.

        The concept is virtual: a query that references it carries the union's
        SQL under the concept's name in its `_graph_ctes`. Calling again, or on
        a structurally identical union, returns the same concept.
        """
        return self.model.query_runner.union_to_concept(self)

    @checked_options()
    def pivot(
        self,
        index_idx: Any,
        columns_idx: Any,
        values_idx: Any,
        column_values: Mapping[Any, Any] | Iterable[Any],
        agg_func: str = "sum",
    ) -> Any:
        """A new query over the union that turns the values of one column into columns.

        >>> u.pivot(0, 1, 2, ["north", "south"])  # doctest: +SKIP
        """
        query = Query(self.model)
        index, columns, values = self[index_idx], self[columns_idx], self[values_idx]
        return query.pivot(
            index=index,
            columns=columns,
            values=values,
            column_values=column_values,
            agg_func=agg_func,
        )


class UnionColumnReference(BaseExpression):
    """Column `idx` of a union's result, used as an expression: ``u[0]``.

    Hashes by (union identity, position). Collections that must treat two
    references to one column as one entry key them by `_dedup_key`: `==` on
    expressions builds a filter node.
    """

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
