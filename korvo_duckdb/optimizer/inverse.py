"""Collapse of inverse relationship traversals in a query's filters.

For ``X.rel1(Y)`` and ``Y.rel2(Z)`` with `rel2` the functional inverse of
`rel1`, Z must be X: the pass replaces Z by X and drops the second traversal.
The collapse itself is not built yet: the lists come back as they are.
"""

from __future__ import annotations

__all__ = ["optimize_inverse_relationships"]


def optimize_inverse_relationships(filters: list, projections: list) -> tuple[list, list]:
    """The filters and projections with redundant inverse traversals collapsed.

    >>> optimize_inverse_relationships([], [])
    ([], [])
    """
    return filters, projections
