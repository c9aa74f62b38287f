"""Relationships between concepts stated by an unconditional define, written at once.

``model.where().define(Person.knows(Person, Friend))`` writes one edge per pair
present now. Endpoints that read other rows are evaluated by one select and
their keys handed to the fact loader as DataFrame columns; literal and
looked-up endpoints go to the loader as they are.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import RelationshipCall
from korvo_duckdb.loader import load_facts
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
    frame = select_frame(self, [stored_value(args[position]) for position in computed])
    if frame.empty:
        return
    wrapper = model.data(frame)
    for column, position in enumerate(computed):
        args[position] = wrapper[f"c{column}"]
    load_facts(model, [RelationshipCall(cons.rel, args)])
