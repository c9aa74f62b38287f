"""One rule's outcome when a model settles its rules in "collect" or "skip" mode.

The rules' driver reports each rule it tried; the model's settle loop reports
each pending rule it applied, in the same form.

    >>> RuleResult(rule, "Person.age", False, ValueError("bad value"))  # doctest: +SKIP
    RuleResult('Person.age', FAILED: ValueError: bad value)
"""

from __future__ import annotations

from typing import Any

__all__ = ["RuleResult", "mark_rule_refused", "rule_was_refused"]

_REFUSED = "_drev_rule_refused"


def mark_rule_refused(error: BaseException) -> BaseException:
    """Mark `error` as the refusal of a rule that was taken out of its model.

    Such an error is raised once: the rule is gone afterwards, so whichever
    call settled the rules must pass it on, or nobody ever learns of it.
    """
    setattr(error, _REFUSED, True)
    return error


def rule_was_refused(error: BaseException) -> bool:
    """Whether `error`, or an error it was raised from, refused and took out a rule."""
    seen: set = set()
    while error is not None and id(error) not in seen:
        if getattr(error, _REFUSED, False):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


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
