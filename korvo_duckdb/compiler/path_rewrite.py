"""Where a relation's edges live: the edge table and its source and target key columns.

The direct writers of facts ask here where to create and fill a relation's
bridge, so all of them agree on one table per relation and concept.

    >>> resolve_edge_fields(friend_of, model)  # doctest: +SKIP
    ('rel_person_friendOf_person', 'source_id', 'target_id')
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import JoinTable, Relationship

__all__ = ["resolve_edge_fields"]


def resolve_edge_fields(
    relation: Any, model: Any, concept_name: str | None = None
) -> tuple[str, str, str | None]:
    """(edge table, source key column, target key column) of a relation's edges.

    `relation` is a relationship, a property or a property reference;
    `concept_name` asks for that concept's own bridge of a relationship shared
    with subtypes (the declaring concept's mapping without it). A unary
    relationship has no target column.
    """
    if isinstance(relation, (Relationship, Property)):
        bridge_for = getattr(relation, "bridge_for", None)
        if concept_name and bridge_for is not None:
            mapping = bridge_for(concept_name)
        else:
            mapping = getattr(relation, "mapped_to", None)
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        source = relation.source_concept_name.lower()
        if isinstance(relation, Relationship):
            target = getattr(relation, "target_concept_name", None)
            if target is None:
                return f"rel_{source}_{relation.name}", "source_id", None
            return f"rel_{source}_{relation.name}_{target.lower()}", "source_id", "target_id"
        target_concept = model._concepts[relation.target_concept_name]
        return source, relation.column_name, get_pk_column(target_concept)
    if type(relation) is PropertyReference:
        return resolve_edge_fields(relation.__dict__["prop_obj"], model, concept_name)
    raise ValueError("Unsupported relation type for path traversal: " + type(relation).__name__)
