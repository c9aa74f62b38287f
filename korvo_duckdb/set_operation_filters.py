"""A set operation of queries used as a filter: ``where(union(qA, qB)).select(...)``.

The engine's compiler has no case for a set operation standing where a
filter stands, so such a query is fanned out: one copy of the whole outer
query per member, each carrying that member's filters in place of the set
operation, combined again by the same operator. The result is an ordinary
set operation over plain queries.

Per-branch aggregates cannot be recombined across a set operation in
general; one shape is: a single count or sum over raw primitive variables,
where every branch selects the raw columns, the set operation combines the
rows, and one statement aggregates them.

    >>> q = model.where(union(qA, qB)).select(x)  # doctest: +SKIP
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.ast_clone import clone_expression, clone_query
from korvo_duckdb.compiler.main import _contains_aggregate_or_window, statement_parameters
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_helpers import quote_identifier
from korvo_duckdb.query_postprocess import fetch_frame
from korvo_duckdb.types import PrimitiveReference
from korvo_duckdb.union_query import UnionQuery

__all__ = [
    "_build_union_filter_recombination",
    "run_union_filter_recombination",
    "union_filter_sql",
]

_NESTED_MESSAGE = (
    "where(...) with a set operation (union()/intersect()/except_()) as a filter, where one of "
    "that set operation's OWN members is itself another set operation (e.g. where(union(qA, "
    "except_(qB, qC)))), is not supported yet -- flatten the nested set operation into its own "
    "top-level query first."
)
_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is "
    "only supported for a single count()/sum() over a raw primitive column (optionally with "
    ".per()) -- per-branch aggregates of any other shape cannot be soundly recombined across a "
    "set operation. Select raw primitive columns instead, or aggregate after materializing each "
    "branch separately."
)
_AGGREGATE_FILTER_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate that has its "
    "own .where(...) is not supported -- move that condition into the query's where(...) or "
    "into each member query."
)


def _build_union_filter_recombination(query: Any) -> Any:
    """The set operation of copies of `query`, one per member of its first set-operation filter.

    None when no filter of `query` is a set operation. Neither `query` nor the
    members change; each copy keeps the outer query's other filters, then
    copies of the member's own. The copy of the query and of the member's
    filters share one memo: a variable the member names that the outer query
    names too (a ``C.ref()``) stays one variable in the branch, where the
    original beside its copy would be two variables under one alias.
    """
    position = next((i for i, f in enumerate(query.filters) if type(f) is UnionQuery), None)
    if position is None:
        return None
    set_operation = query.filters[position]
    branches = []
    for member in set_operation.queries:
        if "filters" not in member.__dict__:
            raise NotImplementedError(_NESTED_MESSAGE)
        memo: dict = {}
        branch = clone_query(query, memo)
        del branch.filters[position]
        branch.filters.extend(clone_expression(f, memo) for f in member.filters)
        branches.append(branch)
    return UnionQuery(branches, set_op=set_operation.set_op)


def run_union_filter_recombination(
    query: Any, uq: Any, params: Mapping[str, Any] | None
) -> pd.DataFrame:
    """The rows of `query` answered through `uq`, its recombined set operation."""
    sql = _aggregate_over_branches(query, uq)
    if sql is None:
        return uq.to_df(params) if params is None else uq._to_df_locked(params)
    model = query.model
    if params is not None:
        return fetch_frame(model.con, sql, statement_parameters(sql, params))
    return pd.DataFrame(json.loads(model.exec_sql(sql, raise_on_error=True)))


def union_filter_sql(query: Any, uq: Any) -> str:
    """The SQL text of `query` answered through `uq`, its recombined set operation.

    The statement `run_union_filter_recombination` runs, and refused where it
    refuses: each branch's own aggregate joined by the set operator would
    answer another question.
    """
    sql = _aggregate_over_branches(query, uq)
    return uq.to_sql() if sql is None else sql


def _aggregate_over_branches(query: Any, uq: Any) -> str | None:
    """The statement aggregating the combined rows of `uq`'s branches, or None when
    `query` selects no aggregate and `uq` answers as it stands.

    On the count or sum shape every branch is made to select the raw columns.
    Any other aggregate is refused before anything is compiled.
    """
    shape = _count_or_sum_shape(query)
    if shape is None:
        if any(_contains_aggregate_or_window(p) for p in query.projections):
            raise NotImplementedError(_AGGREGATE_MESSAGE)
        return None
    func, over, per, argument = shape
    for branch in uq.queries:
        branch.projections = [*over, *per, *([argument] if argument is not None else [])]
    return _aggregate_statement(func, over, per, argument, uq.to_sql())


def _count_or_sum_shape(query: Any) -> tuple | None:
    """(function, leading arguments, ``.per()`` keys, argument) of a recombinable count or sum.

    Every column must be a raw primitive variable.
    """
    if len(query.projections) != 1:
        return None
    aggregate = query.projections[0]
    if type(aggregate) is not AggregateExpression:
        return None
    fields = aggregate.__dict__
    func = str(fields.get("func") or "").lower()
    if func not in ("count", "sum"):
        return None
    over = list(fields.get("_over") or [])
    per = list(fields.get("_per") or [])
    argument = fields.get("arg")
    flat = [*over, *per, *([argument] if argument is not None else [])]
    if not flat or any(type(c) is not PrimitiveReference for c in flat):
        return None
    if func == "sum" and argument is None:
        return None
    if fields.get("_filters"):
        # The condition restricts the aggregated rows; dropping it would give wrong totals.
        raise NotImplementedError(_AGGREGATE_FILTER_MESSAGE)
    return func, over, per, argument


def _aggregate_statement(func: str, over: list, per: list, argument: Any, flat_sql: str) -> str:
    """One statement aggregating the combined rows of `flat_sql`.

    The flat columns are renamed by position after their variables: the
    compiled members may name a unified variable after the property it reads.
    """
    flat = [*over, *per, *([argument] if argument is not None else [])]
    renamed = ", ".join(quote_identifier(c.var_name) for c in flat)
    source = f" FROM ({flat_sql}) AS sub({renamed})"

    def names(columns: list) -> str:
        return ", ".join(f"sub.{quote_identifier(c.var_name)}" for c in columns)

    # For count and sum alike, leading arguments only widen the combined rows
    # (a value met with two of them counts, and adds, twice); .per() keys group them.
    if func == "count":
        total = "count(*) AS count_val"
    else:
        column = quote_identifier(argument.var_name)
        total = f"sum(sub.{column}) AS {column}"
    if per:
        return f"SELECT {names(per)}, {total}{source} GROUP BY {names(per)}"
    return f"SELECT {total}{source}"
