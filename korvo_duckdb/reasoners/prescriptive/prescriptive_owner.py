"""The problem a variable, constraint or objective belongs to, held weakly.

The model holds a problem's variables and constraints as its concepts; were
they to hold their problem strongly, no problem declared on a model would
ever be collected, and a loop declaring one each round would keep them all.
"""

from __future__ import annotations

import weakref
from typing import Any

__all__ = ["OwningProblem"]


class OwningProblem:
    """A descriptor: assign the problem, read it back while it lives (None after)."""

    def __set_name__(self, owner: type, name: str) -> None:
        self._field = f"_{name}_ref"

    def __get__(self, instance: Any, owner: type | None = None) -> Any:
        if instance is None:
            return self
        reference = instance.__dict__.get(self._field)
        return None if reference is None else reference()

    def __set__(self, instance: Any, problem: Any) -> None:
        try:
            reference = weakref.ref(problem)
        except TypeError:
            # what cannot be referenced weakly (None, a stand-in) is kept as it is
            def reference() -> Any:
                return problem

        instance.__dict__[self._field] = reference
