"""Partition pruning of a query's filters before it reaches the engine.

A partitioned concept names one of its properties and the values that split
its rows; the pruning pass adds the one partition condition a query's filters
and the model's requirements leave, or an always-false condition when none is
left. The pruning itself is not built yet: the filters come back as they are.
"""

from __future__ import annotations

from typing import Any

__all__ = ["optimize_semantic_partitioning"]


def optimize_semantic_partitioning(
    filters: list, projections: list, model: Any
) -> tuple[list, bool]:
    """The filters with any implied partition condition added, and whether the
    partitions the query allows contradict each other.

    >>> optimize_semantic_partitioning([], [], None)
    ([], False)
    """
    return filters, False
