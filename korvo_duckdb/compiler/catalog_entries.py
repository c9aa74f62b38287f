"""The engine catalog rows of one concept, for a full re-registration.

A concept contributes a row describing itself (name, table, key columns,
parents), a synthetic mark when a query's CTE backs it, and one row per member
it has, declared on it or inherited: a plain property row, or a relationship
row carrying the mapping string the engine reads the relationship through,
followed by the relationship's own and algebraic properties. Rows go into a
`CatalogBatch`; nothing is issued here.

On the way, a bridge whose key formats were left unstated is resolved against
the model as it is now, and the resolved bridge is written back onto the
relationship.

>>> batch = CatalogBatch()  # doctest: +SKIP
>>> register_concept_entries(model, Person, batch)  # doctest: +SKIP
False
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.catalog_batch import CatalogBatch
from korvo_duckdb.concept_schema import _registration_key_column
from korvo_duckdb.library_log import warn
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import (
    JoinTable,
    Relationship,
    jt_mapping_string,
    resolve_bridge_qualification,
)

__all__ = ["get_all_properties", "get_inherited_property_names", "register_concept_entries"]


def register_concept_entries(model: Any, concept: Any, batch: CatalogBatch) -> bool:
    """Add `concept`'s rows to `batch`; true when some member failed (each is reported).

    A member that fails warns with one "WARNING: " line and the others still get
    their rows. A failure outside the members (the identity scheme, the
    concept row) propagates, rows added before it staying in the batch.
    """
    name = concept._concept_name
    keys = ",".join(_registration_key_column(concept, key) for key in concept.get_identity_scheme())
    parents = ",".join(parent._concept_name for parent in (concept.extends or ()))
    batch.add("drev_register_concept", (name, concept.table_name, keys or "id", parents))
    if getattr(concept, "_is_cte_backed", False) is True:
        batch.add("drev_mark_concept_synthetic", (name,))

    inherited = get_inherited_property_names(concept)
    failed = False
    for prop_name, prop in get_all_properties(concept).items():
        try:
            _add_member_rows(model, concept, str(prop_name), prop, inherited, batch)
        except Exception as error:  # noqa: BLE001 - one member never stops the others
            warn(f"WARNING: failed to register property {prop_name} on {name}: {error}")
            failed = True
    return failed


def get_all_properties(concept: Any, _path: tuple = ()) -> dict:
    """Member name to object: the ancestors' first (depth first), then the concept's own.

    A name met again keeps its first place and takes the later object, so an
    own declaration wins over an inherited one and a later parent over an
    earlier one. A cycle of `extends` contributes nothing the second time round.
    """
    if any(seen is concept for seen in _path):
        return {}
    path = (*_path, concept)
    merged: dict = {}
    for parent in concept.extends or ():
        merged.update(get_all_properties(parent, path))
    merged.update(concept.properties)
    return merged


def get_inherited_property_names(concept: Any, _path: tuple = ()) -> set:
    """The names every ancestor of `concept` declares or inherits itself."""
    if any(seen is concept for seen in _path):
        return set()
    path = (*_path, concept)
    names: set = set()
    for parent in concept.extends or ():
        names.update(parent.properties)
        names.update(get_inherited_property_names(parent, path))
    return names


def _add_member_rows(
    model: Any, concept: Any, prop_name: str, prop: Any, inherited: set, batch: CatalogBatch
) -> None:
    name = concept._concept_name
    concept_to_concept = prop.is_concept_to_concept
    column = getattr(prop, "column_name", None)
    # A member this concept keeps in a value bridge of its own (a flag beside
    # an adopted table among them) is read there, whatever its table's columns.
    primitive_bridge = getattr(prop, "primitive_bridge_mapping", None)
    if primitive_bridge is not None:
        mapping = primitive_bridge(name)
        if isinstance(mapping, str) and mapping:
            batch.add("drev_register_relationship", (name, prop_name, "", mapping))
            return

    if (
        not concept_to_concept
        and not getattr(prop, "is_primitive_valued", False)
        and prop_name in inherited
        and column
        and not prop._column_exists(concept.table_name, column)
    ):
        # An inherited column the subtype's table lacks: the engine must not
        # be told the subtype can read it.
        return

    if not concept_to_concept:
        batch.add("drev_register_property", (name, prop_name, column))
        return

    target = getattr(prop, "target_concept_name", None)
    if target is None:
        target = prop.target_concept._concept_name
    mapped_to = prop.mapped_to
    if isinstance(mapped_to, ForeignKey):
        on_target = (
            isinstance(prop, Relationship)
            and not getattr(prop, "fk_on_source", False)
            and name != target
        )
        mapping = ("FKT:" if on_target else "FK:") + str(mapped_to.column_name)
    elif isinstance(mapped_to, JoinTable):
        mapping = _bridge_mapping(model, concept, prop_name, prop, target)
    else:
        mapping = f"FK:{column}"
    batch.add("drev_register_relationship", (name, prop_name, target, mapping))

    for own_property in getattr(prop, "properties", None) or {}:
        batch.add("drev_register_relationship_property", (prop_name, str(own_property)))
    for algebraic in getattr(prop, "_algebraic_properties", None) or ():
        batch.add("drev_register_relationship_property", (prop_name, str(algebraic)))


def _bridge_mapping(model: Any, concept: Any, prop_name: str, prop: Any, target: str) -> str:
    """The "JT:" mapping of a bridge, its unstated key formats resolved and written back."""
    name = concept._concept_name
    bridge_for = getattr(prop, "bridge_for", None)
    bridge = bridge_for(name) if bridge_for is not None else prop.mapped_to
    source = getattr(prop, "source_concept_name", None) or name
    resolved = resolve_bridge_qualification(model, bridge, source, target)
    if resolved is not bridge:
        records = getattr(prop, "_concept_bridges", None)
        if records and name in records:
            records[name] = resolved
        if prop.mapped_to is bridge:
            prop.mapped_to = resolved

    if isinstance(prop, Relationship):
        value_column = None
        if getattr(prop, "value_type", None) is not None:
            value_column = prop.value_column_name or "value"
    else:
        value_column = None
        if getattr(prop, "target_type", None) is not None:
            value_column = getattr(prop, "column_name", None) or prop_name
    return jt_mapping_string(resolved, value_col=value_column)
