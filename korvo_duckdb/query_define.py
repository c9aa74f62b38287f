"""A define on a query without conditions: its consequences written into their tables at once.

``model.where().define(Person.age(40))`` registers no rule. Every consequence
first passes the rule-conflict guard (so a refusal leaves the database
untouched), then goes, in order, to the writer for its kind: property and
primitive-relationship facts, entity creations, and relationships between
concepts. The write is a one-time write: later changes to the data it read
are not reflected.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import EntityCreation
from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from korvo_duckdb.library_log import warn
from korvo_duckdb.query_define_entity import apply_entity_creation
from korvo_duckdb.query_define_guardrail import check_no_conflicting_rule
from korvo_duckdb.query_define_property import apply_property_or_primitive_relationship
from korvo_duckdb.query_define_relationship import apply_relationship_call

__all__ = ["run_raw_define", "write_consequences"]


def run_raw_define(self: Any, *consequences: Any) -> Any:
    """Write `consequences` through the writers of their kinds; returns the query's model."""
    model = self.model
    for cons in consequences:
        check_no_conflicting_rule(model, cons)
    write_consequences(self, consequences)
    compile_state_of(model).rules_changed()
    return model


def write_consequences(self: Any, consequences: Any) -> None:
    """Write each of `consequences` over the query `self` through the writer of its kind."""
    for cons in consequences:
        is_relationship_call = type(cons) is RelationshipCall
        if isinstance(cons, PropertyReferenceCall) or (
            is_relationship_call and getattr(cons.rel, "is_concept_to_concept", True) is False
        ):
            apply_property_or_primitive_relationship(self, cons)
        elif isinstance(cons, EntityCreation):
            apply_entity_creation(self, cons)
        elif is_relationship_call:
            apply_relationship_call(self, cons)
        else:
            warn(
                "WARNING: run_raw_define() got an unrecognized consequence type "
                f"'{type(cons).__name__}'; skipping it (no insert/update applied for this "
                "consequence)."
            )
