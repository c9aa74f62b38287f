"""Property facts: property definitions, and properties called with a target.

A property-reference fact (``Order.customer(Customer.lookup(code="C1"))``,
``Person.lookup(id=1).age(36)``, ``Person.friend(df.friend_id)``) is written
by the first case that fits it:

1. both ends looked up by literal values, stored in a bridge or a foreign key:
   one statement over the two looked-up rows;
2. a value for one looked-up row: counted, then updated (or inserted when the
   lookup names the whole identity);
3. a target looked up through a property of the source concept: one join of
   the two concept tables;
4. ends read from a DataFrame (a frame column, a Series, or the frame a
   concept of the same load reads): one statement over the registered frame.

A fact no case can write is refused rather than dropped.

>>> model.define(Order.customer(Customer.lookup(code=Order.customer_code)))  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.connection_lock import registered_frame, statement_lock_of
from korvo_duckdb.expression import PropertyReference
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_claims import LookupClaim, claim, property_text, refuse_unmatched
from korvo_duckdb.loader_entity import (
    _frame_of,
    _refuse_collection,
    _refuse_unevaluatable_field,
    record_data_source,
)
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    bind_value,
    bound_condition,
    execute_bound,
    get_concept_class,
    quote_identifier,
)
from korvo_duckdb.loader_helpers import as_python_scalar as _as_python_scalar
from korvo_duckdb.loader_keys import names_identity
from korvo_duckdb.loader_links import (
    column_end,
    guard_end,
    lookup_end,
    refuse_dangling,
    write_frame_bridge_rows,
    write_frame_foreign_keys,
)
from korvo_duckdb.loader_literal_frame import (
    FRAME_ROWS,
    ambiguous_lookup_text,
    framed_column,
)
from korvo_duckdb.loader_rows import _source_of
from korvo_duckdb.property import ForeignKey, Property
from korvo_duckdb.relationship import JoinTable, bridge_endpoint_key_sql
from korvo_duckdb.sql_text import first_row, sql_string_literal

__all__ = ["_as_python_scalar", "write_literal_links"]


# ----------------------------------------------------------------------
# Property definitions
# ----------------------------------------------------------------------


def _load_property_definition(
    model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict
) -> None:
    """Put one property's value into the first collected row of its concept."""
    prop_ref = rule.prop_ref
    concept = get_concept_class(prop_ref.concept_ref)
    column = prop_ref.prop_obj.column_name
    value = rule.value
    if isinstance(value, tuple) and not value:
        value = True
    rows = concept_literal_rows.setdefault(concept, [])
    frame = _frame_of(value)
    if frame is not None and not _is_lookup(value):
        record_data_source(concept_df, concept, frame)
        spec: Any = value.name
    else:
        _refuse_unevaluatable_field(value, concept._concept_name, column)
        _refuse_collection(value, concept._concept_name, column)
        spec = bind_value(value)
    if not rows:
        rows.append({})
    rows[0][column] = spec


# ----------------------------------------------------------------------
# Shared pieces
# ----------------------------------------------------------------------


def _is_lookup(value: Any) -> bool:
    return type(value) is ConceptReference and bool(value.__dict__.get("lookup_fields"))


def _lookup_fields(value: Any) -> dict:
    return value.__dict__.get("lookup_fields") or {} if hasattr(value, "__dict__") else {}


def _is_concept_like(value: Any) -> bool:
    return (
        type(value) is Concept
        or type(value) is ConceptReference
        or (hasattr(value, "__dict__") and "_concept" in value.__dict__)
    )


def _fk_on_source(prop: Any) -> bool:
    """Whether `prop`'s foreign-key column lives on the source concept's table."""
    return type(prop) is Property or bool(getattr(prop, "fk_on_source", False))


def _fact_text(prop: Any) -> str:
    return property_text(prop)


def _literal_lookup(end: Any) -> list | None:
    """The end's lookup as (field, plain value) pairs when every value is a literal."""
    fields = _lookup_fields(end)
    if not fields:
        return None
    normalized = [(field, _as_python_scalar(value)) for field, value in fields.items()]
    if all(isinstance(value, _WRITABLE_SCALARS) for _field, value in normalized):
        return normalized
    return None


# ----------------------------------------------------------------------
# Case 1: both ends looked up by literals
# ----------------------------------------------------------------------


def _write_literal_link(
    model: Any, prop: Any, mapping: Any, source_ref: Any, target_ref: Any, src_keys: list,
    tgt_keys: list,
) -> None:  # fmt: skip
    source, target = get_concept_class(source_ref), get_concept_class(target_ref)
    src_tbl, tgt_tbl = quote_identifier(source.table_name), quote_identifier(target.table_name)
    src_pk = quote_identifier(get_pk_column(source))
    tgt_pk = quote_identifier(get_pk_column(target))

    def where(alias: str, keys: list) -> str:
        return " AND ".join(f"{alias}{quote_identifier(field)} = ?" for field, _ in keys)

    src_values = [value for _, value in src_keys]
    tgt_values = [value for _, value in tgt_keys]
    if isinstance(mapping, JoinTable):
        src_val = bridge_endpoint_key_sql(
            f"__s.{src_pk}", source._concept_name, bool(getattr(mapping, "source_qualified", False))
        )
        tgt_val = bridge_endpoint_key_sql(
            f"__t.{tgt_pk}", target._concept_name, bool(getattr(mapping, "target_qualified", False))
        )
        execute_bound(
            model.con,
            f"INSERT OR IGNORE INTO {quote_identifier(mapping.table_name)} "
            f"({quote_identifier(mapping.source_key)}, {quote_identifier(mapping.target_key)}) "
            f"SELECT {src_val}, {tgt_val} FROM {src_tbl} AS __s, {tgt_tbl} AS __t "
            f"WHERE {where('__s.', src_keys)} AND {where('__t.', tgt_keys)}",
            src_values + tgt_values,
        ).fetchall()
        return
    column = quote_identifier(mapping.column_name)
    if _fk_on_source(prop):
        execute_bound(
            model.con,
            f"UPDATE {src_tbl} SET {column} = (SELECT __t.{tgt_pk} FROM {tgt_tbl} AS __t "
            f"WHERE {where('__t.', tgt_keys)}) WHERE {where('', src_keys)}",
            tgt_values + src_values,
        ).fetchall()
    else:
        # The key lives on the target's table and holds the source's key.
        execute_bound(
            model.con,
            f"UPDATE {tgt_tbl} SET {column} = (SELECT __s.{src_pk} FROM {src_tbl} AS __s "
            f"WHERE {where('__s.', src_keys)}) WHERE {where('', tgt_keys)}",
            src_values + tgt_values,
        ).fetchall()


def write_literal_links(model: Any, links: dict) -> None:
    """Write the links `_load_property_reference_call` kept, per storage and lookup shape.

    A few go one statement each; more, as one statement over a frame of their
    lookup values joined with both concepts' tables. A bridge gets the rows
    of the links whose two lookups find rows, as the statement of one link
    does; a key column is set to the key the target's lookup finds (NULL when
    it finds none; more than one is refused), the last link of a source
    winning, as statements in turn would.
    """
    for shape, kept in links.items():
        _claim_kept(model, shape[0], kept)
        if shape[0] == "value":
            if len(kept) <= FRAME_ROWS or not _write_values_from_frame(model, kept):
                for fact in kept:
                    _write_scalar(model, *fact)
        elif len(kept) <= FRAME_ROWS or not _write_links_from_frame(model, kept):
            for link in kept:
                _write_literal_link(model, *link)


def _claim_kept(model: Any, kind: str, kept: list) -> None:
    """Claim the entities kept facts of one shape name, before any of them is written.

    A value for a looked-up row needs that row, and one only, unless the lookup
    names the whole identity (the row is then made). A link needs both ends.
    """
    now: list[LookupClaim] = []
    later: list[LookupClaim] = []

    def needs(prop: Any, reference: Any) -> None:
        concept = get_concept_class(reference)
        fields = dict(reference.lookup_fields)
        wanted = LookupClaim(concept, fields, f"{_fact_text(prop)} names")
        (later if names_identity(concept, fields) else now).append(wanted)

    for entry in kept:
        if kind == "value":
            prop, source_ref, _value = entry
            concept = get_concept_class(source_ref)
            if not set(concept.get_identity_scheme()) <= set(source_ref.lookup_fields):
                needs(prop, source_ref)
        else:
            prop, _mapping, source_ref, target_ref, _src_keys, _tgt_keys = entry
            needs(prop, source_ref)
            needs(prop, target_ref)
    refuse_unmatched(model, now)
    claim(model, later)


def _write_links_from_frame(model: Any, kept: list) -> bool:
    prop, mapping, source_ref, target_ref, src_keys, tgt_keys = kept[0]
    source, target = get_concept_class(source_ref), get_concept_class(target_ref)
    on_source = isinstance(mapping, JoinTable) or _fk_on_source(prop)
    if not isinstance(mapping, JoinTable):
        # One link per key column's row: the last one given for it.
        holder_slot = 4 if on_source else 5
        last = {tuple(v for _, v in link[holder_slot]): link for link in kept}
        kept = list(last.values())
    columns: dict = {}
    conditions: dict = {"__s": [], "__t": []}
    for alias, slot, keys in (("__s", 4, src_keys), ("__t", 5, tgt_keys)):
        for k, (field, _) in enumerate(keys):
            name = f"{alias}{k}"
            series = framed_column([link[slot][k][1] for link in kept])
            if series is None:
                return False
            columns[name] = series
            conditions[alias].append(f"{alias}.{quote_identifier(field)} = __v.{name}")
    with registered_frame(model.con, pd.DataFrame(columns), "__literal_links_") as view:
        if isinstance(mapping, JoinTable):
            sql = _bridge_rows_sql(mapping, source, target, view, conditions)
        else:
            fields = tuple(tuple(field for field, _ in keys) for keys in (src_keys, tgt_keys))
            ends = (source, target)
            sql = _key_column_sql(prop, mapping, ends, on_source, view, conditions, fields)
        execute_bound(model.con, sql).fetchall()
    return True


def _bridge_rows_sql(mapping: Any, source: Any, target: Any, view: str, conditions: dict) -> str:
    src_val = bridge_endpoint_key_sql(
        f"__s.{quote_identifier(get_pk_column(source))}",
        source._concept_name,
        bool(getattr(mapping, "source_qualified", False)),
    )
    tgt_val = bridge_endpoint_key_sql(
        f"__t.{quote_identifier(get_pk_column(target))}",
        target._concept_name,
        bool(getattr(mapping, "target_qualified", False)),
    )
    return (
        f"INSERT OR IGNORE INTO {quote_identifier(mapping.table_name)} "
        f"({quote_identifier(mapping.source_key)}, {quote_identifier(mapping.target_key)}) "
        f"SELECT DISTINCT {src_val}, {tgt_val} FROM {view} AS __v "
        f"JOIN {quote_identifier(source.table_name)} AS __s ON {' AND '.join(conditions['__s'])} "
        f"JOIN {quote_identifier(target.table_name)} AS __t ON {' AND '.join(conditions['__t'])}"
    )


def _key_column_sql(
    prop: Any, mapping: Any, ends: tuple, on_source: bool, view: str, conditions: dict,
    fields: tuple,
) -> str:  # fmt: skip
    """The UPDATE setting the key column of each link's holder row to the key its other
    end's lookup finds. `fields` are the lookup fields of the source and of the target."""
    holder, found = ends if on_source else ends[::-1]
    held, seek = ("__s", "__t") if on_source else ("__t", "__s")
    held_fields = fields[0] if on_source else fields[1]
    key = f"{seek}.{quote_identifier(get_pk_column(found))}"
    message = (
        f"{_fact_text(prop)}: a {found._concept_name}.lookup(...) "
        f"{ambiguous_lookup_text(found._concept_name)}"
    )
    values = [f"__v.{held}{k}" for k in range(len(held_fields))]
    picked = ", ".join(f"{value} AS {held}{k}" for k, value in enumerate(values))
    matched = " AND ".join(
        f"__h.{quote_identifier(field)} = __j.{held}{k}" for k, field in enumerate(held_fields)
    )
    return (
        f"UPDATE {quote_identifier(holder.table_name)} AS __h "
        f"SET {quote_identifier(mapping.column_name)} = __j.__k FROM ("
        f"SELECT {picked}, CASE WHEN count({key}) > 1 THEN error({sql_string_literal(message)}) "
        f"ELSE any_value({key}) END AS __k FROM {view} AS __v "
        f"LEFT JOIN {quote_identifier(found.table_name)} AS {seek} "
        f"ON {' AND '.join(conditions[seek])} GROUP BY {', '.join(values)}) AS __j WHERE {matched}"
    )


# ----------------------------------------------------------------------
# Case 2: a value for one looked-up row
# ----------------------------------------------------------------------


def _write_values_from_frame(model: Any, kept: list) -> bool:
    """Write many values of looked-up rows as `_write_scalar` writes each, in two statements.

    The rows the lookups find are updated (all of those one lookup finds, the
    last value given for a lookup winning); a lookup that names the whole
    identity of a row not there yet inserts it; any other finds nothing to write.
    """
    prop, source_ref, _ = kept[0]
    concept = get_concept_class(source_ref)
    fields = list(source_ref.lookup_fields)
    last = {
        tuple(_as_python_scalar(ref.lookup_fields[f]) for f in fields): value
        for _, ref, value in kept
    }
    columns: dict = {}
    for k in range(len(fields)):
        series = framed_column([key[k] for key in last])
        if series is None:
            return False
        columns[f"__k{k}"] = series
    values = framed_column(list(last.values()))
    if values is None:
        return False
    columns["__value"] = values
    table = quote_identifier(concept.table_name)
    column = quote_identifier(prop.column_name)
    matched = " AND ".join(
        f"{table}.{quote_identifier(field)} = __v.__k{k}" for k, field in enumerate(fields)
    )
    with registered_frame(model.con, pd.DataFrame(columns), "__literal_values_") as view:
        execute_bound(
            model.con,
            f"UPDATE {table} SET {column} = __v.__value FROM {view} AS __v WHERE {matched}",
        ).fetchall()
        if set(concept.get_identity_scheme()) <= set(fields):
            targets = ", ".join([*(quote_identifier(f) for f in fields), column])
            picked = ", ".join([*(f"__v.__k{k}" for k in range(len(fields))), "__v.__value"])
            execute_bound(
                model.con,
                f"INSERT INTO {table} ({targets}) SELECT {picked} FROM {view} AS __v "
                f"ANTI JOIN {table} ON {matched}",
            ).fetchall()
    return True


def _write_scalar(model: Any, prop: Any, source_ref: Any, value: Any) -> None:
    concept = get_concept_class(source_ref)
    table = quote_identifier(concept.table_name)
    column = quote_identifier(prop.column_name)
    keys = list(source_ref.lookup_fields.items())
    where = " AND ".join(f"{quote_identifier(field)} = ?" for field, _ in keys)
    key_values = [_as_python_scalar(field_value) for _, field_value in keys]
    with statement_lock_of(model.con):
        existing = first_row(
            execute_bound(model.con, f"SELECT count(*) FROM {table} WHERE {where}", key_values)
        )[0]
    if existing:
        execute_bound(
            model.con, f"UPDATE {table} SET {column} = ? WHERE {where}", [value, *key_values]
        ).fetchall()
        return
    if not set(concept.get_identity_scheme()) <= {field for field, _ in keys}:
        return
    columns = [quote_identifier(field) for field, _ in keys] + [column]
    execute_bound(
        model.con,
        f"INSERT INTO {table} ({', '.join(columns)}) VALUES ({', '.join('?' for _ in columns)})",
        [*key_values, value],
    ).fetchall()


# ----------------------------------------------------------------------
# Case 3: a target looked up through the source's own properties
# ----------------------------------------------------------------------


def _write_lookup_join(
    model: Any, prop: Any, mapping: Any, source: Any, target: Any, target_ref: Any
) -> bool:
    """Link every pair of rows the lookup's fields match; False when the lookup does not fit."""
    if not isinstance(mapping, (JoinTable, ForeignKey)):
        return False
    src_table, tgt_table = quote_identifier(source.table_name), quote_identifier(target.table_name)
    conditions = []
    joined = False
    for field, value in target_ref.lookup_fields.items():
        left = f"{tgt_table}.{quote_identifier(field)}"
        if type(value) is PropertyReference:
            if get_concept_class(value.concept_ref) is not source:
                return False
            column = getattr(value.prop_obj, "column_name", None) or value.name
            conditions.append(f"{left} = {src_table}.{quote_identifier(column)}")
            joined = True
        elif isinstance(_as_python_scalar(value), _WRITABLE_SCALARS):
            conditions.append(bound_condition(left, value))
        else:
            return False
    if not joined:
        return False
    _refuse_unmatched_join(model, prop, mapping, source, target, target_ref)
    join_cond = " AND ".join(conditions)
    src_pk, tgt_pk = (
        quote_identifier(get_pk_column(source)),
        quote_identifier(get_pk_column(target)),
    )
    if isinstance(mapping, JoinTable):
        src_val = bridge_endpoint_key_sql(
            f"{src_table}.{src_pk}",
            source._concept_name,
            bool(getattr(mapping, "source_qualified", False)),
        )
        tgt_val = bridge_endpoint_key_sql(
            f"{tgt_table}.{tgt_pk}",
            target._concept_name,
            bool(getattr(mapping, "target_qualified", False)),
        )
        execute_bound(
            model.con,
            f"INSERT OR IGNORE INTO {quote_identifier(mapping.table_name)} "
            f"({quote_identifier(mapping.source_key)}, {quote_identifier(mapping.target_key)}) "
            f"SELECT {src_val}, {tgt_val} FROM {src_table} JOIN {tgt_table} ON {join_cond};",
        ).fetchall()
        return True
    column = quote_identifier(mapping.column_name)
    if _fk_on_source(prop):
        statement = (
            f"UPDATE {src_table} SET {column} = {tgt_table}.{tgt_pk} FROM {tgt_table} "
            f"WHERE {join_cond};"
        )
    else:
        statement = (
            f"UPDATE {tgt_table} SET {column} = {src_table}.{src_pk} FROM {src_table} "
            f"WHERE {join_cond};"
        )
    execute_bound(model.con, statement).fetchall()
    return True


def _refuse_unmatched_join(
    model: Any, prop: Any, mapping: Any, source: Any, target: Any, target_ref: Any
) -> None:
    """Refuse source rows whose values look up no target, or several.

    The lookup reads each source row's own columns, as a frame load reads the
    frame's: a row whose values are missing names no target and gets no link.
    """

    def column_of(value: Any) -> Any:
        if type(value) is not PropertyReference:
            return None
        return getattr(value.prop_obj, "column_name", None) or value.name

    table = quote_identifier(source.table_name)
    end = lookup_end(table, target, target_ref.lookup_fields, column_of)
    end.resolved = True  # the join matches by the fields: every match counts
    what = f"{_fact_text(prop)} looks up {target._concept_name} from {source._concept_name}"
    refuse_dangling(model, table, end, what, _owner_table(mapping, end))


# ----------------------------------------------------------------------
# Case 4: ends read from a DataFrame
# ----------------------------------------------------------------------


def _end_value(end: Any) -> Any:
    """What stands for an end in a frame load: its lookup, a frame column, or a Series."""
    if _lookup_fields(end):
        return end
    if isinstance(end, pd.Series) or _frame_of(end) is not None:
        return end
    return None


def _series_in(value: Any) -> list:
    if isinstance(value, pd.Series):
        return [value]
    return [v for v in _lookup_fields(value).values() if isinstance(v, pd.Series)]


def _combined_frame(model: Any, src_value: Any, tgt_value: Any) -> tuple:
    """The wrapper of a frame built from the ends' Series, and each Series' column in it."""
    columns: dict = {}
    data: dict = {}
    for default, value in (("source_id", src_value), ("target_id", tgt_value)):
        for series in _series_in(value):
            name = series.name if series.name else default
            name = str(name)
            while name in data:
                name = f"{name}_{len(data)}"
            data[name] = series
            columns[id(series)] = name
    return model.data(pd.DataFrame(data)), columns


def _column_of_value(columns: dict) -> Any:
    def column_of(value: Any) -> Any:
        if isinstance(value, pd.Series):
            return columns.get(id(value))
        if not _is_lookup(value) and _frame_of(value) is not None:
            return value.name
        return None

    return column_of


def _frame_wrapper(src_value: Any, tgt_value: Any) -> Any:
    wrapper = None
    for value in (src_value, tgt_value):
        for candidate in [value, *_lookup_fields(value).values()]:
            frame = _frame_of(candidate)
            if frame is not None:
                wrapper = frame
    return wrapper


def _collected_wrapper(concept_df: dict, *concepts: Any) -> Any:
    for concept in concepts:
        name = getattr(concept, "_concept_name", None) if _is_concept_like(concept) else None
        if name is None:
            continue
        for collected, wrapper in concept_df.items():
            if getattr(collected, "_concept_name", None) == name:
                return wrapper
    return None


def _frame_end(view: str, concept: Any, value: Any, column_of: Any, default: Any) -> Any:
    """The end as read from the view: by lookup, by its own column, or by the default column."""
    if _lookup_fields(value):
        return lookup_end(view, concept, value.lookup_fields, column_of)
    column = column_of(value) if value is not None else None
    if column is None:
        column = default
    if not column:
        return None
    return column_end(view, concept, column)


def _write_from_frame(
    model: Any,
    prop: Any,
    mapping: Any,
    wrapper: Any,
    source: Any,
    source_ref: Any,
    target: Any,
    target_ref: Any,
    column_of: Any,
) -> bool:
    view, df = _source_of(model, wrapper)
    src_end = _frame_end(view, source, _end_value(source_ref), column_of, get_pk_column(source))
    if src_end is None or not _has_columns(df, src_end.columns):
        return _missing_columns(prop, src_end, df)
    what = f"model.define(...) sets {str(prop.name)!r}"
    if isinstance(mapping, (ForeignKey, JoinTable)):
        if target is None:
            return False
        tgt_end = _frame_end(view, target, _end_value(target_ref), column_of, get_pk_column(target))
        if tgt_end is None or not _has_columns(df, tgt_end.columns):
            return _missing_columns(prop, tgt_end, df)
        # Every entity a row names must exist, once.
        for end in (src_end, tgt_end):
            guard_end(model, view, end, what, _owner_table(mapping, end))
        if isinstance(mapping, ForeignKey):
            write_frame_foreign_keys(model, _fk_on_source(prop), mapping, view, src_end, tgt_end)
        else:
            write_frame_bridge_rows(model, mapping, view, src_end, tgt_end)
        return True
    value_end = _end_value(target_ref)
    if value_end is not None:
        column = column_of(value_end)
        if column is None or not _has_columns(df, [column]):
            return False
        value_sql = f"{view}.{quote_identifier(column)}"
    elif target_ref is None or isinstance(target_ref, _WRITABLE_SCALARS):
        value_sql = bind_value(target_ref)
    else:
        return False
    table = quote_identifier(source.table_name)
    # A value for an entity that is not there would be dropped without a word.
    guard_end(model, view, src_end, what, source.table_name)
    execute_bound(
        model.con,
        f"UPDATE {table} SET {quote_identifier(prop.column_name)} = {value_sql} FROM {view} "
        f"WHERE {src_end.match(table)};",
    ).fetchall()
    return True


def _owner_table(mapping: Any, end: Any) -> str:
    return getattr(mapping, "table_name", None) or end.concept.table_name


def _has_columns(df: Any, columns: list) -> bool:
    return df is None or set(columns) <= set(df.columns)


def _missing_columns(prop: Any, end: Any, df: Any) -> bool:
    if end is None:
        return False
    raise ValueError(
        f"{_fact_text(prop)} reads column(s) {end.columns!r} of a DataFrame whose columns are "
        f"{[str(c) for c in df.columns]!r}. Name columns the frame has."
    )


# ----------------------------------------------------------------------
# The entry
# ----------------------------------------------------------------------


def _is_weighted_binary(prop: Any) -> bool:
    return getattr(prop, "target_concept_name", None) is not None and (
        getattr(prop, "target_type", None) is not None
        or getattr(prop, "value_type", None) is not None
    )


def _load_property_reference_call(
    model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict, links: Any = None
) -> None:
    """Write one property called with a target; refuse it when no way of writing fits.

    With `links` (a dict), a bridge row between two literal lookups is kept
    there for `write_literal_links`, to be written with the others of its
    bridge, instead of at once.
    """
    prop_ref = rule.prop_ref
    prop = prop_ref.prop_obj
    if _is_weighted_binary(prop):
        raise ValueError(
            f"{_fact_text(prop)}: a weighted-binary (2 concepts + 1 value) fact cannot be "
            "loaded as a plain fact on this build. State it as a rule with conditions, "
            f"model.where(...).define(...{prop.name}(target, value))."
        )
    source_ref = prop_ref.concept_ref
    target_ref = rule.target
    if isinstance(target_ref, tuple) and len(target_ref) == 2:
        source_ref, target_ref = target_ref
    try:
        source_name = getattr(get_concept_class(source_ref), "_concept_name", None)
    except Exception:  # noqa: BLE001 - the declared mapping is the fallback
        source_name = None
    bridge_for = getattr(prop, "bridge_for", None)
    mapping = bridge_for(source_name) if source_name and bridge_for else prop.mapped_to

    src_keys = _literal_lookup(source_ref)
    tgt_keys = _literal_lookup(target_ref) if target_ref is not None else None
    if src_keys and tgt_keys and isinstance(mapping, (JoinTable, ForeignKey)):
        if links is not None:
            ends = (get_concept_class(source_ref), get_concept_class(target_ref))
            shape = (
                "link",
                id(mapping),
                *map(id, ends),
                *(tuple(f for f, _ in k) for k in (src_keys, tgt_keys)),
            )
            links.setdefault(shape, []).append(
                (prop, mapping, source_ref, target_ref, src_keys, tgt_keys)
            )
            return
        link = (prop, mapping, source_ref, target_ref, src_keys, tgt_keys)
        _claim_kept(model, "link", [link])
        _write_literal_link(model, *link)
        return

    target_ref = _as_python_scalar(target_ref)
    scalar_target = target_ref is None or isinstance(target_ref, _WRITABLE_SCALARS)
    if mapping is None and scalar_target and _literal_lookup(source_ref):
        if links is not None:
            concept = get_concept_class(source_ref)
            shape = ("value", id(concept), prop.column_name, tuple(source_ref.lookup_fields))
            links.setdefault(shape, []).append((prop, source_ref, target_ref))
            return
        _claim_kept(model, "value", [(prop, source_ref, target_ref)])
        _write_scalar(model, prop, source_ref, target_ref)
        return

    if links:
        # The facts kept so far are written first: this one may read what they write.
        write_literal_links(model, links)
        links.clear()
    source = get_concept_class(source_ref)
    target = get_concept_class(target_ref) if _is_concept_like(target_ref) else None
    if target is None and getattr(prop, "target_concept_name", None) and _frame_of(target_ref):
        target = model._concepts.get(prop.target_concept_name)
    src_value, tgt_value = _end_value(source_ref), _end_value(target_ref)
    columns: dict = {}
    wrapper = _frame_wrapper(src_value, tgt_value)
    if _series_in(src_value) or _series_in(tgt_value):
        if wrapper is not None:
            raise ValueError(
                f"{_fact_text(prop)} mixes pandas Series with columns of model.data(df); "
                "give both ends from one frame."
            )
        wrapper, columns = _combined_frame(model, src_value, tgt_value)
    if wrapper is None:
        wrapper = _collected_wrapper(concept_df, source, target)
    if wrapper is not None:
        written = _write_from_frame(
            model, prop, mapping, wrapper, source, source_ref, target, target_ref,
            _column_of_value(columns),
        )  # fmt: skip
    elif target is not None and _lookup_fields(target_ref):
        written = _write_lookup_join(model, prop, mapping, source, target, target_ref)
    else:
        written = False
    if not written:
        raise ValueError(
            f"{_fact_text(prop)} with the target {target_ref!r} cannot be written: it names "
            "no looked-up row, no DataFrame column and no property of the source to join "
            "on. Use Concept.lookup(<identity>=...) for both ends, a value for "
            "Concept.lookup(...).property(value), or columns of model.data(df)."
        )
