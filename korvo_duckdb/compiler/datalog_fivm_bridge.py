"""Hand-off of recursive relations to incremental views.

No relation is handed off yet: every rule is evaluated to its fixpoint by the
engine, so the eligible set is empty and synchronising it does nothing.
"""

from __future__ import annotations

from typing import Any

__all__ = ["get_fivm_eligible_relations", "sync_fivm_bridge"]


def get_fivm_eligible_relations(model: Any) -> set:
    """The relations incremental views maintain in this pass: none."""
    return set()


def sync_fivm_bridge(model: Any, relations: set) -> None:
    """Register and fill the incremental views of `relations` (always empty today)."""
