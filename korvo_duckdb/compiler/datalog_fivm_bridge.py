"""Hand-off of recursive relations to incremental views.

Two shapes of relation can be kept by the engine's incremental views instead
of being evaluated again: a self-recursive Boolean relationship and a
self-recursive weighted property. They share the names their views live under
(`_fivm_view_name`, `_fivm_property_view_name`), the key field of a rule's
concept alias (`_pk_property`), and the model's record of the views already
registered (`_fivm_bridge_registered`, created on the model by the first
synchronisation that has relations to hand off).

No relation is handed off yet: every rule is evaluated to its fixpoint by the
engine, so the eligible set is empty and synchronising it does nothing.
"""

from __future__ import annotations

from typing import Any

__all__ = ["get_fivm_eligible_relations", "sync_fivm_bridge"]

_FIVM_PREFIX = "__fivm__"


def _fivm_view_name(table_name: str) -> str:
    """The view of a Boolean relationship: the prefix and its join table's name,
    unquoted and unchanged (quoting happens where the name is written into SQL)."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table: str, prop_name: str) -> str:
    """The view of a weighted property: the prefix, its concept's table, "__" and
    the property's name (never its column's)."""
    return _FIVM_PREFIX + concept_table + "__" + prop_name


def _pk_property(concept_ref: Any) -> Any:
    """The key field of a rule's concept alias: the alias's member named by the
    first identifying field of its concept's own `identify_by` (declaration
    order; nothing inherited), or its `id` when that map is empty."""
    identify_by = concept_ref.concept.identify_by
    key = next(iter(identify_by), None) if identify_by else None
    return getattr(concept_ref, key if key is not None else "id")


def _fivm_registry(model: Any) -> set[str]:
    """The names of the views already registered for `model`, created empty on
    the model at first use and never cleared while the model lives."""
    registered = model.__dict__.get("_fivm_bridge_registered")
    if registered is None:
        registered = set()
        model._fivm_bridge_registered = registered
    return registered


def get_fivm_eligible_relations(model: Any) -> set:
    """The relations incremental views maintain in this pass: none."""
    return set()


def sync_fivm_bridge(model: Any, relations: set) -> None:
    """Register and fill the incremental views of `relations` (always empty today)."""
    if not relations:
        return
    _fivm_registry(model)
