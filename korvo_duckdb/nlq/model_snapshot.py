"""The caller's model as a run of generated code found it, and the way back to it.

An in-process run works on the caller's own model: whatever it adds or changes
is in every later query and in the schema of every later prompt. Before the
run the executor takes a snapshot of what the model holds (its concepts with
their names, members and tables; its views, constraints, requirements and
rules; the tables and views of its database; the state of the graphs the run
was given) and after the run, however it ended, puts the model back as the
snapshot has it and names every difference it found.

Concepts that a query declares for itself (the virtual concept of a union's
rows, the node concepts of a path) are part of answering, not a change the
program made: they are taken back without failing the run.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.catalog_batch import forget_row
from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.concept import undo_concept_declaration
from korvo_duckdb.connection_lock import statement_lock_of
from korvo_duckdb.sql_text import quote_identifier

__all__ = ["ModelSnapshot", "ModelChanges", "restore_model", "take_snapshot"]

_CATALOG_SQL = (
    "SELECT database_name, schema_name, table_name, 'table', "
    "CAST(column_count AS VARCHAR) || ':' || COALESCE(sql, '') FROM duckdb_tables() "
    "UNION ALL SELECT database_name, schema_name, view_name, 'view', COALESCE(sql, '') "
    "FROM duckdb_views() WHERE NOT internal"
)
_DICT_REGISTRIES = ("views", "constraints")
_LIST_REGISTRIES = ("_requirements", "datalog_rules")
# Emptied as the library settles the caller's own pending work: it may shrink.
_PENDING_REGISTRIES = ("_pending_rules",)


@dataclass(frozen=True)
class _ConceptState:
    concept: Any
    name: str
    members: dict[str, Any]
    table_name: Any


@dataclass
class ModelSnapshot:
    """What a model held when a run began."""

    concepts: dict[str, _ConceptState]
    registries: dict[str, Any]
    catalog: frozenset | None
    graphs: dict[str, dict[str, Any]]


@dataclass
class ModelChanges:
    """What a run changed, by kind; all of it taken back where it could be."""

    added_members: list[str] = field(default_factory=list)
    renamed: list[str] = field(default_factory=list)
    other: list[str] = field(default_factory=list)


def _raw_connection(model: Any) -> Any:
    con = getattr(model, "con", None)
    return getattr(con, "_con", con)


def _catalog(model: Any) -> frozenset | None:
    """The database's tables and views with their shapes, read on the raw
    connection: the model's own would settle its rules first."""
    raw = _raw_connection(model)
    if raw is None:
        return None
    with statement_lock_of(model.con):
        try:
            return frozenset(raw.execute(_CATALOG_SQL).fetchall())
        except Exception:  # noqa: BLE001 - a connection that cannot say is not compared
            return None


def _registry(model: Any, name: str) -> Any:
    value = model.__dict__.get(name)
    if value is None:
        return None
    return dict(value) if name in _DICT_REGISTRIES else list(value)


def take_snapshot(model: Any, graphs: dict | None) -> ModelSnapshot:
    """The model's declarations, registries and database catalog, and the graphs' state.

    The model's own pending work (queued tables, rules not yet applied) is settled
    first, as the run's first query would settle it: what that work makes is the
    caller's, not the run's, and must not be taken back.
    """
    con = getattr(model, "con", None)
    if con is not None:
        con.execute("SELECT 1").fetchall()
    concepts = {
        key: _ConceptState(
            concept, concept._concept_name, dict(concept.properties), concept.table_name
        )
        for key, concept in model.concept_index.items()
    }
    registries = {
        name: _registry(model, name)
        for name in (*_DICT_REGISTRIES, *_LIST_REGISTRIES, *_PENDING_REGISTRIES)
    }
    graph_states = {name: dict(vars(graph)) for name, graph in (graphs or {}).items()}
    return ModelSnapshot(concepts, registries, _catalog(model), graph_states)


def _is_query_made(concept: Any) -> bool:
    """A concept a query declares for itself: over a union's rows or a path's nodes."""
    fields = concept.__dict__
    return bool(fields.get("_is_cte_backed")) or "_traversal_stub_props" in fields


def _withdraw(model: Any, key: str, concept: Any) -> None:
    if _is_query_made(concept):
        # As the query that made it would on failing: no table, no registration of
        # the whole model again.
        with compile_state_of(model).schema_flag_kept():
            if model.concept_index.get(key) is concept:
                model.concept_index.pop(key, None)
        return
    undo_concept_declaration(concept)


def _restore_concepts(model: Any, before: ModelSnapshot, changes: ModelChanges) -> None:
    index = model.concept_index
    for key, concept in list(index.items()):
        if key not in before.concepts:
            if not _is_query_made(concept):
                changes.other.append(f"added concept {key}")
            _withdraw(model, key, concept)
    for key, state in before.concepts.items():
        current = index.get(key)
        if current is not state.concept:
            changes.other.append(
                f"{'replaced' if current is not None else 'removed'} concept {key}"
            )
            index[key] = state.concept
        concept = state.concept
        added = sorted(set(concept.properties) - set(state.members))
        if added:
            changes.added_members.append(f"{key}.{{{', '.join(added)}}}")
        changed = sorted(
            name
            for name, member in state.members.items()
            if concept.properties.get(name) is not member
        )
        if changed:
            changes.other.append(f"changed {key}.{{{', '.join(changed)}}}")
        if added or changed:
            _put_members_back(model, concept, state.members, added)
        if concept._concept_name != state.name:
            changes.renamed.append(f"{key} -> {concept._concept_name}")
            concept._concept_name = state.name
        if concept.table_name != state.table_name:
            changes.other.append(f"changed the table of concept {key}")
            concept.__dict__["table_name"] = state.table_name


def _put_members_back(model: Any, concept: Any, members: dict, added: list[str]) -> None:
    """The members `concept` had, and none of those the run brought into being (nor
    their queued registrations with the engine, where not issued yet)."""
    for name in added:
        concept.properties.pop(name, None)
        concept.__dict__.pop(name, None)
        forget_row(model, "drev_register_property", (concept._concept_name, name))
    for name, member in members.items():
        if concept.properties.get(name) is not member:
            concept.properties[name] = member
    compile_state_of(model).schema_changed()


def _restore_registries(model: Any, before: ModelSnapshot, changes: ModelChanges) -> None:
    for name, kept in before.registries.items():
        current = model.__dict__.get(name)
        if current is None or kept is None:
            continue
        if name in _DICT_REGISTRIES:
            added = [key for key in current if key not in kept]
            gone = [key for key in kept if current.get(key) is not kept[key]]
            for key in added:
                del current[key]
            for key in gone:
                current[key] = kept[key]
            changes.other.extend(f"added {name[:-1]} {key}" for key in added)
            changes.other.extend(f"changed {name[:-1]} {key}" for key in gone)
            continue
        kept_ids = {id(item) for item in kept}
        added_items = [item for item in current if id(item) not in kept_ids]
        if added_items:
            current[:] = [item for item in current if id(item) in kept_ids]
            label = name.strip("_").replace("_", " ")
            changes.other.append(f"added {len(added_items)} to the {label}")
            compile_state_of(model).schema_changed()
        if name not in _PENDING_REGISTRIES:
            current_ids = {id(item) for item in current}
            if any(id(item) not in current_ids for item in kept):
                changes.other.append(f"removed from the {name.strip('_').replace('_', ' ')}")
                current[:] = kept


def _restore_catalog(model: Any, before: ModelSnapshot, changes: ModelChanges) -> None:
    if before.catalog is None:
        return
    after = _catalog(model)
    if after is None:
        return
    kept = {(row[0], row[1], row[2]): row for row in before.catalog}
    for row in sorted(after - before.catalog):
        database, schema, name, kind, _shape = row
        if (database, schema, name) in kept:
            changes.other.append(f"changed {kind} {name}")
            continue
        changes.other.append(f"added {kind} {name}")
        qualified = ".".join(quote_identifier(part) for part in (database, schema, name))
        try:
            # Through the model's connection, which keeps its caches of tables true.
            model.con.execute(f"DROP {kind.upper()} IF EXISTS {qualified}")
        except Exception:  # noqa: BLE001 - named in the failure either way
            changes.other.append(f"could not drop {kind} {name}")
    present = {(row[0], row[1], row[2]) for row in after}
    for key, row in sorted(kept.items()):
        if key not in present:
            changes.other.append(f"removed {row[3]} {key[2]}")


def _restore_graphs(graphs: dict | None, before: ModelSnapshot, changes: ModelChanges) -> None:
    for name, graph in (graphs or {}).items():
        kept = before.graphs.get(name)
        if kept is None:
            continue
        fields = vars(graph)
        if set(fields) != set(kept) or any(fields[key] is not kept[key] for key in kept):
            changes.other.append(f"changed graph {name}")
            fields.clear()
            fields.update(kept)


def restore_model(model: Any, before: ModelSnapshot, graphs: dict | None) -> ModelChanges:
    """Put `model` (and `graphs`) back as `before` has them; what differed, by kind."""
    changes = ModelChanges()
    _restore_concepts(model, before, changes)
    _restore_registries(model, before, changes)
    _restore_catalog(model, before, changes)
    _restore_graphs(graphs, before, changes)
    return changes
