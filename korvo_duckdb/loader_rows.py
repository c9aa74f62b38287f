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

import contextlib
from typing import Any

from korvo_duckdb.compiler.catalog_sync import vouched_write
from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept_helpers import ConceptReference
from korvo_duckdb.key_free_columns import properties_by_column
from korvo_duckdb.loader_claims import (
    Claims,
    claim,
    literal_key,
    names_nothing,
    refuse_unmatched,
    sets_text,
)
from korvo_duckdb.loader_helpers import (
    RenderedSQL,
    bind_value,
    bound_condition,
    execute_bound,
    frame_rows_read,
    frame_source,
    has_writable_id_column,
    note_distinct_rows,
    quote_identifier,
)
from korvo_duckdb.loader_insert import insert_select_skipping_known
from korvo_duckdb.loader_keys import names_identity, stored_key_sql
from korvo_duckdb.loader_links import column_end, guard_end, lookup_end
from korvo_duckdb.loader_literal_frame import FRAME_ROWS, write_rows_from_frame
from korvo_duckdb.loader_merge import keys_ascending, refuse_conflicting_values
from korvo_duckdb.sql_text import bound_value_of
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
    """Write every concept's collected rows; a concept with a source and no rows writes nothing.

    A concept whose rows look another one up by other fields than its
    identity goes after it: the lookup is resolved as its rows are written.
    """
    for concept, rows in _looked_up_first(concept_literal_rows):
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


def is_identity_lookup(reference: Any, known: dict | None = None) -> bool:
    """Whether a lookup names its entity by the whole identity, so its values are the key.

    `known` keeps the answers by concept and fields, for a loop over many lookups
    of one shape.
    """
    fields = reference.lookup_fields
    if known is None:
        return names_identity(reference.concept, fields)
    shape = (id(reference.concept), tuple(fields))
    found = known.get(shape)
    if found is None:
        found = known[shape] = names_identity(reference.concept, fields)
    return found


def _looked_up_first(concept_literal_rows: dict) -> list:
    """The (concept, rows) items, each after the concepts of this load its rows look up by
    other fields than their identity (concepts that look each other up keep their order)."""
    items = list(concept_literal_rows.items())
    if len(items) < 2:
        return items
    loaded = {id(concept) for concept, _ in items}
    known: dict = {}
    needs = {
        id(concept): {
            id(spec.concept)
            for row in rows
            for spec in row.values()
            if is_lookup_reference(spec) and not is_identity_lookup(spec, known)
        }
        & loaded - {id(concept)}
        for concept, rows in items
    }
    placed: list = []
    done: set = set()
    while len(placed) < len(items):
        waiting = [item for item in items if id(item[0]) not in done]
        ready = [item for item in waiting if needs[id(item[0])] <= done] or waiting[:1]
        placed.extend(ready)
        done.update(id(item[0]) for item in ready)
    return placed


def _lookup_subquery(reference: Any, source_sql: str | None) -> str:
    """The key of the looked-up entity; data-column fields read the row of `source_sql`.

    A lookup of the whole identity is its key; one with a missing value names
    no entity (NULL).
    """
    target = reference.concept
    target_sql = quote_identifier(target.table_name)
    fields = reference.lookup_fields
    reads_source = source_sql is not None and any(hasattr(v, "wrapper") for v in fields.values())
    if not reads_source and any(names_nothing(value) for value in fields.values()):
        return "NULL"
    if is_identity_lookup(reference):
        return stored_key_sql(
            target,
            {
                field: f"{source_sql}.{quote_identifier(value.name)}"
                if source_sql is not None and hasattr(value, "wrapper")
                else bind_value(value)
                for field, value in fields.items()
            },
        )
    conditions = []
    for field, value in fields.items():
        column = f"{target_sql}.{quote_identifier(field)}"
        if source_sql is not None and hasattr(value, "wrapper"):
            conditions.append(f"{column} = {source_sql}.{quote_identifier(value.name)}")
        else:
            conditions.append(bound_condition(column, value))
    key = quote_identifier(get_pk_column(target))
    return f"(SELECT {target_sql}.{key} FROM {target_sql} WHERE {' AND '.join(conditions)})"


def _sets_text(concept: Any, column: str) -> str:
    """How a refusal names the field whose column is `column`."""
    for name, prop in (getattr(concept, "properties", None) or {}).items():
        if getattr(prop, "column_name", None) == column:
            return sets_text(concept, str(name))
    return sets_text(concept, column)


def _referenced_concept(concept: Any, column: str) -> Any:
    """The concept whose key the column `column` of `concept`'s table holds, or None."""
    for prop in (getattr(concept, "properties", None) or {}).values():
        name = getattr(prop, "target_concept_name", None)
        if name is None or getattr(prop, "column_name", None) != column:
            continue
        if type(getattr(prop, "mapped_to", None)).__name__ == "JoinTable":
            continue
        found = concept.model._concepts.get(name)
        if found is not None and not getattr(prop, "_is_union_typed", False):
            return found
    return None


def _claim_literal_rows(model: Any, concept: Any, columns: list, specs: list) -> None:
    """Claim every entity the rows name: identity lookups and keys once the load's writes
    are done; lookups by other fields now, since the rows' own statement resolves them."""
    later, now = Claims(), Claims()
    known: dict = {}
    for position, column in enumerate(columns):
        what = f"{_sets_text(concept, column)} to"
        referenced = _referenced_concept(concept, column)
        for row in specs:
            spec = row[position]
            if is_lookup_reference(spec):
                kept = later if is_identity_lookup(spec, known) else now
                kept.lookup(spec.concept, spec.lookup_fields, what)
            elif referenced is not None and isinstance(spec, RenderedSQL) and spec.startswith("$"):
                key = literal_key(bound_value_of(spec))
                if key is not None:
                    later.key(referenced, key, what)
    refuse_unmatched(model, now)
    claim(model, later)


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
    for row in rows:
        targets: list[str] = []
        selects: list[str] = []
        for column, spec in row.items():
            targets.append(quote_identifier(column))
            if is_lookup_reference(spec):
                _guard_sourced_lookup(model, concept, column, spec, source_sql)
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
                referenced = _referenced_concept(concept, column)
                if referenced is not None:
                    # a key column read from the frame: every key must name an entity
                    end = column_end(source_sql, referenced, spec)
                    guard_end(
                        model, source_sql, end, _sets_text(concept, column), concept.table_name
                    )
            else:
                selects.append(_literal_entry(concept, column, spec))
        # The row's literal values name one entity each for every source row.
        literal = [None if _reads_frame(spec) else spec for spec in row.values()]
        _claim_literal_rows(model, concept, list(row), [literal])
        ascending = keys_ascending(model, concept, row, frame_rows_read(wrapper, source_sql))
        merge = refuse_conflicting_values(
            model, concept, list(row), selects, source_sql, distinct_rows=ascending
        )
        if has_id and _ID not in targets:
            targets.append(_ID)
            selects.append("uuid()")
        # Every key column the rows set was checked against its parent above,
        # inside the load's transaction (a failed check undoes the load), and
        # an insert only adds rows: no key is left to judge over what it wrote.
        checked = vouched_write(model.con, None) if _keys_checked(concept, row) else None
        with checked or contextlib.nullcontext():
            if insert_select_skipping_known(
                model, concept.table_name, targets, selects, source_sql, new_rows=merge.new_rows
            ):
                note_distinct_rows(model, row)
        if merge.fill is not None:
            merge.fill()


def _keys_checked(concept: Any, row: dict) -> bool:
    """Whether each column `row` sets is one no foreign key can rest on unchecked.

    A column holding another concept's key counts when this load checks its
    values against that concept's table: a frame column of keys, or a lookup
    of that concept. Otherwise only the concept's own identity and its value
    properties count; any column known to neither (a member of an ancestor, a
    link kept elsewhere, a column the load adds) makes the write one whose
    keys are judged as any write's. A concept with ancestors keeps its
    identity in their tables too, so its writes are judged as well.
    """
    if list(concept.extends):
        return False
    identity = set(concept.get_identity_scheme())
    by_column = properties_by_column(concept)
    for column, spec in row.items():
        prop = by_column.get(column)
        if prop is None:
            return False
        if getattr(prop, "target_concept_name", None) is None:
            if getattr(prop, "mapped_to", None) is not None and column not in identity:
                return False
            continue
        referenced = _referenced_concept(concept, column)
        if referenced is None:
            return False
        if is_lookup_reference(spec):
            if spec.concept.table_name != referenced.table_name:
                return False
        elif not _is_column_name(spec):
            return False
    return True


def _reads_frame(spec: Any) -> bool:
    """Whether a collected value reads its row's frame: a column name, or a lookup keyed by one."""
    if _is_column_name(spec):
        return True
    return is_lookup_reference(spec) and any(
        hasattr(value, "wrapper") for value in spec.lookup_fields.values()
    )


def _guard_sourced_lookup(
    model: Any, concept: Any, column: str, reference: Any, source_sql: str
) -> None:
    """Refuse source rows whose lookup finds no entity, or several.

    Named here rather than by the NULL the subquery would write, or by the
    table's NOT NULL constraint, which names neither the call nor the values.
    A lookup that reads no frame column names one entity for every row: it is
    claimed with the row's literal values.
    """

    def column_of(value: Any) -> Any:
        return value.name if hasattr(value, "wrapper") else None

    end = lookup_end(source_sql, reference.concept, reference.lookup_fields, column_of)
    guard_end(model, source_sql, end, _sets_text(concept, column), concept.table_name)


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
        _claim_literal_rows(model, concept, targets, specs)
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
    targets = [quote_identifier(column) for column in columns]
    if has_id and _ID not in targets:
        targets.append(_ID)
    values: list[str] = []
    stated: list[str] = []
    for row in specs:
        entries: list[str] = []
        for column, spec in zip(columns, row, strict=True):
            if is_lookup_reference(spec):
                entries.append(_lookup_subquery(spec, None))
            else:
                entries.append(_literal_entry(concept, column, spec))
        stated.append(f"({', '.join(entries)})")
        if len(entries) < len(targets):
            entries.append("uuid()")
        values.append(f"({', '.join(entries)})")
    aliases = [f"__c{i}" for i in range(len(columns))]
    fill = refuse_conflicting_values(
        model,
        concept,
        columns,
        [f"__s.{alias}" for alias in aliases],
        f"(VALUES {', '.join(stated)}) AS __s({', '.join(aliases)})",
    ).fill
    execute_bound(
        model.con,
        f"INSERT OR IGNORE INTO {quote_identifier(concept.table_name)} ({', '.join(targets)}) "
        f"VALUES {', '.join(values)};",
    ).fetchall()
    if fill is not None:
        fill()
