"""Questions every compiler pass asks of a query tree.

So far it holds the test of aggregate or window shape
(`is_aggregate_or_window_shaped`), the key column of a concept
(`get_pk_column`) and the variables an expression uses (`extract_variables`);
cloning and edge-table resolution arrive with the compiler passes.
"""

from __future__ import annotations

from typing import Any

__all__ = ["extract_variables", "get_alias", "get_pk_column", "is_aggregate_or_window_shaped"]

# Node fields that hold sub-expressions; everything else is data of the node.
_CHILD_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "target", "prop_ref", "_agg")
_LEAVES = (str, bytes, int, float, bool, type(None))


def get_pk_column(concept: Any) -> str:
    """The name of the column that holds `concept`'s key.

    "id" without an identity, or with a composite identity that has no "id";
    otherwise the first identity field's column.
    """
    concept = _concept_of(concept)
    scheme = concept.get_identity_scheme()
    if not scheme or (len(scheme) > 1 and "id" not in scheme):
        return "id"
    first = next(iter(scheme))
    prop = (getattr(concept, "properties", None) or {}).get(first)
    column = getattr(prop, "column_name", None)
    return column if column else first


def get_alias(variable: Any) -> str:
    """The alias a variable stands under in compiled SQL."""
    alias = getattr(variable, "alias", None)
    if alias is not None and not _is_concept(variable):
        return str(alias)
    return variable.table_name


def extract_variables(expr: Any, vars_set: set) -> None:
    """Add to `vars_set` every concept, concept reference and data wrapper `expr` uses."""
    _walk(expr, vars_set, set())


def _walk(node: Any, found: set, seen: set) -> None:
    from korvo_duckdb.concept import Concept, ConceptReference
    from korvo_duckdb.expression import PropertyReference
    from korvo_duckdb.wrapper import DataColumnReference, DataFrameWrapper

    if isinstance(node, _LEAVES) or id(node) in seen:
        return
    seen.add(id(node))
    if isinstance(node, (list, tuple)):
        for item in node:
            _walk(item, found, seen)
        return
    if isinstance(node, (Concept, ConceptReference, DataFrameWrapper)):
        found.add(node)
        return
    if isinstance(node, DataColumnReference):
        found.add(node.wrapper)
        return
    if isinstance(node, PropertyReference):
        _walk(node.__dict__.get("concept_ref"), found, seen)
        return
    fields = getattr(node, "__dict__", None) or {}
    for name in _CHILD_FIELDS:
        if name in fields:
            _walk(fields[name], found, seen)


def _is_concept(value: Any) -> bool:
    from korvo_duckdb.concept import Concept

    return isinstance(value, Concept)


def _concept_of(value: Any) -> Any:
    from korvo_duckdb.expression import PropertyReference

    if isinstance(value, PropertyReference):
        value = value.concept_ref
    return getattr(value, "concept", None) or value


# Ranking, top-K and window nodes of the standard aggregates.
_WINDOW_NODE_NAMES = frozenset(
    {
        "RankExpression",
        "TopExpression",
        "CumsumExpression",
        "CumulativeExpression",
        "WindowAggExpression",
        "LagLeadExpression",
        "ValueWindowExpression",
    }
)


def is_aggregate_or_window_shaped(node: Any) -> bool:
    """Whether `node` collapses rows (an aggregate) or computes over a window.

    The one test of aggregate shape for the whole compiler. An aggregate with an
    empty function is a case-chain carrier and answers for the value it carries.

    >>> is_aggregate_or_window_shaped(None)
    False
    """
    from korvo_duckdb.aggregate_expression import AggregateExpression

    seen: set[int] = set()
    while isinstance(node, AggregateExpression) and id(node) not in seen:
        if node.func:
            return True
        seen.add(id(node))
        node = node.arg
    return type(node).__name__ in _WINDOW_NODE_NAMES
