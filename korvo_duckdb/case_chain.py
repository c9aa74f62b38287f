"""Case-when chains: ``where(c1).select(v1) | where(c2).select(v2) | 0``.

For each row of the enclosing query a chain yields the value of its first arm
whose conditions hold; a trailing plain value is the default. It is a per-row
fallback, not a set union of rows (that is ``union()``). A chain is an ordinary
expression node and compiles to one n-ary ``coalesce`` over one
``CASE WHEN <conditions> THEN <value> ELSE NULL END`` per arm.

An arm is either a carrier, an `AggregateExpression` with an empty `func` that
holds an arm query's one selected value in `arg` and its conditions in
`_filters` (it is never an aggregate), or a bare operand used as it is: a
literal, an expression node, or a nested chain.

Every new chain checks that its arms agree on their grain. Telling an
aggregate from a per-row value, and finding the query variables a value
reads, are the compiler's walks, which stand above the nodes: the running
code installs the check when it loads (`install_arm_check`), and the package
loads it before any program can build a chain.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from korvo_duckdb import node_kinds
from korvo_duckdb.aggregate_expression import AggregateExpression
from korvo_duckdb.expression import BaseExpression

_ONE_VALUE_MESSAGE = "`|` case-when arms must select() exactly one value"

_NO_ARM_CHECK_MESSAGE = (
    "a `|` case-when chain was built before the library's running code installed "
    "the check of its arms (install_arm_check)"
)

# What a chain runs on its arms before it keeps them; it raises to refuse them.
ArmCheck = Callable[[list], None]


def _refuse_unchecked(arms: list) -> None:
    raise RuntimeError(_NO_ARM_CHECK_MESSAGE)


class _CaseChain(BaseExpression):
    """A flattened ``|`` chain of case-when arms, evaluated left to right per row.

    >>> where(Order.amount > 100).select("big") | where(Order.amount > 10).select("mid") | "small"  # doctest: +SKIP
    """

    _child_fields = ("arms",)

    # Replaced by `install_arm_check`; until then no chain can be built.
    _check_arms: ArmCheck = staticmethod(_refuse_unchecked)

    def __init__(self, arms: list) -> None:
        self._check_arms(arms)
        self.arms = arms

    # Each `|` builds a new chain over a new list: neither operand changes.
    def __or__(self, other: Any) -> _CaseChain:
        return _CaseChain(self.arms + _CaseChain._arms_of(other))

    def __ror__(self, other: Any) -> _CaseChain:
        return _CaseChain(_CaseChain._arms_of(other) + self.arms)

    @staticmethod
    def _arms_of(operand: Any) -> list:
        """A chain's own arms, or the one arm that any other operand makes."""
        if isinstance(operand, _CaseChain):
            return list(operand.arms)
        return [_to_case_arm(operand)]

    def __repr__(self) -> str:
        return "coalesce(" + ", ".join(_describe_arm(arm) for arm in self.arms) + ")"


def install_arm_check(check: ArmCheck) -> None:
    """Make `check` the test every chain built from now on runs on its arms."""
    _CaseChain._check_arms = staticmethod(check)


def _to_case_arm(operand: Any) -> Any:
    """A query operand as a carrier of its one value and its conditions; others unchanged."""
    if not isinstance(operand, node_kinds.Query):
        return operand
    if len(operand.projections) != 1:
        raise ValueError(_ONE_VALUE_MESSAGE)
    # Built without the aggregate's constructor, whose checks are for real
    # aggregates: a carrier may hold a string literal as its value.
    carrier = AggregateExpression.__new__(AggregateExpression)
    carrier.func = ""
    carrier.arg = operand.projections[0]
    carrier._per = []
    carrier._filters = list(operand.filters)
    return carrier


def _is_carrier(arm: Any) -> bool:
    return type(arm) is AggregateExpression and getattr(arm, "func", None) == ""


def _case_chain_arm_value(arm: Any) -> Any:
    """The value an arm yields: a carrier's `arg`, or the bare operand itself."""
    return arm.arg if _is_carrier(arm) else arm


def _describe_arm(arm: Any) -> str:
    if _is_carrier(arm):
        if not arm._filters:
            return repr(arm.arg)
        conditions = " AND ".join(repr(condition) for condition in arm._filters)
        return f"CASE WHEN {conditions} THEN {arm.arg!r} END"
    return repr(arm)
