"""Fast-road prepass: a query mixing aggregate and plain projections groups by the plain ones.

``select(Person.city, count(Person))`` needs GROUP BY city. When some projection
holds a genuine aggregate (`has_agg`), every projection that is not itself
aggregate- or window-shaped becomes a key, unless the query already has keys
of its own. A distinct projection offers its own expressions instead of itself.

What is never a key (`is_grouping_exempt`), seen through aliases, case-chain
arms, arithmetic and function calls: aggregates, window functions and plain
literals. One aggregate arm makes a whole case chain exempt (an aggregate in
GROUP BY is refused by the database); arithmetic is exempt only when both
sides are, so ``x.price * count(y)`` becomes a key as a whole.

The compile road injects keys in its unified prepass instead.

    >>> auto_inject_group_keys(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.aggregate_detection import has_agg
from korvo_duckdb.compiler.prepass_nodes import field_value, flat_args, has_field, is_plain_literal
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from korvo_duckdb.expression import DistinctExpression, PropertyReference
from korvo_duckdb.union_query import UnionQuery

__all__ = ["auto_inject_group_keys", "is_grouping_exempt"]


def auto_inject_group_keys(q: Any) -> None:
    """Give `q` (each member, for a union) its plain projections as GROUP BY keys where needed."""
    if isinstance(q, UnionQuery):
        for member in q.queries:
            auto_inject_group_keys(member)
        return
    candidates: list = []
    for projection in q.projections:
        if isinstance(projection, DistinctExpression):
            candidates.extend(projection.exprs)
        else:
            candidates.append(projection)
    has_aggregate = False
    non_aggregates = []
    for candidate in candidates:
        if has_agg(candidate):
            has_aggregate = True
        if not is_grouping_exempt(candidate):
            non_aggregates.append(candidate)
    if has_aggregate and non_aggregates and not field_value(q, "grouping"):
        q.grouping = non_aggregates


def is_grouping_exempt(node: Any) -> bool:
    """Whether a projection's own shape keeps it out of the GROUP BY keys."""
    if node is None:
        return False
    if is_plain_literal(node):
        return True
    if type(node) is AggregateExpression and not node.func:
        return is_grouping_exempt(node.arg)
    if is_aggregate_or_window_shaped(node):
        return True
    if isinstance(node, _CaseChain):
        return any(is_grouping_exempt(arm) for arm in node.arms)
    if isinstance(node, PropertyReference):
        return False
    if has_field(node, "left") and has_field(node, "right"):
        return is_grouping_exempt(node.left) and is_grouping_exempt(node.right)
    if has_field(node, "expr"):
        return is_grouping_exempt(node.expr)
    if has_field(node, "args"):
        return all(is_grouping_exempt(item) for item in flat_args(node.args))
    return False
