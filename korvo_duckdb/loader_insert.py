"""Set-based inserts that skip rows whose key the table already holds.

`INSERT OR IGNORE` pays for conflict handling on every row, even when nothing
conflicts, which doubles the cost of a large load and of its commit. When the
table has one key (its primary key, and no other unique constraint) and the
statement writes every key column, the same rows are written by a plain INSERT
that leaves out keys already stored, once the new rows are known to hold no key
twice; a table without a key takes a plain INSERT; otherwise the statement
stays an INSERT OR IGNORE.

DuckDB builds a keyed table's index at the end of an INSERT and again at the
COMMIT, and neither looks at an interrupt: a Ctrl-C that lands there waits for
the build. The COMMIT cannot be stopped at all and builds the same keys again,
in about the time the INSERT's build took (for a million keys, a fifth of a
second for numbers, under half a second for composite texts, beside a busy
process too), so a statement of that many rows makes a stop wait no longer
than the COMMIT could. The rows go as one statement, whose scans a request
stops at once; only a larger load is written in parts split by the key's hash,
each its own statement (a request stops the load between them). Rows that
share a key fall in the same part, and a part looks for stored keys among its
own hash alone. Rows are written in key order, which makes both builds
several times faster when the source is in another.

>>> insert_select_skipping_known(model, "person", ['"id"', '"name"'],
...                              ["df.id", "df.name"], "df")  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.loader_helpers import column_types, execute_bound, fetch_locked, quote_identifier
from korvo_duckdb.loader_merge import NewRows
from korvo_duckdb.table_facts import unique_keys

__all__ = ["insert_select_skipping_known"]

# New rows per statement of a plain INSERT: its index build, which no interrupt
# reaches, stays no longer than the COMMIT's build of the same rows.
ROWS_PER_PART = 1_000_000
_MOST_PARTS = 64


def _table_key(
    model: Any, table: str, targets: list[str]
) -> tuple[list[tuple[int, str]], list[str]] | None:
    """(position in `targets`, SQL type) of each key column, and the key's column names;
    ([], []) for a table without a key; None when no single key applies."""
    constraints = unique_keys(model, table)
    if not constraints:
        return [], []
    if len(constraints) != 1:
        return None
    key_columns = list(constraints[0])
    types = column_types(model, table)
    positions = []
    for column in key_columns:
        quoted = quote_identifier(column)
        if quoted not in targets or column not in types:
            return None
        positions.append((targets.index(quoted), types[column]))
    return positions, key_columns


def insert_select_skipping_known(
    model: Any,
    table: str,
    targets: list[str],
    selects: list[str],
    from_sql: str,
    known_distinct: bool = False,
    new_rows: NewRows | None = None,
) -> bool:
    """Insert ``SELECT selects FROM from_sql`` into `table`, skipping keys it already holds.

    `targets` are the quoted column names, `selects` their value expressions;
    `from_sql` is everything after FROM (a source, maybe with a WHERE). Rows
    are written as an INSERT OR IGNORE would write them. `known_distinct` says
    the caller has proved that no two new rows share a key, which spares
    counting them; `new_rows`, that they share no key with each other or with
    the stored rows (and how many give one), which spares the count and the
    search for stored keys when it names the table's own key. Returns whether
    the rows were written knowing that no two share a key (the plain INSERT),
    so a caller can pass it on for rows derived one to one.
    """
    table_sql = quote_identifier(table)
    columns = ", ".join(targets)
    plain = f"SELECT {', '.join(selects)} FROM {from_sql}"
    found = _table_key(model, table, targets)
    if found is not None and not found[0]:
        # Nothing can conflict in a table without a key (and DuckDB refuses
        # INSERT OR IGNORE there).
        execute_bound(model.con, f"INSERT INTO {table_sql} ({columns}) {plain};").fetchall()
        return False
    if found is not None:
        keys, key_columns = found
        named = (
            f"SELECT {', '.join(f'{s} AS __c{i}' for i, s in enumerate(selects))} FROM {from_sql}"
        )
        if new_rows is not None and new_rows.key_columns == tuple(key_columns):
            _insert_unknown_keys(
                model, table_sql, targets, selects, named, keys, new_rows.count, stored=False
            )
            return True
        if known_distinct:
            # No key repeats: only how many rows there are at most is wanted, to
            # split the write, and the source's rows say that without computing
            # a key for each (a composite key's text costs more than the count).
            ((most,),) = fetch_locked(model, f"SELECT count(*) FROM {from_sql}", [])
            _insert_unknown_keys(model, table_sql, targets, selects, named, keys, most)
            return True
        key_sql = ", ".join(f"__new.__c{i}" for i, _ in keys)
        distinct = (
            f"count(DISTINCT {key_sql})" if len(keys) == 1 else f"count(DISTINCT ({key_sql}))"
        )
        new_keys = f"SELECT {', '.join(f'{selects[i]} AS __c{i}' for i, _ in keys)} FROM {from_sql}"
        # The count reads the key columns alone: the other values (lookups
        # among them) cost a join each and cannot make a key repeat.
        total, repeated = fetch_locked(
            model,
            f"SELECT count(*), count(*) - {distinct} "
            f"FROM ({new_keys}) AS __new "
            f"WHERE {' AND '.join(f'__new.__c{i} IS NOT NULL' for i, _ in keys)}",
            [],
        )[0]
        if not repeated:
            _insert_unknown_keys(model, table_sql, targets, selects, named, keys, total)
            return True
    execute_bound(model.con, f"INSERT OR IGNORE INTO {table_sql} ({columns}) {plain};").fetchall()
    return False


def _insert_unknown_keys(
    model: Any,
    table_sql: str,
    targets: list[str],
    selects: list[str],
    new_rows: str,
    keys: list[tuple[int, str]],
    total: int,
    stored: bool = True,
) -> None:
    """Insert the rows of `new_rows` (columns __c0.., no key twice) whose key `table_sql`
    does not hold yet, in parts of about ROWS_PER_PART rows, each in key order.
    Without `stored`, the table holds none of their keys, and is not searched."""
    columns = ", ".join(targets)
    new_key = ", ".join(f"CAST(__new.__c{i} AS {sql_type})" for i, sql_type in keys)
    old_key = ", ".join(f"__old.{targets[i]}" for i, _ in keys)
    known = " AND ".join(
        f"__old.{targets[i]} = CAST(__new.__c{i} AS {sql_type})" for i, sql_type in keys
    )
    picked = ", ".join(f"__new.__c{i}" for i in range(len(selects)))
    parts = min(_MOST_PARTS, max(1, -(-int(total) // ROWS_PER_PART)))
    for part in range(parts):
        if parts == 1:
            new_filter = old_filter = ""
        else:
            new_filter = f"hash({new_key}) % {parts} = {part} AND "
            old_filter = f"hash({old_key}) % {parts} = {part} AND "
        unknown = (
            f"NOT EXISTS (SELECT 1 FROM {table_sql} AS __old WHERE {old_filter}{known})"
            if stored
            else "TRUE"
        )
        execute_bound(
            model.con,
            f"INSERT INTO {table_sql} ({columns}) SELECT {picked} FROM ({new_rows}) AS __new "
            f"WHERE {new_filter}{unknown} ORDER BY {new_key};",
        ).fetchall()
