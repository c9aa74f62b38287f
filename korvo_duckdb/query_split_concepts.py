"""The CTE-backed concept that holds an inner query's rows for a top-K split.

A top-K split runs as an outer query over a concept whose rows are the inner
query's: the inner query's SQL text travels as a CTE of the concept's name in
the outer query. Registering a concept changes the model, so a split that
declared a new one on every run would leak a concept per run and empty the
plan cache each time. `split_concept` names the concept after the inner
query's structure instead (the compile road's stable CTE aliases), declares it
on the first run and hands the same concept back on every later run of a
structurally identical inner query, in the same namespace.

    >>> concept, sql = split_concept(inner, "topk_", ["drev_topk_col_0"])  # doctest: +SKIP
    >>> concept._concept_name
    'topk_12'
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler import catalog_sync
from korvo_duckdb.compiler.cte_aliases import _stable_cte_alias
from korvo_duckdb.compiler.utils import get_projection_columns
from korvo_duckdb.concept import Concept
from korvo_duckdb.property import Property

__all__ = ["split_concept"]

_QUERY_ALIAS_PREFIX = "query_"


def split_concept(inner: Any, prefix: str, columns: list[str]) -> tuple[Any, str]:
    """The concept over `inner`'s rows with one property per column, and `inner`'s SQL text.

    The concept is named `prefix` followed by a number that stays the same
    for every structurally identical `inner`. It is declared without schema
    work and registered straight in the engine's catalog; the model's schema
    flag ends as it was found.
    """
    model = inner.model
    # Compiled before anything is declared: the text does not depend on the
    # concept, and a declaration before it would make this compile re-register
    # the whole model.
    sql = inner.to_sql()
    name = _stable_name(model, inner, prefix)
    existing = model._concepts.get(name)
    if existing is not None and _fits(existing, columns):
        return existing, sql
    return _declare(model, name, columns), sql


def _stable_name(model: Any, inner: Any, prefix: str) -> str:
    """`prefix` and the number of the first inner query of `inner`'s structure in this namespace."""
    claimed = _stable_cte_alias(model, inner, prefix)
    if claimed is None:
        # No structural key: a name of its own, as every run had before.
        model.ref_counter += 1
        return f"{prefix}{model.ref_counter}"
    number = claimed[len(_QUERY_ALIAS_PREFIX) :]
    if not claimed.startswith(_QUERY_ALIAS_PREFIX) or not number.isdigit():
        number = claimed
    return f"{prefix}{number}"


def _fits(concept: Any, columns: list[str]) -> bool:
    return bool(getattr(concept, "_is_cte_backed", False)) and list(concept.properties) == list(
        columns
    )


def _declare(model: Any, name: str, columns: list[str]) -> Any:
    """Declare and register the concept; one that fails half-way is removed again."""
    state = compile_state_of(model)
    was_dirty = state.schema_dirty
    try:
        concept = Concept(model, name, table_name=name, sync=False)
        concept._is_cte_backed = True
        properties: dict = {}
        for column in columns:
            prop = Property(
                model, "{Concept:" + name + "} has " + column, column_name=column, sync=False
            )
            prop.name = column
            concept.properties[column] = prop
            properties[column] = prop
    except BaseException:
        # Dirty, so the next compile registers the model afresh without it.
        model._concepts.pop(name, None)
        state.schema_changed()
        raise
    # A refused registration leaves the model's recorded epoch forgotten, so
    # the next compile registers everything again whatever the flag says.
    catalog_sync.register_cte_concept(model, concept, properties)
    state.set_schema_dirty(was_dirty)
    return concept


def unsplit_column_names(items: list) -> list[str]:
    """The result-column names `items` would get as a query's own projections.

    A split projects its items through other expressions (columns of a
    synthetic concept, aliased keys); naming each outer column this way keeps
    the answer's columns those of the query the user wrote.
    """
    return get_projection_columns(SimpleNamespace(projections=list(items)))
