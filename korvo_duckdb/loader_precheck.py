"""The lookups of a define that waits for the next statement, checked when it is stated.

``model.define(visits(Ship.lookup(id=5), Port.lookup(code="Z")))`` is queued
and written by the next statement. A lookup that names no entity, or
several, is the call's own mistake: it is refused by the `define` that states
it, naming the call and the values, rather than by some later statement.

The check reads what is stored now, without settling the model. A lookup of
a concept that something not yet written may still create is left to the
load itself, which checks every lookup again as it writes: a concept the same
define creates, one a queued define or a rule creates, and a view's.

>>> refuse_unmatched_lookups(model, (visits(Ship.lookup(id=5), Port.lookup(code="Z")),))  # doctest: +SKIP
Traceback (most recent call last):
ValueError: model.define(...) of the relationship 'visits' names Port.lookup(code='Z'), ...
"""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any

from korvo_duckdb.concept_helpers import EntityCreation, RelationshipFact
from korvo_duckdb.connection_lock import without_settling_of
from korvo_duckdb.expression import PropertyReferenceCall, RelationshipCall
from korvo_duckdb.loader import with_nested_creations
from korvo_duckdb.loader_claims import (
    Claims,
    LookupClaim,
    literal_key,
    property_text,
    refuse_unmatched,
    relationship_text,
    sets_text,
)
from korvo_duckdb.loader_helpers import (
    _WRITABLE_SCALARS,
    FRAME_SOURCES,
    as_python_scalar,
    get_concept_class,
)
from korvo_duckdb.loader_links import (
    DanglingCheck,
    column_end,
    lookup_end,
    refuse_all_dangling,
)
from korvo_duckdb.loader_relation import link_table_of, relationship_call_ends
from korvo_duckdb.loader_rows import _source_of, is_lookup_reference
from korvo_duckdb.property import PropertyDefinition

__all__ = ["refuse_unmatched_lookups"]


def refuse_unmatched_lookups(model: Any, consequences: tuple) -> None:
    """Refuse `consequences` when one of their lookups names no single stored entity."""
    facts = with_nested_creations(list(consequences))
    pending = _made_later(model, facts)
    literal = Claims()
    framed: list[tuple[Any, str]] = []
    heads: dict = {}
    for reference, what, verb, table in _lookups(model, facts):
        if reference.concept.table_name in pending:
            continue
        values = reference.lookup_fields.values()
        if any(_is_column(value) for value in values):
            framed.append((reference, what, table))
        elif all(isinstance(as_python_scalar(v), _WRITABLE_SCALARS) for v in values):
            head = heads.get((what, verb))
            if head is None:
                head = heads[(what, verb)] = f"{what} {verb}"
            literal.lookup(reference.concept, reference.lookup_fields, head)
    for claim in _key_claims(model, facts):
        if claim.concept.table_name not in pending:
            literal.key(claim.concept, claim.key, claim.what)
    keys = [found for found in _frame_keys(facts) if found[1].table_name not in pending]
    if not literal.groups and not framed and not keys:
        return
    with without_settling_of(model.con), _sources_settled_once(model):
        refuse_unmatched(model, literal)
        checks = [
            check
            for reference, what, table in framed
            if (check := _frame_lookup_check(model, reference, what, table)) is not None
        ]
        for value, referenced, what, table in keys:
            view, _df = _source_of(model, value.wrapper)
            checks.append(
                DanglingCheck(view, column_end(view, referenced, value.name), what, table)
            )
        refuse_all_dangling(model, checks)


@contextmanager
def _sources_settled_once(model: Any) -> Iterator[None]:
    """Where each data source is read from, asked of the catalog once for the whole
    check (as a load does), unless a load running already settles them."""
    fields = model.__dict__
    if FRAME_SOURCES in fields:
        yield
        return
    fields[FRAME_SOURCES] = {}
    try:
        yield
    finally:
        fields.pop(FRAME_SOURCES, None)


def _is_column(value: Any) -> bool:
    return "wrapper" in getattr(value, "__dict__", {})


def _frame_lookup_check(
    model: Any, reference: Any, what: str, table: str | None
) -> DanglingCheck | None:
    """The check that a lookup keyed by frame columns finds one entity for every frame row."""
    wrappers = {id(v.wrapper): v.wrapper for v in reference.lookup_fields.values() if _is_column(v)}
    if len(wrappers) != 1:
        return None  # columns of two frames: the load refuses the mixture itself
    (wrapper,) = wrappers.values()
    view, _df = _source_of(model, wrapper)

    def column_of(value: Any) -> Any:
        return value.name if _is_column(value) else None

    end = lookup_end(view, reference.concept, reference.lookup_fields, column_of)
    return DanglingCheck(view, end, what, table)


# ----------------------------------------------------------------------
# The lookups of the facts, and how the loaders name them
# ----------------------------------------------------------------------


def _lookups(model: Any, facts: list) -> Iterator[tuple[Any, str, str, str | None]]:
    """(lookup reference, the call a refusal names, the verb before a lookup, the table the
    fact writes) of every lookup the facts give, named as the loaders name them."""
    named: dict = {}  # a field's text, once per concept and field: thousands of facts share it
    for fact in facts:
        if type(fact) is EntityCreation:
            concept = fact._concept
            for field, value in fact._properties.items():
                if is_lookup_reference(value):
                    key = (id(concept), field)
                    found = named.get(key)
                    if found is None:
                        found = named[key] = (
                            sets_text(concept, str(field)),
                            _field_table(concept, field),
                        )
                    yield value, found[0], "to", found[1]
        elif type(fact) is RelationshipCall:
            what = relationship_text(fact.rel.name)
            table = None
            for value in fact.args:
                if is_lookup_reference(value):
                    if table is None:
                        table = link_table_of(model, fact)
                    yield value, what, "names", table
        elif isinstance(fact, RelationshipFact):
            what = relationship_text(fact.relationship_name)
            for value in (fact._source, fact._target):
                if is_lookup_reference(value):
                    yield value, what, "names", None
        elif isinstance(fact, (PropertyReferenceCall, PropertyDefinition)):
            yield from _property_lookups(fact)


def _field_table(concept: Any, field: str) -> str:
    """The table a field of a new entity is written to: its bridge, or the concept's own."""
    prop = (getattr(concept, "properties", None) or {}).get(field)
    bridge_for = getattr(prop, "bridge_for", None)
    mapping = bridge_for(concept._concept_name) if bridge_for is not None else None
    return getattr(mapping, "table_name", None) or concept.table_name


def _key_claims(model: Any, facts: list) -> Iterator[LookupClaim]:
    """A claim for each end of a relationship call, and each field of a new entity
    that names another entity, given as a plain key value."""
    for fact in facts:
        if type(fact) is EntityCreation:
            concept = fact._concept
            for field, value in fact._properties.items():
                referenced = _referenced_concept(concept, field)
                key = literal_key(value) if referenced is not None else None
                if key is not None:
                    yield LookupClaim(referenced, None, f"{sets_text(concept, str(field))} to",
                                      key=key)  # fmt: skip
            continue
        if type(fact) is not RelationshipCall:
            continue
        ends = relationship_call_ends(model, fact)
        what = f"{relationship_text(fact.rel.name)} names"
        for concept, value in ends:
            key = literal_key(value)
            if key is not None:
                yield LookupClaim(concept, None, what, key=key)


def _referenced_concept(concept: Any, field: Any) -> Any:
    """The concept whose key the field `field` of a new entity of `concept` names, or None."""
    prop = (getattr(concept, "properties", None) or {}).get(field)
    name = getattr(prop, "target_concept_name", None)
    if name is None or getattr(prop, "_is_union_typed", False):
        return None
    return concept.model._concepts.get(name)


def _frame_keys(facts: list) -> Iterator[tuple[Any, Any, str, str]]:
    """(frame column, the concept it names, the call a refusal names, the table written)
    of each field of a new entity whose frame column holds the keys of other entities."""
    for fact in facts:
        if type(fact) is not EntityCreation:
            continue
        concept = fact._concept
        for field, value in fact._properties.items():
            if not _is_column(value):
                continue
            referenced = _referenced_concept(concept, field)
            if referenced is not None:
                what = sets_text(concept, str(field))
                yield value, referenced, what, _field_table(concept, field)


def _property_lookups(fact: Any) -> Iterator[tuple[Any, str, str, str | None]]:
    prop = fact.prop_ref.prop_obj
    what = property_text(prop)
    table = getattr(getattr(prop, "mapped_to", None), "table_name", None)
    source = fact.prop_ref.concept_ref
    target = fact.target if isinstance(fact, PropertyReferenceCall) else fact.value
    if isinstance(target, tuple) and len(target) == 2:
        source, target = target
    if is_lookup_reference(source) and not _makes_its_row(prop, source):
        yield source, what, "names", table or source.concept.table_name
    if is_lookup_reference(target):
        yield target, what, "names", table or target.concept.table_name


def _makes_its_row(prop: Any, reference: Any) -> bool:
    """Whether a value for a looked-up row makes the row when it is not there:
    a value column, and a lookup of the whole identity."""
    if getattr(prop, "target_concept_name", None) is not None:
        return False
    concept = reference.concept
    return set(concept.get_identity_scheme()) <= set(reference.lookup_fields)


def _made_later(model: Any, facts: list) -> set[str]:
    """Tables of the concepts whose entities may be written after now: by these facts,
    by a queued define, by a rule, or read through a view."""
    later: set[str] = set()
    queued = [
        fact
        for builder in model.__dict__.get("_pending_rules") or ()
        for fact in with_nested_creations(list(builder.consequences))
    ]
    for fact in [*facts, *queued]:
        later.update(_tables_made_by(fact))
    for rule in getattr(model, "datalog_rules", None) or ():
        for consequence in getattr(rule, "consequences", None) or ():
            later.update(_tables_made_by(consequence))
    for name in getattr(model, "views", None) or {}:
        concept = model._concepts.get(name)
        if concept is not None:
            later.add(concept.table_name)
    return later


def _tables_made_by(fact: Any) -> set[str]:
    if type(fact) is EntityCreation:
        return {fact._concept.table_name}
    if isinstance(fact, (PropertyReferenceCall, PropertyDefinition)):
        source = fact.prop_ref.concept_ref
        if is_lookup_reference(source) and _makes_its_row(fact.prop_ref.prop_obj, source):
            return {get_concept_class(source).table_name}
    return set()
