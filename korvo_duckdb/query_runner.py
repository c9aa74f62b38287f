"""The running code a query reaches through its model.

Queries and set operations are query-tree nodes: they sit below the
compiler and the code that runs them, so they import neither. A model
installs a `QueryRunner` (`Model.query_runner`), and ``to_df``, ``to_sql``,
``define`` and the rest of a query's running methods call it:

    >>> model.query_runner.to_df(model.where(Person.age > 30).select(Person.name), None)  # doctest: +SKIP

The runner holds no state of its own: whatever a run needs (the plan cache,
the locks, the rules) is the query's model's.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Mapping
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import (
    _connection_lock,
    catalog_is_current,
    catalog_locks,
    sync_catalog_to_cpp,
)
from korvo_duckdb.compiler.datalog_catalog_sync import refuse_unbindable_rule
from korvo_duckdb.compiler.datalog_rule import DatalogRule
from korvo_duckdb.compiler.main import compile_query
from korvo_duckdb.compiler.nesting import with_room
from korvo_duckdb.connection_lock import model_statement_lock
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.held_table_epochs import hold_epochs_for
from korvo_duckdb.model_requirements import select_concepts, settle_for
from korvo_duckdb.preflight import before_question, serving_question
from korvo_duckdb.query_define import run_raw_define
from korvo_duckdb.query_execution import refuse_unknown_parameters, run_query, run_union
from korvo_duckdb.query_topk_aggregate_split import split_topk_aggregate_query
from korvo_duckdb.query_topk_distinct_limit_split import (
    raise_if_unrewritten_topk_distinct_limit,
    split_topk_distinct_limit_query,
)
from korvo_duckdb.query_topk_distinct_split import split_topk_distinct_query
from korvo_duckdb.recommendation_engine import recommend
from korvo_duckdb.set_operation_filters import (
    _build_union_filter_recombination,
    run_union_filter_recombination,
    union_filter_sql,
)
from korvo_duckdb.union_concept import union_as_concept

__all__ = ["QueryRunner"]


class QueryRunner:
    """Runs the queries, set operations and rule bodies of a model."""

    __slots__ = ()

    # -- queries ----------------------------------------------------------

    def to_df(self, query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
        """The rows of `query`, under its connection's statement lock and its catalog lock."""
        if params is not None:
            refuse_unknown_parameters(query, params)
        with catalog_locks(query.model):
            return run_query(query, params)

    def to_df_locked(self, query: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
        """The rows of `query`; the caller holds both locks."""
        return run_query(query, params)

    def to_df_recombined(
        self, query: Any, union: Any, params: Mapping[str, Any] | None
    ) -> pd.DataFrame:
        """The rows of `query` answered through `union`, its recombined set operation."""
        return run_union_filter_recombination(query, union, params)

    def to_sql(self, query: Any) -> str:
        """The SQL text of `query`, under its connection's statement lock.

        The model is settled first, as before a run: the text reads what the
        pending rules declare, and a rule refused there is refused to this
        caller (the compile's own statements would settle it out of sight).

        A text whose graphs are keyed by the tables' write epochs has the engine
        hold them now, wherever the model vouches for them, as a run of the
        query would: run directly, before any run through the library, it
        finds the graph its first run kept rather than reading every edge to
        key it by the rows. Every epoch is dropped again before a statement
        that may write, as always.
        """
        model = query.model
        with _connection_lock(model):
            with serving_question(model):
                # the text compiles afresh, registering the catalog when it is not current
                before_question(model, lambda: settle_for(model, query))
                sql = self.to_sql_locked(query)
                hold_epochs_for(model, sql)
                return sql

    def to_sql_locked(self, query: Any) -> str:
        """The SQL text of `query`; the caller holds the statement lock.

        A query that runs as another (a recombined set operation, or the
        outer query of a top-k split) answers with that query's text; a
        recombined count or sum with the statement that aggregates the
        combined rows, and an aggregate no run can recombine is refused.
        """
        recombined = _build_union_filter_recombination(query)
        if recombined is not None:
            return union_filter_sql(query, recombined)
        outer = (
            split_topk_aggregate_query(query)
            or split_topk_distinct_query(query)
            or split_topk_distinct_limit_query(query)
        )
        if outer is not None:
            return outer.to_sql()
        raise_if_unrewritten_topk_distinct_limit(query)
        return compile_query(query, for_sql_text=True)

    # -- set operations ---------------------------------------------------

    def union_to_df(self, union: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
        """The rows of the set operation `union`, under its connection's statement lock."""
        if params is not None:
            refuse_unknown_parameters(union, params)
        with _connection_lock(union.model):
            return run_union(union, params)

    def union_to_df_locked(self, union: Any, params: Mapping[str, Any] | None) -> pd.DataFrame:
        """The rows of `union`; the caller holds the statement lock."""
        return run_union(union, params)

    def union_to_sql(self, union: Any) -> str:
        """The SQL text of `union`, under its connection's statement lock.

        As a query's text: settled first for what its members read, in the one
        step before a question, so a rule set aside that no member reads does
        not keep the text from its caller; and, as a query's text, it has the
        engine hold the epochs its graphs' keys read.
        """
        model = union.model
        with _connection_lock(model):
            with serving_question(model):
                before_question(model, lambda: settle_for(model, union))
                sql = compile_query(union)
                hold_epochs_for(model, sql)
                return sql

    def union_to_concept(self, union: Any) -> Any:
        """The virtual concept over the rows of `union`."""
        return union_as_concept(union)

    # -- rules and requirements ---------------------------------------------

    def define(self, query: Any, consequences: Iterable[Any]) -> Any:
        """Make `consequences` hold wherever the filters of `query` hold; returns the model.

        With filters this registers a rule the model evaluates before later
        reads; without any, the consequences are written once, at once.
        """
        consequences = tuple(consequences)
        if not query.filters:
            return run_raw_define(query, *consequences)
        model = query.model
        rule = with_room(query, DatalogRule, consequences, query)
        # Under the statement lock: an evaluation running in another thread
        # narrows and restores the rule list and clears the dirty flags, and
        # must not lose this rule or its change.
        with model_statement_lock(model), catalog_locks(model):
            state = compile_state_of(model)
            # The rule is bound against the declarations, with the rules
            # declared before it neither evaluated nor registered meanwhile
            # (an evaluation registers every rule anyway): declaring many rules
            # stays cheap and runs none of them.
            deferring = getattr(model, "_deferring_evaluation", False)
            rules = list(model.datalog_rules)
            model._deferring_evaluation = True
            try:
                if not catalog_is_current(model):
                    model.datalog_rules[:] = []
                    # A failed sync leaves the judgement to the next
                    # statement, which syncs again and reports it.
                    with contextlib.suppress(Exception):
                        sync_catalog_to_cpp(model)
                    model.datalog_rules[:] = rules
                checked = catalog_is_current(model)
                if checked:
                    refuse_unbindable_rule(model, rule)
            finally:
                model.datalog_rules[:] = rules
                model._deferring_evaluation = deferring
            if checked:
                # The declarations stay registered as they are.
                with state.schema_flag_kept():
                    model.datalog_rules.append(rule)
            else:
                model.datalog_rules.append(rule)
            with state.rule_only_change():
                state.rules_changed()
        return model

    def select_violation_concepts(self, violation_query: Any) -> None:
        """Give a requirement's violation query its projections, when it has none."""
        select_concepts(violation_query)

    # -- reports --------------------------------------------------------------

    def recommend_views(self, query: Any) -> str:
        """The plain-text report of views and relationships that would speed `query` up."""
        return recommend(query)
