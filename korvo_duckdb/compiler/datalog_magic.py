"""Goal-directed rewriting of rules for the constants a query binds.

Evaluation is whole-program today: `apply_magic_sets` rewrites nothing and
`cleanup_magic_sets` has nothing to undo. The driver calls both at their places
so that the rewriting can arrive without changing it.
"""

from __future__ import annotations

from typing import Any

__all__ = ["apply_magic_sets", "cleanup_magic_sets"]


def apply_magic_sets(
    model: Any, scc_props: Any, scc_rules: Any, bound_constants: dict
) -> tuple[list, list, list]:
    """The magic tables, magic concepts and injected filters made for these bindings: none."""
    return [], [], []


def cleanup_magic_sets(model: Any, magic_tables: list, magic_concepts: list, filters: list) -> None:
    """Undo what `apply_magic_sets` made; it makes nothing yet."""
