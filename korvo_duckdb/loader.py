"""`load_facts`: the bulk loader behind a model's `define` of plain facts.

New entities (`Concept.new(...)`) and property definitions are collected per
concept and written first, one statement per table and column set; then the
facts that link or update existing entities (relationship facts, property
calls with a target) are applied, so they find the entities the same call
created. The whole load is one transaction (joining the caller's when one is
open): a fact that fails leaves nothing of the load behind, so no entity is
ever read without its relationships. Edges for the engine's graph cache are
reported once the writes are committed.

>>> load_facts(model, (Person.new(id=1, name="Ada"), Person.new(id=2, name="Bo")))  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Iterator
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.traversal_cache import reset_traversal_cache as _reset_traversal_cache
from korvo_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from korvo_duckdb.loader_entity import (
    _load_entity_creation,
    record_data_source,
    write_deferred_bridges,
)
from korvo_duckdb.loader_helpers import bound_values_scope, get_concept_class, run_edge_reports
from korvo_duckdb.loader_property import _load_property_definition, _load_property_reference_call
from korvo_duckdb.loader_relation import _load_relationship_fact
from korvo_duckdb.loader_rows import execute_concept_insertions as _execute_concept_insertions
from korvo_duckdb.property import PropertyDefinition
from korvo_duckdb.relationship import locked_transaction

__all__ = ["get_concept_class", "load_facts"]


def load_facts(model: Any, rules: Iterable[Any]) -> None:
    """Handles bulk literal loading and relationship updates for Model.define()."""
    # Read twice below: a one-shot iterator would leave the second pass empty.
    facts = list(rules)
    # The values bound by the load's statements live until its edge reports ran.
    with bound_values_scope(), _fact_load(model) as bridge_writes:
        concept_df: dict = {}
        concept_literal_rows: dict = {}
        for fact in facts:
            if isinstance(fact, EntityCreation):
                _load_entity_creation(model, fact, concept_df, concept_literal_rows)
            elif isinstance(fact, PropertyDefinition):
                _load_property_definition(model, fact, concept_df, concept_literal_rows)
            elif type(fact) is PropertyFact:
                value = fact.value
                if hasattr(value, "wrapper"):
                    _record_source(concept_df, fact.entity_creation._concept, value.wrapper)
        _execute_concept_insertions(model, concept_df, concept_literal_rows)
        _write_bridges(model, bridge_writes)
        for fact in facts:
            if isinstance(fact, RelationshipFact) or type(fact) is RelationshipCall:
                _load_relationship_fact(model, fact, concept_df, concept_literal_rows)
            elif isinstance(fact, PropertyReferenceCall):
                _load_property_reference_call(model, fact, concept_df, concept_literal_rows)
                _reset_traversal_cache(fact.prop_ref)
        _write_bridges(model, bridge_writes)
    compile_state_of(model).rules_changed()


def _record_source(concept_df: dict, concept: Any, wrapper: Any) -> None:
    record_data_source(concept_df, concept, wrapper)


def _write_bridges(model: Any, bridge_writes: list) -> None:
    """Write (and forget) the bridge rows collected so far."""
    if bridge_writes:
        taken = list(bridge_writes)
        bridge_writes.clear()
        write_deferred_bridges(model, taken)


@contextlib.contextmanager
def _fact_load(model: Any) -> Iterator[list]:
    """One transaction for a whole load, with its edge reports sent after the commit.

    Yields the list in which the entity loader keeps bridge writes until the
    load's entity rows are written. A load started inside another (a pending
    rule applied by the settle loop of a statement the outer load runs) joins
    its transaction with bridge writes of its own.
    """
    fields = model.__dict__
    outer_bridges = fields.get("_deferred_bridge_writes")
    bridge_writes: list = []
    fields["_deferred_bridge_writes"] = bridge_writes
    try:
        if "_deferred_edge_reports" in fields:
            yield bridge_writes
            return
        reports: list = []
        fields["_deferred_edge_reports"] = reports
        try:
            with locked_transaction(model.con):
                yield bridge_writes
        finally:
            del fields["_deferred_edge_reports"]
    finally:
        if outer_bridges is None:
            fields.pop("_deferred_bridge_writes", None)
        else:
            fields["_deferred_bridge_writes"] = outer_bridges
    run_edge_reports(model, reports)
