"""Queries: a model's filters and projections, shaped by builder calls.

A query is built by chaining calls that change it in place and return it::

    >>> model.where(Order.amount > 100).select(Order.id, Order.amount)  # doctest: +SKIP

Beside `Query` sit `QueryColumnReference` (one column of a query used as an
expression), the thread's active model, and the aggregate walk that the GROUP
BY guidance reads.

A query is a query-tree node: the compiler and the code that runs queries
stand above it and import it. Its running methods (``to_df``, ``to_sql``,
``define``, ...) call the runner its model installs (`Model.query_runner`,
see `korvo_duckdb.query_runner`).
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

from korvo_duckdb import node_kinds
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain, _to_case_arm
from korvo_duckdb.dsl_validation import (
    reject_multiple_top_filters,
    reject_none,
    reject_sort_key_or_distinct,
)
from korvo_duckdb.expression import (
    AliasedExpression,
    BaseExpression,
    Expression,
    NegatedExpression,
)
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.node_tree import child_fields, field_value
from korvo_duckdb.ref_counter import next_ref_number

if TYPE_CHECKING:
    import pandas as pd

_POSITIONAL_INDEXING_MESSAGE = (
    "query results can't be indexed positionally (query[0]) -- give the column a "
    "name with .alias(...) where you select it and reference it by that name, or "
    "combine queries with union()/concat() first (whose own [i] indexing does work)."
)

_NO_ACTIVE_MODEL_MESSAGE = "No active Model defined. Initialize a Model first."

# The aggregate walk visits depths 0..12 only, so a deep or cyclic expression
# graph cannot make it run away.
_MAX_AGGREGATE_WALK_DEPTH = 12
_LEAF_TYPES = (str, bytes, int, float, bool)


def reject_top_projection(projections: Iterable[Any]) -> None:
    """Refuse a top/bottom/limit/order_by node selected as a column: it keeps rows, so it
    means something only as a filter. Judged when a query is compiled: a case-when arm
    may carry one until its chain is built, which refuses it there."""
    top_expression = node_kinds.TopExpression
    for projection in projections:
        if isinstance(projection, AliasedExpression):
            projection = projection.expr
        if isinstance(projection, top_expression):
            raise ValueError(
                "select(...) received a top(...)/bottom(...)/limit(...)/order_by(...) node, "
                "which keeps rows rather than computing a column -- pass it to where(...) "
                "instead, e.g. model.where(top(3, desc(X.score))).select(X.name)."
            )


@registers_kind
class Query:
    """A query over a model: ``model.where(Order.amount > 100).select(Order.id)``.

    `filters` are ANDed conditions (at most one of them a top/bottom/limit
    filter), `projections` the select list in output-column order, and `alias`
    the query's name wherever it is referenced as a relation ("query_" and a
    number drawn from the model's `ref_counter`). Every builder changes this
    query and returns it, so calls chain.
    """

    def __init__(self, model: Any, filters: Iterable[Any] | None = None) -> None:
        self.model = model
        # Materialised once: the checks and the stored list must see the same
        # items even when the caller hands over a one-shot iterable.
        given = list(filters) if filters is not None else []
        if given:
            reject_none(given, "where")
            reject_sort_key_or_distinct(given)
            reject_multiple_top_filters(given)
        self.filters: list = given
        self.projections: list = []
        self.alias = f"query_{next_ref_number(model)}"

    # ------------------------------------------------------------------
    # Builders
    # ------------------------------------------------------------------

    def where(self, *filters: Any) -> Query:
        """Add conditions, ANDed with those already there; returns this query.

        >>> q = model.where(Order.amount > 100).where(Order.status == "open")  # doctest: +SKIP
        """
        reject_none(filters, "where")
        reject_sort_key_or_distinct(filters)
        self.filters.extend(filters)
        # Checked over the whole list after appending: a second top filter may
        # come from an earlier call.
        reject_multiple_top_filters(self.filters)
        return self

    def select(self, *projections: Any) -> Query:
        """Add projections, in output-column order; returns this query.

        >>> model.where(Order.amount > 100).select(Order.id, distinct(Order.region))  # doctest: +SKIP
        """
        reject_none(projections, "select")
        self.projections.extend(projections)
        return self

    def cross_join(self) -> Query:
        """Allow concepts with nothing relating them (their full cross product); returns this query.

        Without it, compiling such a query is refused as a forgotten ``where(...)``.
        """
        self._allow_cross_join = True
        return self

    def recommend_views(self) -> str:
        """The plain-text report of views and relationships that would speed this query up."""
        return self.model.query_runner.recommend_views(self)

    def __getitem__(self, idx: Any) -> Any:
        raise ValueError(_POSITIONAL_INDEXING_MESSAGE)

    # ------------------------------------------------------------------
    # Pivot and rollup
    # ------------------------------------------------------------------

    @checked_options()
    def pivot(
        self,
        index: Any,
        columns: Any,
        values: Any,
        column_values: Mapping[Any, Any] | Iterable[Any],
        agg_func: str = "sum",
    ) -> Query:
        """Turn the values of `columns` into output columns of aggregated `values`.

        Selects the `index` column(s), then one ``agg_func(values)`` per pivoted
        value, restricted to the rows where `columns` equals that value and named
        by the mapped name (a mapping) or the value's text (any other iterable).
        Returns this query.

        >>> model.select().pivot(Sale.store, Sale.region, Sale.amount, ["north", "south"])  # doctest: +SKIP
        """
        index_columns = list(index) if isinstance(index, (list, tuple)) else [index]
        aggregate = _public_aggregate_function(agg_func)
        reject_none((columns, values), "pivot")
        projections = list(index_columns)
        for value, column_name in _pivot_items(column_values):
            condition = Expression(columns, "=", value)
            projections.append(aggregate(values).where(condition).alias(column_name))
        # One select at the end: a refusal anywhere above leaves the query as it was.
        return self.select(*projections)

    def rollup(self, *dimensions: Any) -> Query:
        """Group by ROLLUP over `dimensions`, adding subtotal rows and a grand total.

        Replaces any earlier rollup dimensions; returns this query. Select
        ``grouping(...)``/``grouping_id(...)`` to tell the levels apart.
        """
        self.grouping = list(dimensions)
        self._is_rollup = True
        return self

    # ------------------------------------------------------------------
    # Case-when chains: where(c1).select(v1) | where(c2).select(v2) | default
    # ------------------------------------------------------------------

    def __or__(self, other: Any) -> _CaseChain:
        # A chain on the right stays one (nested) arm; only a chain's own `|`
        # flattens. The left operand is converted first so its error comes first.
        left = _to_case_arm(self)
        return _CaseChain([left, _to_case_arm(other)])

    def __ror__(self, other: Any) -> _CaseChain:
        left = _to_case_arm(other)
        return _CaseChain([left, _to_case_arm(self)])

    # ------------------------------------------------------------------
    # Rules and requirements over the query's filters
    # ------------------------------------------------------------------

    def define(self, *consequences: Any) -> Any:
        """Make `consequences` hold wherever the filters hold; returns the model.

        With filters this registers a rule the model evaluates before later
        reads; without any, the consequences are written once, at once.

        >>> model.where(Person.age >= 18).define(Adult.new(id=Person.id))  # doctest: +SKIP
        """
        return self.model.query_runner.define(self, consequences)

    def _run_raw_define(self, *consequences: Any) -> Any:
        """Write `consequences` once, at once (this query has no filters)."""
        return self.model.query_runner.define(self, consequences)

    @checked_options()
    def require(self, *conditions: Any, name: str | None = None) -> Any:
        """Require every row the filters select to satisfy each condition.

        Returns the requirement's wrapper for one condition, else a list of them.

        >>> model.where(Order.status == "paid").require(Order.amount > 0)  # doctest: +SKIP
        """
        select_concepts = self.model.query_runner.select_violation_concepts
        wrappers = []
        for position, condition in enumerate(conditions):
            violation_query = Query(self.model, list(self.filters))
            violation_query.where(NegatedExpression(condition))
            violation_query._original_condition = condition
            select_concepts(violation_query)
            if name is None:
                req_name = None
            elif len(conditions) > 1:
                req_name = f"{name}_{position}"
            else:
                req_name = name
            wrappers.append(self.model.require(violation_query, None, req_name))
        return wrappers[0] if len(wrappers) == 1 else wrappers

    # ------------------------------------------------------------------
    # Running the query and its SQL text
    # ------------------------------------------------------------------

    @checked_options(read_now=True)
    def to_df(self, params: Mapping[str, Any] | None = None) -> pd.DataFrame:
        """Run the query and return its rows as a pandas DataFrame.

        `params` binds the query's parameters by name; an empty mapping still
        takes the parameterised road.
        """
        return self.model.query_runner.to_df(self, params)

    def _to_df_locked(self, params: Mapping[str, Any] | None = None) -> Any:
        """Compiles the query to SQL, checks requirements, and executes against DuckDB."""
        return self.model.query_runner.to_df_locked(self, params)

    def _to_df_union_filter_recombination(self, uq: Any, params: Mapping[str, Any] | None) -> Any:
        """The rows of this query answered through `uq`, its recombined set operation."""
        return self.model.query_runner.to_df_recombined(self, uq, params)

    @checked_options()
    def inspect(self, params: Mapping[str, Any] | None = None) -> Query:
        """Prints the query results as a formatted table to stdout."""
        print(self.to_df(params).to_string(index=False))
        return self

    @checked_options()
    def to_dict(self, params: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
        """Materializes the query as a list of dictionaries."""
        return self.to_df(params).convert_dtypes().to_dict(orient="records")

    def to_sql(self) -> str:
        """The DuckDB SQL text of the query; parameters stand in it as ``$name``."""
        return self.model.query_runner.to_sql(self)

    def _to_sql_locked(self) -> str:
        """Returns the compiled SQL query string."""
        return self.model.query_runner.to_sql_locked(self)


# The package's public names, handed down by the package when it has bound
# them: pivot's aggregate is named as a user would import it.
_public_names: Mapping[str, Any] = {}


def publish_public_names(names: Mapping[str, Any]) -> None:
    """Make `names` (the package's namespace) where pivot looks its aggregate functions up."""
    global _public_names
    _public_names = names


def _public_aggregate_function(name: Any) -> Any:
    """The aggregate function the package publishes under `name`."""
    function = _public_names.get(name) if isinstance(name, str) else None
    if function is None:
        raise ValueError(f"Unknown aggregate function {name}")
    return function


def _pivot_items(column_values: Any) -> list[tuple[Any, Any]]:
    """(pivoted value, output column name) pairs, in order."""
    if isinstance(column_values, Mapping):
        return list(column_values.items())
    if isinstance(column_values, (str, bytes)):
        # Iterating a string would pivot on its characters: plausible-looking
        # columns that match nothing.
        raise ValueError(  # noqa: TRY004 - misuse of a DSL call is a ValueError here
            f"pivot(...) received the string {column_values!r} as column_values -- "
            "a string would be pivoted character by character. Pass a list of the "
            f"values to turn into columns, e.g. column_values=[{column_values!r}]."
        )
    return [(value, str(value)) for value in column_values]


class QueryColumnReference(BaseExpression):
    """Column `idx` (zero-based, in projection order) of `query`, used as an expression."""

    _child_fields = ()

    def __init__(self, query: Query, idx: int) -> None:
        self.query = query
        self.idx = idx

    def __hash__(self) -> int:
        return hash((id(self.query), self.idx))

    def __str__(self) -> str:
        return f"QueryCol({self.query.alias}, {self.idx})"


class _OrderedVarSetLike(list):
    """A list that keeps one entry per object (by identity), in first-insertion order."""

    def add(self, item: Any) -> None:
        # By identity: `in` would call the nodes' `==`, which builds a filter node.
        if not any(entry is item for entry in self):
            self.append(item)


def _collect_aggregates(node: Any, found: Any, depth: int = 0) -> None:
    """Add to `found` every aggregate reachable from `node`, depth first, in child order.

    Lists are not entered, and nothing below depth 12 is visited.
    """
    if node is None or depth > _MAX_AGGREGATE_WALK_DEPTH:
        return
    if isinstance(node, AggregateExpression):
        found.add(node)
    for name in child_fields(node):
        child = field_value(node, name)
        if child is None or isinstance(child, (*_LEAF_TYPES, list, tuple)):
            continue
        _collect_aggregates(child, found, depth + 1)


# ----------------------------------------------------------------------
# The thread's active model
# ----------------------------------------------------------------------

_active_model_local = threading.local()


def get_active_model() -> Any:
    """The calling thread's active model: the one most recently built or set on it."""
    ref = getattr(_active_model_local, "model", None)
    model = ref() if ref is not None else None
    if model is None:
        raise ValueError(_NO_ACTIVE_MODEL_MESSAGE)
    return model


def set_active_model(model: Any) -> None:
    """Make `model` the calling thread's active model; None clears the slot.

    The slot holds the model weakly: the concepts and queries that need it hold
    it themselves, and a model nothing else refers to must close its database.
    """
    if model is None:
        _active_model_local.model = None
        return
    try:
        _active_model_local.model = weakref.ref(model)
    except TypeError:  # an object without weak references is held as it is
        _active_model_local.model = lambda: model
