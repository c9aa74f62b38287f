"""Hand-off of recursive relations to incremental views.

Two shapes of relation can be kept by the engine's incremental views instead
of being evaluated again (`datalog_fivm_eligibility` decides which): a
self-recursive Boolean relationship and a self-recursive weighted property.
Each pass of the rule driver makes sure each such relation has its view, then
copies the view's content back into the relation's own storage, so queries and
other rules read ordinary tables. Between passes the connection keeps the
views current on the users' writes to the base tables.

They share the names their views live under (`_fivm_view_name`,
`_fivm_property_view_name`), the key field of a rule's concept alias
(`_pk_property`), and the model's record of the views already registered
(`_fivm_bridge_registered`, created on the model by the first synchronisation
that has relations to hand off).

A view is registered once per model and rule set. The engine cannot drop a
view, so a view whose registration failed part-way, or whose relation's rules
changed, is left where it is and a fresh one is registered under the name with
a generation suffix (`~2`, `~3`, ...); `_fivm_bridge_views` maps each
relation's name to the view that currently keeps it. A retry after a failure
resumes the same view instead, since the rule driver runs before the next
write through the connection and the view has received nothing since.

A relation whose view the engine refuses (its rules read what no view keeps)
stays with the engine's evaluation, the refusal recorded on the model
(`fivm_bridge_refusals`). A relation that leaves the bridge has the storage
its view wrote emptied, so that the engine derives it again in full.

Nothing a failure could leave half done is written in pieces: a new view is
fed (seeds and the base tables' rows, handed to it alone; the tables are not
rewritten) in one transaction of the model's connection, which the connection
reports to the engine, so a rollback takes the rows back out of the view; a
relationship's table is brought to its view's pairs by one MERGE, and a
property's column in one transaction. A pass in which no table the view reads
(nor its own storage) was written skips the copy-back: it reads the whole view.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

import duckdb

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.datalog_fivm_eligibility import (
    _base_rule_filter_literal,
    _weighted_eligibility_info,
    get_fivm_eligible_relations,
    note_registration_refused,
)
from korvo_duckdb.compiler.datalog_scc import compute_sccs
from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from korvo_duckdb.property import Property
from korvo_duckdb.query import Query
from korvo_duckdb.relationship import Relationship
from korvo_duckdb.sql_text import first_row, quote_identifier, sql_string_literal
from korvo_duckdb.storage_mapping import JoinTable

__all__ = ["get_fivm_eligible_relations", "sync_fivm_bridge"]

_FIVM_PREFIX = "__fivm__"

_CREATE_BOOLEAN_SQL = "SELECT drev_create_incremental_view_recursive(?, ?, ?, 'boolean');"
_CREATE_WEIGHTED_SQL = "SELECT drev_create_incremental_view_recursive(?, ?, ?, ?);"
_ADD_RULE_SQL = "SELECT drev_add_incremental_view_rule(?, ?);"
_SEED_SQL = "SELECT drev_fivm_propagate(?, ?, ?, ?, ?);"
_VIEW_EXISTS_SQL = "SELECT 1 FROM drev_fivm_view(?) LIMIT 0;"


def _fivm_view_name(table_name: str) -> str:
    """The view of a Boolean relationship: the prefix and its join table's name,
    unquoted and unchanged (quoting happens where the name is written into SQL)."""
    return _FIVM_PREFIX + table_name


def _fivm_property_view_name(concept_table: str, prop_name: str) -> str:
    """The view of a weighted property: the prefix, its concept's table, "__" and
    the property's name (never its column's)."""
    return _FIVM_PREFIX + concept_table + "__" + prop_name


def _pk_property(concept_ref: Any) -> Any:
    """The key field of a rule's concept alias: the alias's member named by the
    first identifying field of its concept's own `identify_by` (declaration
    order; nothing inherited), or its `id` when that map is empty."""
    identify_by = concept_ref.concept.identify_by
    key = next(iter(identify_by), None) if identify_by else None
    return getattr(concept_ref, key if key is not None else "id")


def _fivm_registry(model: Any) -> set[str]:
    """The names of the views already registered for `model`, created empty on
    the model at first use and never cleared while the model lives."""
    registered = model.__dict__.get("_fivm_bridge_registered")
    if registered is None:
        registered = set()
        model._fivm_bridge_registered = registered
    return registered


def _model_map(model: Any, attribute: str) -> dict:
    found = model.__dict__.get(attribute)
    if found is None:
        found = {}
        setattr(model, attribute, found)
    return found


# --- The driver ---------------------------------------------------------------


def sync_fivm_bridge(model: Any, eligible_relations: set) -> None:
    """Register the views of `eligible_relations` not registered yet (or whose
    rules changed), then copy every view back into its relation's storage."""
    _note_eligible_set(model, eligible_relations)
    if not eligible_relations:
        return
    defining_rules = compute_sccs(model.datalog_rules)[1]
    registered = _fivm_registry(model)
    kept = set(eligible_relations)
    for relation in eligible_relations:
        rules = defining_rules.get(relation) or []
        try:
            if isinstance(relation, Relationship):
                _sync_boolean_relationship_bridge(model, relation, rules, registered)
            elif isinstance(relation, Property):
                _sync_weighted_property_bridge(model, relation, rules, registered)
            else:
                continue
        except (ValueError, duckdb.InvalidInputException) as refusal:
            # The view cannot keep these rules (the engine refused their SQL, or
            # the bridge cannot read them): the engine's evaluation keeps the
            # relation, as it would with the switch off.
            note_registration_refused(model, relation, rules, f"its view was refused: {refusal}")
            kept.discard(relation)
            continue
        stored = _stored_from_views(model)
        if not any(relation is r for r in stored):
            stored.append(relation)
    if len(kept) != len(eligible_relations):
        _note_eligible_set(model, kept)


def _note_eligible_set(model: Any, eligible_relations: set) -> None:
    """When the set of bridged relations changed since the last pass, have the
    catalog register the rules again and the engine evaluate every rule: the
    rules of a relation that left the bridge must be evaluated by the engine
    again, and those of one that joined it must stop being so."""
    previous = model.__dict__.get("_fivm_bridge_last_eligible")
    if previous is None and not eligible_relations:
        return
    previous = previous or ()
    same = len(previous) == len(eligible_relations) and all(
        any(p is r for r in previous) for p in eligible_relations
    )
    if same:
        return
    model._fivm_bridge_last_eligible = tuple(eligible_relations)
    for relation in previous:
        if not any(relation is r for r in eligible_relations):
            _release_storage(model, relation)
    state = compile_state_of(model)
    state.schema_changed()
    state.data_changed()


def _stored_from_views(model: Any) -> list:
    """The relations whose storage a view has written, until they leave the bridge."""
    return model.__dict__.setdefault("_fivm_bridge_stored", [])


def _release_storage(model: Any, relation: Any) -> None:
    """Empty the storage a view wrote for `relation`, which leaves the bridge: the
    engine derives it again in full. Its rows are the view's alone (rows a user
    wrote there gave way to the view), and the engine would keep rows it did not
    derive as stored facts, which no later change of the base rows takes back."""
    stored = _stored_from_views(model)
    if not any(relation is r for r in stored):
        return
    stored[:] = [r for r in stored if r is not relation]
    if isinstance(relation, Relationship) and isinstance(relation.mapped_to, JoinTable):
        table = relation.mapped_to.table_name
        with _written_as(model, table):
            model.con.execute(f"DELETE FROM {quote_identifier(table)};").fetchall()
        return
    concept = getattr(model, "_concepts", {}).get(getattr(relation, "source_concept_name", None))
    if concept is None:
        return
    column = getattr(relation, "column_name", None) or relation.name
    with _written_as(model, concept.table_name):
        model.con.execute(
            f"UPDATE {quote_identifier(concept.table_name)} SET {quote_identifier(column)} = NULL;"
        ).fetchall()


def _same_rules(first: tuple, second: tuple) -> bool:
    return len(first) == len(second) and all(a is b for a, b in zip(first, second, strict=True))


class _Registration:
    """Where the registration of one relation's view stands, kept on the model
    under the relation's view name (`_fivm_bridge_views`)."""

    def __init__(self, view: str, rules: tuple) -> None:
        self.view = view  # the engine's view: the base name, or it with a generation suffix
        self.rules = rules  # the rule objects it was registered for, in rule order
        self.created = False
        self.rules_added = 0  # base rules handed to the engine so far
        self.complete = False


def _registration(model: Any, base_name: str, rules: tuple, registered: set) -> _Registration:
    """The registration that keeps `base_name` for `rules`: the current one when its
    rules are still these, else a fresh one under a view name the engine lacks."""
    views = _model_map(model, "_fivm_bridge_views")
    current = views.get(base_name)
    if current is not None and _same_rules(current.rules, rules):
        return current
    if current is None and base_name in registered:
        # Registered before this record was kept: trust the engine's view as it is.
        current = _Registration(base_name, rules)
        current.created = current.complete = True
        views[base_name] = current
        return current
    generation = 1
    name = base_name
    while (current is not None and name == current.view) or _view_exists(model, name):
        generation += 1
        name = f"{base_name}~{generation}"
    fresh = _Registration(name, rules)
    views[base_name] = fresh
    return fresh


def _view_exists(model: Any, name: str) -> bool:
    try:
        model.con.execute(_VIEW_EXISTS_SQL, [name]).fetchall()
    except Exception:  # noqa: BLE001 - the engine refuses an unknown view's read
        return False
    return True


def _view_may_have_changed(model: Any, view: str, tables: tuple[str, ...]) -> bool:
    """Whether a write since the last evaluation may have changed `view` or the
    storage it is copied into: one of `tables`, or a table the view reads (the
    connection hands writes of those to it). The copy-back reads the whole
    view, so a pass that wrote none of them skips it."""
    written = compile_state_of(model).tables_written_since_evaluation()
    if written is None:
        return True
    if any(table.lower() in written for table in tables):
        return True
    target = view.lower()
    for table in written:
        found = first_row(model.con.execute("SELECT drev_fivm_views_for_table(?);", [table]))
        if any(str(name).lower() == target for name in (found[0] if found else None) or ()):
            return True
    return False


@contextmanager
def _written_as(model: Any, table: str) -> Iterator[None]:
    """Record the statements inside as a write of `table` alone.

    The connection records a statement it cannot place (a MERGE) as a write of
    every table, which would make the rule driver register the catalog again
    and evaluate every rule in every pass; the copy-back's target is known.
    """
    state = compile_state_of(model)
    kept = (state.rule_data_dirty, state.written_tables, set(state.shrunk_tables))
    if kept[1] is not None:
        kept = (kept[0], set(kept[1]), kept[2])
    yield
    state.rule_data_dirty, state.written_tables, state.shrunk_tables = kept
    state.table_written(table)


def _in_one_transaction(model: Any, statements: Any) -> None:
    """Run `statements()` between BEGIN and COMMIT on the model's connection; roll
    back and re-raise on failure, so neither the tables nor the views keep half."""
    con = model.con
    con.execute("BEGIN TRANSACTION;")
    try:
        statements()
    except BaseException:
        con.execute("ROLLBACK;")
        raise
    con.execute("COMMIT;")


def _feed_table(model: Any, view: str, table: str, payload_column: str | None = None) -> None:
    """Hand every row of `table` to the view `view` alone, in one statement: no
    other view over the table receives them again."""
    con = model.con
    columns = [row[1] for row in con.execute(_TABLE_INFO_SQL.format(_info(table))).fetchall()]
    values = ", ".join(f"CAST({quote_identifier(c)} AS VARCHAR)" for c in columns)
    payload = (
        "'true'"
        if payload_column is None
        else f"CAST({quote_identifier(payload_column)} AS VARCHAR)"
    )
    con.execute(
        f"SELECT drev_fivm_propagate({sql_string_literal(view)}, {sql_string_literal(table)}, "
        f"1, [{values}], {payload}) FROM {quote_identifier(table)};"
    ).fetchall()


_TABLE_INFO_SQL = "PRAGMA table_info({});"


def _info(table: str) -> str:
    # PRAGMA splits a bare name at its dots: a string holding the quoted name is one identifier.
    return sql_string_literal(quote_identifier(table))


# --- Boolean relationships ------------------------------------------------------


def _rule_head_aliases(rule: Any) -> tuple[Any, Any]:
    """The head's source alias and its target, of the rule's first consequence."""
    consequences = getattr(rule, "consequences", None) or [None]
    first = consequences[0]
    if isinstance(first, RelationshipCall) and len(first.args) == 2:
        return first.args[0], first.args[1]
    if not isinstance(first, PropertyReferenceCall):
        name = getattr(rule, "name", None)
        raise ValueError(
            f"FIVM bridge: rule '{name if name is not None else rule}' consequence is not a "
            "plain relationship call -- not eligible for the bridge (this should have been "
            "excluded by get_fivm_eligible_relations already)"
        )
    return first.prop_ref.concept_ref, first.target


def _compile_rule_body_sql(rule: Any) -> str:
    """The rule's body as a SELECT of the head's source key and target key."""
    source, target = _rule_head_aliases(rule)
    query = Query(rule.query.model, list(rule.query.filters))
    query.projections = [_pk_property(source), _pk_property(target)]
    return query.to_sql()


def _redirect_self_reference(sql: str, physical_table_name: str, fivm_view_name: str) -> str:
    """`sql` reading the view where it read the relation's own join table."""
    quoted_table = quote_identifier(physical_table_name)
    if quoted_table not in sql:
        raise ValueError(
            "FIVM bridge: expected the recursive rule's own compiled SQL to reference "
            f"{quoted_table} (its own physical join table) at least once, but it didn't -- "
            f"refusing to guess. Compiled SQL: {sql}"
        )
    return sql.replace(quoted_table, quote_identifier(fivm_view_name))


def _referenced_base_relations(rules: list, exclude: Any) -> set:
    """The join-table relationships the rules read, `exclude` left out."""
    found: set = set()
    for rule in rules:
        for prop, _kind in rule.body_properties:
            if prop is exclude or any(prop is seen for seen in found):
                continue
            if isinstance(prop, Relationship) and isinstance(
                getattr(prop, "mapped_to", None), JoinTable
            ):
                found.add(prop)
    return found


def _backfill_base_relation(
    model: Any, fivm_name: str, relation: Any, weight_col: str | None = None
) -> None:
    """Hand the rows the relation's bridge table already holds to the new view
    `fivm_name`, with their weights when `weight_col` is given. The table is
    not written: every column of every row stays as it was, and the views
    registered earlier over the table do not receive the rows a second time."""
    _feed_table(model, fivm_name, relation.mapped_to.table_name, weight_col or None)


def _sync_boolean_relationship_bridge(
    model: Any, relation: Any, rules: list, registered: set
) -> None:
    join = relation.mapped_to
    table = join.table_name
    base_name = _fivm_view_name(table)
    recursive = [rule for rule in rules if any(p is relation for p, _k in rule.body_properties)]
    base_rules = [rule for rule in rules if not any(rule is r for r in recursive)]
    state = _registration(model, base_name, tuple(rules), registered)
    if not state.complete:
        view = state.view
        # Everything that can fail before the engine hears of the view comes first.
        source, _target = _rule_head_aliases(recursive[0])
        identify_by = source.concept.identify_by
        key_type = (
            getattr(identify_by[next(iter(identify_by))], "sql_type", None) if identify_by else None
        ) or "VARCHAR"
        schema = (
            f"{quote_identifier(join.source_key)} {key_type}, "
            f"{quote_identifier(join.target_key)} {key_type}"
        )
        recursive_sql = _redirect_self_reference(_compile_rule_body_sql(recursive[0]), table, view)
        base_sqls = [_compile_rule_body_sql(rule) for rule in base_rules]
        con = model.con
        if not state.created:
            con.execute(_CREATE_BOOLEAN_SQL, [view, schema, recursive_sql]).fetchall()
            state.created = True
        for sql in base_sqls[state.rules_added :]:
            con.execute(_ADD_RULE_SQL, [view, sql]).fetchall()
            state.rules_added += 1
        bases = _referenced_base_relations(rules, relation)
        _in_one_transaction(
            model, lambda: [_backfill_base_relation(model, view, base) for base in bases]
        )
        state.complete = True
        registered.add(base_name)
    elif not _view_may_have_changed(model, state.view, (table,)):
        return
    _copy_back_relationship(model, join, state.view)


def _copy_back_relationship(model: Any, join: Any, view: str) -> None:
    """Make the bridge table hold exactly the view's pairs, in one statement.

    Only the difference is written: pairs the view no longer holds are deleted,
    new pairs inserted, and the rows that stay keep every column they have. A
    single MERGE reads the view once (its read-out costs the view's size; the
    view holds each pair once) and is atomic: a failure leaves the table as it
    was.
    """
    table = quote_identifier(join.table_name)
    src, tgt = quote_identifier(join.source_key), quote_identifier(join.target_key)
    with _written_as(model, join.table_name):
        model.con.execute(
            f"MERGE INTO {table} USING (SELECT {src}, {tgt} FROM drev_fivm_view(?)) AS v "
            f"ON {table}.{src} = v.{src} AND {table}.{tgt} = v.{tgt} "
            f"WHEN NOT MATCHED BY TARGET THEN INSERT ({src}, {tgt}) VALUES (v.{src}, v.{tgt}) "
            "WHEN NOT MATCHED BY SOURCE THEN DELETE;",
            [view],
        )


# --- Weighted properties ----------------------------------------------------------


def _text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _matching_keys(model: Any, base_rule: Any) -> list:
    """The keys of the rows the base rule's filter selects, in result order."""
    consequence = base_rule.consequences[0]
    query = Query(base_rule.query.model, list(base_rule.query.filters))
    query.projections = [_pk_property(consequence.prop_ref.concept_ref)]
    return [row[0] for row in model.con.execute(query.to_sql()).fetchall()]


def _seed_constant_base_rule(
    model: Any, fivm_name: str, base_rule: Any, keys: list | None = None
) -> None:
    """Hand the view its base rule's constant for each key the rule selects
    (`keys` when the caller found them already)."""
    payload = _text(base_rule.consequences[0].target)
    op = 1
    for key in _matching_keys(model, base_rule) if keys is None else keys:
        model.con.execute(_SEED_SQL, [fivm_name, fivm_name, op, [_text(key)], payload]).fetchall()


def _apply_constant_base_rules_to_column(
    model: Any,
    base_rules: list,
    node_table: str,
    pk_col: str,
    prop_col: str,
    semiring_name: str,
    view: str | None = None,
    keys: list | None = None,
) -> None:
    """Add each base rule's constant to its keys' column by the semiring's sum.

    The view's value for a seeded key already holds its seed. Under tropical
    adding it again changes nothing (min is idempotent); under real it would
    count twice, so with `view` given the constant goes only to keys the view
    holds no row for (a seed the connection could not hand over). `keys`, when
    given, holds each base rule's matching keys, found before a transaction
    began (compiling a rule's filter may synchronise the catalog).
    """
    col = quote_identifier(prop_col)
    if semiring_name == "tropical":
        set_sql, zero = f"{col} = LEAST(COALESCE({col}, ?), ?)", math.inf
    else:
        set_sql, zero = f"{col} = COALESCE({col}, ?) + ?", 0.0
    unseeded = semiring_name != "tropical" and view is not None
    found = keys if keys is not None else [_matching_keys(model, rule) for rule in base_rules]
    for rule, matching in zip(base_rules, found, strict=True):
        if not matching:
            continue
        placeholders = ", ".join("?" for _ in matching)
        where = f"{quote_identifier(pk_col)} IN ({placeholders})"
        params = [zero, rule.consequences[0].target, *matching]
        if unseeded:
            where += (
                f" AND {quote_identifier(pk_col)} NOT IN (SELECT fivm.pk_val FROM "
                "(SELECT * FROM drev_fivm_view(?)) AS fivm(pk_val, payload))"
            )
            params.append(view)
        model.con.execute(
            f"UPDATE {quote_identifier(node_table)} SET {set_sql} WHERE {where};", params
        )


def _sync_weighted_property_bridge(model: Any, p: Any, rules: list, registered: set) -> None:
    info = _weighted_eligibility_info(model, p, rules)
    if info is None:
        return
    node_table = info["concept"].table_name
    pk_col = info["pk_name"]
    prop_col = getattr(p, "column_name", None) or p.name
    structural = info["structural_relation"]
    join = structural.mapped_to
    edge_table, src_key, tgt_key = join.table_name, join.source_key, join.target_key
    weight_col, semiring_name = info["weight_col"], info["semiring_name"]
    base_name = _fivm_property_view_name(node_table, p.name)
    base_rules = info["base_rules"]
    state = _registration(model, base_name, tuple(rules), registered)
    if not state.complete:
        view = state.view
        con = model.con
        if not state.created:
            schema = f"{quote_identifier(pk_col)} {info['pk_sql_type']}"
            recursive_sql = (
                f"SELECT e.{quote_identifier(tgt_key)} FROM {quote_identifier(view)} AS p1 "
                f"JOIN {quote_identifier(edge_table)} AS e "
                f"ON e.{quote_identifier(src_key)} = p1.{quote_identifier(pk_col)}"
            )
            con.execute(
                _CREATE_WEIGHTED_SQL, [view, schema, recursive_sql, semiring_name]
            ).fetchall()
            state.created = True

        seeds = [_matching_keys(model, rule) for rule in base_rules]

        def feed() -> None:
            for rule, keys in zip(base_rules, seeds, strict=True):
                _seed_constant_base_rule(model, view, rule, keys)
            _backfill_base_relation(model, view, structural, weight_col=weight_col)

        # Seeds and rows go in together or not at all: a retry starts from an empty view.
        _in_one_transaction(model, feed)
        _record_weighted_meta(model, base_name, view, p, info, edge_table, node_table, pk_col)
        state.complete = True
        registered.add(base_name)
    elif not _view_may_have_changed(model, state.view, (node_table, edge_table)):
        return
    _sync_back_column(model, state.view, base_rules, node_table, pk_col, prop_col, semiring_name)


def _record_weighted_meta(
    model: Any,
    base_name: str,
    view: str,
    p: Any,
    info: dict,
    edge_table: str,
    node_table: str,
    pk_col: str,
) -> None:
    """Tell the connection how to keep `view` current: one weighted entry for the
    view and one reseed entry per base rule. Entries of the views that kept this
    property before (under other rules) are left in place: those views still
    exist and the connection keeps feeding them, as it does all views."""
    weighted = _model_map(model, "_fivm_weighted_bridge_meta")
    entries = weighted.setdefault(edge_table.lower(), [])
    if not any(entry.get("fivm_name") == view for entry in entries):
        entries.append({"fivm_name": view, "weight_col": info["weight_col"]})
    reseed = _model_map(model, "_fivm_base_rule_reseed_meta")
    listed = reseed.get(node_table.lower(), [])
    if any(entry.get("fivm_name") == view for entry in listed):
        return
    for rule in info["base_rules"]:
        reseed.setdefault(node_table.lower(), []).append(
            {
                "fivm_name": view,
                "pk_col": pk_col,
                "filter_literal": _base_rule_filter_literal(p, rule),
                "payload": rule.consequences[0].target,
            }
        )


def _sync_back_column(
    model: Any,
    view: str,
    base_rules: list,
    node_table: str,
    pk_col: str,
    prop_col: str,
    semiring_name: str,
) -> None:
    """Make the property's column equal the view plus its base rules' constants,
    in one transaction; the concept's rows and their other columns stay."""
    table, col, pk = (
        quote_identifier(node_table),
        quote_identifier(prop_col),
        quote_identifier(pk_col),
    )

    keys = [_matching_keys(model, rule) for rule in base_rules]

    def statements() -> None:
        model.con.execute(f"UPDATE {table} SET {col} = NULL;")
        model.con.execute(
            f"UPDATE {table} SET {col} = fivm.payload FROM (SELECT * FROM drev_fivm_view(?)) "
            f"AS fivm(pk_val, payload) WHERE {table}.{pk} = fivm.pk_val;",
            [view],
        )
        _apply_constant_base_rules_to_column(
            model, base_rules, node_table, pk_col, prop_col, semiring_name, view, keys
        )

    with _written_as(model, node_table):
        _in_one_transaction(model, statements)
