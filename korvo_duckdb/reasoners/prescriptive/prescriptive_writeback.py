"""Writing a solve's answer back: solution tables, variable tables, property columns, constraints.

The solver's rows name each instance by its key text; the UPDATE that writes a
solved value into a concept's column and the one that clears it after a failed
solve both join on that text through `_resolve_populate_target`, so the two
always address the same rows. When the engine read the instances' one key
column as integers, their rows carry them too (`key_integer`), and the UPDATE
of the variable's own concept joins on those: a million key texts are then
neither written nor parsed back. A re-solve whose column still holds the
answer before joins the few rows that moved since (`drev_solve_kept_changes`),
on the integers or, for a concept of one key column of another type, on the
key text; so does the first solve of a variable whose column holds another
variable's last answer whole (a problem declared anew each round), joining
the rows that differ from that answer. Kept rows named by integers need no
join at all: the UPDATE reads the table once and looks each row's key up in
the kept answer (`drev_solve_kept_value`), when the variable has few
instances or the column holds no answer the engine can compare with. Key
values reach SQL only through the engine's handed rows, a registered frame or
as statement parameters, never as text.

A variable's solution table and variable table are temporary views, made at
its first good solve, over the rows of its last good solve: those the engine
kept for it (`drev_solve_kept`) when the solve ran outside a caller's
transaction, so that a re-solve writes no table of every instance; else its
answer table, written once, in the caller's transaction, straight from the
rows the engine handed over. A failed solve leaves both views reading what
the last good solve left; the engine is told to put back the answer before
whenever a kept one is not written back.

The whole write-back is one transaction: after a failure or a crash at any of
its statements the tables and columns hold the previous solve's answer, never
part of each. An UPDATE that fails aborts the transaction, so the write is
made again from the start without that table's UPDATE, its error collected.
On the wrapped connection its statements go out with BEGIN and COMMIT in as
few calls as their parameters allow; a call that fails is rolled back and its
statements run again one at a time, for the one at fault to be told apart. A
write-back that writes one table and otherwise only makes views that stood
nowhere before (a first solve's) needs no transaction: the views go first and
the one write last, and a call that fails or is interrupted has its views
dropped, so that until that write commits nothing of the solve stands.

A table no incremental view reads gives the model's connection nothing to do
but note that its rows changed: its statements run on the wrapped connection
and the note is made once they have committed. When no written table is read
by a view, the transaction itself is opened there too, and the engine is not
told of it.
"""

from __future__ import annotations

import contextlib
import warnings
from collections.abc import Iterator
from typing import Any

import duckdb
import pandas

from korvo_duckdb import column_cache
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.catalog_sync import vouched_write
from korvo_duckdb.composite_key import composite_key_sql
from korvo_duckdb.connection_lock import registered_frame, settling_once_of, statement_lock_of
from korvo_duckdb.held_table_epochs import sees_every_write
from korvo_duckdb.interrupts import interruptible
from korvo_duckdb.key_columns import get_pk_column
from korvo_duckdb.library_log import warn
from korvo_duckdb.sql_text import quote_identifier, sql_literal
from korvo_duckdb.storage_mapping import inside_transaction, locked_transaction
from korvo_duckdb.write_epochs import write_epochs_of

__all__ = [
    "ANSWER_TABLE_MADE",
    "answer_table_name",
    "constraint_view_rows",
    "execute_past_proxy",
    "made_views",
    "tables_written_by",
    "write_back_solution",
]

_SOLUTION_ZERO = " = sol.key_id AND sol.sol_index = 0"
# Up to this many instances a variable's column is set by looking each row's
# key up in its kept answer, however few rows moved: of a table of 10,000 rows
# 0.8 ms against 1.1-1.4 for the join of 8 to 78 moved rows; of a million, 9 ms
# against 2-4 (while for every row 15 ms against 58 for the join to them all).
_LOOKED_UP_INSTANCES = 50_000
_LINE = "\n" + " " * 20
_FRAME_PREFIX = "korvo_writeback_"


# ----------------------------------------------------------------------
# Where a variable's values land
# ----------------------------------------------------------------------


def _resolve_populate_target(var: Any) -> tuple[str, str, list]:
    """(join condition over `tbl` and `sol`, column to write, concepts whose tables carry it).

    A composite identity is matched through the same escaped key text the
    concept layer builds, so "a_b"+"c" and "a"+"b_c" never meet one solution row.

    >>> _resolve_populate_target(item_qty_var)  # doctest: +SKIP
    ('tbl."code" = sol.key_id AND sol.sol_index = 0', 'qty', [Item])
    """
    base = var.base_concept
    scheme = base.get_identity_scheme()
    if scheme and len(scheme) > 1:
        parts = [f"tbl.{quote_identifier(column)}" for column in scheme]
        join_cond = composite_key_sql(parts) + _SOLUTION_ZERO
    else:
        join_cond = f"tbl.{quote_identifier(get_pk_column(base))}{_SOLUTION_ZERO}"

    prop = var.prop_ref.prop_obj
    prop_col = _populated_column(var)

    # A property shared by several concepts (a parent's, inherited) lives in each
    # of their tables; identity, not equality, tells a shared object from a twin.
    concepts: list = []
    if prop is not None:
        for _name, concept in base.model._concepts.items():
            if concept.properties.get(prop_col) is prop:
                concepts.append(concept)
    if not any(concept is base for concept in concepts):
        concepts.append(base)
    return join_cond, prop_col, concepts


def _populated_column(var: Any) -> str:
    """The column `var`'s values are written into."""
    prop_ref = var.prop_ref
    column = getattr(prop_ref.prop_obj, "column_name", None)
    return column if column else prop_ref.name


def _matched_sql(table: str, solution: str, cond: str) -> str:
    """The rows of `table` the UPDATE of `_update_sql` writes, as they stand before it."""
    return (
        f"SELECT tbl.* FROM {quote_identifier(table)} tbl "
        f"WHERE EXISTS (SELECT 1 FROM {solution} sol WHERE {cond})"
    )


def _update_sql(table: str, prop_col: str, value_sql: str, solution: str, cond: str) -> str:
    return (
        f"{_LINE}UPDATE {quote_identifier(table)} tbl"
        f"{_LINE}SET {quote_identifier(prop_col)} = {value_sql}"
        f"{_LINE}FROM {solution} sol"
        f"{_LINE}WHERE {cond};{_LINE}"
    )


class _KeyedRows:
    """A variable's rows as the UPDATE of its own concept reads them, joined on its
    one key column: `relation` with sol_index, value, and `key_column` (the
    engine's integers, key_integer, or the key text, key)."""

    def __init__(self, relation: str, key_column: str = "key_integer") -> None:
        self.relation = relation
        self.key_column = key_column

    def target(self, var: Any) -> tuple[str, str]:
        """(join condition over `tbl` and `sol`, the solved value) for `var`'s concept."""
        key = quote_identifier(get_pk_column(var.base_concept))
        return f"tbl.{key} = sol.{self.key_column} AND sol.sol_index = 0", "sol.value"


def _one_key(var: Any) -> bool:
    """Whether `var`'s concept is named by one key column (not a composite identity)."""
    scheme = var.base_concept.get_identity_scheme()
    return not scheme or len(scheme) == 1


class _TargetFailed(Exception):
    """The UPDATE of one table failed, aborting the write-back's transaction."""

    def __init__(self, target: str, error: Exception, prefix: str) -> None:
        super().__init__(target)
        self.target, self.error, self.prefix = target, error, prefix


def execute_past_proxy(raw: Any, sql: str, params: Any = None) -> Any:
    """Run one of the write-back's statements on the wrapped connection `raw`.

    The one road of every such statement, so that a harness stopping a process
    after its n-th statement counts them with the model connection's own.
    """
    with interruptible(raw):  # a Ctrl-C left pending would stop the roll-back
        return raw.execute(sql) if params is None else raw.execute(sql, params)


# A statement that vouches for no table's keys: it counts as its text says.
_UNVOUCHED = object()


class _Writes:
    """The write-back's statements: a table's on the wrapped connection when no view
    reads it (`unobserved`, lower-case names), through the model's connection else.

    `vouch` names the one table whose foreign keys a statement can break (None:
    none); left out, the statement counts as its text says."""

    def __init__(self, con: Any, unobserved: set) -> None:
        self.con = con
        self.raw = getattr(con, "_con", con)
        self.unobserved = unobserved
        # (text, vouch, the table written and the only columns set: None where the text tells)
        self.past_proxy: list[tuple[str, Any, str | None, tuple[str, ...] | None]] = []
        # On the wrapped connection the statements that stand alone (their text
        # reads nothing that ends with the call that made them) wait, and go out
        # with BEGIN and COMMIT in as few calls as their parameters allow: each
        # call costs DuckDB's client about what a small statement does. A
        # write-back of one statement (a re-solve's UPDATE of the flows that
        # moved) is atomic alone, and runs without BEGIN and COMMIT; so does one
        # whose other statements only make views that stood nowhere before (a
        # first solve's), which then go first, the one write last, and are
        # dropped again should the call not get through: the statements' own
        # BEGIN and COMMIT cost DuckDB as much as two of the views.
        self.deferring = False
        self.begun = False
        # (sql, params, what its error becomes, how it is undone: _TABLE_WRITE
        # for a table's write, the names of the new views it makes, or None)
        self.queued: list[tuple[str, Any, Any, Any]] = []

    def run(
        self,
        table: str,
        sql: str,
        params: Any = None,
        vouch: Any = _UNVOUCHED,
        failed: Any = None,
        columns: tuple[str, ...] | None = None,
        stands_alone: bool = False,
    ) -> None:
        """Run one statement writing `table`; `failed(error)`, when given, is the
        exception its error is raised as, wherever the statement runs. `columns`
        names the only columns an UPDATE sets, for the write's record.
        `stands_alone`: the statement may run after this call returns (it reads
        no frame or relation registered for the call)."""
        if table.lower() not in self.unobserved:
            with self._vouched(vouch):
                if params is None:
                    self.con.execute(sql)
                else:
                    self.con.execute(sql, params)
            return
        self.past_proxy.append((sql, vouch, table if columns else None, columns))
        if stands_alone and self.deferring and not self.begun:
            self.queued.append((sql, params, failed, _TABLE_WRITE))
            return
        self.begin()
        self._execute(sql, params, failed)

    def execute_raw(self, sql: str, new_views: tuple[str, ...] | None = None) -> None:
        """A statement of the write-back's own (a view made or dropped) on the
        wrapped connection, inside its transaction. `new_views`: the statement
        only makes these views, none of which may stand before it (dropping
        them undoes it)."""
        if self.deferring and not self.begun:
            self.queued.append((sql, None, None, new_views))
            return
        execute_past_proxy(self.raw, sql)

    def begin(self) -> None:
        """The deferred transaction begun now, with the statements queued for it."""
        if not self.deferring or self.begun:
            return
        self.begun = True
        queued, self.queued = self.queued, []
        self._send(queued, commit=False)

    def finish(self) -> None:
        """The block's writes done: what is queued goes out and commits; one
        statement alone runs without a transaction."""
        queued, self.queued = self.queued, []
        if self.begun:
            execute_past_proxy(self.raw, "COMMIT")
        elif len(queued) == 1:
            self._execute(*queued[0][:3])
        elif _undone_by_drops(queued):
            self._send_unbracketed(queued)
        elif queued:
            self.begun = True
            self._send(queued, commit=True)

    def _send_unbracketed(self, queued: list) -> None:
        """The new views of `queued`, then its one write (if any), without BEGIN
        and COMMIT: each statement commits as it ends, the write last, so that
        until it has committed the table holds what it held. A call that fails
        or is interrupted has its views dropped; a failure is then sent again
        in one transaction, for the statement at fault to be told apart."""
        views = [entry for entry in queued if entry[3] is not _TABLE_WRITE]
        ordered = views + [entry for entry in queued if entry[3] is _TABLE_WRITE]
        try:
            for sql, params in _calls(ordered, commit=False, begin=False):
                execute_past_proxy(self.raw, sql, params)
        except Exception:  # noqa: BLE001 - told apart below, in a transaction
            self._drop_views(views)
        except BaseException:
            self._drop_views(views)
            raise
        else:
            return
        self.begun = True
        self._send(queued, commit=True)

    def _drop_views(self, entries: list) -> None:
        names = [name for entry in entries for name in entry[3]]
        drops = ";".join(f"DROP VIEW IF EXISTS temp.main.{quote_identifier(n)}" for n in names)
        if drops:
            with contextlib.suppress(duckdb.Error):
                execute_past_proxy(self.raw, drops)

    def _send(self, queued: list, commit: bool) -> None:
        """BEGIN, the `queued` statements (and COMMIT) in as few calls as their
        parameters allow. A call that fails is rolled back and the statements
        are run again one at a time, so that the one at fault raises as its own
        error; an interrupt is rolled back and raised."""
        try:
            for sql, params in _calls(queued, commit):
                execute_past_proxy(self.raw, sql, params)
        except Exception:  # noqa: BLE001 - told apart below, statement by statement
            self._roll_back()
        except BaseException:
            self._roll_back()
            raise
        else:
            return
        try:
            execute_past_proxy(self.raw, "BEGIN TRANSACTION")
            for sql, params, failed, _undo in queued:
                self._execute(sql, params, failed)
            if commit:
                execute_past_proxy(self.raw, "COMMIT")
        except BaseException:
            self._roll_back()
            raise

    def _roll_back(self) -> None:
        with contextlib.suppress(duckdb.Error):
            execute_past_proxy(self.raw, "ROLLBACK")

    def _execute(self, sql: str, params: Any, failed: Any) -> None:
        try:
            execute_past_proxy(self.raw, sql, params)
        except Exception as error:
            if failed is None:
                raise
            raise failed(error) from error

    def update(
        self,
        table: str,
        sql: str,
        matched_sql: str,
        vouch: Any = _UNVOUCHED,
        failed: Any = None,
        columns: tuple[str, ...] | None = None,
    ) -> None:
        """An UPDATE ... FROM of `table` setting `columns`: a table views read is
        written keeping them."""
        keeping = getattr(self.con, "update_from_keeping_views", None)
        if table.lower() in self.unobserved or keeping is None:
            self.run(table, sql, vouch=vouch, failed=failed, columns=columns, stands_alone=True)
        else:
            with self._vouched(vouch):
                keeping(table, sql, matched_sql)

    def note_written(self) -> None:
        """Record the rows written past the model's connection, as it records its own."""
        note = getattr(self.con, "note_unobserved_write", None)
        if note is not None:
            for sql, vouch, table, columns in self.past_proxy:
                with self._vouched(vouch):
                    if table is None:
                        note(sql)
                    else:
                        note(sql, table, columns)

    def _vouched(self, vouch: Any) -> contextlib.AbstractContextManager:
        if vouch is _UNVOUCHED:
            return contextlib.nullcontext()
        return vouched_write(self.con, vouch)


def _calls(queued: list, commit: bool, begin: bool = True) -> list[tuple[str, Any]]:
    """BEGIN, `queued` (sql, params, ...) and COMMIT as calls: the statements
    without parameters joined into one text, one with parameters alone. (Joined
    with no space, each statement's text, as DuckDB logs it, begins with it.)

    >>> _calls([("A", None, None), ("B", [1], None), ("C", None, None)], True)
    [('BEGIN TRANSACTION;A', None), ('B', [1]), ('C;COMMIT', None)]
    >>> _calls([("A", None), ("B", None)], False, begin=False)
    [('A;B', None)]
    """
    calls: list[tuple[str, Any]] = []
    texts = ["BEGIN TRANSACTION"] if begin else []
    for sql, params, *_rest in queued:
        if params is None:
            texts.append(sql.strip().rstrip(";"))
            continue
        if texts:
            calls.append((";".join(texts), None))
        texts = []
        calls.append((sql, params))
    if commit:
        texts.append("COMMIT")
    if texts:
        calls.append((";".join(texts), None))
    return calls


# How a queued table write is marked: what undoes it is the transaction's roll-back.
_TABLE_WRITE = object()


def _undone_by_drops(queued: list) -> bool:
    """Whether the `queued` statements may run without a transaction: all but at
    most one write of a table make views that stood nowhere before."""
    writes = sum(1 for entry in queued if entry[3] is _TABLE_WRITE)
    return writes <= 1 and all(entry[3] is not None for entry in queued)


def _written_tables(problem: Any, variables: list) -> set:
    """The lower-case names of the tables a write-back of `variables` writes."""
    tables = {constraint.table_name.lower() for constraint in problem.constraints}
    for var in variables:
        if var.populate:
            _cond, _column, concepts = _resolve_populate_target(var)
            tables.update(concept.table_name.lower() for concept in concepts)
    return tables


def tables_written_by(problem: Any) -> set:
    """The lower-case names of the tables a write-back of `problem` may write, solved
    or not (a reset writes a subset of a solve's tables).

    Asked before the solve, for its rows to say which views read them: a variable
    whose target does not resolve is left out here, and its error raised by the
    write-back, after the solve, as ever.
    """
    tables = _written_tables(problem, [])
    for var in problem.variables:
        try:
            tables |= _written_tables(problem, [var])
        except (AttributeError, KeyError, TypeError, ValueError):
            continue  # raised again by the write-back, in its place
    return tables


def _unobserved(con: Any, tables: set) -> set:
    """Of `tables`, those whose writes the model's connection has nothing to hand on for."""
    check = getattr(con, "writes_unobserved_of", None)
    if check is None:
        return set()  # not a model's connection: every statement goes to it as it is
    return check(tables)


@contextlib.contextmanager
def _transaction(con: Any, past_proxy: bool, writes: _Writes) -> Iterator[None]:
    """One transaction for the block: `locked_transaction` on the model's connection,
    or, when none of the block's statements goes through it, on the wrapped one,
    begun by `writes` with the block's statements (one alone needs none)."""
    if not past_proxy:
        with locked_transaction(con):
            yield
        return
    with statement_lock_of(con):
        writes.deferring = True
        try:
            yield
        except BaseException:
            writes.queued = []
            if writes.begun:
                writes._roll_back()
            raise
        writes.finish()


def _update_concepts(
    writes: _Writes,
    var: Any,
    value_sql: str,
    prefix: str,
    errors: list,
    skipped: dict,
    keyed_rows: _KeyedRows | None = None,
    moved: list | None = None,
    looked_up: str | None = None,
) -> None:
    """Run the guarded UPDATE on every table that carries the variable's column.

    A failing table is reported and collected, and the others are still
    written: one unwritable table must not cost the others their values. A
    table whose UPDATE failed before (`skipped`) is collected again, not run.
    With `keyed_rows`, the variable's own concept is joined on those rows'
    key column; another table carrying the column (a shared property's) is
    joined on the key text, whatever its key column's type. With `moved` (the
    key text and value of each instance whose value moved since the answer the
    column holds), the variable's own concept, when no view reads it, has those
    rows set by their keys alone, compared as `keyed_rows` joins them: no join
    to the engine's rows. With `looked_up` (the name of a kept variable whose
    instances are named by integers), the variable's own concept, when no view
    reads it, has each row's value looked up by its key in that kept answer
    instead (`_looked_up_update`), whichever rows moved.
    """
    join_cond, prop_col, concepts = _resolve_populate_target(var)
    # A number set in a column that neither names the row nor refers to another
    # concept's instance breaks no foreign key.
    prop = var.prop_ref.prop_obj
    value_column = (
        prop is not None
        and not getattr(prop, "is_concept_to_concept", False)
        and prop_col
        not in (var.base_concept.get_identity_scheme() or [get_pk_column(var.base_concept)])
    )
    for concept in concepts:
        table = concept.table_name
        target = f"{table}.{prop_col}"
        if target in skipped:
            errors.append((target, skipped[target]))
            continue
        solution, join, value = quote_identifier(var.temp_table_name), join_cond, value_sql
        if keyed_rows is not None and concept is var.base_concept:
            solution = keyed_rows.relation
            join, value = keyed_rows.target(var)
        # Only the rows whose value differs are written: a re-solve that moved a
        # few values rewrites those rows, not the whole column.
        cond = f"{join} AND tbl.{quote_identifier(prop_col)} IS DISTINCT FROM {value}"
        sql = _update_sql(table, prop_col, value, solution, cond)

        def failed(error: Exception, target: str = target) -> _TargetFailed:
            return _TargetFailed(target, error, prefix)

        own_unobserved = concept is var.base_concept and table.lower() in writes.unobserved
        if looked_up is not None and own_unobserved:
            sql = _looked_up_update(table, get_pk_column(concept), prop_col, looked_up)
            vouch = None if value_column else table
            writes.run(
                table, sql, vouch=vouch, failed=failed, columns=(prop_col,), stands_alone=True
            )
            continue
        if moved is not None and own_unobserved:
            if moved:
                integral = keyed_rows is not None and keyed_rows.key_column == "key_integer"
                key = get_pk_column(concept)
                sql, params = _moved_rows_update(table, key, prop_col, moved, integral)
                vouch = None if value_column else table
                writes.run(
                    table,
                    sql,
                    params,
                    vouch=vouch,
                    failed=failed,
                    columns=(prop_col,),
                    stands_alone=True,
                )
            continue
        try:
            matched = _matched_sql(table, solution, cond)
            writes.update(
                table,
                sql,
                matched,
                vouch=None if value_column else table,
                failed=failed,
                columns=(prop_col,),
            )
        except _TargetFailed:
            raise
        except Exception as error:  # noqa: BLE001 - collected for the caller, the solve stands
            raise failed(error) from error


def _looked_up_update(table: str, key: str, column: str, variable: str) -> str:
    """The UPDATE setting `column` of each row of `table` whose value differs from
    the one kept variable `variable`'s answer gives the instance its integer
    `key` names (`drev_solve_kept_value`: a row no instance names keeps its
    value). One read of the table, each row's key looked up: no join to a
    relation of every instance."""
    column_sql = quote_identifier(column)
    value = f"drev_solve_kept_value({sql_literal(variable)}, {quote_identifier(key)}, {column_sql})"
    return (
        f"UPDATE {quote_identifier(table)} SET {column_sql} = {value} "
        f"WHERE {column_sql} IS DISTINCT FROM {value}"
    )


def _moved_rows_update(
    table: str, key: str, column: str, moved: list, integral: bool
) -> tuple[str, list]:
    """The UPDATE setting `column` of the rows of `table` whose `key` is one of
    `moved`'s, each to its value, and its parameters: the moved rows unnested
    from two lists, one of keys and one of values, and joined to the table by
    the key. The key is compared as the engine's rows name it: as an integer
    (`integral`), or as its text.

    Two parameters however many rows moved: a statement of one parameter per
    key costs DuckDB more per key than this join does per row."""
    key_sql = quote_identifier(key)
    if integral:
        keys: list = [int(key_text) for key_text, _value in moved]
        key_type, row_key = "BIGINT", f"tbl.{key_sql}"
    else:
        keys = [key_text for key_text, _value in moved]
        key_type, row_key = "VARCHAR", f"CAST(tbl.{key_sql} AS VARCHAR)"
    sql = (
        f"UPDATE {quote_identifier(table)} tbl SET {quote_identifier(column)} = moved.value "
        f"FROM (SELECT unnest(CAST(? AS {key_type}[])) AS key, "
        "unnest(CAST(? AS DOUBLE[])) AS value) moved "
        f"WHERE {row_key} = moved.key"
    )
    return sql, [keys, [value for _key_text, value in moved]]


# ----------------------------------------------------------------------
# Variables
# ----------------------------------------------------------------------


def _insert_frame(
    writes: _Writes, table: str, targets: str, columns: str, frame: pandas.DataFrame
) -> None:
    """INSERT the frame's rows into `table`'s `targets` through a view named for this call."""
    with registered_frame(writes.con, frame, _FRAME_PREFIX) as name:
        writes.run(
            table,
            f"INSERT INTO {quote_identifier(table)} ({targets}) SELECT {columns} FROM {name}",
        )


_MADE_VIEWS = "_prescriptive_made_views"
# Set on a variable once a solve wrote its answer table (the caller's-transaction road).
ANSWER_TABLE_MADE = "_prescriptive_answer_table_made"


def made_views(con: Any) -> dict:
    """The solve's views known to stand on `con`: name to the text that made it.

    A temporary view lives as long as its connection, so the map is kept on
    the connection object itself: a model given another connection starts
    with none. A view goes in only once its CREATE has committed outside a
    caller's transaction, and goes out when its variable is let go.
    """
    fields = getattr(con, "__dict__", None)
    if not isinstance(fields, dict):
        return {}  # a connection that keeps nothing: every solve makes them again
    return fields.setdefault(_MADE_VIEWS, {})


# Per connection: the names of the views a write-back made that may stand
# though none is known to (made in a caller's transaction, which may have
# committed them; known once, then forgotten).
_MAY_STAND = "_prescriptive_views_that_may_stand"


def _may_stand(con: Any) -> set:
    fields = getattr(con, "__dict__", None)
    if not isinstance(fields, dict):
        return set()
    return fields.setdefault(_MAY_STAND, set())


def _new_views(con: Any, views: Any) -> tuple[str, ...] | None:
    """`views`, when none of them can stand on `con` (none known to, none that
    may); else None. A view made nowhere before is undone by dropping it."""
    known, may = made_views(con), _may_stand(con)
    if not isinstance(getattr(con, "__dict__", None), dict):
        return None  # a connection that keeps no record: anything may stand
    if any(view in known or view in may for view in views):
        return None
    return tuple(views)


def answer_table_name(var: Any) -> str:
    """The temporary table holding the last good solve's rows of `var`, every solution.

    The variable's solution table and variable table are temporary views over
    it, so a solve writes its rows once.
    """
    return f"drev_answer_{var.name.lower()}"


# A variable's record of its last write-back: (its concept's table, the column,
# the column's write epoch right after it), while that column holds the rows of
# the engine's kept answer.
_WRITTEN_AT = "_kept_answer_written_at"


def _changes_source(var: Any, since: str | None = None) -> str:
    """The rows of `var`'s kept answer whose value moved since the one it replaced,
    or, `since` named, since variable `since`'s kept answer."""
    if since is None:
        return f"drev_solve_kept_changes({sql_literal(var.name)})"
    return f"drev_solve_kept_changes({sql_literal(var.name)}, since => {sql_literal(since)})"


def _written_at(var: Any) -> tuple[str, str, int]:
    column = _populated_column(var)
    table = var.base_concept.table_name
    epoch = write_epochs_of(var.base_concept.model).part_epoch(table, [column])
    return str(table).lower(), column, epoch


def _holds_last_answer(var: Any) -> bool:
    """Whether `var`'s column holds the answer its kept one replaced: its last
    write-back wrote it whole, and no write the model saw touched the column (or
    its rows) since, while the model sees every write to its tables."""
    recorded = var.__dict__.get(_WRITTEN_AT)
    return (
        recorded is not None
        and sees_every_write(var.base_concept.model)
        and recorded == _written_at(var)
    )


def _answer_held_before(var: Any) -> str | None:
    """The name of another variable whose kept answer `var`'s column holds, written
    whole by that variable's last write-back and untouched since (as for
    `_holds_last_answer`); None when there is none.

    A problem declared anew each round over the same column (a what-if loop)
    has its first solve write where the last round's variable wrote: the rows
    that differ from that answer are the ones to write. The engine compares the
    two answers instance by instance, and gives every row when it no longer
    keeps the other's or the two name other instances."""
    model = var.base_concept.model
    if not sees_every_write(model):
        return None
    written_at = None
    for other in list(model._concepts.values()):
        recorded = getattr(other, "__dict__", {}).get(_WRITTEN_AT)
        if recorded is None or other is var:
            continue
        if written_at is None:
            written_at = _written_at(var)
        if recorded == written_at:
            return str(other.name)
    return None


def _note_answers_written(problem: Any, answer: Any, joined: bool, errors: list) -> None:
    """After a write-back: each variable whose kept answer its column now holds
    whole is recorded, for the next one to write the rows that moved alone."""
    kept = getattr(answer, "kept", set())
    integral = getattr(answer, "integer_keys", set())
    whole = answer.is_solved and not joined and not errors
    for var in problem.variables:
        if whole and var.populate and var.name in kept and (var.name in integral or _one_key(var)):
            var.__dict__[_WRITTEN_AT] = _written_at(var)
        else:
            var.__dict__.pop(_WRITTEN_AT, None)


def _answer_source(var: Any, kept: bool) -> str:
    """The relation of `var`'s last good rows: the engine's kept answer, or its answer table."""
    if kept:
        return f"drev_solve_kept({sql_literal(var.name)})"
    return quote_identifier(answer_table_name(var))


def _solution_view_sql(var: Any, source: str) -> str:
    return (
        f"CREATE OR REPLACE TEMP VIEW {quote_identifier(var.temp_table_name)} AS SELECT "
        f"sol_index, key AS key_id, value AS val FROM {source}"
    )


def _variable_view_sql(var: Any, source: str, status: Any, last_of_key: bool) -> str:
    # One row per key of solution 0, the key's last row winning (only an answer
    # table repeats keys). The status is the solve's, in the view's text: a
    # view made again when it changes.
    qualify = " QUALIFY row_number() OVER (PARTITION BY key ORDER BY rowid DESC) = 1"
    return (
        f"CREATE OR REPLACE TEMP VIEW {quote_identifier(var.table_name)} AS SELECT key AS id, "
        "reduced_cost, CAST(basis_status AS VARCHAR) AS basis_status, "
        f"CAST({sql_literal(status)} AS VARCHAR) AS termination_status FROM "
        f"{source} WHERE sol_index = 0"
        f"{qualify if last_of_key else ''}"
    )


def revert_kept(con: Any, names: Any, constraints: Any = ()) -> None:
    """The engine's kept answer of each of the variables `names` and the
    `constraints` goes back to the one before its last."""
    raw = getattr(con, "_con", con)
    for name in names:
        execute_past_proxy(raw, "SELECT done FROM drev_solve_revert(?)", [name])
    for name in constraints:
        execute_past_proxy(raw, "SELECT done FROM drev_solve_revert_constraint(?)", [name])


def _write_variable(
    writes: _Writes,
    var: Any,
    answer: Any,
    errors: list,
    skipped: dict,
    in_callers_transaction: bool,
    made: dict,
) -> None:
    """The variable's two views over its rows (kept by the engine, or written into its
    answer table), and the property column.

    Written, the rows go from where the solve left them into the table in one
    statement; values never pass through Python on the way.
    """
    con = writes.con
    raw = getattr(con, "_con", con)
    kept = var.name in answer.kept
    source = _answer_source(var, kept)
    integral = var.name in getattr(answer, "integer_keys", set())
    if not kept:
        # Its problem's retirement drops it; one never made is not dropped.
        var.__dict__[ANSWER_TABLE_MADE] = True
        # The solve's own: on the raw connection, where no view or rule of the model reads it.
        with answer.variable_source(con, var.name) as (rows_source, params):
            # The basis status as the rows bring it (the engine's, an ENUM of a byte):
            # the variable view shows it as text.
            writes.begin()
            raw.execute(
                f"CREATE OR REPLACE TEMP TABLE {source} AS SELECT CAST(sol_index AS INTEGER) "
                "AS sol_index, CAST(key AS VARCHAR) AS key, CAST(value AS DOUBLE) AS value, "
                f"CAST(reduced_cost AS DOUBLE) AS reduced_cost, basis_status"
                f"{', key_integer' if integral else ''} FROM {rows_source}",
                params or None,
            )
    # The views stand from the variable's first good solve on; one made in a
    # caller's transaction, which may roll it back, is made again at the next.
    known = made_views(con)
    last_of_key = answer.repeats_keys(var.name)
    making = {
        view: view_sql
        for view, view_sql in (
            (var.temp_table_name, _solution_view_sql(var, source)),
            (var.table_name, _variable_view_sql(var, source, answer.status, last_of_key)),
        )
        if known.get(view) != view_sql
    }
    if making:
        # One call: a first solve makes both.
        writes.execute_raw(";".join(making.values()), _new_views(con, making))
        made.update(making)
        if in_callers_transaction:
            # what the connection holds now is the caller's to keep or roll back
            for view in making:
                known.pop(view, None)
            _may_stand(con).update(making)
    # Arrow straight from the rows, on the raw connection, without a DB-API copy.
    query = f"SELECT key AS key_id, value AS val FROM {source} WHERE sol_index = 0"

    def read() -> Any:
        with statement_lock_of(con), interruptible(raw):
            return raw.sql(query).to_arrow_table()

    if in_callers_transaction:
        # A caller's transaction may yet roll these rows back: read them now.
        rows = read()
        type(var).solved_values.expect(var, lambda: rows)
    else:
        # The rows stand until the variable's next good solve, which leaves a
        # reader of its own: read when first asked for.
        type(var).solved_values.expect(var, read)
    if var.populate:
        # Only the rows that moved since the answer the column holds are read
        # when it holds one: a few rows joined to the table, not every instance.
        changes = kept and not in_callers_transaction and _holds_last_answer(var)
        # Else the column may hold another variable's last answer.
        since = None
        if kept and not in_callers_transaction and not changes and (integral or _one_key(var)):
            since = _answer_held_before(var)
            changes = since is not None
        keyed_rows = None
        if integral:
            keyed_rows = _KeyedRows(_changes_source(var, since) if changes else source)
        elif changes and _one_key(var):
            # The key text is the one the solution view's join reads.
            keyed_rows = _KeyedRows(_changes_source(var, since), "key")
        # The engine names the few instances that moved in the solve's own rows
        # (each key once: a key on several instances is left to the join), since
        # this variable's answer before: not what the column holds when `since`.
        moved = None
        if keyed_rows and changes and since is None:
            moved = getattr(answer, "moved", {}).get(var.name)
        if moved and len({key for key, _value in moved}) < len(moved):
            moved = None
        # Kept rows named by integers: each row's value looked up by its key, in
        # one read of the table, unless few rows moved among many instances
        # (then the join of those few reads the key column alone), or none did.
        # The lookup reads every row of the table: only for a variable over all
        # of its concept's rows (no filter), whose instance count is the table's.
        looked_up = None
        unfiltered = not getattr(var, "where", None)
        if kept and integral and unfiltered and not in_callers_transaction and moved != []:
            instances = getattr(answer, "instance_counts", {}).get(var.name)
            few_instances = instances is not None and instances <= _LOOKED_UP_INSTANCES
            if few_instances or not changes:
                looked_up = var.name
        _update_concepts(
            writes,
            var,
            "sol.val",
            "PRESCRIPTIVE UPDATE ERROR:",
            errors,
            skipped,
            keyed_rows,
            moved,
            looked_up,
        )


def _reset_variable(writes: _Writes, var: Any, errors: list, skipped: dict) -> None:
    # Joins the solution table of the last solve that counted, which a failed
    # solve leaves in place: exactly the rows that solve wrote become NULL.
    # The caller forgets the variable's values once the reset has committed.
    if var.populate:
        _update_concepts(writes, var, "NULL", "PRESCRIPTIVE RESET ERROR:", errors, skipped)


# ----------------------------------------------------------------------
# Constraints
# ----------------------------------------------------------------------


def _key_parts(text: str) -> list:
    """The parts of a composite key text: "_" separates, a backslash escapes the next character."""
    parts, current, escaped = [], [], False
    for char in text:
        if escaped:
            current.append(char)
            escaped = False
        elif char == "\\":
            escaped = True
        elif char == "_":
            parts.append("".join(current))
            current = []
        else:
            current.append(char)
    parts.append("".join(current))
    return parts


# Per connection: (table, key column) to (the column cache's generation, the key's type).
_KEY_TYPES = "_prescriptive_constraint_key_types"


def _key_type(writes: _Writes, model: Any, table: str, column: str) -> str | None:
    """The SQL type of `table`'s key `column`, asked of DuckDB once while the
    model's tables stand as they are; None when it has no such column.

    Asked by binding an empty read of the column (nothing runs, and a name that
    does not bind leaves the write-back's transaction as it was), named in full
    so that the constraint's own view of the same name is not what is read. A
    read of duckdb_columns() would bind every view of the database instead, and
    at the first in a database make DuckDB's own system views (some 8 ms).
    """
    created = column_cache.created_column_types(model, table)
    if created is not None:
        # made by the library and untouched since: the type it was made with
        for name, sql_type in created.items():
            if name.lower() == column.lower():
                return sql_type
    fields = getattr(writes.con, "__dict__", None)
    known = fields.setdefault(_KEY_TYPES, {}) if isinstance(fields, dict) else {}
    generation = column_cache.generation(model)
    key = (table.lower(), column.lower())
    held = known.get(key)
    if held is not None and generation is not None and held[0] == generation:
        return held[1]
    # asked once per write-back: its own statements move neither
    position = writes.__dict__.get("position")
    if position is None:
        position = writes.__dict__["position"] = execute_past_proxy(
            writes.raw, "SELECT current_database(), current_schema()"
        ).fetchall()[0]
    database, schema = position
    name = ".".join(quote_identifier(part) for part in (database, schema, table))
    try:
        with interruptible(writes.raw):
            types = writes.raw.sql(f"SELECT {quote_identifier(column)} FROM {name} LIMIT 0").types
    except duckdb.Error:
        types = []
    found = str(types[0]) if len(types) == 1 else None
    known[key] = (generation, found)
    return found


def _constraint_view_sql(writes: _Writes, constraint: Any) -> str | None:
    """The view that shows a constraint's table as the engine keeps its last good
    solve's instances, or None when the table is not one this view can stand for
    (columns other than its key, in_conflict and shadow_price, in any order)."""
    model = constraint.model
    table = constraint.table_name
    key_column = next(iter(constraint.keyed_by), "id")
    columns = column_cache.get_columns(model, table)
    wanted = {key_column.lower(), "in_conflict", "shadow_price"}
    if not columns or len(columns) != 3 or {c.lower() for c in columns} != wanted:
        return None
    key_type = _key_type(writes, model, table, key_column)
    if key_type is None:
        return None
    key = "CAST(key AS VARCHAR)"
    if not constraint.keyed_by:
        key = f"CASE WHEN {key} = '' THEN '0' ELSE {key} END"
    shown = {
        key_column.lower(): f"CAST({key} AS {key_type})",
        "in_conflict": "in_conflict",
        "shadow_price": "shadow_price",
    }
    select = ", ".join(f"{shown[c.lower()]} AS {quote_identifier(c)}" for c in columns)
    return (
        _constraint_view_head(table)
        + f"SELECT {select} FROM drev_solve_kept_constraint({sql_literal(constraint.name)})"
    )


def _constraint_view_head(table: str) -> str:
    return f"CREATE OR REPLACE TEMP VIEW {quote_identifier(table)} AS "


def constraint_view_rows(table: str, view_sql: str) -> str | None:
    """The SELECT of the rows a constraint table's view (made as `view_sql`)
    shows, or None when `view_sql` made no constraint table's view."""
    head = _constraint_view_head(table)
    if not view_sql.startswith(head) or "drev_solve_kept_constraint(" not in view_sql:
        return None
    return view_sql[len(head) :]


def _view_constraint(writes: _Writes, constraint: Any, view_sql: str, made: dict) -> None:
    """The constraint's table shown by its view over the engine's kept instances.

    Made at the first such solve, once its table is emptied (a view made later
    replaces an earlier one): the table itself then holds no answer to go stale
    when the connection, and its temporary view, ends.
    """
    table = constraint.table_name
    made_before = made_views(writes.con).get(table)
    if made_before == view_sql:
        return  # it stands, and reads the answer this solve kept
    still_as_created = made_before is None and getattr(constraint, "still_as_created", bool)()
    if not still_as_created:
        # (a table the library made empty for this constraint has no view and no rows yet)
        writes.execute_raw(f"DROP VIEW IF EXISTS temp.main.{quote_identifier(table)}")
        writes.run(table, f"DELETE FROM {quote_identifier(table)}", stands_alone=True)
    # (after a DROP the block takes the transaction's road whatever this says)
    writes.execute_raw(view_sql, _new_views(writes.con, [table]))
    made[table] = view_sql


def _unview_constraint(writes: _Writes, constraint: Any, made: dict) -> None:
    """The constraint's view gone, if one was made: its table is written instead."""
    table = constraint.table_name
    if made_views(writes.con).get(table) is None and made.get(table) is None:
        return
    writes.execute_raw(f"DROP VIEW IF EXISTS temp.main.{quote_identifier(table)}")
    made[table] = None  # known to stand no more once this commits


def _refill_constraint(writes: _Writes, constraint: Any, answer: Any) -> None:
    """A constraint of one key (or none) refilled from its rows with one INSERT ... SELECT.

    The key text goes into the key column as the column's type takes it; an
    unkeyed instance's empty key is 0, a conflict flag of 0 is NULL (not in
    the conflict), and a missing dual stays NULL.
    """
    table = quote_identifier(constraint.table_name)
    writes.run(constraint.table_name, f"DELETE FROM {table}", stands_alone=True)
    if not answer.has_constraint_rows(constraint.name):
        return
    key_column = quote_identifier(next(iter(constraint.keyed_by), "id"))
    key = "CAST(key AS VARCHAR)"
    if not constraint.keyed_by:
        key = f"CASE WHEN {key} = '' THEN '0' ELSE {key} END"
    # The keys come from the instances the solve grounded the constraint over:
    # only this table's own keys can need judging, not every key the text's
    # engine names would make due.
    with answer.constraint_source(writes.con, constraint.name) as (source, params):
        writes.run(
            constraint.table_name,
            f"INSERT INTO {table} ({key_column}, in_conflict, shadow_price) SELECT {key}, "
            f"in_conflict, shadow_price FROM {source}",
            params or None,
            vouch=constraint.table_name,
        )


def _rewrite_constraint(writes: _Writes, constraint: Any, solved: dict) -> None:
    """A constraint keyed by several keys: each instance's key text split into its parts.

    Every key column of a table keyed by several is NOT NULL, so the parts
    are split here, one per column, as `_key_parts` reads the key text.
    """
    table = quote_identifier(constraint.table_name)
    writes.run(constraint.table_name, f"DELETE FROM {table}", stands_alone=True)
    key_columns = list(constraint.keyed_by)
    if not solved:
        return
    split, flags, prices = [], [], []
    for key, (in_conflict, value) in solved.items():
        split.append(_key_parts(str(key)))
        # A flag of 0 means "not in the conflict": NULL, as for a constraint never checked.
        flags.append(int(in_conflict) if in_conflict else None)
        # No dual (a MIP, say) comes back as NULL and stays NULL.
        prices.append(None if value is None else float(value))
    if any(len(parts) != len(key_columns) for parts in split):
        warnings.warn(
            f"Problem.solve: the instances of constraint {constraint.name!r} are not named by "
            f"{len(key_columns)} parts, one per key of keyed_by {key_columns}; its table is "
            "left empty. Key the constraint by the concept variables it ranges over.",
            RuntimeWarning,
            stacklevel=4,
        )
        return
    names = [f"key_{position}" for position in range(len(key_columns))]
    rows = pandas.DataFrame(
        {
            **{
                name: pandas.Series([parts[position] for parts in split], dtype=object)
                for position, name in enumerate(names)
            },
            "in_conflict": pandas.Series(flags, dtype="Int64"),
            "shadow_price": pandas.Series(prices, dtype="float64"),
        }
    )
    targets = ", ".join(quote_identifier(column) for column in key_columns)
    _insert_frame(
        writes,
        constraint.table_name,
        f"{targets}, in_conflict, shadow_price",
        ", ".join([*names, "in_conflict", "shadow_price"]),
        rows,
    )


# ----------------------------------------------------------------------
# The whole write-back
# ----------------------------------------------------------------------


def write_back_solution(problem: Any, answer: Any) -> None:
    """Turn the solver's gathered rows (`answer`) into tables, columns and `solved_values`.

    Solved: every variable's solution and variable tables are rebuilt and a
    populating variable's solution 0 is written into its property column.
    Not solved: columns written by the last good solve go back to NULL. Either
    way constraint tables are refilled, and failed UPDATEs end up in
    `problem._solve_info.write_back_errors` instead of failing the solve.

    >>> write_back_solution(problem, SolverRows(rows))  # doctest: +SKIP
    """
    con = problem.model.con
    # One solve's tables and columns are written as a unit: the temporary
    # tables are named per variable, so an interleaved solve of the same
    # problem on another thread would otherwise drop them under this one.
    with statement_lock_of(con):
        joined = inside_transaction(con)
        # the variables a failed solve resets: those the last good solve wrote
        resetting = (
            []
            if answer.is_solved
            else [v for v in problem.variables if not type(v).solved_values.is_empty(v)]
        )
        kept = getattr(answer, "kept", set())
        kept_constraints = getattr(answer, "kept_constraints", set())
        if (kept or kept_constraints) and not answer.is_solved:
            # Kept by a solve that does not count: the views, and the reset's
            # join, read the last good solve's rows again.
            revert_kept(con, kept, kept_constraints)
        skipped: dict = {}
        written = _written_tables(problem, problem.variables if answer.is_solved else resetting)
        reported = getattr(answer, "table_views", None)
        if reported:
            # The solve said which views read them, once it was done: no lookup.
            con.note_reported_views(reported, answer.table_views_token)
        unobserved = _unobserved(con, written)
        # The transaction is the wrapped connection's only when nothing in it goes
        # through the model's: its BEGIN and COMMIT would tell the engine's views.
        past_proxy = not joined and bool(unobserved) and unobserved == written
        try:
            while True:
                errors: list = []
                made: dict = {}
                writes = _Writes(con, unobserved)
                try:
                    with settling_once_of(con), _transaction(con, past_proxy, writes):
                        _write_answer(
                            writes, problem, answer, resetting, errors, skipped, joined, made
                        )
                except _TargetFailed as failed:
                    if answer.is_solved and not joined and _a_view_went_away(con, failed.error):
                        # Dropped by hand since it was made: rolled back, all made again.
                        _may_stand(con).update(made_views(con))
                        made_views(con).clear()
                        continue
                    warn(f"{failed.prefix} {failed.error}")
                    skipped[failed.target] = failed.error
                    if joined:
                        # the caller's transaction is aborted: nothing more can be written
                        errors.append((failed.target, failed.error))
                        break
                    continue  # rolled back: written again without that table's UPDATE
                break
        except BaseException:
            if (kept or kept_constraints) and answer.is_solved:
                # Nothing of this solve stands: its views read the answer before
                # again, as its tables and columns hold it.
                with contextlib.suppress(duckdb.Error):
                    revert_kept(con, kept, kept_constraints)
            raise
        writes.note_written()
        _note_answers_written(problem, answer, joined, errors)
        if not joined:
            # committed: the views made stand until the connection closes, and
            # those dropped (None) are gone
            known = made_views(con)
            known.update({view: sql for view, sql in made.items() if sql is not None})
            for view in [view for view, sql in made.items() if sql is None]:
                known.pop(view, None)
        if written:
            # The solve's writes leave the rules as they were while it writes; rules
            # reading the written tables are due at the next read, as after any write.
            compile_state_of(problem.model).rules_changed()
        for var in resetting:
            var.solved_values = {}
        problem._solve_info.write_back_errors = errors


def _a_view_went_away(con: Any, error: Exception) -> bool:
    """Whether `error` is DuckDB missing a view the connection was known to hold."""
    if not isinstance(error, duckdb.CatalogException):
        return False
    return any(name in str(error) for name in made_views(con))


def _write_answer(
    writes: _Writes,
    problem: Any,
    answer: Any,
    resetting: list,
    errors: list,
    skipped: dict,
    in_callers_transaction: bool,
    made: dict,
) -> None:
    if answer.is_solved:
        for var in problem.variables:
            _write_variable(writes, var, answer, errors, skipped, in_callers_transaction, made)
    else:
        for var in resetting:
            _reset_variable(writes, var, errors, skipped)
    kept = getattr(answer, "kept_constraints", set())
    for constraint in problem.constraints:
        if len(constraint.keyed_by) > 1:
            # a table an earlier one-key constraint of this name showed by a view
            _unview_constraint(writes, constraint, made)
            solved = answer.constraint_rows(constraint.name)
            _rewrite_constraint(writes, constraint, solved)
            continue
        # A good solve outside the caller's transaction left the instances with
        # the engine: the table's view shows them, and a re-solve writes nothing.
        view_sql = None
        if answer.is_solved and constraint.name in kept and not in_callers_transaction:
            view_sql = _constraint_view_sql(writes, constraint)
        if view_sql is not None:
            _view_constraint(writes, constraint, view_sql, made)
            continue
        _unview_constraint(writes, constraint, made)
        if in_callers_transaction:
            # what the connection holds now is the caller's to keep or roll back
            made_views(writes.con).pop(constraint.table_name, None)
            _may_stand(writes.con).add(constraint.table_name)
        _refill_constraint(writes, constraint, answer)
