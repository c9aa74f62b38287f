"""Storage of properties: value and key columns, weighted-binary bridges, subtypes.

`sync_property_schema` gives a declared property its storage for one concept and
queues the engine registrations that describe it:

- a plain property gets a value column on the concept's table;
- a concept-valued property gets a foreign-key column holding the target's key;
- a weighted-binary property (two concepts and a value) gets a bridge table;
- every existing subtype of the concept gets the same column and registrations.

Adding what is missing is best effort (a declaration should not fail because a
column could not be added), but a column or bridge that is still missing after
the attempt is never registered and the run does not report completion: the
caller tries again at the next synchronisation and the user is warned.

Three guards hold at every place a property column is created: a single
foreign-key column cannot reference a composite identity, an identity key is
never added to a table the library did not create, and ``required=True``
becomes a real NOT NULL constraint.

>>> sync_property_schema(Order.properties["total"], Order)  # doctest: +SKIP
True
"""

from __future__ import annotations

import difflib
import functools
import warnings
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.catalog_batch import forget_row, queue
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept_helpers import concept_descendants
from korvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from korvo_duckdb.declaration_ddl import (
    add_column_statements,
    names_cannot_fail,
    send,
    types_cannot_fail,
)
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.sql_text import quote_identifier, validate_sql_type_name
from korvo_duckdb.storage_mapping import (
    ForeignKey,
    JoinTable,
    bridge_key_types,
    build_bridge_index_columns,
    index_col_ddl,
    index_col_keys,
    jt_mapping_string,
    resolve_bridge_qualification,
)
from korvo_duckdb.types import resolve_sql_type

__all__ = [
    "apply_required_not_null",
    "stored_column_type",
    "sync_property_schema",
]

_NULL_ROWS_HINT = (
    " The usual cause is that the column already contains NULL rows -- declare the "
    "property before loading data, or fix the rows that have no value for it."
)


# --------------------------------------------------------------------------
# The synchronisation
# --------------------------------------------------------------------------


def sync_property_schema(prop: Any, source_concept: Any) -> bool | None:
    """Create or adopt `prop`'s storage on `source_concept` and its subtypes; queue registrations.

    True when every column or table the property needs exists and has been
    registered; None when nothing could be done yet (the concept is not synced,
    the model has no connection, or the target concept is not declared); False
    when some storage is still missing after its DDL failed (a "drev: " warning
    says which). Only a true result may be recorded as completed.
    """
    if getattr(source_concept, "_synced", True) is False:
        return None
    model = prop.model
    if getattr(model, "con", None) is None:
        # Nowhere to keep storage yet; nothing is done, so nothing is recorded.
        return None
    target_concept = None
    pk_type: str | None = None
    sql_type: str | None = None
    if prop.is_concept_to_concept:
        target_concept = model._concepts.get(prop.target_concept_name)
        if target_concept is None:
            return None
        has_value = getattr(prop, "target_type", None) is not None
        if not (getattr(prop, "_custom_mapping", False) and prop.mapped_to is not None):
            if has_value:
                raise ValueError(
                    f"Property {prop.name!r} (source {prop.source_concept_name!r}, target "
                    f"{prop.target_concept_name!r}) is a weighted-binary property (2 concepts "
                    "+ 1 value) and needs an explicit mapped_to=JoinTable(table_name, src_key, "
                    "tgt_key) -- auto-naming isn't safe here since multiple weighted properties "
                    "often share the same value-role name."
                )
            prop.mapped_to = ForeignKey(prop.column_name)
        mapping = prop.mapped_to
        if isinstance(mapping, ForeignKey):
            pk_type, stored = _sync_foreign_key_column(prop, source_concept, target_concept)
        elif isinstance(mapping, JoinTable):
            stored = _sync_bridge(prop, source_concept, target_concept, has_value)
        else:
            raise ValueError(
                f"Property {prop.name!r} (source {prop.source_concept_name!r}, target "
                f"{prop.target_concept_name!r}) has an unrecognized mapped_to "
                f"({type(mapping).__name__}: {mapping!r}) -- expected a ForeignKey or "
                "JoinTable instance."
            )
    else:
        sql_type, stored = _sync_value_column(prop, source_concept)
    if stored:
        _queue_member_registration(prop, source_concept)
    subtypes_stored = _propagate_to_subtypes(prop, source_concept, pk_type, sql_type)
    return stored and subtypes_stored


def _sync_foreign_key_column(
    prop: Any, source_concept: Any, target_concept: Any
) -> tuple[str, bool]:
    """The key column on the source table; returns its type and whether it exists."""
    table = source_concept.table_name
    col_name = prop.mapped_to.column_name
    _raise_if_single_column_fk_targets_composite_identity(prop, target_concept, col_name)
    pk_type = _resolve_concept_identity_sql_type(target_concept)
    present = prop._column_exists(table, col_name)
    if not present:
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
        present = _add_column(prop, source_concept, table, col_name, pk_type)
    # Before the key is queued: the engine records whether its column is NOT
    # NULL, and this statement also issues everything queued so far.
    apply_required_not_null(prop, table, col_name)
    if not present:
        return pk_type, False
    target_pk = get_pk_column(target_concept)
    try:
        queue(
            prop.model,
            "drev_register_fk",
            (table, col_name, target_concept.table_name, target_pk),
        )
    except Exception:  # noqa: BLE001, S110 - a refused key is recorded by the batch
        pass
    return pk_type, True


def _sync_value_column(prop: Any, source_concept: Any) -> tuple[str, bool]:
    """The value column on the source table; returns its type and whether it exists."""
    table = source_concept.table_name
    col_name = prop.column_name
    sql_type = resolve_sql_type(getattr(prop, "target_type", None))
    present = prop._column_exists(table, col_name)
    if not present:
        _raise_if_phantom_identity_column(prop, source_concept, source_concept, col_name)
        present = _add_column(prop, source_concept, table, col_name, sql_type)
        if present:
            _note_stored_type(prop, table, col_name, sql_type)
    apply_required_not_null(prop, table, col_name)
    return sql_type, present


_COLUMN_TYPE_SQL = (
    "SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND lower(column_name) = ?"
)


def _column_type(model: Any, table: str, column: str) -> str | None:
    """The type DuckDB gives `table`'s `column`, or None when it cannot be read."""
    try:
        found = model.con.execute(_COLUMN_TYPE_SQL, [table, column.lower()]).fetchall()
    except Exception:  # noqa: BLE001 - an unreadable column is judged by its declaration
        return None
    return str(found[0][0]) if len(found) == 1 else None


def _note_stored_type(prop: Any, table: str, column: str, sql_type: str | None) -> None:
    prop.__dict__.setdefault("_stored_column_types", {})[(table, column)] = sql_type


def stored_column_type(prop: Any) -> str | None:
    """The SQL type of the column that really holds `prop`'s values on its own concept.

    A column the property made has its declared type; one it found (an adopted
    table, another model's declaration) is asked once, on first need, as the
    caller's statements are. None when it cannot be read.
    """
    model = getattr(prop, "model", None)
    concept = getattr(model, "_concepts", {}).get(prop.__dict__.get("source_concept_name"))
    table = getattr(concept, "table_name", None)
    column = prop.__dict__.get("column_name")
    if not table or not column:
        return None
    known = prop.__dict__.get("_stored_column_types") or {}
    if (table, column) not in known:
        _note_stored_type(prop, table, column, _column_type(model, table, column))
    return prop.__dict__["_stored_column_types"][(table, column)]


def _queue_member_registration(prop: Any, concept: Any) -> None:
    """Register the property as a member of `concept`; never fails the declaration."""
    try:
        mapping = prop.mapped_to
        if prop.is_concept_to_concept and isinstance(mapping, ForeignKey):
            mapping_text = "FK:" + mapping.column_name
        elif prop.is_concept_to_concept and isinstance(mapping, JoinTable):
            value_col = None
            if getattr(prop, "target_type", None) is not None:
                value_col = prop.column_name or prop.name
            mapping_text = jt_mapping_string(mapping, value_col=value_col)
        elif not prop.is_concept_to_concept:
            queue(
                prop.model,
                "drev_register_property",
                (concept._concept_name, prop.name, prop.column_name),
            )
            return
        else:
            return
        queue(
            prop.model,
            "drev_register_relationship",
            (concept._concept_name, prop.name, prop.target_concept_name, mapping_text),
        )
    except Exception:  # noqa: BLE001, S110 - registrations never fail a declaration
        pass


# --------------------------------------------------------------------------
# DDL that may fail
# --------------------------------------------------------------------------


def _add_column(prop: Any, owner: Any, table: str, col_name: str, sql_type: str) -> bool:
    """ADD COLUMN `col_name` to `owner`'s table; whether the table has the column afterwards.

    A failed statement is not an error of the declaration, but the column is
    then looked up afresh: when it is still missing the caller registers
    nothing for it, and a warning names the table, the column and the cause.
    A statement sure to run is queued on the model's connection (a refusal
    when it is sent is handled alike, by `_queued_column_refused`).
    """
    sure_type = types_cannot_fail((sql_type,))
    if not sure_type:
        validate_sql_type_name(sql_type, context=f"{table}.{col_name}")
    statement, rerun = add_column_statements(table, col_name, sql_type)
    model = prop.model
    queueable = sure_type and column_cache.created_by_library(model, table)
    try:
        send(
            model,
            statement,
            f"Property({getattr(prop, 'fstring', prop.name)!r})",
            functools.partial(_queued_column_refused, prop, owner, table, col_name),
            rerun=rerun,
            queueable=queueable and names_cannot_fail((table, col_name)),
            added_column=(table, col_name),
        )
        return True
    except Exception as error:  # noqa: BLE001 - best effort; checked just below
        cause = error
    if _column_present_now(prop, table, col_name):
        return True
    _warn_storage_missing(
        prop, f"column {table!r}.{col_name!r}", f"ALTER TABLE ... ADD COLUMN failed: {cause}"
    )
    return False


def _queued_column_refused(
    prop: Any, owner: Any, table: str, col_name: str, error: Exception
) -> bool:
    """A queued ADD COLUMN was refused: the property registers nothing for `owner`
    and tries again at its next synchronisation; a warning says why."""
    model, name = prop.model, prop.name
    owner_name = getattr(owner, "_concept_name", None)
    forget_row(model, "drev_register_property", (owner_name, name))
    forget_row(model, "drev_register_relationship", (owner_name, name))
    forget_row(model, "drev_register_fk", (table, col_name))
    forget_row(model, "drev_register_fk_of_new_table", (table, col_name))
    prop.__dict__.pop("_completed_sync_signature", None)
    compile_state_of(model).schema_changed()
    _warn_storage_missing(
        prop, f"column {table!r}.{col_name!r}", f"ALTER TABLE ... ADD COLUMN failed: {error}"
    )
    return False


def _column_present_now(prop: Any, table: str, col_name: str) -> bool:
    # The cached answer predates the failed statement; read the table again.
    try:
        column_cache.invalidate(prop.model, table)
    except Exception:  # noqa: BLE001, S110 - the lookup below reads afresh anyway when it can
        pass
    return prop._column_exists(table, col_name)


def _table_present_now(prop: Any, table: str) -> bool:
    try:
        column_cache.invalidate(prop.model, table)
        return column_cache.get_columns(prop.model, table) is not None
    except Exception:  # noqa: BLE001 - an unreadable table counts as missing
        return False


def _warn_storage_missing(prop: Any, what: str, cause: str) -> None:
    warnings.warn(
        f"drev: property {prop.name!r} of {prop.source_concept_name!r} has no storage: "
        f"{what} is missing ({cause}). Nothing is registered for it, and the next "
        "synchronisation of the property tries again; queries that read it fail until "
        "the table can take the column.",
        UserWarning,
        stacklevel=2,
    )


# --------------------------------------------------------------------------
# Weighted-binary bridges
# --------------------------------------------------------------------------


def _sync_bridge(prop: Any, source_concept: Any, target_concept: Any, has_value: bool) -> bool:
    """The bridge table of a `JoinTable`-mapped property; whether it exists afterwards.

    `prop.mapped_to` is left holding the mapping with its qualification flags
    settled and its index columns recorded, which the relationship
    registration then describes.
    """
    model = prop.model
    prop.mapped_to = resolve_bridge_qualification(
        model, prop.mapped_to, prop.source_concept_name, prop.target_concept_name
    )
    mapping = prop.mapped_to
    tbl, src_key, tgt_key = mapping.table_name, mapping.source_key, mapping.target_key
    q_tbl, q_src_key, q_tgt_key = (quote_identifier(n) for n in (tbl, src_key, tgt_key))
    src_qualified = bool(getattr(mapping, "source_qualified", False))
    tgt_qualified = bool(getattr(mapping, "target_qualified", False))
    src_pk_type, tgt_pk_type = bridge_key_types(mapping, source_concept, target_concept)
    index_cols = build_bridge_index_columns(
        prop,
        tbl,
        mapping,
        reserved=(src_key, tgt_key, getattr(prop, "value_column_name", None)),
    )
    keys = f"PRIMARY KEY ({q_src_key}, {q_tgt_key}{index_col_keys(index_cols)})"
    value_col_name = None
    if has_value:
        value_col_name = prop.column_name or prop.name
        value_sql_type = resolve_sql_type(prop.target_type)
        validate_sql_type_name(value_sql_type, context=f"{tbl}.{value_col_name}")
        columns = (
            f"{q_src_key} {src_pk_type}, {q_tgt_key} {tgt_pk_type}, {index_col_ddl(index_cols)}"
            f"{quote_identifier(value_col_name)} {value_sql_type}"
        )
    else:
        index_columns = index_col_ddl(index_cols).removesuffix(", ")
        columns = f"{q_src_key} {src_pk_type}, {q_tgt_key} {tgt_pk_type}" + (
            f", {index_columns}" if index_columns else ""
        )
    create_sql = f"CREATE TABLE IF NOT EXISTS {q_tbl} ({columns}, {keys});"
    try:
        model.con.execute(create_sql).fetchall()
        present = True
    except Exception as error:  # noqa: BLE001 - best effort; checked just below
        present = _table_present_now(prop, tbl)
        if not present:
            _warn_storage_missing(prop, f"bridge table {tbl!r}", f"CREATE TABLE failed: {error}")
    if value_col_name is not None and prop._column_exists(tbl, value_col_name):
        apply_required_not_null(prop, tbl, value_col_name)
    source_pk = get_pk_column(source_concept)
    target_pk = get_pk_column(target_concept)
    if not present:
        return False
    # A subtype taking the property over shares its declaring concept's bridge:
    # pointing the source key at the subtype's table would misdescribe every
    # row the declaring concept's entities hold.
    declares = source_concept._concept_name == prop.source_concept_name
    try:
        if not src_qualified and declares:
            queue(model, "drev_register_fk", (tbl, src_key, source_concept.table_name, source_pk))
        if not tgt_qualified:
            queue(model, "drev_register_fk", (tbl, tgt_key, target_concept.table_name, target_pk))
    except Exception:  # noqa: BLE001, S110 - a refused key is recorded by the batch
        pass
    return True


# --------------------------------------------------------------------------
# Subtypes
# --------------------------------------------------------------------------


def _propagate_to_subtypes(
    prop: Any, source_concept: Any, pk_type: str | None, sql_type: str | None
) -> bool:
    """Give every existing subtype the property's column, member and registrations.

    Returns whether every subtype that needs a column has it. A subtype that
    already declares a member of the same name keeps its own.
    """
    descendants = concept_descendants(source_concept)
    if not descendants:
        return True
    model = prop.model
    all_stored = True
    for descendant in descendants:
        table = descendant.table_name
        column_ok = True
        if prop.is_concept_to_concept:
            if isinstance(prop.mapped_to, ForeignKey):
                col_name = prop.mapped_to.column_name
                if not prop._column_exists(table, col_name):
                    _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
                    column_ok = _add_column(prop, descendant, table, col_name, pk_type)
                if column_ok:
                    apply_required_not_null(prop, table, col_name)
                    target_concept = model._concepts.get(prop.target_concept_name)
                    if target_concept is not None:
                        target_pk = get_pk_column(target_concept)
                        try:
                            queue(
                                model,
                                "drev_register_fk",
                                (table, col_name, target_concept.table_name, target_pk),
                            )
                        except Exception:  # noqa: BLE001, S110 - recorded by the batch
                            pass
        else:
            col_name = prop.column_name
            if not prop._column_exists(table, col_name):
                _raise_if_phantom_identity_column(prop, source_concept, descendant, col_name)
                column_ok = _add_column(prop, descendant, table, col_name, sql_type)
            apply_required_not_null(prop, table, col_name)
        if not column_ok:
            all_stored = False
            continue
        if prop.name not in descendant.properties:
            descendant.properties[prop.name] = prop
            setattr(descendant, prop.name, PropertyReference(descendant, prop.name, prop))
        if prop.is_concept_to_concept and not isinstance(prop.mapped_to, ForeignKey):
            continue  # a bridge serves the whole hierarchy through its declaring concept
        _queue_member_registration(prop, descendant)
    return all_stored


# --------------------------------------------------------------------------
# Column guards
# --------------------------------------------------------------------------


def _raise_if_single_column_fk_targets_composite_identity(
    prop: Any, target_concept: Any, col_name: str
) -> None:
    """Refuse a key column named like one column of the target's composite identity.

    Joined through that one column, a reference would match every target row
    sharing its value and silently multiply the result rows.
    """
    identity = list(target_concept.get_identity_scheme())
    if len(identity) <= 1:
        return
    if str(col_name).lower() not in {str(key).lower() for key in identity}:
        return
    target = target_concept._concept_name
    raise ValueError(
        f"Property {prop.name!r} maps to column {col_name!r}, the same name as one of "
        f"{target!r}'s OWN identity columns -- but {target!r}'s identity is composite "
        f"({identity!r}), so a single column can't express a reference to it. "
        "Composite-key foreign key references aren't supported yet -- reference the "
        "target through a separately-named column instead."
    )


def _raise_if_phantom_identity_column(
    prop: Any, identity_owner: Any, table_owner: Any, col_name: str
) -> None:
    """Refuse to add an identity key column to a table that existed before its concept.

    Such a column would be NULL in every existing row and only surface much
    later, as every row colliding on the same NULL key.
    """
    if getattr(table_owner, "_table_pre_existed", False) is not True:
        return
    if prop.name not in identity_owner.get_identity_scheme():
        return
    table = table_owner.table_name
    try:
        rows = prop.model.con.execute(
            "PRAGMA table_info(" + quote_identifier(table) + ")"
        ).fetchall()
        real_columns = [str(row[1]) for row in rows]
    except Exception:  # noqa: BLE001 - without the listing there is only no hint
        real_columns = []
    close = difflib.get_close_matches(str(col_name), real_columns, n=1, cutoff=0.6)
    hint = f" -- did you mean {close[0]!r}?" if close else ""
    raise ValueError(
        f"identify_by key {prop.name!r} on concept {identity_owner._concept_name!r} has no "
        f"matching column {col_name!r} on the existing table {table!r}{hint}"
    )


def apply_required_not_null(prop: Any, table_name: str, col_name: str) -> None:
    """Make the column NOT NULL when `prop` is required; raise ValueError when that fails.

    A separate statement, because DuckDB cannot add a column with a constraint.
    """
    if getattr(prop, "required", False) is not True:
        return
    statement = (
        "ALTER TABLE " + quote_identifier(table_name) + " ALTER COLUMN "
        + quote_identifier(col_name) + " SET NOT NULL;"
    )  # fmt: skip
    try:
        prop.model.con.execute(statement).fetchall()
    except Exception as error:
        detail = str(error)
        hint = _NULL_ROWS_HINT if "NOT NULL" in detail else ""
        raise ValueError(
            f"{table_name}.{col_name} was declared required=True, but it could not be made "
            f"NOT NULL: {detail}.{hint}"
        ) from error
