"""Relationships between concepts stated by an unconditional define, written at once.

``model.where().define(Person.knows(Person, Friend))`` writes one edge per pair
present now, ``model.where().define(Item.daily(Item, 1, 2.5))`` one value row per
item. Endpoints that read other rows are evaluated by one select and
their keys handed to the fact loader as DataFrame columns; literal and
looked-up endpoints go to the loader as they are.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import RelationshipCall
from korvo_duckdb.loader import load_facts
from korvo_duckdb.loader_helpers import as_python_scalar
from korvo_duckdb.query_define_entity import stored_value
from korvo_duckdb.query_define_rows import reads_rows, select_frame

__all__ = ["apply_relationship_call"]


def apply_relationship_call(self: Any, cons: Any) -> None:
    """Write the edges of `cons` (a `RelationshipCall` between concepts) for the define query."""
    model = self.model
    args = list(cons.args)
    computed = [position for position, arg in enumerate(args) if reads_rows(arg)]
    if not computed:
        load_facts(model, [cons])
        return
    if getattr(cons.rel, "is_primitive_valued", False):
        _write_value_rows(self, cons, args)
        return
    frame = select_frame(self, [stored_value(args[position]) for position in computed])
    if frame.empty:
        return
    wrapper = model.data(frame)
    for column, position in enumerate(computed):
        args[position] = wrapper[f"c{column}"]
    load_facts(model, [RelationshipCall(cons.rel, args)])


def _write_value_rows(self: Any, cons: Any, args: list) -> None:
    """Write a value bridge's rows: one fact per selected (entity key, index values, value).

    The loader writes a value bridge from literal facts only; each row's
    entity is given by its key, and the rows go out in one load.
    """
    frame = select_frame(self, [stored_value(arg) for arg in args])
    facts = [
        RelationshipCall(cons.rel, [as_python_scalar(cell) for cell in row])
        for row in frame.itertuples(index=False, name=None)
    ]
    if facts:
        load_facts(self.model, facts)
