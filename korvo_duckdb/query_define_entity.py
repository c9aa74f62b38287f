"""Entity creations of an unconditional define, written at once.

``model.where().define(Senior.new(id=Adult.id, name=Adult.name))`` creates one
Senior per Adult present now. Values that read other rows are evaluated by
one select; the creation is then loaded from those rows by the fact loader,
which writes the keys, columns and relationship rows of every entity.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.loader import load_facts
from korvo_duckdb.query_define_rows import reads_rows, select_frame

__all__ = ["apply_entity_creation"]


def apply_entity_creation(self: Any, cons: Any) -> None:
    """Create the entities of `cons` (an `EntityCreation`) for the define query `self`."""
    model = self.model
    computed = [field for field, value in cons._properties.items() if reads_rows(value)]
    if not computed:
        load_facts(model, [cons])
        return
    frame = select_frame(self, [stored_value(cons._properties[field]) for field in computed])
    if frame.empty:
        return
    wrapper = model.data(frame)
    fields = dict(cons._properties)
    for position, field in enumerate(computed):
        fields[field] = wrapper[f"c{position}"]
    load_facts(model, [EntityCreation(cons._concept, fields)])


def stored_value(value: Any) -> Any:
    """What a column stores for `value`: the key of a concept or reference, else the value."""
    if isinstance(value, (Concept, ConceptReference)):
        return getattr(value, get_pk_column(value))
    return value
