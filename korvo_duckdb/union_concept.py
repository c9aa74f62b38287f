"""A union of queries registered as a concept: ``union(qA, qB).to_concept()``.

The concept is virtual: no table, no DDL. Its name is the union's alias, and a
query that references it carries the union's SQL text as a common table
expression of that name in its `_graph_ctes`. It is declared with
synchronisation off and registered in the engine's catalog directly, so the
model's schema flag keeps its value and the next compile does not re-register
the whole model. Structurally identical unions share one concept: telling two
unions alike takes their serialised form, so the compiler, which writes it,
installs the function that finds a union's shared alias (`install_shared_alias`)
when it loads.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_schema import register_cte_concept
from korvo_duckdb.expression import AliasedExpression
from korvo_duckdb.property import Property

__all__ = ["install_shared_alias", "union_as_concept", "union_column_names"]

_NAMESPACE = "to_concept"

# (model, union, namespace) -> the alias a structurally identical union claimed
# first on the model in that namespace (or this union's own, now claimed), or
# None when the union has no key.
SharedAlias = Callable[[Any, Any, str], "str | None"]

_shared_alias: SharedAlias | None = None


def install_shared_alias(find: SharedAlias) -> None:
    """Make `find` the function that answers which alias a union's concept goes by."""
    global _shared_alias
    _shared_alias = find


def _find_shared_alias(model: Any, union: Any) -> str | None:
    find = _shared_alias
    if find is None:
        raise RuntimeError(
            "union_as_concept: no function to find a union's shared alias is installed; "
            "the compiler installs it when korvo_duckdb.compiler loads"
        )
    return find(model, union, _NAMESPACE)


def union_column_names(union: Any) -> list[str]:
    """One name per projection of the union's first member: its alias, else "col_<position>"."""
    return [
        projection.alias_name if isinstance(projection, AliasedExpression) else f"col_{position}"
        for position, projection in enumerate(union.queries[0].projections)
    ]


def union_as_concept(union: Any) -> Any:
    """The concept over `union`'s rows, made once per union shape.

    A declaration that fails half-way leaves nothing behind: the concept is
    removed from the model, and the union's alias and the model's schema flag
    are restored.
    """
    model = union.queries[0].model
    existing = model._concepts.get(union.alias)
    if existing is not None:
        return existing
    columns = union_column_names(union)
    original_alias = union.alias
    stable = _find_shared_alias(model, union)
    if stable is not None and stable != union.alias:
        shared = model._concepts.get(stable)
        if shared is None:
            union.alias = stable
        elif getattr(shared, "_is_cte_backed", False) and sorted(shared.properties) == sorted(
            columns
        ):
            union.alias = stable
            return shared
    # A concept the compiler declares for itself: the whole model is not
    # registered again for it, whether or not its declaration succeeds.
    with compile_state_of(model).schema_flag_kept():
        try:
            return _declare(model, union.alias, columns)
        except BaseException:
            model._concepts.pop(union.alias, None)
            union.alias = original_alias
            raise


def _declare(model: Any, name: str, columns: list[str]) -> Any:
    concept = Concept(model, name, table_name=name, sync=False)
    concept._is_cte_backed = True
    new_properties: dict = {}
    for column in columns:
        prop = Property(
            model,
            "{Concept:" + name + "} has " + column,
            column_name=column,
            short_name=column,
            sync=False,
        )
        concept.properties[column] = prop
        new_properties[column] = prop
    register_cte_concept(model, concept, new_properties)
    return concept
