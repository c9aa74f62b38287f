"""The running code's share of case-when chains and of rankings and top-K filters.

Case-when chains (`korvo_duckdb.case_chain`) are query-tree nodes; the check
that a chain's arms agree on their grain needs the compiler's walks, so it is
installed here, when the running code loads. The chain's names stay
importable from here.

Beside it sits the row post-processing of queries that select a ranking or
carry a top-K filter: `_needs_python_postprocess` says whether a query needs
it, and `post_process_results` orders and cuts the records read back as JSON
by the hidden "__sort_key_<i>" and "__group_key_<n + j>" columns, then drops
every "__" column. The database's own values of every ranking function stand
as computed.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.case_chain import (  # noqa: F401 - the chain's names, importable here too
    _case_chain_arm_value,
    _CaseChain,
    _describe_arm,
    _is_carrier,
    _to_case_arm,
    install_arm_check,
)
from korvo_duckdb.compiler.utils import extract_variables, is_aggregate_or_window_shaped
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.std.aggregates import RankExpression, TopExpression

_MIXED_GRAIN_MESSAGE = (
    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another "
    "arm that reads a plain per-row column -- the aggregate arm collapses to one row "
    "per group, the other arm is one row per input row, and there's no way to "
    "reconcile them in the same chain. Wrap the other arm in an aggregate too (e.g. "
    "count(...)), or move the aggregate comparison outside the `|` chain entirely."
)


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


def _reads_query_variables(value: Any) -> bool:
    """Whether `value` reads a query variable: a concept, a concept variable,
    the data frame behind a data column or the source behind a union column.

    Literals, parameters, primitive variables and nested queries read none.
    """
    found: list = []
    extract_variables(value, _Appender(found))
    return bool(found)


class _Appender:
    """A collector for `extract_variables` that keeps every addition."""

    def __init__(self, items: list) -> None:
        self.add = items.append


install_arm_check(_validate_case_chain_arms)


# ----------------------------------------------------------------------
# Row post-processing of rankings and top-K filters
# ----------------------------------------------------------------------

_SORT_COLUMN = "__sort_key_{}"
_GROUP_COLUMN = "__group_key_{}"


def _detect_rank_and_top(query: Any) -> tuple[list, list]:
    """(rank projections as (expression, output name), top filters), each in query order."""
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
