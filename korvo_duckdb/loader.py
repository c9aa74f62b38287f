"""`load_facts`: the bulk loader behind a model's `define` of plain facts.

New entities (`Concept.new(...)`) and property definitions are collected per
concept and written first, one statement per table and column set; then the
facts that link or update existing entities (relationship facts, property
calls with a target) are applied, so they find the entities the same call
created. The whole load is one transaction (joining the caller's when one is
open): a fact that fails leaves nothing of the load behind, so no entity is
ever read without its relationships. Edges for the engine's graph cache are
reported once the writes are committed; then the model's rules settle, once
for the whole load.

>>> load_facts(model, (Person.new(id=1, name="Ada"), Person.new(id=2, name="Bo")))  # doctest: +SKIP
"""

from __future__ import annotations

import contextlib
import math
import re
from collections.abc import Iterable, Iterator
from decimal import Decimal
from typing import Any

from korvo_duckdb.compile_state import compile_state_of
from korvo_duckdb.compiler.traversal_cache import reset_traversal_cache as _reset_traversal_cache
from korvo_duckdb.concept_helpers import EntityCreation, PropertyFact, RelationshipFact
from korvo_duckdb.connection_lock import changes_sent_of, settling_once_of, statement_lock_of
from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from korvo_duckdb.heavy_modules import pandas as pd
from korvo_duckdb.interrupts import CommittedInterrupt
from korvo_duckdb.loader_claims import load_checks, settle_claims
from korvo_duckdb.loader_entity import (
    _load_entity_creation,
    record_data_source,
    write_deferred_bridges,
)
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    DISTINCT_SOURCED_ROWS,
    FRAME_SOURCES,
    PASSED_FRAME_CHECKS,
    as_python_scalar,
    bound_values_scope,
    get_concept_class,
    run_edge_reports,
)
from korvo_duckdb.loader_keys import identity_fields
from korvo_duckdb.loader_property import (
    _load_property_definition,
    _load_property_reference_call,
    write_literal_links,
)
from korvo_duckdb.loader_relation import _load_relationship_fact
from korvo_duckdb.loader_rows import execute_concept_insertions as _execute_concept_insertions
from korvo_duckdb.property import PropertyDefinition
from korvo_duckdb.property_schema import stored_column_type
from korvo_duckdb.relationship import locked_transaction
from korvo_duckdb.sql_text import INTEGER_SQL_TYPES
from korvo_duckdb.storage_mapping import inside_transaction
from korvo_duckdb.types import raise_unfit_value, resolve_sql_type, shown_value, value_misfit

__all__ = [
    "get_concept_class",
    "load_facts",
    "with_nested_creations",
    "property_label",
    "refuse_unfit_value",
    "refuse_unfit_values",
]


def load_facts(model: Any, rules: Iterable[Any]) -> None:
    """Handles bulk literal loading and relationship updates for Model.define()."""
    # Read twice below: a one-shot iterator would leave the second pass empty.
    stated = list(rules)
    _refuse_keyless_entities(stated)
    facts = with_nested_creations(stated)
    refuse_unfit_values(facts)
    # The values bound by the load's statements live until its edge reports ran.
    # The statement lock is held over the whole load, from its first look at the
    # load state kept on the model: a load in another thread that saw that state
    # would take this load for its outer one and run outside any transaction,
    # with its statements' results open to other threads; it waits instead.
    # Rules settle once, after the load's writes are committed and its edges
    # reported, rather than before each of its statements.
    with statement_lock_of(model.con), bound_values_scope(), settling_once_of(model.con):
        with _fact_load(model) as bridge_writes:
            _load(model, facts, bridge_writes)
        compile_state_of(model).rules_changed()


def with_nested_creations(facts: list) -> list:
    """`facts` with every `Concept.new(...)` given as another fact's entity made a fact too.

    ``Person.new(id=1, employer=Company.new(code="X"))`` and
    ``knows(Person.new(id=1), Person.new(id=2))`` name entities the load is to
    create: written as keys alone, they would be links to nothing. Each is
    created once, before the facts that name it, as if stated on its own.
    """
    seen = {id(fact) for fact in facts}
    nested: list = []

    def note(value: Any) -> None:
        if type(value) is EntityCreation and id(value) not in seen and _keyed(value):
            seen.add(id(value))
            nested.append(value)
            for inner in value._properties.values():
                note(inner)

    for fact in facts:
        if type(fact) is EntityCreation:
            for value in fact._properties.values():
                note(value)
        elif type(fact) is RelationshipCall:
            for value in fact.args:
                note(value)
        elif isinstance(fact, RelationshipFact):
            note(fact._source)
            note(fact._target)
        elif isinstance(fact, PropertyReferenceCall):
            target = fact.target
            for value in target if isinstance(target, tuple) else (target,):
                note(value)
    return [*nested, *facts]


def _keyed(creation: Any) -> bool:
    """Whether a `Concept.new(...)` gives its whole identity as literal values: one that
    does not names no one entity, and is refused where it is used."""
    given = creation._properties
    for field in identity_fields(creation._concept):
        value = as_python_scalar(given.get(field))
        if not isinstance(value, _WRITABLE_SCALARS):
            return False
    return True


def _load(model: Any, facts: list, bridge_writes: list) -> None:
    """Write the facts: new entities and property values first, then links and updates."""
    concept_df: dict = {}
    concept_literal_rows: dict = {}
    for fact in facts:
        if isinstance(fact, EntityCreation):
            _load_entity_creation(model, fact, concept_df, concept_literal_rows)
        elif isinstance(fact, PropertyDefinition):
            _load_property_definition(model, fact, concept_df, concept_literal_rows)
        elif type(fact) is PropertyFact:
            value = fact.value
            if hasattr(value, "wrapper"):
                _record_source(concept_df, fact.entity_creation._concept, value.wrapper)
    _execute_concept_insertions(model, concept_df, concept_literal_rows)
    _write_bridges(model, bridge_writes)
    links: dict = {}
    for fact in facts:
        if isinstance(fact, RelationshipFact) or type(fact) is RelationshipCall:
            # The facts kept so far are written first, in the order given.
            write_literal_links(model, links)
            links.clear()
            _load_relationship_fact(model, fact, concept_df, concept_literal_rows)
        elif isinstance(fact, PropertyReferenceCall):
            _load_property_reference_call(model, fact, concept_df, concept_literal_rows, links)
            _reset_traversal_cache(fact.prop_ref)
    write_literal_links(model, links)
    _write_bridges(model, bridge_writes)


# ----------------------------------------------------------------------
# Values a typed column would change
# ----------------------------------------------------------------------


def refuse_unfit_values(facts: list) -> None:
    """Refuse, before anything is written, a value its column would store changed.

    DuckDB rounds 1.5 into an Integer column and casts 2 or "no" into a
    Boolean one: the stored value is then one the user never gave, and a
    filter on the given value finds nothing.
    """
    for fact in facts:
        if isinstance(fact, EntityCreation):
            concept = fact._concept
            identity = concept.get_identity_scheme()
            for field, value in fact._properties.items():
                prop = concept.properties.get(field)
                call = f"{concept._concept_name}.new({field}=...)"
                if field in identity:
                    _refuse_empty_keys(value, call, f"{concept._concept_name}.{field}")
                refuse_unfit_value(prop, value, call, f"{concept._concept_name}.{field}")
        elif isinstance(fact, (PropertyDefinition, PropertyReferenceCall)):
            prop_ref = fact.prop_ref
            prop = getattr(prop_ref, "prop_obj", None)
            if isinstance(fact, PropertyDefinition):
                value = fact.value
            else:
                value = fact.target
                if isinstance(value, tuple) and len(value) == 2:
                    value = value[1]
            label = property_label(prop_ref, prop)
            refuse_unfit_value(prop, value, f"{label}(...)", label)


def _is_literal(value: Any) -> bool:
    return value is None or isinstance(value, (bool, int, float, str))


def _refuse_keyless_entities(facts: list) -> None:
    """Refuse a stated `new` of plain values that leaves out a field of the identity, or
    gives it None: the entity would have no key, and its table would refuse the row
    in DuckDB's words. (A `new` that also links other entities has its own refusal.)"""
    for fact in facts:
        if type(fact) is not EntityCreation:
            continue
        concept, fields = fact._concept, fact._properties
        scheme = concept.get_identity_scheme()
        missing = [key for key in scheme if key not in fields or fields[key] is None]
        links = any(
            getattr(concept.properties.get(field), "target_concept_name", None) is not None
            for field in fields
        )
        if not missing or links:
            continue
        name = concept._concept_name
        given = ", ".join(
            f"{field}={shown_value(value) if _is_literal(value) else '...'}"
            for field, value in fields.items()
        )
        identity = ", ".join(
            f"{key} ({getattr(kind, 'name', kind)})" for key, kind in scheme.items()
        )
        example = ", ".join(f"{key}=..." for key in scheme) + "".join(
            f", {field}=..." for field in fields if field not in scheme
        )
        what = "gives None for" if all(key in fields for key in missing) else "leaves out"
        raise ValueError(
            f"{name}.new({given}) {what} the identity field{'s' if len(missing) > 1 else ''} "
            f"{', '.join(repr(key) for key in missing)}: {name} is identified by {identity}, "
            "and an entity without its key cannot be stored. Give every identity field a "
            f"value, e.g. {name}.new({example})."
        )


def _refuse_empty_keys(value: Any, call: str, label: str) -> None:
    """Refuse a column of identity values with an empty row: that entity has no key."""
    series = _series_of(value)
    if series is None:
        return
    empty = series.isna()
    if not empty.any():
        return
    row = series.index[empty.to_numpy().argmax()]
    raise ValueError(
        f"{call}: row {row!r} of the column {str(series.name)!r} is empty (None or NaN), and "
        f"{label} is the identity: an entity without its key cannot be stored. Drop or fill "
        f"those rows first, e.g. df.dropna(subset=[{str(series.name)!r}])."
    )


def property_label(prop_ref: Any, prop: Any) -> str:
    """``Concept.property`` for a property reference, for messages."""
    owner = prop_ref.__dict__.get("concept_ref")
    concept = getattr(owner, "concept", owner)
    concept_name = getattr(concept, "_concept_name", None)
    name = str(getattr(prop, "name", None) or prop_ref.__dict__.get("name") or "?")
    return f"{concept_name}.{name}" if concept_name else name


def refuse_unfit_value(prop: Any, value: Any, call: str, label: str) -> None:
    """Raise when `value` (a literal, a Series or a frame column) would be stored
    changed, or refused by DuckDB, in `prop`'s column; `call` names the DSL call.

    A literal is judged for every type (a decimal's digits, an integer beyond
    what DuckDB takes, a lone surrogate); a column only for Integer and
    Boolean properties, whose casts change values silently.
    """
    if prop is None or prop.__dict__.get("target_concept_name") is not None:
        return
    target_type = prop.__dict__.get("target_type")
    series = _series_of(value)
    if series is None and _may_be_rounded(target_type, value):
        stored = _type_stored(prop)
        if stored is not target_type:
            target_type = stored
            label = f"{label} (its column holds {stored_column_type(prop)})"
    type_name = getattr(target_type, "name", target_type)
    if series is None:
        reason = value_misfit(target_type, value)
        if reason is not None:
            what = f"the value {shown_value(value)} {reason}"
            raise_unfit_value(call, what, label, type_name, f"e.g. {_rounded(value)}")
        return
    if type_name not in ("Integer", "Boolean"):
        return
    found = _first_unfit(type_name, series)
    if found is not None:
        row, item, reason = found
        column = f"row {row!r} of the column {str(series.name)!r}"
        what = f"{column} holds {shown_value(item)}, which {reason}"
        raise_unfit_value(call, what, label, type_name, "e.g. with df[column].round()")


_INTEGER_COLUMN_TYPES = INTEGER_SQL_TYPES
_DECIMAL_COLUMN_TYPE = re.compile(r"DECIMAL\((\d+),\s*(\d+)\)")


def _may_be_rounded(target_type: Any, value: Any) -> bool:
    """Whether a column of another type than declared could round `value`: a fraction
    given to a Float or decimal property."""
    name = getattr(target_type, "name", target_type)
    if not (name == "Float" or (isinstance(name, str) and name.startswith("Number.size("))):
        return False
    try:
        return isinstance(value, (float, Decimal)) and not float(value).is_integer()
    except (TypeError, ValueError, OverflowError):
        return False


def _type_stored(prop: Any) -> Any:
    """The type `prop`'s values are stored as: its column's, where that differs from its own.

    A column the model did not create (an adopted table, another model's
    declaration) keeps its type: a Float property over a BIGINT column
    stores 2.75 as 3, so values are judged as that column's.
    """
    declared = prop.__dict__.get("target_type")
    column_type = stored_column_type(prop)
    if column_type is None or column_type == resolve_sql_type(declared):
        return declared
    if column_type in _INTEGER_COLUMN_TYPES:
        return "Integer"
    if column_type == "BOOLEAN":
        return "Boolean"
    decimal = _DECIMAL_COLUMN_TYPE.fullmatch(column_type)
    if decimal:
        return f"Number.size({decimal.group(1)},{decimal.group(2)})"
    return declared


def _rounded(value: Any) -> str:
    try:
        return str(math.floor(value))
    except (TypeError, ValueError, OverflowError):
        return "round(value)"


def _series_of(value: Any) -> pd.Series | None:
    """The pandas column a value reads: a Series, or a column of ``model.data(df)``."""
    if isinstance(value, pd.Series):
        return value
    wrapper = getattr(value, "__dict__", {}).get("wrapper")
    frame = getattr(wrapper, "__dict__", {}).get("df")
    name = value.__dict__.get("name") if wrapper is not None else None
    if isinstance(frame, pd.DataFrame) and name in frame.columns:
        column = frame[name]
        return column if isinstance(column, pd.Series) else None
    return None


def _first_unfit(type_name: str, series: pd.Series) -> tuple | None:
    """(row label, value, reason) of the first value of `series` its column would change."""
    present = series.dropna()
    kind = present.dtype.kind
    if kind == "b" or (kind in "iu" and type_name == "Integer") or present.empty:
        return None
    if kind == "f" and type_name == "Integer":
        values = present.to_numpy(dtype="float64")
        whole = [math.isfinite(v) and v == math.floor(v) for v in values]
        if all(whole):
            return None
        position = whole.index(False)
        return present.index[position], present.iloc[position], "is not a whole number"
    for row, item in present.items():
        reason = value_misfit(type_name, item)
        if reason is not None:
            return row, item, reason
    return None


def _record_source(concept_df: dict, concept: Any, wrapper: Any) -> None:
    record_data_source(concept_df, concept, wrapper)


def _write_bridges(model: Any, bridge_writes: list) -> None:
    """Write (and forget) the bridge rows collected so far."""
    if bridge_writes:
        taken = list(bridge_writes)
        bridge_writes.clear()
        write_deferred_bridges(model, taken)


def _abort_callers_transaction(model: Any, error: Exception) -> None:
    """Leave a caller's transaction, in which a failed load may have written part of its
    rows, able only to roll back, as DuckDB leaves one after any failed statement."""
    with contextlib.suppress(Exception):
        model.con.execute("SELECT error('a load inside this transaction failed')").fetchall()
    note = getattr(model.con, "note_aborted_by_library", None)
    if note is not None:
        note(f"{type(error).__name__}: {error}")
    error.add_note(
        "drev: the load ran inside a transaction it did not open and may have written part "
        "of its rows there; that transaction can now only be rolled back (ROLLBACK), and its "
        "COMMIT raises."
    )


@contextlib.contextmanager
def _fact_load(model: Any) -> Iterator[list]:
    """One transaction for a whole load, with its edge reports sent after the commit.

    Yields the list in which the entity loader keeps bridge writes until the
    load's entity rows are written. A load started inside another (a pending
    rule applied by the settle loop of a statement the outer load runs) joins
    its transaction with bridge writes of its own.
    """
    fields = model.__dict__
    outer_bridges = fields.get("_deferred_bridge_writes")
    bridge_writes: list = []
    fields["_deferred_bridge_writes"] = bridge_writes
    try:
        if "_deferred_edge_reports" in fields:
            yield bridge_writes
            return
        reports: list = []
        fields["_deferred_edge_reports"] = reports
        # Where each data source is read from, settled once per load.
        fields[FRAME_SOURCES] = {}
        fields[DISTINCT_SOURCED_ROWS] = {}
        joined = inside_transaction(model.con)
        sent = changes_sent_of(model.con)
        try:
            with locked_transaction(model.con), load_checks(model):
                yield bridge_writes
                # Inside the transaction: a claim that does not hold undoes the load.
                settle_claims(model)
        except CommittedInterrupt:
            # The load stands: its edges are reported as after any commit.
            run_edge_reports(model, reports)
            raise
        except Exception as error:
            if joined and changes_sent_of(model.con) != sent:
                _abort_callers_transaction(model, error)
            raise
        finally:
            del fields["_deferred_edge_reports"]
            fields.pop(FRAME_SOURCES, None)
            fields.pop(DISTINCT_SOURCED_ROWS, None)
            fields.pop(PASSED_FRAME_CHECKS, None)
    finally:
        if outer_bridges is None:
            fields.pop("_deferred_bridge_writes", None)
        else:
            fields["_deferred_bridge_writes"] = outer_bridges
    run_edge_reports(model, reports)
