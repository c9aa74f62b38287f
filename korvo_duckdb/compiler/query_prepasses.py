"""The query prepasses and the order each road runs them in, written once.

Between cloning a query and serialising it, each road rewrites its clone with a
series of passes. Every pass:

1. takes the root of the road's clone (a `Query` or a `UnionQuery`): nothing it
   changes is visible in the caller's query;
2. changes the clone in place (beyond it only the model's alias counter, its
   CTE-alias registry and the CTE concepts registered on it and in the engine);
3. returns nothing;
4. applied to a union, applies itself to each member in order;
5. keeps no state between calls.

The compile road (`compile_query`: ``to_sql``, parameterised runs, view
concepts, rule bodies, set operations) runs `COMPILE_ROAD_PREPASSES`; the fast
road of ``Query.to_df`` runs `FAST_ROAD_PREPASSES`. Neither runs
`inject_sort_and_group_keys`; the unified prepass applies its rule itself.
Both start by inlining nested queries: ``where(inner, cond)`` means the inner
query's conditions hold on the same variables, whichever road answers it.
Each road's whole pass list (these prepasses, then the passes every road or
only ``to_sql`` adds) is part of its `CompileRoad` in the compiler's main
module.

    >>> clone = clone_query(query)  # doctest: +SKIP
    >>> run_compile_road_prepasses(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.concept_aliases import (
    collect_concept_aliases,
    collect_concept_aliases_from_query,
)
from korvo_duckdb.compiler.correlated_aggregate_keys import key_correlated_filter_aggregates
from korvo_duckdb.compiler.cte_aliases import _stable_cte_alias
from korvo_duckdb.compiler.embedded_query_ctes import extract_union_ctes
from korvo_duckdb.compiler.group_key_injection import auto_inject_group_keys
from korvo_duckdb.compiler.hidden_sort_keys import inject_sort_and_group_keys
from korvo_duckdb.compiler.nested_query_inlining import inline_nested_queries
from korvo_duckdb.compiler.primitive_unification import unify_primitives
from korvo_duckdb.compiler.threshold_semijoin import (
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)
from korvo_duckdb.compiler.top_sort_key_aggregates import (
    _contains_aggregate,
    materialize_ungrouped_top_sort_key_aggregates,
)
from korvo_duckdb.compiler.unified_prepass import run_unified_prepasses_post_unify

__all__ = [
    "COMPILE_ROAD_PREPASSES",
    "FAST_ROAD_PREPASSES",
    "_contains_aggregate",
    "_stable_cte_alias",
    "auto_inject_group_keys",
    "collect_concept_aliases",
    "collect_concept_aliases_from_query",
    "extract_union_ctes",
    "inject_sort_and_group_keys",
    "inline_nested_queries",
    "key_correlated_filter_aggregates",
    "materialize_ungrouped_top_sort_key_aggregates",
    "rewrite_where_only_per_aggregate_filters_as_semijoin",
    "run_compile_road_prepasses",
    "run_fast_road_prepasses",
    "run_unified_prepasses_post_unify",
    "unify_primitives",
]

COMPILE_ROAD_PREPASSES = (
    inline_nested_queries,
    key_correlated_filter_aggregates,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
    unify_primitives,
    run_unified_prepasses_post_unify,
)

FAST_ROAD_PREPASSES = (
    inline_nested_queries,
    key_correlated_filter_aggregates,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
    auto_inject_group_keys,
    materialize_ungrouped_top_sort_key_aggregates,
    extract_union_ctes,
)


def run_compile_road_prepasses(clone: Any) -> None:
    """Run the compile road's prepasses on `clone`, in order, without conditions."""
    for prepass in COMPILE_ROAD_PREPASSES:
        prepass(clone)


def run_fast_road_prepasses(clone: Any) -> None:
    """Run the fast road's prepasses on `clone`, in order, without conditions."""
    for prepass in FAST_ROAD_PREPASSES:
        prepass(clone)
