"""Logical constraints as soft-logic training losses for the graph estimator.

`compile_logic_constraints` picks the constraints (the model's requirements or
an estimator's own list) that speak about the predicted concept, loads the
static properties they read, grounds relational ones by one database query
each, and compiles every condition into a loss term: a torch function of the
prediction vector, or the root of an array node tree (`predictive_logic_numpy`)
when training runs without torch. All database work happens here, once, so a
training step never queries.

>>> losses = compile_logic_constraints(model, "Person", "label", node_to_idx, backend="numpy")  # doctest: +SKIP
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd

from korvo_duckdb.compiler.utils import extract_variables
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
    RelationshipCall,
)
from korvo_duckdb.property import Property
from korvo_duckdb.query import Query
from korvo_duckdb.reasoners.predictive.predictive_data import get_gnn_pk_column
from korvo_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _variable_key,
    compile_expr_numpy,
)
from korvo_duckdb.reasoners.predictive.torch_support import HAS_TORCH
from korvo_duckdb.sql_text import quote_identifier

if HAS_TORCH:
    import torch
else:
    torch = None

__all__ = [
    "HAS_TORCH",
    "StaticValuesUnavailable",
    "compile_expr",
    "compile_logic_constraints",
    "extract_properties_and_variables",
    "load_static_property_values",
    "unsupported_operators",
]

# The operators soft logic gives a truth value; any other operator (a
# comparison, arithmetic, membership) would compile to a constant truth of 0
# and train towards nothing.
SOFT_LOGIC_OPERATORS = frozenset({"&", "|", "implies", "=", "==", "!="})


class StaticValuesUnavailable(RuntimeError):
    """A static property's values could not be read from the database."""


class _OrderedVars:
    """An identity set that keeps insertion order, so column numbers are stable."""

    def __init__(self) -> None:
        self._items: dict[Any, None] = {}

    def add(self, item: Any) -> None:
        self._items[item] = None

    def __iter__(self):
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


# -- analysis ------------------------------------------------------------------


def _concept_name_of(concept: Any) -> Any:
    return getattr(concept, "_concept_name", None)


def extract_properties_and_variables(
    expr: Any, target_concept_name: str, target_prop_name: str, props: set, vars_set: set
) -> None:
    """Collect the static properties and the target-concept variables `expr` reads.

    >>> props, vars_set = set(), set()  # doctest: +SKIP
    >>> extract_properties_and_variables(p.score & p.label, "Person", "label", props, vars_set)  # doctest: +SKIP
    """

    def walk(node: Any) -> None:
        extract_properties_and_variables(
            node, target_concept_name, target_prop_name, props, vars_set
        )

    if expr is None:
        return
    if isinstance(expr, (list, tuple)):
        for item in expr:
            walk(item)
    elif isinstance(expr, Query):
        for item in expr.filters:
            walk(item)
    elif hasattr(expr, "expr"):
        walk(expr.expr)
    elif isinstance(expr, PropertyReferenceCall):
        walk(expr.prop_ref)
        walk(expr.target)
    elif isinstance(expr, RelationshipCall):
        walk(expr.args)
    elif isinstance(expr, PropertyReference):
        _record_property(expr, target_concept_name, target_prop_name, props, vars_set)
    elif isinstance(expr, ConceptReference):
        if _concept_name_of(expr.concept) == target_concept_name:
            vars_set.add(expr)
    elif isinstance(expr, Concept):
        if expr._concept_name == target_concept_name:
            vars_set.add(expr)
    elif isinstance(expr, Expression):
        walk(expr.left)
        walk(expr.right)


def _record_property(
    ref: Any, target_concept_name: str, target_prop_name: str, props: set, vars_set: set
) -> None:
    name = ref.name
    concept_ref = ref.concept_ref
    if concept_ref is None:
        return
    concept = concept_ref.concept if hasattr(concept_ref, "concept") else concept_ref
    if _concept_name_of(concept) != target_concept_name:
        return
    vars_set.add(concept_ref)
    prop_obj = ref.prop_obj
    # The exact class, not a derived one: algorithm relationships are computed
    # values that can be read as static properties.
    is_relationship = prop_obj is not None and type(prop_obj).__name__ == "Relationship"
    if not is_relationship and name != target_prop_name:
        props.add(name)


def unsupported_operators(expr: Any) -> list[str]:
    """The operators in `expr` that soft logic cannot turn into a truth value.

    Walks exactly what the compilers compile (one unwrapping step, negations,
    both operands of every two-operand node), so an operator inside a property
    call or behind a presence test, which neither compiler reads, is not listed.
    """
    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr
    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        return []
    if isinstance(expr, NegatedExpression):
        return unsupported_operators(expr.expr)
    if isinstance(expr, Expression):
        found = [] if expr.op in SOFT_LOGIC_OPERATORS else [str(expr.op)]
        return found + unsupported_operators(expr.left) + unsupported_operators(expr.right)
    return []


# -- tensor compiler -----------------------------------------------------------


def _leaf_key(node: Any) -> str | None:
    ref = getattr(node, "concept_ref", None)
    return None if ref is None else _variable_key(ref)


def compile_expr(
    expr: Any,
    target_prop_name: str,
    node_tensors: dict[str, Any],
    var_to_indices: dict[str, list[int]] | None = None,
) -> Callable[[Any], Any]:
    """Compile a condition into a Lukasiewicz truth function of the prediction tensor.

    >>> truth = compile_expr(p.label.implies(p.flag), "label", {"flag": flags})  # doctest: +SKIP
    >>> loss = 1.0 - truth(probs)  # doctest: +SKIP
    """
    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr
    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        return _compile_leaf(expr, target_prop_name, node_tensors, var_to_indices)
    if isinstance(expr, NegatedExpression):
        inner = compile_expr(expr.expr, target_prop_name, node_tensors, var_to_indices)
        return lambda probs: 1.0 - inner(probs)
    if isinstance(expr, PresenceExpression):
        return lambda probs: torch.ones_like(probs)
    if isinstance(expr, Expression):
        left = compile_expr(expr.left, target_prop_name, node_tensors, var_to_indices)
        right = compile_expr(expr.right, target_prop_name, node_tensors, var_to_indices)
        connective = _connective(expr.op, left, right)
        if connective is not None:
            return connective
    constant = float(expr) if isinstance(expr, (bool, int, float)) else 0.0
    return lambda probs: torch.tensor(constant, device=probs.device)


def _connective(op: Any, left: Callable, right: Callable) -> Callable | None:
    if op == "&":
        return lambda probs: torch.clamp((left(probs) + right(probs)) - 1.0, min=0.0)
    if op == "|":
        return lambda probs: torch.clamp(left(probs) + right(probs), max=1.0)
    if op == "implies":
        return lambda probs: torch.clamp((1.0 - left(probs)) + right(probs), max=1.0)
    if op in ("=", "=="):
        return lambda probs: 1.0 - torch.abs(left(probs) - right(probs))
    if op == "!=":
        return lambda probs: torch.abs(left(probs) - right(probs))
    return None


def _compile_leaf(
    node: Any, target_prop_name: str, node_tensors: dict[str, Any], var_to_indices: Any
) -> Callable:
    name = node.name if hasattr(node, "name") else node.prop_obj.name
    key = _leaf_key(node)
    index = None
    if var_to_indices and key in var_to_indices:
        index = torch.as_tensor(var_to_indices[key], dtype=torch.long)

    def gather(values: Any) -> Any:
        return values if index is None else values[index.to(values.device)]

    if name == target_prop_name:
        return gather
    static = node_tensors.get(name)
    if static is not None:
        return lambda probs: gather(static.to(probs.device))
    return lambda probs: gather(torch.zeros_like(probs))


# -- static values -------------------------------------------------------------


def load_static_property_values(
    model: Any, concept_name: str, prop_name: str, node_to_idx: dict[str, dict]
) -> np.ndarray:
    """One property's stored values as 32-bit floats in the concept's node order.

    Missing or unreadable values are 0.0. A statement that fails (no such
    column or table) raises `StaticValuesUnavailable` rather than passing off
    zeros as data.

    >>> load_static_property_values(model, "Person", "age", gnn.node_to_idx)  # doctest: +SKIP
    """
    concept = model._concepts[concept_name]
    pk_col = get_gnn_pk_column(concept)
    sql = (
        f"SELECT {quote_identifier(pk_col)}, {quote_identifier(prop_name)} "
        f"FROM {quote_identifier(concept.table_name)}"
    )
    try:
        frame = model.con.execute(sql).df()
    except Exception as failed:  # noqa: BLE001 - any database refusal means no values
        raise StaticValuesUnavailable(
            f"load_static_property_values: cannot read property {prop_name!r} of concept "
            f"{concept_name!r} ({sql}): {failed}"
        ) from failed
    node_map = node_to_idx.get(concept_name) or {}
    values = np.zeros(len(set(node_map.values())), dtype=np.float32)
    if frame.empty:
        return values
    by_text = {str(key): idx for key, idx in node_map.items()}
    frame = frame.copy()
    frame["idx"] = frame.iloc[:, 0].map(lambda key: by_text.get(str(key)))
    frame = frame.dropna(subset=["idx"])
    if frame.empty:
        return values
    column = frame.iloc[:, 1]
    if not (pd.api.types.is_numeric_dtype(column) or pd.api.types.is_bool_dtype(column)):
        column = column.map(lambda v: str(v).lower()).replace({"true": 1.0, "false": 0.0})
    numbers = pd.to_numeric(column.astype(object), errors="coerce").fillna(0.0)
    values[frame["idx"].astype(np.int64).to_numpy()] = numbers.to_numpy(dtype=np.float32)
    return values


# -- compilation ---------------------------------------------------------------


def _unwrap_negation(node: Any) -> Any:
    return node.expr if isinstance(node, NegatedExpression) else node


def _variable_concept_name(var: Any) -> Any:
    concept = getattr(var, "concept", None)
    return (
        (_concept_name_of(concept) if concept is not None else None)
        or getattr(var, "_concept_name", None)
        or getattr(var, "name", None)
    )


def _key_projection(var: Any) -> Any:
    """The variable's key column, the one the graph's node map is keyed by.

    Read by its declared name: `id` on a concept used directly does not reach a
    key declared under another name.
    """
    concept = var.concept if isinstance(var, ConceptReference) else var
    key = getattr(var, get_gnn_pk_column(concept), None)
    return var.id if key is None else key


def _ground(model: Any, scoping: Any, node_to_idx: dict[str, dict]) -> dict[str, list[int]] | None:
    """Per-variable node positions of the relational constraint's groundings, or None."""
    join_filters = list(scoping.filters[:-1])
    collected = _OrderedVars()
    for item in join_filters:
        extract_variables(item, collected)
    ref_vars = list(collected)
    if not ref_vars:
        return None
    try:
        keys = [_key_projection(var) for var in ref_vars]
        frame = Query(model, join_filters).select(*keys).to_df()
    except Exception:  # noqa: BLE001 - a scope the engine cannot join grounds nothing
        return None
    if frame.empty:
        return None
    mapped = {}
    for i, var in enumerate(ref_vars):
        node_map = node_to_idx.get(_variable_concept_name(var)) or {}
        by_text = {str(key): idx for key, idx in node_map.items()}
        mapped[i] = [by_text.get(str(value)) for value in frame.iloc[:, i]]
    table = pd.DataFrame(mapped).dropna()
    if table.empty:
        return None
    matrix = table.to_numpy(dtype=np.int64)
    var_to_indices: dict[str, list[int]] = {}
    for i, var in enumerate(ref_vars):
        key = _variable_key(var)
        if key is not None:
            var_to_indices[key] = [int(v) for v in matrix[:, i]]
    return var_to_indices


def _last_filter(query: Any) -> Any:
    return _unwrap_negation(query.filters[-1])


def compile_logic_constraints(
    model: Any,
    target_concept_name: str,
    target_prop_name: str,
    node_to_idx: dict[str, dict],
    constraints_list: list[Any] | None = None,
    backend: str = "torch",
) -> list[Any]:
    """Compile the constraints on the predicted concept into soft-logic loss terms.

    A constraint the loss cannot express (a comparison or arithmetic operator,
    static values that cannot be read) is skipped with a warning, so every
    returned term pushes the predictions somewhere.

    >>> terms = compile_logic_constraints(model, "Person", "label", gnn.node_to_idx, backend="numpy")  # doctest: +SKIP
    """
    if backend == "numpy":
        compile_fn: Callable = compile_expr_numpy

        def to_values(vals: Any) -> Any:
            return np.asarray(vals, dtype=np.float32)

        def wrap(truth_fn: Any) -> Any:
            return truth_fn
    else:
        if not HAS_TORCH:
            return []
        compile_fn = compile_expr

        def to_values(vals: Any) -> Any:
            return torch.tensor(np.asarray(vals), dtype=torch.float32)

        def wrap(truth_fn: Any) -> Any:
            return lambda probs: 1.0 - truth_fn(probs)

    if constraints_list is not None:
        triples = [(f"custom_constraint_{i}", c, None) for i, c in enumerate(constraints_list)]
    else:
        triples = getattr(model, "_requirements", None) or []

    compiled_losses: list[Any] = []
    for entry in triples:
        try:
            name, condition, violation_query = entry
        except (TypeError, ValueError):
            raise ValueError(
                "compile_logic_constraints: each requirement must be a (name, condition, "
                f"violation query) triple, got {entry!r}"
            ) from None
        props: set = set()
        vars_set: set = set()
        analysed = condition if condition is not None else violation_query
        extract_properties_and_variables(
            analysed, target_concept_name, target_prop_name, props, vars_set
        )
        if not vars_set:
            continue
        node_tensors = {}
        try:
            for prop in props:
                node_tensors[prop] = to_values(
                    load_static_property_values(model, target_concept_name, prop, node_to_idx)
                )
        except StaticValuesUnavailable as unavailable:
            warnings.warn(f"{unavailable}; constraint {name!r} skipped", stacklevel=2)
            continue
        var_to_indices = None
        if len(vars_set) > 1:
            scoping = violation_query if violation_query is not None else condition
            # A bare relational expression has no scope to ground it in; the
            # missing `filters` says so to the caller.
            var_to_indices = _ground(model, scoping, node_to_idx)
            if var_to_indices is None:
                continue
            expr = _last_filter(scoping)
        elif isinstance(condition, Query):
            expr = _last_filter(condition)
        elif condition is None:
            expr = _last_filter(violation_query)
        else:
            expr = condition
        bad = unsupported_operators(expr)
        if bad:
            warnings.warn(
                f"compile_logic_constraints: constraint {name!r} uses "
                f"{', '.join(repr(op) for op in dict.fromkeys(bad))}, which soft logic cannot "
                "express (only &, |, implies, ==, != and negation); constraint skipped",
                stacklevel=2,
            )
            continue
        compiled_losses.append(
            wrap(compile_fn(expr, target_prop_name, node_tensors, var_to_indices))
        )
    return compiled_losses
