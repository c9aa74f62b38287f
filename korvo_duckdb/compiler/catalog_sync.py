"""Keeping the engine's catalog in step with each model.

The drev engine keeps one semantic catalog per DuckDB database, shared by every
model over that database. `sync_catalog_to_cpp` brings it up to date with one
model: unless the model is already in sync, it clears the catalog and registers
the whole model again (views, concepts with their members, extra entries,
constraints, Datalog rules), then asks again for foreign keys the engine refused
for want of parent rows and has the engine judge its registered keys again. A
model in sync still has its keys judged again once the caller committed a
transaction: the engine judged them on the data committed before it. Inside
a transaction that wrote a key's tables the keys are counted on its own rows
instead, and while one does not hold there no plan compiled on the
connection rests on any key.

A model that opened its own connection starts in sync with the clear loading
the engine made, and stays so while its declarations are plain concepts and
properties: each is registered as it came, whole, by the flush that issues
the declarations' queued rows (`queue_concepts_declared_in_step`; which
declarations qualify is told in declared_in_step.py), and moves the model's
epoch as a full registration would. Its first synchronisation still judges
the keys, as that full registration would have.

When is a model in sync? Every clear of a database's catalog takes a new value
of the sync epoch, a process-wide counter, and records it as that database's
epoch. A model remembers the epoch its own last full re-registration took; it
is in sync while its schema is clean and its database's epoch is still that
value. A clear of one database therefore leaves the models of other databases
alone, and a clear whose database is unknown makes every model re-register.

Locks: the statement lock of the model's connection first, then a re-entrant
catalog lock per database, held across a whole re-registration (and, by the
query runner, across a whole query, through `synced_catalog`).

>>> sync_catalog_to_cpp(model)  # doctest: +SKIP
>>> with synced_catalog(model):  # doctest: +SKIP
...     rows = model.con.execute(sql).fetchall()

Compiler-made concepts backed by a query's CTE skip all of that:
`register_cte_concept` registers one directly.
"""

from __future__ import annotations

import contextlib
import json
import threading
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from korvo_duckdb.catalog_batch import CatalogBatch, instance_fields, queue, report_failures

# `execute_catalog_neutral` of a proxy (no flush of queued registrations),
# `execute` of a raw connection, or None.
from korvo_duckdb.column_cache import _statement_runner
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_entries import register_concept_entries
from korvo_duckdb.compiler.datalog_catalog_sync import (
    REGISTERED_RULES_ATTR,
    kept_rule_registration,
    register_rule,
    rule_name,
    rule_registration,
    rules_registered,
    sync_datalog_rules,
)
from korvo_duckdb.compiler.datalog_fivm_bridge import get_fivm_eligible_relations
from korvo_duckdb.compiler.vanished_tables import restore_vanished_tables

# Concepts backed by a query's rows register straight away, at their declaration.
from korvo_duckdb.concept_schema import register_cte_concept

# The statement lock of a model's connection, or a scope that does nothing.
from korvo_duckdb.connection_lock import model_statement_lock as _connection_lock
from korvo_duckdb.declared_in_step import registers_beyond_concepts
from korvo_duckdb.key_free_columns import sets_only_value_columns
from korvo_duckdb.library_log import warn

__all__ = [
    "GATE_LIVE",
    "GATE_SQL",
    "keys_judged_as_registered",
    "keys_judgement_due",
    "FK_GROWN_TABLES_ATTR",
    "FK_SET_COLUMNS_ATTR",
    "note_set_columns",
    "foreign_keys_due_everywhere",
    "VOUCHED_WRITE_ATTR",
    "vouched_write",
    "settle_rows_judgement",
    "take_rows_judgement",
    "REGISTERED_RULES_ATTR",
    "catalog_is_current",
    "catalog_locks",
    "database_epoch",
    "invalidate_sync_epoch",
    "queue_concepts_declared_in_step",
    "register_added_rules",
    "start_in_step",
    "register_cte_concept",
    "hold_registered_restriction",
    "register_restriction",
    "release_restriction",
    "sync_catalog_to_cpp",
    "synced_catalog",
]


class _EpochCell:
    """A shared cell holding the current epoch; readers import the cell itself."""

    __slots__ = ("value",)

    def __init__(self) -> None:
        self.value = 0


# The counter every clear takes its value from; it only increases.
_SYNC_EPOCH = _EpochCell()
_SYNC_EPOCH_LOCK = threading.Lock()
# Database key -> the epoch of the latest clear of that database's catalog.
_DB_EPOCHS: dict[str, int] = {}
# The epoch of the latest clear whose database was not known: it counts for all.
_EVERY_DATABASE_EPOCH = _EpochCell()

_CATALOG_RESYNC_LOCK = threading.RLock()
_DB_LOCKS: dict[str, threading.RLock] = {}
_DB_LOCKS_GUARD = threading.Lock()

_INTERNAL_CLEAR_FLAG = "_drev_internal_catalog_clear"
# The model field holding the rules' dependencies as the engine last answered
# them (read by the narrowing of evaluations); dropped with any key they rested on.
DEPENDENCY_CACHE_ATTR = "_datalog_dependency_cache"
_FK_FAILURES_ATTR = "_fk_registration_failures"
_CONTAINMENT_REFUSAL = "does not reference"
_CATALOG_ID_SQL = "SELECT drev_catalog_id();"
_RECHECK_SQL = "SELECT drev_recheck_foreign_keys();"
_RECHECK_TABLES_SQL = "SELECT drev_recheck_foreign_keys(?);"
# The keys over the tables named, on their rows alone: no table changed shape since.
_RECHECK_ROWS_SQL = "SELECT drev_recheck_foreign_keys(?, 'rows', ?);"
# The same, told which columns the updates of some written tables set.
_RECHECK_SET_ROWS_SQL = "SELECT drev_recheck_foreign_keys(?, 'rows', ?, ?);"
_TRANSACTION_SQL = "SELECT txid_current();"
# Set by the model's connection at every write; false once a recheck has seen committed data.
_FK_RECHECK_DUE_ATTR = "_foreign_key_recheck_due"
# The tables written since the keys were last judged (lower-case names), or
# absent when a write of unknown target, or no judgement yet, makes every key due.
# The model's connection drops it at any statement that may change a table's
# shape (DROP, ALTER, CREATE OR REPLACE, ...) and at the caller's COMMIT: while
# it stands, the keys' tables have the shape they were judged on.
FK_RECHECK_TABLES_ATTR = "_foreign_key_recheck_tables"
# Of those, the tables a write other than a DELETE reached: a table that only
# lost rows orphans no value of its own, so its keys as a child are not judged.
FK_GROWN_TABLES_ATTR = "_foreign_key_recheck_grown"
# Of those, the tables whose every write since the keys were judged updated
# rows in columns the text named: table to the lower-case columns set. A key
# over neither of its columns there is not judged for that table.
FK_SET_COLUMNS_ATTR = "_foreign_key_recheck_set_columns"
# Set on a model registered in step from its start (`start_in_step`): its first
# synchronisation judges the keys, as the full registration it skips would.
_FIRST_JUDGEMENT_ATTR = "_foreign_keys_judged_at_first_question"
# Set by the model's connection at the caller's COMMIT: judged before the next query.
_RECHECK_AFTER_COMMIT_ATTR = "_foreign_key_recheck_after_commit"
# The connection proxy's mark of a transaction it saw open.
_OPEN_TRANSACTION_ATTR = "_in_transaction"
# Set while the connection's plans rest on no foreign key: keys over tables its
# open transaction wrote stand judged on committed rows alone. The value says
# whether the library set the engine's setting (False: its caller had).
KEYS_SET_ASIDE_ATTR = "_foreign_keys_set_aside"
_KEY_ELIMINATION_SETTING = "drev_no_asserted_key_elimination"
# The model's count of writes seen when the keys due were last found holding on
# the rows its connection's open transaction sees.
_JUDGED_INSIDE_ATTR = "_foreign_keys_judged_inside"
# The text of a condition judging the keys over the tables named inside a
# statement (or NULL), and its placeholder for whether the rows are judged; the
# argument after it is the count of the values without a parent.
GATE_SQL = "SELECT drev_foreign_key_gate(?, ?)"
GATE_LIVE = "$drev_live"
# Set while the library runs a write whose rows it vouches for: (thread, the one
# table whose foreign keys those rows may break, or None when they break none).
VOUCHED_WRITE_ATTR = "_foreign_keys_vouched_write"


# --------------------------------------------------------------------------
# The epoch
# --------------------------------------------------------------------------


def _bump_sync_epoch(key: str = "") -> int:
    """Advance the epoch and make it `key`'s database epoch (every database's for "").

    Returns the value this call set, read under the lock: a re-registration
    must record its own epoch, never one a concurrent clear produced after it.
    """
    with _SYNC_EPOCH_LOCK:
        _SYNC_EPOCH.value += 1
        value = _SYNC_EPOCH.value
        if key:
            _DB_EPOCHS[key] = value
        else:
            _EVERY_DATABASE_EPOCH.value = value
        return value


def _current_epoch(key: str) -> int:
    """The epoch a model over database `key` must have recorded to be in sync.

    A model without a key cannot tell which clears touched its database, so
    every clear counts for it.
    """
    if not key:
        return _SYNC_EPOCH.value
    own = _DB_EPOCHS.get(key, 0)
    every = _EVERY_DATABASE_EPOCH.value
    return own if own > every else every


def invalidate_sync_epoch(model: Any = None) -> None:
    """Make the models over `model`'s database (every model, without one) re-register.

    For any code that clears or changes the engine's catalog outside a full
    re-registration: loading the engine, `Catalog.clear`, a user's own call of
    ``drev_clear_catalog()``.
    """
    key = _database_key(model) if model is not None else ""
    _bump_sync_epoch(key)


def database_epoch(model: Any) -> int:
    """The epoch of the latest clear of `model`'s database's catalog (of any,
    where its database cannot be told)."""
    return _current_epoch(_database_key(model))


def catalog_is_current(model: Any) -> bool:
    """Whether `model` is in sync: a clean schema and its database's epoch
    unchanged, no declaration in step waiting for its registration, and the
    keys judged once since a start in step (`start_in_step`).

    The freshness test of the re-registration's skip rule, read without any
    lock; a caller that acts on it holds the locks (`synced_catalog`).
    """
    return (
        _holds_model(model)
        and not compile_state_of(model).declared_in_step
        and not instance_fields(model).get(_FIRST_JUDGEMENT_ATTR)
    )


def _holds_model(model: Any) -> bool:
    """Whether the catalog holds `model` as it stands: a clean schema and its
    database's epoch unchanged. A model registered in step holds it before its
    first question, which is still to judge the keys (`catalog_is_current`)."""
    return not _schema_dirty(model) and _synced_epoch(model) == _current_epoch(_database_key(model))


def _schema_dirty(model: Any) -> bool:
    return compile_state_of(model).schema_dirty is not False


def _synced_epoch(model: Any) -> int:
    return compile_state_of(model).synced_epoch


# --------------------------------------------------------------------------
# Databases and locks
# --------------------------------------------------------------------------


def _database_key(model: Any) -> str:
    """The key of the engine catalog `model` reaches, "" when it cannot be told.

    The engine numbers each database it is loaded into, once per process, so
    two in-memory databases differ and two connections to one file agree. The
    key is asked once and kept on the model, also when the question failed:
    a model that once could not tell its database keeps the shared fallback
    lock and counts every clear as its own.
    """
    cached = getattr(model, "_drev_database_key", None)
    if cached is not None:
        return cached
    key = ""
    try:
        con = getattr(model, "con", None)
        run = _statement_runner(con)
        if run is not None:
            rows = run(_CATALOG_ID_SQL).fetchall()
            key = f"drev-catalog:{int(rows[0][0])}"
    except Exception:  # noqa: BLE001 - an unknown database is the empty key
        key = ""
    try:
        model._drev_database_key = key
    except Exception:  # noqa: BLE001, S110 - asked again next time
        pass
    return key


def _catalog_lock(model: Any) -> threading.RLock:
    """The re-entrant catalog lock of `model`'s database, not acquired."""
    key = _database_key(model)
    if not key:
        return _CATALOG_RESYNC_LOCK
    with _DB_LOCKS_GUARD:
        lock = _DB_LOCKS.get(key)
        if lock is None:
            lock = _DB_LOCKS[key] = threading.RLock()
    return lock


# --------------------------------------------------------------------------
# The entry
# --------------------------------------------------------------------------


@contextlib.contextmanager
def catalog_locks(model: Any) -> Iterator[None]:
    """Hold the statement lock of `model`'s connection, then its database's catalog lock.

    Every clear of a database's catalog holds them, so that it never lands
    inside another model's re-registration or query over the same database.
    """
    with _connection_lock(model), _catalog_lock(model):
        yield


def sync_catalog_to_cpp(model: Any, force: bool = False) -> None:
    """Bring the engine's catalog up to date with `model`; `force` re-registers regardless.

    Holds `catalog_locks` meanwhile. Errors of the re-registration reach the
    caller; the model then stays out of sync, so the next call re-registers.
    """
    with catalog_locks(model):
        _sync_catalog_to_cpp_locked(model, force)


@contextlib.contextmanager
def synced_catalog(model: Any) -> Iterator[Any]:
    """Hold both locks with `model` in sync, for statements that compile against the catalog.

    Another model over the same database re-registers (and so clears the
    catalog) only once the block is left.

    >>> with synced_catalog(model):  # doctest: +SKIP
    ...     df = model.con.execute('SELECT * FROM "drev_query_..."').df()
    """
    with catalog_locks(model):
        _sync_catalog_to_cpp_locked(model, False)
        yield model


# --------------------------------------------------------------------------
# Full re-registration
# --------------------------------------------------------------------------


def _sync_catalog_to_cpp_locked(model: Any, force: bool) -> None:
    """Clear the engine's catalog and register `model` again, unless it is in sync.

    The caller holds the statement lock and the catalog lock. Registration
    failures are warnings and keep the model out of sync; only an error-free
    run records its epoch and clears the schema flag.
    """
    if not force and _holds_model(model) and compile_state_of(model).declared_in_step:
        # declarations in step wait for the connection's flush: it issues them now
        flush = getattr(getattr(model, "con", None), "_flush_pending_registrations", None)
        if callable(flush):
            flush()
    if not force and _holds_model(model) and not compile_state_of(model).declared_in_step:
        _recheck_after_commit(model)
        return
    con = model.con
    had_errors = False
    batch = CatalogBatch()
    # every concept is registered below, those declared in step among them,
    # and the keys judged
    compile_state_of(model).take_declared_in_step()
    instance_fields(model).pop(_FIRST_JUDGEMENT_ATTR, None)
    plan_cache = compile_state_of(model).plan_cache
    if plan_cache is not None:
        plan_cache.clear()

    missing_tables = restore_vanished_tables(model)
    had_errors = bool(missing_tables)

    if not _clear_engine_catalog(con):
        had_errors = True
    my_epoch = _bump_sync_epoch(_database_key(model))

    for name, sql in list((getattr(model, "views", None) or {}).items()):
        try:
            con.execute("SELECT drev_register_view(?, ?)", [name, sql]).fetchall()
        except Exception:  # noqa: BLE001 - retried by the next re-registration
            had_errors = True

    for concept in model.concepts:
        if concept._concept_name in missing_tables:
            continue
        try:
            if register_concept_entries(model, concept, batch):
                had_errors = True
        except Exception as error:  # noqa: BLE001 - one concept never stops the others
            warn(f"WARNING: failed to register concept {concept._concept_name}: {error}")
            had_errors = True

    for fn, params, error in batch.flush(con):
        warn(f"WARNING: failed to register {fn}{params}: {error}")
        had_errors = True

    for extra_sync in list(getattr(model, "_extra_catalog_syncs", None) or ()):
        try:
            extra_sync()
        except Exception as error:  # noqa: BLE001
            warn(f"WARNING: failed to re-run extra catalog sync: {error}")
            had_errors = True

    for name, sql in list((getattr(model, "constraints", None) or {}).items()):
        try:
            con.execute("SELECT drev_register_constraint(?, ?)", [name, sql]).fetchall()
        except Exception as error:  # noqa: BLE001
            warn(f"WARNING: failed to re-register constraint {name}: {error}")
            had_errors = True

    rules = list(getattr(model, "datalog_rules", None) or ())
    if rules and sync_datalog_rules(model):
        had_errors = True
    # Rules may be added without marking the schema (checked against the
    # catalog, not registered): the evaluation compares this record with them.
    with contextlib.suppress(Exception):
        setattr(model, REGISTERED_RULES_ATTR, (my_epoch, tuple(map(rule_name, rules))))

    _retry_recorded_fk_failures(model)
    _recheck_foreign_keys(model)
    _rest_plans_on_judged_keys_only(model)

    if not had_errors:
        compile_state_of(model).schema_synced(my_epoch)


def start_in_step(model: Any, cleared_at: int) -> None:
    """Record a new model, which declares nothing yet, as registered at the
    clear of its database's catalog that loading the engine made (`cleared_at`,
    the epoch it took): its declarations may then keep the catalog current as
    they are registered (declared_in_step.py). Another clear since, or a
    declaration already made, leaves it to a full registration."""
    with catalog_locks(model):
        state = compile_state_of(model)
        if model.concepts or cleared_at != _current_epoch(_database_key(model)):
            return
        state.schema_synced(cleared_at)
        fields = instance_fields(model)
        fields[REGISTERED_RULES_ATTR] = (cleared_at, ())
        fields[_FIRST_JUDGEMENT_ATTR] = True


def queue_concepts_declared_in_step(model: Any) -> None:
    """Queue the whole registration of each concept declared in step since the
    last flush (members, relationships and their properties, as a full
    registration makes them), beside the rows the declarations queued: the
    flush about to issue them leaves the catalog as a full registration would
    for those concepts. A concept that cannot be registered so sends the model
    to a full registration, which reports why.

    Called by the model's connection before it issues the queued rows; while
    the catalog is not current the full registration due covers them all.
    """
    state = compile_state_of(model)
    names = state.take_declared_in_step()
    if not names or not _holds_model(model):
        return
    if registers_beyond_concepts(model):
        # rules, requirements and views are compiled against the concepts:
        # a full registration compiles them again over the new declarations
        state.schema_changed()
        return
    registry = instance_fields(model).get("_concepts") or {}
    batch = CatalogBatch()
    try:
        for name in names:
            concept = registry.get(name)
            if concept is not None and register_concept_entries(model, concept, batch):
                raise RuntimeError(f"a member of {name} could not be registered")
    except Exception:  # noqa: BLE001 - the full registration reports it
        state.schema_changed()
        return
    # What is kept by the epoch registered into (plans, checks compiled against
    # the catalog) was compiled before the declaration: a new epoch retires it,
    # as a full registration's would.
    epoch = _bump_sync_epoch(_database_key(model))
    state.set_synced_epoch(epoch)
    instance_fields(model)[REGISTERED_RULES_ATTR] = (epoch, ())
    plan_cache = state.plan_cache
    if plan_cache is not None:
        plan_cache.clear()
    for fn, row in batch.rows():
        queue(model, fn, row)


def register_added_rules(model: Any) -> bool:
    """Register only the rules appended since the model's last registration; whether it did.

    A rule is often appended without marking the schema (checked against the
    catalog, not registered): while the catalog is otherwise current, its
    registration alone brings the catalog up to date, without clearing and
    registering the whole model again. Anything else (a rule taken away or
    reordered, another registration since) answers False, and a refused
    registration marks the schema: the caller then registers everything.
    """
    with catalog_locks(model):
        state = compile_state_of(model)
        record = getattr(model, REGISTERED_RULES_ATTR, None)
        if not catalog_is_current(model) or record is None or record[0] != state.synced_epoch:
            return False
        rules = list(model.datalog_rules)
        registered = record[1]
        if tuple(map(rule_name, rules[: len(registered)])) != registered:
            return False
        added = rules[len(registered) :]
        eligible = get_fivm_eligible_relations(model)
        if eligible and any(prop in eligible for rule in added for prop in rule.head_properties):
            return False
        for rule in added:
            try:
                register_rule(model.con, rule)
            except Exception:  # noqa: BLE001 - the full registration reports it
                # The catalog holds part of the rules: the caller's synchronisation
                # registers them all again, and records and reports the refusal.
                state.schema_changed()
                return True
        setattr(model, REGISTERED_RULES_ATTR, (record[0], tuple(map(rule_name, rules))))
        return True


# The magic concepts `register_restriction` registered: name to (the
# catalog's epoch then, the concept's table, its key).
_HELD_MAGIC_CONCEPTS_ATTR = "_held_magic_concepts"
# The restricted rule texts the catalog holds in place of the rules' own:
# (the catalog's epoch then, rule name to text).
_HELD_RESTRICTION_ATTR = "_held_restriction"


def register_restriction(model: Any, rules: list, concept_names: Iterable[str] = ()) -> bool:
    """Register `rules` as they stand now, with a query's magic concepts, alone; whether it did.

    A goal-directed evaluation declares one magic concept per restricted
    property and appends a join filter on it to the rules writing that
    property; its clean-up takes the filters away again. While the catalog
    otherwise holds the model as it stands (its schema clean, its epoch
    current, the last registration's rules exactly the model's), registering
    those concepts and those rules' texts brings it up to date, without
    clearing and registering the whole model again. Anything else answers
    False and registers nothing; a refused registration marks the schema, so
    that the caller registers everything.

    The restricted texts stay in the catalog after the evaluation: a
    question of the same shape asked again registers only the texts that
    changed, and a restriction held for rules this one leaves out is lifted
    (their own texts registered) in the same statement. Any other evaluation
    lifts it first (`release_restriction`).
    """
    with catalog_locks(model):
        if not catalog_is_current(model) or not rules_registered(model):
            return False
        batch = CatalogBatch()
        epoch = compile_state_of(model).synced_epoch
        held = model.__dict__.setdefault(_HELD_MAGIC_CONCEPTS_ATTR, {})
        texts = _held_texts(model, epoch)
        try:
            for name in concept_names:
                concept = model._concepts[name]
                # The catalog keeps a magic concept until its next full
                # registration: one registered at this epoch over the same
                # table and key is there still.
                shape = (epoch, concept.table_name, repr(concept.get_identity_scheme()))
                if held.get(name) == shape:
                    continue
                held.pop(name, None)
                if register_concept_entries(model, concept, batch):
                    raise RuntimeError(f"a member of {name} could not be registered")
                held[name] = shape
            wanted = dict(kept_rule_registration(model, rule, epoch) for rule in rules)
            lifted = _own_registrations(model, set(texts) - set(wanted))
            if lifted is None:
                raise RuntimeError("a rule holding a restriction left the model")
            # The rules go in the same batch, after the concepts they name:
            # one statement for all of them.
            for name, text in [*wanted.items(), *lifted]:
                if texts.get(name) != text:
                    batch.add("drev_register_datalog_rule", (name, text))
            # Marked unknown until the batch stands, so a failure lifts everything.
            model.__dict__.pop(_HELD_RESTRICTION_ATTR, None)
            if batch.flush(model.con):
                raise RuntimeError("a magic concept or a rule could not be registered")
            model.__dict__[_HELD_RESTRICTION_ATTR] = (epoch, wanted)
        except Exception:  # noqa: BLE001 - the full registration reports it
            # The catalog may hold part of it: everything is registered again.
            model.__dict__.pop(_HELD_MAGIC_CONCEPTS_ATTR, None)
            compile_state_of(model).schema_changed()
            return False
        return True


def release_restriction(model: Any) -> bool:
    """Register again the own texts of the rules a question's restriction
    left in the catalog; whether the catalog now holds every rule's own text.

    False asks the caller to register the whole model (the catalog is not
    current, or a rule holding a restriction is gone from the model).
    """
    with catalog_locks(model):
        epoch = compile_state_of(model).synced_epoch
        texts = _held_texts(model, epoch)
        if not texts:
            return True
        if not catalog_is_current(model):
            return False
        model.__dict__.pop(_HELD_RESTRICTION_ATTR, None)
        try:
            own = _own_registrations(model, set(texts))
            batch = CatalogBatch()
            for registration in own or ():
                batch.add("drev_register_datalog_rule", registration)
            failed = own is None or bool(batch.flush(model.con))
        except Exception:  # noqa: BLE001 - the full registration reports it
            failed = True
        if failed:
            compile_state_of(model).schema_changed()
            return False
        return True


def hold_registered_restriction(model: Any, rules: list) -> None:
    """Record that a full registration just registered `rules` restricted.

    A registration made while a question's join filters stand registers the
    rules with them: they are held as `register_restriction` holds them, so
    the next evaluation of another shape lifts them.
    """
    with catalog_locks(model):
        if not rules or not catalog_is_current(model):
            return
        try:
            epoch = compile_state_of(model).synced_epoch
            wanted = dict(kept_rule_registration(model, rule, epoch) for rule in rules)
        except Exception:  # noqa: BLE001 - the full registration reports it
            # Nothing records what the catalog holds: it is registered again.
            compile_state_of(model).schema_changed()
            return
        model.__dict__[_HELD_RESTRICTION_ATTR] = (compile_state_of(model).synced_epoch, wanted)


def _held_texts(model: Any, epoch: int) -> dict:
    """The restricted texts the catalog holds at `epoch`; none after a full registration."""
    held = model.__dict__.get(_HELD_RESTRICTION_ATTR)
    return held[1] if held is not None and held[0] == epoch else {}


def _own_registrations(model: Any, names: set) -> list | None:
    """The (name, text) of each named rule as it stands; None when one is gone."""
    rules = {rule_name(rule): rule for rule in getattr(model, "datalog_rules", None) or ()}
    if not names <= rules.keys():
        return None
    return [rule_registration(rules[name]) for name in sorted(names)]


def _clear_engine_catalog(con: Any) -> bool:
    """Clear the engine's catalog through `con`; false when the clear failed.

    The connection carries a one-shot flag meanwhile, so that the proxy does
    not count this clear as a user's: the re-registration moves the epoch
    itself. A failed clear is reported: the entries it should have dropped
    are still there, so the model must not be marked in sync over them.
    """
    try:
        setattr(con, _INTERNAL_CLEAR_FLAG, True)
    except Exception:  # noqa: BLE001, S110 - a raw connection holds no flag and needs none
        pass
    try:
        con.execute("SELECT drev_clear_catalog();").fetchall()
        return True
    except Exception as error:  # noqa: BLE001
        warn(f"WARNING: failed to clear the engine's catalog: {error}")
        return False
    finally:
        try:
            instance_fields(con).pop(_INTERNAL_CLEAR_FLAG, None)
        except Exception:  # noqa: BLE001, S110
            pass


# --------------------------------------------------------------------------
# Foreign keys refused for want of parent rows
# --------------------------------------------------------------------------


def _retry_recorded_fk_failures(model: Any) -> None:
    """Ask again for each recorded foreign key refused because a child value had no parent row.

    Other refusals (a parent key without a uniqueness guarantee) are
    structural and are never retried. A key refused again keeps its entry,
    with the new reason.
    """
    record = instance_fields(model).get(_FK_FAILURES_ATTR)
    if not record:
        return
    run = _statement_runner(getattr(model, "con", None))
    if run is None:
        return
    still_failing = []
    for entry in record:
        if _CONTAINMENT_REFUSAL not in (entry.get("error") or ""):
            still_failing.append(entry)
            continue
        params = entry["params"]
        try:
            run("SELECT drev_register_fk(?, ?, ?, ?);", list(params)).fetchall()
        except Exception as error:  # noqa: BLE001 - a refusal stays recorded, never raised
            still_failing.append({"params": params, "error": str(error)})
    if still_failing:
        setattr(model, _FK_FAILURES_ATTR, still_failing)
    else:
        delattr(model, _FK_FAILURES_ATTR)


@contextlib.contextmanager
def vouched_write(con: Any, key_table: str | None) -> Iterator[None]:
    """Statements run inside, on this thread, write rows that can break the
    foreign keys of `key_table` alone (None: of no table), whatever else their
    text names.

    A write whose text calls the engine or reads its tables counts, unvouched,
    as a write of every table: the next judgement of the keys is then one of
    every key. The library's own writes whose effect it knows (a scratch
    table's rows, a value column set from an answer, a table refilled with keys
    read from its parent) say so here, and only the keys they can break stay due.
    """
    model = instance_fields(con).get("_model")
    if model is None:
        yield
        return
    fields = instance_fields(model)
    before = fields.get(VOUCHED_WRITE_ATTR)
    fields[VOUCHED_WRITE_ATTR] = (threading.get_ident(), key_table)
    try:
        yield
    finally:
        if before is None:
            fields.pop(VOUCHED_WRITE_ATTR, None)
        else:
            fields[VOUCHED_WRITE_ATTR] = before


def foreign_keys_due_everywhere(model: Any) -> None:
    """Have the next synchronisation judge every foreign key again: rows may have
    moved where the model's connection did not see (another connection's
    write), and a key a deleted parent row broke must not stand."""
    try:
        fields = instance_fields(model)
        fields[_FK_RECHECK_DUE_ATTR] = True
        fields.pop(FK_RECHECK_TABLES_ATTR, None)
        fields.pop(FK_GROWN_TABLES_ATTR, None)
        fields.pop(FK_SET_COLUMNS_ATTR, None)
    except Exception:  # noqa: BLE001, S110 - a model without fields is rechecked every time
        pass


def keys_judged_as_registered(model: Any) -> None:
    """Start `model`'s record of writes since its keys were judged empty: each key
    it registers from now on is judged on the data then, and every write its
    connection carries afterwards names the tables whose keys are due again.

    For a model over a connection it opened itself and which marks its writes:
    nothing was written through it before, so its first synchronisation judges
    only the keys over the tables written since, not every key of the database.
    """
    con = getattr(model, "con", None)
    if not callable(getattr(type(con), "_mark_data_stale", None)):
        return
    fields = instance_fields(model)
    fields[_FK_RECHECK_DUE_ATTR] = False
    fields[FK_RECHECK_TABLES_ATTR] = set()
    fields[FK_GROWN_TABLES_ATTR] = set()
    fields[FK_SET_COLUMNS_ATTR] = {}


def _recheck_foreign_keys(model: Any) -> None:
    """Have the engine judge its foreign keys again on committed data; record those it drops.

    A key registered while the caller's transaction held uncommitted orphan
    rows, or whose parent rows were deleted since, no longer holds. Dropped
    keys join the record of refusals, so those refused for want of parent rows
    are asked for again at later re-registrations. An engine that cannot
    answer leaves its keys as they were.

    Judging costs a statement per key, so it runs only once data may have
    moved: the model's connection marks every write it carries, and a recheck
    made inside an open transaction stays due until a later one, after the
    commit, sees the committed rows. Over a raw DuckDB connection, which
    marks nothing, every re-registration judges the keys again.
    """
    fields = instance_fields(model)
    if fields.get(_FK_RECHECK_DUE_ATTR, True) is False:
        return
    con = getattr(model, "con", None)
    run = _statement_runner(con)
    if run is None:
        return
    written = fields.get(FK_RECHECK_TABLES_ATTR)
    try:
        if isinstance(written, (set, frozenset)):
            # Only keys over the tables written since can have broken, and only
            # by their rows: their tables kept the shape the keys were judged on.
            written = _tables_a_key_may_rest_on(model, fields, written)
            arguments = [*_rows_judgement_arguments(fields, written)]
            set_columns = _set_columns_argument(fields, written)
            sql = _RECHECK_ROWS_SQL if set_columns is None else _RECHECK_SET_ROWS_SQL
            if set_columns is not None:
                arguments.append(set_columns)
            dropped = json.loads(run(sql, arguments).fetchall()[0][0]) if written else []
        else:
            dropped = json.loads(run(_RECHECK_SQL).fetchall()[0][0])
    except Exception:  # noqa: BLE001, S110 - nothing dropped that we know of
        return
    _take_judgement(model, con, run, dropped)


def _tables_a_key_may_rest_on(model: Any, fields: dict, written: set | frozenset) -> set:
    """Of the tables `written`, those whose writes may have broken a key: not those
    only updated in columns of value properties, on which no key rests."""
    set_columns = fields.get(FK_SET_COLUMNS_ATTR)
    if not isinstance(set_columns, dict):
        return set(written)
    return {
        table
        for table in written
        if not (
            set_columns.get(table) and sets_only_value_columns(model, table, set_columns[table])
        )
    }


def _rows_judgement_arguments(fields: dict, written: set | frozenset) -> tuple[str, str]:
    """The written tables and those of them that only lost rows, as JSON arrays."""
    # (no grown record counts every table grown)
    grown = fields.get(FK_GROWN_TABLES_ATTR)
    removed_only = sorted(written - grown) if isinstance(grown, set) else []
    return json.dumps(sorted(written)), json.dumps(removed_only)


def _set_columns_argument(fields: dict, written: set | frozenset) -> str | None:
    """The written tables whose updates set only the columns named, as the
    JSON array of table and column names in turn; None when there are none."""
    set_columns = fields.get(FK_SET_COLUMNS_ATTR)
    if not isinstance(set_columns, dict):
        return None
    pairs = [
        name
        for table in sorted(written)
        for column in sorted(set_columns.get(table) or ())
        for name in (table, column)
    ]
    return json.dumps(pairs) if pairs else None


def note_set_columns(fields: dict, table: str, columns: Sequence[str] | None) -> None:
    """Record, before `table` (lower-case) joins the tables written since the keys
    were judged, the columns its write set: `columns` for an UPDATE of those
    alone, None for any other write, which leaves the table's every column due."""
    written = fields.get(FK_RECHECK_TABLES_ATTR)
    set_columns = fields.setdefault(FK_SET_COLUMNS_ATTR, {})
    if not columns or not isinstance(written, set) or not isinstance(set_columns, dict):
        if isinstance(set_columns, dict):
            set_columns.pop(table, None)
        return
    lowered = {column.lower() for column in columns}
    if table not in written:
        set_columns[table] = lowered
    elif table in set_columns:
        set_columns[table] |= lowered


def _take_judgement(model: Any, con: Any, run: Any, dropped: list) -> None:
    """Record the keys a judgement dropped; the next judgement is due at the next write."""
    failures = [
        ("drev_register_fk", tuple(entry["params"]), RuntimeError(entry["error"]))
        for entry in dropped
    ]
    report_failures(failures, model)
    if failures:
        _forget_what_rested_on_keys(model)
    # Only a connection that marks its writes can tell when the next one is due.
    tracks_writes = callable(getattr(type(con), "_mark_data_stale", None))
    if tracks_writes and not _in_open_transaction(con, run):
        try:
            setattr(model, _FK_RECHECK_DUE_ATTR, False)
            setattr(model, FK_RECHECK_TABLES_ATTR, set())
            setattr(model, FK_GROWN_TABLES_ATTR, set())
            setattr(model, FK_SET_COLUMNS_ATTR, {})
        except Exception:  # noqa: BLE001, S110 - a model without fields is rechecked every time
            pass


def _forget_what_rested_on_keys(model: Any, rules_due: bool = True) -> None:
    """Plans, dependencies and (with `rules_due`) settled rules that may rest on
    a key now dropped or set aside."""
    # plans compiled while a dropped key was registered may join through it
    state = compile_state_of(model)
    plan_cache = state.plan_cache
    if plan_cache is not None:
        plan_cache.clear()
    # A rule body that leaned on the key reads fewer tables than it now
    # must (the engine's dependencies left out the parent's table): the
    # next evaluation runs every rule, and the dependencies are asked again.
    if rules_due:
        state.data_changed()
    instance_fields(model).pop(DEPENDENCY_CACHE_ATTR, None)


def take_rows_judgement(model: Any) -> tuple[str, str] | None:
    """Take over the keys' judgement due before the next statement, where it is
    one on the rows of the tables written alone: its arguments (the written
    tables, those that only lost rows), for a statement that judges them
    itself (the engine's evaluation does, in the same statement) and hands
    the keys it dropped to `settle_rows_judgement`. None, with nothing taken,
    when no such judgement is due.

    The caller holds the catalog lock and runs outside a transaction of its
    caller's; the catalog is current (a full registration judges the keys).
    """
    fields = instance_fields(model)
    con = getattr(model, "con", None)
    written = fields.get(FK_RECHECK_TABLES_ATTR)
    if (
        fields.get(_RECHECK_AFTER_COMMIT_ATTR) is not True
        or fields.get(_FK_RECHECK_DUE_ATTR, True) is False
        or not isinstance(written, (set, frozenset))
        or not written
        or instance_fields(con).get(_OPEN_TRANSACTION_ATTR)
        or not callable(getattr(type(con), "_mark_data_stale", None))
    ):
        return None
    fields.pop(_RECHECK_AFTER_COMMIT_ATTR, None)
    return _rows_judgement_arguments(fields, written)


def settle_rows_judgement(model: Any, dropped: str | None, ran: bool = True) -> None:
    """Record what the statement that took the judgement over dropped (its JSON
    answer). None when no statement took it: due again before the next
    statement, and, when one ran and failed (`ran`), what may rest on a key it
    dropped before failing is forgotten."""
    con = getattr(model, "con", None)
    if dropped is None:
        if ran:
            _forget_what_rested_on_keys(model)
        with contextlib.suppress(Exception):
            setattr(model, _RECHECK_AFTER_COMMIT_ATTR, True)
        return
    _take_judgement(model, con, _statement_runner(con), json.loads(dropped))


def judge_keys_after_commit(model: Any) -> None:
    """Judge the foreign keys again if the caller committed writes since they were judged.

    A stored plan that rests on a key is run only after this: a key the
    caller's writes broke is dropped, and with it every stored plan.
    """
    with catalog_locks(model):
        _recheck_after_commit(model)


def keys_judgement_due(model: Any) -> bool:
    """Whether `judge_keys_after_commit` would judge keys now (or cannot tell):
    a statement that judges the keys its text rests on itself may run in
    its place, and leave the judgement due."""
    fields = instance_fields(model)
    if fields.get(_FK_RECHECK_DUE_ATTR, True) is False:
        return False
    return fields.get(_RECHECK_AFTER_COMMIT_ATTR) is True or bool(
        instance_fields(getattr(model, "con", None)).get(_OPEN_TRANSACTION_ATTR)
    )


def _judge_after_commit(model: Any) -> None:
    """Judge the foreign keys again after the caller committed a transaction.

    The engine judged a key registered in the transaction, or the rows it
    rests on, on the data committed before it: orphan rows the transaction
    wrote, parent rows or tables it deleted or dropped, were invisible. The
    key must be judged on what the COMMIT made visible before a query
    compiles against it. The connection's proxy marks the COMMIT (one it did
    not see, through the `commit` member it hands out, is found here).
    """
    con = getattr(model, "con", None)
    fields = instance_fields(model)
    if fields.get(_RECHECK_AFTER_COMMIT_ATTR) is not True and not instance_fields(con).get(
        _OPEN_TRANSACTION_ATTR
    ):
        return
    inside = getattr(type(con), "_inside_transaction", None)
    if inside is None:
        return
    try:
        if inside(con):
            return  # still open: judged after its COMMIT
    except Exception:  # noqa: BLE001 - unknown: judged at the next chance
        return
    if fields.pop(_RECHECK_AFTER_COMMIT_ATTR, None) is True:
        _recheck_foreign_keys(model)


def _recheck_after_commit(model: Any) -> None:
    """Judge the foreign keys again after the caller committed a transaction
    (`_judge_after_commit`), or at the first question of a model registered in
    step, as the full registration it did without would have; while they stand
    unjudged for the transaction the connection is in, no plan rests on them."""
    fields = instance_fields(model)
    if fields.get(_FIRST_JUDGEMENT_ATTR):
        _recheck_foreign_keys(model)
        fields.pop(_FIRST_JUDGEMENT_ATTR, None)
    else:
        _judge_after_commit(model)
    _rest_plans_on_judged_keys_only(model)


def _keys_hold_inside(model: Any, fields: dict, run: Any) -> bool:
    """Whether the keys over the tables written since they were judged hold on
    the rows the connection's open transaction sees: read there, by the engine's
    count of the values without a parent (a read, which fails nothing). False
    where the engine cannot count them so (every key due, more keys or rows
    than it counts, key types it does not compare), or the read fails."""
    written = fields.get(FK_RECHECK_TABLES_ATTR)
    if not isinstance(written, (set, frozenset)):
        return False
    stamp = compile_state_of(model).writes_seen
    if fields.get(_JUDGED_INSIDE_ATTR) == stamp:
        return True
    try:
        (gate,) = run(GATE_SQL, list(_rows_judgement_arguments(fields, written))).fetchall()[0]
        if gate is None:
            return False
        if gate != "true":
            _, live, count = gate.rpartition(GATE_LIVE + ", ")
            if not live or not count.endswith(")"):
                return False
            (orphans,) = run("SELECT " + count[:-1]).fetchall()[0]
            if orphans != 0:
                return False
    except Exception:  # noqa: BLE001 - unknown counts as broken: no plan rests on the keys
        return False
    fields[_JUDGED_INSIDE_ATTR] = stamp
    return True


def _keys_unjudged_here(fields: dict) -> bool:
    """Whether rows written since the keys were last judged are still to be
    judged before a plan may rest on a key: true only inside a transaction (or
    where the connection cannot tell), since outside one they are judged first."""
    return (
        fields.get(_RECHECK_AFTER_COMMIT_ATTR) is True
        and fields.get(_FK_RECHECK_DUE_ATTR, True) is not False
    )


def _rest_plans_on_judged_keys_only(model: Any) -> None:
    """Have the engine's compiles on the model's connection rest on no foreign
    key while the keys over tables written since they were judged may not hold
    on the rows that connection reads; rest on them again once they do.

    The engine judges keys on its own connection, which sees committed rows
    only: inside a transaction that wrote a key's tables, a plan dropping the
    join to the parent on the strength of the key would answer rows the join
    leaves out (a link to no stop). The keys due are therefore counted on the
    transaction's own rows, once per write the model saw. While one does not
    hold (or cannot be counted so), the connection's setting of the engine's
    key elimination is turned off: queries, the rule bodies evaluated in the
    transaction and the searches all compile under it. Each change forgets
    every plan compiled before it and the rules' dependencies, which leave out
    the tables a key's join was dropped from.
    """
    fields = instance_fields(model)
    if not _keys_unjudged_here(fields):
        fields.pop(_JUDGED_INSIDE_ATTR, None)
        unjudged = False
    else:
        unjudged = None  # judged below, on the transaction's rows
    held = fields.get(KEYS_SET_ASIDE_ATTR)
    if unjudged is False and held is None:
        return
    run = _statement_runner(getattr(model, "con", None))
    if run is None:
        return
    if unjudged is None:
        unjudged = not _keys_hold_inside(model, fields, run)
        if unjudged == (held is not None):
            return
    try:
        if unjudged:
            (already,) = run(f"SELECT current_setting('{_KEY_ELIMINATION_SETTING}')").fetchall()[0]
            if not already:
                run(f"SET {_KEY_ELIMINATION_SETTING} = true").fetchall()
            fields[KEYS_SET_ASIDE_ATTR] = not already
        else:
            if held:
                run(f"SET {_KEY_ELIMINATION_SETTING} = false").fetchall()
            fields.pop(KEYS_SET_ASIDE_ATTR, None)
    except Exception:  # noqa: BLE001, S110 - an aborted transaction refuses the compile too
        return
    _forget_what_rested_on_keys(model, rules_due=unjudged)


def _in_open_transaction(con: Any, run: Any) -> bool:
    """Whether the connection is inside a transaction it opened (true when it cannot tell).

    The model's connection follows BEGIN, COMMIT and ROLLBACK and asks DuckDB
    only when it saw one open, once per transaction; any other connection is
    asked here. Outside a transaction every statement runs in one of its own,
    so two statements see two transaction numbers.
    """
    follows = getattr(type(con), "_inside_transaction", None)
    if callable(follows):
        try:
            return bool(follows(con))
        except Exception:  # noqa: BLE001
            return True
    try:
        first = run(_TRANSACTION_SQL).fetchall()[0][0]
        second = run(_TRANSACTION_SQL).fetchall()[0][0]
    except Exception:  # noqa: BLE001
        return True
    return first == second
