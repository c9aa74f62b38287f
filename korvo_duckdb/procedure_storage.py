"""Where a relation written by a procedure keeps its facts.

A procedure's statements write a relation's table directly, so before any SQL
is built the declared relation is resolved, from the in-memory model alone,
into a physical descriptor: the table and the columns that hold the subject's
key, the target and the value. The statement builders branch only on the
descriptor's kind and never look at the relation's mapping themselves.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import Relationship, is_flag_in_bridge
from korvo_duckdb.storage_mapping import ForeignKey, JoinTable

__all__ = ["COLUMN_KINDS", "BRIDGE_KINDS", "Physical", "resolve_relation_physical"]

# Written by updating one column of the rows a key selects.
COLUMN_KINDS = ("flag_column", "scalar_column", "fk_column")
# Written as rows of a bridge table.
BRIDGE_KINDS = ("join_table", "value_join_table", "weighted_join_table")


@dataclass
class Physical:
    """The storage of one relation; every name bare (unquoted).

    Column kinds carry `pk_col` and `value_col`; bridge kinds `src_col` and
    `tgt_col`, and the weighted bridge also `value_col`. `is_boolean` is only
    ever true for a flag column holding Booleans, decided from the declared type
    so that clearing a column needs no question to the database.
    `holds_flag` marks a value bridge keeping a flag (beside a table the library
    does not own): a row is the flag holding, so only TRUE values are written.
    `row_is_target` marks a foreign key kept on the target's table (holding the
    source's key): there the row changed is the target's and the value written
    the source's key.
    """

    kind: str
    table: str
    pk_col: str | None = None
    value_col: str | None = None
    src_col: str | None = None
    tgt_col: str | None = None
    is_boolean: bool = False
    row_is_target: bool = False
    holds_flag: bool = False


def _set(value: Any) -> bool:
    return value is not None


def _column_or_name(relation: Any) -> str:
    return getattr(relation, "column_name", None) or str(relation.name)


def _on_concept(kind: str, concept: Any, value_col: str, **extra: Any) -> Physical:
    return Physical(
        kind, concept.table_name, pk_col=get_pk_column(concept), value_col=value_col, **extra
    )


def _bridge(kind: str, mapping: JoinTable, value_col: str | None = None) -> Physical:
    return Physical(
        kind,
        mapping.table_name,
        src_col=mapping.source_key,
        tgt_col=mapping.target_key,
        value_col=value_col,
    )


def _resolve_relationship(rel: Relationship, model: Any) -> Physical:
    if getattr(rel, "is_concept_to_concept", False) and _set(getattr(rel, "value_type", None)):
        if not isinstance(rel.mapped_to, JoinTable):
            raise ValueError(
                f"Weighted-binary relationship {str(rel.name)!r} must be JoinTable-mapped for "
                "procedural DML -- weighted-binary relations are always JoinTable-backed."
            )
        return _bridge("weighted_join_table", rel.mapped_to, rel.value_column_name or "value")
    mapping = rel.mapped_to
    bridge_mapping = getattr(rel, "primitive_bridge_mapping", None)
    if callable(bridge_mapping) and bridge_mapping():
        bridge = _bridge("value_join_table", mapping)
        bridge.holds_flag = is_flag_in_bridge(rel)
        return bridge
    if isinstance(mapping, JoinTable):
        return _bridge("join_table", mapping)
    if rel.target_concept_name is None:
        concept = model._concepts[rel.source_concept_name]
        target_type = getattr(rel, "target_type", None)
        boolean = _set(target_type) and getattr(target_type, "sql_type", None) == "BOOLEAN"
        return _on_concept("flag_column", concept, _column_or_name(rel), is_boolean=boolean)
    if isinstance(mapping, ForeignKey):
        owner = rel.source_concept_name if rel.fk_on_source else rel.target_concept_name
        return _on_concept(
            "fk_column",
            model._concepts[owner],
            mapping.column_name,
            row_is_target=not rel.fk_on_source,
        )
    return Physical(
        "join_table",
        f"rel_{rel.source_concept_name.lower()}_{rel.name}_{rel.target_concept_name.lower()}",
        src_col="source_id",
        tgt_col="target_id",
    )


def _resolve_property(prop: Property, model: Any) -> Physical:
    weighted = getattr(prop, "is_concept_to_concept", False)
    if weighted and _set(getattr(prop, "target_type", None)):
        if not isinstance(prop.mapped_to, JoinTable):
            raise ValueError(
                f"Weighted-binary property {str(prop.name)!r} must be JoinTable-mapped for "
                "procedural DML -- weighted-binary properties are always JoinTable-backed."
            )
        return _bridge("weighted_join_table", prop.mapped_to, _column_or_name(prop))
    if len(getattr(prop, "concepts_and_roles", None) or ()) > 2:
        raise ValueError(
            f"Ternary (edge-table) Property {str(prop.name)!r} is not yet supported by the "
            "procedural wendle DSL."
        )
    concept = None
    if prop.is_concept_to_concept:
        mapping = prop.mapped_to
        if isinstance(mapping, JoinTable):
            return _bridge("join_table", mapping)
        concept = model._concepts[prop.source_concept_name]
        column = mapping.column_name if isinstance(mapping, ForeignKey) else None
        return _on_concept("fk_column", concept, column or _column_or_name(prop))
    concept = model._concepts[prop.source_concept_name]
    return _on_concept("scalar_column", concept, _column_or_name(prop))


def resolve_relation_physical(relation: Any, model: Any) -> Physical:
    """The physical descriptor of `relation`, a declared `Relationship` or `Property`.

    Runs no SQL; a concept missing from the model's registry lets its `KeyError`
    through. Reference and call nodes are refused: pass the shared relation.
    """
    if isinstance(relation, Relationship):
        return _resolve_relationship(relation, model)
    if isinstance(relation, Property):
        return _resolve_property(relation, model)
    raise ValueError(f"Unsupported relation type for procedural DML: {type(relation).__name__}")
