"""Queued registrations of a model's declarations in the engine's catalog.

Declaring a concept, property, relationship or foreign key registers it in the
drev engine's catalog through one of six SQL functions. Issuing one statement per
declaration makes a large model slow to build, so declarations hand their
registrations to `queue`, which keeps them on the model in a `CatalogBatch`
while something is certain to flush it (the model's connection proxy, before the
next statement that can read the catalog). The batch goes out in dependency
order (concepts first, foreign keys last), up to 1000 rows per statement.

A row leaves the batch only once its statement has been issued, so a flush cut
short by an interrupt puts back exactly what never went out. A refused foreign
key is recorded on the model: clearing the engine's catalog keeps foreign keys,
so nothing else would ever register it again. Every other refusal is dropped,
because the model's next full re-registration issues those registrations again.

The module imports nothing else of the library: a connection is anything whose
``execute(sql, params)`` returns a result with ``fetchall``; a model is any
object that may carry ``con`` and the attributes below.

>>> batch = CatalogBatch()
>>> batch.add("drev_register_concept", ("Person", "person", "id", ""))
>>> len(batch)
1
"""

from __future__ import annotations

import json
import threading
from collections.abc import Sequence
from typing import Any, Protocol

# Function name -> (arity, key length), in the order the phases are issued: a
# property or relationship names a concept that must already be registered, and a
# foreign key is checked against the tables and data as they are now.
_BATCHABLE: dict[str, tuple[int, int]] = {
    "drev_register_concept": (4, 1),
    "drev_mark_concept_synthetic": (1, 1),
    "drev_register_property": (3, 2),
    "drev_register_relationship": (4, 2),
    "drev_register_relationship_property": (2, 2),
    # a key over a table the library has just made, empty: it reads no row, and
    # goes out with the declarations before it (`queue_key_of_new_table`)
    "drev_register_fk_of_new_table": (4, 2),
    "drev_register_fk": (4, 2),
    # (name, text): rules registered beside the concepts they name (a
    # goal-directed evaluation's restriction); no declaration queues one
    "drev_register_datalog_rule": (2, 1),
}
_PHASES: tuple[str, ...] = tuple(_BATCHABLE)

_MAX_ROWS_PER_STATEMENT = 1000

# The phases before the foreign keys, which the engine can take in one statement
# of rows in the order given (the foreign keys read the tables' data, and the
# rules after them go out after them). The rows travel as one JSON text of
# [function, arguments...] arrays: one text parameter binds in about half the
# time of a list per argument unnested row by row.
_IN_ORDER_PHASES: tuple[str, ...] = _PHASES[: _PHASES.index("drev_register_fk")]
_IN_ORDER_STATEMENT = "SELECT drev_register_rows(?)"

_FOREIGN_KEY = "drev_register_fk"
_KEY_OF_NEW_TABLE = "drev_register_fk_of_new_table"
# Both registrations of a foreign key: held, recorded and taken back alike.
_FOREIGN_KEYS = frozenset({_FOREIGN_KEY, _KEY_OF_NEW_TABLE})
_PENDING_ATTR = "_pending_catalog_batch"
_FK_FAILURES_ATTR = "_fk_registration_failures"
_FLUSH_METHOD = "_flush_pending_registrations"

# Guards taking, creating and adding to a model's pending batch: threads that
# declare on one model must neither lose a batch nor see one half-taken. Never
# held across a statement.
_QUEUE_LOCK = threading.Lock()

FailureTriple = tuple[str, tuple[Any, ...], Exception]
"""(function name, row that did not register, the exception its issue raised)."""


class _Result(Protocol):
    def fetchall(self) -> list[Any]: ...


class Connection(Protocol):
    """What the batch needs of a connection: DuckDB's own, or the model's proxy."""

    def execute(self, sql: str, params: Any = ...) -> _Result: ...


class CatalogBatch:
    """Registrations waiting to be issued, one row per function and key.

    A later registration of the same key replaces the earlier one in place.

    >>> batch = CatalogBatch()
    >>> batch.add("drev_register_property", ("Person", "age", "age"))
    >>> batch.add("drev_register_property", ("Person", "age", "age_years"))
    >>> len(batch)
    1
    """

    __slots__ = ("_rows",)

    def __init__(self) -> None:
        self._rows: dict[str, dict[tuple[Any, ...], tuple[Any, ...]]] = {fn: {} for fn in _PHASES}

    def __len__(self) -> int:
        return sum(len(rows) for rows in self._rows.values())

    def __repr__(self) -> str:
        return f"CatalogBatch({len(self)} rows)"

    def add(self, fn: str, params: Sequence[Any]) -> None:
        """Queue one registration of `fn`; no database is touched.

        Raises `KeyError` for a function that is not one of the registrations
        above, `ValueError` for a wrong number of arguments.
        """
        arity, key_length = _BATCHABLE[fn]
        row = tuple(params)
        if len(row) != arity:
            raise ValueError(f"{fn} takes {arity} arguments, got {len(row)}")
        self._rows[fn][row[:key_length]] = row

    def flush(self, con: Connection, hold: frozenset[str] = frozenset()) -> list[FailureTriple]:
        """Issue every row through `con`, phase by phase, in chunks.

        Returns the registrations that failed, in issue order; never raises for
        a refused registration. An interrupt propagates and leaves the
        interrupted chunk and every later row in the batch. The rows of the
        functions in `hold` are not issued and stay in the batch.
        """
        failures: list[FailureTriple] = []
        failures.extend(self._flush_in_order(con, hold))
        for fn in _PHASES:
            if fn in hold:
                continue
            pending = self._rows[fn]
            rows = list(pending.values())
            if not rows:
                continue
            arity, key_length = _BATCHABLE[fn]
            for start in range(0, len(rows), _MAX_ROWS_PER_STATEMENT):
                chunk = rows[start : start + _MAX_ROWS_PER_STATEMENT]
                failures.extend(_emit(con, fn, arity, chunk))
                # Only now, with the chunk issued, may its rows leave the batch.
                for row in chunk:
                    pending.pop(row[:key_length], None)
        return failures

    def _flush_in_order(self, con: Connection, hold: frozenset[str]) -> list[FailureTriple]:
        """Issue the rows of several leading phases in one statement, in phase order.

        The phases before the foreign keys, when more than one of them has
        rows and they fit one statement: a declaration's concept, property and
        relationship otherwise cost a statement each. A refused row fails the
        statement; the rows then stay for the phase-by-phase road, which finds
        it (an aborted transaction refuses them all at once, as there).
        """
        phases = [fn for fn in _IN_ORDER_PHASES if self._rows[fn]]
        rows = [(fn, row) for fn in phases for row in self._rows[fn].values()]
        if len(phases) < 2 or len(rows) > _MAX_ROWS_PER_STATEMENT or hold.intersection(phases):
            return []
        text = _in_order_json(rows)
        try:
            con.execute(_IN_ORDER_STATEMENT, [text]).fetchall()
        except Exception as error:  # noqa: BLE001 - the rows go out again phase by phase
            if _connection_accepts_statements(con):
                return []
            failures = [(fn, row, error) for fn, row in rows]
        else:
            failures = []
        for fn in phases:
            self._rows[fn].clear()
        return failures

    def in_order_text(self) -> str | None:
        """The whole batch as the one JSON text of rows in order that
        `drev_register_rows` takes; None when a row is of a later phase (a
        foreign key judged on the data, a rule) or the rows are more than
        one statement takes."""
        rows = [(fn, row) for fn in _IN_ORDER_PHASES for row in self._rows[fn].values()]
        if not rows or len(rows) != len(self) or len(rows) > _MAX_ROWS_PER_STATEMENT:
            return None
        return _in_order_json(rows)

    def rows(self) -> list[tuple[str, tuple[Any, ...]]]:
        """Every row waiting, as (function, arguments), in issue order."""
        return [(fn, row) for fn in _PHASES for row in self._rows[fn].values()]

    def holds(self, fn: str) -> bool:
        """Whether a row of `fn` waits in the batch."""
        return bool(self._rows.get(fn))

    def discard_concept(self, concept_name: str, table_name: str) -> None:
        """Drop every queued row that registers `concept_name`, its members or keys
        over `table_name`: a declaration that failed half-way takes them back."""
        for fn, rows in self._rows.items():
            if fn in _FOREIGN_KEYS:
                stale = [k for k, row in rows.items() if table_name in (row[0], row[2])]
            else:
                stale = [k for k in rows if k[0] == concept_name]
            for key in stale:
                del rows[key]

    def absorb_unissued(self, other: CatalogBatch) -> None:
        """Take over `other`'s rows for keys this batch does not hold.

        This batch's rows were queued later and win, as with `add`; the taken
        rows follow this batch's own, in their order.
        """
        for fn, rows in other._rows.items():
            mine = self._rows[fn]
            for key, row in rows.items():
                if key not in mine:
                    mine[key] = row


def queue(model: Any, fn: str, params: Sequence[Any]) -> None:
    """Register `fn(*params)` for `model` at once, or defer it on the model.

    Deferred when the model's connection flushes pending registrations itself
    (its proxy) or when it has no connection yet (assigning one drains the
    batch); with a raw DuckDB connection the registration is issued at once and
    its failure raises to the caller, a refused foreign key being recorded on
    the model first.

    >>> queue(model, "drev_register_concept", ("Person", "person", "id", ""))  # doctest: +SKIP
    """
    con = getattr(model, "con", None)
    if con is not None and not _has_flush_point(model):
        row = tuple(params)
        try:
            _call_one(con, fn, _BATCHABLE[fn][0], row)
        except Exception as error:
            if fn in _FOREIGN_KEYS:
                # The declaring code ignores the error; without the record the
                # key would be lost for good, as on the deferred path.
                report_failures([(fn, row, error)], model)
            raise
        return
    with _QUEUE_LOCK:
        batch = instance_fields(model).get(_PENDING_ATTR)
        if batch is None:
            batch = CatalogBatch()
            batch.add(fn, params)
            setattr(model, _PENDING_ATTR, batch)
        else:
            batch.add(fn, params)


def forget_concept(model: Any, concept_name: str, table_name: str) -> None:
    """Take back what `model` queued for the concept `concept_name` and not yet issued."""
    with _QUEUE_LOCK:
        batch = instance_fields(model).get(_PENDING_ATTR)
        if batch is not None:
            batch.discard_concept(concept_name, table_name)


def forget_row(model: Any, fn: str, key: Sequence[Any]) -> None:
    """Take back `model`'s queued registration of `fn` under `key`, if not issued yet."""
    with _QUEUE_LOCK:
        batch = instance_fields(model).get(_PENDING_ATTR)
        if batch is not None:
            batch._rows[fn].pop(tuple(key), None)


def queue_key_of_new_table(model: Any, table: str, column: str) -> None:
    """Send the queued foreign key over `table`.`column` as one over a table the
    library has just made and nothing has written: no row of it can be an
    orphan, so the engine judges only what the key's parent needs (and knows
    that from a key it holds onto the same parent key), in the statement of
    the declarations before it. A key already issued, or never queued, is left
    as it is."""
    with _QUEUE_LOCK:
        batch = instance_fields(model).get(_PENDING_ATTR)
        if batch is None:
            return
        row = batch._rows[_FOREIGN_KEY].pop((table, column), None)
        if row is not None:
            batch._rows[_KEY_OF_NEW_TABLE][(table, column)] = row


def drain(model: Any, con: Connection, hold_foreign_keys: bool = False) -> bool:
    """Issue the model's pending registrations through `con` and report failures;
    whether every row issued was taken.

    What an interrupt kept from going out is put back on the model; ordinary
    errors do not escape (a refused row answers False: the caller has the
    model registered again in full, which reports it). With
    `hold_foreign_keys` the foreign keys stay queued on the model: inside the
    caller's open transaction the engine, which reads committed data only,
    could not judge them (and a refusal would abort that transaction), so
    they wait for its end.
    """
    batch = _take_pending(model)
    if not batch:
        return True
    try:
        hold = _FOREIGN_KEYS if hold_foreign_keys else frozenset()
        return not report_failures(batch.flush(con, hold), model)
    except Exception:  # noqa: BLE001 - a declaration never fails on its registration
        return False
    finally:
        _requeue_unissued(model, batch)


def _in_order_json(rows: list[tuple[str, tuple[Any, ...]]]) -> str:
    """`rows` (function, arguments) as the JSON text `drev_register_rows` takes."""
    return json.dumps([[fn, *map(_argument_text, row)] for fn, row in rows], ensure_ascii=False)


def take_in_order(model: Any) -> tuple[CatalogBatch, str] | None:
    """The model's pending batch, taken off it with its `in_order_text`, for a
    statement that registers the rows itself; None, leaving the batch, when it
    cannot go as one such text. What the statement did not register goes back
    with `put_back`."""
    with _QUEUE_LOCK:
        fields = instance_fields(model)
        batch = fields.get(_PENDING_ATTR)
        text = batch.in_order_text() if batch is not None else None
        if text is None:
            return None
        del fields[_PENDING_ATTR]
        return batch, text


def put_back(model: Any, batch: CatalogBatch) -> None:
    """Queue `batch`'s rows on `model` again, behind any queued since it was taken."""
    _requeue_unissued(model, batch)


def foreign_keys_pending(model: Any) -> bool:
    """Whether `model` has a foreign key queued and not yet issued."""
    with _QUEUE_LOCK:
        batch = instance_fields(model).get(_PENDING_ATTR)
        return batch is not None and any(batch.holds(fn) for fn in _FOREIGN_KEYS)


def report_failures(failures: list[FailureTriple], model: Any = None) -> list[FailureTriple]:
    """Record the refused foreign keys among `failures` on `model`; return `failures`.

    Each refused argument tuple is recorded once, with the first error seen, in
    the model's ``_fk_registration_failures`` list of ``{"params", "error"}``
    entries.
    """
    if model is None:
        return failures
    refused = [triple for triple in failures if triple[0] in _FOREIGN_KEYS]
    if not refused:
        return failures
    record = getattr(model, _FK_FAILURES_ATTR, None)
    if record is None:
        record = []
        setattr(model, _FK_FAILURES_ATTR, record)
    seen = {tuple(entry["params"]) for entry in record}
    for _fn, row, error in refused:
        params = tuple(row)
        if params in seen:
            continue
        seen.add(params)
        record.append({"params": params, "error": str(error)})
    return failures


def _requeue_unissued(model: Any, batch: CatalogBatch) -> None:
    """Put the rows still in `batch` back on `model`, behind any newer batch."""
    if not batch:
        return
    with _QUEUE_LOCK:
        newer = instance_fields(model).get(_PENDING_ATTR)
        if newer is None:
            setattr(model, _PENDING_ATTR, batch)
        else:
            newer.absorb_unissued(batch)


def _take_pending(model: Any) -> CatalogBatch | None:
    # The batch leaves the model before its first statement: a statement issued
    # through the proxy flushes again and must find nothing pending.
    with _QUEUE_LOCK:
        return instance_fields(model).pop(_PENDING_ATTR, None)


def instance_fields(obj: Any) -> dict[str, Any]:
    """The fields stored on `obj` itself, read without attribute lookup: the
    proxy forwards unknown names to its connection, and that may flush."""
    try:
        attrs = object.__getattribute__(obj, "__dict__")
    except AttributeError:
        return {}
    return attrs if isinstance(attrs, dict) else {}


def _has_flush_point(model: Any) -> bool:
    """Whether something will flush a deferred registration: the model's proxy.

    The test looks at the connection's class and own attributes only, so a
    proxy's forwarding to the connection it wraps is never consulted.
    """
    con = getattr(model, "con", None)
    if con is None:
        return False
    return hasattr(type(con), _FLUSH_METHOD) or _FLUSH_METHOD in instance_fields(con)


def _single_statement(fn: str, arity: int) -> str:
    if fn not in _BATCHABLE:
        raise KeyError(fn)
    return f"SELECT {fn}({', '.join(['?'] * arity)});"


def _batched_statement(fn: str, arity: int) -> str:
    """One statement for any number of rows: each argument travels as one list,
    which DuckDB binds far faster than a VALUES list of parameters per row."""
    if fn not in _BATCHABLE:
        raise KeyError(fn)
    columns = ", ".join(f"a{i}" for i in range(arity))
    lists = ", ".join(f"unnest(?::VARCHAR[]) AS a{i}" for i in range(arity))
    return f"SELECT {fn}({columns}) FROM (SELECT {lists}) AS t"


def _argument_text(value: Any) -> str | None:
    """The text a VARCHAR argument takes of `value` (NULL stays NULL)."""
    return value if value is None or type(value) is str else str(value)


def _argument_lists(rows: list[tuple[Any, ...]], arity: int) -> list[list[str | None]]:
    """The rows' arguments column by column, as the text each VARCHAR argument takes."""
    return [[_argument_text(value) for value in column] for column in zip(*rows, strict=True)] or [
        [] for _ in range(arity)
    ]


def _call_one(con: Connection, fn: str, arity: int, params: tuple[Any, ...]) -> None:
    # Fetched in full: an unfinished result would block the connection's next
    # statement, and a batched one would register only the rows produced so far.
    con.execute(_single_statement(fn, arity), list(params)).fetchall()


def _emit(con: Connection, fn: str, arity: int, rows: list[tuple[Any, ...]]) -> list[FailureTriple]:
    """Issue one chunk of `fn` rows; return the rows that did not register."""
    if len(rows) == 1:
        try:
            _call_one(con, fn, arity, rows[0])
        except Exception as error:  # noqa: BLE001 - every refusal becomes a failure triple
            return [(fn, rows[0], error)]
        return []
    statement = _batched_statement(fn, arity)
    params = _argument_lists(rows, arity)
    batch_error: Exception | None = None
    try:
        con.execute(statement, params).fetchall()
    except Exception as error:  # noqa: BLE001
        batch_error = error
    if batch_error is None:
        return []
    # One refused row fails the whole statement. Retry row by row to find it,
    # unless the failure aborted an explicit transaction: then every further
    # statement is refused, and the retries would only repeat that refusal.
    if not _connection_accepts_statements(con):
        return [(fn, row, batch_error) for row in rows]
    failures: list[FailureTriple] = []
    for row in rows:
        try:
            _call_one(con, fn, arity, row)
        except Exception as error:  # noqa: BLE001
            failures.append((fn, row, error))
    return failures


def _connection_accepts_statements(con: Connection) -> bool:
    try:
        con.execute("SELECT 1").fetchall()
    except Exception:  # noqa: BLE001 - any refusal means no further statement goes through
        return False
    return True
