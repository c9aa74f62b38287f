"""A concept's table: created or adopted when the concept is declared, then registered.

A concept gets a table keyed by its identity (a generated "id" for a composite
identity, a random one without any), or adopts a table that already exists,
with a warning when its key columns hold another kind of value than declared
(and a refusal, at declaration, when it lacks a composite identity's "id").
Its registration in the engine's catalog is queued. Concepts backed by a view
or a query's rows have no table to make: `register_cte_concept` registers one
straight away.

>>> sync_concept_schema(Person)  # doctest: +SKIP
"""

from __future__ import annotations

import functools
import warnings
from typing import TYPE_CHECKING, Any

from korvo_duckdb import column_cache, node_kinds
from korvo_duckdb.catalog_batch import forget_concept, queue
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.composite_key import composite_key_sql
from korvo_duckdb.declaration_ddl import names_cannot_fail, send, types_cannot_fail
from korvo_duckdb.expression import declares_direct_supertype
from korvo_duckdb.sql_text import quote_identifier, validate_sql_type_name

if TYPE_CHECKING:
    from korvo_duckdb.concept import Concept

__all__ = [
    "_resolve_concept_identity_sql_type",
    "refuse_adopted_composite_identity_without_id",
    "register_cte_concept",
    "sync_concept_schema",
]

_REGISTER_FN = "drev_register_concept"
_REGISTRATION_FAILURES_ATTR = "_concept_registration_failures"

_TYPE_FAMILIES: dict[str, set[str]] = {
    "integer": {
        "BIGINT", "HUGEINT", "INT", "INT1", "INT2", "INT4", "INT8", "INTEGER", "LONG",
        "SHORT", "SIGNED", "SMALLINT", "TINYINT", "UBIGINT", "UHUGEINT", "UINTEGER",
        "USMALLINT", "UTINYINT",
    },
    "fractional": {"DECIMAL", "DOUBLE", "FLOAT", "FLOAT4", "FLOAT8", "NUMERIC", "REAL"},
    "string": {"BPCHAR", "CHAR", "ENUM", "STRING", "TEXT", "UUID", "VARCHAR"},
    "boolean": {"BOOL", "BOOLEAN", "LOGICAL"},
    "temporal": {
        "DATE", "DATETIME", "INTERVAL", "TIME", "TIMESTAMP", "TIMESTAMPTZ", "TIMESTAMP_MS",
        "TIMESTAMP_NS", "TIMESTAMP_S", "TIMETZ",
    },
    "binary": {"BINARY", "BIT", "BLOB", "BYTEA", "VARBINARY"},
}  # fmt: skip

_TYPE_HEAD_CUTS = ("(", "[", "<", " ")


def sync_concept_schema(concept: Concept) -> None:
    """Synchronizes table schema definitions inside DuckDB."""
    model = concept.model
    con = getattr(model, "con", None)
    exists = con is not None and column_cache.table_exists(model, concept.table_name)
    concept._table_pre_existed = exists
    identity = concept.get_identity_scheme()
    if con is not None:
        if exists:
            try:
                _warn_on_brownfield_identity_type_mismatch(concept, identity)
            except Exception:  # noqa: BLE001, S110 - a type disagreement never fails a declaration
                pass
        else:
            send(
                model,
                _create_table_sql(concept, identity),
                f"Concept({concept._concept_name!r})",
                functools.partial(_take_back, concept),
                queueable=_create_cannot_fail(concept, identity),
            )
            column_cache.note_table_created(
                model,
                concept.table_name,
                _created_columns(identity),
                _created_key_types(identity),
            )
    _queue_registration(concept, identity)


def refuse_adopted_composite_identity_without_id(concept: Concept) -> None:
    """Refuse to adopt a table that lacks the "id" text a composite identity is read by.

    Every join, count and lookup of a composite identity reads the table's
    "id" column; an adopted table is never altered, so without that column the
    first query would fail far from the declaration. Only a table that existed
    before the concept is checked, and one whose columns cannot be read is
    given the benefit of the doubt.
    """
    if concept.__dict__.get("_table_pre_existed") is not True:
        return
    identity = concept.get_identity_scheme()
    if len(identity) < 2 or "id" in identity:
        return
    columns = column_cache.get_columns(concept.model, concept.table_name)
    present = {str(column).lower() for column in columns or ()}
    key_names = [_registration_key_column(concept, key) for key in identity]
    if not present or "id" in present or any(key.lower() not in present for key in key_names):
        # A missing key column is refused on its own, naming that column.
        return
    name, table = concept._concept_name, concept.table_name
    key_sql = composite_key_sql(quote_identifier(key) for key in key_names)
    raise ValueError(
        f"Concept({name!r}, table_name={table!r}, identify_by=...) adopts an existing "
        f'table that has no "id" column, but a composite identity ({", ".join(key_names)}) '
        'is read through "id", the key text that joins and counts compare. Give the '
        f'table that column: create it with "id" VARCHAR GENERATED ALWAYS AS ({key_sql}) '
        "and copy the rows in (DuckDB cannot add a generated column to an existing "
        "table), or, to only read it, adopt a view that adds the column: CREATE VIEW "
        f'... AS SELECT *, {key_sql} AS "id" FROM {quote_identifier(table)}.'
    )


def _create_cannot_fail(concept: Concept, identity: dict) -> bool:
    """Whether the concept's CREATE TABLE is sure to run: one key or none, of a
    type DuckDB always takes (a composite key's generated column runs at once)."""
    if len(identity) > 1:
        return False
    types = [_identity_sql_type(declared) for declared in identity.values()]
    return types_cannot_fail(types) and names_cannot_fail([concept.table_name, *identity])


def _take_back(concept: Concept, error: Exception) -> bool:
    """A queued CREATE TABLE was refused: the concept leaves its model, with what it queued."""
    model, name = concept.model, concept._concept_name
    registry = model._concepts
    if registry.get(name) is concept:
        registry.pop(name, None)
    forget_concept(model, name, concept.table_name)
    return True


def _identity_sql_type(declared: Any) -> Any:
    if isinstance(declared, node_kinds.Concept):
        return _resolve_concept_identity_sql_type(declared)
    return getattr(declared, "sql_type", "VARCHAR")


def _created_columns(identity: dict) -> list[str]:
    """The columns `_create_table_sql` gives the table, in order."""
    if len(identity) == 1 or (identity and "id" in identity):
        return list(identity)
    return [*identity, "id"]


def _created_key_types(identity: dict) -> dict[str, str] | None:
    """The types `_create_table_sql` gives a table of one key column: that column's."""
    if len(identity) != 1:
        return None
    ((key, declared),) = identity.items()
    return {key: _identity_sql_type(declared)}


def _create_table_sql(concept: Concept, identity: dict) -> str:
    columns: list[str] = []
    keys: list[str] = []
    for key, declared in identity.items():
        sql_type = _identity_sql_type(declared)
        validate_sql_type_name(sql_type, context=f"{concept.table_name}.{key}")
        columns.append(f"{quote_identifier(key)} {sql_type}")
        keys.append(quote_identifier(key))
    if len(identity) > 1:
        key_text = composite_key_sql(keys)
        if "id" not in identity:
            columns.append(f'"id" VARCHAR GENERATED ALWAYS AS ({key_text})')
    if not identity:
        columns.append('"id" VARCHAR DEFAULT (uuid()::VARCHAR)')
        keys.append('"id"')
    return (
        f"CREATE TABLE IF NOT EXISTS {quote_identifier(concept.table_name)} "
        f"({', '.join(columns)}, PRIMARY KEY ({', '.join(keys)}));"
    )


def _registration_key_column(concept: Concept, key: str) -> str:
    properties = concept.__dict__.get("properties")
    if properties and key in properties:
        column = getattr(properties[key], "column_name", None)
        if column is not None:
            return column
    return key


def _queue_registration(concept: Concept, identity: dict) -> None:
    params: tuple = ()
    try:
        keys = ",".join(_registration_key_column(concept, key) for key in identity) or "id"
        parents = ",".join(parent._concept_name for parent in concept.extends)
        params = (concept._concept_name, concept.table_name, keys, parents)
        queue(concept.model, _REGISTER_FN, params)
    except Exception as error:  # noqa: BLE001 - a declaration never fails on its registration
        _record_registration_failure(concept.model, params, error)


def _record_registration_failure(model: Any, params: tuple, error: Exception) -> None:
    """Keep a refused registration on the model, once per argument tuple."""
    try:
        record = model.__dict__.setdefault(_REGISTRATION_FAILURES_ATTR, [])
    except Exception:  # noqa: BLE001 - a model without instance storage keeps no record
        return
    if any(entry["params"] == params for entry in record):
        return
    record.append({"params": params, "error": str(error)})


def _resolve_concept_identity_sql_type(target_concept: Concept, _chain: tuple = ()) -> str:
    """The SQL type of a column that holds `target_concept`'s key.

    One key: that key's type, following concept-typed keys to the end of the
    chain. No key: the one type all single-keyed direct subtypes agree on, else
    VARCHAR. Two or more keys: VARCHAR, the generated composite "id".
    """
    if any(seen is target_concept for seen in _chain):
        cycle = [c._concept_name for c in _chain[_index_of(_chain, target_concept) :]]
        cycle.append(target_concept._concept_name)
        raise ValueError(
            "the identity types of concepts form a cycle: "
            + " -> ".join(cycle)
            + " -- a concept's key cannot be typed, directly or through its subtypes, "
            "by the concept itself. Give one of them a primitive identity, e.g. "
            "identify_by={'code': String}."
        )
    chain = (*_chain, target_concept)
    scheme = target_concept.get_identity_scheme()
    if len(scheme) == 1:
        declared = next(iter(scheme.values()))
        if isinstance(declared, node_kinds.Concept):
            return _resolve_concept_identity_sql_type(declared, chain)
        return getattr(declared, "sql_type", "VARCHAR")
    if scheme:
        return "VARCHAR"
    found: set[str] = set()
    for candidate in list(target_concept.model._concepts.values()):
        if not declares_direct_supertype(candidate, target_concept):
            continue
        if len(candidate.get_identity_scheme()) == 1:
            found.add(_resolve_concept_identity_sql_type(candidate, chain))
    return found.pop() if len(found) == 1 else "VARCHAR"


def _index_of(chain: tuple, concept: Concept) -> int:
    return next(i for i, seen in enumerate(chain) if seen is concept)


def _type_family(sql_type: Any) -> str | None:
    """The family of a SQL type name ("integer", "string", ...), or None when unknown."""
    if not sql_type:
        return None
    head = str(sql_type).strip().upper()
    for cut in _TYPE_HEAD_CUTS:
        at = head.find(cut)
        if at > 0:
            head = head[:at]
    for family, names in _TYPE_FAMILIES.items():
        if head in names:
            return family
    return None


def _warn_on_brownfield_identity_type_mismatch(concept: Concept, identity: dict) -> None:
    """Warn once when an adopted table's key columns hold another kind of value than declared."""
    if not identity:
        return
    try:
        statement = f"PRAGMA table_info({quote_identifier(concept.table_name)})"
        con = concept.model.con
        # The pragma reads no engine catalog: the model's queued registrations
        # stay queued, to go out in one batch with those of later declarations.
        run = getattr(con, "execute_catalog_neutral", con.execute)
        rows = run(statement).fetchall()
    except Exception:  # noqa: BLE001 - an unreadable table is not this check's to report
        return
    real = {str(row[1]).lower(): row[2] for row in rows}
    if not real:
        return
    mismatches = []
    for key, declared in identity.items():
        column = _identity_column(concept, key)
        real_type = real.get(str(column).lower())
        if real_type is None:
            continue
        if isinstance(declared, node_kinds.Concept):
            declared_type = _resolve_concept_identity_sql_type(declared)
        else:
            declared_type = getattr(declared, "sql_type", None)
        if not declared_type:
            continue
        declared_family, real_family = _type_family(declared_type), _type_family(real_type)
        if declared_family is None or real_family is None or declared_family == real_family:
            continue
        mismatches.append((key, column, declared_type, real_type))
    if not mismatches:
        return
    details = "; ".join(
        f"{key!r} declared {declared} but column {column!r} is {real_type}"
        for key, column, declared, real_type in mismatches
    )
    warnings.warn(
        f"drev: concept {concept._concept_name!r} is declared over the pre-existing table "
        f"{concept.table_name!r} with an identify_by type that disagrees with the real "
        f"column: {details}. Comparisons still work (DuckDB casts across types), but the "
        "model's idea of the key's type is what propagates to generated identity columns "
        "and to any concept keyed on this one, so the two will stay out of step. Declare "
        "the type the column actually has, or change the column.",
        UserWarning,
        stacklevel=2,
    )


def _identity_column(concept: Concept, key: str) -> Any:
    try:
        properties = concept.__dict__.get("properties")
        if properties and key in properties:
            column = getattr(properties[key], "column_name", None)
            if column:
                return column
    except Exception:  # noqa: BLE001, S110 - the key itself names the column then
        pass
    return key


# --------------------------------------------------------------------------
# Concepts without a table
# --------------------------------------------------------------------------

# Where the catalog synchronisation records the epoch of a model's last full
# registration: a model without one is out of sync.


def register_cte_concept(model: Any, concept: Any, properties: dict) -> bool:
    """Register one library-made concept straight in the engine's catalog; true when it did.

    The concept is keyed by "id", has no parents and is marked synthetic; its
    properties follow in mapping order. No table statement runs, and on
    success the model's dirty flag and epoch are left alone. The first refusal
    ends the sequence with a "drev: " warning and puts the model out of sync
    (its schema dirty, its recorded epoch forgotten), so the next
    synchronisation registers the concept in full even if a caller restores
    the flag; callers that restore it do so only on a true answer.
    """
    try:
        con = model.con
        con.execute(
            "SELECT drev_register_concept(?, ?, ?, ?);",
            [concept._concept_name, concept.table_name, "id", ""],
        ).fetchall()
        con.execute("SELECT drev_mark_concept_synthetic(?);", [concept._concept_name]).fetchall()
        for name, prop in properties.items():
            con.execute(
                "SELECT drev_register_property(?, ?, ?);",
                [concept._concept_name, name, prop.column_name],
            ).fetchall()
        return True
    except Exception as error:  # noqa: BLE001 - the next full re-registration retries it
        try:
            compile_state_of(model).sync_lost()
        except Exception:  # noqa: BLE001, S110 - a model without fields has nothing recorded
            pass
        warnings.warn(
            f"drev: could not register {getattr(concept, '_concept_name', concept)!r} in the "
            f"engine's catalog ({error}); the model's next synchronisation registers it again.",
            RuntimeWarning,
            stacklevel=2,
        )
        return False
