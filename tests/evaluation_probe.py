"""Which rules the engine was asked to evaluate, read off the model's own connection.

The probe stands between the model's connection and DuckDB and keeps every
statement text with its parameters; an evaluation statement names its rules
(a JSON array) or none, meaning every registered rule.
"""

from __future__ import annotations

import json
from typing import Any

EVERY_RULE = "every rule"


class EvaluationProbe:
    """Records the statements `model` sends to DuckDB while installed."""

    def __init__(self, model: Any) -> None:
        self.model = model
        self.statements: list[tuple[str, tuple]] = []
        self._raw = model.con.__dict__["_con"]
        model.con.__dict__["_con"] = _Recording(self._raw, self.statements)

    def remove(self) -> None:
        self.model.con.__dict__["_con"] = self._raw

    def clear(self) -> None:
        self.statements.clear()

    def evaluations(self) -> list:
        """One entry per evaluation statement: the set of rule names, or EVERY_RULE."""
        found: list = []
        for text, args in self.statements:
            if "drev_evaluate_datalog_rules" not in text:
                continue
            # the rule names (or 'all') come first; the request count last
            params = args[0] if args else None
            names = params[0] if params and len(params) > 1 else "all"
            found.append(EVERY_RULE if names == "all" else set(json.loads(names)))
        return found

    def count(self, word: str) -> int:
        return sum(word in text for text, _ in self.statements)


class _Recording:
    def __init__(self, raw: Any, log: list) -> None:
        self._raw = raw
        self._log = log

    def execute(self, query: Any, *args: Any, **kwargs: Any) -> Any:
        self._log.append((str(query), args))
        return self._raw.execute(query, *args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._raw, name)
