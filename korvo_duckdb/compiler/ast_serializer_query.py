"""The query serialiser: a whole query, or a set operation, as one AST node.

A `Query` becomes ``[9,,,PROJECTIONS FILTERS GROUP_KEYS CONCEPTS CTES OPTIONS]``
and a `UnionQuery` ``[17,,<set operation>,PROJECTIONS? <member queries>]``.
Filters follow the presence rule (a bare variable or non-Boolean property
means "has a value"), the FROM list holds the variables the query reads in the
order they are first met, and a top filter over the whole query becomes its
options.

This holds the frame every query needs; the aggregate and grouping analysis,
the optimiser rewrites and the connectivity check join it with the query
compiler.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable, Iterator
from types import SimpleNamespace
from typing import Any

from korvo_duckdb.compiler import ast_serializer
from korvo_duckdb.compiler.ast_serializer import (
    escape,
    limit_text,
    serialize_node,
    sort_key_node,
    sql_string_literal,
)

__all__ = ["_OrderedVarSet", "_apply_presence_semantics", "_dedup_key", "serialize_query"]


def _dedup_key(item: Any) -> Any:
    """An item's key in an `_OrderedVarSet`: its class's `_dedup_key`, else its identity."""
    method = getattr(type(item), "_dedup_key", None)
    return id(item) if method is None else method(item)


class _OrderedVarSet:
    """The variables of a query in first-insertion order, one per dedup key.

    Never ordered by address or hash, so the FROM order (and the AST text) is
    the same in every process.
    """

    def __init__(self) -> None:
        self._items: dict = {}

    def add(self, item: Any) -> None:
        self._items.setdefault(_dedup_key(item), item)

    def update(self, items: Iterable[Any]) -> None:
        for item in items:
            self.add(item)

    def __contains__(self, item: Any) -> bool:
        return _dedup_key(item) in self._items

    def __iter__(self) -> Iterator[Any]:
        return iter(self._items.values())

    def __bool__(self) -> bool:
        return bool(self._items)

    def __len__(self) -> int:
        return len(self._items)


@functools.cache
def _presence_classes() -> SimpleNamespace:
    """The DSL classes the presence rule tests, looked up once (they import the compiler)."""
    from korvo_duckdb import expression
    from korvo_duckdb.concept import Concept
    from korvo_duckdb.concept_helpers import ConceptReference

    return SimpleNamespace(
        variables=(Concept, ConceptReference),
        reference=expression.PropertyReference,
        operator=expression.Expression,
        negation=expression.NegatedExpression,
        presence=expression.PresenceExpression,
        is_boolean_type=expression.is_boolean_type,
    )


def _apply_presence_semantics(node: Any) -> Any:
    """A filter operand with the presence rule applied: a bare variable or a
    non-Boolean property becomes its IS NOT NULL test, through `&`, `|` and NOT.

    Returns a new node, or `node` itself when nothing changes.
    """
    kinds = _presence_classes()
    if isinstance(node, kinds.variables):
        return kinds.presence(node)
    if isinstance(node, kinds.reference):
        prop = node.__dict__.get("prop_obj")
        if prop and kinds.is_boolean_type(getattr(prop, "target_type", None)):
            return node
        return kinds.presence(node)
    if isinstance(node, kinds.operator) and node.op in ("&", "|"):
        left = _apply_presence_semantics(node.left)
        return kinds.operator(left, node.op, _apply_presence_semantics(node.right))
    if isinstance(node, kinds.negation):
        return kinds.negation(_apply_presence_semantics(node.expr), strict_sql=node.strict_sql)
    return node


def serialize_query(query: Any) -> str:
    """The AST text of a `Query` or `UnionQuery`; the caller's query is never changed."""
    from korvo_duckdb.union_query import UnionQuery

    if isinstance(query, UnionQuery):
        return _serialize_set_operation(query)
    return _serialize_query(query)


def _serialize_set_operation(union: Any) -> str:
    projections = union.projections
    head = "[10,,," + "".join(serialize_node(p) for p in projections) + "]" if projections else ""
    members = "".join(serialize_query(member) for member in union.queries)
    return "[17,," + escape(getattr(union, "set_op", "UNION")) + "," + head + members + "]"


def _serialize_query(query: Any) -> str:
    from korvo_duckdb.compiler.utils import extract_variables

    fields = query.__dict__
    projections = list(query.projections)
    filters = list(query.filters)
    grouping = fields.get("grouping") or []
    is_rollup = bool(fields.get("_is_rollup", False))

    concepts = _OrderedVarSet()
    for item in (*projections, *filters):
        extract_variables(item, concepts)

    with ast_serializer.scalar_aggregates(frozenset()):
        projection_text = "".join(serialize_node(p) for p in projections)
        filter_text = "".join(serialize_node(_apply_presence_semantics(f)) for f in filters)
        group_text = "".join(serialize_node(g) for g in grouping)
        concept_text = "".join(serialize_node(c) for c in concepts)
        ctes = fields.get("_graph_ctes") or {}
        cte_text = "".join(
            "[5," + escape(name) + "," + escape(sql) + "]" for name, sql in ctes.items()
        )
        options = _options(filters)
    return (
        "[9,,,[10,,," + projection_text + "][11,,," + filter_text + "][12,"
        + ("rollup" if is_rollup else "") + ",," + group_text + "][13,,," + concept_text
        + "][15,,," + cte_text + "]" + (f"[16,,,{options}]" if options else "") + "]"
    )  # fmt: skip


def _options(filters: list) -> str:
    """The query options a top filter over the whole query gives: limit, kind, sort keys."""
    top = next((f for f in filters if type(f).__name__ == "TopExpression"), None)
    if top is None or getattr(top, "grouping", None):
        return ""
    text = ""
    if top.limit is not None:
        if type(top.limit).__name__ == "Parameter":
            # Raw, quotes and all: the engine binds it by name.
            text += "[5,limit," + sql_string_literal(f"__DREV_PARAM_{top.limit.name}__") + "]"
        else:
            text += "[5,limit," + limit_text(top.limit) + "]"
    text += (
        "[5,limit_kind," + ast_serializer.keyword(getattr(top, "kind", "top"), "a top kind") + "]"
    )
    return text + "".join(sort_key_node(key, "DESC") for key in top.sort_keys)
