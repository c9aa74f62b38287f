"""What a load asks of a table it writes, read once while the tables stand as they are.

Before it writes a table a load asks whether the table fills an "id" column
itself, which key constraints it carries, and the types of its columns.
Each question costs a catalog read (the constraints and defaults in one
statement, the types in an empty read of the table), more on a busy engine,
and a program that loads many frames into the same tables asks the same
ones again and again. Each answer is kept on the model beside a stamp of
what could change it:

- the table's shape stamp in the column cache, which every DDL statement
  naming the table through the model's connection (or a cursor of it) moves,
  as does a rollback or a statement whose tables cannot be told;
- the write epoch of every table, which the catch-up for changes made
  around the model (``model.datalog_dirty = True``) moves.

Either moving forgets the answer. A question that cannot be answered (a
missing table) is never kept: the write that follows fails as it would.

>>> writes_id_itself(model, "person")  # doctest: +SKIP
True
>>> unique_keys(model, "person")  # doctest: +SKIP
[['code']]
"""

from __future__ import annotations

from typing import Any, NamedTuple

from korvo_duckdb.column_cache import shape_stamp
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.sql_text import execute_bound, quote_identifier
from korvo_duckdb.write_epochs import write_epochs_of

__all__ = ["column_types", "unique_keys", "writes_id_itself"]

# The model field holding, per (question, table name in lower case), the stamp
# an answer was read under and the answer.
_KEPT = "_table_facts"

# $1: the table. Its PRIMARY KEY and UNIQUE constraints' columns, and the
# default (or generating expression) of each column named "id", in one read;
# the second names the table as an unqualified statement finds it.
_KEYS_AND_ID_SQL = (
    "SELECT (SELECT list(constraint_column_names) FROM duckdb_constraints() "
    "WHERE table_name = $1 AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')), "
    "(SELECT list(dflt_value) FROM pragma_table_info($1) WHERE lower(name) = 'id')"
)


class _KeysAndId(NamedTuple):
    keys: list[list[str]]
    # whether an INSERT must fill the "id" column: one without a default or expression
    writes_id: bool


def writes_id_itself(model: Any, table: str) -> bool:
    """Whether an INSERT into `table` may (and must) fill its "id" column itself.

    False without such a column, for a generated id or one with a default, and
    when the question cannot be asked.
    """
    found = _keys_and_id(model, table)
    return found is not None and found.writes_id


def unique_keys(model: Any, table: str) -> list[list[str]]:
    """The columns of each PRIMARY KEY and UNIQUE constraint of `table` ([] for none).

    A table that cannot be read has none: the write that follows fails on it.
    """
    found = _keys_and_id(model, table)
    return [] if found is None else found.keys


def column_types(model: Any, table: str) -> dict[str, str]:
    """Each column of `table` and its SQL type, as DuckDB names them.

    Read off an empty read of the table, as the unqualified statement that
    writes it finds it: a read of duckdb_columns() would bind every view of
    the database, and take the types of a namesake in another schema. A
    missing table fails as the write would.
    """
    stamp = _stamp(model, table)
    key = ("types", table.lower())
    found = _kept(model, key, stamp)
    if found is not None:
        return dict(found)
    with statement_lock_of(model.con):
        read = execute_bound(model.con, f"SELECT * FROM {quote_identifier(table)} LIMIT 0")
        described = list(read.description or ())
    types = {name: str(sql_type) for name, sql_type, *_ in described}
    _keep(model, key, stamp, table, types)
    return dict(types)


def _keys_and_id(model: Any, table: str) -> _KeysAndId | None:
    stamp = _stamp(model, table)
    key = ("keys", table.lower())
    found = _kept(model, key, stamp)
    if found is not None:
        return found
    try:
        with statement_lock_of(model.con):
            ((keys, defaults),) = execute_bound(model.con, _KEYS_AND_ID_SQL, [table]).fetchall()
    except Exception:  # noqa: BLE001 - an unanswerable question is asked again next time
        return None
    defaults = defaults or []
    found = _KeysAndId(
        [list(columns) for columns in keys or []], bool(defaults) and defaults[0] is None
    )
    _keep(model, key, stamp, table, found)
    return found


def _stamp(model: Any, table: str) -> tuple | None:
    """What an answer about `table` stands on; None for an owner that keeps none."""
    shape = shape_stamp(model, table)
    if shape is None:
        return None
    try:
        return shape, write_epochs_of(model).every_table
    except TypeError:  # a stand-in for a model, without write epochs
        return None


def _kept(model: Any, key: tuple, stamp: tuple | None) -> Any:
    """The answer kept under `key`, while it was read under `stamp`; else None."""
    if stamp is None:
        return None
    held = model.__dict__.get(_KEPT, {}).get(key)
    return held[1] if held is not None and held[0] == stamp else None


def _keep(model: Any, key: tuple, stamp: tuple | None, table: str, answer: Any) -> None:
    """Keep `answer`, read under `stamp`, unless the stamp moved while it was read."""
    if stamp is None or _stamp(model, table) != stamp:
        return
    model.__dict__.setdefault(_KEPT, {})[key] = (stamp, answer)
