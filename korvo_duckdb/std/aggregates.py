"""Aggregates, grouping, sort keys, ranking, top-K and windows of the standard library.

Every function here only builds a node of the query tree: the plain aggregates
(`count`, `sum`, ... `approx_count_distinct`), the existence tests `exists` and
`not_exists`, `string_join`, the prefix grouping form `per`, the rollup-level
functions `grouping` and `grouping_id`, sort keys, rankings, row limits, and
the window functions. Nothing touches the database or writes SQL.

    >>> count().func, count().arg is None
    ('COUNT', True)
"""

from __future__ import annotations

import copy
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.dsl_validation import reject_non_numeric_property
from korvo_duckdb.expression import BaseExpression, ExistsExpression, FunctionCallExpression
from korvo_duckdb.keyword_options import whole_number
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.parameter import Parameter


@registers_kind
class PerBuilder:
    """Enables prefix grouping calls: aggregates.per(Account).count(Ticket)"""

    def __init__(self, *grouping: Any) -> None:
        self.grouping = grouping

    def _grouped(self, func: str, arg: Any) -> AggregateExpression:
        return AggregateExpression(func, arg).per(*self.grouping)

    def count(self, arg: Any = None) -> AggregateExpression:
        """Count per the builder's keys."""
        return self._grouped("COUNT", arg)

    def sum(self, arg: Any) -> AggregateExpression:
        """Sum per the builder's keys."""
        return self._grouped("SUM", arg)

    def min(self, arg: Any) -> AggregateExpression:
        """Minimum per the builder's keys."""
        return self._grouped("MIN", arg)

    def max(self, arg: Any) -> AggregateExpression:
        """Maximum per the builder's keys."""
        return self._grouped("MAX", arg)

    def avg(self, arg: Any) -> AggregateExpression:
        """Average per the builder's keys."""
        return self._grouped("AVG", arg)


def per(*grouping: Any) -> PerBuilder:
    """Specifies a grouping dimension for subsequent aggregates."""
    return PerBuilder(*grouping)


@registers_kind
class SortKey:
    """Specifies a property and a sorting direction (ASC or DESC)."""

    _child_fields = ("expr",)

    def __init__(self, expr: Any, direction: str) -> None:
        self.expr = expr
        self.direction = direction

    def __str__(self) -> str:
        return f"{self.expr} {self.direction}"


@registers_kind
class TopExpression(BaseExpression):
    """Represents a top-K/bottom-K limit query or window function partition limit."""

    _child_fields = ("sort_keys", "grouping")

    def __init__(self, limit: Any, sort_keys: Any, kind: str = "top") -> None:
        self.limit = _checked_limit(limit)
        self.sort_keys = sort_keys
        self.grouping: list = []
        self.kind = kind

    def per(self, *grouping: Any) -> TopExpression:
        """The top rows within each partition of `grouping` too, as a new node."""
        if self.limit is None:
            raise ValueError(_ORDER_BY_PER_MESSAGE)
        return _extend_grouping(self, grouping)


_ORDER_BY_PER_MESSAGE = (
    "order_by(...) cannot be combined with .per(...) -- grouped, unlimited ordering "
    "isn't supported yet; use top(k, ...)/bottom(k, ...).per(...) with an explicit "
    "limit instead."
)


def _extend_grouping(node: Any, grouping: tuple) -> Any:
    """A copy of `node` partitioned also by `grouping`; `node` itself is left as it was."""
    refined = copy.copy(node)
    refined.grouping = [*node.grouping, *grouping]
    return refined


class _WindowNode(BaseExpression):
    """A window function over a partition: `per` adds partition terms; no filters."""

    _child_fields = ("arg", "sort_keys", "grouping")

    def per(self, *grouping: Any) -> Any:
        """The window partitioned also by `grouping`, as a new node."""
        return _extend_grouping(self, grouping)

    def where(self, *filters: Any) -> Any:
        _raise_window_where_unsupported()


_WINDOW_WHERE_MESSAGE = (
    "this window-broadcast aggregate's .where(...) isn't supported -- a filtered window "
    "aggregate (SQL's AGG(x) FILTER (WHERE p) OVER (...)) has no Korvo spelling yet. In the "
    "un-partitioned case, a plain (non-windowed) aggregate's own .where() is a usable "
    "substitute (e.g. min(x).where(cond) instead of min_over(x).where(cond)) -- but that "
    "substitute doesn't generalize once a real .per(...) partition is involved."
)


def _raise_window_where_unsupported() -> None:
    raise NotImplementedError(_WINDOW_WHERE_MESSAGE)


class RankExpression(BaseExpression):
    """Represents a ranking aggregate (translates to RANK() window function).

    `func` names the window function: rank, dense_rank, percent_rank,
    cume_dist or row_number."""

    _child_fields = ("sort_keys", "grouping")

    def __init__(self, sort_keys: Any, func: str = "rank") -> None:
        self.sort_keys = sort_keys
        self.func = func
        self.grouping: list = []

    def per(self, *grouping: Any) -> RankExpression:
        """The rank within each partition of `grouping` too, as a new node."""
        return _extend_grouping(self, grouping)


class CumsumExpression(_WindowNode):
    """Represents a running/cumulative sum, ordered ascending by sort keys."""

    def __init__(self, arg: Any, sort_keys: Any) -> None:
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class CumulativeExpression(_WindowNode):
    """A running minimum or maximum (`func` "min" or "max")."""

    def __init__(self, func: str, arg: Any, sort_keys: Any) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.grouping: list = []


class WindowAggExpression(_WindowNode):
    """An aggregate broadcast over its partition (sum_over, count_over, ...)."""

    _child_fields = ("arg", "grouping")

    def __init__(self, func: str, arg: Any) -> None:
        self.func = func
        self.arg = arg
        self.grouping: list = []


class LagLeadExpression(_WindowNode):
    """The value `offset` rows before (lag) or after (lead), else `default`."""

    def __init__(
        self, func: str, arg: Any, sort_keys: Any, offset: Any = 1, default: Any = None
    ) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.offset = offset
        self.default = default
        self.grouping: list = []


class ValueWindowExpression(_WindowNode):
    """Represents a windowed value function (first_value, last_value, nth_value).

    `index` is the 1-based position N of nth_value."""

    def __init__(self, func: str, arg: Any, sort_keys: Any, index: Any = None) -> None:
        self.func = func
        self.arg = arg
        self.sort_keys = sort_keys
        self.index = index
        self.grouping: list = []


# ----------------------------------------------------------------------
# Aggregates
# ----------------------------------------------------------------------


def _aggregate(func: str, args: tuple) -> AggregateExpression:
    """The aggregate of the last argument; earlier ones are kept as `_over`."""
    node = AggregateExpression(func, args[-1] if args else None)
    if len(args) >= 2:
        node._over = list(args[:-1])
    return node


def count(*args: Any) -> AggregateExpression:
    """Counts the matching entities."""
    return _aggregate("COUNT", args)


def sum(*args: Any) -> AggregateExpression:  # noqa: A001 - the DSL's own name
    """Sums values of the specified property."""
    return _aggregate("SUM", args)


def min(*args: Any) -> AggregateExpression:  # noqa: A001
    """Finds the minimum value."""
    return _aggregate("MIN", args)


def max(*args: Any) -> AggregateExpression:  # noqa: A001
    """Finds the maximum value."""
    return _aggregate("MAX", args)


def avg(*args: Any) -> AggregateExpression:
    """Computes the average value."""
    return _aggregate("AVG", args)


def product(*args: Any) -> AggregateExpression:
    """Computes the product of values of the specified property."""
    return _aggregate("PRODUCT", args)


def stddev_samp(*args: Any) -> AggregateExpression:
    """Computes the sample standard deviation of values of the specified property."""
    return _aggregate("STDDEV_SAMP", args)


def median(*args: Any) -> AggregateExpression:
    """Computes the median value of a property."""
    return _aggregate("MEDIAN", args)


def mode(*args: Any) -> AggregateExpression:
    """Computes the most frequent/mode value of a property."""
    return _aggregate("MODE", args)


def entropy(*args: Any) -> AggregateExpression:
    """Computes the entropy value of a property."""
    return _aggregate("ENTROPY", args)


def stddev_pop(*args: Any) -> AggregateExpression:
    """Computes the population standard deviation of a property."""
    return _aggregate("STDDEV_POP", args)


def var_pop(*args: Any) -> AggregateExpression:
    """Computes the population variance of a property."""
    return _aggregate("VAR_POP", args)


def var_samp(*args: Any) -> AggregateExpression:
    """Computes the sample variance of a property."""
    return _aggregate("VAR_SAMP", args)


def approx_count_distinct(*args: Any) -> AggregateExpression:
    """Approximates the count of distinct values of a property."""
    return _aggregate("APPROX_COUNT_DISTINCT", args)


def string_join(*args: Any, sep: Any = ",") -> AggregateExpression:
    """Joins values of the specified property into a single separated string."""
    node = AggregateExpression("STRING_JOIN", args[-1] if args else None)
    node._sep = sep
    if len(args) >= 2:
        node._over = list(args[:-1])
    return node


def exists(*args: Any) -> ExistsExpression:
    """True if at least one matching row exists.

    Chains `.where()` and `.per()` exactly like `count()` and compiles to a real
    EXISTS sub-query instead of a full COUNT compared to zero, so prefer it to
    `count(...).where(...) > 0` whenever the count itself is never selected.
    """
    return ExistsExpression(agg=_aggregate("COUNT", args), negate=False)


def not_exists(*args: Any) -> ExistsExpression:
    """True if no matching row exists: the negation of `exists()`, written
    `not_exists(f).where(...)` instead of `count(f).where(...) == 0`."""
    return ExistsExpression(agg=_aggregate("COUNT", args), negate=True)


def _reject_bare_concept_grouping_arg(func_name: str, columns: Any) -> None:
    variables = (node_kinds.Concept, node_kinds.ConceptReference)
    for column in columns:
        if isinstance(column, variables):
            raise TypeError(
                f"{func_name}() requires a specific property, not a bare concept reference like "
                f"{column} -- pass the column directly instead, e.g. "
                f"{func_name}(SomeConcept.some_property)."
            )


def grouping(*columns: Any) -> FunctionCallExpression:
    """SQL's GROUPING: which rollup level a row belongs to, one bit per column
    (0 at the finest level for that column, 1 when rolled up over it)."""
    _reject_bare_concept_grouping_arg("grouping", columns)
    return FunctionCallExpression("grouping", list(columns))


def grouping_id(*columns: Any) -> FunctionCallExpression:
    """DuckDB's GROUPING_ID: one combined rollup bitmask across several grouping columns."""
    _reject_bare_concept_grouping_arg("grouping_id", columns)
    return FunctionCallExpression("grouping_id", list(columns))


# ----------------------------------------------------------------------
# Sort keys, ranking and row limits
# ----------------------------------------------------------------------


def desc(expr: Any) -> SortKey:
    """Wraps an expression to be sorted in descending order."""
    return SortKey(expr, "DESC")


def asc(expr: Any) -> SortKey:
    """Wraps an expression to be sorted in ascending order."""
    return SortKey(expr, "ASC")


def rank(*sort_keys: Any) -> RankExpression:
    """Calculates ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "rank")


def dense_rank(*sort_keys: Any) -> RankExpression:
    """Calculates dense ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "dense_rank")


def percent_rank(*sort_keys: Any) -> RankExpression:
    """Calculates percent ranks according to one or more sort keys."""
    return RankExpression(sort_keys, "percent_rank")


def cume_dist(*sort_keys: Any) -> RankExpression:
    """Calculates cumulative distribution values according to one or more sort keys."""
    return RankExpression(sort_keys, "cume_dist")


def row_number(*sort_keys: Any) -> RankExpression:
    """Calculates row numbers according to one or more sort keys."""
    return RankExpression(sort_keys, "row_number")


def _checked_limit(k: Any) -> Any:
    if k is None or isinstance(k, Parameter):
        return k
    whole = whole_number(k)
    if whole is None:
        raise TypeError(f"top()/bottom()/limit() require an integer (or Parameter) k, got {k!r}")
    k = whole
    if k < 0:
        raise ValueError(
            f"top()/bottom()/limit() require a non-negative k -- got {k}. "
            '"at most k rows" has no meaning for a negative k.'
        )
    # DuckDB's LIMIT is a 64-bit integer; a larger k asks for every row, as
    # the largest one does.
    return k if k <= _LARGEST_LIMIT else _LARGEST_LIMIT


_LARGEST_LIMIT = 2**63 - 1


def top(k: Any, *sort_keys: Any) -> TopExpression:
    """Limits the query results to the top K matches based on sort keys."""
    return TopExpression(k, sort_keys, kind="top")


def bottom(k: Any, *sort_keys: Any) -> TopExpression:
    """Limits the query results to the bottom K matches based on sort keys."""
    return TopExpression(k, sort_keys, kind="bottom")


def top_distinct(k: Any, *sort_keys: Any) -> TopExpression:
    """Keeps the K highest distinct values: deduplicates first, then limits, as
    SELECT DISTINCT x ... ORDER BY x DESC LIMIT k does (plain `top` limits rows)."""
    return TopExpression(k, sort_keys, kind="top_distinct")


def bottom_distinct(k: Any, *sort_keys: Any) -> TopExpression:
    """Keeps the K lowest distinct values: the mirror of `top_distinct`."""
    return TopExpression(k, sort_keys, kind="bottom_distinct")


def limit(k: Any, *sort_keys: Any) -> TopExpression:
    """The general form of `top` and `bottom`: at most K rows, in the order of
    the keys (a bare key sorts descending, as in `top`)."""
    return TopExpression(k, sort_keys, kind="top")


def order_by(*sort_keys: Any) -> TopExpression:
    """Orders every matching row by the keys (a bare key ascending) and keeps them all."""
    keys = tuple(key if isinstance(key, SortKey) else asc(key) for key in sort_keys)
    return TopExpression(None, keys)


# ----------------------------------------------------------------------
# Windows
# ----------------------------------------------------------------------


def cumsum_asc(arg: Any, *sort_keys: Any) -> CumsumExpression:
    """Computes a running sum of arg, ordered ascending by the given sort keys."""
    reject_non_numeric_property(arg, "cumsum_asc")
    return CumsumExpression(arg, sort_keys)


def cummax_asc(arg: Any, *sort_keys: Any) -> CumulativeExpression:
    """A running maximum that skips missing values (the last known maximum carries on)."""
    return CumulativeExpression("max", arg, sort_keys)


def cummin_asc(arg: Any, *sort_keys: Any) -> CumulativeExpression:
    """A running minimum that skips missing values."""
    return CumulativeExpression("min", arg, sort_keys)


def sum_over(arg: Any) -> WindowAggExpression:
    """Broadcasts the sum of arg across every row of its `per` partition (or the
    whole result when ungrouped); unlike `sum`, it never collapses rows."""
    reject_non_numeric_property(arg, "sum_over")
    return WindowAggExpression("sum", arg)


def avg_over(arg: Any) -> WindowAggExpression:
    """Broadcasts the average of arg across its partition, as `sum_over`."""
    reject_non_numeric_property(arg, "avg_over")
    return WindowAggExpression("avg", arg)


def min_over(arg: Any) -> WindowAggExpression:
    """Broadcasts the minimum of arg across its partition, as `sum_over`."""
    return WindowAggExpression("min", arg)


def max_over(arg: Any) -> WindowAggExpression:
    """Broadcasts the maximum of arg across its partition, as `sum_over`."""
    return WindowAggExpression("max", arg)


def count_over(arg: Any = None) -> WindowAggExpression:
    """Broadcasts the count of arg (the row count without one) across its partition."""
    return WindowAggExpression("count", arg)


def lag(arg: Any, *sort_keys: Any, offset: Any = 1, default: Any = None) -> LagLeadExpression:
    """The value `offset` rows before the current one (in the keys' order, within
    the partition), or `default` (NULL if not given) past its start."""
    return LagLeadExpression("lag", arg, sort_keys, offset, default)


def lead(arg: Any, *sort_keys: Any, offset: Any = 1, default: Any = None) -> LagLeadExpression:
    """The value `offset` rows after the current one, or `default` past the end of the partition."""
    return LagLeadExpression("lead", arg, sort_keys, offset, default)


def first_value(arg: Any, *sort_keys: Any) -> ValueWindowExpression:
    """Returns the first value from the sorted partition."""
    return ValueWindowExpression("first_value", arg, sort_keys)


def last_value(arg: Any, *sort_keys: Any) -> ValueWindowExpression:
    """Returns the last value from the sorted partition."""
    return ValueWindowExpression("last_value", arg, sort_keys)


def nth_value(arg: Any, index: Any, *sort_keys: Any) -> ValueWindowExpression:
    """Returns the N-th value (1-indexed) from the sorted partition."""
    return ValueWindowExpression("nth_value", arg, sort_keys, index=index)


PUBLIC_NAMES = (
    "count",
    "exists",
    "not_exists",
    "sum",
    "min",
    "max",
    "avg",
    "product",
    "stddev_samp",
    "string_join",
    "desc",
    "asc",
    "rank",
    "dense_rank",
    "percent_rank",
    "cume_dist",
    "row_number",
    "first_value",
    "last_value",
    "nth_value",
    "top",
    "bottom",
    "top_distinct",
    "bottom_distinct",
    "limit",
    "order_by",
    "cumsum_asc",
    "cummax_asc",
    "cummin_asc",
    "sum_over",
    "avg_over",
    "min_over",
    "max_over",
    "count_over",
    "lag",
    "lead",
    "grouping",
    "grouping_id",
    "median",
    "mode",
    "entropy",
    "stddev_pop",
    "var_pop",
    "var_samp",
    "approx_count_distinct",
)
