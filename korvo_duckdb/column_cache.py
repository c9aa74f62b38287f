"""Which columns a table has, per DuckDB connection, without a catalog query per question.

Declarations ask whether a column exists before adding it, attribute lookups on
concepts ask again and again while queries are built, and incremental views read
a table's columns by position. Each connection keeps a map from lower-cased
table name to that table's column names in declared order, read once from
``duckdb_columns()``; the connection proxy keeps it current after every
statement it runs by calling `note_column_added`, `invalidate` or
`invalidate_all`. A schema change the proxy never sees is not noticed.

Every operation takes an owner: a model, its connection proxy, or the raw DuckDB
connection behind them; all three reach the same map.

>>> get_columns(model, "person")  # doctest: +SKIP
['id', 'name']
>>> column_exists(model, "PERSON", "Name")  # doctest: +SKIP
True
"""

from __future__ import annotations

import threading
import weakref
from collections.abc import Callable
from typing import Any

# A proxy's statement lock: no other thread's statement may take a lookup's
# pending result.
from korvo_duckdb.connection_lock import statement_lock_of as _statement_lock

# Raw connection -> its table map. Weak keys: a connection's map lives exactly as
# long as the connection object.
_CACHES: weakref.WeakKeyDictionary[Any, dict[str, list[str]]] = weakref.WeakKeyDictionary()

# The map is also published on the connection under this name, for inspection in a
# debugger; lookups always go through `_CACHES`.
_CACHE_ATTR = "_table_columns_cache"

# Raw connection -> a counter moved by every report of a schema change. A read
# stores its answer only if no report arrived while it queried, so an answer
# read just before another thread's DDL cannot outlive that DDL's report.
_GENERATIONS: weakref.WeakKeyDictionary[Any, int] = weakref.WeakKeyDictionary()

# Guards single operations on the registries and the table maps; never held
# across a database statement.
_LOCK = threading.Lock()

# Raw connection -> which tables its current schema (and temporary objects) hold,
# read in one listing and kept in step with the DDL the proxy reports.
_DIRECTORIES: weakref.WeakKeyDictionary[Any, _Directory] = weakref.WeakKeyDictionary()

# Unquoted names resolve to the connection's temporary objects first, then to its
# current database and schema; a same-named table anywhere else is not the one
# an unqualified statement reaches. Views count: they take the name too. Read
# from DuckDB's own listings of tables and of views, cheaper than the
# information schema's view over both.
_TABLE_FILTER = (
    "((database_name = current_database() AND schema_name = current_schema()) "
    "OR database_name = 'temp')"
)
_TABLE_LISTING_SQL = (
    f"SELECT lower(table_name) FROM duckdb_tables() WHERE {_TABLE_FILTER} "
    f"UNION ALL SELECT lower(view_name) FROM duckdb_views() WHERE {_TABLE_FILTER}"
)
# $1: the name asked about
_TABLE_PROBE_SQL = (
    f"SELECT 1 FROM duckdb_tables() WHERE lower(table_name) = lower($1) AND {_TABLE_FILTER} "
    f"UNION ALL SELECT 1 FROM duckdb_views() WHERE lower(view_name) = lower($1) "
    f"AND {_TABLE_FILTER}"
)

_COLUMNS_SQL = (
    "SELECT database_name, schema_name, column_name FROM duckdb_columns() "
    "WHERE lower(table_name) = lower(?) AND NOT internal ORDER BY column_index"
)
_POSITION_SQL = "SELECT current_database(), current_schema()"

# DuckDB looks an unqualified name up in the connection's temporary objects
# before the current database and schema.
_TEMP_SCHEMA = ("temp", "main")

Runner = Callable[..., Any]

_ABSENT = object()
_NO_FIELDS: dict[str, Any] = {}


def get_columns(model: Any, table_name: str) -> list[str] | None:
    """The columns of `table_name` in declared order, or None when it cannot be read.

    The name is a bare table name, matched case-insensitively. The stored list
    itself is returned, so columns recorded later show in it too. A missing
    table gives None and is not remembered.

    >>> get_columns(model, "Orders")  # doctest: +SKIP
    ['id', 'total']
    """
    if not table_name:
        return None
    table_map = _cache(model)
    key = table_name.lower()
    cached = table_map.get(key)
    if cached is not None:
        return cached
    con = getattr(model, "con", None)
    run = _statement_runner(con)
    if run is None:
        return None
    generation = _generation(model)
    with _statement_lock(con):
        try:
            rows = run(_COLUMNS_SQL, [table_name]).fetchall()
        except Exception:  # noqa: BLE001 - an unreadable table answers "no columns known"
            return None
        if not rows:
            return None
        # Ordering by column index interleaves same-named tables of different
        # schemas or databases; grouping keeps each table's own list.
        groups: dict[tuple[str, str], list[str]] = {}
        for database, schema, column in rows:
            groups.setdefault((database, schema), []).append(column)
        if len(groups) == 1:
            columns = next(iter(groups.values()))
        else:
            columns = _pick_owning_table(run, groups)
    with _LOCK:
        if _generation_unlocked(model) == generation:
            # Another reader may have stored meanwhile; keep one shared list.
            columns = table_map.setdefault(key, columns)
    return columns


class _Directory:
    """The lower-cased names of the tables known to exist, and what is known of them.

    `listed` is false until the one listing is read; `uncertain` holds names a
    statement touched since, answered by a probe of their own; `created` maps
    each table the library made since the listing to the types it gave its
    columns (or None), which nothing has touched since.
    """

    __slots__ = ("changed", "created", "every_change", "listed", "present", "uncertain")

    def __init__(self) -> None:
        self.listed = False
        self.present: set[str] = set()
        self.uncertain: set[str] = set()
        self.created: dict[str, dict[str, str] | None] = {}
        # Reports of a change to each table's shape, and of a change to any
        # table (`invalidate_all`): together a table's `shape_stamp`.
        self.changed: dict[str, int] = {}
        self.every_change = 0

    def shape_changed(self, key: str) -> None:
        self.changed[key] = self.changed.get(key, 0) + 1


def table_exists(model: Any, table_name: str) -> bool:
    """Whether an unqualified `table_name` names a table or view, case-insensitively.

    The first question reads every name in one listing; later ones are answered
    from it, as the proxy reports the DDL it runs. A name a statement touched is
    probed on its own. An unanswerable question counts as "absent".

    >>> table_exists(model, "Person")  # doctest: +SKIP
    True
    """
    if not table_name:
        return False
    directory = _directory(model)
    key = table_name.lower()
    con = getattr(model, "con", None)
    run = _statement_runner(con)
    if directory is None or run is None:
        return False
    with _LOCK:
        if directory.listed and key not in directory.uncertain:
            return key in directory.present
        listed = directory.listed
    generation = _generation(model)
    try:
        with _statement_lock(con):
            if listed:
                names = {key} if run(_TABLE_PROBE_SQL, [table_name]).fetchall() else set()
            else:
                names = {row[0] for row in run(_TABLE_LISTING_SQL).fetchall()}
    except Exception:  # noqa: BLE001 - an unanswerable question counts as "absent"
        return False
    with _LOCK:
        if _generation_unlocked(model) == generation:
            if listed:
                directory.uncertain.discard(key)
                directory.present.discard(key)
            else:
                directory.listed = True
                directory.uncertain.clear()
                directory.present.clear()
            directory.present.update(names)
    return key in names


def all_known_present(model: Any, table_names: list[str]) -> bool:
    """Whether the listing, and the DDL the connection reported since, say every
    one of `table_names` stands (a name a statement touched since is not known).

    >>> all_known_present(model, ["person"])  # doctest: +SKIP
    True
    """
    directory = _directory(model)
    if directory is None:
        return False
    with _LOCK:
        if not directory.listed:
            return False
        return all(
            (key := name.lower()) in directory.present and key not in directory.uncertain
            for name in table_names
        )


def note_table_created(
    owner: Any,
    table_name: str,
    columns: list[str] | None = None,
    column_types: dict[str, str] | None = None,
) -> None:
    """Record that the library's own ``CREATE TABLE table_name`` just succeeded.

    With `columns`, the table's column list is known without reading it; with
    `column_types`, `created_column_types` answers for it until a statement
    touches the table.
    """
    if not table_name:
        return
    key = table_name.lower()
    table_map = _cache(owner)
    directory = _directory(owner)
    with _LOCK:
        _bump_generation(owner)
        if directory is not None:
            directory.uncertain.discard(key)
            directory.present.add(key)
            directory.created[key] = dict(column_types) if column_types else None
            directory.shape_changed(key)
        if columns is not None:
            table_map[key] = list(columns)


def created_column_types(owner: Any, table_name: str) -> dict[str, str] | None:
    """The column types the library gave `table_name` when it created it, while
    no statement has touched it since; else None."""
    directory = _directory(owner)
    if directory is None or not table_name:
        return None
    with _LOCK:
        return directory.created.get(table_name.lower())


def created_by_library(owner: Any, table_name: str) -> bool:
    """Whether the library created `table_name` itself since the tables were last
    listed, and no statement has touched it since."""
    directory = _directory(owner)
    if directory is None or not table_name:
        return False
    with _LOCK:
        return table_name.lower() in directory.created


def column_exists(model: Any, table_name: str, column_name: str) -> bool:
    """Whether `table_name` has a column `column_name`, both compared case-insensitively.

    False for a missing table or one that cannot be read; never raises for
    either.

    >>> column_exists(model, "T", "COL")  # doctest: +SKIP
    True
    """
    columns = get_columns(model, table_name)
    if not columns:
        return False
    wanted = column_name.lower()
    return any(name.lower() == wanted for name in columns)


def note_column_added(owner: Any, table_name: str, column_name: str) -> None:
    """Record that ``ALTER TABLE table_name ADD COLUMN column_name`` just succeeded.

    A table not yet read is left alone: its first lookup reads the full list.
    """
    if not table_name or not column_name:
        return
    con = _resolve_connection(owner)  # once: a model's declarations report thousands
    table_map = _cache_of(con)
    directory = _directory(con)
    wanted = column_name.lower()
    with _LOCK:
        _bump_generation_of(con)
        if directory is not None:
            directory.shape_changed(table_name.lower())
        columns = table_map.get(table_name.lower())
        if columns is None:
            return
        if not any(name.lower() == wanted for name in columns):
            columns.append(column_name)


def invalidate(owner: Any, table_name: str, moves_generation: bool = True) -> None:
    """Forget `table_name`: its next lookup reads it again.

    `moves_generation` false is for a table of the library's own that holds
    no key and that no declaration names (a goal-directed set's): its making
    or dropping changes no key constraint of any table, so what is kept by
    generation (the enforced keys, the identity verdicts) stands.
    """
    if not table_name:
        return
    table_map = _cache(owner)
    directory = _directory(owner)
    key = table_name.lower()
    with _LOCK:
        if moves_generation:
            _bump_generation(owner)
        table_map.pop(key, None)
        if directory is not None:
            directory.uncertain.add(key)
            directory.created.pop(key, None)
            directory.shape_changed(key)


def invalidate_all(owner: Any) -> None:
    """Forget every table of the owner's connection."""
    table_map = _cache(owner)
    directory = _directory(owner)
    with _LOCK:
        _bump_generation(owner)
        table_map.clear()
        if directory is not None:
            directory.listed = False
            directory.present.clear()
            directory.uncertain.clear()
            directory.created.clear()
            directory.changed.clear()
            directory.every_change += 1


def _resolve_connection(owner: Any) -> Any:
    """The raw connection behind a model, a proxy or a raw connection; None if none."""
    try:
        attrs = object.__getattribute__(owner, "__dict__")
    except AttributeError:
        attrs = _NO_FIELDS
    holder = attrs.get("_connection", _ABSENT)  # where a model keeps its connection
    if holder is _ABSENT:
        holder = attrs.get("con", _ABSENT)
        if holder is _ABSENT:
            holder = _connection_property(owner)
    try:
        return object.__getattribute__(holder, "__dict__").get("_con", holder)
    except AttributeError:
        return holder


def _connection_property(owner: Any) -> Any:
    # A model that keeps its connection elsewhere than under its own "con" entry
    # still offers it through a plain `con` property on its class; the proxy has
    # none, so its forwarding is never reached. Any other owner holds itself.
    descriptor = getattr(type(owner), "con", None)
    if not isinstance(descriptor, property):
        return owner
    try:
        return descriptor.__get__(owner, type(owner))
    except Exception:  # noqa: BLE001
        return None


def _cache(owner: Any) -> dict[str, list[str]]:
    """The owner's table map; a throwaway map when there is no connection to key on."""
    return _cache_of(_resolve_connection(owner))


# The last connection asked about, its table map and its directory: a model's
# declarations ask about one connection thousands of times in a row. Each is
# created once per connection and never replaced, only emptied, so the memo
# stays right for as long as its connection lives.
_last_map: tuple[weakref.ref[Any], dict[str, list[str]]] | None = None
_last_directory: tuple[weakref.ref[Any], _Directory] | None = None


def _cache_of(con: Any) -> dict[str, list[str]]:
    global _last_map
    if con is None:
        return {}
    last = _last_map
    if last is not None and last[0]() is con:
        return last[1]
    try:
        with _LOCK:
            table_map = _CACHES.get(con)
            if table_map is None:
                table_map = _CACHES[con] = {}
                created = True
            else:
                created = False
        _last_map = (weakref.ref(con), table_map)
    except TypeError:
        # Not weakly referenceable or not hashable: every lookup reads again.
        return {}
    if not created:
        return table_map
    try:
        setattr(con, _CACHE_ATTR, table_map)
    except Exception:  # noqa: BLE001, S110 - DuckDB's connection takes no new attributes
        pass
    return table_map


def _directory(owner: Any) -> _Directory | None:
    """The owner's table directory; None when there is no connection to key on."""
    global _last_directory
    con = _resolve_connection(owner)
    if con is None:
        return None
    last = _last_directory
    if last is not None and last[0]() is con:
        return last[1]
    try:
        with _LOCK:
            directory = _DIRECTORIES.get(con)
            if directory is None:
                directory = _DIRECTORIES[con] = _Directory()
        _last_directory = (weakref.ref(con), directory)
        return directory
    except TypeError:
        return None


def shape_stamp(owner: Any, table_name: str) -> tuple[int, int] | None:
    """A stamp of the changes to `table_name`'s shape the connection reported: it
    moves with every DDL statement naming the table (its making, dropping,
    altering, an added column) and every change the proxy cannot place, and
    with nothing else. None when there is no connection to key on.

    >>> shape_stamp(model, "person")  # doctest: +SKIP
    (0, 3)
    """
    directory = _directory(owner)
    if directory is None:
        return None
    with _LOCK:
        return directory.every_change, directory.changed.get(table_name.lower(), 0)


def generation(owner: Any) -> int | None:
    """The count of table-shape changes seen on `owner`'s connection (None: not told).

    A value of the library's own kept across statements (a goal-directed
    set's table) stands while this is unchanged.
    """
    return _generation(owner)


def _generation(owner: Any) -> int | None:
    with _LOCK:
        return _generation_unlocked(owner)


def _generation_unlocked(owner: Any) -> int | None:
    try:
        return _GENERATIONS.get(_resolve_connection(owner), 0)
    except TypeError:
        return None


def _bump_generation(owner: Any) -> None:
    _bump_generation_of(_resolve_connection(owner))


def _bump_generation_of(con: Any) -> None:
    if con is None:
        return
    try:
        _GENERATIONS[con] = _GENERATIONS.get(con, 0) + 1
    except TypeError:
        pass


def _statement_runner(con: Any) -> Runner | None:
    # The catalog-neutral path does not flush the model's pending registrations:
    # a column lookup must never force one.
    if con is None:
        return None
    run = getattr(con, "execute_catalog_neutral", None)
    if run is None:
        run = getattr(con, "execute", None)
    return run


def _pick_owning_table(run: Runner, groups: dict[tuple[str, str], list[str]]) -> list[str]:
    """The column list of the table an unqualified name means among same-named tables.

    Follows DuckDB's lookup: temporary objects, then the current database and
    schema, then the one table in the current schema of any database; otherwise
    the (database, schema) pair that sorts first.
    """
    if _TEMP_SCHEMA in groups:
        return groups[_TEMP_SCHEMA]
    try:
        position = run(_POSITION_SQL).fetchall()
    except Exception:  # noqa: BLE001
        position = []
    if position:
        database, schema = position[0][0], position[0][1]
        if (database, schema) in groups:
            return groups[(database, schema)]
        in_schema = [columns for (_db, name), columns in groups.items() if name == schema]
        if len(in_schema) == 1:
            return in_schema[0]
    return groups[min(groups)]
