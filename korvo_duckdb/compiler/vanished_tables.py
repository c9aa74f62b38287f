"""Concept tables that vanished after their declaration, found and made again.

A concept declared inside a transaction the user then rolls back keeps its
place in the model and its registration in the engine, but its table is gone;
so is a table the user dropped. A full re-registration looks for every concept
table in one statement before it registers anything, creates each missing one
again from the model's declarations (its identity columns, then the storage of
every member that lives on it), and reports a table it still cannot make, so
that no query is compiled against a table that is not there.

>>> restore_vanished_tables(model)  # doctest: +SKIP
set()
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable
from typing import Any

from korvo_duckdb import column_cache
from korvo_duckdb.column_cache import _statement_runner
from korvo_duckdb.library_log import warn

__all__ = ["restore_before_question", "restore_vanished_tables"]

# The tables and the views an unqualified name can reach: the connection's
# temporary objects, then its current database and schema. The views are asked
# for only when some concept's table is not among the tables (a user's view
# standing in for it): listing them costs a fair share of a re-registration.
_REACHABLE_TABLES_SQL = (
    "SELECT lower(table_name) FROM duckdb_tables() WHERE temporary "
    "OR (database_name = current_database() AND schema_name = current_schema())"
)
_REACHABLE_VIEWS_SQL = (
    "SELECT lower(view_name) FROM duckdb_views() WHERE NOT internal AND (temporary "
    "OR (database_name = current_database() AND schema_name = current_schema()))"
)


def restore_vanished_tables(model: Any) -> set[str]:
    """Create the missing tables of `model`'s concepts again; the concepts still without one.

    Only concepts the library keeps a table for are looked at: a concept built
    without synchronisation or backed by a query's CTE has none. Each table
    made again warns ("drev: "); each one that cannot be made warns with a
    "WARNING: " line and its concept's name is returned.
    """
    con = getattr(model, "con", None)
    # A concept defined by a view reads the view instead of its dropped table.
    views = getattr(model, "views", None) or {}
    stored = [c for c in model.concepts if _keeps_a_table(c) and c._concept_name not in views]
    if con is None or not stored:
        return set()
    tables = [c.table_name.lower() for c in stored]
    if column_cache.all_known_present(model, tables):
        # the column cache saw every table stand, and no statement since that
        # could take one away (a rollback or a failure forgets what it saw)
        return set()
    reachable = _reachable_tables(con, tables)
    if reachable is None:
        return set()
    vanished = [c for c, table in zip(stored, tables, strict=True) if table not in reachable]
    if not vanished:
        return set()

    errors: dict[str, str] = {}
    for concept in vanished:
        try:
            _create_storage_again(model, concept)
        except Exception as error:  # noqa: BLE001 - reported below, with the others
            errors[concept._concept_name] = str(error)
    reachable = _reachable_tables(con, [c.table_name.lower() for c in vanished]) or set()
    still_missing: set[str] = set()
    for concept in vanished:
        name, table = concept._concept_name, concept.table_name
        if table.lower() in reachable:
            warnings.warn(
                f"drev: the table {table!r} of concept {name!r} had vanished (a rolled-back "
                "transaction or a DROP TABLE) and was created again, empty.",
                RuntimeWarning,
                stacklevel=4,
            )
            continue
        still_missing.add(name)
        reason = errors.get(name, "it is still missing after CREATE TABLE")
        warn(
            f"WARNING: failed to re-create the vanished table {table!r} of concept {name!r}: "
            f"{reason}; the concept stays out of the engine's catalog until it exists."
        )
    return still_missing


def restore_before_question(model: Any) -> None:
    """Make again, before a question reads them, the concept tables a statement took
    away since they were last seen (a DROP TABLE through the model's connection).

    The question's checks read every concept table, ahead of the catalog
    synchronisation that would otherwise find the table gone: they would fail
    on it, and inside a transaction leave it able only to roll back. Asked of
    the column cache, which answers from what it saw (listing the tables once,
    and probing a table a statement touched since); the tables are listed
    again only when one of them is not there.
    """
    views = getattr(model, "views", None) or {}
    tables = [
        c.table_name for c in model.concepts if _keeps_a_table(c) and c._concept_name not in views
    ]
    if not tables or column_cache.all_known_present(model, tables):
        return
    if all(column_cache.table_exists(model, table) for table in tables):
        return
    restore_vanished_tables(model)


def _keeps_a_table(concept: Any) -> bool:
    fields = getattr(concept, "__dict__", {})
    return (
        fields.get("_synced", True) is not False
        and fields.get("_is_cte_backed", False) is not True
        and bool(fields.get("table_name"))
    )


def _reachable_tables(con: Any, wanted: Iterable[str] = ()) -> set[str] | None:
    """The lower-case names of the reachable tables, and of the reachable views
    too unless every name of `wanted` is a table; None when it cannot be told."""
    run = _statement_runner(con)
    if run is None:
        return None
    try:
        reachable = {row[0] for row in run(_REACHABLE_TABLES_SQL).fetchall()}
        if any(name not in reachable for name in wanted):
            reachable.update(row[0] for row in run(_REACHABLE_VIEWS_SQL).fetchall())
    except Exception:  # noqa: BLE001 - an unanswerable question repairs nothing
        return None
    return reachable


def _create_storage_again(model: Any, concept: Any) -> None:
    """Run the concept's storage steps again, as its declaration did."""
    column_cache.invalidate(model, concept.table_name)
    concept._sync_schema()
    for member in list(concept.properties.values()):
        _sync_member_again(member, concept)
    # Members of other concepts keep columns here too (a key on the target's table).
    name = concept._concept_name
    for other in model.concepts:
        if other is concept:
            continue
        for member in list(other.properties.values()):
            if (
                getattr(member, "is_concept_to_concept", False)
                and getattr(member, "target_concept_name", None) == name
            ):
                _sync_member_again(member, other)


def _sync_member_again(member: Any, concept: Any) -> None:
    # A property skips a run whose inputs equal its last completed one; the
    # storage that run made is gone, so the record of it is dropped first.
    getattr(member, "__dict__", {}).pop("_completed_sync_signature", None)
    sync = getattr(member, "_sync_schema", None)
    if sync is not None:
        sync(concept)
