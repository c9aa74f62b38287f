"""Whether a declaration keeps the engine's catalog current as it is registered.

A model's first question used to clear the engine's catalog and register the
whole model again, because every declaration marked the schema stale. Most
declarations need none of that: a plain concept, or a plain property of one,
queues its registrations, and the model's connection issues them before its
next statement that can read the catalog. For those, the concept is noted
instead (`CompileState.concept_declared_in_step`), and the flush that issues
the queued rows registers the noted concept whole, with every member, as a
full registration would (`compiler/catalog_sync.py`,
`queue_concepts_declared_in_step`): the catalog then holds what a full pass
would have put there, and the model stays current.

Everything else still marks the schema stale and is registered by a full pass:
a model holding rules, requirements, views or constraints (compiled against
the concepts as they were), a concept replacing another of its name, any model with subtypes or
partitioned concepts (a member of one concept is then a row of others), a
member kept in a bridge table (its mapping is resolved against the model as it
stands at registration), a connection the model did not open itself (another
model may share its catalog) or one that issues registrations at once.
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.catalog_batch import instance_fields
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import model_has_partitions, model_has_subtypes

__all__ = ["concept_declared", "member_declared", "registers_beyond_concepts"]

# The proxy's method that issues queued registrations before its statements.
_FLUSH_METHOD = "_flush_pending_registrations"


def concept_declared(model: Any, concept: Any, replaces: bool) -> None:
    """Record the declaration of `concept` (`replaces`: another of its name was
    declared before it) on `model`'s catalog state."""
    name = instance_fields(concept).get("_concept_name")
    if not replaces and isinstance(name, str) and _concept_in_step(model, concept):
        compile_state_of(model).concept_declared_in_step(name)
    else:
        compile_state_of(model).schema_changed()


def member_declared(model: Any, concept: Any, member: Any, bridged: bool) -> None:
    """Record that `member` of `concept` was given its storage (`bridged`: a
    bridge table holds it) on `model`'s catalog state."""
    name = instance_fields(concept).get("_concept_name")
    if not bridged and _concept_in_step(model, concept) and _is_registered(model, concept, name):
        compile_state_of(model).concept_declared_in_step(name)
    else:
        compile_state_of(model).schema_changed()


def _concept_in_step(model: Any, concept: Any) -> bool:
    fields = instance_fields(concept)
    return (
        _registers_through_flush(model)
        and not registers_beyond_concepts(model)
        and not model_has_subtypes(model)
        and not model_has_partitions(model)
        and not fields.get("extends")
        and fields.get("partition_by") is None
        and not fields.get("_is_cte_backed", False)
        and not fields.get("_identity_includes_type", False)
        and fields.get("_synced", True) is not False
    )


def _is_registered(model: Any, concept: Any, name: Any) -> bool:
    registry = instance_fields(model).get("_concepts")
    return isinstance(name, str) and registry is not None and registry.get(name) is concept


def registers_beyond_concepts(model: Any) -> bool:
    """Whether `model` holds anything a full registration registers or compiles
    beside its concepts: views, constraints, extra registrations, rules (those
    declared and those waiting) or requirements. Those were compiled against
    the concepts as they were, and a declaration has them compiled again."""
    fields = instance_fields(model)
    return any(
        fields.get(name)
        for name in (
            "views",
            "constraints",
            "_extra_catalog_syncs",
            "datalog_rules",
            "_pending_rules",
            "_requirements",
        )
    )


def _registers_through_flush(model: Any) -> bool:
    """Whether `model`'s queued registrations wait for a flush of its own
    connection, which it opened itself and no other model shares."""
    con = instance_fields(model).get("_connection")
    if con is None or not hasattr(type(con), _FLUSH_METHOD):
        return False
    return bool(instance_fields(con).get("_sole_user"))
