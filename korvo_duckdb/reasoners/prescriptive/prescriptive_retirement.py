"""Letting go of the variables of problems the program no longer holds.

A what-if loop declares its problem anew each round. Each round's variables
are concepts of the model, with a catalog re-sync entry, two views over its
answer (the engine's kept rows, or a temporary table that a solve in the
caller's transaction wrote) and the engine's kept answer and solver instance,
which would otherwise stand until the connection closes. A problem is referenced
only weakly by its own variables, constraints and objective, so once the
program lets it go it is collected; its variables are then queued here, and
the next variable declared on the model lets them go: out of the model's
concepts and its re-sync list, their views (and table, if one was written)
dropped, in one call. No statement runs from the collector itself, which may
fire anywhere.

A variable the program still holds after its problem went keeps its Python
values if they were read; its tables are gone, and reading values never read
raises an error saying so.
"""

from __future__ import annotations

import contextlib
import weakref
from typing import Any

import duckdb

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.library_log import warn
from korvo_duckdb.reasoners.prescriptive.prescriptive_constraint import ProblemConstraint
from korvo_duckdb.reasoners.prescriptive.prescriptive_variable import ProblemVariable
from korvo_duckdb.reasoners.prescriptive.prescriptive_writeback import (
    ANSWER_TABLE_MADE,
    answer_table_name,
    constraint_view_rows,
    made_views,
)
from korvo_duckdb.sql_text import quote_identifier, sql_literal
from korvo_duckdb.storage_mapping import inside_transaction, locked_transaction

__all__ = ["let_go_of_retired_variables", "watch_variable"]

_RETIRED = "_prescriptive_retired_variables"
_WATCHED = "_watched_variable_names"


def watch_variable(problem: Any, variable: Any) -> None:
    """Queue `variable` for letting go once `problem` is collected."""
    names = problem.__dict__.get(_WATCHED)
    if names is None:
        names = problem.__dict__[_WATCHED] = []
        # The finalizer holds the list of names and the model weakly, never the
        # problem: it must not keep alive what it watches.
        weakref.finalize(problem, _retire, weakref.ref(problem.model), names)
    names.append(variable.name)


def _retire(model_ref: Any, names: list) -> None:
    model = model_ref()
    if model is not None:
        model.__dict__.setdefault(_RETIRED, []).extend(names)


def _values_gone(name: str) -> Any:
    def read() -> Any:
        raise ValueError(
            f"the solved values of {name} were never read, and its problem was let go: its "
            "solution tables went with it. Read solved_values while the problem is held."
        )

    return read


def let_go_of_retired_variables(model: Any) -> None:
    """Let go of the variables of collected problems: concepts, re-sync entries, tables.

    Inside the caller's transaction nothing is done (a DROP there would go
    back with a rollback): the queue waits for the next declaration outside one.
    """
    queued = model.__dict__.get(_RETIRED)
    if not queued:
        return
    con = model.con
    if inside_transaction(con):
        return
    names = list(queued)
    del queued[: len(names)]
    concepts = model._concepts
    syncs = getattr(model, "_extra_catalog_syncs", None)
    views: list = []
    tables: list = []
    kept: list = []  # the variables whose rows the engine may keep for their views
    # The engine's catalog keeps its entries for them until the next full
    # registration, which no longer makes them: no plan is compiled again.
    with compile_state_of(model).schema_flag_kept():
        for name in names:
            variable = concepts.get(name)
            if not isinstance(variable, ProblemVariable) or variable.problem is not None:
                continue
            del concepts[name]
            register = variable.__dict__.get("_register_sol_concept")
            if syncs is not None and register in syncs:
                syncs.remove(register)
            if variable.__dict__.get("_solved_values_pending") is not None:
                type(variable).solved_values.expect(variable, _values_gone(name))
            views += [variable.temp_table_name, variable.table_name]
            if variable.__dict__.get(ANSWER_TABLE_MADE):
                tables.append(answer_table_name(variable))
            kept.append(variable.name)
    _table_orphaned_constraints(model)
    if not kept:
        return
    raw = getattr(con, "_con", con)
    known = made_views(con)
    drops = [f"DROP VIEW IF EXISTS temp.main.{quote_identifier(view)}" for view in views]
    drops += [f"DROP TABLE IF EXISTS temp.main.{quote_identifier(table)}" for table in tables]
    drops += [f"SELECT done FROM drev_solve_forget({sql_literal(name)})" for name in kept]
    for view in views:
        known.pop(view, None)
    with statement_lock_of(con):
        # One call: the drops go out together.
        raw.execute("; ".join(drops))


def _table_orphaned_constraints(model: Any) -> None:
    """A constraint whose problem is gone has its table written from its view,
    and the view dropped: the rows stay, in the table, with nothing of the
    engine's left to read them from.

    Every such table is written in one transaction, past the model's connection
    when no incremental view reads any of them; should that fail, each is
    written in a transaction of its own, and one that fails keeps its view.
    """
    con = model.con
    known = made_views(con)
    orphans: list = []
    for concept in list(model._concepts.values()):
        if not isinstance(concept, ProblemConstraint) or concept.problem is not None:
            continue
        table = concept.table_name
        view_sql = known.get(table)
        rows = constraint_view_rows(table, view_sql) if view_sql else None
        if rows is not None:
            orphans.append((concept, table, rows))
    if len(orphans) > 1 and _write_orphans_together(con, orphans):
        for _concept, table, _rows in orphans:
            known.pop(table, None)
        return
    raw = getattr(con, "_con", con)
    for concept, table, rows in orphans:
        try:
            # One step: should the rows be gone (the engine keeps a bounded
            # number), the view stands as it was and says so when read.
            with locked_transaction(con):
                raw.execute(f"DROP VIEW IF EXISTS temp.main.{quote_identifier(table)}")
                con.execute(f"DELETE FROM {quote_identifier(table)}")
                con.execute(f"INSERT INTO {quote_identifier(table)} {rows}")
        except duckdb.Error as error:
            warn(
                f"Problem: the last rows of constraint {concept.name!r} could not be written "
                f"into its table {table!r}; its view stays, and says why when read: {error}"
            )
            continue
        known.pop(table, None)


def _write_orphans_together(con: Any, orphans: list) -> bool:
    """Write every orphaned constraint's table from its view in one transaction;
    False, with nothing written, when it failed."""
    raw = getattr(con, "_con", con)
    unobserved = getattr(con, "writes_unobserved", None)
    past_proxy = unobserved is not None and all(unobserved(table) for _c, table, _r in orphans)
    writes = []
    for _concept, table, rows in orphans:
        quoted = quote_identifier(table)
        writes.append((table, f"DROP VIEW IF EXISTS temp.main.{quoted}", False))
        writes.append((table, f"DELETE FROM {quoted}", True))
        writes.append((table, f"INSERT INTO {quoted} {rows}", True))
    try:
        if past_proxy:
            # No view reads these tables: one call on the wrapped connection,
            # its rows' changes noted as any write's once it committed.
            with statement_lock_of(con):
                script = "; ".join(sql for _table, sql, _noted in writes)
                try:
                    raw.execute(f"BEGIN TRANSACTION; {script}; COMMIT")
                except BaseException:
                    with contextlib.suppress(duckdb.Error):
                        raw.execute("ROLLBACK")
                    raise
            for table, sql, noted in writes:
                if noted:
                    con.note_unobserved_write(sql, table)
        else:
            with locked_transaction(con):
                for _table, sql, through_proxy in writes:
                    (con if through_proxy else raw).execute(sql)
    except duckdb.Error:
        return False
    return True
