"""Top-K queries the engine compiles only once split into an inner and an outer query.

A limit that counts distinct values (`top_distinct`, `bottom_distinct`) needs
the distinct rows first and the limit second; the engine refuses such a
filter left in a single query. `raise_if_unrewritten_topk_distinct_limit`
stops a query whose shape no split took, with a message that says which
shape is answered.

    >>> raise_if_unrewritten_topk_distinct_limit(query)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

__all__ = ["raise_if_unrewritten_topk_distinct_limit"]

_DISTINCT_LIMIT_KINDS = ("top_distinct", "bottom_distinct")


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Raise ValueError when a `top_distinct`/`bottom_distinct` filter is still among the filters."""
    from korvo_duckdb.std.aggregates import TopExpression

    for flt in query.__dict__.get("filters") or ():
        kind = getattr(flt, "kind", None) if isinstance(flt, TopExpression) else None
        if kind in _DISTINCT_LIMIT_KINDS:
            raise ValueError(
                f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate "
                f"distinct() projection whose expressions include every {kind}(...) sort key, "
                "and no other filter referencing a concept not represented in that projection "
                "or its sort keys -- this query didn't match that shape."
            )
