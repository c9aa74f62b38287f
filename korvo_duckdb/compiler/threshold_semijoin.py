"""A per-key aggregate used only as a WHERE threshold becomes a key-membership test.

``where(count(o).per(o.customer) > 5).select(sum(o.amount))`` asks for one total
over the orders of every customer with more than five orders. Compiled as
GROUP BY customer HAVING count > 5 it would give one row per customer, each with
the unfiltered total. This prepass writes the filter as
``o.customer = union[0]`` over a one-member union whose query selects the key
under the same threshold (key IN (SELECT key ... GROUP BY key HAVING ...)); the
later prepasses register that union as a CTE concept like any embedded union.

It fires only where that is provably the same question:
- every projection is a per-less aggregate or a literal (nothing grouped is output);
- the filter leaf (an entry of `filters`, or a conjunct of one) compares an
  aggregate with exactly one per key against something that is no aggregate,
  with ">", "<", ">=", "<=", "==" or "!=" (the DSL's equality "=" never);
- the aggregate's argument, its key and the whole leaf use one and the same set
  of query variables, so no join condition that lives in another filter is lost;
- every other filter leaf on those variables uses no variable beyond them; such
  leaves travel into the member query too (and stay in the outer one).
Any other shape keeps its ordinary grouping compilation.

    >>> rewrite_where_only_per_aggregate_filters_as_semijoin(clone)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.compiler.concept_aliases import collect_concept_aliases
from korvo_duckdb.expression import (
    AliasedExpression,
    DistinctExpression,
    Expression,
    NegatedExpression,
    PresenceExpression,
)
from korvo_duckdb.query import Query
from korvo_duckdb.std.aggregates import SortKey
from korvo_duckdb.union_query import UnionQuery

__all__ = ["rewrite_where_only_per_aggregate_filters_as_semijoin"]

_THRESHOLD_OPS = frozenset({">", "<", ">=", "<=", "==", "!="})
_WRAPPERS = (AliasedExpression, PresenceExpression, NegatedExpression, SortKey)


def rewrite_where_only_per_aggregate_filters_as_semijoin(q: Any) -> None:
    """Rewrite each threshold leaf of `q` (of each member, for a union) that qualifies, in place."""
    if isinstance(q, UnionQuery):
        for member in q.queries:
            rewrite_where_only_per_aggregate_filters_as_semijoin(member)
        return
    if not all(_is_per_less_aggregate_or_literal(p) for p in q.projections):
        return
    leaf_alias_pairs = [
        (leaf, _aliases_of(leaf)) for entry in q.filters for leaf in _conjunction_leaves(entry)
    ]
    new_filters: list = []
    changed = False
    for entry in q.filters:
        results = [_rewrite_leaf(q, leaf, leaf_alias_pairs) for leaf in _conjunction_leaves(entry)]
        if not any(replaced for _, replaced in results):
            new_filters.append(entry)
            continue
        combined = results[0][0]
        for leaf, _ in results[1:]:
            combined = Expression(combined, "&", leaf)
        new_filters.append(combined)
        changed = True
    if changed:
        q.filters = new_filters


def _is_literal(value: Any) -> bool:
    return value is None or isinstance(value, (int, float, str))


def _is_per_less_aggregate_or_literal(node: Any) -> bool:
    if _is_literal(node):
        return True
    if isinstance(node, _WRAPPERS):
        node = node.expr  # one level only
        if _is_literal(node):
            return True
    if type(node) is Expression and node.op == "|":
        # agg | 0: an aggregate with its default, before it becomes a case chain
        return _is_per_less_aggregate_or_literal(node.left) and _is_per_less_aggregate_or_literal(
            node.right
        )
    if isinstance(node, DistinctExpression):
        return all(_is_per_less_aggregate_or_literal(item) for item in node.exprs)
    return isinstance(node, AggregateExpression) and not node._per


def _conjunction_leaves(node: Any) -> list:
    """The conjuncts of an `&` chain, left to right, whatever its nesting; any other node alone."""
    if type(node) is Expression and node.op == "&":
        return _conjunction_leaves(node.left) + _conjunction_leaves(node.right)
    return [node]


def _per_aggregate_threshold(node: Any) -> tuple[Any, Any] | None:
    """(aggregate, its one per key) when `node` compares such an aggregate with a non-aggregate."""
    if type(node) is not Expression or node.op not in _THRESHOLD_OPS:
        return None
    for candidate, other in ((node.left, node.right), (node.right, node.left)):
        if (
            isinstance(candidate, AggregateExpression)
            and len(candidate._per) == 1
            and not isinstance(other, AggregateExpression)
        ):
            return candidate, candidate._per[0]
    return None


def _aliases_of(node: Any) -> set[int]:
    out: set[int] = set()
    collect_concept_aliases(node, out)
    return out


def _sibling_restrictions(leaf: Any, leaf_aliases: set[int], pairs: list) -> list | None:
    """The other leaves that restrict exactly the leaf's variables, or None when one reaches beyond."""
    travelling = []
    for other, aliases in pairs:
        if other is leaf or not aliases or not aliases & leaf_aliases:
            continue
        if not aliases <= leaf_aliases:
            return None
        travelling.append(other)
    return travelling


def _rewrite_leaf(q: Any, leaf: Any, pairs: list) -> tuple[Any, bool]:
    match = _per_aggregate_threshold(leaf)
    if match is None:
        return leaf, False
    aggregate, key = match
    leaf_aliases = _aliases_of(leaf)
    if not (_aliases_of(aggregate.arg) == _aliases_of(key) == leaf_aliases):
        return leaf, False
    extras = _sibling_restrictions(leaf, leaf_aliases, pairs)
    if extras is None:
        return leaf, False
    member = Query(q.model)
    # Assigned after construction: the leaf and its siblings are already checked.
    member.filters = [leaf, *extras]
    member.projections = [key]
    union = UnionQuery([member])
    return Expression(key, "=", union[0]), True
