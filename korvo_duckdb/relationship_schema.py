"""Storage of relationships in DuckDB, made per concept, and their catalog registrations.

A relationship gets one of four kinds of storage on each concept it is
synchronised against:

- a value bridge (``{Item} tagged {String:tag}``): a table of (entity key,
  value), one per concept, claimed by name on the model;
- a unary flag (``{Person} is adult``): a flag column on the concept's table
  and on its subtypes' tables; on a table the user's database held before
  the concept (adopted), which the library never alters, a value bridge of
  the library's own holding a row (key, TRUE) for each entity the flag holds;
- a key column, for a relationship mapped to a `ForeignKey`;
- a bridge table between two concepts: automatic (``rel_<source>_<name>_<target>``)
  or the `JoinTable` the user gave, with each end storing bare keys or the
  hierarchy-global "<Concept>:<key>" (`bridge_endpoint_key_sql`).

DDL runs at once through the model's connection; registrations are queued and
never fail a declaration. Everything here is repeatable: a second run for the
same concept changes nothing and queues the same registrations again.

>>> Person.works_for = model.Relationship(f"{Person} works for {Company}")  # doctest: +SKIP
>>> Person.works_for.bridge_for("Person").table_name  # doctest: +SKIP
'rel_person_works_for_company'
"""

from __future__ import annotations

import functools
import warnings
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.catalog_batch import forget_row, queue
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import concept_descendants
from korvo_duckdb.concept_schema import _resolve_concept_identity_sql_type as _key_type
from korvo_duckdb.declaration_ddl import (
    add_column_statements,
    names_cannot_fail,
    send,
    types_cannot_fail,
)
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.key_columns import get_pk_column as _pk_column
from korvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from korvo_duckdb.storage_mapping import (
    ForeignKey,
    JoinTable,
    bridge_endpoint_is_qualified,
    bridge_endpoint_key_sql,
    bridge_key_types,
    build_bridge_index_columns,
    index_col_ddl,
    index_col_keys,
    jt_mapping_string,
    locked_transaction,
    realign_auto_named_bridge_key_types,
    resolve_bridge_qualification,
)
from korvo_duckdb.types import resolve_sql_type

__all__ = [
    "check_bridge_columns",
    "flag_lives_beside",
    "propagate_to_descendants",
    "resolve_concept_mapping",
    "sync_primitive_bridge",
    "sync_relationship_schema",
]

_REGISTER_RELATIONSHIP = "drev_register_relationship"
_REGISTER_FK = "drev_register_fk"


def _fields(obj: Any) -> dict:
    # Concepts answer unknown attribute names by declaring members, so optional
    # fields are read from the instance itself.
    return getattr(obj, "__dict__", {})


def _is_synced(concept: Any) -> bool:
    return _fields(concept).get("_synced", True) is not False


def _warn(message: str) -> None:
    warnings.warn(message, UserWarning, stacklevel=4)


# --------------------------------------------------------------------------
# Entry
# --------------------------------------------------------------------------


def sync_relationship_schema(rel: Any, source_concept: Any) -> None:
    """Create or update `rel`'s storage on `source_concept` and queue its registration.

    A concept built without its table (`_synced` false), a model without a
    connection and a target concept not declared yet get no storage; the
    model's schema is marked dirty in every case. Errors of the DDL pass to
    the caller; registrations never raise.
    """
    model = getattr(rel, "model", None)
    if model is None:
        return
    compile_state_of(model).schema_changed()
    if not _is_synced(source_concept) or getattr(model, "con", None) is None:
        return
    if rel.target_concept_name is None and rel.is_primitive_valued:
        rel._sync_primitive_bridge(source_concept)
        for descendant in concept_descendants(source_concept):
            if _is_synced(descendant):
                rel._sync_primitive_bridge(descendant)
        rel._propagate_to_descendants(source_concept)
        return
    if rel.target_concept_name is None:
        _sync_unary_flag(rel, source_concept)
        return
    target_concept = model._concepts.get(rel.target_concept_name)
    if target_concept is None:
        return
    mapping, previous, automatic = resolve_concept_mapping(rel, source_concept, target_concept)
    if isinstance(mapping, ForeignKey):
        _sync_foreign_key(rel, source_concept, target_concept, mapping)
    elif isinstance(mapping, JoinTable):
        _sync_bridge_table(rel, source_concept, target_concept, mapping, previous, automatic)


# --------------------------------------------------------------------------
# Unary flags
# --------------------------------------------------------------------------


def _sync_unary_flag(rel: Any, source_concept: Any) -> None:
    con = rel.model.con
    column = str(rel.name) if getattr(rel, "name", None) else "unary_flag"
    sql_type = getattr(getattr(rel, "target_type", None), "sql_type", None) or "BOOLEAN"
    default = "false" if sql_type == "BOOLEAN" else "NULL"
    concepts = [c for c in [source_concept, *concept_descendants(source_concept)] if _is_synced(c)]
    beside = _flag_kept_beside(rel, concepts, column)
    for concept in concepts:
        if beside:
            sync_primitive_bridge(rel, concept)
            continue
        table = concept.table_name
        if rel._column_exists(table, column):
            continue
        validate_sql_type_name(sql_type, context=f"{table}.{column}")
        q_table, q_column = quote_identifier(table), quote_identifier(column)
        con.execute(
            f"ALTER TABLE {q_table} ADD COLUMN {q_column} {sql_type} DEFAULT {default};"
        ).fetchall()
        con.execute(f"UPDATE {q_table} SET {q_column} = {default};").fetchall()
    rel._propagate_to_descendants(source_concept)


def _flag_kept_beside(rel: Any, concepts: list, column: str) -> bool:
    """Whether the flag `rel` is kept in value bridges on `concepts` rather than in columns.

    One storage for the whole hierarchy, so that loads and questions of any of
    its concepts find the flag where the others keep it: bridges once one
    concept has one, columns once the declaring concept's table has one, else
    bridges where an adopted table lacks the column.
    """
    if _fields(rel).get("_primitive_bridges"):
        return True
    declaring = rel.model._concepts.get(rel.source_concept_name)
    if (
        declaring is not None
        and _is_synced(declaring)
        and rel._column_exists(declaring.table_name, column)
    ):
        return False
    return any(
        flag_lives_beside(c) and not rel._column_exists(c.table_name, column) for c in concepts
    )


def flag_lives_beside(concept: Any) -> bool:
    """Whether a flag on `concept` lacking a column is kept in a value bridge of its own.

    An adopted table keeps exactly the columns its owner gave it, so that the
    owner's own statements (``INSERT INTO stops VALUES (3, 1)``) go on working.
    A column the table already has (the owner's, or one made when the library
    created the table) is used as it is.
    """
    return _fields(concept).get("_table_pre_existed") is True


# --------------------------------------------------------------------------
# Mapping resolution
# --------------------------------------------------------------------------


def resolve_concept_mapping(rel: Any, source_concept: Any, target_concept: Any) -> tuple:
    """The mapping `source_concept` uses, the bridge it used before, and whether it is automatic.

    A mapping the user gave is kept for the whole hierarchy, its unstated key
    formats derived anew. Otherwise the concept gets an automatic bridge,
    recorded in `_concept_bridges`; a qualified source shares the declaring
    concept's table. The second item is the concept's previous `JoinTable`
    when its table name changed (its rows are to be carried over), else None.
    """
    model = rel.model
    if rel._custom_mapping and rel.mapped_to is not None:
        rel.mapped_to = resolve_bridge_qualification(
            model, rel.mapped_to, rel.source_concept_name, rel.target_concept_name
        )
        return rel.mapped_to, None, False

    source_qualified = bridge_endpoint_is_qualified(model, rel.source_concept_name)
    owner = source_concept
    declared_source = model._concepts.get(rel.source_concept_name)
    if source_qualified and declared_source is not None:
        owner = declared_source
    table = f"rel_{owner.table_name.lower()}_{rel.name}_{target_concept.table_name.lower()}"
    bridge = JoinTable(
        table,
        "source_id",
        "target_id",
        source_qualified=source_qualified,
        target_qualified=bridge_endpoint_is_qualified(model, rel.target_concept_name),
    )
    records = getattr(rel, "_concept_bridges", None)
    if records is None:
        records = {}
        rel._concept_bridges = records
    concept_name = source_concept._concept_name
    previous = records.get(concept_name)
    if previous is None or getattr(previous, "table_name", None) == table:
        previous = None
    records[concept_name] = bridge
    _reflag_shared_entries(rel, records, concept_name, bridge)
    if concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = bridge
    return bridge, previous, True


def _reflag_shared_entries(rel: Any, records: dict, concept_name: str, bridge: JoinTable) -> None:
    """Make every concept that writes `bridge`'s table agree on its key format."""
    for other_name, entry in list(records.items()):
        if other_name == concept_name or getattr(entry, "table_name", None) != bridge.table_name:
            continue
        same_source = bool(getattr(entry, "source_qualified", False)) == bool(
            bridge.source_qualified
        )
        same_target = bool(getattr(entry, "target_qualified", False)) == bool(
            bridge.target_qualified
        )
        if same_source and same_target:
            continue
        replacement = JoinTable(
            entry.table_name,
            entry.source_key,
            entry.target_key,
            source_qualified=bridge.source_qualified,
            target_qualified=bridge.target_qualified,
            index_keys=list(getattr(entry, "index_keys", None) or []),
        )
        records[other_name] = replacement
        if getattr(rel.mapped_to, "table_name", None) == bridge.table_name:
            rel.mapped_to = replacement


# --------------------------------------------------------------------------
# Key columns
# --------------------------------------------------------------------------


def _sync_foreign_key(
    rel: Any, source_concept: Any, target_concept: Any, mapping: ForeignKey
) -> None:
    model = rel.model
    column = mapping.column_name
    if rel.fk_on_source:
        holder, referenced = source_concept, target_concept
    else:
        holder, referenced = target_concept, source_concept
    key_type = _key_type(referenced)
    if not rel._column_exists(holder.table_name, column):
        validate_sql_type_name(key_type, context=f"{holder.table_name}.{column}")
        statement, rerun = add_column_statements(holder.table_name, column, key_type)
        send(
            model,
            statement,
            _declaration_of(rel),
            functools.partial(
                _take_back_storage, rel, source_concept, holder.table_name, (column,)
            ),
            rerun=rerun,
            queueable=types_cannot_fail((key_type,))
            and names_cannot_fail((holder.table_name, column))
            and column_cache.created_by_library(model, holder.table_name),
            added_column=(holder.table_name, column),
        )
    key_column = _pk_column(referenced)
    try:
        queue(model, _REGISTER_FK, (holder.table_name, column, referenced.table_name, key_column))
    except Exception:  # noqa: BLE001, S110 - a declaration never fails on its registration
        pass
    try:
        if rel.fk_on_source or source_concept._concept_name == rel.target_concept_name:
            prefix = "FK:"
        else:
            prefix = "FKT:"
        mapping_string = prefix + str(mapping.column_name)
        queue(
            model,
            _REGISTER_RELATIONSHIP,
            (source_concept._concept_name, str(rel.name), rel.target_concept_name, mapping_string),
        )
    except Exception:  # noqa: BLE001, S110 - a declaration never fails on its registration
        pass


# --------------------------------------------------------------------------
# Bridges between concepts
# --------------------------------------------------------------------------


def check_bridge_columns(rel: Any, source_concept: Any) -> None:
    """Refuse, while `rel` is being declared, bridge columns its storage could not make.

    An automatic bridge is made only once the relationship is bound to its
    name; an index role that collides with a key or the value, or a value type
    with no SQL type, is refused here all the same, before anything is stored.
    """
    target_concept = rel.model._concepts.get(rel.target_concept_name)
    target_table = getattr(target_concept, "table_name", None) or rel.target_concept_name
    table = f"rel_{source_concept.table_name.lower()}_{rel.name}_{str(target_table).lower()}"
    build_bridge_index_columns(
        rel, table, None, reserved=("source_id", "target_id", rel.value_column_name)
    )
    if rel.value_type is not None:
        value_column = rel.value_column_name or "value"
        validate_sql_type_name(resolve_sql_type(rel.value_type), context=f"{table}.{value_column}")


def _sync_bridge_table(
    rel: Any,
    source_concept: Any,
    target_concept: Any,
    mapping: JoinTable,
    previous: JoinTable | None,
    automatic: bool,
) -> None:
    model = rel.model
    table, source_key, target_key = mapping.table_name, mapping.source_key, mapping.target_key
    q_table, q_source, q_target = (
        quote_identifier(table),
        quote_identifier(source_key),
        quote_identifier(target_key),
    )
    source_qualified = bool(getattr(mapping, "source_qualified", False))
    target_qualified = bool(getattr(mapping, "target_qualified", False))
    source_type, target_type = bridge_key_types(mapping, source_concept, target_concept)
    index_columns = build_bridge_index_columns(
        rel, table, mapping, reserved=(source_key, target_key, rel.value_column_name)
    )

    keys = f"{q_source} {source_type}, {q_target} {target_type}"
    value_column = None
    if rel.value_type is not None:
        value_column = rel.value_column_name or "value"
        value_type = resolve_sql_type(rel.value_type)
        validate_sql_type_name(value_type, context=f"{table}.{value_column}")
        body = (
            f"{keys}, {index_col_ddl(index_columns)}{quote_identifier(value_column)} "
            f"{value_type}, PRIMARY KEY ({q_source}, {q_target}{index_col_keys(index_columns)})"
        )
    elif len(rel.concepts_and_roles) == 3:
        body = (
            f"{q_source} {source_type}, field_1 VARCHAR, {q_target} {target_type}, "
            f"PRIMARY KEY ({q_source}, field_1, {q_target})"
        )
    else:
        body = f"{keys}, PRIMARY KEY ({q_source}, {q_target})"

    key_types = {source_key: source_type, target_key: target_type}
    if automatic:
        # A table the user named is theirs: never dropped, whatever its key types.
        realign_auto_named_bridge_key_types(
            model,
            table,
            key_types,
            {source_key: rel.source_concept_name, target_key: rel.target_concept_name},
        )
    # A bridge already in place is left as it is, as CREATE TABLE IF NOT EXISTS
    # would leave it; only a new one is created, and remembered with its key types.
    if not column_cache.table_exists(model, table):
        column_types = [source_type, target_type]
        if value_column is not None:
            column_types.append(value_type)
        send(
            model,
            f"CREATE TABLE IF NOT EXISTS {q_table} ({body});",
            _declaration_of(rel),
            functools.partial(
                _take_back_storage, rel, source_concept, table, (source_key, target_key)
            ),
            queueable=not index_columns
            and types_cannot_fail(column_types)
            and names_cannot_fail((table, source_key, target_key, value_column or "value")),
        )
        column_cache.note_table_created(model, table, column_types=key_types)
    if previous is not None and previous.table_name:
        _carry_bridge_rows(rel, source_concept, target_concept, previous, mapping)
    rel._propagate_to_descendants(source_concept)
    source_pk, target_pk = _pk_column(source_concept), _pk_column(target_concept)

    try:
        if not source_qualified:
            queue(model, _REGISTER_FK, (table, source_key, source_concept.table_name, source_pk))
        if not target_qualified:
            queue(model, _REGISTER_FK, (table, target_key, target_concept.table_name, target_pk))
    except Exception:  # noqa: BLE001, S110 - a declaration never fails on its registration
        pass
    try:
        queue(
            model,
            _REGISTER_RELATIONSHIP,
            (
                source_concept._concept_name,
                str(rel.name),
                rel.target_concept_name,
                jt_mapping_string(mapping, value_col=value_column),
            ),
        )
    except Exception:  # noqa: BLE001, S110 - a declaration never fails on its registration
        pass


def _declaration_of(rel: Any) -> str:
    return f"Relationship({getattr(rel, 'fstring', str(rel))!r})"


def _take_back_storage(
    rel: Any, source_concept: Any, table: str, columns: tuple[str, ...], error: Exception
) -> bool:
    """The queued DDL of `rel`'s storage was refused: what it queued for the
    engine's catalog over that storage is taken back."""
    model = rel.model
    forget_row(model, _REGISTER_RELATIONSHIP, (source_concept._concept_name, str(rel.name)))
    for key in columns:
        forget_row(model, _REGISTER_FK, (table, key))
    compile_state_of(model).schema_changed()
    return True


_COLUMNS_SQL = (
    "SELECT column_name FROM information_schema.columns WHERE table_name = ? "
    "ORDER BY ordinal_position"
)


def _table_columns(con: Any, table: str) -> list[str]:
    return [row[0] for row in con.execute(_COLUMNS_SQL, [table]).fetchall()]


def _carried_key(column: str, was_qualified: Any, now_qualified: Any, concept_name: str) -> tuple:
    """The SELECT expression that writes an old key in the new format, and its row filter."""
    quoted = quote_identifier(column)
    if bool(was_qualified) == bool(now_qualified):
        return quoted, None
    if now_qualified:
        return bridge_endpoint_key_sql(quoted, concept_name, True), None
    prefix = bridge_endpoint_key_sql("''", concept_name, True)
    # Only this concept's keys can be written bare; other subtypes' rows stay behind.
    return f"substr({quoted}, length({prefix}) + 1)", f"starts_with({quoted}, {prefix})"


def _carry_bridge_rows(
    rel: Any, source_concept: Any, target_concept: Any, previous: JoinTable, mapping: JoinTable
) -> None:
    """Copy the rows of the concept's previous bridge into its new one, keys in the new format.

    The previous table stays. A copy that cannot be made is reported, not raised.
    """
    con = rel.model.con
    old, new = previous.table_name, mapping.table_name
    try:
        old_columns = _table_columns(con, old)
        if not old_columns:
            return
        new_columns = _table_columns(con, new)
        if sorted(c.lower() for c in old_columns) != sorted(c.lower() for c in new_columns):
            raise ValueError(
                f"its columns {old_columns} do not match the new table's {new_columns}"
            )
        ends = {
            mapping.source_key.lower(): (
                previous.source_qualified,
                mapping.source_qualified,
                source_concept._concept_name,
            ),
            mapping.target_key.lower(): (
                previous.target_qualified,
                mapping.target_qualified,
                target_concept._concept_name,
            ),
        }
        selected, filters = [], []
        for column in new_columns:
            if column.lower() in ends:
                expression, condition = _carried_key(column, *ends[column.lower()])
                if condition:
                    filters.append(condition)
            else:
                expression = quote_identifier(column)
            selected.append(expression)
        where = f" WHERE {' AND '.join(filters)}" if filters else ""
        con.execute(
            f"INSERT OR IGNORE INTO {quote_identifier(new)} "
            f"({', '.join(quote_identifier(c) for c in new_columns)}) "
            f"SELECT {', '.join(selected)} FROM {quote_identifier(old)}{where};"
        ).fetchall()
    except Exception as error:  # noqa: BLE001 - the new bridge stands; the user is told
        _warn(
            f"drev: relationship {str(rel.name)!r} on {source_concept._concept_name!r} now "
            f"stores its pairs in {new!r}, but the rows of its previous bridge {old!r} could "
            f"not be carried over ({error}). They are still in {old!r}; copy them yourself."
        )


# --------------------------------------------------------------------------
# Value bridges
# --------------------------------------------------------------------------


def sync_primitive_bridge(rel: Any, source_concept: Any) -> None:
    """Create `rel`'s value bridge on `source_concept`, move it from a previous name, register it.

    An automatic bridge ``rel_<table>_<name>`` is claimed on the model by one
    relationship; another relationship of the same name on the concept is
    refused. A concept with a composite key is refused: its entities cannot be
    told apart by one source column.
    """
    name = getattr(rel, "name", None)
    if not name:
        return
    model = rel.model
    concept_name = source_concept._concept_name
    source_key, value_column = "source_id", str(name)
    claims = None
    mapped = rel.mapped_to
    if rel._custom_mapping and isinstance(mapped, JoinTable):
        table = mapped.table_name
        source_key = mapped.source_key or "source_id"
        value_column = mapped.target_key or str(name)
    else:
        table = f"rel_{source_concept.table_name.lower()}_{str(name).lower()}"
        claims = _fields(model).get("_primitive_bridge_names")
        if claims is None:
            claims = {}
            model._primitive_bridge_names = claims
        holder = claims.get(table)
        if holder is not None and holder is not rel:
            raise ValueError(
                f"Relationship {str(name)!r} on {concept_name!r} would reuse the auto-named "
                f"bridge table {table!r}, which another relationship already claims. Two "
                "relationships over the same concept with the same value-role name cannot "
                "share one table -- that is how one silently overwrote the other before. Give "
                "at least one an explicit mapped_to=JoinTable(table_name, 'source_id', "
                "value_column)."
            )
    value_type = getattr(getattr(rel, "target_type", None), "sql_type", None) or "VARCHAR"
    key_names = list(_fields(source_concept).get("primary_keys") or []) or list(
        _fields(source_concept).get("identify_by") or {}
    )
    if len(key_names) > 1:
        raise ValueError(
            f"Relationship {str(name)!r} on {concept_name!r} is a relationship to a primitive, "
            "which is stored in a bridge table keyed by a single source column -- but "
            f"{concept_name!r} has a composite primary key {tuple(key_names)!r}. Collapsing it "
            "to its first column would let two different entities share one key and read back "
            "each other's values. Give the concept a single-column identity, or model this as "
            "a concept-to-concept relationship."
        )
    key_type = _key_type(source_concept)
    validate_sql_type_name(key_type, context=f"{table}.{source_key}")
    validate_sql_type_name(value_type, context=f"{table}.{value_column}")
    q_table, q_source, q_value = (
        quote_identifier(table),
        quote_identifier(source_key),
        quote_identifier(value_column),
    )
    bridges = getattr(rel, "_primitive_bridges", None)
    if bridges is None:
        bridges = {}
        rel._primitive_bridges = bridges
    previous = bridges.get(concept_name)
    previous_table = getattr(previous, "table_name", None)
    move_from = previous_table if previous_table and previous_table != table else None
    index_columns = build_bridge_index_columns(rel, table, reserved=(source_key, value_column))
    if index_columns:
        key_list = q_source + index_col_keys(index_columns)
    else:
        key_list = f"{q_source}, {q_value}"
    model.con.execute(
        f"CREATE TABLE IF NOT EXISTS {q_table} ({q_source} {key_type}, "
        f"{index_col_ddl(index_columns)}{q_value} {value_type}, PRIMARY KEY ({key_list}));"
    ).fetchall()
    if claims is not None:
        # Claimed only now that every refusal has passed and the table exists.
        claims[table] = rel
    if move_from:
        _move_value_bridge(rel, source_concept, move_from, table)

    entry = JoinTable(table, source_key, value_column, index_keys=[c for c, _ in index_columns])
    bridges[concept_name] = entry
    if concept_name == rel.source_concept_name or not isinstance(rel.mapped_to, JoinTable):
        rel.mapped_to = entry
    try:
        queue(
            model,
            _REGISTER_RELATIONSHIP,
            (concept_name, str(name), "", rel.primitive_bridge_mapping(concept_name)),
        )
    except Exception:  # noqa: BLE001, S110 - a declaration never fails on its registration
        pass


class _CopyFailed(Exception):
    """Carrying a value bridge's rows over failed; the previous table is kept."""


def _move_value_bridge(rel: Any, source_concept: Any, old: str, new: str) -> None:
    """Carry the rows of `old` into `new`, and drop `old` only when every row arrived.

    Copy, check and drop run under one hold of the statement lock in one
    transaction, so no row written to `old` in between is dropped unseen. A
    row the new table refused (its key holds another value there) keeps the old
    table and its claim alive, and the user is warned.
    """
    model = rel.model
    con = model.con
    q_old, q_new = quote_identifier(old), quote_identifier(new)
    left_behind = 0
    try:
        with locked_transaction(con):
            try:
                con.execute(f"INSERT OR IGNORE INTO {q_new} SELECT * FROM {q_old};").fetchall()
                left_behind = con.execute(
                    f"SELECT count(*) FROM (SELECT * FROM {q_old} EXCEPT SELECT * FROM {q_new})"
                ).fetchall()[0][0]
            except Exception as error:
                raise _CopyFailed(str(error)) from error
            if not left_behind:
                con.execute(f"DROP TABLE IF EXISTS {q_old};").fetchall()
    except _CopyFailed as failed:
        _warn(
            f"drev: relationship {str(rel.name)!r} on {source_concept._concept_name!r} moved "
            f"to the bridge table {new!r}, but the rows of {old!r} could not be copied "
            f"({failed}). {old!r} is kept with its rows; copy them yourself."
        )
        return
    if left_behind:
        _warn(
            f"drev: relationship {str(rel.name)!r} on {source_concept._concept_name!r} moved "
            f"to the bridge table {new!r}, but {left_behind} row(s) of {old!r} conflict with "
            f"rows already there and were not copied. {old!r} is kept with all its rows; "
            "reconcile the two tables yourself."
        )
        return
    claims = _fields(model).get("_primitive_bridge_names")
    if claims is not None and claims.get(old) is rel:
        del claims[old]


# --------------------------------------------------------------------------
# Subtypes
# --------------------------------------------------------------------------


def propagate_to_descendants(rel: Any, source_concept: Any) -> None:
    """Make `rel` a member of every existing subtype of `source_concept` that has none of its name.

    No storage is made here; a subtype that already has a member of the name
    keeps it.
    """
    name = getattr(rel, "name", None)
    if not name or _fields(rel).get("_propagating"):
        return
    key = str(name)
    rel._propagating = True
    try:
        for concept in concept_descendants(source_concept):
            if key not in concept.properties:
                concept.properties[key] = rel
                setattr(concept, key, PropertyReference(concept, key, rel))
    finally:
        rel._propagating = False
