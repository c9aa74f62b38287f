"""Does a projection hold an aggregate? The two triggers of GROUP BY key injection.

Both walk the same members (`left`, `right`, `expr`, each of `exprs`, `arg`,
each of `args` with list arguments opened one level, every arm of a case chain)
and stop at property references; they differ only in what counts as a hit:

- `has_agg` (the fast road's trigger): a genuine aggregate, exactly an
  `AggregateExpression` with a function name. A window function is no hit by
  itself, since it partitions by its own PARTITION BY, but an aggregate inside
  its argument is.
- `has_agg_local` (the compile road's unified prepass): anything aggregate- or
  window-shaped, so a window projection never becomes a GROUP BY key.

    >>> has_agg(None), has_agg_local(0)
    (False, False)
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.case_chain import _CaseChain
from korvo_duckdb.compiler.prepass_nodes import field_value, flat_args, has_field
from korvo_duckdb.compiler.utils import is_aggregate_or_window_shaped
from korvo_duckdb.expression import PropertyReference

__all__ = ["has_agg", "has_agg_local"]


def _is_genuine_aggregate(node: Any) -> bool:
    return type(node) is AggregateExpression and bool(node.func)


def has_agg(node: Any) -> bool:
    """Whether `node` holds a genuine, collapsing aggregate anywhere."""
    return _holds(node, _is_genuine_aggregate)


def has_agg_local(node: Any) -> bool:
    """Whether `node` holds an aggregate- or window-shaped node anywhere."""
    return _holds(node, is_aggregate_or_window_shaped)


def _holds(node: Any, is_hit: Callable[[Any], bool]) -> bool:
    if node is None:
        return False
    if is_hit(node):
        return True
    if isinstance(node, _CaseChain):
        return any(_holds(arm, is_hit) for arm in node.arms)
    if isinstance(node, PropertyReference):
        return False
    # A case-arm carrier (an aggregate without a function) is walked through
    # its `arg`, the value the arm selects.
    for name in ("left", "right", "expr"):
        if has_field(node, name) and _holds(field_value(node, name), is_hit):
            return True
    if has_field(node, "exprs") and any(_holds(item, is_hit) for item in node.exprs):
        return True
    if has_field(node, "arg") and _holds(node.arg, is_hit):
        return True
    return has_field(node, "args") and any(_holds(item, is_hit) for item in flat_args(node.args))
