"""Many new entities of literal values, written by one statement over a frame of their values.

A `define` of thousands of `Concept.new(...)` facts collects one row per
entity. Written as one VALUES list, each lookup (``Port.lookup(code="P1")``)
is a scalar subquery of its own: about a thousand of them pass DuckDB's
expression depth limit, and the statement's text alone costs more than the
insert. A group of more than `FRAME_ROWS` rows is instead registered as a
DataFrame, one column per value, and written by one statement that joins each
looked-up concept once, whatever the number of rows:

    INSERT OR IGNORE INTO route (id, origin_id)
    SELECT __v.__c0, CASE WHEN __j1.__n > 1 THEN error('...') ELSE __j1.__k END
    FROM frame AS __v LEFT JOIN (
        SELECT __t.code AS __f0, any_value(__t.code) AS __k, count(*) AS __n
        FROM port AS __t SEMI JOIN frame AS __w ON __t.code IS NOT DISTINCT FROM __w.__l1_0
        GROUP BY __t.code) AS __j1 ON __j1.__f0 IS NOT DISTINCT FROM __v.__l1_0

A lookup of the looked-up concept's whole identity needs no join: its values
are the key, written as they are (the loader claims that each names an
entity, checked once the load's writes are done). Every other lookup has been
checked to match one row before this runs; one that matches several all the
same (another writer in between) is refused by the statement, and a missing
value matches nothing. A column whose values share no one plain type (mixed
kinds, or kinds a frame carries less exactly than a bound value) leaves the
group to the VALUES statements.

>>> write_rows_from_frame(model, Route, targets, rows, has_id=False)  # doctest: +SKIP
True
"""

from __future__ import annotations

import datetime as _dt
from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.connection_lock import registered_frame
from korvo_duckdb.heavy_modules import numpy as np
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_helpers import execute_bound, quote_identifier
from korvo_duckdb.loader_keys import names_identity, stored_key_sql
from korvo_duckdb.loader_merge import refuse_conflicting_values
from korvo_duckdb.sql_text import bound_value_of, sql_param_value, sql_string_literal

__all__ = ["FRAME_ROWS", "framed_column", "registered_frame", "write_rows_from_frame"]

# Fewer rows than this go as one VALUES statement: registering a frame costs
# more than binding a few values.
FRAME_ROWS = 64

_INT64_MIN, _INT64_MAX = -(2**63), 2**63 - 1


def write_rows_from_frame(
    model: Any, concept: Any, targets: list[str], rows: list[list], has_id: bool
) -> bool:
    """Write `rows` (one spec per column of `targets`: a bound value or a lookup) into
    `concept`'s table by one statement; False, having written nothing, when a column cannot
    be framed."""
    columns: dict[str, pd.Series] = {"__row": pd.Series(np.arange(len(rows), dtype=np.int64))}
    selects: list[str] = []
    joins: list[str] = []
    for position, target in enumerate(targets):
        first = rows[0][position]
        if not _is_lookup(first):
            series = framed_column([bound_value_of(row[position]) for row in rows])
            if series is None:
                return False
            columns[f"__c{position}"] = series
            selects.append(f"__v.__c{position}")
            continue
        fields = list(first.lookup_fields)
        names = [f"__l{position}_{k}" for k in range(len(fields))]
        for k, field in enumerate(fields):
            values = [sql_param_value(row[position].lookup_fields[field]) for row in rows]
            series = framed_column(values)
            if series is None:
                return False
            columns[names[k]] = series
        if names_identity(first.concept, fields):
            parts = {field: f"__v.{names[k]}" for k, field in enumerate(fields)}
            selects.append(stored_key_sql(first.concept, parts))
            continue
        joins.append(_lookup_join(first.concept, fields, names, f"__j{position}"))
        selects.append(_looked_up_key(concept, target, first, f"__j{position}"))
    names = [quote_identifier(target) for target in targets]
    stated = list(selects)
    if has_id and "id" not in targets:
        names.append(quote_identifier("id"))
        selects.append("uuid()")
    with registered_frame(model.con, pd.DataFrame(columns), "__literal_rows_") as view:
        source = f"{view} AS __v " + " ".join(j.replace("{frame}", view) for j in joins)
        fill = refuse_conflicting_values(model, concept, list(targets), stated, source).fill
        table = quote_identifier(concept.table_name)
        execute_bound(
            model.con,
            f"INSERT OR IGNORE INTO {table} ({', '.join(names)}) "
            f"SELECT {', '.join(selects)} FROM {source};",
        ).fetchall()
        if fill is not None:
            fill()
    return True


def _is_lookup(spec: Any) -> bool:
    return "lookup_fields" in getattr(spec, "__dict__", {})


def framed_column(values: list) -> pd.Series | None:
    """`values` as a frame column DuckDB reads as the bound values would be, or None."""
    kinds = {type(value) for value in values if value is not None}
    if not kinds:
        return pd.Series(values, dtype=object)
    if len(kinds) > 1:
        return None
    (kind,) = kinds
    if kind is bool:
        return pd.Series(pd.array(values, dtype="boolean"))
    if kind is int:
        if not all(value is None or _INT64_MIN <= value <= _INT64_MAX for value in values):
            return None
        return pd.Series(pd.array(values, dtype="Int64"))
    if kind is float:
        return pd.Series(np.array([np.nan if v is None else v for v in values], dtype=np.float64))
    if kind in (str, _dt.date, _dt.datetime):
        return pd.Series(values, dtype=object)
    return None


def _lookup_join(target: Any, fields: list, names: list[str], alias: str) -> str:
    """The LEFT JOIN of one lookup column: the target's rows the frame's values name, each
    value once, with the key found and the number of rows that matched."""
    table = quote_identifier(target.table_name)
    key = quote_identifier(get_pk_column(target))
    own = [f"__t.{quote_identifier(field)}" for field in fields]
    picked = ", ".join(f"{column} AS __f{k}" for k, column in enumerate(own))
    named = " AND ".join(f"{column} = __w.{name}" for column, name in zip(own, names, strict=True))
    matched = " AND ".join(f"{alias}.__f{k} = __v.{name}" for k, name in enumerate(names))
    return (
        f"LEFT JOIN (SELECT {picked}, any_value(__t.{key}) AS __k, count(*) AS __n "
        f"FROM {table} AS __t SEMI JOIN {{frame}} AS __w ON {named} "
        f"GROUP BY {', '.join(own)}) AS {alias} ON {matched}"
    )


def ambiguous_lookup_text(name: str) -> str:
    """The end of every refusal of a lookup that matches several `name` entities."""
    return (
        f"matches more than one {name}, so it names no single entity. "
        "Look the entity up by its identity."
    )


def _looked_up_key(concept: Any, target: str, lookup: Any, alias: str) -> str:
    name = lookup.concept._concept_name
    message = (
        f"model.define({concept._concept_name}.new(...)) sets {target!r} to a "
        f"{name}.lookup({', '.join(lookup.lookup_fields)}=...) that {ambiguous_lookup_text(name)}"
    )
    return (
        f"CASE WHEN {alias}.__n > 1 THEN error({sql_string_literal(message)}) ELSE {alias}.__k END"
    )
