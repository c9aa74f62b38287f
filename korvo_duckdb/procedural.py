"""Procedure blocks: ``with model.procedure(Out) as p: ...``.

So far it holds the scope object and what it records at construction; the
statements a block runs and the SQL they compile to arrive with the procedures
layer.
"""

from __future__ import annotations

from typing import Any, Self

from korvo_duckdb.compile_state import compile_state_of

__all__ = ["ProcedureContext"]


class ProcedureContext:
    """The scope of one procedure block over `model`, writing `outputs`."""

    def __init__(self, model: Any, outputs: Any) -> None:
        self.model = model
        self.outputs = outputs
        self._output_ids = {id(output) for output in outputs}
        self._locals: dict = {}
        self._loop = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc_info: object) -> None:
        if exc_info[0] is None:
            compile_state_of(self.model).rules_changed()
