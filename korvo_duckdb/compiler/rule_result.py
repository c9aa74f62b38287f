"""One rule's outcome when a model settles its rules in "collect" or "skip" mode.

The rules' driver reports each rule it tried; the model's settle loop reports
each pending rule it applied, in the same form.

    >>> RuleResult(rule, "Person.age", False, ValueError("bad value"))  # doctest: +SKIP
    RuleResult('Person.age', FAILED: ValueError: bad value)
"""

from __future__ import annotations

from typing import Any

__all__ = ["RuleResult"]


class RuleResult:
    """One rule's outcome when rules are settled in "collect" or "skip" mode."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule: Any, description: Any, ok: bool, error: Any = None) -> None:
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self) -> str:
        status = "ok" if self.ok else f"FAILED: {type(self.error).__name__}: {self.error}"
        return f"RuleResult({self.description!r}, {status})"
