"""Partition pruning of a query's filters before it reaches the engine.

A partitioned concept names one of its properties (`partition_by`) and the
values that split its rows (`partitions`: an equality value, a half-open
(low, high) range with either end open, or a condition written on the
concept). For each query variable over such a concept the pass works out,
without touching the database, which partitions the query's filters and the
model's requirements leave: when one is left its condition joins the filters
(so the engine can skip the others' rows), when none is left an always-false
comparison does, and when several are left nothing changes.

The reasoning is three-valued: a condition is certainly true, certainly false
or undecided (None). Only "certainly false" removes a partition, so whatever
the pass cannot read (a text compared with a number, a date, a function call)
leaves every partition alive.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.concept_helpers import model_has_partitions
from korvo_duckdb.concept_reference import ConceptReference
from korvo_duckdb.expression import BaseExpression, Expression, NegatedExpression, PropertyReference
from korvo_duckdb.optimizer.terms import canonical_text as get_canonical_str
from korvo_duckdb.optimizer.terms import is_literal as _is_literal
from korvo_duckdb.optimizer.terms import variables_in

__all__ = [
    "bind_expr",
    "collect_knowns",
    "evaluate_expression",
    "make_partition_condition",
    "max_lower",
    "min_upper",
    "optimize_semantic_partitioning",
    "prune_redundant_bound",
]

_ORDERING = frozenset({">", ">=", "<", "<="})


def _always_false() -> Expression:
    return Expression(1, "==", 2)


def _orderable(a: Any, b: Any) -> bool:
    """Whether two literals can be ordered: both texts, or both numbers."""
    return isinstance(a, str) == isinstance(b, str)


# ----------------------------------------------------------------------
# Partition conditions and bounds
# ----------------------------------------------------------------------


def _concept_of(variable: Any) -> Any:
    fields = getattr(variable, "__dict__", None)
    if fields is not None and "concept" in fields:
        return fields["concept"]
    return variable


def bind_expr(expr: Any, concept_var: Any) -> Any:
    """`expr`, written on a concept, re-pointed to the query variable `concept_var`.

    References to other concepts and nodes other than comparisons, negations
    and references come back as they are; a negation keeps its `strict_sql`.

    >>> bind_expr(5, None)
    5
    """
    if expr is None:
        return None
    if isinstance(expr, PropertyReference):
        fields = expr.__dict__
        if _concept_of(fields.get("concept_ref")) is _concept_of(concept_var):
            return PropertyReference(concept_var, fields.get("name"), fields.get("prop_obj"))
        return expr
    if isinstance(expr, Expression):
        left = bind_expr(expr.left, concept_var)
        right = bind_expr(expr.right, concept_var)
        if type(expr) is Expression:
            return Expression(left, expr.op, right)
        if left is expr.left and right is expr.right:
            return expr
        # A derived node (an existence test) keeps its class and its other fields.
        copy = object.__new__(type(expr))
        copy.__dict__.update(expr.__dict__, left=left, right=right)
        return copy
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(
            bind_expr(expr.expr, concept_var), getattr(expr, "strict_sql", False)
        )
    return expr


def make_partition_condition(concept_var: Any, partition_by: str, val: Any) -> Any:
    """The condition a partition value sets on `concept_var`; None for (None, None),
    a range open at both ends, which holds every row."""
    try:
        prop_ref = getattr(concept_var, partition_by)
    except AttributeError as error:
        concept = _concept_of(concept_var)
        raise AttributeError(
            f"drev: the concept {getattr(concept, '_concept_name', concept)!r} is partitioned "
            f"by {partition_by!r} (its partition_by), which is none of its properties."
        ) from error
    if isinstance(val, (Expression, NegatedExpression, PropertyReference)):
        return bind_expr(val, concept_var)
    if isinstance(val, tuple) and len(val) == 2:
        low, high = val
        condition = None
        if low is not None:
            condition = Expression(prop_ref, ">=", low)
        if high is not None:
            upper = Expression(prop_ref, "<", high)
            condition = upper if condition is None else Expression(condition, "&", upper)
        return condition
    return Expression(prop_ref, "=", val)


def max_lower(l1: Any, l2: Any) -> Any:
    """The tighter of two lower bounds (value, inclusive); None when both are.

    Two values that cannot be ordered (a text and a number) keep the first:
    each bound holds on its own, so either is a true statement.

    >>> max_lower((5, True), (5, False))
    (5, False)
    """
    return _tighter(l1, l2, greater=True)


def min_upper(u1: Any, u2: Any) -> Any:
    """The tighter of two upper bounds (value, inclusive); None when both are.

    >>> min_upper((10, True), (10, False))
    (10, False)
    """
    return _tighter(u1, u2, greater=False)


def _tighter(b1: Any, b2: Any, greater: bool) -> Any:
    """Of two bounds (value, inclusive), the one further in (the greater value
    for lower bounds): at one value the exclusive one; the first when the
    values cannot be ordered; the other when one is None."""
    if b1 is None:
        return b2
    if b2 is None:
        return b1
    (v1, inc1), (v2, inc2) = b1, b2
    if not _orderable(v1, v2) or (v1 > v2 if greater else v1 < v2):
        return b1
    if v2 > v1 if greater else v2 < v1:
        return b2
    return (v1, inc1 and inc2)


def prune_redundant_bound(cond: Any, known_bounds: dict) -> Any:
    """`cond` without the range halves that `known_bounds` already imply; None
    when nothing is left."""
    if isinstance(cond, Expression) and cond.op == "&":
        left = prune_redundant_bound(cond.left, known_bounds)
        right = prune_redundant_bound(cond.right, known_bounds)
        if left is None:
            return right
        if right is None:
            return left
        return Expression(left, "&", right)
    if not (
        isinstance(cond, Expression)
        and cond.op in _ORDERING
        and isinstance(cond.left, PropertyReference)
        and _is_literal(cond.right)
    ):
        return cond
    bounds = known_bounds.get(get_canonical_str(cond.left))
    if bounds is None:
        return cond
    if cond.op in (">", ">="):
        existing, merge = bounds["lower"], max_lower
        candidate = (cond.right, cond.op == ">=")
    else:
        existing, merge = bounds["upper"], min_upper
        candidate = (cond.right, cond.op == "<=")
    if existing is None or not _orderable(existing[0], candidate[0]):
        return cond
    if merge(existing, candidate) == existing:
        return None
    return cond


# ----------------------------------------------------------------------
# Known values
# ----------------------------------------------------------------------

# (operator, property on the left) -> (side, inclusive)
_SIDES = {
    (">", True): ("lower", False),
    (">=", True): ("lower", True),
    ("<", True): ("upper", False),
    ("<=", True): ("upper", True),
    (">", False): ("upper", False),
    (">=", False): ("upper", True),
    ("<", False): ("lower", False),
    ("<=", False): ("lower", True),
}


def collect_knowns(filters: Any) -> tuple[dict, dict]:
    """What the top-level conjunction of `filters` fixes: (known values, known
    bounds), keyed by the canonical text of a property reference.

    >>> collect_knowns([])
    ({}, {})
    """
    known_values: dict = {}
    known_bounds: dict = {}

    def walk(node: Any) -> None:
        if not isinstance(node, Expression):
            return
        op = node.op
        if op == "&":
            walk(node.left)
            walk(node.right)
            return
        if op not in ("=", "==") and op not in _ORDERING:
            return
        left, right = node.left, node.right
        if isinstance(left, PropertyReference) and _is_literal(right):
            prop, value, property_left = left, right, True
        elif isinstance(right, PropertyReference) and _is_literal(left):
            prop, value, property_left = right, left, False
        else:
            return
        key = get_canonical_str(prop)
        if op in ("=", "=="):
            known_values[key] = value
            return
        side, inclusive = _SIDES[(op, property_left)]
        entry = known_bounds.setdefault(key, {"lower": None, "upper": None})
        merge = max_lower if side == "lower" else min_upper
        entry[side] = merge(entry[side], (value, inclusive))

    for condition in filters:
        walk(condition)
    return known_values, known_bounds


# ----------------------------------------------------------------------
# Evaluation
# ----------------------------------------------------------------------


def evaluate_expression(expr: Any, known_values: dict, known_bounds: dict) -> Any:
    """`expr` decided from the knowns: a value, True/False, or None (undecided).

    >>> evaluate_expression(Expression(1, "==", 2), {}, {})
    False
    """
    if expr is None:
        return None
    if _is_literal(expr):
        return expr
    if isinstance(expr, PropertyReference):
        return known_values.get(get_canonical_str(expr))
    if isinstance(expr, NegatedExpression):
        inner = evaluate_expression(expr.expr, known_values, known_bounds)
        if inner is True:
            return False
        if inner is False:
            return True
        return None
    if not isinstance(expr, Expression):
        return None
    op = expr.op
    left = evaluate_expression(expr.left, known_values, known_bounds)
    right = evaluate_expression(expr.right, known_values, known_bounds)
    if op == "&":
        if left is False or right is False:
            return False
        return True if left is True and right is True else None
    if op == "|":
        if left is True or right is True:
            return True
        return False if left is False and right is False else None
    if op in ("=", "=="):
        if left is not None and right is not None:
            return _equal(left, right)
        return _equality_bound_test(expr, right, known_bounds)
    if op == "!=":
        if left is None or right is None:
            return None
        return not _equal(left, right)
    if op in _ORDERING:
        if left is not None and right is not None:
            return _compare(left, op, right)
        return _ordering_bound_test(expr, right, known_bounds)
    return None


def _equal(a: Any, b: Any) -> bool:
    if isinstance(a, str) != isinstance(b, str):
        return False
    return bool(a == b)


def _compare(a: Any, op: str, b: Any) -> Any:
    if not (_is_literal(a) and _is_literal(b)) or not _orderable(a, b):
        return None
    if op == ">":
        return a > b
    if op == ">=":
        return a >= b
    if op == "<":
        return a < b
    return a <= b


def _bounds_for(expr: Expression, r: Any, known_bounds: dict) -> Any:
    if not isinstance(expr.left, PropertyReference) or not _is_literal(r):
        return None
    return known_bounds.get(get_canonical_str(expr.left))


def _equality_bound_test(expr: Expression, r: Any, known_bounds: dict) -> Any:
    bounds = _bounds_for(expr, r, known_bounds)
    if bounds is None:
        return None
    lower, upper = bounds["lower"], bounds["upper"]
    if lower is not None and _orderable(lower[0], r):
        lo, inclusive = lower
        if (inclusive and r < lo) or (not inclusive and r <= lo):
            return False
    if upper is not None and _orderable(upper[0], r):
        up, inclusive = upper
        if (inclusive and r > up) or (not inclusive and r >= up):
            return False
    return None


def _ordering_bound_test(expr: Expression, r: Any, known_bounds: dict) -> Any:
    bounds = _bounds_for(expr, r, known_bounds)
    if bounds is None:
        return None
    lower, upper = bounds["lower"], bounds["upper"]
    if lower is not None and not _orderable(lower[0], r):
        lower = None
    if upper is not None and not _orderable(upper[0], r):
        upper = None
    op = expr.op
    if op == ">":
        # x >= r does not prove x > r: only a bound strictly past r, or an
        # exclusive one at r, does.
        if lower is not None and (lower[0] > r or (lower[0] == r and not lower[1])):
            return True
        if upper is not None and upper[0] <= r:
            return False
    elif op == ">=":
        if lower is not None and lower[0] >= r:
            return True
        if upper is not None and (upper[0] < r or (upper[0] == r and not upper[1])):
            return False
    elif op == "<":
        if upper is not None and (upper[0] < r or (upper[0] == r and not upper[1])):
            return True
        if lower is not None and lower[0] >= r:
            return False
    else:  # "<="
        if upper is not None and upper[0] <= r:
            return True
        if lower is not None and (lower[0] > r or (lower[0] == r and not lower[1])):
            return False
    return None


# ----------------------------------------------------------------------
# The pass
# ----------------------------------------------------------------------


def _model_invariants(model: Any) -> list:
    invariants: list = []
    # Read only once a partitioned variable is met; a stand-in model without
    # requirements has none.
    for _name, condition, _violations in getattr(model, "requirements", None) or ():
        if isinstance(condition, BaseExpression):
            invariants.append(condition)
        elif hasattr(condition, "filters"):
            invariants.extend(condition.filters)
    return invariants


def _partition_members(variable: Any) -> tuple[Any, Any]:
    concept = _concept_of(variable) if isinstance(variable, ConceptReference) else variable
    fields = getattr(concept, "__dict__", None) or {}
    return fields.get("partition_by"), fields.get("partitions")


def _inconsistent(known_values: dict, known_bounds: dict) -> bool:
    """Whether the knowns contradict each other: an empty range, or a fixed
    value outside its own range. Every known is implied by the filters, so
    such filters hold for no row."""
    for key, bounds in known_bounds.items():
        lower, upper = bounds["lower"], bounds["upper"]
        if lower is not None and upper is not None and _orderable(lower[0], upper[0]):
            if lower[0] > upper[0] or (lower[0] == upper[0] and not (lower[1] and upper[1])):
                return True
        if key in known_values and _is_literal(known_values[key]):
            if _value_outside(known_values[key], lower, upper):
                return True
    return False


def _value_outside(value: Any, lower: Any, upper: Any) -> bool:
    if lower is not None and _orderable(lower[0], value):
        if value < lower[0] or (value == lower[0] and not lower[1]):
            return True
    if upper is not None and _orderable(upper[0], value):
        if value > upper[0] or (value == upper[0] and not upper[1]):
            return True
    return False


def _refuted(conditions: list, known_values: dict, known_bounds: dict) -> bool:
    return any(
        evaluate_expression(condition, known_values, known_bounds) is False
        for condition in conditions
    )


def optimize_semantic_partitioning(
    filters: list, projections: list, model: Any
) -> tuple[list, bool]:
    """The filters with any implied partition condition added, and whether the
    partitions the query allows contradict each other.

    Variables are visited in order of first appearance (filters, then
    projections), so the result does not depend on hashing. The given lists
    are not changed.

    >>> optimize_semantic_partitioning([], [], None)
    ([], False)
    """
    if not filters or not model_has_partitions(model):
        # Without a partitioned concept no variable can be pruned: the walk of
        # the query's variables below would find nothing to do.
        return filters, False
    invariants: list | None = None
    working = list(filters)
    contradiction = False
    while True:
        injected_any = False
        for variable in variables_in([*working, *projections]):
            partition_by, partitions = _partition_members(variable)
            if not partition_by or not partitions:
                continue
            if invariants is None:
                invariants = _model_invariants(model)
            bound_invariants = [bind_expr(inv, variable) for inv in invariants]
            active = []
            for name, value in partitions.items():
                condition = make_partition_condition(variable, partition_by, value)
                if condition is None:
                    # A range open at both ends holds every row: always alive.
                    active.append((name, None))
                    continue
                test_filters = [*working, condition]
                known_values, known_bounds = collect_knowns(test_filters)
                if _inconsistent(known_values, known_bounds):
                    continue
                if _refuted(test_filters, known_values, known_bounds):
                    continue
                if _refuted(bound_invariants, known_values, known_bounds):
                    continue
                active.append((name, condition))
            if not active:
                working.append(_always_false())
                contradiction = True
                break
            if len(active) > 1 or active[0][1] is None:
                continue
            _known_values, own_bounds = collect_knowns(working)
            condition = prune_redundant_bound(active[0][1], own_bounds)
            if condition is None:
                continue
            canonical = get_canonical_str(condition)
            if any(get_canonical_str(f) == canonical for f in working):
                continue
            working.append(condition)
            injected_any = True
        if contradiction or not injected_any:
            return working, contradiction
