"""The `Model`: the database context through which everything reaches DuckDB.

A model opens (or adopts) a DuckDB connection, wraps it in its connection
proxy, loads the drev engine, and keeps the registries of its declarations with
the dirty flags that tell the rest of the library what changed:
`_schema_dirty` (the engine's catalog must be re-synchronised) and
`datalog_dirty` (the rules must be re-evaluated).

>>> model = Model("shop")  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import os
import warnings
from collections.abc import Iterator
from typing import Any, Self

import duckdb

from korvo_duckdb.compile_state import CompileState, compile_state_of
from korvo_duckdb.compiler.catalog_sync import (
    foreign_keys_due_everywhere,
    keys_judged_as_registered,
    start_in_step,
)
from korvo_duckdb.compiler.plan_cache import new_plan_cache
from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept import Concept as _Concept
from korvo_duckdb.concept import note_registered
from korvo_duckdb.concept_helpers import declaration_lock
from korvo_duckdb.declared_in_step import concept_declared
from korvo_duckdb.dropped_models import note_model_opened_database
from korvo_duckdb.keyword_options import checked_options
from korvo_duckdb.loader_helpers import quote_identifier, validate_sql_type_name
from korvo_duckdb.model_connection import (
    CLEARED_AT_LOAD_ATTR,
    load_drev_extension,
    shadowing_note,
)
from korvo_duckdb.model_data import data as _data
from korvo_duckdb.model_data import range_ as _range
from korvo_duckdb.model_data import table as _table
from korvo_duckdb.model_helpers import bound_enum_for
from korvo_duckdb.model_requirements import (
    build_identity_constraint_gql,
    build_violation_sql,
    check_requirements,
    flush_and_evaluate,
    require,
)
from korvo_duckdb.model_rules import define, define_facts, flush_pending_rules
from korvo_duckdb.model_sql import exec_sql
from korvo_duckdb.node_kinds import registers_kind
from korvo_duckdb.path import PathPattern
from korvo_duckdb.procedural import ProcedureContext
from korvo_duckdb.property import ForeignKey, parse_fstring
from korvo_duckdb.property import Property as PropertyClass
from korvo_duckdb.property import Property as _Property
from korvo_duckdb.proxy import ConnectionProxy
from korvo_duckdb.query import Query, set_active_model
from korvo_duckdb.query_runner import QueryRunner
from korvo_duckdb.relationship import JoinTable, settle_pending_storage
from korvo_duckdb.relationship import Relationship as RelationshipClass
from korvo_duckdb.relationship import Relationship as _Relationship
from korvo_duckdb.rpq import Restrictor, RpqQuery, Selector
from korvo_duckdb.semantic_helpers import except_, intersect, union
from korvo_duckdb.sql_text import first_row
from korvo_duckdb.types import Integer, resolve_sql_type
from korvo_duckdb.union_query import UnionQuery

__all__ = ["Model"]


def _indexes_a_value_of_one_concept(fstring: Any) -> bool:
    """Whether a reading gives one concept a value with index roles (two named primitives or more)."""
    if not isinstance(fstring, str):
        return False
    bare_concepts, concept_roles, _bare_types, type_roles = parse_fstring(fstring)
    return len(bare_concepts) + len(concept_roles) == 1 and len(type_roles) >= 2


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
        replaces = key in self
        dict.__setitem__(self, key, value)
        if self is self._model.__dict__.get("_concepts"):
            # a new plain concept may keep the catalog current (declared_in_step.py)
            concept_declared(self._model, value, replaces)
            # a concept whose members the model's index does not follow
            note_registered(self._model, value)
        else:
            compile_state_of(self._model).schema_changed()

    def _remove(self, key: Any) -> None:
        dict.__delitem__(self, key)
        compile_state_of(self._model).schema_changed()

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

    `changes` counts every change of its items or their order, so a judgement
    kept beside the list (the tables its rules derive) is known current by
    one comparison rather than a walk of the items.
    """

    def __init__(self, model: Any, items: Any = ()) -> None:
        super().__init__(items)
        self._model = model
        self.changes = 0

    def append(self, item: Any) -> None:
        super().append(item)
        self.changes += 1
        compile_state_of(self._model).schema_changed()

    def extend(self, items: Any) -> None:
        super().extend(items)
        self.changes += 1

    def insert(self, index: Any, item: Any) -> None:
        super().insert(index, item)
        self.changes += 1

    def remove(self, item: Any) -> None:
        super().remove(item)
        self.changes += 1

    def pop(self, index: Any = -1) -> Any:
        item = super().pop(index)
        self.changes += 1
        return item

    def clear(self) -> None:
        super().clear()
        self.changes += 1

    def sort(self, *args: Any, **kwargs: Any) -> None:
        super().sort(*args, **kwargs)
        self.changes += 1

    def reverse(self) -> None:
        super().reverse()
        self.changes += 1

    def __setitem__(self, index: Any, value: Any) -> None:
        super().__setitem__(index, value)
        self.changes += 1

    def __delitem__(self, index: Any) -> None:
        super().__delitem__(index)
        self.changes += 1

    # (typed as list's own; mypy compares them with `+` and `*`, which make new lists)
    def __iadd__(self, items: Any) -> Self:  # type: ignore[misc]
        result = super().__iadd__(items)
        self.changes += 1
        return result

    def __imul__(self, times: Any) -> Self:  # type: ignore[misc]
        result = super().__imul__(times)
        self.changes += 1
        return result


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


@registers_kind
class Model:
    """The database context that owns a model's declarations, rules and queries.

    >>> model = Model("shop", db_path="shop.duckdb")  # doctest: +SKIP
    >>> model.extension_loaded
    True
    """

    # What the model's queries call to run: a query is a node, below the
    # code that runs it, so the model hands that code down.
    query_runner: QueryRunner = QueryRunner()

    # ------------------------------------------------------------------
    # Compile state: held by `compile_state`, named here by its old names
    # ------------------------------------------------------------------

    @property
    def compile_state(self) -> CompileState:
        """What the next compile and run depend on; its methods alone change it."""
        state = self.__dict__.get("_compile_state")
        if state is None:
            state = self.__dict__["_compile_state"] = CompileState()
        return state

    @property
    def datalog_dirty(self) -> bool:
        """The rules need evaluation before the next read (false until set)."""
        return self.compile_state.rules_dirty

    @datalog_dirty.setter
    def datalog_dirty(self, value: bool) -> None:
        state = self.compile_state
        if value and not state.marking_rule_only:
            # The catch-up for writes made around the model: rows may have gone
            # anywhere, so the keys the rules' plans lean on are judged again.
            foreign_keys_due_everywhere(self)
        state.set_rules_dirty(value)

    @property
    def _datalog_data_dirty(self) -> bool:
        return self.compile_state.rule_data_dirty

    @_datalog_data_dirty.setter
    def _datalog_data_dirty(self, value: bool) -> None:
        self.compile_state.set_rule_data_dirty(value)

    @property
    def _datalog_goal_directed(self) -> bool:
        return self.compile_state.goal_directed

    @_datalog_goal_directed.setter
    def _datalog_goal_directed(self, value: bool) -> None:
        self.compile_state.set_goal_directed(value)

    @property
    def _marking_rule_only(self) -> bool:
        return self.compile_state.marking_rule_only

    @property
    def _schema_dirty(self) -> bool:
        return self.compile_state.schema_dirty

    @_schema_dirty.setter
    def _schema_dirty(self, value: bool) -> None:
        self.compile_state.set_schema_dirty(value)

    @property
    def _catalog_synced_epoch(self) -> int:
        return self.compile_state.synced_epoch

    @_catalog_synced_epoch.setter
    def _catalog_synced_epoch(self, epoch: int) -> None:
        self.compile_state.set_synced_epoch(epoch)

    @property
    def _plan_cache(self) -> Any:
        return self.compile_state.plan_cache

    @_plan_cache.setter
    def _plan_cache(self, cache: Any) -> None:
        self.compile_state.set_plan_cache(cache)

    @contextlib.contextmanager
    def rule_only_change(self) -> Iterator[Model]:
        """Mark the change made in the block as adding rules only.

        `datalog_dirty` set to true inside the block leaves `_datalog_data_dirty`
        alone, so the next evaluation may narrow itself to the affected rules.

        >>> with model.rule_only_change():  # doctest: +SKIP
        ...     model.datalog_dirty = True
        """
        with self.compile_state.rule_only_change():
            yield self

    @checked_options()
    def __init__(
        self,
        name: str = "model",
        db_path: str = ":memory:",
        connection: duckdb.DuckDBPyConnection | None = None,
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
            if opened is not None:
                self.con.note_sole_user()
                self.con.close_when_dropped()
                note_model_opened_database(self)
                keys_judged_as_registered(self)
                cleared_at = self.__dict__.pop(CLEARED_AT_LOAD_ATTR, None)
                if cleared_at is not None:
                    start_in_step(self, cleared_at)
        except BaseException:
            # A connection this constructor opened has no other owner: close it
            # so that a database file is not left locked. An adopted one stays open.
            if opened is not None:
                opened.close()
            raise

    def _build(self, raw: Any, require_extension: bool) -> None:
        self.con = ConnectionProxy(raw, self)
        self.use_cpp_compiler = True
        self.compile_state.set_plan_cache(new_plan_cache())
        self.extension_loaded = load_drev_extension(self)
        if require_extension and not self.extension_loaded:
            shadowing = shadowing_note()
            raise RuntimeError(
                f"{shadowing} {_EXTENSION_MISSING}" if shadowing else _EXTENSION_MISSING
            )

        self.compile_state.schema_changed()
        self._concepts_have_parents = False
        self._concepts_have_partitions = False
        self._path_walks_made = False
        self._concepts = _DirtySetDict(self)
        self.views = _DirtySetDict(self)
        self.constraints = _DirtySetDict(self)
        self._requirements: list = []
        self._pending_rules: list = []
        self.datalog_rules = _DirtyAppendList(self)
        self.compile_state.set_rules_dirty(False)
        self._extra_catalog_syncs = _DirtyAppendList(self)
        set_active_model(self)
        self.Enum = bound_enum_for(self)

    @property
    def con(self) -> Any:
        """The model's connection, normally its `ConnectionProxy`; None when never set."""
        return self.__dict__.get("_connection")

    @con.setter
    def con(self, value: Any) -> None:
        # Registrations queued while the old connection was in place go to it
        # before it is replaced, so none is lost.
        flush_ddl = getattr(type(self.con), "flush_ddl", None)
        if flush_ddl is not None and value is not self.con:
            flush_ddl(self.con)  # the declarations' DDL reaches the connection it was made on
        batch = self.__dict__.get("_pending_catalog_batch")
        if batch is not None:
            target = self.con if self.con is not None else value
            if target is not None:
                # Looked up at the call, so a stand-in for the registration
                # queue's module (put in sys.modules by tests) is the one used.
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

    # ------------------------------------------------------------------
    # Declarations
    # ------------------------------------------------------------------

    @checked_options()
    def Table(self, table_name: str) -> Any:
        """A data source over an existing table: ``model.Table("sales.orders")``."""
        return _table(self, table_name)

    @checked_options()
    def Concept(
        self,
        name: str,
        table_name: str | None = None,
        identify_by: Any = None,
        extends: Any = None,
        identity_includes_type: bool = False,
        partition_by: Any = None,
        partitions: Any = None,
        sync: bool = True,
    ) -> _Concept:
        """Declare the concept `name`, or return the one already declared under that name.

        >>> Person = model.Concept("Person", identify_by={"email": String})  # doctest: +SKIP
        """
        with declaration_lock(self):
            settle_pending_storage(self)
            existing = self._concepts.get(name)
            if existing is not None:
                return existing
            return _Concept(
                self,
                name,
                table_name=table_name,
                identify_by=identify_by,
                extends=extends,
                identity_includes_type=identity_includes_type,
                partition_by=partition_by,
                partitions=partitions,
                sync=sync,
            )

    @checked_options()
    def Property(
        self,
        fstring: str,
        column_name: str | None = None,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
    ) -> _Property | _Relationship:
        """Declare a property from its reading: ``model.Property(f"{Person} has {Integer:age}")``.

        A value of one concept indexed by further roles
        (``f"{Item} on {Integer:day} costs {Float:price}"``) is one value per
        entity and combination of index values: it is kept in a bridge keyed by
        both, as the relationship of that reading is, and declared as one. A
        column on the concept's table would hold one value per entity and lose
        the index.
        """
        if _indexes_a_value_of_one_concept(fstring):
            if column_name is not None or isinstance(mapped_to, ForeignKey):
                raise ValueError(
                    f"Property({fstring!r}): a value indexed by further roles is kept in "
                    "a bridge table keyed by the entity and its index values, not in a "
                    "column of the concept's table; leave column_name and ForeignKey out "
                    "(mapped_to=JoinTable(table, 'source_id', value_column) names the bridge)."
                )
            return self.Relationship(
                fstring,
                mapped_to=mapped_to,
                required=required,
                inverse=inverse,
                short_name=short_name,
            )
        with declaration_lock(self):
            settle_pending_storage(self)
            return _Property(
                self,
                fstring,
                column_name=column_name,
                mapped_to=mapped_to,
                required=required,
                inverse=inverse,
                short_name=short_name,
            )

    @checked_options()
    def Relationship(
        self,
        fstring: str,
        mapped_to: Any = None,
        required: bool = False,
        inverse: Any = None,
        short_name: str | None = None,
    ) -> _Relationship:
        """Declare a relationship from its reading; one naming no concept is a scalar variable.

        >>> model.Relationship(f"{Person} works at {Company}")  # doctest: +SKIP
        >>> is_open = model.Relationship(f"{Boolean:is_open}")  # doctest: +SKIP
        """
        with declaration_lock(self):
            settle_pending_storage(self)
            rel = _Relationship(
                self,
                fstring,
                mapped_to=mapped_to,
                required=required,
                inverse=inverse,
                short_name=short_name,
            )
            if rel.concepts_and_roles:
                return rel
            return self._declare_scalar_variable(rel)

    _SCALAR_TABLE = "drev_scalar"
    _SCALAR_CONCEPT = "DrevScalar"

    def _declare_scalar_variable(self, rel: Any) -> Any:
        """Back a concept-less relationship by a column of the hidden one-row table."""
        table = quote_identifier(self._SCALAR_TABLE)
        concept = self._concepts.get(self._SCALAR_CONCEPT)
        if concept is None:
            concept = self.Concept(
                self._SCALAR_CONCEPT,
                table_name=self._SCALAR_TABLE,
                identify_by={"drev_scalar_id": Integer},
            )
            self.con.execute(
                f"INSERT INTO {table} (drev_scalar_id) SELECT 1 "
                f"WHERE NOT EXISTS (SELECT 1 FROM {table});"
            ).fetchall()
        name = rel.name
        sql_type = resolve_sql_type(rel.target_type)
        validate_sql_type_name(sql_type, context=f"{self._SCALAR_TABLE}.{name}")
        rows = self.con.execute(f"PRAGMA table_info({table})").fetchall()
        # DuckDB column names ignore case: "Flag" and "flag" are one column.
        if name.lower() not in {row[1].lower() for row in rows}:
            self.con.execute(
                f"ALTER TABLE {table} ADD COLUMN {quote_identifier(name)} {sql_type};"
            ).fetchall()
        prop = self.Property(
            f"{{Concept:{self._SCALAR_CONCEPT}}} has {{Primitive:{rel.target_type.name}:{name}}}"
        )
        setattr(concept, name, prop)
        return getattr(concept, name)

    # ------------------------------------------------------------------
    # Entry points: queries, scopes and data sources
    # ------------------------------------------------------------------

    def procedure(self, *outputs: Any) -> Any:
        """The scope of a procedure block writing `outputs`: ``with model.procedure(Out): ...``."""
        return ProcedureContext(self, outputs)

    def path(self, *args: Any) -> Any:
        """Creates a PathPattern for path enumeration.

        ``model.path(start, Item.connected_to.repeat(1, 3), end)`` walks from
        `start` to `end` (concepts or references); ``model.path(repeat)`` from
        the relationship's source concept to its target. The arguments are
        checked when ``all_paths()`` is called, which raises ValueError naming
        ``model.path`` for any other form.
        """
        return PathPattern(self, args)

    def rpq(
        self,
        start: Any,
        pattern: Any,
        end: Any = None,
        selector: Any = None,
        restrictor: Any = None,
        start_where: Any = None,
    ) -> Any:
        """A regular path query; selector ANY_SHORTEST and restrictor WALK unless given.

        ``model.rpq(Person, Person.follows >> rpq.star(Person.works)).paths()``
        is the query variable of its paths; the arguments are checked here
        (ValueError or TypeError naming the argument), nothing runs.
        """
        return RpqQuery(
            self,
            start,
            pattern,
            end=end,
            selector=Selector.ANY_SHORTEST if selector is None else selector,
            restrictor=Restrictor.WALK if restrictor is None else restrictor,
            start_where=start_where,
        )

    def data(self, df: Any) -> Any:
        """A data source over the DataFrame `df`, materialised as a table "df_" + a number."""
        return _data(self, df)

    def range(self, *args: Any) -> Any:
        """A table of integers: ``model.range(stop)``, ``(start, stop)``, ``(start, stop, step)``."""
        return _range(self, *args)

    def where(self, *filters: Any) -> Query:
        """A new query with these filters: ``model.where(Order.amount > 100)``."""
        return Query(self, filters)

    def select(self, *projections: Any) -> Query:
        """A new query without filters selecting `projections`."""
        return Query(self).select(*projections)

    def union(self, *queries: Any) -> UnionQuery:
        """The rows of any of the queries; the set operation belongs to their model."""
        return union(*queries)

    def intersect(self, *queries: Any) -> UnionQuery:
        """The rows every query has."""
        return intersect(*queries)

    def except_(self, *queries: Any) -> UnionQuery:
        """The rows of the first query that no other has."""
        return except_(*queries)

    @checked_options()
    def exec_sql(self, query: str, raise_on_error: bool = False) -> str:
        """Run SQL text and return its rows as a JSON array text."""
        return exec_sql(self, query, raise_on_error=raise_on_error)

    exec_gql = exec_sql

    # ------------------------------------------------------------------
    # Rules and requirements
    # ------------------------------------------------------------------

    def define(self, *rules: Any) -> Any:
        """State rules, views or facts."""
        return define(self, *rules)

    def define_facts(self, *consequences: Any) -> Any:
        """State consequences as rules without conditions."""
        return define_facts(self, *consequences)

    def _build_violation_sql(self, condition: Any) -> tuple:
        return build_violation_sql(self, condition)

    def _build_identity_constraint_gql(self, concept: Any) -> str:
        return build_identity_constraint_gql(self, concept)

    def require(self, arg1: Any, arg2: Any = None, name: Any = None) -> Any:
        """Register a requirement, its name first or after the condition."""
        return require(self, arg1, arg2, name)

    @checked_options()
    def flush_pending_rules(self, on_error: str = "raise") -> Any:
        """Apply the pending bodyless rules."""
        return flush_pending_rules(self, on_error)

    @contextlib.contextmanager
    def deferred_evaluation(self) -> Iterator[Model]:
        """Suspend settling inside the block; the outermost block settles once when it ends.

        >>> with model.deferred_evaluation():  # doctest: +SKIP
        ...     for rule in rules:
        ...         model.where(rule.body).define(rule.head)
        """
        already = getattr(self, "_deferring_evaluation", False)
        self._deferring_evaluation = True
        try:
            yield self
        except BaseException:
            self._deferring_evaluation = already
            raise
        self._deferring_evaluation = already
        if not already:
            self.flush_and_evaluate()

    @checked_options()
    def flush_and_evaluate(self, on_error: str = "raise") -> Any:
        """Settle the model: evaluate rules and apply pending ones until neither has work."""
        return flush_and_evaluate(self, on_error)

    def check_requirements(self, query: Any = None) -> None:
        """Settle (for `query`, when given), then raise ValueError on a duplicate identity or a violated requirement."""
        return check_requirements(self, query)

    def _check_requirements_unsettled(self, query: Any) -> None:
        """`check_requirements` without settling first: for a question that reads no derived row."""
        return check_requirements(self, query, settle_first=False)

    # ------------------------------------------------------------------
    # Foreign keys
    # ------------------------------------------------------------------

    def register_fks(self, connection: Any = None) -> None:
        """Register with the engine every foreign key the declarations imply and the data allows.

        A key counts when its parent column has a single-column PRIMARY KEY or
        UNIQUE constraint in the schema of the model's tables and its child
        column is NOT NULL. The report is kept in `_fk_registration_report`.
        """
        con = connection if connection is not None else self.con
        if con is None:
            return
        candidates = _foreign_key_candidates(self)
        report: dict = {
            "discovered": len(candidates),
            "registered": 0,
            "rejected_nullable_child": [],
            "rejected_parent_not_unique": [],
            "rejected_error": [],
        }
        for child_table, child_column, parent_table, parent_key in candidates:
            edge = f"{child_table}.{child_column} -> {parent_table}.{parent_key}"
            try:
                row = first_row(con.execute(_PARENT_KEY_CHECK, [parent_table, parent_key]))
                if not row or row[0] == 0:
                    report["rejected_parent_not_unique"].append(edge)
                    continue
                row = first_row(con.execute(_CHILD_NOT_NULL_CHECK, [child_table, child_column]))
                if not row or not row[0]:
                    report["rejected_nullable_child"].append(f"{child_table}.{child_column}")
                    continue
                # Drained at once: an unfinished result of a registration is rolled
                # back by the next statement, silently undoing it.
                con.execute(
                    "SELECT drev_register_fk(?, ?, ?, ?);",
                    [child_table, child_column, parent_table, parent_key],
                ).fetchall()
                report["registered"] += 1
            except Exception as err:  # noqa: BLE001 - every refusal is reported, none ends the pass
                report["rejected_error"].append(f"{edge}: {err}")
        self._fk_registration_report = report
        refused = report["rejected_parent_not_unique"]
        if candidates and not report["registered"] and refused:
            first_few = "[" + ", ".join(f"'{entry}'" for entry in refused[:3]) + "]"
            warnings.warn(
                f"drev: discovered {len(candidates)} foreign key(s) and registered none -- "
                "every referenced parent lacks a single-column PRIMARY KEY/UNIQUE, so join "
                "elimination and every other foreign-key-dependent optimization is inert. "
                "For a benchmark fixture this usually means the data was generated before "
                f"its loader began emitting constraints. First few: {first_few}",
                RuntimeWarning,
                stacklevel=2,
            )
        plan_cache = self.compile_state.plan_cache
        if plan_cache is not None:
            plan_cache.clear()


# The parent key is looked up in the schema the model's tables live in (the
# connection's current one): a same-named table in another schema or attached
# database says nothing about the table the key points at.
_PARENT_KEY_CHECK = (
    "SELECT COUNT(*) FROM duckdb_constraints() WHERE database_name = current_database() "
    "AND schema_name = current_schema() AND table_name = ? "
    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') "
    "AND len(constraint_column_names) = 1 AND list_contains(constraint_column_names, ?);"
)
_CHILD_NOT_NULL_CHECK = 'SELECT "notnull" FROM pragma_table_info(?) WHERE name = ?;'


def _foreign_key_candidates(model: Model) -> list[tuple[str, str, str, str]]:
    """The distinct (child table, child column, parent table, parent key) the declarations imply."""
    registry = model._concepts
    found: dict = {}
    for concept in list(registry.values()):
        if not concept.table_name:
            continue
        for member in list(concept.properties.values()):
            if isinstance(member, RelationshipClass):
                mapping = member.mapped_to
                if not isinstance(mapping, (JoinTable, ForeignKey)):
                    continue
                source = registry.get(member.source_concept_name)
                target = registry.get(member.target_concept_name)
                if source is None or target is None:
                    continue
                source_key, target_key = get_pk_column(source), get_pk_column(target)
                if isinstance(mapping, JoinTable):
                    found[
                        (mapping.table_name, mapping.source_key, source.table_name, source_key)
                    ] = None
                    found[
                        (mapping.table_name, mapping.target_key, target.table_name, target_key)
                    ] = None
                elif member.fk_on_source:
                    found[
                        (source.table_name, mapping.column_name, target.table_name, target_key)
                    ] = None
                else:
                    found[
                        (target.table_name, mapping.column_name, source.table_name, source_key)
                    ] = None
            elif isinstance(member, PropertyClass) and member.target_concept_name:
                target = registry.get(member.target_concept_name)
                if target is not None:
                    key = (
                        concept.table_name,
                        member.column_name,
                        target.table_name,
                        get_pk_column(target),
                    )
                    found[key] = None
    return list(found)
