"""Case-when chains: ``where(c1).select(v1) | where(c2).select(v2) | 0``.

For each row of the enclosing query a chain yields the value of its first arm
whose conditions hold; a trailing plain value is the default. It is a per-row
fallback, not a set union of rows (that is ``union()``). A chain is an ordinary
expression node and compiles to one n-ary ``coalesce`` over one
``CASE WHEN <conditions> THEN <value> ELSE NULL END`` per arm.

An arm is either a carrier, an `AggregateExpression` with an empty `func` that
holds an arm query's one selected value in `arg` and its conditions in
`_filters` (it is never an aggregate), or a bare operand used as it is: a
literal, an expression node, or a nested chain.

Beside them sits the row post-processing of queries that select a ranking or
carry a top-K filter: `_needs_python_postprocess` says whether a query needs
it, and `post_process_results` orders and cuts the records read back as JSON
by the hidden "__sort_key_<i>" and "__group_key_<n + j>" columns, then drops
every "__" column. The database's own values of every ranking function stand
as computed.

The query module imports this one at load, so `Query` is imported here only
inside the functions that need it.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from korvo_duckdb.expression import BaseExpression

_ONE_VALUE_MESSAGE = "`|` case-when arms must select() exactly one value"

_MIXED_GRAIN_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another "
    "arm that reads a plain per-row column -- the aggregate arm collapses to one row "
    "per group, the other arm is one row per input row, and there's no way to "
    "reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. "
    "count(...)), or move the aggregate comparison outside the `|` chain entirely."
)


class _CaseChain(BaseExpression):
    """A flattened ``|`` chain of case-when arms, evaluated left to right per row.

    >>> where(Order.amount > 100).select("big") | where(Order.amount > 10).select("mid") | "small"  # doctest: +SKIP
    """

    _child_fields = ("arms",)

    def __init__(self, arms: list) -> None:
        _validate_case_chain_arms(arms)
        self.arms = arms

    # Each `|` builds a new chain over a new list: neither operand changes.
    def __or__(self, other: Any) -> _CaseChain:
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> _CaseChain:
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)

    @staticmethod
    def _arms_of(operand: Any) -> list:
        """A chain's own arms, or the one arm that any other operand makes."""
        if isinstance(operand, _CaseChain):
            return list(operand.arms)
        return [_to_case_arm(operand)]

    def __repr__(self) -> str:
        return "coalesce(" + ", ".join(_describe_arm(arm) for arm in self.arms) + ")"


def _to_case_arm(operand: Any) -> Any:
    """A query operand as a carrier of its one value and its conditions; others unchanged."""
    from korvo_duckdb.query import Query

    if not isinstance(operand, Query):
        return operand
    if len(operand.projections) != 1:
        raise ValueError(_ONE_VALUE_MESSAGE)
    # Built without the aggregate's constructor, whose checks are for real
    # aggregates: a carrier may hold a string literal as its value.
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = operand.projections[0]
    carrier._per = []
    carrier._filters = []
    carrier.where(*operand.filters)
    return carrier


def _is_carrier(arm: Any) -> bool:
    return type(arm).__name__ == "AggregateExpression" and getattr(arm, "func", None) == ""


def _case_chain_arm_value(arm: Any) -> Any:
    """The value an arm yields: a carrier's `arg`, or the bare operand itself."""
    return arm.arg if _is_carrier(arm) else arm


def _validate_case_chain_arms(arms: list) -> None:
    """Refuse a chain that mixes an aggregate-valued arm with one that reads per-row columns.

    Literals and constant expressions may stand beside aggregate arms; only the
    arms' values are examined, never their conditions.
    """
    values = [_case_chain_arm_value(arm) for arm in arms]
    if not any(is_aggregate_or_window_shaped(value) for value in values):
        return
    for value in values:
        if not is_aggregate_or_window_shaped(value) and _reads_query_variables(value):
            raise ValueError(_MIXED_GRAIN_MESSAGE)


def _describe_arm(arm: Any) -> str:
    if _is_carrier(arm):
        if not arm._filters:
            return repr(arm.arg)
        conditions = " AND ".join(repr(condition) for condition in arm._filters)
        return f"CASE WHEN {conditions} THEN {arm.arg!r} END"
    return repr(arm)


def _reads_query_variables(value: Any) -> bool:
    """Whether `value` reads a query variable: a concept, a concept variable,
    the data frame behind a data column or the source behind a union column.

    Literals, parameters, primitive variables and nested queries read none.
    """
    from korvo_duckdb.compiler.utils import extract_variables

    found: list = []
    extract_variables(value, _Appender(found))
    return bool(found)


class _Appender:
    """A collector for `extract_variables` that keeps every addition."""

    def __init__(self, items: list) -> None:
        self.add = items.append


# ----------------------------------------------------------------------
# Row post-processing of rankings and top-K filters
# ----------------------------------------------------------------------

_SORT_COLUMN = "__sort_key_{}"
_GROUP_COLUMN = "__group_key_{}"


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """(rank projections as (expression, output name), top filters), each in query order."""
    from korvo_duckdb.expression import AliasedExpression
    from korvo_duckdb.std.aggregates import RankExpression, TopExpression

    rank_projs = []
    for position, projection in enumerate(getattr(query, "projections", None) or ()):
        aliased = isinstance(projection, AliasedExpression)
        node = projection.expr if aliased else projection
        if isinstance(node, RankExpression):
            name = projection.alias_name if aliased else f"rank_{position}"
            rank_projs.append((node, name))
    filters = getattr(query, "filters", None) or ()
    top_filters = [f for f in filters if isinstance(f, TopExpression)]
    return rank_projs, top_filters


def _needs_python_postprocess(query: Any) -> bool:
    """Whether `query` selects a ranking or carries a top-K filter."""
    rank_projs, top_filters = _detect_rank_and_top(query)
    return bool(rank_projs or top_filters)


def post_process_results(query: Any, records: list | None) -> list | None:
    """`records` in the order of the query's governing sort keys, cut by its top filter.

    With a ranking and no top filter the records are ordered by the ranking's
    keys; with a top filter and no ranking, ordered by the filter's keys and
    cut to its limit per partition. With both, the hidden columns hold the
    ranking's keys, not the filter's, so the database's own order and cut
    stand. Ranking values are never rewritten: each function's own values
    (dense ranks, row numbers, percentiles) come from the database.
    """
    rank_projs, top_filters = _detect_rank_and_top(query)
    if records and (bool(rank_projs) != bool(top_filters)):
        if rank_projs:
            governing, default_direction, bottom = rank_projs[0][0], "ASC", False
        else:
            governing = top_filters[0]
            bottom = getattr(governing, "kind", "top") == "bottom"
            default_direction = "DESC"
        sort_keys = list(getattr(governing, "sort_keys", None) or ())
        _sort_records(records, sort_keys, default_direction, bottom)
        if top_filters:
            records = _cut(records, top_filters[0], len(sort_keys))
    for record in records or ():
        for name in [k for k in record if isinstance(k, str) and k.startswith("__")]:
            del record[name]
    return records


def _sort_records(records: list, sort_keys: list, default_direction: str, bottom: bool) -> None:
    """Stable sort, last key first: nulls last ascending, first descending."""
    first = records[0]
    for position in range(len(sort_keys) - 1, -1, -1):
        column = _SORT_COLUMN.format(position)
        if column not in first:
            continue
        direction = getattr(sort_keys[position], "direction", default_direction)
        descending = (direction == "DESC") != bottom
        # Reversed, the same key puts nulls first; `reverse` keeps the sort stable.
        records.sort(key=lambda r, c=column: (r.get(c) is None, r.get(c)), reverse=descending)


def _cut(records: list, top: Any, first_group: int) -> list:
    """The first `limit` records of each partition, partitions in order of first appearance."""
    limit = top.limit
    if limit is not None and (isinstance(limit, bool) or not isinstance(limit, int)):
        raise TypeError(f"a top-K limit must be an integer to cut rows, not {limit!r}")
    columns = [_GROUP_COLUMN.format(first_group + j) for j in range(len(top.grouping))]
    if any(c not in records[0] for c in columns):
        return records
    partitions: dict = {}
    for record in records:
        partitions.setdefault(tuple(record.get(c) for c in columns), []).append(record)
    kept: list = []
    for members in partitions.values():
        kept.extend(members if limit is None else members[:limit])
    return kept
