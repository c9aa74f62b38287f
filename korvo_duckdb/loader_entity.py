"""Entity-creation facts: `Concept.new(...)` given to a model's `define`.

A creation takes one of three ways, by its field values:

- from another concept (a value is a concept, or a property reached through
  one): one new entity per row of that concept, by one INSERT ... SELECT;
- a single entity (literals and `Concept.lookup(...)` values): one row joins
  the collected rows, written with the others by one statement per column set;
- from a data source (a value is a column of `model.data(df)`): the source is
  recorded for the concept and the row names the source's columns.

A field whose relationship is stored in a bridge table (an inline
relationship field) becomes bridge rows. Fields that cannot be written are
refused before anything is written; the bridge rows themselves are written
after the entity rows of the whole load, so targets created by the same
`define` are found.

>>> model.define(Person.new(id=1, employer=Company.lookup(code="ACME")))  # doctest: +SKIP
"""

from __future__ import annotations

import uuid as _uuid
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.concept_schema import _resolve_concept_identity_sql_type
from korvo_duckdb.expression import BaseExpression, PropertyReference
from korvo_duckdb.loader_claims import (
    LookupClaim,
    claim,
    claim_lookup,
    literal_key,
    refuse_unmatched,
    sets_text,
)
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    RenderedSQL,
    as_python_scalar,
    bind_value,
    bound_condition,
    execute_bound,
    has_writable_id_column,
    quote_identifier,
    rows_known_distinct,
    sync_edge_cache,
    validate_sql_type_name,
)
from korvo_duckdb.loader_insert import insert_select_skipping_known
from korvo_duckdb.loader_keys import identity_fields, names_identity, stored_key_sql
from korvo_duckdb.loader_links import (
    column_end,
    guard_end,
    keyed_end,
    lookup_end,
    write_frame_bridge_rows,
)
from korvo_duckdb.loader_merge import refuse_conflicting_values
from korvo_duckdb.loader_rows import _source_of, is_lookup_reference
from korvo_duckdb.property import ForeignKey
from korvo_duckdb.relationship import (
    JoinTable,
    Property,
    Relationship,
    bridge_endpoint_key_sql,
    is_flag_in_bridge,
    stores_values_in_bridge,
)
from korvo_duckdb.types import resolve_sql_type

__all__ = ["queue_bridge_rows", "record_data_source", "write_deferred_bridges"]

_ID = quote_identifier("id")


# ----------------------------------------------------------------------
# Small shared pieces
# ----------------------------------------------------------------------


def _same_source(first: Any, second: Any) -> bool:
    if first is second:
        return True
    first_df, second_df = first.__dict__.get("df"), second.__dict__.get("df")
    if first_df is not None or second_df is not None:
        return first_df is second_df
    return first.__dict__.get("name") == second.__dict__.get("name")


def _source_label(wrapper: Any) -> str:
    name = wrapper.__dict__.get("_wrapper_name", wrapper.__dict__.get("name"))
    return repr(name)


def record_data_source(concept_df: dict, concept: Any, wrapper: Any) -> None:
    """Make `wrapper` the data source of `concept` for this load.

    One load reads a concept from one source: with two, every row would read
    from whichever came last.
    """
    current = concept_df.get(concept)
    if current is not None and not _same_source(current, wrapper):
        raise ValueError(
            f"model.define(...) loads {concept._concept_name} from two different data "
            f"sources in one call ({_source_label(current)} and {_source_label(wrapper)}); "
            "each new entity's row reads one source. Load each source with its own "
            "model.define(...) call."
        )
    concept_df[concept] = wrapper


def _frame_of(value: Any) -> Any:
    """The data wrapper a value reads: a frame column's, or a lookup keyed by one."""
    if is_lookup_reference(value):
        for field_value in value.lookup_fields.values():
            if hasattr(field_value, "wrapper"):
                return field_value.wrapper
        return None
    if type(value) in _NO_WRAPPER_CLASSES:
        return None
    return value.wrapper if hasattr(value, "wrapper") else None


# Variables and property reads: their `wrapper` would be a property lookup.
_NO_WRAPPER_CLASSES = frozenset({Concept, ConceptReference, PropertyReference})


def _is_empty_tuple(value: Any) -> bool:
    return isinstance(value, tuple) and not value


def _refuse_collection(value: Any, concept_name: str, field_name: str) -> None:
    if getattr(value, "ndim", 0):
        raise ValueError(
            f"{concept_name}.new({field_name}=...) was given a {type(value).__name__}, a "
            "whole column of values, where one value belongs. Load a DataFrame through "
            "model.data(df) and pass its column (df_wrapper.column) instead."
        )


def _property_of(model: Any, concept: Any, field: str) -> Any:
    prop = concept.properties.get(field)
    if prop is None:
        prop = Property(
            model, f"{{Concept:{concept._concept_name}}} has {{Primitive:String:{field}}}"
        )
    return prop


def _column_of(concept: Any, field: str, prop: Any) -> str:
    mapping = getattr(prop, "mapped_to", None)
    if type(prop) is Relationship and isinstance(mapping, ForeignKey):
        if not getattr(prop, "fk_on_source", False):
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {str(prop.name)!r}, "
                f"whose key is stored on the {prop.target_concept_name} table, not on "
                f"{concept._concept_name}'s. Populate it via a separate model.define("
                f"{concept._concept_name}.{prop.name}(source, target)) call instead."
            )
        return mapping.column_name
    column = getattr(prop, "column_name", None)
    return column if column else field


# ----------------------------------------------------------------------
# Up-front refusals
# ----------------------------------------------------------------------


def _lookup_condition(field_name: str, field_val: Any) -> str:
    """One condition of a lookup probe: the bare quoted field against the value."""
    return bound_condition(quote_identifier(field_name), field_val)


def _refuse_unevaluatable_field(value: Any, concept_name: str, field_name: str) -> None:
    """Refuse a query expression: the literal loader would store its text, not its value."""
    if not isinstance(value, BaseExpression):
        return
    rendered = str(value)
    shown = "" if rendered.startswith("<") else f" ({rendered})"
    raise ValueError(
        f"{concept_name}.new({field_name}=...) was given a {type(value).__name__}{shown}, "
        "which is not supported as an entity-creation field value. It has to be evaluated "
        "against a query, but this write goes through the bulk literal loader, which would "
        "store the TEXT of the expression rather than its value. Supported field values are "
        "plain values (str/int/date/None), column references, arithmetic, function calls, "
        "aggregates, and concept references. Rather than write the wrong data silently, "
        "this refuses."
    )


def _refuse_nested_creation(value: Any, concept_name: str, field_name: str) -> None:
    """Refuse a nested `.new(...)` given to a field that holds values, not entities."""
    if type(value) is EntityCreation:
        raise ValueError(
            f"{concept_name}.new({field_name}=...) was given a "
            f"{value._concept._concept_name}.new(...), but '{field_name}' holds values, not "
            f"entities. Pass the value itself, or declare '{field_name}' with the concept "
            "as its type."
        )


def _refuse_inline_weighted_binary(concept: Any, join_table_inserts: list) -> None:
    """Refuse a field that needs both a target and a value: one field carries one."""
    for prop_obj, _value in join_table_inserts:
        has_target = getattr(prop_obj, "target_concept_name", None) is not None
        has_value = getattr(prop_obj, "target_type", None) is not None or (
            getattr(prop_obj, "value_type", None) is not None
        )
        if has_target and has_value:
            name = str(prop_obj.name)
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {name!r}, a "
                "weighted-binary (2 concepts + 1 value) relationship -- not supported inline "
                "in Concept.new(...) (it needs both a target reference and a value, and a "
                "single field can only carry one). Populate it via a separate "
                f"model.define(ref.{name}(target, value)) call instead."
            )


def _claim_inline_targets(model: Any, inline: list) -> None:
    """Claim the entity each inline relationship field names, before any of them is written.

    A lookup by other fields than the target's identity is resolved by the
    bridge row's own statement: it must match one row now. A key or identity
    lookup is written as given and checked once the load's writes are done. A
    nested ``.new(...)`` is created by the load itself.
    """
    now: list[LookupClaim] = []
    later: list[LookupClaim] = []
    for concept, join_table_inserts, _source_id_sql in inline:
        for prop_obj, value in join_table_inserts:
            if stores_values_in_bridge(prop_obj):
                continue
            what = f"{sets_text(concept, str(prop_obj.name))} to"
            if is_lookup_reference(value):
                needs = LookupClaim(value.concept, dict(value.lookup_fields), what)
                (later if names_identity(value.concept, value.lookup_fields) else now).append(needs)
                continue
            key = literal_key(value) if type(value) is not EntityCreation else None
            target = model._concepts.get(getattr(prop_obj, "target_concept_name", None))
            if key is not None and target is not None:
                later.append(LookupClaim(target, None, what, key=key))
    refuse_unmatched(model, now)
    claim(model, later)


# ----------------------------------------------------------------------
# Inline bridge rows of a single entity
# ----------------------------------------------------------------------


def _inline_bridge_source_id_sql(model: Any, concept: Any, rule: Any, row: dict) -> tuple:
    """The new entity's key as SQL (its values bound), and the id generated for it (or None)."""
    scheme = concept.get_identity_scheme()
    name = concept._concept_name
    if not scheme and "id" not in rule._properties:
        new_id = str(_uuid.uuid4())
        return bind_value(new_id), new_id
    parts: dict = {}
    for field in identity_fields(concept):
        column = _column_of(concept, field, concept.properties.get(field)) if scheme else field
        if column not in row:
            raise ValueError(
                f"model.define({name}.new(...)) sets a bridge-backed relationship, but no "
                f"value for the identity column '{column}' was passed to .new(...) -- there is "
                f"no id to correlate the join-table row against. Pass {column}=... as well, or "
                "populate the relationship via a separate model.define(ref.<name>(target)) "
                "call instead."
            )
        if not isinstance(row[column], RenderedSQL):
            raise ValueError(
                f"model.define({name}.new(...)) sets a bridge-backed relationship, but the "
                f"identity column '{column}' is not a literal value -- there is no id to "
                "correlate the join-table row against. Pass a literal identity, or populate "
                "the relationship via a separate model.define(ref.<name>(target)) call instead."
            )
        parts[field] = row[column]
    return stored_key_sql(concept, parts), None


def _nested_creation_key_sql(
    concept: Any, prop_obj: Any, value: Any, written_into: str = "the join table"
) -> str:
    """The key of a nested `.new(...)` target, from the identity values it was given."""
    target = value._concept
    name = str(prop_obj.name)
    parts: dict = {}
    for field in identity_fields(target):
        given = value._properties.get(field)
        if given is None or hasattr(given, "wrapper"):
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) sets {name!r} to a "
                f"{target._concept_name}.new(...) with no literal '{field}' -- there is no id "
                f"to write into {written_into}. Pass an explicit identity to that .new(...), or "
                f"populate the relationship via a separate model.define(ref.{name}(target)) "
                "call instead."
            )
        _refuse_unevaluatable_field(given, concept._concept_name, name)
        parts[field] = bind_value(given)
    return stored_key_sql(target, parts)


def _inline_bridge_target_sql(
    model: Any, concept: Any, prop_obj: Any, val: Any, is_value_bridge: bool
) -> str:
    """The SQL of a bridge row's second column for one inline field value."""
    name = str(prop_obj.name)
    if is_lookup_reference(val):
        target = val.concept
        if names_identity(target, val.lookup_fields):
            return stored_key_sql(
                target, {field: bind_value(v) for field, v in val.lookup_fields.items()}
            )
        conditions = " AND ".join(
            _lookup_condition(field, field_value)
            for field, field_value in val.lookup_fields.items()
        )
        return (
            f"(SELECT {quote_identifier(get_pk_column(target))} FROM "
            f"{quote_identifier(target.table_name)} WHERE {conditions})"
        )
    if is_value_bridge:
        _refuse_unevaluatable_field(val, concept._concept_name, name)
        _refuse_collection(val, concept._concept_name, name)
        return bind_value(val)
    if type(val) is EntityCreation:
        return _nested_creation_key_sql(concept, prop_obj, val)
    if isinstance(as_python_scalar(val), (str, int, float)):
        return bind_value(val)
    raise ValueError(
        f"model.define({concept._concept_name}.new(...)) sets {name!r}, a bridge-backed "
        f"relationship, to a {type(val).__name__} -- not a value this can write into the join "
        f"table. Use {name}=Target.lookup(...), a literal identity, or populate the "
        f"relationship via a separate model.define(ref.{name}(target)) call instead."
    )


def _bridge_of(prop_obj: Any, concept: Any) -> Any:
    bridge_for = getattr(prop_obj, "bridge_for", None)
    if bridge_for is not None:
        return bridge_for(concept._concept_name)
    return prop_obj.mapped_to


def _bridge_types(model: Any, concept: Any, prop_obj: Any, mapping: Any) -> tuple:
    """(source key type, target key or value type, target concept or None), checked."""
    source_type = (
        "VARCHAR"
        if getattr(mapping, "source_qualified", False)
        else _resolve_concept_identity_sql_type(concept)
    )
    if stores_values_in_bridge(prop_obj):
        target_type = resolve_sql_type(getattr(prop_obj, "target_type", None))
        target = None
    else:
        target = model._concepts[prop_obj.target_concept_name]
        target_type = (
            "VARCHAR"
            if getattr(mapping, "target_qualified", False)
            else _resolve_concept_identity_sql_type(target)
        )
    validate_sql_type_name(source_type, context=f"{mapping.table_name}.{mapping.source_key}")
    validate_sql_type_name(target_type, context=f"{mapping.table_name}.{mapping.target_key}")
    return source_type, target_type, target


def _create_bridge_sql(mapping: Any, source_type: str, target_type: str) -> str:
    source, target = quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)
    return (
        f"CREATE TABLE IF NOT EXISTS {quote_identifier(mapping.table_name)} ({source} "
        f"{source_type}, {target} {target_type}, PRIMARY KEY ({source}, {target}));"
    )


def _inline_bridge_rows(
    model: Any, concept: Any, join_table_inserts: list, source_id_sql: str
) -> list:
    """One (mapping, create statement, source SQL, target SQL, is edge) per written field."""
    rows = []
    for prop_obj, value in join_table_inserts:
        if as_python_scalar(value) is None:
            continue  # no target: the entity simply has no link here
        mapping = _bridge_of(prop_obj, concept)
        source_type, target_type, target = _bridge_types(model, concept, prop_obj, mapping)
        is_value_bridge = target is None
        target_sql = _inline_bridge_target_sql(model, concept, prop_obj, value, is_value_bridge)
        source_value = bridge_endpoint_key_sql(
            source_id_sql, concept._concept_name, bool(getattr(mapping, "source_qualified", False))
        )
        if is_value_bridge:
            target_value = target_sql
        else:
            looked_up = value.__dict__.get("concept") if is_lookup_reference(value) else None
            target_name = getattr(looked_up, "_concept_name", None) or target._concept_name
            target_value = bridge_endpoint_key_sql(
                target_sql, target_name, bool(getattr(mapping, "target_qualified", False))
            )
        create = _create_bridge_sql(mapping, source_type, target_type)
        rows.append((mapping, create, source_value, target_value, not is_value_bridge))
    return rows


# DuckDB binds a VALUES list whose rows hold lookups as nested expressions:
# about a thousand such rows pass its expression depth limit, so a group's
# rows go out in statements of at most this many.
_BRIDGE_ROWS_PER_STATEMENT = 256


def _write_bridge_row_groups(model: Any, rows: list) -> None:
    """Write bridge rows with one INSERT per table, and their edges both ways in one statement.

    A row is (mapping, create, source value, target value, is edge), optionally
    followed by the (column, value) pairs of the bridge's other columns: its
    index roles and a weighted link's value. Such a row replaces the one its
    key already holds, as a definition overwrites a property's value; a plain
    link is kept once.
    """
    groups: dict = {}
    for mapping, create, source_value, target_value, is_edge, *more in rows:
        extra = tuple(more[0]) if more else ()
        columns = tuple(column for column, _ in extra)
        key = (mapping.table_name, mapping.source_key, mapping.target_key, columns)
        group = groups.setdefault(key, {"create": create, "values": [], "edge": False})
        group["create"] = group["create"] or create
        cells = [str(source_value), str(target_value), *(str(value) for _, value in extra)]
        group["values"].append(f"({', '.join(cells)})")
        group["edge"] = group["edge"] or is_edge
    for (table, source_key, target_key, columns), group in groups.items():
        # A bridge the model already knows of needs no CREATE ... IF NOT EXISTS,
        # a statement each load would otherwise send for each of its tables.
        if group["create"] is not None and not column_cache.table_exists(model, table):
            execute_bound(model.con, group["create"]).fetchall()
        rows_of_group = group["values"]
        names = ", ".join(quote_identifier(name) for name in (source_key, target_key, *columns))
        verb = "INSERT OR REPLACE" if columns else "INSERT OR IGNORE"
        key_types = None if columns else _created_key_types(model, table, source_key, target_key)
        for start in range(0, len(rows_of_group), _BRIDGE_ROWS_PER_STATEMENT):
            values = ", ".join(rows_of_group[start : start + _BRIDGE_ROWS_PER_STATEMENT])
            if key_types is not None:
                sql = _new_links_sql(table, source_key, target_key, key_types, values)
            else:
                sql = f"{verb} INTO {quote_identifier(table)} ({names}) VALUES {values};"
            execute_bound(model.con, sql).fetchall()
            if not group["edge"]:
                continue
            sync_edge_cache(
                model, _both_directions_sql(table, source_key, target_key, columns, values), None
            )


def _created_key_types(model: Any, table: str, source_key: str, target_key: str) -> tuple | None:
    """The SQL types of a bridge's two key columns, when the model created the
    bridge itself with those two columns only, its primary key, and no DDL has
    touched it since; else None."""
    created = column_cache.created_column_types(model, table)
    if created is None or set(created) != {source_key, target_key}:
        return None
    return (
        validate_sql_type_name(created[source_key], context=f"{table}.{source_key}"),
        validate_sql_type_name(created[target_key], context=f"{table}.{target_key}"),
    )


def _new_links_sql(
    table: str, source_key: str, target_key: str, key_types: tuple, values: str
) -> str:
    """An INSERT of the links of `values` the bridge does not hold yet, each once.

    What INSERT OR IGNORE does on a bridge whose one constraint is its key,
    at about half the cost: DuckDB runs OR IGNORE as a MERGE over the table.
    The values are cast to the key types first, as the INSERT would store them.
    """
    bridge = quote_identifier(table)
    source, target = quote_identifier(source_key), quote_identifier(target_key)
    return (
        f"INSERT INTO {bridge} ({source}, {target}) SELECT DISTINCT __v.s, __v.t FROM "
        f"(SELECT CAST(__r.s AS {key_types[0]}) AS s, CAST(__r.t AS {key_types[1]}) AS t "
        f"FROM (VALUES {values}) AS __r(s, t)) AS __v "
        f"ANTI JOIN {bridge} AS __o ON __o.{source} = __v.s AND __o.{target} = __v.t;"
    )


def _both_directions_sql(
    table: str, source_key: str, target_key: str, columns: tuple, values: str
) -> str:
    """The `drev_add_edge` statement of bridge rows, each edge in both directions.

    The rows' VALUES list is read once, joined with the two directions: binding
    it is most of what such a statement costs.
    """
    pair_names = ", ".join(["s", "t", *(f"__c{i}" for i in range(len(columns)))])
    name, start, end = (bind_value(text) for text in (table, source_key, target_key))
    return (
        f"SELECT drev_add_edge({name}, "
        f"CASE WHEN __d.f THEN {start} ELSE {end} END, "
        f"CASE WHEN __d.f THEN {end} ELSE {start} END, "
        "CASE WHEN __d.f THEN CAST(__e.s AS VARCHAR) ELSE CAST(__e.t AS VARCHAR) END, "
        "CASE WHEN __d.f THEN CAST(__e.t AS VARCHAR) ELSE CAST(__e.s AS VARCHAR) END) "
        f"FROM (VALUES {values}) AS __e({pair_names}), (VALUES (true), (false)) AS __d(f)"
    )


def _write_inline_bridge_rows(
    model: Any, concept: Any, join_table_inserts: list, source_id_sql: str
) -> None:
    """Write the bridge rows of one entity's inline relationship fields."""
    _write_bridge_row_groups(
        model, _inline_bridge_rows(model, concept, join_table_inserts, source_id_sql)
    )


# ----------------------------------------------------------------------
# Bridge rows of a creation driven by a data source
# ----------------------------------------------------------------------


def _frame_column(value: Any, frame_columns: Any) -> str | None:
    """The source column a value names: a frame column reference, or a column-name text."""
    if hasattr(value, "wrapper"):
        return value.name
    if isinstance(value, str) and not isinstance(value, RenderedSQL):
        if frame_columns is None or value in frame_columns:
            return value
    return None


def _wrapper_column(field_value: Any) -> str | None:
    """The frame column a lookup field reads, None for a literal."""
    return field_value.name if hasattr(field_value, "wrapper") else None


def _bulk_source_key_sql(concept: Any, fields: dict, view: str, frame_columns: Any) -> str:
    """The SQL, per source row, of the key of the entity that row creates."""
    parts: dict = {}
    for field in identity_fields(concept):
        value = fields.get(field)
        if value is None:
            column = field
            if frame_columns is not None and column not in frame_columns:
                raise ValueError(
                    f"model.define({concept._concept_name}.new(...)) creates entities from "
                    f"a DataFrame without a value for the identity field {field!r}, and the "
                    f"DataFrame has no column {field!r} either. Pass {field}=df.<column>."
                )
            parts[field] = f"{view}.{quote_identifier(column)}"
        elif is_lookup_reference(value):
            # A part that is another concept's entity (an order of a line item):
            # its key is the looked-up entity's, as the entity row stores it.
            parts[field] = lookup_end(
                view, value.concept, value.lookup_fields, _wrapper_column
            ).key_sql
        elif hasattr(value, "wrapper"):
            parts[field] = f"{view}.{quote_identifier(value.name)}"
        elif isinstance(as_python_scalar(value), _WRITABLE_SCALARS):
            parts[field] = bind_value(value)
        else:
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) gives the identity field "
                f"{field!r} a {type(value).__name__}; a load from a DataFrame needs a column "
                f"of it (e.g. {field}=df.{field}) or a literal."
            )
    return stored_key_sql(concept, parts)


def _bulk_target_end(view: str, prop_obj: Any, value: Any, frame_columns: Any, concept: Any) -> Any:
    """The target end of an inline field, read per source row."""
    name = str(prop_obj.name)
    target = None
    if not stores_values_in_bridge(prop_obj):
        target = concept.model._concepts[prop_obj.target_concept_name]
    if is_lookup_reference(value):
        return lookup_end(view, value.concept, value.lookup_fields, _wrapper_column)
    column = _frame_column(value, frame_columns)
    if column is None:
        shown = repr(value) if isinstance(value, str) else f"a {type(value).__name__}"
        raise ValueError(
            f"model.define({concept._concept_name}.new(...)) sets {name!r} from {shown}, "
            "which is no column of the DataFrame being loaded. Give the column "
            f"({name}=df.<column>), or Target.lookup(<field>=df.<column>)."
        )
    if target is None:
        return keyed_end(view, None, f"{view}.{quote_identifier(column)}", [column])
    return column_end(view, target, column)


def _write_bulk_bridge_rows(
    model: Any, rule: Any, concept: Any, df_wrapper: Any, prop_obj: Any, val: Any, row: Any
) -> None:
    """Write one inline relationship field for every row of the data source, set-based.

    `row` is the entity row collected for the same creation: when its entities
    were written one per source row, each source row's bridge row has its own
    source key, so the bridge rows hold no pair twice.
    """
    distinct = rows_known_distinct(model, row)
    mapping = _bridge_of(prop_obj, concept)
    source_type, target_type, target = _bridge_types(model, concept, prop_obj, mapping)
    execute_bound(model.con, _create_bridge_sql(mapping, source_type, target_type)).fetchall()
    view, df = _source_of(model, df_wrapper)
    frame_columns = None if df is None else set(df.columns)
    source = keyed_end(
        view, concept, _bulk_source_key_sql(concept, rule._properties, view, frame_columns), []
    )
    target_end = _bulk_target_end(view, prop_obj, val, frame_columns, concept)
    if target is None:
        # A value bridge: the second column holds the value itself, no entity, no edge.
        # A flag's rows are the entities it holds for: a row whose flag is false has none.
        present = target_end.present_sql
        if is_flag_in_bridge(prop_obj):
            present = f"({present}) AND ({target_end.key_sql}) IS TRUE"
        insert_select_skipping_known(
            model,
            mapping.table_name,
            [quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)],
            [source.key_sql, target_end.key_sql],
            f"{view} WHERE {present}",
            known_distinct=distinct,
        )
        return
    what = sets_text(concept, str(prop_obj.name))
    if not target_end.columns and is_lookup_reference(val):
        # one entity for every row, named by literal values
        claim_lookup(model, val.concept, val.lookup_fields, f"{what} to")
    guard_end(model, view, target_end, what, mapping.table_name)
    write_frame_bridge_rows(model, mapping, view, source, target_end, known_distinct=distinct)


# ----------------------------------------------------------------------
# Deferred bridge writes
# ----------------------------------------------------------------------


def _defer_or_write(model: Any, item: tuple) -> None:
    pending = model.__dict__.get("_deferred_bridge_writes")
    if pending is None:
        write_deferred_bridges(model, [item])
    else:
        pending.append(item)


def queue_bridge_rows(model: Any, rows: list) -> None:
    """Write ready bridge rows with the load's others (one INSERT per table), or now."""
    _defer_or_write(model, ("rows", rows))


def write_deferred_bridges(model: Any, items: list) -> None:
    """Write the bridge rows a load collected: inline, ready-made, then those read from frames.

    Every inline lookup is probed before the first inline row is written.
    """
    inline = [item[1:] for item in items if item[0] == "inline"]
    _claim_inline_targets(model, inline)
    rows: list = []
    for concept, join_table_inserts, source_id_sql in inline:
        rows.extend(_inline_bridge_rows(model, concept, join_table_inserts, source_id_sql))
    for item in items:
        if item[0] == "rows":
            rows.extend(item[1])
    _write_bridge_row_groups(model, rows)
    for item in items:
        if item[0] == "bulk":
            _write_bulk_bridge_rows(model, *item[1:])


# ----------------------------------------------------------------------
# Creation from another concept
# ----------------------------------------------------------------------


def _source_concept_of(fields: dict) -> Any:
    for value in fields.values():
        kind = type(value)
        if kind is Concept:
            return value
        if kind is PropertyReference and type(value.concept_ref) is Concept:
            return value.concept_ref
    return None


def _create_from_source_concept(model: Any, concept: Any, fields: dict, source: Any) -> None:
    """One new entity per row of `source`, by one INSERT ... SELECT over its table."""
    source_table = quote_identifier(source.table_name)
    targets: list[str] = []
    columns: list[str] = []
    selects: list[str] = []
    for field, value in fields.items():
        prop = _property_of(model, concept, field)
        if isinstance(getattr(prop, "mapped_to", None), JoinTable):
            raise ValueError(
                f"model.define({concept._concept_name}.new(...)) creates one entity per "
                f"{source._concept_name} and sets {field!r}, a bridge-backed relationship, "
                "which that statement cannot write. Populate it via a separate "
                f"model.define(ref.{field}(target)) call instead."
            )
        columns.append(_column_of(concept, field, prop))
        targets.append(quote_identifier(columns[-1]))
        kind = type(value)
        if kind is Concept and value.table_name == source.table_name:
            selects.append(f"{source_table}.{quote_identifier(get_pk_column(value))}")
        elif kind is Concept:
            selects.append(
                f"(SELECT {quote_identifier(get_pk_column(value))} FROM "
                f"{quote_identifier(value.table_name)})"
            )
        elif (
            kind is PropertyReference
            and type(value.concept_ref) is Concept
            and value.concept_ref.table_name == source.table_name
        ):
            column = getattr(value.prop_obj, "column_name", None) or value.name
            selects.append(f"{source_table}.{quote_identifier(column)}")
        elif value is None:
            selects.append("NULL")
        elif isinstance(value, str):
            selects.append(bind_value(value))
        else:
            _refuse_nested_creation(value, concept._concept_name, field)
            _refuse_unevaluatable_field(value, concept._concept_name, field)
            _refuse_collection(value, concept._concept_name, field)
            selects.append(bind_value(value))
    merge = refuse_conflicting_values(model, concept, columns, list(selects), source_table)
    if (
        "id" not in concept.get_identity_scheme()
        and has_writable_id_column(model, concept.table_name)
        and _ID not in targets
    ):
        targets.append(_ID)
        selects.append("uuid()")
    insert_select_skipping_known(
        model, concept.table_name, targets, selects, source_table, new_rows=merge.new_rows
    )
    if merge.fill is not None:
        merge.fill()


# ----------------------------------------------------------------------
# The entry
# ----------------------------------------------------------------------


def _load_entity_creation(
    model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict
) -> None:
    """Turn one `Concept.new(...)` fact into a collected row, bridge rows or one INSERT."""
    concept = rule._concept
    fields = rule._properties
    name = concept._concept_name
    if name in (getattr(model, "views", None) or {}):
        raise ValueError(
            f"model.define({name}.new(...)) creates a {name}, but {name} is defined by a query "
            f"(model.define({name}, query)): its rows are that query's, and it has no table to "
            "create one in. Create the entity the query reads instead."
        )
    source = _source_concept_of(fields)
    if source is not None:
        _create_from_source_concept(model, concept, fields, source)
        return

    row: dict = {}
    df_wrapper = None
    join_table_inserts: list = []
    for field, value in fields.items():
        prop = _property_of(model, concept, field)
        if isinstance(getattr(prop, "mapped_to", None), JoinTable):
            if is_flag_in_bridge(prop):
                # the flag's row is its value: one that does not hold has none
                if not (_is_empty_tuple(value) or value is True or _frame_of(value) is not None):
                    continue
                value = True if _is_empty_tuple(value) else value
            join_table_inserts.append((prop, value))
            continue
        column = _column_of(concept, field, prop)
        if _is_empty_tuple(value):
            value = True
        frame = _frame_of(value)
        if is_lookup_reference(value):
            row[column] = value
            df_wrapper = frame if frame is not None else df_wrapper
        elif frame is not None:
            df_wrapper = frame
            row[column] = value.name
        elif type(value) is EntityCreation and getattr(prop, "target_concept_name", None):
            # a nested .new(...) names its entity by the identity it was given;
            # bound as a literal, the object's display text would be stored
            row[column] = RenderedSQL(
                _nested_creation_key_sql(concept, prop, value, f"the column '{column}'")
            )
        else:
            _refuse_nested_creation(value, name, field)
            _refuse_unevaluatable_field(value, name, column)
            _refuse_collection(value, name, column)
            row[column] = bind_value(value)

    inline_frames = [f for f in (_frame_of(v) for _, v in join_table_inserts) if f is not None]
    is_bulk = df_wrapper is not None or bool(inline_frames)
    if join_table_inserts and is_bulk and not concept.get_identity_scheme() and "id" not in fields:
        bad_names = ", ".join(sorted({str(prop.name) for prop, _ in join_table_inserts}))
        first = bad_names.split(", ")[0]
        raise ValueError(
            f"model.define({name}.new(...)) sets '{bad_names}', a many-to-many "
            f"(JoinTable-mapped) relationship, but '{name}' has no identify_by and no explicit "
            "id was passed to .new(...) -- there's no stable id to correlate the join-table row "
            "against on this build for a bulk (DataFrame-driven) load. Either give the concept "
            "an identify_by (and pass matching values to .new(...)), pass an explicit id=... "
            f"column yourself, or populate the relationship via a separate model.define(ref."
            f"{first}(target)) call instead."
        )
    _refuse_inline_weighted_binary(concept, join_table_inserts)

    if join_table_inserts and not is_bulk:
        source_id_sql, generated_id = _inline_bridge_source_id_sql(model, concept, rule, row)
        if generated_id is not None:
            row["id"] = bind_value(generated_id)
        _defer_or_write(model, ("inline", concept, join_table_inserts, source_id_sql))

    if is_bulk:
        if df_wrapper is None:
            df_wrapper = inline_frames[0]
        for frame in inline_frames:
            if not _same_source(frame, df_wrapper):
                record_data_source({concept: df_wrapper}, concept, frame)
        record_data_source(concept_df, concept, df_wrapper)
        for prop, value in join_table_inserts:
            _defer_or_write(model, ("bulk", rule, concept, df_wrapper, prop, value, row))

    concept_literal_rows.setdefault(concept, []).append(row)
