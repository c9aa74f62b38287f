"""Relationship facts: ``Order.new(...).customer(Customer.new(...))`` and ``knows(a, b)``.

A relationship fact links a source entity to a target entity (or a value):

- from a DataFrame, when an end is a column of `model.data(df)`, a lookup keyed
  by one, or a pandas Series: one statement over every frame row, an end
  given by a single entity then standing for that entity on every row;
- from single entities otherwise: one statement per fact.

A foreign key is written by an UPDATE of the table that holds it, a bridge by
INSERT OR IGNORE; every edge is reported to the engine's graph cache in both
directions. An end whose entity cannot be named is refused, not skipped.

>>> model.define(Order.new(id=1).customer(Customer.lookup(code="C1")))  # doctest: +SKIP
"""

from __future__ import annotations

from typing import Any

from korvo_duckdb.compiler.utils import get_pk_column
from korvo_duckdb.concept import Concept
from korvo_duckdb.concept_helpers import ConceptReference, EntityCreation
from korvo_duckdb.expression import RelationshipCall, is_ternary_relationship
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.loader_claims import (
    LookupClaim,
    claim,
    claim_lookup,
    names_nothing,
    relationship_text,
)
from korvo_duckdb.loader_entity import queue_bridge_rows
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    as_python_scalar,
    bind_value,
    bound_condition,
    edge_names_sql,
    execute_bound,
    quote_identifier,
    sync_edge_cache,
)
from korvo_duckdb.loader_keys import identity_fields, names_identity, stored_key_sql
from korvo_duckdb.loader_links import (
    column_end,
    guard_end,
    keyed_end,
    lookup_end,
    write_frame_bridge_rows,
    write_frame_foreign_keys,
    write_frame_value_rows,
)
from korvo_duckdb.loader_rows import _source_of, is_lookup_reference
from korvo_duckdb.property import Property
from korvo_duckdb.relationship import (
    ForeignKey,
    JoinTable,
    bridge_endpoint_key_sql,
    is_flag_in_bridge,
)
from korvo_duckdb.storage_mapping import TERNARY_MIDDLE_COLUMN

__all__ = ["MockFact", "link_table_of", "relationship_call_ends"]


class MockFact:
    """A relationship call seen as a relationship fact: name, source and target.

    A ternary relationship's call names (source, middle, target); its middle
    participant is kept apart, in `_middle`.
    """

    def __init__(self, call: Any) -> None:
        args = tuple(call.args)
        self.relationship = call.rel
        self.relationship_name = call.rel.name
        self._middle = None
        if len(args) == 3 and is_ternary_relationship(call.rel):
            self._middle = args[1]
            args = (args[0], args[2])
        self._source = args[0] if args else None
        self._target = args[1] if len(args) >= 2 else None
        self._args = args
        self.arity = len(args)


# ----------------------------------------------------------------------
# Finding the relationship and the ends' concepts
# ----------------------------------------------------------------------


def _end_concept(endpoint: Any) -> Any:
    fields = getattr(endpoint, "__dict__", {})
    for name in ("concept", "_concept"):
        if fields.get(name) is not None:
            return fields[name]
    if type(endpoint) is Concept:
        return endpoint
    return None


def _find_relationship(concept: Any, name: Any) -> Any:
    for owner in (concept, *(getattr(concept, "extends", None) or ())):
        found = (getattr(owner, "properties", None) or {}).get(str(name))
        if found is not None:
            return found
    return None


def _describe(fact: Any) -> str:
    return relationship_text(fact.relationship_name)


def _refuse_non_member(rel: Any, target: Any) -> None:
    members = getattr(rel, "_union_members", None) or {}
    name = getattr(target, "_concept_name", None)
    if name not in members:
        shown = "None" if name is None else repr(name)
        raise ValueError(
            f"{str(rel.name)!r} is a union-typed relationship over {sorted(members)!r} -- "
            f"{shown} is not one of its declared members"
        )


# ----------------------------------------------------------------------
# Single entities
# ----------------------------------------------------------------------


def _literal_key_sql(model: Any, concept: Any, endpoint: Any, what: str) -> str | None:
    """The SQL of the key of the one entity `endpoint` names, None when it names none
    (a missing value: the fact states no link), or a ValueError.

    Every entity named is claimed: a key or identity lookup is written as given
    and checked once the load's writes are done; a lookup by other fields is
    resolved by the write, and checked now.
    """
    if is_lookup_reference(endpoint):
        fields = endpoint.lookup_fields
        if any(names_nothing(value) for value in fields.values()):
            return None
        claim_lookup(model, concept, fields, f"{what} names")
        if names_identity(concept, fields):
            return stored_key_sql(concept, {f: bind_value(v) for f, v in fields.items()})
        table = quote_identifier(concept.table_name)
        conditions = " AND ".join(
            bound_condition(f"{table}.{quote_identifier(f)}", v) for f, v in fields.items()
        )
        key = f"{table}.{quote_identifier(get_pk_column(concept))}"
        return f"(SELECT {key} FROM {table} WHERE {conditions})"
    given = getattr(endpoint, "__dict__", {}).get("_properties")
    if given is not None:
        parts = {}
        for field in identity_fields(concept):
            value = as_python_scalar(given.get(field))
            if not isinstance(value, _WRITABLE_SCALARS):
                raise ValueError(
                    f"{what}: the {concept._concept_name}.new(...) at one end has no literal "
                    f"{field!r}, so there is no key to write. Pass {field}=... to it."
                )
            parts[field] = value
        # The load creates the entity (`nested_creations`): the claim holds once it has.
        claim(model, [LookupClaim(concept, parts, f"{what} names")])
        return stored_key_sql(concept, {f: bind_value(v) for f, v in parts.items()})
    if names_nothing(endpoint):
        return None
    value = as_python_scalar(endpoint)
    if isinstance(value, _WRITABLE_SCALARS):
        claim(model, [LookupClaim(concept, None, f"{what} names", key=value)])
        return bind_value(value)
    raise ValueError(
        f"{what}: an end given as {type(endpoint).__name__} names no single "
        f"{getattr(concept, '_concept_name', 'entity')}. Give Concept.lookup(...), "
        "Concept.new(...) with its identity, or a key value."
    )


def _write_literal(model: Any, fact: Any, rel: Any, mapping: Any, source: Any, target: Any) -> None:
    what = _describe(fact)
    # Every participant is named (and claimed) before a missing one drops the fact:
    # a lookup that names no single entity is refused whatever else the fact gives.
    source_key = _literal_key_sql(model, source, fact._source, what)
    if target is None:
        if source_key is not None:
            _write_literal_value(model, fact, rel, mapping, source, source_key)
        return
    target_key = _literal_key_sql(model, target, fact._target, what)
    middle_key = None
    if isinstance(mapping, JoinTable) and _is_ternary_fact(fact):
        middle_key = _literal_key_sql(model, _middle_concept(model, rel), fact._middle, what)
        if middle_key is None:
            return  # the fact names no middle participant: it states nothing
    if source_key is None or target_key is None:
        return
    source_table = quote_identifier(source.table_name)
    source_pk = quote_identifier(get_pk_column(source))
    target_table = quote_identifier(target.table_name)
    target_pk = quote_identifier(get_pk_column(target))
    if isinstance(mapping, ForeignKey):
        column = quote_identifier(mapping.column_name)
        if getattr(rel, "_is_union_typed", False):
            _refuse_non_member(rel, target)
            execute_bound(
                model.con,
                f"UPDATE {source_table} SET {column} = CAST({target_key} AS VARCHAR) "
                f"WHERE {source_pk} = {source_key};",
            ).fetchall()
            return
        if _fk_on_source(rel):
            execute_bound(
                model.con,
                f"UPDATE {source_table} SET {column} = {target_key} "
                f"WHERE {source_pk} = {source_key};",
            ).fetchall()
            columns = (source.table_name, get_pk_column(source), mapping.column_name)
        else:
            execute_bound(
                model.con,
                f"UPDATE {target_table} SET {column} = {source_key} "
                f"WHERE {target_pk} = {target_key};",
            ).fetchall()
            columns = (target.table_name, mapping.column_name, get_pk_column(target))
        _report_literal_edges(model, source_key, target_key, columns)
        return
    if isinstance(mapping, JoinTable):
        source_value = bridge_endpoint_key_sql(
            source_key, source._concept_name, bool(getattr(mapping, "source_qualified", False))
        )
        target_value = bridge_endpoint_key_sql(
            target_key, target._concept_name, bool(getattr(mapping, "target_qualified", False))
        )
        if middle_key is not None:
            extra = ((TERNARY_MIDDLE_COLUMN, f"CAST(({middle_key}) AS VARCHAR)"),)
        else:
            value_column = getattr(rel, "value_column_name", None) if rel.value_type else None
            extra = _bridge_extra_columns(fact, mapping, value_column, ends=2)
        queue_bridge_rows(model, [(mapping, None, source_value, target_value, True, extra)])
        return
    raise ValueError(f"{what} has no storage this loader can write ({type(mapping).__name__}).")


def _is_ternary_fact(fact: Any) -> bool:
    return getattr(fact, "_middle", None) is not None


def _middle_concept(model: Any, rel: Any) -> Any:
    """The concept of a ternary relationship's middle participant."""
    name = rel.concepts_and_roles[1][0]
    concept = model._concepts.get(name)
    if concept is None:
        raise ValueError(f"relationship {str(rel.name)!r} relates {name!r}, which is not declared.")
    return concept


def _write_literal_value(
    model: Any, fact: Any, rel: Any, mapping: Any, source: Any, source_key: str
) -> None:
    """A relationship to a value, or a unary one (a flag), for one source entity."""
    table = quote_identifier(source.table_name)
    source_pk = quote_identifier(get_pk_column(source))
    flag = getattr(fact, "arity", 2) == 1
    if isinstance(mapping, JoinTable) and flag:
        # A flag kept beside a table the library does not own: its row is the flag.
        queue_bridge_rows(model, [(mapping, None, source_key, "TRUE", False)])
        return
    if isinstance(mapping, JoinTable):
        if fact._target is None:
            raise ValueError(f"{_describe(fact)} needs a value as its second argument.")
        if getattr(mapping, "index_keys", None):
            # The value comes last, after one value per index role.
            extra = _bridge_extra_columns(fact, mapping, None, ends=1)
            value = bind_value(fact._args[-1])
            queue_bridge_rows(model, [(mapping, None, source_key, value, False, extra)])
            return
        value = bind_value(fact._target)
        queue_bridge_rows(model, [(mapping, None, source_key, value, False)])
        return
    value = "TRUE" if flag else bind_value(fact._target)
    column = quote_identifier(getattr(rel, "column_name", None) or str(rel.name))
    execute_bound(
        model.con, f"UPDATE {table} SET {column} = {value} WHERE {source_pk} = {source_key};"
    ).fetchall()


def _bridge_extra_columns(
    fact: Any,
    mapping: Any,
    value_column: Any,
    ends: int,
    render: Any = bind_value,
    value_as_target: bool | None = None,
) -> tuple:
    """The (column, value SQL) pairs a call gives a bridge beyond its two key columns.

    A call names its concepts (`ends` of them; a value bridge's one), then a
    value per index role in the reading's order, then the value, if the bridge
    keeps one in a column of its own (`value_column`) or as its target. Each
    value is written as `render` gives it (a bound literal unless told).
    """
    args = tuple(getattr(fact, "_args", None) or (fact._source, fact._target))
    index_keys = list(getattr(mapping, "index_keys", None) or [])
    columns = [*index_keys, value_column] if value_column else index_keys
    if value_as_target is None:
        value_as_target = ends == 1
    value_as_target = int(value_as_target)
    expected = ends + len(columns) + value_as_target
    if len(args) != expected:
        roles = ", ".join(str(key) for key in index_keys) or "none"
        raise ValueError(
            f"{_describe(fact)} takes {expected} arguments (its concepts, one value per index "
            f"role ({roles}){', then the value' if value_column or value_as_target else ''}); "
            f"{len(args)} were given."
        )
    values = args[ends : ends + len(columns)]
    return tuple(
        (str(column), render(value)) for column, value in zip(columns, values, strict=True)
    )


def _report_literal_edges(model: Any, source_key: str, target_key: str, columns: tuple) -> None:
    table, first_column, second_column = columns
    for start, end, names in (
        (source_key, target_key, edge_names_sql(table, first_column, second_column)),
        (target_key, source_key, edge_names_sql(table, second_column, first_column)),
    ):
        sync_edge_cache(
            model,
            f"SELECT drev_add_edge({names}, CAST(({start}) AS VARCHAR), CAST(({end}) AS VARCHAR))",
            None,
        )


def _fk_on_source(rel: Any) -> bool:
    return type(rel) is Property or bool(getattr(rel, "fk_on_source", False))


def _link_table(rel: Any, mapping: Any, source: Any, target: Any) -> str:
    """The table a link of `rel` is written to: its bridge, or the table holding its key column."""
    bridge = getattr(mapping, "table_name", None)
    if bridge:
        return bridge
    return (source if _fk_on_source(rel) else target).table_name


# ----------------------------------------------------------------------
# DataFrames
# ----------------------------------------------------------------------


# Ends that name entities: their `wrapper` would be a property lookup.
_ENTITY_ENDS = frozenset({Concept, ConceptReference, EntityCreation})


def _frame_value(endpoint: Any) -> Any:
    """What of an end reads a frame: its first lookup value, or itself as a column or Series."""
    if is_lookup_reference(endpoint):
        return next(iter(endpoint.lookup_fields.values()))
    if isinstance(endpoint, pd.Series) or (
        type(endpoint) not in _ENTITY_ENDS and hasattr(endpoint, "wrapper")
    ):
        return endpoint
    return None


def _frame_columns(model: Any, fact: Any) -> tuple:
    """(wrapper, column of each Series or column reference) of the fact's frame, or (None, {}).

    Index values and the value may read the frame too, as the ends do.
    """
    values = []
    endpoints = tuple(getattr(fact, "_args", None) or (fact._source, fact._target))
    if getattr(fact, "_middle", None) is not None:
        endpoints = (*endpoints, fact._middle)
    for endpoint in endpoints:
        if is_lookup_reference(endpoint):
            values.extend(endpoint.lookup_fields.values())
        elif _frame_value(endpoint) is not None:
            values.append(endpoint)
    series = [value for value in values if isinstance(value, pd.Series)]
    columns = [value for value in values if hasattr(value, "wrapper")]
    if series and columns:
        raise ValueError(
            f"{_describe(fact)} mixes pandas Series with columns of model.data(df); give both "
            "ends from one frame."
        )
    if columns:
        return columns[-1].wrapper, {id(value): value.name for value in columns}
    if not series:
        return None, {}
    data: dict = {}
    names: dict = {}
    for position, value in enumerate(series):
        default = "source_id" if _series_of(fact._source, value) else "target_id"
        if not _series_of(fact._source, value) and not _series_of(fact._target, value):
            default = f"value_{position}"
        name = str(value.name) if value.name else default
        while name in data:
            name = f"{name}_{position}"
        data[name] = value
        names[id(value)] = name
    return model.data(pd.DataFrame(data)), names


def _series_of(endpoint: Any, series: Any) -> bool:
    if endpoint is series:
        return True
    fields = getattr(endpoint, "__dict__", {}).get("lookup_fields") or {}
    return any(value is series for value in fields.values())


def _frame_end(model: Any, view: str, concept: Any, endpoint: Any, names: dict, what: str) -> Any:
    if is_lookup_reference(endpoint):
        return lookup_end(view, concept, endpoint.lookup_fields, lambda v: names.get(id(v)))
    column = names.get(id(endpoint))
    if column is not None:
        return column_end(view, concept, column)
    key = _literal_key_sql(model, concept, endpoint, what)
    if key is None:
        # One missing entity on every row: no row states the fact.
        end = keyed_end(view, concept, "NULL", [])
        end.present_sql = "FALSE"
        return end
    return keyed_end(view, concept, key, [])


def _write_frame(
    model: Any, fact: Any, rel: Any, mapping: Any, source: Any, target: Any, wrapper: Any,
    names: dict,
) -> None:  # fmt: skip
    what = _describe(fact)
    view, _df = _source_of(model, wrapper)
    source_end = _frame_end(model, view, source, fact._source, names, what)

    def render(value: Any) -> str:
        # A value the frame holds is read from its row; any other is a literal.
        column = names.get(id(value))
        return bind_value(value) if column is None else f"{view}.{quote_identifier(column)}"

    if target is None:
        if not isinstance(mapping, JoinTable) and getattr(fact, "arity", 2) == 1:
            # a flag kept in its concept's column: every entity the frame names holds it
            guard_end(model, view, source_end, what, source.table_name)
            table = quote_identifier(source.table_name)
            column = quote_identifier(getattr(rel, "column_name", None) or str(rel.name))
            execute_bound(
                model.con,
                f"UPDATE {table} SET {column} = TRUE FROM {view} WHERE "
                f"{source_end.match(table)} AND {source_end.present_sql};",
            ).fetchall()
            return
        if not isinstance(mapping, JoinTable):
            raise ValueError(f"{what}: loading a relationship to a value from a DataFrame needs "
                             "a property fact instead, e.g. Item.lookup(id=df.id).tags(df.tag).")  # fmt: skip
        if is_flag_in_bridge(rel):
            # every entity the frame names now holds the flag: its row says so
            guard_end(model, view, source_end, what, mapping.table_name)
            write_frame_value_rows(
                model, mapping, view, source_end, ((mapping.target_key, "TRUE"),)
            )
            return
        extra = _bridge_extra_columns(
            fact, mapping, mapping.target_key, ends=1, render=render, value_as_target=False
        )
        guard_end(model, view, source_end, what, mapping.table_name)
        write_frame_value_rows(model, mapping, view, source_end, extra)
        return
    target_end = _frame_end(model, view, target, fact._target, names, what)
    for end in (source_end, target_end):
        guard_end(model, view, end, what, _link_table(rel, mapping, source, target))
    if isinstance(mapping, ForeignKey):
        if getattr(rel, "_is_union_typed", False):
            _refuse_non_member(rel, target)
            table = quote_identifier(source.table_name)
            execute_bound(
                model.con,
                f"UPDATE {table} SET {quote_identifier(mapping.column_name)} = "
                f"CAST({target_end.key_sql} AS VARCHAR) FROM {view} WHERE "
                f"{source_end.match(table)} AND {source_end.present_sql};",
            ).fetchall()
            return
        write_frame_foreign_keys(model, _fk_on_source(rel), mapping, view, source_end, target_end)
        return
    if isinstance(mapping, JoinTable):
        if _is_ternary_fact(fact):
            middle = _frame_end(model, view, _middle_concept(model, rel), fact._middle, names, what)
            guard_end(model, view, middle, what, mapping.table_name)
            extra = ((TERNARY_MIDDLE_COLUMN, f"CAST(({middle.key_sql}) AS VARCHAR)"),)
            # A row missing its middle participant states no fact, as one missing an end.
            also: tuple = (middle,)
        else:
            value_column = getattr(rel, "value_column_name", None) if rel.value_type else None
            extra = _bridge_extra_columns(fact, mapping, value_column, ends=2, render=render)
            also = ()
        write_frame_bridge_rows(
            model, mapping, view, source_end, target_end, extra=extra, also_present=also
        )
        return
    raise ValueError(f"{what} has no storage this loader can write ({type(mapping).__name__}).")


def relationship_call_ends(model: Any, call: Any) -> list[tuple[Any, Any]]:
    """(concept, end) of each participant of a relationship call between concepts, in the
    order source, middle (a ternary's), target; [] for a relationship to a value."""
    fact = MockFact(call)
    rel = call.rel
    target_name = getattr(rel, "target_concept_name", None)
    if target_name is None or fact._target is None:
        return []
    source = _end_concept(fact._source)
    if source is None:
        source = model._concepts.get(rel.source_concept_name)
    target = _end_concept(fact._target)
    if target is None:
        target = model._concepts.get(target_name)
    ends = [(source, fact._source), (target, fact._target)]
    if _is_ternary_fact(fact):
        ends.insert(1, (_middle_concept(model, rel), fact._middle))
    return [(concept, end) for concept, end in ends if concept is not None]


# ----------------------------------------------------------------------
# The entry
# ----------------------------------------------------------------------


def _resolved(model: Any, fact: Any) -> tuple:
    """(relationship, storage mapping, source concept, target concept or None) of a fact."""
    declared = getattr(fact, "relationship", None)
    source = _end_concept(fact._source)
    if source is None and declared is not None:
        source = model._concepts.get(declared.source_concept_name)
    if source is None:
        raise ValueError(f"{_describe(fact)}: its source names no concept.")
    rel = _find_relationship(source, fact.relationship_name)
    if rel is None:
        rel = declared
    if rel is None:
        raise ValueError(
            f"{_describe(fact)}: {source._concept_name} has no relationship of that name."
        )
    target_name = getattr(rel, "target_concept_name", None)
    target = None
    if target_name is not None:
        target = _end_concept(fact._target)
        if target is None:
            target = model._concepts.get(target_name)
    bridge_for = getattr(rel, "bridge_for", None)
    mapping = bridge_for(source._concept_name) if bridge_for is not None else rel.mapped_to
    return rel, mapping, source, target


def link_table_of(model: Any, call: Any) -> str | None:
    """The table a relationship call writes its links to, or None when it names none."""
    try:
        rel, mapping, source, target = _resolved(model, MockFact(call))
    except ValueError:
        return None
    if target is None and not getattr(mapping, "table_name", None):
        return source.table_name
    return _link_table(rel, mapping, source, target if target is not None else source)


def _load_relationship_fact(
    model: Any, rule: Any, concept_df: dict, concept_literal_rows: dict
) -> None:
    """Write one relationship fact or relationship call; refuse one that names no entity."""
    fact = MockFact(rule) if type(rule) is RelationshipCall else rule
    rel, mapping, source, target = _resolved(model, fact)
    # A target given as None names no entity: the fact states nothing (below).
    has_target = getattr(rel, "target_concept_name", None) is not None
    if has_target and fact._target is None and getattr(fact, "arity", 1) < 2:
        raise ValueError(f"{_describe(fact)} needs a target as its second argument.")
    wrapper, names = _frame_columns(model, fact)
    if wrapper is not None:
        _write_frame(model, fact, rel, mapping, source, target, wrapper, names)
    else:
        _write_literal(model, fact, rel, mapping, source, target)
