"""The `Model`: the database context through which everything reaches DuckDB.

A model opens (or adopts) a DuckDB connection, wraps it in its connection
proxy, loads the drev engine, and keeps the registries of its declarations with
the dirty flags that tell the rest of the library what changed:
`_schema_dirty` (the engine's catalog must be re-synchronised) and
`datalog_dirty` (the rules must be re-evaluated).

>>> model = Model("shop")  # doctest: +SKIP
LOADED DREV FROM: /.../drev.duckdb_extension
"""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import Any, Self

import duckdb

from korvo_duckdb.compiler.plan_cache import new_plan_cache
from korvo_duckdb.model_connection import load_drev_extension
from korvo_duckdb.proxy import ConnectionProxy

__all__ = ["Model"]

DB_PATH_ENV = "DREV_DB_PATH"

_EXTENSION_MISSING = (
    "drev extension could not be loaded -- this Model cannot compile queries without it "
    "(see the 'Error loading drev: ...' message above for the specific cause). Common "
    "causes: the extension hasn't been built (`make release`/`make debug`) or the wheel's "
    "bundled binary is missing; or, if you passed your own connection=, it wasn't created "
    "with allow_unsigned_extensions=true (drev is unsigned). Pass require_extension=False "
    "to construct a degraded Model anyway (e.g. for static inspection or tests that never "
    "evaluate a query); model.extension_loaded reports the actual state either way."
)

_MISSING = object()


class _DirtySetDict(dict):
    """A registry mapping that marks its model's schema dirty on every change.

    Every mutating operation goes through two primitives, store and remove, and
    each sets the model's `_schema_dirty` once it has changed an entry; reads
    never flag. Flagging here rather than at each writer means no present or
    future writer can forget to.

    >>> views = _DirtySetDict(model)  # doctest: +SKIP
    >>> views["v"] = "SELECT 1"  # model._schema_dirty is now True
    """

    def __init__(self, model: Any, *args: Any, **kwargs: Any) -> None:
        super().__init__()
        self._model = model
        self.update(*args, **kwargs)

    def _store(self, key: Any, value: Any) -> None:
        dict.__setitem__(self, key, value)
        self._model._schema_dirty = True

    def _remove(self, key: Any) -> None:
        dict.__delitem__(self, key)
        self._model._schema_dirty = True

    def __setitem__(self, key: Any, value: Any) -> None:
        self._store(key, value)

    def __delitem__(self, key: Any) -> None:
        self._remove(key)

    def update(self, *args: Any, **kwargs: Any) -> None:
        if len(args) > 1:
            raise TypeError(f"update expected at most 1 argument, got {len(args)}")
        if args:
            source = args[0]
            if hasattr(source, "keys"):
                for key in source.keys():
                    self._store(key, source[key])
            else:
                for key, value in source:
                    self._store(key, value)
        for key, value in kwargs.items():
            self._store(key, value)

    def __ior__(self, other: Any) -> Self:
        self.update(other)
        return self

    def pop(self, key: Any, default: Any = _MISSING) -> Any:
        if key in self:
            value = dict.__getitem__(self, key)
            self._remove(key)
            return value
        if default is _MISSING:
            raise KeyError(key)
        return default

    def popitem(self) -> tuple:
        if not self:
            raise KeyError("popitem(): dictionary is empty")
        key = next(reversed(self))
        value = dict.__getitem__(self, key)
        self._remove(key)
        return key, value

    def setdefault(self, key: Any, default: Any = None) -> Any:
        if key in self:
            return dict.__getitem__(self, key)
        self._store(key, default)
        return default

    def clear(self) -> None:
        for key in list(self):
            self._remove(key)


class _DirtyAppendList(list):
    """A registry list whose `append` marks its model's schema dirty.

    Only `append` flags: extending, inserting, replacing or removing items
    leaves `_schema_dirty` as it was. Initial items are copied in unflagged.
    """

    def __init__(self, model: Any, items: Any = ()) -> None:
        super().__init__(items)
        self._model = model

    def append(self, item: Any) -> None:
        super().append(item)
        self._model._schema_dirty = True


def _connection_from_config_object(config: Any) -> Any:
    """The connection a configuration object offers: ``get_connection(None).get_session().con``.

    A failure raises: opening some other database in its place would send the
    model's writes where the caller does not look for them.
    """
    try:
        con = config.get_connection(None).get_session().con
    except Exception as err:
        raise RuntimeError(
            "Model(config=...) could not take the connection from "
            f"config.get_connection(None).get_session().con: {err}. No other database "
            "was opened in its place; fix the configuration object, or pass "
            "connection= or db_path= instead, e.g. Model(db_path='shop.duckdb')."
        ) from err
    if con is None:
        raise RuntimeError(
            "Model(config=...): config.get_connection(None).get_session().con is None. "
            "No other database was opened in its place; pass connection= or db_path= "
            "instead, e.g. Model(db_path='shop.duckdb')."
        )
    return con


def _open_connection(db_path: str, config: Any) -> Any:
    if db_path == ":memory:" and os.environ.get(DB_PATH_ENV) is not None:
        db_path = os.environ[DB_PATH_ENV]
    options = {"allow_unsigned_extensions": "true"}
    if isinstance(config, dict) and config:
        options.update(config)
    return duckdb.connect(db_path, config=options)


class Model:
    """The database context that owns a model's declarations, rules and queries.

    >>> model = Model("shop", db_path="shop.duckdb")  # doctest: +SKIP
    >>> model.extension_loaded
    True
    """

    _datalog_data_dirty = True
    _marking_rule_only = False

    @property
    def datalog_dirty(self) -> bool:
        """The rules need evaluation before the next read (false until set)."""
        return self.__dict__.get("_datalog_dirty", False)

    @datalog_dirty.setter
    def datalog_dirty(self, value: bool) -> None:
        self._datalog_dirty = value
        if value and not self._marking_rule_only:
            self._datalog_data_dirty = True

    @contextlib.contextmanager
    def rule_only_change(self) -> Iterator[Model]:
        """Mark the change made in the block as adding rules only.

        `datalog_dirty` set to true inside the block leaves `_datalog_data_dirty`
        alone, so the next evaluation may narrow itself to the affected rules.

        >>> with model.rule_only_change():  # doctest: +SKIP
        ...     model.datalog_dirty = True
        """
        previous = self._marking_rule_only
        self._marking_rule_only = True
        try:
            yield self
        finally:
            self._marking_rule_only = previous

    def __init__(
        self,
        name: str = "model",
        db_path: str = ":memory:",
        connection: Any = None,
        config: Any = None,
        require_extension: bool = True,
    ) -> None:
        self.name = name
        self.ref_counter = 0

        opened = None
        if connection is not None:
            raw = connection
        elif config is not None and hasattr(config, "get_connection"):
            raw = _connection_from_config_object(config)
        else:
            raw = opened = _open_connection(db_path, config)

        try:
            self._build(raw, require_extension)
        except BaseException:
            # A connection this constructor opened has no other owner: close it
            # so that a database file is not left locked. An adopted one stays open.
            if opened is not None:
                opened.close()
            raise

    def _build(self, raw: Any, require_extension: bool) -> None:
        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        self._plan_cache = new_plan_cache()
        self.extension_loaded = load_drev_extension(self)
        if require_extension and not self.extension_loaded:
            raise RuntimeError(_EXTENSION_MISSING)

        self._schema_dirty = True
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements: list = []
        self._pending_rules: list = []
        self.datalog_rules = _DirtyAppendList(self)
        self.datalog_dirty = False
        self._extra_catalog_syncs = _DirtyAppendList(self)

    @property
    def con(self) -> Any:
        """The model's connection, normally its `ConnectionProxy`; None when never set."""
        return self.__dict__.get("_connection")

    @con.setter
    def con(self, value: Any) -> None:
        # Registrations queued while the old connection was in place go to it
        # before it is replaced, so none is lost.
        batch = self.__dict__.get("_pending_catalog_batch")
        if batch is not None:
            target = self.con if self.con is not None else value
            if target is not None:
                from korvo_duckdb.catalog_batch import drain

                drain(self, target)
        self._connection = value

    @property
    def concepts(self) -> list:
        """A new list of the model's concepts, in declaration order."""
        return list(self._concepts.values())

    @property
    def concept_index(self) -> _DirtySetDict:
        """The concept registry itself: name to `Concept`; writes reach the model."""
        return self._concepts

    @property
    def requirements(self) -> list:
        """The model's registered requirements, in registration order (the list itself)."""
        return self._requirements

    @property
    def _schema_dirty(self) -> bool:
        return self.__dict__.get("_schema_dirty_flag", True)

    @_schema_dirty.setter
    def _schema_dirty(self, value: bool) -> None:
        self._schema_dirty_flag = value
