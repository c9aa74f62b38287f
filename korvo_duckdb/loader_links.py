"""How the ends of a link read the rows of a registered DataFrame view.

A fact loaded from a DataFrame states one link (or one value) per frame row.
Each end of it names its entity per row in one of two ways:

- a frame column holding the entity's key (``Person.friend(df.friend_id)``);
- a lookup whose fields take frame columns or literals
  (``Company.lookup(country="UK", code=df.company)``), resolved against the
  concept's table: by the identity values themselves when the fields are
  exactly the identity, else by a correlated subquery, which the database
  refuses when it matches more than one row.

A `FrameEnd` gives the end's key as SQL over the view row, the conditions
that find the entity's own row in its table, and the test that the frame row
names an entity at all.

>>> end = lookup_end("temp_df_1", Company, {"code": df.code}, column_of)  # doctest: +SKIP
>>> end.key_sql
'temp_df_1."code"'
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, NamedTuple

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.loader_claims import defer_check, load_running
from korvo_duckdb.loader_helpers import (
    PASSED_FRAME_CHECKS,
    bind_value,
    bound_condition,
    edge_names_sql,
    execute_bound,
    frame_length,
    quote_identifier,
    sql_string_literal,
    sync_edge_cache,
)
from korvo_duckdb.loader_insert import insert_select_skipping_known
from korvo_duckdb.loader_keys import key_type_sql, names_identity, stored_key_sql
from korvo_duckdb.relationship import bridge_endpoint_key_sql
from korvo_duckdb.sql_text import INTEGER_SQL_TYPES
from korvo_duckdb.storage_mapping import inside_transaction
from korvo_duckdb.write_epochs import tables_epoch

__all__ = [
    "DanglingCheck",
    "FrameEnd",
    "column_end",
    "guard_end",
    "keyed_end",
    "lookup_end",
    "refuse_all_dangling",
    "refuse_dangling",
    "write_frame_bridge_rows",
    "write_frame_foreign_keys",
    "write_frame_value_rows",
]


class FrameEnd:
    """One end of a link, read per row of a frame view."""

    __slots__ = ("_conditions", "columns", "concept", "key_sql", "present_sql", "resolved")

    def __init__(
        self,
        concept: Any,
        key_sql: str,
        conditions: Callable[[str], list[str]],
        columns: list[str],
        present_sql: str,
        resolved: bool,
    ) -> None:
        self.concept = concept
        self.key_sql = key_sql
        self._conditions = conditions
        self.columns = columns
        self.present_sql = present_sql
        # Whether the key was found by a subquery that yields NULL for no match.
        self.resolved = resolved

    def match(self, table_sql: str) -> str:
        """The condition under which a row of `table_sql` is this end's entity."""
        return " AND ".join(self._conditions(table_sql))


def _present(view: str, columns: list[str]) -> str:
    tests = [f"{view}.{quote_identifier(column)} IS NOT NULL" for column in columns]
    return " AND ".join(tests) if tests else "TRUE"


def keyed_end(view: str, concept: Any, key_sql: str, columns: list[str]) -> FrameEnd:
    """An end whose key is the SQL `key_sql` over the row; `columns` are the frame columns it reads."""

    def conditions(table_sql: str) -> list[str]:
        return [f"{table_sql}.{quote_identifier(get_pk_column(concept))} = {key_sql}"]

    return FrameEnd(concept, key_sql, conditions, list(columns), _present(view, columns), False)


def column_end(view: str, concept: Any, column: str) -> FrameEnd:
    """An end whose frame column holds the entity's key (cast to the key's type)."""
    key = f"CAST({view}.{quote_identifier(column)} AS {key_type_sql(concept)})"
    return keyed_end(view, concept, key, [column])


def lookup_end(view: str, concept: Any, fields: dict, column_of: Callable[[Any], Any]) -> FrameEnd:
    """An end named by lookup fields; `column_of` gives a value's frame column, or None."""
    columns: list[str] = []
    value_sql: dict = {}
    for field, value in fields.items():
        column = column_of(value)
        if column is None:
            value_sql[field] = None
        else:
            columns.append(column)
            value_sql[field] = f"{view}.{quote_identifier(column)}"

    def conditions(table_sql: str) -> list[str]:
        found = []
        for field, value in fields.items():
            left = f"{table_sql}.{quote_identifier(field)}"
            if value_sql[field] is not None:
                found.append(f"{left} = {value_sql[field]}")
            else:
                found.append(bound_condition(left, value))
        return found

    if names_identity(concept, fields):
        parts = {
            field: value_sql[field] if value_sql[field] is not None else bind_value(value)
            for field, value in fields.items()
        }
        key = stored_key_sql(concept, parts)
        return FrameEnd(concept, key, conditions, columns, _present(view, columns), False)
    table = quote_identifier(concept.table_name)
    key = (
        f"(SELECT __k.{quote_identifier(get_pk_column(concept))} FROM {table} AS __k "
        f"WHERE {' AND '.join(conditions('__k'))})"
    )
    return FrameEnd(concept, key, conditions, columns, _present(view, columns), True)


def refuse_dangling(
    model: Any, view: str, end: FrameEnd, what: str, table: str | None = None
) -> None:
    """Refuse frame rows whose end names no entity of `end`, or (a lookup) several,
    showing at most five.

    A row whose end values are missing names no entity and is skipped by the
    writers, not refused. `what` names the call and field at fault; `table`
    is the table the rows were meant for, when known. A check that passed
    outside any load and transaction is not asked again until the next load
    ends, while neither table it reads has been written since.
    """
    refuse_all_dangling(model, [DanglingCheck(view, end, what, table)])


class DanglingCheck(NamedTuple):
    """The arguments of one `refuse_dangling`, to be asked together with others."""

    view: str
    end: FrameEnd
    what: str
    table: str | None = None


def refuse_all_dangling(model: Any, checks: list[DanglingCheck]) -> None:
    """`refuse_dangling` for each of `checks`, the first at fault refused, in one statement.

    Each check reads the whole frame and builds a hash of the table it looks
    in: asked as one statement, the engine runs them side by side, and the
    frame is converted once. Only a check that finds a fault is asked again on
    its own, for the rows its refusal shows.
    """
    passed = model.__dict__.get(PASSED_FRAME_CHECKS)
    due = []
    for check in checks:
        sql = _dangling_sql(check.view, check.end)
        stamp = tables_epoch(model, (check.end.concept.table_name, check.view))
        if passed is None or passed.get(sql) != stamp:
            due.append((check, sql, stamp))
    if not due:
        return
    ranges = _dense_key_ranges(
        model, [check.end for check, _, _ in due if _large_frame(model, check.view)]
    )
    due = [
        (check, sql, stamp, _dangling_sql(check.view, check.end, ranges.get(id(check.end))))
        for check, sql, stamp in due
    ]
    if len(due) == 1:
        faulty = {0}
    else:
        together = " UNION ALL ".join(
            f"(SELECT {position} AS __w FROM ({asked}) AS __f LIMIT 1)"
            for position, (_, _, _, asked) in enumerate(due)
        )
        with statement_lock_of(model.con):
            faulty = {row[0] for row in execute_bound(model.con, together).fetchall()}
    # Kept only when no rollback can take back what it read.
    keep = not load_running(model) and not inside_transaction(model.con)
    for position, (check, sql, stamp, asked) in enumerate(due):
        if position in faulty:
            with statement_lock_of(model.con):
                faults = execute_bound(model.con, asked).fetchall()
            if faults:
                _refuse_faults(check, faults)
        if keep:
            model.__dict__.setdefault(PASSED_FRAME_CHECKS, {})[sql] = stamp


def _dangling_sql(view: str, end: FrameEnd, dense: tuple[int, int] | None = None) -> str:
    """The rows of `view` (at most five) whose `end` names no entity, or several.

    `dense`: the keys of `end`'s table are every integer from the first to the
    second of these, and nothing else: a key names an entity when it lies
    between them, which a scan of the frame tells without a join.
    """
    owner = end.concept
    shown = [f"{view}.{quote_identifier(c)}" for c in end.columns] or ["NULL"]
    picked = ", ".join(f"{sql} AS __s{k}" for k, sql in enumerate(shown))
    names = ", ".join(f"__s{k}" for k in range(len(shown)))
    owner_table = quote_identifier(owner.table_name)
    if end.resolved:
        # A lookup by other fields than the identity: exactly one entity must match.
        count_sql = f"(SELECT count(*) FROM {owner_table} AS __x WHERE {end.match('__x')})"
        return (
            f"SELECT DISTINCT {names}, __n FROM (SELECT {picked}, {count_sql} AS __n FROM {view} "
            f"WHERE {end.present_sql}) AS __q WHERE __n <> 1 LIMIT {_SHOWN}"
        )
    if dense is not None:
        low, high = dense
        return (
            f"SELECT DISTINCT {picked}, 0 AS __n FROM {view} WHERE {end.present_sql} AND NOT "
            f"coalesce({end.key_sql} BETWEEN {int(low)} AND {int(high)}, false) LIMIT {_SHOWN}"
        )
    # A key: the entity is there or not, found by one anti join.
    return (
        f"SELECT DISTINCT {picked}, 0 AS __n FROM {view} WHERE {end.present_sql} AND NOT "
        f"EXISTS (SELECT 1 FROM {owner_table} AS __x WHERE "
        f"__x.{quote_identifier(get_pk_column(owner))} = {end.key_sql}) LIMIT {_SHOWN}"
    )


# Frames of fewer rows are checked by the join alone: asking whether the keys
# are dense costs a statement of its own, more than such a join.
_RANGE_CHECKED_FROM = 10_000


def _large_frame(model: Any, view: str) -> bool:
    rows = frame_length(model, view)
    return rows is not None and rows >= _RANGE_CHECKED_FROM


_INTEGER_TYPES = INTEGER_SQL_TYPES


def _dense_key_ranges(model: Any, ends: list[FrameEnd]) -> dict[int, tuple[int, int]]:
    """For each key end (by identity) whose table's keys are dense: the lowest and
    highest key. Dense: an integer key column that a PRIMARY KEY or UNIQUE
    constraint holds alone, and whose count of keys spans its lowest to its
    highest, so that no integer between them is missing. Asked of every table
    in one statement (each a scan of its key column, no hash of it)."""
    tables: dict[str, tuple[str, str, list[FrameEnd]]] = {}
    for end in ends:
        if end.resolved or end.concept is None:
            continue
        table = end.concept.table_name
        column = get_pk_column(end.concept)
        held = tables.setdefault(table.lower(), (table, column, []))
        if held[1] != column:
            continue
        held[2].append(end)
    if not tables:
        return {}
    named = list(tables.values())
    parts = []
    for position, (table, column, _) in enumerate(named):
        key = quote_identifier(column)
        parts.append(
            f"SELECT {position} AS __t, min({key}) AS __lo, max({key}) AS __hi, "
            f"count({key}) AS __n, typeof(min({key})) AS __type, EXISTS (SELECT 1 FROM __keys "
            f"WHERE __keys.t = {sql_string_literal(table.lower())} "
            f"AND __keys.c = [{sql_string_literal(column.lower())}]) AS __held "
            f"FROM {quote_identifier(table)}"
        )
    sql = (
        "WITH __keys AS (SELECT lower(table_name) AS t, list_transform(constraint_column_names, "
        "lambda c: lower(c)) AS c FROM duckdb_constraints() "
        "WHERE constraint_type IN ('PRIMARY KEY', 'UNIQUE')) " + " UNION ALL ".join(parts)
    )
    # A table that cannot be read fails here as its check would on it.
    with statement_lock_of(model.con):
        found = execute_bound(model.con, sql).fetchall()
    ranges: dict[int, tuple[int, int]] = {}
    for position, low, high, count, sql_type, held in found:
        if not held or not count or str(sql_type).upper() not in _INTEGER_TYPES:
            continue
        if int(high) - int(low) + 1 != int(count):
            continue
        for end in named[position][2]:
            ranges[id(end)] = (int(low), int(high))
    return ranges


def _refuse_faults(check: DanglingCheck, faults: list) -> None:
    """Raise the refusal of `check` for the frame rows `faults` it found."""
    end, what, table = check.end, check.what, check.table
    missing = [row[:-1] for row in faults if row[-1] == 0]
    label = end.columns[0] if len(end.columns) == 1 else end.columns
    name = end.concept._concept_name
    if missing:
        shown = ", ".join(repr(row[0] if len(row) == 1 else row) for row in missing)
        raise ValueError(
            f"{what} from column {label!r}, which contains value(s) matching no {name} row: "
            f"{shown}. Writing them would leave {_rows_in(table)} that point at nothing, so "
            f"nothing of this load was written. Create those {name} rows first, or drop them "
            "from the frame."
        )
    shown = ", ".join(repr(row[0] if len(row) == 2 else row[:-1]) for row in faults)
    raise ValueError(
        f"{what} from column {label!r}, which contains value(s) matching more than one {name} "
        f"row: {shown}, so they name no single entity and nothing of this load was written. "
        f"Look each {name} up by its identity."
    )


_SHOWN = 5


def _rows_in(table: str | None) -> str:
    return f"{table!r} holding rows" if table else "rows"


def guard_end(model: Any, view: str, end: FrameEnd, what: str, table: str) -> None:
    """Refuse the frame rows whose `end` names no single entity (see `refuse_dangling`).

    A lookup by other fields is resolved by the write itself: it is checked
    now. A key the rows give outright is written as given and checked once the
    load's writes are done, so entities the same load creates count. An end
    read from no frame column (one entity on every row) is its loader's to
    claim.
    """
    if end.concept is None or not end.columns:
        return
    if end.resolved:
        refuse_dangling(model, view, end, what, table)
    else:
        defer_check(model, _DeferredDangling(model, DanglingCheck(view, end, what, table)))


class _DeferredDangling:
    """A `refuse_dangling` kept for the end of a load's writes; the load's kept checks
    of this kind that follow one another are asked in one statement (`together`)."""

    __slots__ = ("check", "model")

    def __init__(self, model: Any, check: DanglingCheck) -> None:
        self.model = model
        self.check = check

    def __call__(self) -> None:
        refuse_all_dangling(self.model, [self.check])

    @staticmethod
    def together(kept: list[_DeferredDangling]) -> None:
        refuse_all_dangling(kept[0].model, [deferred.check for deferred in kept])


# ----------------------------------------------------------------------
# Writing links read from a frame view
# ----------------------------------------------------------------------


def _both_present(first: FrameEnd, second: FrameEnd) -> str:
    return f"{first.present_sql} AND {second.present_sql}"


def write_frame_bridge_rows(
    model: Any,
    mapping: Any,
    view: str,
    source: FrameEnd,
    target: FrameEnd,
    known_distinct: bool = False,
    extra: tuple = (),
    also_present: tuple = (),
) -> None:
    """One bridge row per frame row naming both ends, then its edges both ways.

    `known_distinct`: the caller has proved that no two frame rows name the
    same pair. `extra`: the (column, SQL over the view row) pairs of the
    bridge's other columns, its index roles and its value; such a row replaces
    the one its key already holds, as a literal fact's does. `also_present`:
    further participants (a ternary fact's middle) a row must name to be written.
    """
    present = " AND ".join(
        [_both_present(source, target), *(end.present_sql for end in also_present)]
    )
    source_value = bridge_endpoint_key_sql(
        source.key_sql,
        source.concept._concept_name,
        bool(getattr(mapping, "source_qualified", False)),
    )
    target_value = bridge_endpoint_key_sql(
        target.key_sql,
        target.concept._concept_name,
        bool(getattr(mapping, "target_qualified", False)),
    )
    table = mapping.table_name
    if extra:
        _replace_bridge_rows(
            model,
            table,
            [mapping.source_key, mapping.target_key, *(column for column, _ in extra)],
            [source_value, target_value, *(sql for _, sql in extra)],
            f"{view} WHERE {present}",
        )
    else:
        insert_select_skipping_known(
            model,
            table,
            [quote_identifier(mapping.source_key), quote_identifier(mapping.target_key)],
            [source_value, target_value],
            f"{view} WHERE {present}",
            known_distinct=known_distinct,
        )
    report_frame_edges(
        model,
        view,
        present,
        (source.key_sql, target.key_sql),
        (table, mapping.source_key, mapping.target_key),
    )


def write_frame_value_rows(
    model: Any, mapping: Any, view: str, source: FrameEnd, extra: tuple
) -> None:
    """One row of a value bridge per frame row naming its entity: the entity's key,
    then the (column, SQL over the view row) pairs of its index roles and value."""
    _replace_bridge_rows(
        model,
        mapping.table_name,
        [mapping.source_key, *(column for column, _ in extra)],
        [source.key_sql, *(sql for _, sql in extra)],
        f"{view} WHERE {source.present_sql}",
    )


def _replace_bridge_rows(
    model: Any, table: str, columns: list, selects: list, from_sql: str
) -> None:
    names = ", ".join(quote_identifier(str(column)) for column in columns)
    execute_bound(
        model.con,
        f"INSERT OR REPLACE INTO {quote_identifier(table)} ({names}) "
        f"SELECT {', '.join(selects)} FROM {from_sql};",
    ).fetchall()


def write_frame_foreign_keys(
    model: Any, on_source: bool, mapping: Any, view: str, source: FrameEnd, target: FrameEnd
) -> None:
    """Set the key column of the owning end's rows to the other end's key, then report edges.

    The owner is the source when `on_source`, else the target.
    """
    owner, referenced = (source, target) if on_source else (target, source)
    table = quote_identifier(owner.concept.table_name)
    execute_bound(
        model.con,
        f"UPDATE {table} SET {quote_identifier(mapping.column_name)} = {referenced.key_sql} "
        f"FROM {view} WHERE {owner.match(table)} AND {owner.present_sql};",
    ).fetchall()
    owner_key = get_pk_column(owner.concept)
    first, second = (
        (owner_key, mapping.column_name) if on_source else (mapping.column_name, owner_key)
    )
    report_frame_edges(
        model,
        view,
        _both_present(source, target),
        (source.key_sql, target.key_sql),
        (owner.concept.table_name, first, second),
    )


def report_frame_edges(model: Any, view: str, where: str, keys: tuple, columns: tuple) -> None:
    """Report every frame row's link to the edge cache in both directions, one statement each."""
    (first, second), (table, first_column, second_column) = keys, columns
    for start, end, names in (
        (first, second, edge_names_sql(table, first_column, second_column)),
        (second, first, edge_names_sql(table, second_column, first_column)),
    ):
        sync_edge_cache(
            model,
            f"SELECT drev_add_edge({names}, CAST(({start}) AS VARCHAR), CAST(({end}) AS VARCHAR))"
            f" FROM {view} WHERE {where}",
            None,
            rows_sql=f"SELECT count(*) FROM {view} WHERE {where}",
        )
