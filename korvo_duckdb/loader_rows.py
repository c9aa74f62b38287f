"""Writing the collected rows of new entities, one statement per table and column set.

A fact load collects the rows its `Concept.new(...)` facts make, per concept
(`concept_literal_rows`), and the data source a concept's rows read from
(`concept_df`). Rows whose values name columns of that source are written by
one ``INSERT OR IGNORE ... SELECT`` per row over the whole source; rows of
literal values by one multi-row ``INSERT OR IGNORE ... VALUES`` per column
set. A lookup value (``Customer.lookup(code=...)``) becomes a scalar
subquery on the looked-up concept's table.

>>> execute_concept_insertions(model, {}, {Person: [{"name": bind_value("Ada")}]})  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.loader_helpers import (
    RenderedSQL,
    bound_condition,
    execute_bound,
    frame_source,
    has_writable_id_column,
    note_distinct_rows,
    quote_identifier,
)
from korvo_duckdb.loader_insert import insert_select_skipping_known
from korvo_duckdb.loader_links import lookup_end, refuse_dangling
from korvo_duckdb.loader_literal_frame import (
    FRAME_ROWS,
    missing_identity_part_message,
    write_rows_from_frame,
)
from korvo_duckdb.wrapper import TableWrapper

__all__ = ["execute_concept_insertions", "is_lookup_reference", "row_reads_source"]

_ID = quote_identifier("id")


def is_lookup_reference(value: Any) -> bool:
    """Whether `value` is a `Concept.lookup(...)` reference with at least one field."""
    if type(value) is not ConceptReference:
        return False
    return bool(value.__dict__.get("lookup_fields"))


def _is_column_name(spec: Any) -> bool:
    return isinstance(spec, str) and not isinstance(spec, RenderedSQL)


def row_reads_source(row: dict) -> bool:
    """Whether a collected row takes a value from its concept's data source.

    Such a row holds a frame column's name (plain text), or a lookup keyed by
    a frame column; every other value of a row is a bound value.
    """
    for spec in row.values():
        if _is_column_name(spec):
            return True
        if is_lookup_reference(spec) and any(
            hasattr(value, "wrapper") for value in spec.lookup_fields.values()
        ):
            return True
    return False


def execute_concept_insertions(model: Any, concept_df: dict, concept_literal_rows: dict) -> None:
    """Write every concept's collected rows; a concept with a source and no rows writes nothing."""
    for concept, rows in concept_literal_rows.items():
        if not rows:
            continue
        wrapper = concept_df.get(concept)
        # An "id" that is the concept's own identity is the user's key to give,
        # never one to invent.
        has_id = "id" not in concept.get_identity_scheme() and has_writable_id_column(
            model, concept.table_name
        )
        if wrapper is None:
            _insert_literal_rows(model, concept, rows, has_id)
            continue
        # Rows of literal values are entities of their own: written once, not
        # once per row of the source their concept also reads from.
        sourced = [row for row in rows if row_reads_source(row)]
        literal = [row for row in rows if not row_reads_source(row)]
        if sourced:
            _insert_sourced_rows(model, concept, sourced, wrapper, has_id)
        if literal:
            _insert_literal_rows(model, concept, literal, has_id)


def _lookup_subquery(reference: Any, source_sql: str | None) -> str:
    """The key of the looked-up entity; data-column fields read the row of `source_sql`."""
    target = reference.concept
    target_sql = quote_identifier(target.table_name)
    conditions = []
    for field, value in reference.lookup_fields.items():
        column = f"{target_sql}.{quote_identifier(field)}"
        if source_sql is not None and hasattr(value, "wrapper"):
            conditions.append(f"{column} = {source_sql}.{quote_identifier(value.name)}")
        else:
            conditions.append(bound_condition(column, value))
    key = quote_identifier(get_pk_column(target))
    return f"(SELECT {target_sql}.{key} FROM {target_sql} WHERE {' AND '.join(conditions)})"


def _literal_entry(concept: Any, column: str, spec: Any) -> str:
    # Only bound values (placeholders) enter a statement as text.
    if isinstance(spec, RenderedSQL):
        return spec
    raise ValueError(
        f"model.define({concept._concept_name}.new(...)) gives {column!r} the value "
        f"{spec!r}, which is neither a literal nor a column of a data source; pass a "
        "value, a Concept.lookup(...), or a column of model.data(df)."
    )


def _source_of(model: Any, wrapper: Any) -> tuple[str, Any]:
    """The SQL name rows are selected from, and the frame behind it (None for a table)."""
    if isinstance(wrapper, TableWrapper):
        return ".".join(quote_identifier(part) for part in wrapper.name.split(".")), None
    return frame_source(model, wrapper), wrapper.df


def _insert_sourced_rows(model: Any, concept: Any, rows: list, wrapper: Any, has_id: bool) -> None:
    source_sql, df = _source_of(model, wrapper)
    frame_columns = None if df is None else set(df.columns)
    identity = concept.get_identity_scheme()
    for row in rows:
        targets: list[str] = []
        selects: list[str] = []
        for column, spec in row.items():
            targets.append(quote_identifier(column))
            if is_lookup_reference(spec):
                if column in identity:
                    _refuse_missing_identity_part(model, concept, column, spec, source_sql)
                selects.append(_lookup_subquery(spec, source_sql))
            elif _is_column_name(spec):
                if frame_columns is not None and spec not in frame_columns:
                    raise ValueError(
                        f"model.define({concept._concept_name}.new(...)) reads column "
                        f"{spec!r} for {column!r}, but the DataFrame it loads from has no "
                        f"such column (its columns: {sorted(map(str, frame_columns))}). "
                        "Give every field of one load from the same DataFrame."
                    )
                selects.append(f"{source_sql}.{quote_identifier(spec)}")
            else:
                selects.append(_literal_entry(concept, column, spec))
        if has_id and _ID not in targets:
            targets.append(_ID)
            selects.append("uuid()")
        if insert_select_skipping_known(model, concept.table_name, targets, selects, source_sql):
            note_distinct_rows(model, row)


def _refuse_missing_identity_part(
    model: Any, concept: Any, column: str, reference: Any, source_sql: str
) -> None:
    """Refuse source rows whose identity part is a lookup that finds no entity.

    The entity would have no key; named here rather than by the table's NOT
    NULL constraint, which names neither the call nor the values.
    """

    def column_of(value: Any) -> Any:
        return value.name if hasattr(value, "wrapper") else None

    end = lookup_end(source_sql, reference.concept, reference.lookup_fields, column_of)
    if not end.columns:
        return  # reads no frame column: the table's own constraint reports a miss
    what = f"model.define({concept._concept_name}.new(...)) sets the identity part {column!r}"
    refuse_dangling(model, source_sql, end, what, concept.table_name)


def _refuse_missing_literal_identity_part(
    model: Any, concept: Any, column: str, reference: Any
) -> None:
    """Refuse a literal lookup of an identity part that finds no entity, naming both."""
    found = execute_bound(model.con, f"SELECT {_lookup_subquery(reference, None)} IS NOT NULL")
    if found.fetchone()[0]:
        return
    raise ValueError(missing_identity_part_message(concept, column, reference))


def _insert_literal_rows(model: Any, concept: Any, rows: list, has_id: bool) -> None:
    """Write rows of literal values (and lookups), grouped by column set and lookup shape.

    A large group goes as one statement over a frame of its values; a small
    one, or one whose values a frame cannot carry, as VALUES statements of at
    most `_VALUES_ROWS_PER_STATEMENT` rows (each lookup a subquery).
    """
    groups: dict[tuple, list[list]] = {}
    for row in rows:
        shape = tuple((column, _lookup_shape(spec)) for column, spec in row.items())
        groups.setdefault(shape, []).append(list(row.values()))
    for shape, specs in groups.items():
        targets = [column for column, _ in shape]
        if len(specs) > FRAME_ROWS and write_rows_from_frame(
            model, concept, targets, specs, has_id
        ):
            continue
        for start in range(0, len(specs), _VALUES_ROWS_PER_STATEMENT):
            chunk = specs[start : start + _VALUES_ROWS_PER_STATEMENT]
            _insert_values(model, concept, targets, chunk, has_id)


# DuckDB binds a VALUES list whose rows hold lookups as nested expressions:
# about a thousand such rows pass its expression depth limit.
_VALUES_ROWS_PER_STATEMENT = 256


def _lookup_shape(spec: Any) -> tuple | None:
    """What rows must share to be written together: the concept and fields a lookup reads."""
    if not is_lookup_reference(spec):
        return None
    return (id(spec.concept), tuple(spec.lookup_fields))


def _insert_values(model: Any, concept: Any, columns: list, specs: list, has_id: bool) -> None:
    identity = concept.get_identity_scheme()
    targets = [quote_identifier(column) for column in columns]
    if has_id and _ID not in targets:
        targets.append(_ID)
    values: list[str] = []
    for row in specs:
        entries: list[str] = []
        for column, spec in zip(columns, row, strict=True):
            if is_lookup_reference(spec):
                if column in identity:
                    _refuse_missing_literal_identity_part(model, concept, column, spec)
                entries.append(_lookup_subquery(spec, None))
            else:
                entries.append(_literal_entry(concept, column, spec))
        if len(entries) < len(targets):
            entries.append("uuid()")
        values.append(f"({', '.join(entries)})")
    execute_bound(
        model.con,
        f"INSERT OR IGNORE INTO {quote_identifier(concept.table_name)} ({', '.join(targets)}) "
        f"VALUES {', '.join(values)};",
    ).fetchall()
