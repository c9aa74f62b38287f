"""Soft-logic constraint losses with hand-written subgradients, for training without torch.

A constraint condition compiles to a tree of nodes; each node computes its
Lukasiewicz truth value in `forward` and pushes a cotangent back into the
gradient of the prediction vector in `backward`. The truth values equal those
of the tensor compiler in `predictive_logic`, so either trainer learns from the
same constraints.

>>> root = compile_expr_numpy(Person.label | Person.flag, "label", {"flag": flags})  # doctest: +SKIP
>>> total, d_probs = logic_loss_and_grad([root], probs)  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

import numpy as np

from korvo_duckdb.expression import (
    Expression,
    NegatedExpression,
    PresenceExpression,
    PropertyReference,
    PropertyReferenceCall,
)
from korvo_duckdb.property import Property

__all__ = ["compile_expr_numpy", "logic_loss_and_grad"]

_DTYPE = np.float32


def _as_array(v: Any, like: np.ndarray) -> np.ndarray:
    """`v` as a `_DTYPE` array; a single number is spread to the shape of `like`."""
    arr = np.asarray(v, dtype=_DTYPE)
    if arr.ndim == 0:
        return np.full(np.shape(like), arr, dtype=_DTYPE)
    return arr


class _Node:
    """A compiled subexpression: its truth value and how its gradient flows back."""

    # True for nodes whose output is one value everywhere with no gradient path:
    # such an operand may meet an operand of any length (a literal beside a
    # quantified variable's gathered predictions), as a scalar tensor would.
    uniform = False

    def forward(self, probs: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        raise NotImplementedError


class _Probs(_Node):
    """The predictions, optionally restricted to the nodes a variable ranges over."""

    def __init__(self, indices: Any = None) -> None:
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs: np.ndarray) -> np.ndarray:
        if self.indices is None:
            return probs
        return probs[self.indices]

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        if self.indices is None:
            d_probs += cot
        else:
            # Unbuffered: a node grounded in several rows collects every row's share.
            np.add.at(d_probs, self.indices, cot)


class _Const(_Node):
    """A static property's values or a literal; carries no gradient."""

    def __init__(self, value: Any, indices: Any = None) -> None:
        self.value = value
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)
        self.uniform = indices is None and value is not None and np.ndim(value) == 0

    def forward(self, probs: np.ndarray) -> np.ndarray:
        if self.value is None:
            base = np.zeros_like(probs, dtype=_DTYPE)
        else:
            base = _as_array(self.value, probs)
        return base if self.indices is None else base[self.indices]

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        return None


class _Not(_Node):
    """Negation, 1 - x."""

    def __init__(self, sub: _Node) -> None:
        self.sub = sub

    def forward(self, probs: np.ndarray) -> np.ndarray:
        return _DTYPE(1.0) - self.sub.forward(probs)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        self.sub.backward(-cot, probs, d_probs)


class _Ones(_Node):
    """A presence test: always satisfied."""

    uniform = True

    def forward(self, probs: np.ndarray) -> np.ndarray:
        return np.ones(np.shape(probs), dtype=_DTYPE)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        return None


def _reduce_to(g: np.ndarray, shape: tuple) -> np.ndarray:
    """Sum a cotangent back onto an operand that was spread to a longer output."""
    if g.shape == shape:
        return g
    return np.asarray(g.sum(), dtype=_DTYPE).reshape(shape)


class _Binary(_Node):
    """A Lukasiewicz connective or a soft comparison of two operands."""

    def __init__(self, op: str, left: _Node, right: _Node) -> None:
        self.op = op
        self.left = left
        self.right = right
        self._mask: np.ndarray | None = None
        self._sign: np.ndarray | None = None
        self._shapes: tuple[tuple, tuple] = ((), ())

    def _align(self, a: np.ndarray, b: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        if a.shape == b.shape:
            return a, b
        if self.left.uniform and a.size:
            return np.full(b.shape, a.flat[0], dtype=_DTYPE), b
        if self.right.uniform and b.size:
            return a, np.full(a.shape, b.flat[0], dtype=_DTYPE)
        try:
            shape = np.broadcast_shapes(a.shape, b.shape)
        except ValueError:
            raise ValueError(
                f"soft-logic '{self.op}': operands of lengths {a.shape} and {b.shape} "
                "cannot be combined; quantified variables of one constraint must "
                "range over the same groundings"
            ) from None
        return np.broadcast_to(a, shape), np.broadcast_to(b, shape)

    def forward(self, probs: np.ndarray) -> np.ndarray:
        a = _as_array(self.left.forward(probs), probs)
        b = _as_array(self.right.forward(probs), probs)
        own_a_shape = a.shape
        self._shapes = (a.shape, b.shape)
        op = self.op
        if op not in ("&", "|", "implies", "=", "==", "!="):
            return np.zeros(own_a_shape, dtype=_DTYPE)
        a, b = self._align(a, b)
        if op == "&":
            raw = a + b - _DTYPE(1.0)
            self._mask = (raw >= 0).astype(_DTYPE)
            return np.maximum(raw, _DTYPE(0.0))
        if op == "|":
            raw = a + b
            self._mask = (raw <= 1).astype(_DTYPE)
            return np.minimum(raw, _DTYPE(1.0))
        if op == "implies":
            raw = (_DTYPE(1.0) - a) + b
            self._mask = (raw <= 1).astype(_DTYPE)
            return np.minimum(raw, _DTYPE(1.0))
        diff = a - b
        self._sign = np.sign(diff).astype(_DTYPE)
        if op == "!=":
            return np.abs(diff)
        return _DTYPE(1.0) - np.abs(diff)

    def backward(self, cot: np.ndarray, probs: np.ndarray, d_probs: np.ndarray) -> None:
        op = self.op
        if op in ("&", "|"):
            g_left = g_right = cot * self._mask
        elif op == "implies":
            g_right = cot * self._mask
            g_left = -g_right
        elif op in ("=", "=="):
            g_left = (-cot) * self._sign
            g_right = -g_left
        elif op == "!=":
            g_left = cot * self._sign
            g_right = -g_left
        else:
            return
        left_shape, right_shape = self._shapes
        if not self.left.uniform:
            self.left.backward(_reduce_to(g_left, left_shape), probs, d_probs)
        if not self.right.uniform:
            self.right.backward(_reduce_to(g_right, right_shape), probs, d_probs)


def _variable_key(var: Any) -> str | None:
    """A reference's alias, or a concept's own name: how groundings are keyed."""
    alias = getattr(var, "alias", None)
    # A concept's `alias` is a method for naming outputs, not a variable name.
    raw = alias if isinstance(alias, str) and alias else getattr(var, "_concept_name", None)
    return None if raw is None else str(raw)


def _alias_of(node: Any) -> str | None:
    ref = getattr(node, "concept_ref", None)
    if ref is None:
        return None
    return _variable_key(ref)


def compile_expr_numpy(
    expr: Any,
    target_prop_name: str,
    node_values: dict[str, np.ndarray],
    var_to_indices: dict[str, Any] | None = None,
) -> _Node:
    """Compile one constraint condition into the root of a soft-logic node tree.

    >>> compile_expr_numpy(p.label.implies(p.flag), "label", {"flag": flags}, {"p": [0, 2]})  # doctest: +SKIP
    """
    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr
    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        name = expr.name if hasattr(expr, "name") else expr.prop_obj.name
        alias = _alias_of(expr)
        indices = var_to_indices.get(alias) if var_to_indices and alias in var_to_indices else None
        if name == target_prop_name:
            return _Probs(indices)
        return _Const(node_values.get(name), indices)
    if isinstance(expr, NegatedExpression):
        return _Not(compile_expr_numpy(expr.expr, target_prop_name, node_values, var_to_indices))
    if isinstance(expr, PresenceExpression):
        return _Ones()
    if isinstance(expr, Expression):
        op = expr.op
        left = compile_expr_numpy(expr.left, target_prop_name, node_values, var_to_indices)
        right = compile_expr_numpy(expr.right, target_prop_name, node_values, var_to_indices)
        return _Binary(op, left, right)
    if isinstance(expr, (bool, int, float, np.bool_, np.integer, np.floating)):
        return _Const(np.float64(expr))
    return _Const(np.float64(0.0))


def logic_loss_and_grad(nodes: list[_Node], probs: Any) -> tuple[float, np.ndarray]:
    """Sum over constraints of mean(1 - truth), and its gradient in the predictions.

    The caller applies the logic weight.

    >>> total, d_probs = logic_loss_and_grad(roots, probs)  # doctest: +SKIP
    """
    probs = np.asarray(probs, dtype=_DTYPE)
    total = np.float64(0.0)
    d_probs = np.zeros(probs.shape, dtype=_DTYPE)
    for node in nodes:
        truth = _as_array(node.forward(probs), probs)
        if truth.size:
            total += np.float64(np.mean(_DTYPE(1.0) - truth, dtype=_DTYPE))
        k = truth.size or 1
        node.backward(np.full(truth.shape, -1.0 / k, dtype=_DTYPE), probs, d_probs)
    return float(total), d_probs
