"""Values a `Concept.new(...)` states for an entity that is already stored, or stated twice.

``P.new(id=1, age=10)`` and then ``P.new(id=1, city="Oslo")`` state two facts
about one entity. The entity's row is inserted once (the insert skips a key
the table holds); the values the later facts state would be lost with the
skipped row. So before each insert of new entities the stated values are
compared with the stored ones and with each other, per entity:

- a value stated where the column is unset (NULL) is stored there, after the
  insert, by one UPDATE;
- a value that differs from a stored one, or from another value stated for
  the same entity, is refused, naming the entity, the property and both
  values: a property holds one value per entity, and keeping either would
  drop the other without a word.

A flag (a relationship without a target, stored as a Boolean column whose
default is false) is a fact that holds or is not stated: a stated true sets
it, and nothing a flag states conflicts.

The comparison first reads the rows' keys alone; when they name no stored
entity and none twice, which is every large load of new entities, that is the
whole of it, and the insert is told so (`NewRows`): it need neither count the
keys again nor look for them among the stored ones.

>>> merge = refuse_conflicting_values(model, P, ["id", "age"], ["$b1", "$b2"], "(SELECT 1) AS __s")  # doctest: +SKIP
>>> merge.fill()  # after the insert  # doctest: +SKIP
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.heavy_modules import numpy as np
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_helpers import (
    column_types,
    fetch_locked,
    quote_identifier,
    validate_sql_type_name,
)
from korvo_duckdb.loader_keys import is_composite, lookup_text
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import INTEGER_SQL_TYPES

__all__ = ["Merge", "NewRows", "keys_ascending", "refuse_conflicting_values"]


class NewRows(NamedTuple):
    """Rows found to name no stored entity and no entity twice: `count` rows with a
    key, keyed by the (unquoted) columns `key_columns`."""

    key_columns: tuple[str, ...]
    count: int


class Merge(NamedTuple):
    """What comparing stated values found: `fill`, the UPDATE storing the unset
    ones (to run once the insert is done), and `new_rows`, when the rows name no
    stored entity and none twice; each None otherwise."""

    fill: Callable[[], None] | None
    new_rows: NewRows | None


_NOTHING = Merge(None, None)


def _identity_columns(concept: Any) -> list[tuple[str, str]]:
    """(field, column) of each part of `concept`'s identity; ("id", "id") without one."""
    scheme = concept.get_identity_scheme()
    if not scheme:
        return [("id", "id")]
    properties = getattr(concept, "properties", None) or {}
    if is_composite(concept):
        return [
            (str(field), getattr(properties.get(field), "column_name", None) or str(field))
            for field in scheme
        ]
    column = get_pk_column(concept)
    for field in scheme:
        prop = properties.get(field)
        if getattr(prop, "column_name", None) == column or field == column:
            return [(str(field), column)]
    return [(str(next(iter(scheme))), column)]


def _member_of_column(concept: Any, column: str) -> tuple[str, Any]:
    """The name by which messages call the member stored in `column`, and its object."""
    for name, prop in (getattr(concept, "properties", None) or {}).items():
        if getattr(prop, "column_name", None) == column:
            return str(name), prop
    return column, None


def _is_flag(prop: Any) -> bool:
    return (
        isinstance(prop, Relationship)
        and prop.__dict__.get("target_concept_name") is None
        and not prop.__dict__.get("is_primitive_valued", False)
    )


def refuse_conflicting_values(
    model: Any,
    concept: Any,
    columns: list[str],
    selects: list[str],
    from_sql: str,
    distinct_rows: int | None = None,
) -> Merge:
    """Refuse stated values that conflict; answer what stores the unset ones (see `Merge`).

    `columns` are the (unquoted) columns an insert into `concept`'s table is to
    write, `selects` their value expressions over ``FROM from_sql``. No fill
    when the rows name no stored entity and no entity twice, or state no value
    beside the identity; otherwise the UPDATE to run once the insert is done.
    `distinct_rows`: the caller has proved that the rows, this many, each give
    a key and no two the same one (`keys_ascending`); only the stored keys are
    looked among.
    """
    identity = _identity_columns(concept)
    key_columns = [column for _, column in identity]
    if any(column not in columns for column in key_columns):
        return _NOTHING  # the rows give no identity: each is an entity of its own
    table = concept.table_name
    types = column_types(model, table)
    if any(column not in types for column in key_columns):
        return _NOTHING
    values = [
        (position, column)
        for position, column in enumerate(columns)
        if column not in key_columns and column in types and selects[position] != "uuid()"
    ]
    if not values:
        return _NOTHING
    members = {column: _member_of_column(concept, column) for _, column in values}
    flags = {column for column, (_, prop) in members.items() if _is_flag(prop)}

    def typed(column: str) -> str:
        return validate_sql_type_name(types[column], context=f"{table}.{column}")

    keys = [f"__k{i}" for i in range(len(key_columns))]
    stated_items = [
        f"CAST({selects[columns.index(column)]} AS {typed(column)}) AS {alias}"
        for column, alias in zip(key_columns, keys, strict=True)
    ] + [
        f"CAST({selects[position]} AS {typed(column)}) AS __v{j}"
        for j, (position, column) in enumerate(values)
    ]
    not_null = " AND ".join(f"{alias} IS NOT NULL" for alias in keys)
    stated = (
        f"SELECT * FROM (SELECT {', '.join(stated_items)} FROM {from_sql}) AS __s WHERE {not_null}"
    )
    table_sql = quote_identifier(table)
    same_key = " AND ".join(
        f"__n.{alias} = __o.{quote_identifier(column)}"
        for alias, column in zip(keys, key_columns, strict=True)
    )
    if distinct_rows is not None:
        count = distinct_rows
        shared = _keys_stored(model, stated_items[: len(keys)], from_sql, table_sql, same_key)
    else:
        count, shared = _keys_stated(
            model, keys, stated_items[: len(keys)], from_sql, table_sql, same_key
        )
    if not shared:
        return Merge(None, NewRows(tuple(key_columns), count))
    stored_items = [
        f"__o.{quote_identifier(column)} AS {alias}"
        for column, alias in zip(key_columns, keys, strict=True)
    ] + [f"__o.{quote_identifier(column)} AS __v{j}" for j, (_, column) in enumerate(values)]
    both = (
        "SELECT *, false AS __held FROM __n UNION ALL "
        f"SELECT {', '.join(stored_items)}, true AS __held FROM {table_sql} AS __o "
        f"WHERE EXISTS (SELECT 1 FROM __n WHERE {same_key})"
    )
    summaries = []
    conflicts = []
    for j, (_, column) in enumerate(values):
        summaries.append(
            f"min(__v{j}) AS __lo{j}, max(__v{j}) AS __hi{j}, "
            f"max(__v{j}) FILTER (WHERE __held) AS __st{j}"
        )
        if column not in flags:
            conflicts.append(f"__lo{j} <> __hi{j}")
    grouped = (
        f"SELECT {', '.join(keys)}, {', '.join(summaries)} FROM ({both}) AS __a "
        f"GROUP BY {', '.join(keys)} HAVING count(*) > 1"
    )
    first_conflict = (
        f"SELECT * FROM __g WHERE {' OR '.join(conflicts)} LIMIT 1"
        if conflicts
        else "SELECT * FROM __g WHERE false"
    )
    rows = fetch_locked(
        model,
        f"WITH __n AS MATERIALIZED ({stated}), __g AS MATERIALIZED ({grouped}) SELECT __n.__count, __c.* FROM "
        f"(SELECT count(*) AS __count FROM __g) AS __n LEFT JOIN ({first_conflict}) AS __c ON true",
    )
    shared = rows[0][0] if rows else 0
    if not shared:
        return _NOTHING
    conflict = rows[0][1:]
    if conflict and conflict[0] is not None:
        raise ValueError(_conflict_text(concept, identity, values, members, flags, conflict))

    picked = [
        f"max(__v{j}) AS __v{j}" if values[j][1] not in flags else f"bool_or(__v{j}) AS __v{j}"
        for j in range(len(values))
    ]
    sets = []
    unset = []
    for j, (_, column) in enumerate(values):
        quoted = quote_identifier(column)
        if column in flags:
            sets.append(
                f"{quoted} = (coalesce(__o.{quoted}, false) OR coalesce(__f.__v{j}, false))"
            )
            unset.append(f"(__f.__v{j} AND NOT coalesce(__o.{quoted}, false))")
        else:
            sets.append(f"{quoted} = coalesce(__o.{quoted}, __f.__v{j})")
            unset.append(f"(__o.{quoted} IS NULL AND __f.__v{j} IS NOT NULL)")
    matched = " AND ".join(
        f"__o.{quote_identifier(column)} = __f.{alias}"
        for alias, column in zip(keys, key_columns, strict=True)
    )
    update = (
        f"UPDATE {table_sql} AS __o SET {', '.join(sets)} FROM (SELECT {', '.join(keys)}, "
        f"{', '.join(picked)} FROM ({stated}) AS __n GROUP BY {', '.join(keys)}) AS __f "
        f"WHERE {matched} AND ({' OR '.join(unset)})"
    )

    def fill() -> None:
        fetch_locked(model, update)

    return Merge(fill, None)


def _keys_stated(
    model: Any, keys: list[str], key_items: list[str], from_sql: str, table_sql: str, same_key: str
) -> tuple[int, bool]:
    """How many rows give a key, and whether they name a stored entity or one entity twice:
    read off their keys alone, which costs a large load of new entities little beside
    comparing all its values."""
    not_null = " AND ".join(f"{alias} IS NOT NULL" for alias in keys)
    listed = ", ".join(keys)
    distinct = f"count(DISTINCT {listed})" if len(keys) == 1 else f"count(DISTINCT ({listed}))"
    count, found = fetch_locked(
        model,
        f"WITH __n AS MATERIALIZED (SELECT * FROM (SELECT {', '.join(key_items)} FROM {from_sql}) "
        f"AS __s WHERE {not_null}), __c AS (SELECT count(*) AS __all, {distinct} AS __one "
        f"FROM __n) SELECT __all, __all > __one OR "
        f"EXISTS (SELECT 1 FROM __n, {table_sql} AS __o WHERE {same_key}) FROM __c",
    )[0]
    return int(count), bool(found)


def _keys_stored(
    model: Any, key_items: list[str], from_sql: str, table_sql: str, same_key: str
) -> bool:
    """Whether the rows' keys name a stored entity; no scan of the rows when none is."""
    ((held,),) = fetch_locked(model, f"SELECT EXISTS (SELECT 1 FROM {table_sql})")
    if not held:
        return False
    ((found,),) = fetch_locked(
        model,
        f"SELECT EXISTS (SELECT 1 FROM (SELECT {', '.join(key_items)} FROM {from_sql}) AS __n, "
        f"{table_sql} AS __o WHERE {same_key})",
    )
    return bool(found)


_INTEGER_KINDS = "iu"
_INTEGER_COLUMNS = INTEGER_SQL_TYPES


def keys_ascending(model: Any, concept: Any, row: dict, frame: Any) -> int | None:
    """How many rows `frame` holds, when they give `concept`'s identity in strictly
    ascending order (by its columns in turn), which proves that no two give the
    same one; None otherwise.

    `row` maps each column the load writes to the frame column it reads. Only
    integer frame columns written to integer key columns are judged (a cast
    keeps distinct integers distinct, or fails), and a frame sorted by its key,
    as exports usually are, is told in one pass without hashing a key.
    """
    if not isinstance(frame, pd.DataFrame) or len(frame) == 0:
        return None
    identity = _identity_columns(concept)
    types = column_types(model, concept.table_name)
    arrays = []
    for _, column in identity:
        spec = row.get(column)
        if type(spec) is not str or spec not in frame.columns:
            return None
        if str(types.get(column, "")).upper() not in _INTEGER_COLUMNS:
            return None
        values = frame[spec]
        if not isinstance(values, pd.Series) or values.dtype.kind not in _INTEGER_KINDS:
            return None
        arrays.append(values.to_numpy())
    if not arrays:
        return None
    # Row i+1 comes after row i when, on the first column in which they differ, it is greater.
    after = np.zeros(len(frame) - 1, dtype=bool)
    tied = np.ones(len(frame) - 1, dtype=bool)
    for values in arrays:
        later, earlier = values[1:], values[:-1]
        after |= tied & (later > earlier)
        tied &= later == earlier
    return len(frame) if bool(after.all()) else None


def _conflict_text(
    concept: Any, identity: list, values: list, members: dict, flags: set, row: tuple
) -> str:
    """The refusal of the first entity whose stated values conflict (`row`: its group)."""
    name = concept._concept_name
    key_values = row[: len(identity)]
    entity = lookup_text(
        concept, {field: value for (field, _), value in zip(identity, key_values, strict=True)}
    )
    summary = row[len(identity) :]
    for j, (_, column) in enumerate(values):
        if column in flags:
            continue
        low, high, stored = summary[3 * j : 3 * j + 3]
        if low is None or low == high:
            continue
        member = f"{name}.{members[column][0]}"
        if stored is not None:
            given = high if stored == low else low
            what = (
                f"states {member} = {given!r} for {entity}, which already holds "
                f"{member} = {stored!r}"
            )
        else:
            what = f"states two values of {member} for {entity}: {low!r} and {high!r}"
        return (
            f"model.define({name}.new(...)) {what}. A property holds one value per entity, "
            "and keeping either would drop the other: nothing of this load was written. Give "
            "the entity one value, or remove the stored one first."
        )
    return f"model.define({name}.new(...)) states conflicting values for {entity}."
