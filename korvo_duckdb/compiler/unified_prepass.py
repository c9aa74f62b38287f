"""Last prepass of the compile road: GROUP BY keys, embedded unions and hidden key columns.

One walk over the query's filters and projections gathers what three concerns
need, which are then served in turn:

- GROUP BY keys: when a projection holds a genuine aggregate, every projection
  that holds nothing aggregate- or window-shaped (`has_agg_local`) becomes a
  key, unless the query has keys of its own.
- Embedded unions (a `UnionQuery` node, or the union behind ``u[0]``): each is
  registered as a CTE concept with columns col_0, col_1, ... and put in every
  slot that held the union object; its members are prepassed as union members
  the moment the walk meets it. A plain query an aggregate reads
  (``count(<query>)``) is registered the same way: the aggregate needs its
  rows, which a subquery in the SELECT list (one value) cannot give.
- Hidden key columns: the sort and partition keys of the last ranking node
  under a projection (else of the last top-K node under a filter) are appended
  as "__sort_key_<i>" and "__group_key_<n + j>" for the runner's row
  post-processing. Members of a union never get them.

    >>> run_unified_prepasses_post_unify(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.aggregate_detection import has_agg_local
from korvo_duckdb.compiler.embedded_query_ctes import EmbeddedQueries
from korvo_duckdb.compiler.hidden_sort_keys import append_hidden_key_projections
from korvo_duckdb.compiler.prepass_nodes import field_value, has_field, member_slots
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import RankExpression, TopExpression
from korvo_duckdb.union_query import UnionColumnReference, UnionQuery

__all__ = ["run_unified_prepasses_post_unify"]


def run_unified_prepasses_post_unify(q: Any, is_union_member: bool = False) -> None:
    """Inject GROUP BY keys, register embedded unions and, unless `q` is a union member,
    project its ranking or top-K keys as hidden columns; in place."""
    if isinstance(q, UnionQuery):
        for member in q.queries:
            run_unified_prepasses_post_unify(member, is_union_member=True)
        return
    walk = _Walk()
    for condition in q.filters:
        walk.visit(condition, in_projection=False)
    for projection in q.projections:
        walk.visit(projection, in_projection=True)

    if walk.has_aggregate:
        non_aggregates = [p for p in q.projections if not has_agg_local(p)]
        if non_aggregates and not field_value(q, "grouping"):
            q.grouping = non_aggregates

    embedded = walk.embedded
    embedded.refuse_aggregate_over_embedded_query(q, bool(field_value(q, "grouping")))
    for sub_query in list(embedded.found.values()):
        members = sub_query.queries if has_field(sub_query, "queries") else [sub_query]
        embedded.record_and_replace(q, sub_query, members)

    if is_union_member:
        return
    source = walk.rank_expr if walk.rank_expr is not None else walk.top_expr
    if source is not None:
        append_hidden_key_projections(q, source)


class _Walk:
    """One walk's findings: aggregates, the ranking and top-K sources, embedded unions."""

    def __init__(self) -> None:
        self.has_aggregate = False
        self.rank_expr: Any = None
        self.top_expr: Any = None
        self.embedded = EmbeddedQueries()

    def visit(
        self,
        node: Any,
        in_projection: bool = False,
        container: Any = None,
        key: Any = None,
        in_agg_arg: bool = False,
    ) -> None:
        if node is None:
            return
        kind = type(node)
        if kind is AggregateExpression:
            if in_projection and node.func:
                self.has_aggregate = True
        elif kind is RankExpression:
            if in_projection:
                self.rank_expr = node
        elif kind is TopExpression:
            if not in_projection:
                self.top_expr = node
        elif kind is UnionQuery:
            self.embedded.add_slot(container, key, node, in_agg_arg)
            for member in node.queries:
                run_unified_prepasses_post_unify(member, is_union_member=True)
        elif kind is UnionColumnReference:
            self.embedded.add(node.union_query, in_agg_arg)
        elif kind is Query and in_agg_arg:
            # An aggregate reads the query's rows, which a subquery in the
            # SELECT list cannot give (it is one value); as a CTE concept it can.
            self.embedded.add_slot(container, key, node, in_agg_arg)
        elif kind is _CaseChain:
            arms = node.arms
            for position, arm in enumerate(arms):
                self.visit(arm, in_projection, arms, position, in_agg_arg)
        elif isinstance(node, PropertyReference):
            return

        argument_flag = in_agg_arg
        if kind is AggregateExpression:
            argument_flag = in_projection and bool(node.func) and not field_value(node, "_per")
        for member in ("expr", "exprs", "arg", "args", "left", "right"):
            if not has_field(node, member):
                continue
            flag = argument_flag if member == "arg" else in_agg_arg
            for child, slot_container, slot_key in member_slots(node, member):
                self.visit(child, in_projection, slot_container, slot_key, flag)
